/*
 * Keeps one list of database services and one of control services, and picks the URL under which a
 * listed service can be reached. A found service is listed first and then resolved; the delegate
 * hears of it only when the resolution succeeds and the service is still listed. A removal tells
 * the delegate first and unlists afterwards. listsMutex_ is released before discovery or the
 * delegate is called, because both may lead back into methods that lock it and it is not
 * recursive. The local service ID has to be set before browsing starts, or the own database
 * service is listed like a peer's.
 */
#include "app/WNBonjourBrowser.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXURL.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "platform/SystemLog.h"

const char* const kWNDatabaseServiceName = "_wavenestdb._tcp";
const char* const kWNControlServiceName = "_wavenestctrl._tcp";

namespace {

constexpr const char* kDomain = "local.";
constexpr double kResolveTimeoutSeconds = 5.0;

// Link-local is fe80::/10, so only the top two bits of the second byte count: 0xbf & 0xc0 is 0x80
// and matches, 0xc0 & 0xc0 is 0xc0 and does not. The same link-local prefix is used on every link,
// so sharing it does not show that two machines can reach each other.
bool isIgnoredIPv6(const in6_addr& a) {
    const uint8_t* b = a.s6_addr;
    bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return linkLocal || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a);
}

// Compares with isEqual rather than by reference, so another object for the same service counts as
// listed. For the browser's own lists the caller holds listsMutex_.
bool contains(const std::vector<platform::NetServiceRef>& list,
              const platform::NetServiceRef& service) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& s) { return s->isEqual(*service); });
}

}  // namespace

WNBonjourBrowser::WNBonjourBrowser(platform::ServiceDiscovery& discovery)
    : discovery_(discovery), self_(std::make_shared<WNBonjourBrowser*>(this)) {}

// Members are destroyed in reverse order, so self_ expires before the two service browsers go, and
// a callback raised during their shutdown finds nothing to call.
WNBonjourBrowser::~WNBonjourBrowser() = default;

void WNBonjourBrowser::startBonjourBrowsing() {
    std::weak_ptr<WNBonjourBrowser*> weak = self_;
    auto callbacks = [weak](Kind kind) {
        return platform::ServiceBrowserCallbacks{[weak, kind](const platform::NetServiceRef& s) {
                                                     // The lock keeps only the boxed pointer alive, not
                                                     // the browser. This is enough because callbacks and
                                                     // destruction both belong on the main queue and
                                                     // cannot overlap.
                                                     if (auto self = weak.lock())
                                                         (*self)->serviceFound(kind, s);
                                                 },
                                                 [weak, kind](const platform::NetServiceRef& s) {
                                                     if (auto self = weak.lock())
                                                         (*self)->serviceRemoved(kind, s);
                                                 }};
    };
    // Each search is tested by itself, so a call starts just the one that is not there yet.
    if (!databaseServiceBrowser_) {
        databaseServiceBrowser_ =
            discovery_.browse(kWNDatabaseServiceName, kDomain, callbacks(Kind::database));
    }
    if (!controlServiceBrowser_) {
        controlServiceBrowser_ =
            discovery_.browse(kWNControlServiceName, kDomain, callbacks(Kind::control));
    }
}

// Hands out the guarded list itself; the caller must hold listsMutex_ for as long as it uses the
// reference.
std::vector<platform::NetServiceRef>& WNBonjourBrowser::list(Kind kind) {
    return kind == Kind::database ? foundDatabaseServices_ : foundControlServices_;
}

void WNBonjourBrowser::serviceFound(Kind kind, const platform::NetServiceRef& service) {
    // Only the own database service is left out. The own control service is listed, since lookups
    // for the own songs need its URL.
    if (kind == Kind::database && service->name() == localServiceID_) return;
    {
        std::lock_guard lock(listsMutex_);
        auto& services = list(kind);
        // A service already listed is not resolved a second time from here.
        if (contains(services, service)) return;
        services.push_back(service);
    }
    std::weak_ptr<WNBonjourBrowser*> weak = self_;
    // When the resolution fails, the service stays listed but the delegate is not told.
    discovery_.resolveLoggingFailure(service, kResolveTimeoutSeconds,
                                     [weak](const platform::NetServiceRef& s) {
                                         if (auto self = weak.lock()) (*self)->serviceResolved(s);
                                     });
}

void WNBonjourBrowser::addControlServiceFoundWithoutDiscovery(
    const platform::NetServiceRef& service) {
    {
        std::lock_guard lock(listsMutex_);
        if (contains(foundControlServices_, service)) return;
        foundControlServices_.push_back(service);
    }
    // Runs directly, so the delegate has been told by the time this method returns.
    serviceResolved(service);
}

