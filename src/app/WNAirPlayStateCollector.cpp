/*
 * Asks the known instances for the AirPlay records they hold and passes these on to the local
 * speakers of the same devices. A round starts on the main queue, each request occupies a
 * global-queue worker, and the checked records return to the main queue, where
 * handleReportedAirPlayState filters and posts them. Workers hold the Shared block instead of the
 * collector, so they may outlast it. airStatesOfSpeakers and the two AirPlay-master functions
 * serve the other end of the exchange and use no collector state.
 */
#include "app/WNAirPlayStateCollector.h"

#include <mutex>
#include <set>

#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNNotifications.h"
#include "app/WNRemoteSpeaker.h"
#include "app/WNSpeakerState.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "platform/Timer.h"

// What the requests under way share with the collector: the peers asked
// and not yet answered, and the collector while it lives (main queue only).
struct WNAirPlayStateCollector::Shared {
    mutable std::mutex mutex;
    // The addresses are keys and are not dereferenced. The worker's closure holds the speaker
    // until its entry is erased, so a listed address cannot pass to a new speaker.
    std::set<const WNAbstractRemoteSpeaker*> outstanding;  // guarded by mutex
    WNAirPlayStateCollector* owner = nullptr;              // main queue only
};

WNAirPlayStateCollector::WNAirPlayStateCollector(SpeakerSource speakers)
    : speakers_(std::move(speakers)), shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
}

// Clearing the owner on the main queue settles what late results do: a task that a worker queued
// there either ran before this or finds null and returns.
WNAirPlayStateCollector::~WNAirPlayStateCollector() {
    stop();
    shared_->owner = nullptr;
}

void WNAirPlayStateCollector::start() {
    // A second timer would replace the handle needed to invalidate the first.
    if (timer_) return;
    // The callback holds only a weak reference, so a timer does not keep the Shared block alive.
    std::weak_ptr<Shared> weak = shared_;
    timer_ = platform::Timer::scheduled(kCollectionInterval, true, [weak](platform::Timer&) {
        auto shared = weak.lock();
        if (shared && shared->owner) shared->owner->collectAllAirPlayStates();
    });
}

void WNAirPlayStateCollector::stop() {
    if (timer_) timer_->invalidate();
    // An empty timer_ is also what lets start make a new timer and isRunning turn false.
    timer_.reset();
}

bool WNAirPlayStateCollector::isRequestOutstanding(const WNAbstractRemoteSpeaker& speaker) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->outstanding.count(&speaker) != 0;
}

void WNAirPlayStateCollector::collectAllAirPlayStates() {
    for (const auto& speaker : speakers_()) {
        // AirPlay speakers are the devices reported on, not instances that could answer.
        if (!speaker || speaker->isAirPlay() || speaker->isInvalidated()) continue;
        auto service = speaker->netService();
        if (!service) continue;
        {
            // A peer that has not answered the last request is not asked
            // again: a hanging peer must not pile up blocked workers.
            std::lock_guard lock(shared_->mutex);
            // This must stay the last test before the request is queued: only the worker erases
            // the entry, so leaving the round after the insert would bar the speaker from all
            // later rounds.
            if (!shared_->outstanding.insert(speaker.get()).second) continue;
        }
        auto shared = shared_;
        platform::globalQueue().async([shared, speaker, service] {
            // Stays without a value when the request fails or its reply is refused; an empty map
            // means a good reply without usable records.
            std::optional<std::map<std::string, nlohmann::json>> records;
            const std::string poll = "air state poll of " + speaker->title();
            auto& failures = speaker->airStatePollFailures();
            try {
                auto reply = speaker->sendSynchronousHTTPRequestToControlService(service, "GET",
                                                                                 "airstate", {});
                std::string reason;
                if (reply) records = recordsFromReply(*reply, &reason);
                if (records) {
                    WNRemoteSpeaker::logPollSuccess(failures, poll);
                } else if (size_t times = reply ? failures.failed() : 0) {
                    // Reached only when failed() returned a nonzero count for this refusal; a zero
                    // count leaves it unlogged.
                    WNRemoteSpeaker::logRefusedReply(*reply, reason, poll, times);
                }
            } catch (const std::exception& e) {
                WNRemoteSpeaker::logPollFailure(failures, poll, e.what());
            }
            {
                // Runs after a good reply, a refusal or a caught exception alike, since the peer
                // is asked again only once its entry is gone.
                std::lock_guard lock(shared->mutex);
                shared->outstanding.erase(speaker.get());
            }
            if (!records || records->empty()) return;
            platform::mainQueue().async([shared, records = std::move(*records)] {
                if (!shared->owner) return;
                for (const auto& [title, record] : records)
                    shared->owner->handleReportedAirPlayState(title, record);
            });
        });
    }
}

