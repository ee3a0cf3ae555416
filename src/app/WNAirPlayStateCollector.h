// The AirPlay-state collection: only the instance that started the current
// song on an AirPlay device knows what it plays, so once a second every
// instance (this one included) is asked for the states of the AirPlay
// devices it drives ("GET /airstate" to its control service), and each
// report is posted as kWNSpeakerStateUpdateNotification for this
// instance's AirPlay speaker of that title. Idle reports of a device are
// dropped for kIdleReportHoldOff after its last "play" or "pause" report,
// so the display settles on the driving instance's state.
//
// The hold-off is kept per device: one shared by all devices would keep an
// idle device showing the previous speaker's record (and make the play
// button send "pause" to it) while any other device plays.
//
// Also here, the other end of the wire: the "/airstate" answer and the
// AirPlay-master notice sent to every other instance.
//
// Threads: made, started, stopped and destroyed on the main queue; the
// collection, the reports and the time table run there. Requests run on the
// global queue, at most one per peer at a time; their results come back to
// the main queue and are dropped once the collector is gone. A peer whose
// answers keep failing is logged at the pace of
// WNAbstractRemoteSpeaker::airStatePollFailures, not once a round.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/WNAbstractRemoteSpeaker.h"

namespace platform {
class Timer;
}

class WNAirPlayStateCollector {
  public:
    using Clock = std::chrono::steady_clock;
    // The speakers this instance knows, in discovery order (a copy).
    using SpeakerSource = std::function<std::vector<WNSpeakerRef>()>;

    static constexpr std::chrono::milliseconds kCollectionInterval{1000};
    static constexpr std::chrono::milliseconds kIdleReportHoldOff{3000};
    // Replies that report more devices than this are refused whole.
    static constexpr size_t kMaxDevicesPerReply = 64;

    explicit WNAirPlayStateCollector(SpeakerSource speakers);
    ~WNAirPlayStateCollector();
    WNAirPlayStateCollector(const WNAirPlayStateCollector&) = delete;
    WNAirPlayStateCollector& operator=(const WNAirPlayStateCollector&) = delete;

    // Starts the repeating collection timer (a second call does nothing);
    // `stop` ends it.
    void start();
    void stop();
    bool isRunning() const { return timer_ != nullptr; }

    // One round: "GET" of "airstate" to every speaker that is not an
    // AirPlay device and has no such request under way.
    void collectAllAirPlayStates();
    // True while a collection request to this speaker is under way. Any
    // thread.
    bool isRequestOutstanding(const WNAbstractRemoteSpeaker& speaker) const;

    // One device's record as a peer reported it (already checked): posted
    // for every AirPlay speaker titled `title` unless it is an idle record
    // within kIdleReportHoldOff of that device's last non-idle report at
    // `now`. A title that matches no AirPlay speaker changes nothing.
    void handleReportedAirPlayState(const std::string& title, const nlohmann::json& record,
                                    Clock::time_point now = Clock::now());

    // The checked records of an "/airstate" reply, by device title; none
    // (and the reason in *reason) for a reply that is refused: a failed
    // request, a status other than 200, a body that is not a JSON object,
    // more than kMaxDevicesPerReply devices. An empty body (the peer has no
    // AirPlay device) gives an empty map. A device whose record is refused is
    // left out. Any thread.
    static std::optional<std::map<std::string, nlohmann::json>> recordsFromReply(
        const platform::HttpClientResponse& reply, std::string* reason = nullptr);

    // The "/airstate" answer: device title -> the state record of every
    // AirPlay speaker among `speakers` that has one; none when none has.
    // Any thread.
    static std::optional<nlohmann::json> airStatesOfSpeakers(
        const std::vector<WNSpeakerRef>& speakers);
    // Any thread: every AirPlay speaker among `speakers` whose service is
    // named `deviceName` gives up its song (another instance drives it), on
    // the main queue, where its player lives.
    static void clearAirPlayMasterOfDevice(const std::vector<WNSpeakerRef>& speakers,
                                           const std::string& deviceName);
    // Main queue: tells every instance among `speakers` but this one
    // (service named `localServiceID`) that this instance now drives the
    // device: "PUT" of "airplaymaster?origin=..&airPlayServiceID=..&
    // serviceID=.." with each value escaped.
    static void broadcastAirPlayMaster(const std::vector<WNSpeakerRef>& speakers,
                                       const std::string& deviceName,
                                       const std::string& localServiceID,
                                       const std::string& libraryName);

  private:
    struct Shared;

    SpeakerSource speakers_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::Timer> timer_;
    // Device title -> time of its last "play" or "pause" report; only grows
    // (one entry per device title ever reported non-idle).
    std::map<std::string, Clock::time_point> nonIdleAirPlayStatusTimes_;
    // Device title -> the state last posted, for the diagnostic line
    // "AirPlay device TITLE: STATE (SERVICEID)" written when it changes.
    std::map<std::string, std::string> lastPostedStates_;
};
