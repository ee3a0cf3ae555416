// The control service of the application delegate: its start, stop and
// restart, and the answers to what peers (and the own speaker) ask of it.
#include <sys/stat.h>

#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNAppDelegate.h"
#include "app/WNQuickLookAlbumArtCollector.h"
#include "app/WNSpotlightAdapter.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/SystemLog.h"
#include "platform/Timer.h"

namespace {

// How long a withdrawn service stays away before it is published again.
constexpr std::chrono::milliseconds kRepublishDelay{1000};

// Why `path` may not be served, or "" when it may.
std::string refusalForPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return "not an absolute path";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..") return "a path with . or ..";
        start = end + 1;
    }
    auto scopes = WNSpotlightAdapter::searchScopesFromPreferences();
    if (scopes.empty()) scopes.push_back(platform::homeDirectory());
    if (!WNSpotlightAdapter::liesInAnyFolder(path, scopes)) return "outside the shared folders";
    // Whole folders, as the import applies them.
    if (WNSpotlightAdapter::liesInAnyFolder(path, WNSpotlightAdapter::exclusionsFromPreferences()))
        return "an excluded path";
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos || dot < path.rfind('/') ? "" : path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "mp3" && ext != "m4a" && ext != "m4b") return "not an audio file name";
    // What the path names now is checked on the file opened for the reply
    // (its identity against the one the import read), not here.
    return {};
}

}  // namespace

// ---- Start, stop, restart ----

bool WNAppDelegate::setupControlServer() {
    if (controlServer_) return true;
    auto& prefs = platform::Preferences::standard();
    auto server = std::make_unique<WNControlServer>(discovery_);
    server->setType(kWNControlServiceName);
    server->setName(localServiceID_);
    server->setTXTRecord(WNControlServer::TXTRecordForLibrary(
        prefs.stringForKey("libraryName"), prefs.boolForKey("isAvailableAsSpeaker")));
    server->setPreferredPort(lastControlServerPort_);
    server->setDelegate(this);
    if (!server->start()) return false;
    controlServer_ = std::move(server);
    // A restart may have landed on another port.
    updateLoopbackControlService();
    return true;
}

void WNAppDelegate::stopControlServer() {
    if (!controlServer_) return;
    lastControlServerPort_ = controlServer_->port();
    controlServer_->stop();
    controlServer_->setDelegate(nullptr);
    controlServer_.reset();
}

void WNAppDelegate::handleRestartControlServerNotification() {
    stopControlServer();
    if (controlServerRestartTimer_ && controlServerRestartTimer_->isValid()) return;
    controlServerRestartTimer_ =
        platform::Timer::scheduled(kRepublishDelay, false, [this](platform::Timer&) {
            if (controlServer_) return;
            if (!setupControlServer())
                platform::systemLog("control service could not be restarted");
        });
}

// ---- Answers of the local player ----
// Commands arrive on the main queue, where the player lives; its state
// record is read on the control queue from the player's guarded snapshot.

nlohmann::json WNAppDelegate::localPlayerStateDictionary() const {
    if (audioPlayer_) {
        if (auto record = audioPlayer_->stateDictionary()) return *record;
    }
    return nlohmann::json::object();
}

void WNAppDelegate::controlServerConnectionReceivedPauseRequest() {
    if (audioPlayer_) audioPlayer_->pause();
}

void WNAppDelegate::controlServerConnectionReceivedResumeRequest() {
    if (audioPlayer_) audioPlayer_->resume();
}

void WNAppDelegate::controlServerConnectionReceivedNextRequest() {
    if (audioPlayer_) audioPlayer_->advanceToNextSong();
}

void WNAppDelegate::controlServerConnectionReceivedPrevRequest() {
    if (audioPlayer_) audioPlayer_->advanceToPreviousSong();
}

void WNAppDelegate::controlServerConnectionReceivedPutStateRequest(const nlohmann::json& record) {
    if (audioPlayer_) audioPlayer_->setStateDictionary(record);
}

void WNAppDelegate::controlServerConnectionReceivedPutPlaylistRequest(
    const std::vector<std::shared_ptr<Song>>& songs, const std::optional<std::string>& origin) {
    setPlaylistOriginTitle(origin);
    if (audioPlayer_) audioPlayer_->handleReceivedPlaylist(songs);
}

nlohmann::json WNAppDelegate::controlServerConnectionReceivedStateRequest() {
    nlohmann::json state = localPlayerStateDictionary();
    if (auto origin = playlistOriginTitle()) state["origin"] = *origin;
    return state;
}

std::optional<std::string> WNAppDelegate::playlistOriginTitle() const {
    std::lock_guard lock(playlistOriginMutex_);
    return playlistOriginTitle_;
}

void WNAppDelegate::setPlaylistOriginTitle(std::optional<std::string> title) {
    std::lock_guard lock(playlistOriginMutex_);
    playlistOriginTitle_ = std::move(title);
}

// ---- Files ----

std::shared_ptr<Song> WNAppDelegate::localSongForServingWithID(const std::string& songID) const {
    auto refuse = [&songID](const std::string& why) -> std::shared_ptr<Song> {
        QXLogWithLevel(1, "control: song %s not served: %s", songID.c_str(), why.c_str());
        return nullptr;
    };
    // Only this instance's own import writes the local database; a peer
    // may write anything into the merged one, so its paths are never used.
    auto document = local_ ? local_->documentWithID(songID) : std::nullopt;
    if (!document) return refuse("not a song of this instance");
    auto song = Song::songWithDictionary(*document);
    if (song->serviceID() != localServiceID_) return refuse("not a song of this instance");
    auto path = song->path();
    if (!path) return refuse("no path");
    std::string why = refusalForPath(*path);
    if (!why.empty()) return refuse(why);
    {
        std::lock_guard lock(indexedFilesMutex_);
        auto it = indexedFiles_.find(*path);
        if (it == indexedFiles_.end()) return refuse("not found as a song by the import");
        song->setFileIdentity(it->second);
    }
    return song;
}

std::shared_ptr<Song> WNAppDelegate::controlServerConnectionReceivedRequestForSongWithID(
    const std::string& songID) {
    return localSongForServingWithID(songID);
}

std::optional<std::string>
WNAppDelegate::controlServerConnectionReceivedArtworkRequestForSongWithID(
    const std::optional<std::string>& songID) {
    if (!songID) return std::nullopt;
    auto song = localSongForServingWithID(*songID);
    auto path = song ? song->path() : std::nullopt;
    auto identity = song ? song->fileIdentity() : std::nullopt;
    if (!path || !identity) return std::nullopt;
    // The picture readers open the path themselves: look first that it
    // still names the file indexed.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 ||
        Song::FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} !=
            *identity)
        return std::nullopt;
    return WNQuickLookAlbumArtCollector::collectAlbumArtDataForPath(*path);
}
