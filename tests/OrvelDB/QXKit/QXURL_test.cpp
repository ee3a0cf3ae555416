#include "OrvelDB/QXKit/QXURL.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Builds a socket address in the BSD byte layout: length, family (2 IPv4,
// 30 IPv6), port in network order, then the address (IPv4 at bytes 4-7,
// IPv6 at bytes 8-23 after the flow information).
std::vector<uint8_t> bsdRecord(uint8_t family, uint16_t port, const char* address) {
    std::vector<uint8_t> r(family == 30 ? 28 : 16, 0);
    r[0] = static_cast<uint8_t>(r.size());
    r[1] = family;
    r[2] = static_cast<uint8_t>(port >> 8);
    r[3] = static_cast<uint8_t>(port & 0xFF);
    if (family == 2) inet_pton(AF_INET, address, &r[4]);
    if (family == 30) inet_pton(AF_INET6, address, &r[8]);
    return r;
}

// Converts a BSD record into the Linux layout that the discovery layer
// hands over (family in host order at offset 0, AF_INET6 = 10).
std::string linuxFromBSD(const std::vector<uint8_t>& bsd) {
    sockaddr_storage storage{};
    if (bsd[1] == 2) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_port, &bsd[2], 2);
        std::memcpy(&sin.sin_addr, &bsd[4], 4);
        std::memcpy(&storage, &sin, sizeof sin);
    } else if (bsd[1] == 30) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        std::memcpy(&sin6.sin6_port, &bsd[2], 2);
        std::memcpy(&sin6.sin6_flowinfo, &bsd[4], 4);
        std::memcpy(&sin6.sin6_addr, &bsd[8], 16);
        std::memcpy(&storage, &sin6, sizeof sin6);
    } else {
        storage.ss_family = bsd[1];
    }
    return std::string(reinterpret_cast<const char*>(&storage), sizeof storage);
}

std::optional<std::string> urlFromBSD(const std::vector<uint8_t>& bsd,
                                      const std::string& scheme = "s") {
    return QXURL::URLStringFromSockAddrData(linuxFromBSD(bsd), scheme);
}

TEST(QXURLSockAddr, IPv4AndIPv6Addresses) {
    EXPECT_EQ(urlFromBSD(bsdRecord(2, 8080, "192.168.1.5")), "s://192.168.1.5:8080");
    EXPECT_EQ(urlFromBSD(bsdRecord(30, 80, "fe80::1")), "s://[fe80::1]:80");
    EXPECT_EQ(urlFromBSD(bsdRecord(2, 65535, "10.0.0.1"), "http"), "http://10.0.0.1:65535");
    EXPECT_EQ(urlFromBSD(bsdRecord(30, 5000, "2001:db8::ff00:42:8329"), "http"),
              "http://[2001:db8::ff00:42:8329]:5000");
    EXPECT_EQ(urlFromBSD(bsdRecord(30, 1, "::ffff:1.2.3.4")), "s://[::ffff:1.2.3.4]:1");
}

TEST(QXURLSockAddr, PortZeroOtherFamilyAndShortDataGiveNothing) {
    EXPECT_EQ(urlFromBSD(bsdRecord(2, 0, "192.168.1.5")), std::nullopt);
    EXPECT_EQ(urlFromBSD(bsdRecord(30, 0, "fe80::1")), std::nullopt);
    auto unix = bsdRecord(2, 8080, "192.168.1.5");
    unix[1] = AF_UNIX;
    EXPECT_EQ(urlFromBSD(unix), std::nullopt);

    // Linux records cut short anywhere before their end.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(80);
    inet_pton(AF_INET, "1.2.3.4", &sin.sin_addr);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(80);
    inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr);
    const std::string v4(reinterpret_cast<const char*>(&sin), sizeof sin);
    const std::string v6(reinterpret_cast<const char*>(&sin6), sizeof sin6);
    EXPECT_EQ(QXURL::URLStringFromSockAddrData(v4, "s"), "s://1.2.3.4:80");
    EXPECT_EQ(QXURL::URLStringFromSockAddrData(v6, "s"), "s://[fe80::1]:80");
    for (size_t n = 0; n < v4.size(); ++n)
        EXPECT_EQ(QXURL::URLStringFromSockAddrData(v4.substr(0, n), "s"), std::nullopt) << n;
    for (size_t n = 0; n < v6.size(); ++n)
        EXPECT_EQ(QXURL::URLStringFromSockAddrData(v6.substr(0, n), "s"), std::nullopt) << n;
}

TEST(QXURLSockAddr, NoZoneIndexForLinkLocalIPv6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(80);
    sin6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "fe80::1", &sin6.sin6_addr);
    EXPECT_EQ(QXURL::URLStringFromSockAddrData(
                  std::string(reinterpret_cast<const char*>(&sin6), sizeof sin6), "s"),
              "s://[fe80::1]:80");
}

TEST(QXURLSockAddr, EmptySchemeIsAProgrammingError) {
    try {
        QXURL::URLStringFromSockAddrData(linuxFromBSD(bsdRecord(2, 80, "1.2.3.4")), "");
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid parameter not satisfying: inScheme");
    }
}

TEST(QXURLQuery, ParsedQueryKeepsEscapes) {
    using Params = std::map<std::string, std::string>;
    EXPECT_EQ(QXURL::parsedQuery("http://h:1/song?songID=A%20B.mp3&x&a=1=2&a=3#frag"),
              (Params{{"songID", "A%20B.mp3"}, {"x", ""}, {"a", "3"}}));
    EXPECT_EQ(QXURL::parsedQuery("http://h/p?bad=%zz"), (Params{{"bad", "%zz"}}));
    EXPECT_EQ(QXURL::parsedQuery("http://h/p"), Params{});
    EXPECT_EQ(QXURL::parsedQuery("http://h/p?"), Params{});
    EXPECT_EQ(QXURL::parsedQuery("http://h/p#a?b=c"), Params{});
}

}  // namespace
