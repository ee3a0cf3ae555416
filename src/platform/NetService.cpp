/*
 * Holds the resolved data of a discovered service behind one mutex, and converts TXT records and
 * socket addresses to and from the forms used on the network. Getters return copies, each under
 * its own lock, so two calls in a row may straddle an update. Addresses are kept as raw sockaddr
 * bytes, which `addAddress` compares to drop duplicates and inspects to put IPv4 first.
 */
#include "platform/NetService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/SystemLog.h"
#include "platform/UTF8.h"

namespace platform {

namespace {

// The family is copied out with memcpy because string bytes need not be aligned for a sockaddr.
bool isIPv4(const std::string& sockaddr) {
    if (sockaddr.size() < sizeof(sa_family_t)) return false;
    sa_family_t family;
    std::memcpy(&family, sockaddr.data(), sizeof family);
    return family == AF_INET;
}

}  // namespace

std::vector<std::string> txtRecordEntries(const TXTRecord& record) {
    std::vector<std::string> entries;
    for (const auto& [key, value] : record) {
        // The key needs one more byte for "=": a 254-byte key passes with an empty value, a
        // 255-byte key does not.
        if (key.empty() || key.find('=') != std::string::npos ||
            key.size() + 1 > kTXTEntryMaxBytes) {
            systemLogf("TXT record: key \"%.64s\" cannot be published; entry left out",
                       key.c_str());
            continue;
        }
        // A 4-byte key leaves 255 - 4 - 1 = 250 bytes for the value.
        size_t room = kTXTEntryMaxBytes - key.size() - 1;
        entries.push_back(key + "=" + value.substr(0, UTF8::cutLength(value, room)));
    }
    return entries;
}

TXTRecord txtRecordFromEntries(const std::vector<std::string>& entries) {
    TXTRecord record;
    for (const auto& entry : entries) {
        auto eq = entry.find('=');
        // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". Without one, `eq`
        // is npos and the whole entry becomes the key.
        std::string key = entry.substr(0, eq);
        if (key.empty()) continue;
        std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
        record.emplace(std::move(key), std::move(value));  // first one wins
    }
    return record;
}

NetService::NetService(std::string name, std::string type, std::string domain)
    : name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}

bool NetService::isEqual(const NetService& other) const {
    return name_ == other.name_ && type_ == other.type_ && domain_ == other.domain_;
}

std::vector<std::string> NetService::addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(addresses_.size());
    for (const auto& a : addresses_) out.push_back(a.sockaddr);
    return out;
}

std::vector<NetService::Address> NetService::resolvedAddresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

uint16_t NetService::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string NetService::hostName() const {
    std::lock_guard lock(mutex_);
    return hostName_;
}

TXTRecord NetService::txtRecord() const {
    std::lock_guard lock(mutex_);
    return txt_;
}

bool NetService::addAddress(Address address) {
    std::lock_guard lock(mutex_);
    for (const auto& a : addresses_) {
        // Compares the port and scope id along with the address, but not the interface index.
        if (a.sockaddr == address.sockaddr) return false;
    }
    if (isIPv4(address.sockaddr)) {
        // Inserting before the first non-IPv4 entry keeps both families in arrival order: [v4a,
        // v6a] plus v4b gives [v4a, v4b, v6a]. With no such entry this is the end of the list.
        auto firstV6 = std::find_if(addresses_.begin(), addresses_.end(),
                                    [](const Address& a) { return !isIPv4(a.sockaddr); });
        addresses_.insert(firstV6, std::move(address));
    } else {
        addresses_.push_back(std::move(address));
    }
    return true;
}

// Stores the list as given; unlike `addAddress`, it neither sorts nor drops duplicates.
void NetService::setAddresses(std::vector<Address> addresses) {
    std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
}

void NetService::setPort(uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
}

void NetService::setHostName(std::string hostName) {
    std::lock_guard lock(mutex_);
    hostName_ = std::move(hostName);
}

void NetService::setTXTRecord(TXTRecord record) {
    std::lock_guard lock(mutex_);
    txt_ = std::move(record);
}

std::string sockaddrIPv4(uint32_t addressNetworkOrder, uint16_t port) {
    // Zero-filled so that the padding bytes match too: equal address and port then give equal
    // strings. The address arrives in network order already, while the port is in host order and
    // needs htons.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNetworkOrder;
    return std::string(reinterpret_cast<const char*>(&sa), sizeof sa);
}

std::string sockaddrIPv6(const uint8_t address[16], uint16_t port, uint32_t scopeID) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, address, 16);
    sa.sin6_scope_id = scopeID;
    return std::string(reinterpret_cast<const char*>(&sa), sizeof sa);
}

}  // namespace platform
