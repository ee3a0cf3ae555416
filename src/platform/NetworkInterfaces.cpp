/*
 * Lists the system's interface addresses as byte strings, turns such strings back into socket
 * addresses, and tests whether two addresses share a subnet. Lengths follow from the address
 * family, because the sockaddr structures on Linux carry no length of their own. The family
 * therefore decides how much is copied out and how much is demanded when bytes come back in.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/SystemLog.h"

namespace platform {

namespace {

size_t sockaddrSize(const sockaddr* sa) {
    switch (sa->sa_family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        // Other families, such as link-layer addresses, are cut to the generic sockaddr size.
        default:
            return sizeof(sockaddr);
    }
}

std::string sockaddrBytes(const sockaddr* sa) {
    return std::string(reinterpret_cast<const char*>(sa), sockaddrSize(sa));
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses(std::string* error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<InterfaceAddress> out;
    // The list has one node per address, so an interface with several addresses appears several
    // times under the same name. A missing address or netmask leaves its string empty.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        InterfaceAddress entry;
        entry.name = i->ifa_name ? i->ifa_name : "";
        if (i->ifa_addr) entry.address = sockaddrBytes(i->ifa_addr);
        if (i->ifa_netmask) entry.netmask = sockaddrBytes(i->ifa_netmask);
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

bool socketAddressFromBytes(const std::string& bytes, sockaddr_storage& out) {
    // At least the family must be present to be read below, and the input must fit in `out`.
    if (bytes.size() < sizeof(sa_family_t) || bytes.size() > sizeof out) return false;
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, bytes.data(), bytes.size());
    const auto* sa = reinterpret_cast<const sockaddr*>(&out);
    // IPv4 and IPv6 need their full structure: 10 bytes marked AF_INET are refused. Other families
    // pass at whatever length they have, with the rest of `out` zero.
    return sa->sa_family != AF_INET && sa->sa_family != AF_INET6 ? true
                                                                 : bytes.size() >= sockaddrSize(sa);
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
        // Same test in four 32-bit words. With a /64 mask, words 2 and 3 of the mask are zero, so
        // only the first two can differ. Scope ids are not compared.
        for (int w = 0; w < 4; ++w) {
            uint32_t aw, bw, mw;
            std::memcpy(&aw, a.s6_addr + 4 * w, 4);
            std::memcpy(&bw, b.s6_addr + 4 * w, 4);
            std::memcpy(&mw, m.s6_addr + 4 * w, 4);
            if (((aw ^ bw) & mw) != 0) return false;
        }
        return true;
    }
    systemLogf("> %s -- WARNING: don't know how to compare sa_family: %i", "sameSubnet",
               static_cast<int>(sa1->sa_family));
    return false;
}

}  // namespace platform
