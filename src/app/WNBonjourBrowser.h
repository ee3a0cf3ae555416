// Finds the other running instances: browses the database and control
// service types in "local.", resolves what it finds and tells its delegate;
// answers at which base URL this machine reaches an instance's control
// service (an address on a subnet of one of this machine's interfaces).
//
// Threads: everything runs on the main queue (the discovery callbacks
// arrive there) except the two list accessors and
// URLStringForControlServiceWithID, which any thread may call. Both lists
// are guarded by listsMutex_: changes and scans hold it, readers get copies.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NetService.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ServiceDiscovery.h"

// The service types every instance publishes.
extern const char* const kWNDatabaseServiceName;  // "_wavenestdb._tcp"
extern const char* const kWNControlServiceName;   // "_wavenestctrl._tcp"

class WNBonjourBrowser;

// Told of found and removed services, always on the main queue. The browser
// argument may be null (AirPlay devices are routed into the control-service
// operations without one).
class WNBonjourBrowserDelegate {
  public:
    virtual ~WNBonjourBrowserDelegate() = default;
    // A listed database service has resolved (again).
    virtual void bonjourBrowserFoundDatabaseService(WNBonjourBrowser* browser,
                                                    const platform::NetServiceRef& service) = 0;
    // A listed control service has resolved (again).
    virtual void bonjourBrowserFoundControlService(WNBonjourBrowser* browser,
                                                   const platform::NetServiceRef& service) = 0;
    // A listed database service has gone; still listed during the call.
    virtual void bonjourBrowserDidRemoveDatabaseService(WNBonjourBrowser* browser,
                                                        const platform::NetServiceRef& service) = 0;
    // A listed control service has gone; still listed during the call.
    virtual void bonjourBrowserDidRemoveControlService(WNBonjourBrowser* browser,
                                                       const platform::NetServiceRef& service) = 0;
};

class WNBonjourBrowser {
  public:
    explicit WNBonjourBrowser(
        platform::ServiceDiscovery& discovery = platform::ServiceDiscovery::shared());
    ~WNBonjourBrowser();
    WNBonjourBrowser(const WNBonjourBrowser&) = delete;
    WNBonjourBrowser& operator=(const WNBonjourBrowser&) = delete;

    // Starts both searches in "local." on the first call; later calls do
    // nothing. Main queue.
    void startBonjourBrowsing();

    // Lists `service`, already resolved, among the control services as if
    // discovery had found it, and tells the delegate: the own service when
    // no mDNS daemon runs, so that whoever asks for the own songs' owner
    // (cover lookups, the own player) finds it. Its resolved data may
    // change later (a restart on another port). Main queue.
    void addControlServiceFoundWithoutDiscovery(const platform::NetServiceRef& service);

    // The base "http" URL of the control service named `serviceID` on a
    // subnet this machine shares, or none (not listed, not resolved, no
    // shared subnet, interfaces unreadable). `speakerService` plays no part.
    // Any thread.
    std::optional<std::string> URLStringForControlServiceWithID(
        const std::string& serviceID,
        const platform::NetServiceRef& speakerService = nullptr) const;

    // The same choice for any resolved service (the database service of a
    // peer, for pushes): the first of its addresses that lies on a subnet of
    // one of this machine's interfaces, in interface order. Any thread.
    std::optional<std::string> URLStringForService(const platform::NetServiceRef& service) const;

    // The text under "libraryName" of a control service's TXT record; none
    // when the key is missing or its value is not valid UTF-8.
    static std::optional<std::string> controlServiceTitleFromTXTRecord(
        const platform::TXTRecord& txtRecord);

    // Copies of the lists, in the order first seen. Any thread.
    std::vector<platform::NetServiceRef> foundDatabaseServices() const;
    std::vector<platform::NetServiceRef> foundControlServices() const;

    // Main queue.
    const std::string& localServiceID() const { return localServiceID_; }
    void setLocalServiceID(std::string serviceID) { localServiceID_ = std::move(serviceID); }
    WNBonjourBrowserDelegate* delegate() const { return delegate_; }
    void setDelegate(WNBonjourBrowserDelegate* delegate) { delegate_ = delegate; }

    // Replaces getifaddrs (tests). Set before lookups start.
    void setInterfaceLister(platform::InterfaceLister lister) {
        interfaceLister_ = std::move(lister);
    }

  private:
    enum class Kind { database, control };

    void serviceFound(Kind kind, const platform::NetServiceRef& service);
    void serviceResolved(const platform::NetServiceRef& service);
    void serviceRemoved(Kind kind, const platform::NetServiceRef& service);
    std::vector<platform::NetServiceRef>& list(Kind kind);

    platform::ServiceDiscovery& discovery_;
    std::unique_ptr<platform::ServiceBrowser> databaseServiceBrowser_;
    std::unique_ptr<platform::ServiceBrowser> controlServiceBrowser_;
    std::string localServiceID_;
    WNBonjourBrowserDelegate* delegate_ = nullptr;  // not owned
    platform::InterfaceLister interfaceLister_ = platform::systemInterfaceAddresses;
    // Resolution callbacks hold a weak reference: none runs after the browser went.
    std::shared_ptr<WNBonjourBrowser*> self_;

    mutable std::mutex listsMutex_;
    std::vector<platform::NetServiceRef> foundDatabaseServices_;  // guarded by listsMutex_
    std::vector<platform::NetServiceRef> foundControlServices_;   // guarded by listsMutex_
};
