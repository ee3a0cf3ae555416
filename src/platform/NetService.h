// A DNS-SD service as the discovery layer reports it: identity (name, type,
// domain) fixed at creation, resolved data (addresses, port, host name, TXT
// record) filled in by a resolution.
//
// Shared by its holders (`NetServiceRef`). The identity is immutable; the
// resolved data is guarded by `mutex_` and may be read from any thread while
// the discovery backend updates it on the main queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// TXT record as a dictionary: key -> value bytes. A key present without
// "=" in the record has an empty value.
using TXTRecord = std::map<std::string, std::string>;

// DNS-SD caps one TXT entry ("key=value") at 255 bytes.
constexpr size_t kTXTEntryMaxBytes = 255;

// The entries ("key=value") to publish for `record`, in key order. A value
// is cut so that its entry fits in kTXTEntryMaxBytes, at a UTF-8 character
// boundary. An empty key, a key holding "=", or a key too long to leave room
// for "=" is left out with a system-log line.
std::vector<std::string> txtRecordEntries(const TXTRecord& record);

// The dictionary of received entries. Keys compare exactly; when a key
// repeats, the first entry wins (DNS-SD rule). Entries with an empty key are
// ignored.
TXTRecord txtRecordFromEntries(const std::vector<std::string>& entries);

class NetService {
  public:
    // One resolved address: a Linux socket address (sockaddr_in or
    // sockaddr_in6, port included) and the index of the interface it was
    // seen on (0 when unknown). IPv6 link-local addresses carry the index
    // as their scope id too.
    struct Address {
        std::string sockaddr;
        int interfaceIndex = 0;
    };

    NetService(std::string name, std::string type, std::string domain);

    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }

    // Same name, type and domain: the membership rule of the browser lists.
    bool isEqual(const NetService& other) const;

    // Resolved data (any thread; copies taken under the lock). Addresses are
    // IPv4 first, then IPv6, each family in the order first resolved.
    std::vector<std::string> addresses() const;
    std::vector<Address> resolvedAddresses() const;
    uint16_t port() const;
    std::string hostName() const;
    TXTRecord txtRecord() const;

    // Called by discovery backends (and fakes) on the main queue.
    // Adds the address unless it is there already; true when added.
    bool addAddress(Address address);
    void setAddresses(std::vector<Address> addresses);
    void setPort(uint16_t port);
    void setHostName(std::string hostName);
    void setTXTRecord(TXTRecord record);

  private:
    const std::string name_;
    const std::string type_;
    const std::string domain_;

    mutable std::mutex mutex_;
    std::vector<Address> addresses_;  // guarded by mutex_
    uint16_t port_ = 0;               // guarded by mutex_
    std::string hostName_;            // guarded by mutex_
    TXTRecord txt_;                   // guarded by mutex_
};

using NetServiceRef = std::shared_ptr<NetService>;

// The Linux socket address bytes of an IPv4 address (network byte order)
// and port, or of an IPv6 address (16 bytes), port and scope id.
std::string sockaddrIPv4(uint32_t addressNetworkOrder, uint16_t port);
std::string sockaddrIPv6(const uint8_t address[16], uint16_t port, uint32_t scopeID);

}  // namespace platform
