/*
 * Keeps a list of AirPlay services in step with a discovery browse and passes resolved and removed
 * ones to the delegate. A found report lists the service and starts its resolution; the handlers
 * for resolution and removal act only on services still listed, so a late report for a removed one
 * is dropped. Callbacks reach the browser through weak references to self_, which expires with it.
 */
#include "QXMediaKit/AirPlay/APBonjourBrowser.h"

#include <algorithm>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/SystemLog.h"

namespace {
// Given without the trailing dot, as the other browses; reports carry it.
const char* const kAirPlayServiceType = "_airplay._tcp";
const char* const kDomain = "local.";
}  // namespace

APBonjourBrowser::APBonjourBrowser(platform::ServiceDiscovery& discovery)
    : discovery_(discovery), self_(std::make_shared<APBonjourBrowser*>(this)) {}

APBonjourBrowser::~APBonjourBrowser() = default;

void APBonjourBrowser::startBonjourBrowsing() {
    // The handle doubles as the "already started" mark; nothing here resets it.
    if (airplayServiceBrowser_) return;
    std::weak_ptr<APBonjourBrowser*> weak = self_;
    airplayServiceBrowser_ = discovery_.browse(kAirPlayServiceType, kDomain,
                                               {[weak](const platform::NetServiceRef& s) {
                                                    if (auto self = weak.lock())
                                                        (*self)->serviceFound(s);
                                                },
                                                [weak](const platform::NetServiceRef& s) {
                                                    if (auto self = weak.lock())
                                                        (*self)->serviceRemoved(s);
                                                }});
}

// Compares with isEqual, not by pointer, because a later report may bring another object for the
// same service.
bool APBonjourBrowser::isListed(const platform::NetServiceRef& service) const {
    return std::any_of(foundAirplayServices_.begin(), foundAirplayServices_.end(),
                       [&](const platform::NetServiceRef& s) { return s->isEqual(*service); });
}

void APBonjourBrowser::serviceFound(const platform::NetServiceRef& service) {
    // A repeated report adds no second entry and starts no second resolution.
    if (isListed(service)) return;
    auto list = foundAirplayServices_;
    list.push_back(service);
    foundAirplayServices_ = std::move(list);
    std::weak_ptr<APBonjourBrowser*> weak = self_;
    // Starts after the service is in the list, since serviceResolved ignores unlisted ones.
    discovery_.resolveLoggingFailure(service, kResolveTimeoutSeconds,
                                     [weak](const platform::NetServiceRef& s) {
                                         if (auto self = weak.lock()) (*self)->serviceResolved(s);
                                     });
}

void APBonjourBrowser::serviceResolved(const platform::NetServiceRef& service) {
    if (!isListed(service) || !delegate_) return;
    delegate_->airplayBonjourBrowserDidFindNewService(this, service);
}

void APBonjourBrowser::serviceRemoved(const platform::NetServiceRef& service) {
    if (!isListed(service)) return;
    // Drops every equal entry, not just the first: setFoundAirplayServices can install a list with
    // duplicates.
    std::vector<platform::NetServiceRef> list;
    for (const auto& s : foundAirplayServices_) {
        if (!s->isEqual(*service)) list.push_back(s);
    }
    foundAirplayServices_ = std::move(list);
    if (delegate_) delegate_->airplayBonjourBrowserDidRemoveService(this, service);
}

std::optional<std::string> APBonjourBrowser::controlServiceTitleFromTXTRecord(
    const platform::TXTRecord& record) {
    auto it = record.find("");
    if (it == record.end() || !QXUnicode::isValidUTF8(it->second)) return std::nullopt;
    return it->second;
}
