/*
 * Plays songs on an AirPlay device by sending it a URL and then polling for playback reports. Each
 * report is stored for the state getters and checked for the end of the song, which advances to
 * the next one. Two flags guard that step: `sendingPlay_` ignores reports that arrive while a new
 * URL is being sent, and `endArmed_` lets an end count only once the device has shown the current
 * song. The last report and the session id are shared under `stateMutex_`.
 */
#include "app/WNLocalAirPlayer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNSpeakerState.h"
#include "platform/Timer.h"

WNLocalAirPlayer::WNLocalAirPlayer() : airPlayer_(APPlayer::airPlayer()) {
    airPlayer_->setDelegate(this);
}

WNLocalAirPlayer::~WNLocalAirPlayer() {
    // The timer stops first and the delegate is cleared before disconnecting, so that
    // disconnecting cannot call back into an object being destroyed.
    stopPolling();
    airPlayer_->setDelegate(nullptr);
    airPlayer_->disconnect();
}

void WNLocalAirPlayer::setAirPlayNetService(platform::NetServiceRef service) {
    airPlayer_->setNetService(std::move(service));
}

void WNLocalAirPlayer::setSessionID(std::string sessionID) {
    // The player gets its value before the string is moved into the member; the other way round it
    // would receive a moved-from string.
    airPlayer_->setSessionID(sessionID);
    std::lock_guard lock(stateMutex_);
    sessionID_ = std::move(sessionID);
}

// Only sends the request; the answer comes in through airPlayPlayerReceivedPlaybackInfo, so
// getters called right afterwards still see the previous report.
void WNLocalAirPlayer::updateState() { airPlayer_->sendGetPlaybackInfo(); }

void WNLocalAirPlayer::pause() { airPlayer_->sendPauseRequest(); }

void WNLocalAirPlayer::resume() { airPlayer_->sendResumeRequest(); }

void WNLocalAirPlayer::cacheAndPlaySong(const std::shared_ptr<Song>& song) {
    if (!song) return;
    auto url = downloadURLForSong(*song);
    // Without a URL the method returns before changing the current song, the polling or the end
    // flag, so whatever was playing goes on being tracked.
    if (!url) {
        QXLogWithLevel(1, "AirPlay: the owner of %s cannot be reached; nothing sent",
                       song->songID().value_or("(no id)").c_str());
        return;
    }
    QXLogWithLevel(2, "AirPlay play: %s", url->c_str());
    sendingPlay_ = true;
    airPlayer_->playURL(*url);
    sendingPlay_ = false;
    // Cleared after playURL, so that an event or report handled during the call cannot leave the
    // end armed for the new song.
    endArmed_ = false;
    setCurrentlyPlayedSong(song);
    startPolling();
    if (delegate())
        delegate()->audioPlayerBroadcastAirPlayMasterForAirPlayService(*this,
                                                                       airPlayer_->netService());
}

// Ends the polling only; the current song and the last report stay as they are.
void WNLocalAirPlayer::clearPlayedObject() { stopPolling(); }

void WNLocalAirPlayer::setCurrentTime(float seconds) { airPlayer_->seekToPosition(seconds); }

int WNLocalAirPlayer::currentTime() const {
    std::lock_guard lock(stateMutex_);
    if (!playbackInfo_) return 0;
    auto position = reportNumber(*playbackInfo_, "position");
    // Whole seconds of a sane position only (a report may say anything).
    if (!position || *position < 0 || *position > 1e7) return 0;
    // The bounds above keep the conversion within the range of int. The fraction is cut off, so
    // 12.9 gives 12.
    return static_cast<int>(*position);
}

std::optional<nlohmann::json> WNLocalAirPlayer::stateDictionary() const {
    auto song = currentlyPlayedSong();
    bool shuffled = shuffle();
    std::optional<nlohmann::json> info;
    std::string sessionID;
    {
        // Both values are copied under one lock and the record is built after it is released.
        std::lock_guard lock(stateMutex_);
        info = playbackInfo_;
        sessionID = sessionID_;
    }
    auto ready = info ? reportNumber(*info, "readyToPlay") : std::nullopt;
    // Past this point `info` is known to hold a report, because `ready` can only come from one;
    // the lines below dereference it on that ground.
    if (!song || !ready || *ready == 0)
        return nlohmann::json{{"state", "idle"}, {"serviceID", sessionID}, {"currentTime", 0}};
    nlohmann::json record = WNSpeakerState::songKeys(*song);
    record["serviceID"] = sessionID;
    record["shuffle"] = shuffled;
    // Only a rate of exactly 1 counts as playing; a missing or unreadable rate is reported as
    // "pause".
    record["state"] = reportNumber(*info, "rate") == 1.0 ? "play" : "pause";
    auto seconds = [&](const char* key) {
        // A missing number becomes 0 and others are held between 0 and 1e7, so a position of -3 is
        // given out as 0.
        auto value = reportNumber(*info, key).value_or(0);
        return WNSpeakerState::number(static_cast<float>(std::clamp(value, 0.0, 1e7)));
    };
    record["duration"] = seconds("duration");
    record["currentTime"] = seconds("position");
    return record;
}

