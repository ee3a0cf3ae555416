/*
 * Presents a player held by this instance as a speaker: playlist, pause, resume, step and position
 * calls go straight to localPlayer_ instead of out as control-service requests. The base class
 * still supplies the poll timer and the invalidated mark.
 */
#include "app/WNAirPlaySpeaker.h"

#include "app/Song.h"

WNAirPlaySpeaker::WNAirPlaySpeaker(std::string title)
    : WNAbstractRemoteSpeaker(std::move(title), false, true),
      localPlayer_(std::make_unique<WNLocalAirPlayer>()) {}

WNAirPlaySpeaker::~WNAirPlaySpeaker() = default;

void WNAirPlaySpeaker::setPlayerDelegate(WNLocalAudioPlayerDelegate* delegate) {
    localPlayer_->setDelegate(delegate);
}

void WNAirPlaySpeaker::setAirPlaySessionID(const std::string& sessionID) {
    localPlayer_->setSessionID(sessionID);
}

void WNAirPlaySpeaker::setNetService(platform::NetServiceRef service) {
    // The base class gets a copy first, because the move below leaves the parameter empty.
    WNAbstractRemoteSpeaker::setNetService(service);
    localPlayer_->setAirPlayNetService(std::move(service));
}

nlohmann::json WNAirPlaySpeaker::state() const {
    return localPlayer_->stateDictionary().value_or(nlohmann::json::object());
}

void WNAirPlaySpeaker::clearAirPlayMaster() { localPlayer_->forgetCurrentSong(); }

void WNAirPlaySpeaker::updateSpeakerStateTimed(platform::Timer* timer) {
    if (isInvalidated()) return;
    // A tick is skipped while the player is polling playback info; a call without a timer goes
    // through regardless.
    if (timer && localPlayer_->isPollingPlaybackInfo()) return;
    localPlayer_->updateState();
}

void WNAirPlaySpeaker::sendPutPlaylistRequestForSongs(const nlohmann::json& songs,
                                                      const std::string&) {
    WNAbstractLocalPlayer::SongList playlist;
    if (songs.is_array()) {
        for (const auto& entry : songs) {
            // songWithDictionary throws on anything but an object, so other entries are dropped. A
            // value that is no array gives an empty playlist, which starts nothing.
            if (entry.is_object()) playlist.push_back(Song::songWithDictionary(entry));
        }
    }
    localPlayer_->handleReceivedPlaylist(std::move(playlist));
}

void WNAirPlaySpeaker::sendPauseRequest() { localPlayer_->pause(); }
void WNAirPlaySpeaker::sendResumeRequest() { localPlayer_->resume(); }
void WNAirPlaySpeaker::sendPrevRequest() { localPlayer_->advanceToPreviousSong(); }
void WNAirPlaySpeaker::sendNextRequest() { localPlayer_->advanceToNextSong(); }
void WNAirPlaySpeaker::sendVolumeRequest(float) {}
void WNAirPlaySpeaker::sendPositionRequest(float seconds) { localPlayer_->setCurrentTime(seconds); }

void WNAirPlaySpeaker::invalidate() {
    // The poll is off and the mark set before the player forgets its song, so a later
    // updateSpeakerStateTimed returns at once.
    WNAbstractRemoteSpeaker::invalidate();
    localPlayer_->forgetCurrentSong();
}
