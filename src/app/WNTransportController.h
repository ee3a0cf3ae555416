// The transport controls and the speaker-state display without drawing:
// what play/pause, next, previous, volume, position and shuffle send to the
// selected speaker, the last state record of that speaker, the enabled
// states of buttons and menu items for a record, the position text, the
// display texts, and the "new title" announcement.
//
// Records come from peers: every member is type-checked where it is read
// (a member of another type counts as absent), and numbers count only when
// finite and in range (times in [0, 10^7] s; volume clamped to [0, 1]).
//
// Threads: main queue only. Holds references to the speaker list and the
// UI port (both outlive it); owns its copy of the last record.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/Song.h"
#include "app/WNPlaylistTarget.h"
#include "app/WNSpeakerList.h"

class WNUserInterfacePort;
namespace platform {
struct Notification;
}

// What the window shows for a record (WNUserInterfacePort::transportDidChange).
struct WNTransportViewState {
    enum class PlayButton { play, pause, unchanged };

    // Sliders; not to be moved while `slidersFollow` is false (the user
    // holds a mouse button in the active window).
    bool slidersFollow = true;
    std::optional<float> volume;
    std::optional<float> position;
    std::optional<float> duration;
    // Idle or no state: the position slider shows 0 of 0 and is disabled.
    bool positionSliderEnabled = false;

    // Buttons: "Play"/"Play-pressed" or "Pause"/"Pause-pressed".
    PlayButton playButton = PlayButton::unchanged;
    // Set when the play button's enabled state changes.
    std::optional<bool> playButtonEnabled;
    bool previousButtonEnabled = false;
    bool nextButtonEnabled = false;
    // "shuffle-active" when true, else "shuffle-disabled".
    bool shuffleActive = false;

    // Display texts.
    std::string title;
    std::string artistAndAlbum;
    std::string timeInfo;
    std::optional<std::string> songOriginInfo;
};

class WNTransportController final : public WNPlaylistTarget {
  public:
    // The menu items whose enabled state depends on the record.
    enum class MenuAction { pause, nextSong, previousSong, other };
    // Largest time a record may state, in seconds.
    static constexpr double kMaxSeconds = 1e7;

    // ---- Reading records (pure) ----
    static std::optional<std::string> recordString(const nlohmann::json& record, const char* key);
    static std::optional<bool> recordBool(const nlohmann::json& record, const char* key);
    // A finite time in [0, kMaxSeconds], else none.
    static std::optional<double> recordSeconds(const nlohmann::json& record, const char* key);
    // A finite volume, clamped to [0, 1], else none.
    static std::optional<double> recordVolume(const nlohmann::json& record);

    // "%d:%02d / %d:%02d" of the position and the duration, each cut to
    // whole seconds; "" unless both are above 0.
    static std::string timeInfoString(const nlohmann::json& record);
    static std::string timeInfo(double position, double duration);
    // The button states for a record (the play button's enabled state
    // follows `hasSongs` when the record says idle or pause).
    static WNTransportViewState buttonsForRecord(const nlohmann::json& record, bool hasSongs);
    // The enabled state of a menu item for the last record (none yet:
    // nullptr).
    static bool menuItemEnabled(MenuAction action, const nlohmann::json* lastRecord);
    // True when both records have a title and the two differ, and the new
    // record's "origin" is not `ownTitle` (also when either is missing).
    static bool isNewTitle(const nlohmann::json* previous, const nlohmann::json& record,
                           const std::optional<std::string>& ownTitle);
    // "Song started by: %@" with the record's "origin"; none when absent
    // or empty.
    static std::optional<std::string> songOriginInfo(const nlohmann::json& record);

    // ---- The controller ----
    // `hasSongs` answers whether the merged database holds any song.
    WNTransportController(WNSpeakerList& speakers, WNUserInterfacePort& ui,
                          std::function<bool()> hasSongs);

    // Observer of kWNSpeakerStateUpdateNotification: records of speakers
    // other than the selected one, and user info without an object under
    // "state", are ignored.
    void handleReceivedSpeakerState(const platform::Notification& notification);
    // The same with the record of `speaker`.
    void receiveSpeakerState(const WNSpeakerRef& speaker, const nlohmann::json& record);

    // Actions; with no selected speaker they do nothing.
    // By the last record's "state": "play" pauses, "pause" resumes, "idle"
    // plays the playable selection of the stored view mode; anything else
    // (no record yet included) is logged ("Oops! Unknown player state: %@").
    void pause();
    void nextSongAction();
    void previousSongAction();
    void volumeSliderAction(float volume);
    void durationSliderAction(float seconds);
    // The opposite of the last record's "shuffle" (absent: off).
    void shuffleModeAction();
    // The song list's playable selection.
    void searchResultTableViewDoubleClicked();
    // Shows the stored view mode with the playing song selected.
    void jumpToPlayedSongAction();
    // WNPlaylistTarget: the proxies' dictionaries, in order, to the selected
    // speaker with the effective library name as origin, then the handler
    // set with `setPlaylistSentHandler`; nothing without a speaker or
    // without a proxy.
    void sendPutPlaylistRequestForSongProxies(
        const std::vector<std::shared_ptr<Song>>& proxies) override;
    // Runs after each playlist the user sent (the application forgets who
    // sent the playlist its own player plays).
    void setPlaylistSentHandler(std::function<void()> handler) {
        playlistSent_ = std::move(handler);
    }
    // While the user drags the position slider: the position text of the
    // last record becomes that of `seconds` (the window is told); nothing
    // unless `seconds` and the record's duration are both above 0.
    void updateSpeakerStateTimeInfoStringToNewTime(float seconds);

    // The last record of the selected speaker with "timeInfoString" added;
    // none until the first.
    const std::optional<nlohmann::json>& lastReceivedSpeakerState() const {
        return lastReceivedSpeakerState_;
    }
    bool menuItemEnabled(MenuAction action) const;
    // A song of the last record's artist, album and title as they stand.
    std::shared_ptr<Song> playingSongProxy() const;
    // The last record names this song (artist, album, title ignoring case).
    bool songIsBeingPlayedOnSelectedSpeaker(const Song& song) const override;

  private:
    // The display texts of a record.
    static void showTexts(WNTransportViewState& view, const nlohmann::json& record);

    WNSpeakerList& speakers_;
    WNUserInterfacePort& ui_;
    std::function<bool()> hasSongs_;
    std::function<void()> playlistSent_;
    std::optional<nlohmann::json> lastReceivedSpeakerState_;
    // The play button's last enabled state, which "play" leaves unchanged.
    // It starts enabled, as a button does: a speaker found playing must be
    // pausable from the button before it ever reports "idle" or "pause".
    bool playButtonEnabled_ = true;
};
