// ServiceDiscovery over avahi-client: one client on Avahi's threaded poll,
// connected at the first use. Avahi's callbacks run on the poll thread under
// the poll lock; they update the bookkeeping there and hand every report to
// the main queue. Calls from other threads take the poll lock.
//
// When no avahi-daemon answers (or the daemon goes away), one system-log
// line says so and discovery is off for the rest of the run: browsers find
// nothing, publications do nothing, resolutions fail.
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
