#include "app/WNBonjourBrowser.h"

#include <ifaddrs.h>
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

size_t sockaddrSize(const sockaddr* sa) {
    switch (sa->sa_family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return sizeof(sockaddr);
    }
}

std::string sockaddrBytes(const sockaddr* sa) {
    return std::string(reinterpret_cast<const char*>(sa), sockaddrSize(sa));
}

// The bytes as a socket address, or false when they are too short for the
// family they name.
bool toStorage(const std::string& bytes, sockaddr_storage& out) {
    if (bytes.size() < sizeof(sa_family_t) || bytes.size() > sizeof out) return false;
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, bytes.data(), bytes.size());
    const auto* sa = reinterpret_cast<const sockaddr*>(&out);
    return sa->sa_family != AF_INET && sa->sa_family != AF_INET6 ? true
                                                                 : bytes.size() >= sockaddrSize(sa);
}

bool isIgnoredIPv6(const in6_addr& a) {
    const uint8_t* b = a.s6_addr;
    bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return linkLocal || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a);
}

bool contains(const std::vector<platform::NetServiceRef>& list,
              const platform::NetServiceRef& service) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& s) { return s->isEqual(*service); });
}

}  // namespace

std::optional<std::vector<WNInterfaceAddress>> WNSystemInterfaceAddresses(std::string* error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<WNInterfaceAddress> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        WNInterfaceAddress entry;
        entry.name = i->ifa_name ? i->ifa_name : "";
        if (i->ifa_addr) entry.address = sockaddrBytes(i->ifa_addr);
        if (i->ifa_netmask) entry.netmask = sockaddrBytes(i->ifa_netmask);
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

bool sameSubnet(const sockaddr* sa1, const sockaddr* sa2, const sockaddr* netmask) {
    if (!sa1) throw std::logic_error("Invalid parameter not satisfying: sa1 != NULL");
    if (!sa2) throw std::logic_error("Invalid parameter not satisfying: sa2 != NULL");
    if (!netmask) throw std::logic_error("Invalid parameter not satisfying: netmask != NULL");
    if (sa1->sa_family != sa2->sa_family || sa1->sa_family != netmask->sa_family) return false;
    if (sa1->sa_family == AF_INET) {
        uint32_t a = reinterpret_cast<const sockaddr_in*>(sa1)->sin_addr.s_addr;
        uint32_t b = reinterpret_cast<const sockaddr_in*>(sa2)->sin_addr.s_addr;
        uint32_t m = reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr.s_addr;
        return ((a ^ b) & m) == 0;
    }
    if (sa1->sa_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(sa1)->sin6_addr;
        const auto& b = reinterpret_cast<const sockaddr_in6*>(sa2)->sin6_addr;
        const auto& m = reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr;
        for (int w = 0; w < 4; ++w) {
            uint32_t aw, bw, mw;
            std::memcpy(&aw, a.s6_addr + 4 * w, 4);
            std::memcpy(&bw, b.s6_addr + 4 * w, 4);
            std::memcpy(&mw, m.s6_addr + 4 * w, 4);
            if (((aw ^ bw) & mw) != 0) return false;
        }
        return true;
    }
    platform::systemLogf("> %s -- WARNING: don't know how to compare sa_family: %i", "sameSubnet",
                         static_cast<int>(sa1->sa_family));
    return false;
}

WNBonjourBrowser::WNBonjourBrowser(platform::ServiceDiscovery& discovery)
    : discovery_(discovery), self_(std::make_shared<WNBonjourBrowser*>(this)) {}

WNBonjourBrowser::~WNBonjourBrowser() = default;

void WNBonjourBrowser::startBonjourBrowsing() {
    std::weak_ptr<WNBonjourBrowser*> weak = self_;
    auto callbacks = [weak](Kind kind) {
        return platform::ServiceBrowserCallbacks{[weak, kind](const platform::NetServiceRef& s) {
                                                     if (auto self = weak.lock())
                                                         (*self)->serviceFound(kind, s);
                                                 },
                                                 [weak, kind](const platform::NetServiceRef& s) {
                                                     if (auto self = weak.lock())
                                                         (*self)->serviceRemoved(kind, s);
                                                 }};
    };
    if (!databaseServiceBrowser_) {
        databaseServiceBrowser_ =
            discovery_.browse(kWNDatabaseServiceName, kDomain, callbacks(Kind::database));
    }
    if (!controlServiceBrowser_) {
        controlServiceBrowser_ =
            discovery_.browse(kWNControlServiceName, kDomain, callbacks(Kind::control));
    }
}

std::vector<platform::NetServiceRef>& WNBonjourBrowser::list(Kind kind) {
    return kind == Kind::database ? foundDatabaseServices_ : foundControlServices_;
}

void WNBonjourBrowser::serviceFound(Kind kind, const platform::NetServiceRef& service) {
    if (kind == Kind::database && service->name() == localServiceID_) return;
    {
        std::lock_guard lock(listsMutex_);
        auto& services = list(kind);
        if (contains(services, service)) return;
        services.push_back(service);
    }
    std::weak_ptr<WNBonjourBrowser*> weak = self_;
    discovery_.resolveLoggingFailure(service, kResolveTimeoutSeconds,
                                     [weak](const platform::NetServiceRef& s) {
                                         if (auto self = weak.lock()) (*self)->serviceResolved(s);
                                     });
}

void WNBonjourBrowser::serviceResolved(const platform::NetServiceRef& service) {
    bool database, control;
    {
        std::lock_guard lock(listsMutex_);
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
    if (it == txtRecord.end() || !QXUnicode::isValidUTF8(it->second)) return std::nullopt;
    return it->second;
}

std::optional<std::string> WNBonjourBrowser::URLStringForControlServiceWithID(
    const std::string& serviceID, const platform::NetServiceRef&) const {
    platform::NetServiceRef service;
    {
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
    auto interfaces = interfaceLister_(&error);
    if (!interfaces) {
        platform::systemLogf("Could not get network interfaces: %s", error.c_str());
        return std::nullopt;
    }
    for (const auto& iface : *interfaces) {
        QXLogWithLevel(2, "checking interface: %s", iface.name.c_str());
        sockaddr_storage address, netmask;
        if (!iface.address || !iface.netmask) continue;
        if (!toStorage(*iface.address, address) || !toStorage(*iface.netmask, netmask)) continue;
        const auto* sa = reinterpret_cast<const sockaddr*>(&address);
        if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) continue;
        if (sa->sa_family == AF_INET6 &&
            isIgnoredIPv6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)) {
            QXLogWithLevel(2, "  . ignoring link-local / loopback / unspecified IPv6");
            continue;
        }
        QXLogWithLevel(2, "  > interesting ...");
        for (const auto& bytes : serviceAddresses) {
            sockaddr_storage candidate;
            if (!toStorage(bytes, candidate)) continue;
            if (!sameSubnet(sa, reinterpret_cast<const sockaddr*>(&candidate),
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