void WNBonjourBrowser::serviceResolved(const platform::NetServiceRef& service) {
    bool database, control;
    {
        std::lock_guard lock(listsMutex_);
        // Looked up again because the service may have been removed while it was being resolved;
        // then both flags stay false and nobody is told.
        database = contains(foundDatabaseServices_, service);
        control = !database && contains(foundControlServices_, service);
    }
    if (!delegate_) return;
    if (database) {
        delegate_->bonjourBrowserFoundDatabaseService(this, service);
    } else if (control) {
        delegate_->bonjourBrowserFoundControlService(this, service);
    }
}

void WNBonjourBrowser::serviceRemoved(Kind kind, const platform::NetServiceRef& service) {
    platform::NetServiceRef listed;
    {
        std::lock_guard lock(listsMutex_);
        for (const auto& s : list(kind)) {
            if (s->isEqual(*service)) {
                // The delegate gets the listed object, not the one passed in, which need only be
                // equal to it.
                listed = s;
                break;
            }
        }
    }
    if (!listed) return;
    if (delegate_) {
        if (kind == Kind::database) {
            delegate_->bonjourBrowserDidRemoveDatabaseService(this, listed);
        } else {
            delegate_->bonjourBrowserDidRemoveControlService(this, listed);
        }
    }
    // The lock was free during the delegate call, so the list may have changed; the entry is
    // searched for anew instead of keeping a position from the first scan.
    std::lock_guard lock(listsMutex_);
    auto& services = list(kind);
    services.erase(std::remove(services.begin(), services.end(), listed), services.end());
}

std::vector<platform::NetServiceRef> WNBonjourBrowser::foundDatabaseServices() const {
    std::lock_guard lock(listsMutex_);
    return foundDatabaseServices_;
}

std::vector<platform::NetServiceRef> WNBonjourBrowser::foundControlServices() const {
    std::lock_guard lock(listsMutex_);
    return foundControlServices_;
}

std::optional<std::string> WNBonjourBrowser::controlServiceTitleFromTXTRecord(
    const platform::TXTRecord& txtRecord) {
    auto it = txtRecord.find("libraryName");
    // An empty value passes and comes back as an empty string, not as none.
    if (it == txtRecord.end() || !QXUnicode::isValidUTF8(it->second)) return std::nullopt;
    return it->second;
}

std::optional<std::string> WNBonjourBrowser::URLStringForControlServiceWithID(
    const std::string& serviceID, const platform::NetServiceRef&) const {
    platform::NetServiceRef service;
    {
        // Only the search holds the lock; listing the interfaces happens after it is released, so
        // slow system calls do not block the main queue's changes.
        std::lock_guard lock(listsMutex_);
        for (const auto& s : foundControlServices_) {
            if (s->name() == serviceID) {
                service = s;
                break;
            }
        }
    }
    if (!service) return std::nullopt;
    return URLStringForService(service);
}

std::optional<std::string> WNBonjourBrowser::URLStringForService(
    const platform::NetServiceRef& service) const {
    if (!service) return std::nullopt;
    const auto serviceAddresses = service->addresses();

    std::string error;
    // Asked afresh on each call, so a changed network counts from the next lookup on.
    auto interfaces = interfaceLister_(&error);
    if (!interfaces) {
        platform::systemLogf("Could not get network interfaces: %s", error.c_str());
        return std::nullopt;
    }
    // The interfaces form the outer loop, so their order decides: if the service lists an address
    // on the second interface's subnet before one on the first's, the first interface's match
    // still wins. A service without addresses falls through to none.
    for (const auto& iface : *interfaces) {
        QXLogWithLevel(2, "checking interface: %s", iface.name.c_str());
        sockaddr_storage address, netmask;
        // Without both an address and a netmask there is no subnet to compare.
        if (!iface.address || !iface.netmask) continue;
        if (!platform::socketAddressFromBytes(*iface.address, address) ||
            !platform::socketAddressFromBytes(*iface.netmask, netmask))
            continue;
        const auto* sa = reinterpret_cast<const sockaddr*>(&address);
        if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) continue;
        // Only IPv6 addresses are filtered here; an IPv4 loopback interface is compared like any
        // other.
        if (sa->sa_family == AF_INET6 &&
            isIgnoredIPv6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)) {
            QXLogWithLevel(2, "  . ignoring link-local / loopback / unspecified IPv6");
            continue;
        }
        QXLogWithLevel(2, "  > interesting ...");
        for (const auto& bytes : serviceAddresses) {
            sockaddr_storage candidate;
            if (!platform::socketAddressFromBytes(bytes, candidate)) continue;
            if (!platform::sameSubnet(sa, reinterpret_cast<const sockaddr*>(&candidate),
                                      reinterpret_cast<const sockaddr*>(&netmask))) {
                continue;
            }
            auto url = QXURL::URLStringFromSockAddrData(bytes, "http");
            QXLogWithLevel(1, "  -> same subnet (%s)", url ? url->c_str() : "(null)");
            if (url) return url;
            break;  // no URL from this address: the next interface, not the next address
        }
    }
    return std::nullopt;
}
