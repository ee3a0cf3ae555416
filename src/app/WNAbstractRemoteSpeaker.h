// A speaker: one place this instance can play music to. An instance's
// output is reached through its control service (WNRemoteSpeaker); an
// AirPlay device is driven by a player of this instance (a subclass of its
// own). The factory makes the right kind for a discovered service.
//
// Ownership: shared (`std::shared_ptr`) by the speaker list and by the
// notifications that carry it; requests in flight hold only a weak
// reference and post nothing once the speaker is dropped.
//
// Threads: made, selected, polled (timer) and dropped on the main queue.
// Requests run on the global queue; `stateRequestPending_` is an atomic
// claimed and cleared from both. The rest is set on the main queue before
// the first request and only read afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/HttpClient.h"
#include "platform/NetService.h"
#include "platform/RepeatedFailureLog.h"

namespace platform {
class Timer;
}

class WNAbstractRemoteSpeaker : public std::enable_shared_from_this<WNAbstractRemoteSpeaker> {
  public:
    // The base URL ("http://host:port") at which this machine reaches a
    // resolved service, or none. Any thread.
    using BaseURLResolver =
        std::function<std::optional<std::string>(const platform::NetServiceRef& service)>;
    // Called with a reply that arrived (any status), on a worker thread.
    using Completion = std::function<void(const platform::HttpClientResponse& reply)>;

    // Time-outs and the reply cap of every request to a control service.
    static constexpr std::chrono::milliseconds kConnectTimeout{2000};
    static constexpr std::chrono::milliseconds kTotalTimeout{5000};
    static constexpr size_t kMaxReplyBytes = 1u << 20;
    // The state poll's interval while it is on.
    static constexpr std::chrono::milliseconds kStateUpdateInterval{1000};

    virtual ~WNAbstractRemoteSpeaker();
    WNAbstractRemoteSpeaker(const WNAbstractRemoteSpeaker&) = delete;
    WNAbstractRemoteSpeaker& operator=(const WNAbstractRemoteSpeaker&) = delete;

    // A new speaker for a resolved service: for a type beginning with
    // "_air" a WNAirPlaySpeaker titled with the service's name; else a
    // WNRemoteSpeaker titled with the TXT record's
    // "libraryName" (the service name when that is missing or not UTF-8)
    // and offered as a speaker when its "isAvailableAsSpeaker" is a truth
    // value ("1", "true", "yes", any case). A null service is a programming
    // error.
    static std::shared_ptr<WNAbstractRemoteSpeaker> speakerWithNetService(
        const platform::NetServiceRef& service);
    // The truth value of a TXT entry as above; false when missing.
    static bool TXTRecordTruthValue(const platform::TXTRecord& record, const std::string& key);

    const platform::NetServiceRef& netService() const { return netService_; }
    virtual void setNetService(platform::NetServiceRef service) {
        netService_ = std::move(service);
    }
    const std::string& title() const { return title_; }
    bool isAvailableAsSpeaker() const { return isAvailableAsSpeaker_; }
    bool isAirPlay() const { return isAirPlay_; }
    bool doSendStateUpdates() const { return doSendStateUpdates_; }
    const std::shared_ptr<platform::Timer>& stateUpdateTimer() const { return stateUpdateTimer_; }
    bool stateRequestPending() const { return stateRequestPending_.load(); }

    // Main queue, before requests: how to reach the service. Unset: the
    // first resolved address.
    void setBaseURLResolver(BaseURLResolver resolver) { resolver_ = std::move(resolver); }

    // Main queue. On: a repeating 1 s timer polls the state, and one poll
    // runs at once. Off: the timer stops. The same value again does nothing.
    void enableStateUpdates(bool enable);
    // Main queue: the speaker leaves the list; its poll stops and no request
    // still under way posts anything afterwards.
    virtual void invalidate();
    bool isInvalidated() const { return invalidated_.load(); }

    // One state poll (the timer's tick, or none).
    virtual void updateSpeakerStateTimed(platform::Timer* timer) = 0;

    // Transport. `songs`: a JSON array of song-proxy dictionaries, in play
    // order; `origin`: the library name of the sender.
    virtual void sendPutPlaylistRequestForSongs(const nlohmann::json& songs,
                                                const std::string& origin) = 0;
    virtual void sendPauseRequest() = 0;
    virtual void sendResumeRequest() = 0;
    virtual void sendPrevRequest() = 0;
    virtual void sendNextRequest() = 0;
    // 0 to 1.
    virtual void sendVolumeRequest(float volume) = 0;
    // Seconds.
    virtual void sendPositionRequest(float seconds) = 0;
    virtual void sendShuffleMode(bool shuffle) { (void)shuffle; }

    // ---- AirPlay speakers; an instance's speaker has neither ----
    // Any thread: the state record of the player this instance holds for
    // the device; null when there is none.
    virtual nlohmann::json state() const { return nullptr; }
    // Main queue: another instance drives the device now; the player
    // forgets its song and reports idle (the device itself is not touched).
    virtual void clearAirPlayMaster() {}

    // Sends one request to the speaker's control service: nothing without
    // a service; on the calling thread when `synchronous` (never on the main
    // queue: std::logic_error), else on the global queue. An empty method is
    // a programming error ("Invalid parameter not satisfying: inMethod").
    void sendHTTPRequest(const std::string& method, const std::optional<std::string>& path,
                         const std::optional<std::string>& body, bool synchronous,
                         Completion completion);

    // Blocking (not on the main queue): one request to `service` at the
    // resolver's address with the path appended ("/" between). The reply,
    // or none when no address is known or no reply arrived (connection
    // failure, time-out, reply over kMaxReplyBytes); the failure is logged
    // at level 2.
    std::optional<platform::HttpClientResponse> sendSynchronousHTTPRequestToControlService(
        const platform::NetServiceRef& service, const std::string& method,
        const std::optional<std::string>& path, const std::optional<std::string>& body) const;

    // How often the failures of this speaker's state poll and of the
    // AirPlay-state poll of its instance reach the system log. Any thread.
    platform::RepeatedFailureLog& statePollFailures() const { return statePollFailures_; }
    platform::RepeatedFailureLog& airStatePollFailures() const { return airStatePollFailures_; }

  protected:
    WNAbstractRemoteSpeaker(std::string title, bool isAvailableAsSpeaker, bool isAirPlay);

    // Claims the pending mark; false when a state request is under way.
    bool claimStateRequest() { return !stateRequestPending_.exchange(true); }
    void clearStateRequest() { stateRequestPending_.store(false); }

  private:
    platform::NetServiceRef netService_;
    std::string title_;
    bool isAvailableAsSpeaker_ = false;
    bool isAirPlay_ = false;
    bool doSendStateUpdates_ = false;
    std::shared_ptr<platform::Timer> stateUpdateTimer_;
    std::atomic<bool> stateRequestPending_{false};
    std::atomic<bool> invalidated_{false};
    BaseURLResolver resolver_;
    mutable platform::RepeatedFailureLog statePollFailures_;
    mutable platform::RepeatedFailureLog airStatePollFailures_;
};

using WNSpeakerRef = std::shared_ptr<WNAbstractRemoteSpeaker>;