void WNLocalAirPlayer::forgetCurrentSong() {
    // The song goes first, so a report arriving from now on is stored but can no longer advance.
    setCurrentlyPlayedSong(nullptr);
    stopPolling();
}

std::optional<nlohmann::json> WNLocalAirPlayer::playbackInfo() const {
    std::lock_guard lock(stateMutex_);
    return playbackInfo_;
}

void WNLocalAirPlayer::airPlayPlayerReceivedEvent(APPlayer&,
                                                  const std::optional<nlohmann::json>& event,
                                                  const std::optional<std::string>&) {
    // The device shows the song sent: its end may now advance. (A song
    // shorter than a poll may end before any report shows it playing.)
    if (!event || !event->is_object() || !currentlyPlayedSong()) return;
    auto state = event->find("state");
    if (state != event->end() && (*state == "loading" || *state == "playing")) endArmed_ = true;
}

void WNLocalAirPlayer::airPlayPlayerReceivedServerInfo(APPlayer&,
                                                       const std::optional<nlohmann::json>&) {}

void WNLocalAirPlayer::airPlayPlayerReceivedPlaybackInfo(
    APPlayer&, const std::optional<nlohmann::json>& info) {
    if (!info || !info->is_object()) return;
    // Only the keys the player reads are kept.
    nlohmann::json report = nlohmann::json::object();
    for (const char* key : {"readyToPlay", "rate", "duration", "position"}) {
        if (auto it = info->find(key); it != info->end() && (it->is_primitive())) report[key] = *it;
    }
    {
        std::lock_guard lock(stateMutex_);
        // The report replaces the previous one as a whole; a key absent this time is gone rather
        // than kept from before.
        playbackInfo_ = report;
    }
    if (sendingPlay_ || !currentlyPlayedSong()) return;
    // Any report that is not an end arms the flag. A report of 30 of 200 seconds arms it, and a
    // later one close to 200 then advances once.
    if (!isEndOfSong(report)) {
        endArmed_ = true;
        return;
    }
    // An end before the device showed the current song describes an
    // earlier one; an end already acted on is not acted on again.
    if (!endArmed_) return;
    // Disarmed before advancing, since advancing may start the next song and bring further reports
    // while this call is still running.
    endArmed_ = false;
    QXLogWithLevel(1, "AirPlay: end of song, advancing");
    advanceToNextSong();
}

bool WNLocalAirPlayer::isEndOfSong(const nlohmann::json& report) {
    auto ready = reportNumber(report, "readyToPlay");
    auto duration = reportNumber(report, "duration");
    auto position = reportNumber(report, "position");
    // Zero durations are excluded because a report with duration 0 and position 0 would otherwise
    // have a gap of 0 and pass for an end. A missing value makes the whole test false.
    return ready == 1.0 && duration && position && *duration > 0 &&
           std::abs(*duration - *position) < kEndOfSongTolerance;
}

// Accepts booleans, numbers and numeric text, so `true`, 1 and "1" all read as 1.
std::optional<double> WNLocalAirPlayer::reportNumber(const nlohmann::json& report,
                                                     const char* key) {
    auto it = report.find(key);
    if (it == report.end()) return std::nullopt;
    double value;
    if (it->is_boolean()) {
        value = it->get<bool>() ? 1 : 0;
    } else if (it->is_number()) {
        value = it->get<double>();
    } else if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        auto end = text.data() + text.size();
        auto result = std::from_chars(text.data(), end, value);
        // The whole text must be a number: "12.5" gives 12.5, while "12.5s" and an empty string
        // give nothing.
        if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Text such as "nan" or "inf" parses without error, so it is turned away here before it
    // reaches comparisons and conversions.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

void WNLocalAirPlayer::startPolling() {
    // One timer serves successive songs; starting the next song while it runs changes nothing.
    if (pollTimer_) return;
    std::weak_ptr<bool> alive = alive_;
    pollTimer_ = platform::Timer::scheduled(kPlaybackInfoPollInterval, true,
                                            [this, alive](platform::Timer&) {
                                                // The callback holds a bare `this`, so it looks at
                                                // the weak token first and touches no member once
                                                // the token has expired.
                                                if (!alive.lock()) return;
                                                if (!currentlyPlayedSong()) {
                                                    stopPolling();
                                                    return;
                                                }
                                                updateState();
                                            });
}

void WNLocalAirPlayer::stopPolling() {
    // Invalidated before the reference is dropped, so no further tick comes even if something else
    // still holds the timer. Calling this without a timer is harmless.
    if (pollTimer_) pollTimer_->invalidate();
    pollTimer_.reset();
}
