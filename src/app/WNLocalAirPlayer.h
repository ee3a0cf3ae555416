// The player of one AirPlay device: hands the device the address at which
// the song's owner serves its file (the device fetches and plays it itself)
// and advances through the playlist when the device reports the end of a
// song.
//
// End of a song: a playback report with "readyToPlay" 1, a finite duration
// above zero and less than 0.5 s between duration and position. It counts
// once per song sent: after a play the player waits until the device shows
// that song (a report that is not its end, or a "loading"/"playing" event),
// so a device that reports "ready" with duration 0 while loading, a report
// that still describes the previous song, or the same end reported twice
// never skips songs. While it has a current song the player asks the device
// for its playback report once a second itself, so a playlist goes on when
// the device's speaker is not the selected one.
//
// Threads: main queue (every operation and every callback of the AirPlay
// client). `stateDictionary`, `currentTime` and `playbackInfo` may be
// called from any thread; their fields are kept under `stateMutex_`.
// Ownership: owns its AirPlay client (it is the client's delegate); owned
// by the device's speaker (WNAirPlaySpeaker). The poll timer holds the
// player weakly and stops once the player is gone.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "QXMediaKit/AirPlay/APPlayer.h"
#include "app/WNAbstractLocalPlayer.h"

namespace platform {
class Timer;
}

class WNLocalAirPlayer : public WNAbstractLocalPlayer, public APPlayerDelegate {
  public:
    // How often the player asks for the device's playback report while it
    // has a current song.
    static constexpr std::chrono::milliseconds kPlaybackInfoPollInterval{1000};
    // A position closer than this to the duration is the end of the song.
    static constexpr double kEndOfSongTolerance = 0.5;

    WNLocalAirPlayer();
    ~WNLocalAirPlayer() override;

    // The device's resolved service, handed to the AirPlay client.
    void setAirPlayNetService(platform::NetServiceRef service);
    // The session ID the client sends (this instance's local service ID);
    // also the "serviceID" of every state record.
    void setSessionID(std::string sessionID);
    // Asks the device for its playback report (at most one outstanding).
    void updateState();

    // Rate 0 / rate 1 on the device.
    void pause() override;
    void resume() override;
    // Sends the owner's download address to the device and makes the song
    // current; the delegate then tells the other instances that this one
    // drives the device. An owner that cannot be reached sends nothing and
    // changes nothing.
    void cacheAndPlaySong(const std::shared_ptr<Song>& song) override;
    // The player stops (end of the playlist, or no song to play): its own
    // poll stops.
    void clearPlayedObject() override;
    // A seek on the device.
    void setCurrentTime(float seconds) override;
    // The last report's "position" in whole seconds (0 without one).
    int currentTime() const override;
    // The AirPlay form of the state record: {"state": "idle", "serviceID":
    // <session ID>, "currentTime": 0} without a current song or while the
    // device is not ready; else the song keys (with the session ID as
    // "serviceID"), "shuffle", "state" ("play" at rate 1, else "pause"),
    // "duration" and "currentTime" from the last report.
    std::optional<nlohmann::json> stateDictionary() const override;

    // Another instance now drives the device: the current song is
    // forgotten (the player is idle) and the poll stops.
    void forgetCurrentSong();

    // The last playback report ("readyToPlay", "rate", "duration",
    // "position" as the device sent them), or none before the first.
    std::optional<nlohmann::json> playbackInfo() const;
    // Whether the player's own poll runs (it has a current song).
    bool isPollingPlaybackInfo() const { return pollTimer_ != nullptr; }
    const std::shared_ptr<APPlayer>& airPlayer() const { return airPlayer_; }

    // APPlayerDelegate.
    void airPlayPlayerReceivedEvent(APPlayer& player, const std::optional<nlohmann::json>& event,
                                    const std::optional<std::string>& sessionID) override;
    void airPlayPlayerReceivedServerInfo(APPlayer& player,
                                         const std::optional<nlohmann::json>& info) override;
    // Stores the report and advances at the end of the current song (see
    // the top of this file).
    void airPlayPlayerReceivedPlaybackInfo(APPlayer& player,
                                           const std::optional<nlohmann::json>& info) override;

    // A report value as a number: numbers, truth values (1 or 0) and texts
    // that hold exactly one number; none for anything else or for a value
    // that is not finite.
    static std::optional<double> reportNumber(const nlohmann::json& report, const char* key);

  private:
    static bool isEndOfSong(const nlohmann::json& report);
    void startPolling();
    void stopPolling();

    std::shared_ptr<APPlayer> airPlayer_;
    std::optional<nlohmann::json> playbackInfo_;  // guarded by stateMutex_
    std::string sessionID_;                       // guarded by stateMutex_
    // The device has shown the current song since it was sent: its end may
    // advance the playlist (once).
    bool endArmed_ = false;
    // A play is being sent: the client's record of it says nothing of the
    // device yet.
    bool sendingPlay_ = false;
    std::shared_ptr<platform::Timer> pollTimer_;
    // The poll timer holds it weakly: expired once the player is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
