// This machine's network interfaces and subnet arithmetic on socket
// addresses. Addresses travel as the bytes of a Linux socket address
// (sockaddr_in or sockaddr_in6), as NetService keeps them. Stateless;
// callable from any thread.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One entry of the machine's interface list: the socket address bytes of
// its address and netmask, each absent when the system gives none.
struct InterfaceAddress {
    std::string name;
    std::optional<std::string> address;
    std::optional<std::string> netmask;
};

// Lists the interface addresses in the system's order; none on failure,
// with the system's text for the error in *error.
using InterfaceLister =
    std::function<std::optional<std::vector<InterfaceAddress>>(std::string* error)>;

// The machine's interfaces through getifaddrs.
std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses(std::string* error);

// The bytes as a socket address (zero-filled behind them); false when they
// are too short for the family they name, or longer than any address.
bool socketAddressFromBytes(const std::string& bytes, sockaddr_storage& out);

// True when both addresses lie in the subnet given by the netmask: all three
// of one family (IPv4 or IPv6), equal under the mask. Another family gives
// false with a system-log line. A null argument is a programming error
// (std::logic_error "Invalid parameter not satisfying: sa1 != NULL", ...).
bool sameSubnet(const sockaddr* sa1, const sockaddr* sa2, const sockaddr* netmask);

}  // namespace platform
