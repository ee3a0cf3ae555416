// mDNS/DNS-SD discovery: browse a service type, resolve a found service,
// publish a service. One interface with an Avahi implementation
// (`ServiceDiscovery::shared()`) and fakes in tests.
//
// Every callback runs on the main queue. A service reported on several
// interfaces and protocols is one `NetService`: found at its first report,
// removed at the removal of its last one; the same object is handed to
// every callback about it.
//
// Types and domains may be given with or without the trailing dot
// ("_wavenestdb._tcp", "local."); reported services carry the dotted forms.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/NetService.h"

namespace platform {

// A failure of a resolution or a publication, in the shape of the
// dictionary the log lines print.
struct NetServiceError {
    enum Code {
        kUnknown = -72000,
        kCollision = -72001,
        kNotFound = -72002,
        kBadArgument = -72004,
        kTimeout = -72007,
    };
    int code = kUnknown;
    std::string reason;

    // "{ NSNetServicesErrorCode = -72007; reason = "..."; }"
    std::string description() const;
};

struct ServiceBrowserCallbacks {
    std::function<void(const NetServiceRef&)> found;
    std::function<void(const NetServiceRef&)> removed;
};

struct ServiceResolveCallbacks {
    // Each time the resolution adds an address (or the first address
    // arrives); the service's resolved data is set before the call.
    std::function<void(const NetServiceRef&)> resolved;
    // The resolution ended (time-out or failure) without any address.
    std::function<void(const NetServiceRef&, const NetServiceError&)> failed;
};

struct ServicePublicationCallbacks {
    // The daemon announced the service.
    std::function<void()> registered;
    // The service could not be published or was withdrawn by the daemon
    // (a name collision, among others: no rename is tried).
    std::function<void(const NetServiceError&)> failed;
};

// Browsing stops when the handle goes; no callback follows its destruction.
class ServiceBrowser {
  public:
    virtual ~ServiceBrowser() = default;
};

// The publication is withdrawn when the handle goes; no callback follows.
class ServicePublication {
  public:
    virtual ~ServicePublication() = default;
};

// All operations may be called from any thread but the backend's own.
class ServiceDiscovery {
  public:
    virtual ~ServiceDiscovery() = default;

    // The process's Avahi-backed instance, created on first use, never freed.
    static ServiceDiscovery& shared();

    // Starts browsing `type` in `domain`. Never null: without a daemon the
    // handle does nothing.
    virtual std::unique_ptr<ServiceBrowser> browse(const std::string& type,
                                                   const std::string& domain,
                                                   ServiceBrowserCallbacks callbacks) = 0;

    // Resolves `service` for `timeoutSeconds`. A new resolution of the same
    // service replaces a running one (whose callbacks are dropped).
    virtual void resolve(const NetServiceRef& service, double timeoutSeconds,
                         ServiceResolveCallbacks callbacks) = 0;
    // The same, for browsers that only act on success: a failed resolution
    // is logged as "netService:didNotResolve:<reason>".
    void resolveLoggingFailure(const NetServiceRef& service, double timeoutSeconds,
                               std::function<void(const NetServiceRef&)> resolved);

    // Publishes `type` under `name` (the host's name when empty) on `port`,
    // with the TXT record capped as txtRecordEntries() says. Never null.
    virtual std::unique_ptr<ServicePublication> publish(const std::string& type,
                                                        const std::string& name, uint16_t port,
                                                        const TXTRecord& txt,
                                                        ServicePublicationCallbacks callbacks) = 0;

    // False when no daemon answered: discovery is off for this run.
    virtual bool isAvailable() = 0;
};

}  // namespace platform
