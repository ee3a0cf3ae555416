// ServiceDiscovery over avahi-client: one client on Avahi's threaded poll,
// connected at the first use. Avahi's callbacks run on the poll thread under
// the poll lock; they update the bookkeeping there and hand every report to
// the main queue. Calls from other threads take the poll lock.
//
// When no avahi-daemon answers at the first use, one system-log line says so
// and discovery is off for the rest of the run: browsers find nothing,
// publications do nothing, resolutions fail. When a running daemon goes
// away (a restart), every service found is reported removed, running
// resolutions fail, and a new client waits for the daemon; when it is back
// every publication is published again and every browser browses again.
//
// Handles (browsers, publications) must go before this object.
#pragma once

#include <memory>

#include "platform/ServiceDiscovery.h"

namespace platform {

class AvahiServiceDiscovery final : public ServiceDiscovery {
  public:
    AvahiServiceDiscovery();
    ~AvahiServiceDiscovery() override;

    std::unique_ptr<ServiceBrowser> browse(const std::string& type, const std::string& domain,
                                           ServiceBrowserCallbacks callbacks) override;
    void resolve(const NetServiceRef& service, double timeoutSeconds,
                 ServiceResolveCallbacks callbacks) override;
    std::unique_ptr<ServicePublication> publish(const std::string& type, const std::string& name,
                                                uint16_t port, const TXTRecord& txt,
                                                ServicePublicationCallbacks callbacks) override;
    bool isAvailable() override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
