// Finds the AirPlay devices of the local network: browses "_airplay._tcp."
// in "local.", resolves every device seen and tells its delegate when a
// device has resolved and when it has gone.
//
// Threads: main queue only (the discovery callbacks arrive there).
// Ownership: the browse handle is owned; the delegate is not. Callbacks
// that arrive after the browser is gone do nothing.
// Failures: a resolution that fails is logged ("netService:didNotResolve:")
// and the device stays listed without being reported; it is not retried.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetService.h"
#include "platform/ServiceDiscovery.h"

class APBonjourBrowser;

class APBonjourBrowserDelegate {
  public:
    virtual ~APBonjourBrowserDelegate() = default;
    // A listed device has resolved (called for every resolution report).
    virtual void airplayBonjourBrowserDidFindNewService(APBonjourBrowser* browser,
                                                        const platform::NetServiceRef& service) = 0;
    // A listed device has gone; `service` is the removal report's object
    // (equal to the listed one, not necessarily the same). It is no longer
    // listed during the call.
    virtual void airplayBonjourBrowserDidRemoveService(APBonjourBrowser* browser,
                                                       const platform::NetServiceRef& service) = 0;
};

class APBonjourBrowser {
  public:
    static constexpr double kResolveTimeoutSeconds = 5.0;

    explicit APBonjourBrowser(
        platform::ServiceDiscovery& discovery = platform::ServiceDiscovery::shared());
    ~APBonjourBrowser();
    APBonjourBrowser(const APBonjourBrowser&) = delete;
    APBonjourBrowser& operator=(const APBonjourBrowser&) = delete;

    // The first call starts the search; later calls do nothing.
    void startBonjourBrowsing();

    // Devices seen and not yet removed, in first-seen order; the list is
    // replaced whole on every change, so a copy stays consistent.
    std::vector<platform::NetServiceRef> foundAirplayServices() const {
        return foundAirplayServices_;
    }
    void setFoundAirplayServices(std::vector<platform::NetServiceRef> services) {
        foundAirplayServices_ = std::move(services);
    }

    APBonjourBrowserDelegate* delegate() const { return delegate_; }
    void setDelegate(APBonjourBrowserDelegate* delegate) { delegate_ = delegate; }

    // The text of the TXT entry with the empty key; none when absent or
    // not valid UTF-8.
    static std::optional<std::string> controlServiceTitleFromTXTRecord(
        const platform::TXTRecord& record);

  private:
    void serviceFound(const platform::NetServiceRef& service);
    void serviceResolved(const platform::NetServiceRef& service);
    void serviceRemoved(const platform::NetServiceRef& service);
    bool isListed(const platform::NetServiceRef& service) const;

    platform::ServiceDiscovery& discovery_;
    std::unique_ptr<platform::ServiceBrowser> airplayServiceBrowser_;
    std::vector<platform::NetServiceRef> foundAirplayServices_;
    APBonjourBrowserDelegate* delegate_ = nullptr;
    std::shared_ptr<APBonjourBrowser*> self_;
};
