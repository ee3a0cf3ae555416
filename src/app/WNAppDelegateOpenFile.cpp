// Files handed to the application (command line, or a running instance
// asked to open them): each is played on the selected speaker when the
// import has stored it, else the user is told once.
#include <algorithm>
#include <filesystem>

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNAppDelegate.h"
#include "app/WNLibraryViews.h"
#include "app/WNLocalizedString.h"
#include "platform/SystemLog.h"

namespace {

std::string lowerMemberOr(const nlohmann::json& document, const char* key, const char* fallback) {
    auto it = document.find(key);
    if (it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return QXUnicode::lowercase(it->get<std::string>());
    return QXUnicode::lowercase(fallback);
}

// The identifiers of the local documents stored under exactly `path`.
std::vector<std::string> documentIDsWithPath(ODBLocalDatabase& local, const std::string& path) {
    std::vector<std::string> ids;
    for (const auto& row : WNLibraryViews::rowsWithExactKey(local, kWNSongByPathView, path)) {
        if (row.value().is_string()) ids.push_back(row.value().get<std::string>());
    }
    return ids;
}

// The last path component ("" for none).
std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::shared_ptr<Song> WNAppDelegate::songProxyForDocument(const nlohmann::json& document) {
    auto proxy = Song::song();
    proxy->setArtist(lowerMemberOr(document, "artist", kWNUnknownArtistKey));
    proxy->setAlbum(lowerMemberOr(document, "album", kWNUnknownAlbumKey));
    proxy->setLowercaseTitle(lowerMemberOr(document, "title", kWNUnknownTitleKey));
    return proxy;
}

bool WNAppDelegate::applicationOpenFiles(const std::vector<std::string>& paths) {
    filesNotFoundInRequest_.emplace();
    for (const auto& path : paths) applicationOpenFile(path);
    std::vector<std::string> missing = std::move(*filesNotFoundInRequest_);
    filesNotFoundInRequest_.reset();
    if (!missing.empty()) showOpenFileFailedAlert(missing);
    return true;
}

void WNAppDelegate::showOpenFileFailedAlert(const std::vector<std::string>& paths) {
    std::string message;
    if (paths.size() == 1) {
        message = WNFillFormat(
            WNLocalizedString("Wavenest could not find the file '%@' in its database."),
            {lastPathComponent(paths[0])});
    } else {
        std::string names;
        size_t shown = std::min(paths.size(), kWNOpenFailedNamesShown);
        for (size_t i = 0; i < shown; ++i)
            names += (i ? ", '" : "'") + lastPathComponent(paths[i]) + "'";
        if (shown < paths.size()) {
            names = WNFillFormat(WNLocalizedString("%@ and %@ more"),
                                 {names, std::to_string(paths.size() - shown)});
        }
        message = WNFillFormat(
            WNLocalizedString("Wavenest could not find these files in its database: %@."), {names});
    }
    ui_.showAlert(WNLocalizedString("Open File Failed"), message, WNLocalizedString("OK"));
}

bool WNAppDelegate::applicationOpenFile(const std::string& path) {
    // The import stores absolute, lexically normal paths.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    localSoundFileToOpen_ = (ec ? std::filesystem::path(path) : p).lexically_normal().string();
    platform::systemLogf("file to open: %s", localSoundFileToOpen_->c_str());
    // The databases exist once the first pass has been stored.
    if (importPassCount_ > 0) openLocalSoundFile();
    return true;
}

void WNAppDelegate::openLocalSoundFile() {
    // Called after the first import pass and again when the own speaker
    // appears: a file the index lacks is reported at once, a song found
    // waits for a speaker (without service discovery none ever appears,
    // and the user still learns about a missing file).
    if (!localSoundFileToOpen_ || !local_) return;
    const std::string path = *localSoundFileToOpen_;
    auto ids = documentIDsWithPath(*local_, path);
    if (ids.empty()) {
        // The index may hold the file under its resolved name (a link).
        std::error_code ec;
        auto real = std::filesystem::canonical(path, ec);
        if (!ec && real.string() != path) ids = documentIDsWithPath(*local_, real.string());
    }
    for (const auto& id : ids) {
        auto document = local_->documentWithID(id);
        if (!document) continue;
        if (!speakerList_.selectedSpeaker()) return;
        localSoundFileToOpen_.reset();
        QXLogWithLevel(2, "playing the opened file %s", path.c_str());
        transport_->sendPutPlaylistRequestForSongProxies({songProxyForDocument(*document)});
        return;
    }
    localSoundFileToOpen_.reset();
    if (filesNotFoundInRequest_) {
        filesNotFoundInRequest_->push_back(path);
    } else {
        showOpenFileFailedAlert({path});
    }
}
