// The application's side of an import pass: one song document per found
// file, deletions of files no longer found, then the push into the merged
// database and to the peers.
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNAppDelegate.h"
#include "app/WNLibraryViews.h"
#include "platform/MusicIndex.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"

namespace {

// The document identifiers stored under exactly this path (a path that
// differs only in case is another file).
std::vector<std::string> documentIDsForPath(ODBLocalDatabase& local, const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& row : WNLibraryViews::rowsWithExactKey(local, kWNSongByPathView, path)) {
        if (row.value().is_string()) ids.push_back(row.value().get<std::string>());
    }
    return ids;
}

}  // namespace

void WNAppDelegate::spotlightAdapterWillStartProcessingFoundFiles(WNSpotlightAdapter&) {
    std::set<std::string> paths;
    if (auto rows = local_->resultForView(kWNSongByPathView, false)) {
        for (const auto& row : *rows) paths.insert(row.key());
    }
    pathsOfSongsToUpdate_ = std::move(paths);
    filesOfRunningPass_.emplace();
}

void WNAppDelegate::spotlightAdapterDidFindSong(WNSpotlightAdapter&, const nlohmann::json& song) {
    auto path = song.find("kMDItemPath");
    if (path == song.end() || !path->is_string()) return;
    const std::string& p = path->get_ref<const std::string&>();
    auto device = song.find(platform::kMDItemFileDevice);
    auto inode = song.find(platform::kMDItemFileInode);
    if (filesOfRunningPass_ && device != song.end() && device->is_number_unsigned() &&
        inode != song.end() && inode->is_number_unsigned())
        (*filesOfRunningPass_)[p] = {device->get<uint64_t>(), inode->get<uint64_t>()};
    if (!documentIDsForPath(*local_, p).empty()) {
        // Stored once, never updated, even when the file's tags changed.
        if (pathsOfSongsToUpdate_) pathsOfSongsToUpdate_->erase(p);
        return;
    }
    auto document = WNSpotlightAdapter::orvelDBDictFromSpotlightResult(song, localServiceID_);
    if (document.is_null()) return;
    ODBError error;
    if (!local_->updateDocument(document, false, &error)) {
        // Tried again at the next pass.
        QXLogWithLevel(1, "could not store the song %s", p.c_str());
    }
}

void WNAppDelegate::spotlightAdapterDidEndProcessingFoundFiles(WNSpotlightAdapter& adapter) {
    if (pathsOfSongsToUpdate_) {
        if (adapter.currentPassIsComplete()) {
            for (const auto& path : *pathsOfSongsToUpdate_) deleteSongWithPathFromDatabase(path);
        } else if (!pathsOfSongsToUpdate_->empty()) {
            // A folder of the scope was missing or unreadable (an unmounted
            // disk): the files not seen may still exist, so none is deleted.
            platform::systemLogf(
                "music folder unavailable: keeping %zu songs not seen in this pass",
                pathsOfSongsToUpdate_->size());
        }
    }
    pathsOfSongsToUpdate_.reset();
    if (filesOfRunningPass_) {
        std::lock_guard lock(indexedFilesMutex_);
        indexedFiles_ = std::move(*filesOfRunningPass_);
    }
    filesOfRunningPass_.reset();

    local_->replicateToTargetDatabase(*merge_);
    local_->postChangeNotification();
    ++importPassCount_;
    platform::systemLogf(
        "import pass %llu done: %zu songs", static_cast<unsigned long long>(importPassCount_),
        local_->resultForView(kWNSongByPathView, false).value_or(ODBViewResult()).size());

    auto afterPass = [this] {
        startPeerDiscoveryIfNeeded();
        replicateToAllRemoteInstances();
        openLocalSoundFile();
    };
    if (platform::mainQueue().isCurrent()) {
        afterPass();
    } else {
        platform::mainQueue().async(afterPass);
    }
}

void WNAppDelegate::deleteSongWithPathFromDatabase(const std::string& path) {
    for (const auto& id : documentIDsForPath(*local_, path)) {
        auto document = local_->documentWithID(id);
        if (!document) continue;
        ODBError error;
        local_->deleteDocument(*document, &error);
        break;  // the first row names the song of this path
    }
}
