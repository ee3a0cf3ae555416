/*
 * Keeps the transport display in step with the selected speaker and turns user actions into
 * requests to it. A state notification is filtered by speaker, its record is read by the static
 * functions into a view state, and the record is then stored and shown through the UI port. The
 * actions decide from that stored record and send requests without changing its state, so the
 * display follows when the speaker's next record arrives. Only dragging the position slider edits
 * the stored record, and then just its time text.
 */
#include "app/WNTransportController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "OrvelDB/QXKit/QXString.h"
#include "app/WNControlServer.h"
#include "app/WNLocalizedString.h"
#include "app/WNNotifications.h"
#include "app/WNUserInterfacePort.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "platform/SystemLog.h"

namespace {

// "m:ss" of whole seconds.
std::string minutesAndSeconds(double seconds) {
    long whole = static_cast<long>(seconds);  // toward zero; range checked by the caller
    char text[32];
    // 125.9 is cut to 125 and gives "2:05". Minutes do not roll over into hours: 3725 gives
    // "62:05". The largest time a record may state, 10^7 s, gives "166666:40", well within the
    // buffer.
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// The number comes from the preferences as stored; pause checks its range before using it.
long storedViewMode() {
    return static_cast<long>(platform::Preferences::standard().integerForKey("mainWindowViewMode"));
}

}  // namespace

// ---- Reading records ----

std::optional<std::string> WNTransportController::recordString(const nlohmann::json& record,
                                                               const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    // The type test must come before get, which throws when the value is of another type.
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> WNTransportController::recordBool(const nlohmann::json& record,
                                                      const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<double> WNTransportController::recordSeconds(const nlohmann::json& record,
                                                           const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    double value = it->get<double>();
    // The finite test is needed besides the range: every comparison with NaN is false, so NaN
    // would pass both limits.
    if (!std::isfinite(value) || value < 0 || value > kMaxSeconds) return std::nullopt;
    return value;
}

std::optional<double> WNTransportController::recordVolume(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("volume");
    if (it == record.end() || !it->is_number()) return std::nullopt;
    double value = it->get<double>();
    // clamp would let NaN through and turn infinity into full volume, so both are refused first. A
    // finite 1.7 becomes 1.0.
    if (!std::isfinite(value)) return std::nullopt;
    return std::clamp(value, 0.0, 1.0);
}

std::string WNTransportController::timeInfoString(const nlohmann::json& record) {
    auto position = recordSeconds(record, "currentTime");
    auto duration = recordSeconds(record, "duration");
    if (!position || !duration) return "";
    return timeInfo(*position, *duration);
}

std::string WNTransportController::timeInfo(double position, double duration) {
    // The test is on the uncut values: a position of 0.4 passes and shows as "0:00", while exactly
    // 0 gives no text.
    if (position <= 0 || duration <= 0) return "";
    return minutesAndSeconds(position) + " / " + minutesAndSeconds(duration);
}

WNTransportViewState WNTransportController::buttonsForRecord(const nlohmann::json& record,
                                                             bool hasSongs) {
    WNTransportViewState view;
    auto state = recordString(record, "state");
    // Comparing an empty optional with a text is false, so a record without a state takes neither
    // branch: the play button stays unchanged and the record does not count as idle.
    if (state == "idle" || state == "pause") {
        view.playButton = WNTransportViewState::PlayButton::play;
        view.playButtonEnabled = hasSongs;
    } else if (state == "play") {
        // The enabled state is left unset here; receiveSpeakerState fills in the last known one.
        view.playButton = WNTransportViewState::PlayButton::pause;
    }
    bool idle = state == "idle";
    view.previousButtonEnabled = !idle;
    auto hasNext = recordBool(record, "hasNextSong");
    // An explicit "hasNextSong" wins over the state: an idle record that says true enables next
    // while previous stays disabled. Without the key, next follows the state.
    view.nextButtonEnabled = hasNext ? *hasNext : !idle;
    view.shuffleActive = recordBool(record, "shuffle").value_or(false);
    return view;
}

bool WNTransportController::menuItemEnabled(MenuAction action, const nlohmann::json* lastRecord) {
    switch (action) {
        case MenuAction::nextSong:
            // Unlike the next button, the menu item needs an explicit true; no record or no
            // "hasNextSong" disables it.
            return lastRecord && recordBool(*lastRecord, "hasNextSong").value_or(false);
        case MenuAction::previousSong:
            // Only a known idle state disables the item. A missing record or a missing state
            // leaves it enabled.
            return !lastRecord || recordString(*lastRecord, "state") != "idle";
        case MenuAction::pause:
        case MenuAction::other:
            return true;
    }
    return true;
}

bool WNTransportController::isNewTitle(const nlohmann::json* previous, const nlohmann::json& record,
                                       const std::optional<std::string>& ownTitle) {
    // The first record has nothing to be compared with, so finding a speaker already playing
    // announces nothing.
    if (!previous) return false;
    auto before = recordString(*previous, "title");
    auto now = recordString(record, "title");
    // Both titles are needed, so a record without one breaks the chain: A, then none, then B gives
    // no announcement for B.
    if (!before || !now || *before == *now) return false;
    auto origin = recordString(record, "origin");
    return !origin || !ownTitle || *origin != *ownTitle;
}

// An empty origin is treated as absent, so the view never shows the label without a name after it.
std::optional<std::string> WNTransportController::songOriginInfo(const nlohmann::json& record) {
    auto origin = recordString(record, "origin");
    if (!origin || origin->empty()) return std::nullopt;
    return WNFillFormat(WNLocalizedString("Song started by: %@"), {*origin});
}

// ---- The controller ----

WNTransportController::WNTransportController(WNSpeakerList& speakers, WNUserInterfacePort& ui,
                                             std::function<bool()> hasSongs)
    : speakers_(speakers), ui_(ui), hasSongs_(std::move(hasSongs)) {}

void WNTransportController::handleReceivedSpeakerState(const platform::Notification& notification) {
    if (!notification.userInfo.is_object()) return;
    auto it = notification.userInfo.find(kWNSpeakerStateKey);
    if (it == notification.userInfo.end() || !it->is_object()) return;
    auto speaker = speakers_.selectedSpeaker();
    // Speakers are compared by object identity: the notification's object must be the very speaker
    // selected now. A late record from a speaker that was deselected meanwhile is dropped here.
    if (!speaker || notification.object.get() != static_cast<void*>(speaker.get())) return;
    receiveSpeakerState(speaker, *it);
}

void WNTransportController::receiveSpeakerState(const WNSpeakerRef& speaker,
                                                const nlohmann::json& record) {
    // Checked again because this method can also be called directly, without the notification.
    if (!speaker || speaker != speakers_.selectedSpeaker() || !record.is_object()) return;
    // Works on a copy because "timeInfoString" is added below; the caller's record stays as it
    // was.
    nlohmann::json copy = record;
    // An empty hasSongs_ function would throw when called, so it is tested first and counts as no
    // songs.
    bool hasSongs = hasSongs_ && hasSongs_();
    WNTransportViewState view = buttonsForRecord(copy, hasSongs);
    // Only idle and pause records set the value. Others, "play" among them, get the remembered
    // one, so the view that goes out always carries an enabled state.
    if (view.playButtonEnabled) playButtonEnabled_ = *view.playButtonEnabled;
    view.playButtonEnabled = playButtonEnabled_;
    view.slidersFollow = !ui_.isMouseButtonDownWhileActive();
    // While the mouse button is held, volume, position and duration stay unset, so an incoming
    // record does not pull a slider out of the user's hand.
    if (view.slidersFollow) {
        if (auto volume = recordVolume(copy)) view.volume = static_cast<float>(*volume);
        auto state = recordString(copy, "state");
        // For the sliders a missing state counts as idle, although buttonsForRecord does not treat
        // it so.
        if (!state || *state == "idle") {
            view.position = 0;
            view.duration = 0;
            view.positionSliderEnabled = false;
        } else {
            // A missing or out-of-range time leaves the field empty, which is not the same as the
            // 0 set for idle.
            if (auto t = recordSeconds(copy, "currentTime")) view.position = static_cast<float>(*t);
            if (auto d = recordSeconds(copy, "duration")) view.duration = static_cast<float>(*d);
            view.positionSliderEnabled = true;
        }
        // Points into the stored record, so the title comparison must be done before that record
        // is replaced below.
        const nlohmann::json* previous =
            lastReceivedSpeakerState_ ? &*lastReceivedSpeakerState_ : nullptr;
        std::optional<std::string> ownTitle;
        if (auto own = speakers_.ownSpeaker()) ownTitle = own->title();
        if (isNewTitle(previous, copy, ownTitle))
            platform::NotificationCenter::defaultCenter().post(kWNNewTitleNotification, nullptr,
                                                               copy);
    }
    // Overwrites any "timeInfoString" the peer sent, so the shown text is always computed from the
    // checked times. It must precede showTexts, which reads the key.
    copy["timeInfoString"] = timeInfoString(copy);
    // Stored before the UI is told, so a UI callback that asks for the last record or a menu
    // item's state gets the new one.
    lastReceivedSpeakerState_ = copy;
    showTexts(view, copy);
    ui_.transportDidChange(view);
    ui_.speakerStateDidChange(copy);
}

void WNTransportController::pause() {
    auto speaker = speakers_.selectedSpeaker();
    if (!speaker) return;
    std::optional<std::string> state;
    if (lastReceivedSpeakerState_) state = recordString(*lastReceivedSpeakerState_, "state");
    // The decision rests on the last record, not on requests already sent: a second press before a
    // new record arrives sends the same request again.
    if (state == "play") {
        speaker->sendPauseRequest();
    } else if (state == "pause") {
        speaker->sendResumeRequest();
    } else if (state == "idle") {
        long mode = storedViewMode();
        // Only modes 0 to 2 are passed on to the UI; with any other stored number the press does
        // nothing.
        if (mode < 0 || mode > 2) return;
        sendPutPlaylistRequestForSongProxies(ui_.songProxiesForSelectedPlayableSongs(mode));
    } else {
        platform::systemLogf("Oops! Unknown player state: %s", state ? state->c_str() : "(null)");
    }
}

void WNTransportController::nextSongAction() {
    if (auto speaker = speakers_.selectedSpeaker()) speaker->sendNextRequest();
}

void WNTransportController::previousSongAction() {
    if (auto speaker = speakers_.selectedSpeaker()) speaker->sendPrevRequest();
}

void WNTransportController::volumeSliderAction(float volume) {
    // clamp does not remove NaN, so a value that is not finite is dropped before it can reach the
    // speaker.
    if (!std::isfinite(volume)) return;
    if (auto speaker = speakers_.selectedSpeaker())
        speaker->sendVolumeRequest(std::clamp(volume, 0.0f, 1.0f));
}

void WNTransportController::durationSliderAction(float seconds) {
    // NaN is not below 0 in a comparison, so it needs the finite test.
    if (!std::isfinite(seconds) || seconds < 0) return;
    if (auto speaker = speakers_.selectedSpeaker()) speaker->sendPositionRequest(seconds);
}

void WNTransportController::shuffleModeAction() {
    auto speaker = speakers_.selectedSpeaker();
    if (!speaker) return;
    // The stored value does not change on sending, so two quick presses ask for the same mode
    // until a new record arrives.
    bool shuffle = lastReceivedSpeakerState_ &&
                   recordBool(*lastReceivedSpeakerState_, "shuffle").value_or(false);
    speaker->sendShuffleMode(!shuffle);
}

void WNTransportController::searchResultTableViewDoubleClicked() {
    // Passes mode 2 whatever view mode is stored, unlike pause, which reads the preference.
    sendPutPlaylistRequestForSongProxies(ui_.songProxiesForSelectedPlayableSongs(2));
}

void WNTransportController::jumpToPlayedSongAction() {
    // Before the first record the proxy is a song with nothing set, and the view mode is shown all
    // the same.
    ui_.showViewMode(storedViewMode(), playingSongProxy());
}

void WNTransportController::sendPutPlaylistRequestForSongProxies(
    const std::vector<std::shared_ptr<Song>>& proxies) {
    auto speaker = speakers_.selectedSpeaker();
    if (!speaker) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& proxy : proxies) {
        // Null proxies are skipped and the rest keep their order, so the list may be shorter than
        // the selection.
        if (proxy) list.push_back(proxy->proxyDictionary());
    }
    if (list.empty()) return;  // nothing selected: nothing to play
    speaker->sendPutPlaylistRequestForSongs(
        list, WNControlServer::effectiveLibraryName(
                  platform::Preferences::standard().stringForKey("libraryName")));
    // Reached only after a playlist was sent; the early returns above do not run the handler.
    if (playlistSent_) playlistSent_();
}

void WNTransportController::updateSpeakerStateTimeInfoStringToNewTime(float seconds) {
    if (!lastReceivedSpeakerState_ || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > kMaxSeconds)
        return;
    auto duration = recordSeconds(*lastReceivedSpeakerState_, "duration");
    // 75 s of a 200 s song gives "1:15 / 3:20". Without a usable duration the text is empty and
    // the old one stays.
    std::string text = duration ? timeInfo(seconds, *duration) : "";
    if (text.empty()) return;
    auto& record = *lastReceivedSpeakerState_;
    // Written into the stored record itself, so lastReceivedSpeakerState shows the dragged time
    // until the next record computes its own.
    record["timeInfoString"] = text;
    // The record's view again with the new text; the sliders are the user's.
    WNTransportViewState view = buttonsForRecord(record, hasSongs_ && hasSongs_());
    // buttonsForRecord would set this from hasSongs or leave it unset; the remembered state keeps
    // the button from changing during a drag.
    view.playButtonEnabled = playButtonEnabled_;
    view.slidersFollow = false;
    showTexts(view, record);
    ui_.transportDidChange(view);
}

// Reads "timeInfoString" from the record, so callers must have written it beforehand. Absent texts
// become empty strings, which clears what an earlier record showed.
void WNTransportController::showTexts(WNTransportViewState& view, const nlohmann::json& record) {
    view.title = recordString(record, "title").value_or("");
    view.artistAndAlbum = recordString(record, "artistAndAlbum").value_or("");
    view.timeInfo = recordString(record, "timeInfoString").value_or("");
    view.songOriginInfo = songOriginInfo(record);
}

bool WNTransportController::menuItemEnabled(MenuAction action) const {
    return menuItemEnabled(action,
                           lastReceivedSpeakerState_ ? &*lastReceivedSpeakerState_ : nullptr);
}

std::shared_ptr<Song> WNTransportController::playingSongProxy() const {
    auto song = std::make_shared<Song>();
    if (!lastReceivedSpeakerState_) return song;
    const auto& r = *lastReceivedSpeakerState_;
    // Only keys that hold a string are set; the others stay unset and get no fallback text.
    if (auto v = recordString(r, "artist")) song->setArtist(*v);
    if (auto v = recordString(r, "album")) song->setAlbum(*v);
    if (auto v = recordString(r, "title")) song->setTitle(*v);
    return song;
}

bool WNTransportController::songIsBeingPlayedOnSelectedSpeaker(const Song& song) const {
    if (!lastReceivedSpeakerState_) return false;
    const auto& r = *lastReceivedSpeakerState_;
    auto same = [&](const std::optional<std::string>& mine, const char* key) {
        auto theirs = recordString(r, key);
        // Both sides must have the value: a song without an album does not match a record without
        // one.
        return mine && theirs && QXString::isEqualToStringIgnoringCase(*mine, *theirs);
    };
    return same(song.artist(), "artist") && same(song.album(), "album") &&
           same(song.title(), "title");
}
