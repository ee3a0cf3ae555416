// The speaker of an AirPlay device: every command goes to its own local
// AirPlay player (no HTTP). Titled with the device's service name; never
// a library, always a speaker; volume and shuffle do nothing.
//
// Its state poll (while it is the selected speaker) asks the device for its
// playback report and posts nothing: the device's record reaches the window
// through the collection of every instance's AirPlay states. `state` gives
// the record of this instance's player.
//
// Threads: as WNAbstractRemoteSpeaker, but every command and the poll run on
// the main queue (the player's); `state` may be read from any thread.
// Ownership: owns its player. Made only by the factory.
#pragma once

#include <memory>

#include "app/WNAbstractRemoteSpeaker.h"
#include "app/WNLocalAirPlayer.h"

class WNAirPlaySpeaker final : public WNAbstractRemoteSpeaker {
  public:
    ~WNAirPlaySpeaker() override;

    // The player's delegate (the application; not owned).
    void setPlayerDelegate(WNLocalAudioPlayerDelegate* delegate);
    // The player's session ID: this instance's local service ID.
    void setAirPlaySessionID(const std::string& sessionID);
    // Stores the device's service and hands it to the player.
    void setNetService(platform::NetServiceRef service) override;

    // The player's state record (AirPlay form); any thread.
    nlohmann::json state() const override;
    // Another instance drives the device now: the player forgets its song
    // (it reports idle from then on); the device is not touched.
    void clearAirPlayMaster() override;
    WNLocalAirPlayer& localPlayer() { return *localPlayer_; }

    // The player's playback report, unless the player polls it itself
    // anyway (a poll right after selection always asks).
    void updateSpeakerStateTimed(platform::Timer* timer) override;
    // The array's song-proxy objects become the player's playlist (other
    // entries are skipped); the origin is not used.
    void sendPutPlaylistRequestForSongs(const nlohmann::json& songs,
                                        const std::string& origin) override;
    void sendPauseRequest() override;
    void sendResumeRequest() override;
    void sendPrevRequest() override;
    void sendNextRequest() override;
    // AirPlay volume is not controlled: nothing.
    void sendVolumeRequest(float volume) override;
    // A seek on the device.
    void sendPositionRequest(float seconds) override;
    // Drops the speaker from use: its poll and its player's poll stop.
    void invalidate() override;

  private:
    friend class WNAbstractRemoteSpeaker;
    explicit WNAirPlaySpeaker(std::string title);

    std::unique_ptr<WNLocalAirPlayer> localPlayer_;
};
