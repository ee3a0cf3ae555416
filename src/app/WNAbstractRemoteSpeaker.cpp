/*
 * Picks the kind of speaker for a discovered service, runs the timer that polls a speaker's state,
 * and carries HTTP requests to its control service. Synchronous and queued requests end in the
 * same blocking function, which chooses the base URL and performs the request. The completion runs
 * only for a reply that arrived, so a caller learns nothing of a failure through it.
 */
#include "app/WNAbstractRemoteSpeaker.h"

#include <stdexcept>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXString.h"
#include "OrvelDB/QXKit/QXURL.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNAirPlaySpeaker.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNRemoteSpeaker.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "platform/Timer.h"

WNAbstractRemoteSpeaker::WNAbstractRemoteSpeaker(std::string title, bool isAvailableAsSpeaker,
                                                 bool isAirPlay)
    : title_(std::move(title)),
      isAvailableAsSpeaker_(isAvailableAsSpeaker),
      isAirPlay_(isAirPlay) {}

WNAbstractRemoteSpeaker::~WNAbstractRemoteSpeaker() {
    if (stateUpdateTimer_) stateUpdateTimer_->invalidate();
}

// The value must match one of the three words in full after lower-casing: "YES" is true, "on" or
// an empty value is false.
bool WNAbstractRemoteSpeaker::TXTRecordTruthValue(const platform::TXTRecord& record,
                                                  const std::string& key) {
    auto it = record.find(key);
    if (it == record.end()) return false;
    std::string value = QXUnicode::lowercase(it->second);
    return value == "1" || value == "true" || value == "yes";
}

std::shared_ptr<WNAbstractRemoteSpeaker> WNAbstractRemoteSpeaker::speakerWithNetService(
    const platform::NetServiceRef& service) {
    if (!service) throw std::logic_error("Invalid parameter not satisfying: service");
    // With start position 0, rfind can match only at the beginning: "_airplay._tcp" passes,
    // "x_air" does not.
    if (service->type().rfind("_air", 0) == 0) {
        std::shared_ptr<WNAbstractRemoteSpeaker> speaker(new WNAirPlaySpeaker(service->name()));
        // The call is virtual, so the AirPlay speaker also hands the service to its player.
        speaker->setNetService(service);
        return speaker;
    }
    auto txt = service->txtRecord();
    auto title = WNBonjourBrowser::controlServiceTitleFromTXTRecord(txt);
    std::shared_ptr<WNAbstractRemoteSpeaker> speaker(new WNRemoteSpeaker(
        title ? *title : service->name(), TXTRecordTruthValue(txt, "isAvailableAsSpeaker")));
    speaker->setNetService(service);
    return speaker;
}

void WNAbstractRemoteSpeaker::enableStateUpdates(bool enable) {
    if (enable == doSendStateUpdates_) return;
    doSendStateUpdates_ = enable;
    if (!enable) {
        if (stateUpdateTimer_) stateUpdateTimer_->invalidate();
        stateUpdateTimer_.reset();
        return;
    }
    // The speaker owns the timer, so a strong reference in the callback would form a cycle and the
    // destructor would never run to stop it.
    std::weak_ptr<WNAbstractRemoteSpeaker> weak = weak_from_this();
    stateUpdateTimer_ =
        platform::Timer::scheduled(kStateUpdateInterval, true, [weak](platform::Timer& timer) {
            if (auto self = weak.lock()) self->updateSpeakerStateTimed(&timer);
        });
    // Polls now instead of waiting a second for the first tick; the null timer tells the speaker
    // that this is not a tick.
    updateSpeakerStateTimed(nullptr);
}

void WNAbstractRemoteSpeaker::invalidate() {
    // Marked first, so a queued request that finishes while the timer is being stopped already
    // drops its reply.
    invalidated_.store(true);
    enableStateUpdates(false);
}

void WNAbstractRemoteSpeaker::sendHTTPRequest(const std::string& method,
                                              const std::optional<std::string>& path,
                                              const std::optional<std::string>& body,
                                              bool synchronous, Completion completion) {
    if (method.empty()) throw std::logic_error("Invalid parameter not satisfying: inMethod");
    auto service = netService_;
    if (!service) return;
    if (synchronous) {
        // A blocking request here could hold up the main queue for as long as kTotalTimeout, 5
        // seconds.
        if (platform::mainQueue().isMainThread())
            throw std::logic_error("sendHTTPRequest: a synchronous request on the main queue");
        auto reply = sendSynchronousHTTPRequestToControlService(service, method, path, body);
        if (reply && completion) completion(*reply);
        return;
    }
    // The task keeps the speaker alive until it ends, even after its other owners drop it. Being
    // alive therefore does not mean being in use, which is why isInvalidated is tested before the
    // completion runs.
    auto self = shared_from_this();
    platform::globalQueue().async([self, service, method, path, body, completion] {
        try {
            auto reply =
                self->sendSynchronousHTTPRequestToControlService(service, method, path, body);
            if (reply && completion && !self->isInvalidated()) completion(*reply);
        } catch (const std::exception& e) {
            // The queued task has no caller to throw to, so exceptions end here, including those
            // the completion throws.
            platform::systemLogf("speaker %s: %s request failed: %s", self->title().c_str(),
                                 method.c_str(), e.what());
        }
    });
}

std::optional<platform::HttpClientResponse>
WNAbstractRemoteSpeaker::sendSynchronousHTTPRequestToControlService(
    const platform::NetServiceRef& service, const std::string& method,
    const std::optional<std::string>& path, const std::optional<std::string>& body) const {
    if (!service) return std::nullopt;
    auto addresses = service->addresses();
    // Tested before the resolver is asked, so a service without a resolved address gets no request
    // even when a resolver is set.
    if (addresses.empty()) return std::nullopt;
    // The address on a subnet this machine shares (the first resolved one
    // may be unreachable from here), else the first one.
    std::optional<std::string> base;
    if (resolver_) base = resolver_(service);
    if (!base) base = QXURL::URLStringFromSockAddrData(addresses.front(), "http");
    if (!base) return std::nullopt;
    platform::HttpClientRequest request;
    request.method = method;
    request.url = path ? QXString::stringByAppendingURLComponent(*base, *path) : *base;
    if (body) request.body = *body;
    request.connectTimeout = kConnectTimeout;
    request.totalTimeout = kTotalTimeout;
    request.maxReplyBytes = kMaxReplyBytes;
    auto reply = platform::HttpClient::perform(request);
    if (!reply.error.empty()) {
        QXLogWithLevel(2, "%s %s: %s", method.c_str(), request.url.c_str(), reply.error.c_str());
        return std::nullopt;
    }
    return reply;
}
