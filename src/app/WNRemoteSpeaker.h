// The speaker of an instance: a client of that instance's control service.
// Commands are sent asynchronously and not retried (a lost one shows in the
// next polled state); the state poll sends at most one request at a time and
// posts each valid record as kWNSpeakerStateUpdateNotification.
//
// Threads: as WNAbstractRemoteSpeaker. Made only by the factory.
#pragma once

#include "app/WNAbstractRemoteSpeaker.h"

class WNRemoteSpeaker final : public WNAbstractRemoteSpeaker {
  public:
    // The JSON object of a peer's reply: a 200 reply of at most
    // kMaxReplyBytes whose body is valid UTF-8 and parses to an object;
    // none otherwise, with the reason in *reason. Any thread.
    static std::optional<nlohmann::json> jsonObjectFromReply(
        const platform::HttpClientResponse& reply, std::string* reason);
    // The record of a state reply: the object above, checked by
    // WNSpeakerState::recordFromPeer.
    static std::optional<nlohmann::json> stateRecordFromReply(
        const platform::HttpClientResponse& reply, std::string* reason);
    // Writes the system-log entry of a reply that `poll` ("state poll of
    // <title>") refused: the reason, the body (its first KiB; its size when
    // it is not UTF-8) and the poll, with `times` when the entry stands for
    // more than one failure (platform::RepeatedFailureLog).
    static void logRefusedReply(const platform::HttpClientResponse& reply,
                                const std::string& reason, const std::string& poll,
                                size_t times = 1);
    // A poll's failure other than a refused reply, through `failures`: the
    // entry "<poll> failed: <why>", with the count as above.
    static void logPollFailure(platform::RepeatedFailureLog& failures, const std::string& poll,
                               const std::string& why);
    // A poll's success: ends its run of failures, with an entry counting
    // those that no entry counted yet.
    static void logPollSuccess(platform::RepeatedFailureLog& failures, const std::string& poll);

    // `method` with no path and no body, asynchronously.
    void sendSimpleHTTPRequestWithMethod(const std::string& method, Completion completion);

    // Main queue (or a command's completion): "GET" of "state" unless a
    // state request is under way.
    void updateSpeakerStateTimed(platform::Timer* timer) override;

    // "PUT" of "playlist?origin=<origin>" with the JSON array as body.
    void sendPutPlaylistRequestForSongs(const nlohmann::json& songs,
                                        const std::string& origin) override;
    // "PAUSE", "RESUME", "PREV", "NEXT"; each reply is followed by a poll.
    void sendPauseRequest() override;
    void sendResumeRequest() override;
    void sendPrevRequest() override;
    void sendNextRequest() override;
    // "PUT" of "state" with {"volume": v}; no poll.
    void sendVolumeRequest(float volume) override;
    // "PUT" of "state" with {"currentTime": t}; then a poll.
    void sendPositionRequest(float seconds) override;
    // "PUT" of "state" with {"shuffle": b}; no poll.
    void sendShuffleMode(bool shuffle) override;
    // "PUT" of "airplaymaster?origin=..&airPlayServiceID=..&serviceID=.."
    // with an empty body: this instance now drives that AirPlay device.
    void sendAirPlayMasterRequestForAirPlayServiceName(const std::string& airPlayServiceName,
                                                       const std::string& ownServiceName,
                                                       const std::string& origin);

  private:
    friend class WNAbstractRemoteSpeaker;
    WNRemoteSpeaker(std::string title, bool isAvailableAsSpeaker)
        : WNAbstractRemoteSpeaker(std::move(title), isAvailableAsSpeaker, false) {}

    // A command whose reply is followed by one state poll.
    void sendCommandThenPoll(const std::string& method, const std::optional<std::string>& path,
                             const std::optional<std::string>& body);
};