void WNAirPlayStateCollector::handleReportedAirPlayState(const std::string& title,
                                                         const nlohmann::json& record,
                                                         Clock::time_point now) {
    // Matching comes before the tables are touched, so a title without an AirPlay speaker here
    // adds no entry to them. Several speakers may share the title; each gets the record.
    std::vector<WNSpeakerRef> matching;
    for (const auto& speaker : speakers_()) {
        if (speaker && speaker->isAirPlay() && speaker->title() == title)
            matching.push_back(speaker);
    }
    if (matching.empty()) return;
    // Gives an empty string when the record is no object, the key is absent or its value is not a
    // string, so the callers need no checks.
    auto text = [&record](const char* key) {
        auto it = record.is_object() ? record.find(key) : record.end();
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto state = text("state");
    // Example: after a "play" at 10.0 s, an idle report at 11.2 s is dropped (1.2 s is under 3 s)
    // and one at 13.0 s is posted. Idle reports do not renew the time, and a device without an
    // entry has its idle reports posted at once.
    if (state == "idle") {
        auto last = nonIdleAirPlayStatusTimes_.find(title);
        if (last != nonIdleAirPlayStatusTimes_.end() && now - last->second < kIdleReportHoldOff)
            return;
    } else {
        nonIdleAirPlayStatusTimes_[title] = now;
    }
    // Only the log line depends on a change of state; the record below is posted even when the
    // state is the same, as its other fields may differ.
    if (auto& last = lastPostedStates_[title]; last != state) {
        last = state;
        QXLogWithLevel(1, "AirPlay device %s: %s (%s)", title.c_str(), state.c_str(),
                       text("serviceID").c_str());
    }
    for (const auto& speaker : matching) {
        platform::NotificationCenter::defaultCenter().post(
            kWNSpeakerStateUpdateNotification, speaker,
            nlohmann::json{{kWNSpeakerStateKey, record}});
    }
}

std::optional<std::map<std::string, nlohmann::json>> WNAirPlayStateCollector::recordsFromReply(
    const platform::HttpClientResponse& reply, std::string* reason) {
    std::map<std::string, nlohmann::json> records;
    // An instance that holds no AirPlay device answers with nothing.
    if (reply.error.empty() && reply.status == 200 && reply.body.empty()) return records;
    std::string why;
    auto object = WNRemoteSpeaker::jsonObjectFromReply(reply, &why);
    // Tested before any record is checked: 64 devices pass, 65 refuse the whole reply.
    if (object && object->size() > kMaxDevicesPerReply) {
        object.reset();
        why = "more than " + std::to_string(kMaxDevicesPerReply) + " devices";
    }
    if (!object) {
        if (reason) *reason = std::move(why);
        return std::nullopt;
    }
    for (const auto& [title, value] : object->items()) {
        // A refused record costs only its own device; the others are still returned, and *reason
        // is left alone.
        if (auto record = WNSpeakerState::recordFromPeer(value, &why)) {
            records.emplace(title, std::move(*record));
        } else {
            QXLogWithLevel(1, "air state of %s refused: %s", title.c_str(), why.c_str());
        }
    }
    return records;
}

std::optional<nlohmann::json> WNAirPlayStateCollector::airStatesOfSpeakers(
    const std::vector<WNSpeakerRef>& speakers) {
    nlohmann::json states = nlohmann::json::object();
    for (const auto& speaker : speakers) {
        if (!speaker || !speaker->isAirPlay()) continue;
        // A state that is not an object means the speaker has no record. Of two speakers with the
        // same title, the later one's record stays.
        if (auto state = speaker->state(); state.is_object())
            states[speaker->title()] = std::move(state);
    }
    if (states.empty()) return std::nullopt;
    return states;
}

void WNAirPlayStateCollector::clearAirPlayMasterOfDevice(const std::vector<WNSpeakerRef>& speakers,
                                                         const std::string& deviceName) {
    std::vector<WNSpeakerRef> devices;
    for (const auto& speaker : speakers) {
        // Compares the name of the service, not the speaker's title.
        if (speaker && speaker->isAirPlay() && speaker->netService() &&
            speaker->netService()->name() == deviceName)
            devices.push_back(speaker);
    }
    if (devices.empty()) return;
    platform::mainQueue().async([devices = std::move(devices)] {
        for (const auto& device : devices) {
            try {
                // Tested here, on the main queue, because the speaker may have been invalidated
                // after the list was gathered. The try block is per device, so one failure does
                // not keep the rest from being cleared.
                if (!device->isInvalidated()) device->clearAirPlayMaster();
            } catch (const std::exception& e) {
                platform::systemLogf("AirPlay master of %s: %s", device->title().c_str(), e.what());
            }
        }
    });
}

void WNAirPlayStateCollector::broadcastAirPlayMaster(const std::vector<WNSpeakerRef>& speakers,
                                                     const std::string& deviceName,
                                                     const std::string& localServiceID,
                                                     const std::string& libraryName) {
    for (const auto& speaker : speakers) {
        // The cast gives null for an empty entry and for AirPlay speakers, which do not derive
        // from WNRemoteSpeaker, so only instances get the notice.
        auto* instance = dynamic_cast<WNRemoteSpeaker*>(speaker.get());
        if (!instance || !instance->netService() ||
            instance->netService()->name() == localServiceID)
            continue;
        instance->sendAirPlayMasterRequestForAirPlayServiceName(deviceName, localServiceID,
                                                                libraryName);
    }
}
