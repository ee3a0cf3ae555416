/*
 * Checks the subnet comparison, the decoding of raw socket address bytes and the listing of the
 * machine's own interfaces. Addresses travel as strings holding the bytes of a sockaddr, so the
 * tests cast data() for sameSubnet and use socketAddressFromBytes where they need a
 * sockaddr_storage. The last test joins these steps and depends on the host it runs on, while the
 * others use fixed input.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <stdexcept>

#include "platform/NetService.h"
#include "support/TestSupport.h"

namespace {

using platform::sameSubnet;
using wntest::v4;
using wntest::v6;

// Masks are whole socket addresses with a family of their own, built like the addresses they apply
// to.
const std::string kMask24 = v4("255.255.255.0");
const std::string kMask8 = v4("255.0.0.0");
const std::string kMask64 = v6("ffff:ffff:ffff:ffff::");

TEST(sameSubnet, ComparesUnderTheMaskWithinOneFamily) {
    struct Case {
        std::string a, b, mask;
        bool expected;
    } cases[] = {
        {v4("10.0.0.1"), v4("10.0.0.200"), kMask24, true},
        {v4("10.0.0.1"), v4("10.0.1.1"), kMask24, false},
        {v4("10.0.0.1"), v4("10.9.9.9"), kMask8, true},
        {v6("fd00::1"), v6("fd00::ffff:1"), kMask64, true},
        {v6("fd00::1"), v6("fd00:0:0:1::1"), kMask64, false},
        {v4("10.0.0.1"), v6("fd00::1"), kMask24, false},
        {v6("fd00::1"), v6("fd00::2"), kMask24, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameSubnet(reinterpret_cast<const sockaddr*>(c.a.data()),
                             reinterpret_cast<const sockaddr*>(c.b.data()),
                             reinterpret_cast<const sockaddr*>(c.mask.data())),
                  c.expected);
    }
}

TEST(sameSubnet, UnknownFamilyIsLoggedAndMissingArgumentsAreProgrammingErrors) {
    wntest::LogCapture log;
    sockaddr unix1{}, unix2{}, unix3{};
    // All three families agree, so the refusal comes from the family itself and not from a
    // mismatch.
    unix1.sa_family = unix2.sa_family = unix3.sa_family = AF_UNIX;
    EXPECT_FALSE(sameSubnet(&unix1, &unix2, &unix3));
    EXPECT_TRUE(log.contains("> sameSubnet -- WARNING: don't know how to compare sa_family: 1"));
    auto a = v4("10.0.0.1");
    auto* sa = reinterpret_cast<const sockaddr*>(a.data());
    const char* texts[] = {"sa1 != NULL", "sa2 != NULL", "netmask != NULL"};
    // Each pass nulls one argument: i == 1 passes sa, null, sa, so the message must name sa2.
    for (int i = 0; i < 3; ++i) {
        try {
            sameSubnet(i == 0 ? nullptr : sa, i == 1 ? nullptr : sa, i == 2 ? nullptr : sa);
            ADD_FAILURE() << "no exception for " << texts[i];
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid parameter not satisfying: ") + texts[i]);
        }
    }
}

TEST(NetworkInterfaces, SocketAddressFromBytesRefusesShortAndOverlongBytes) {
    sockaddr_storage out;
    // Asserted because the next line reads the port out of the decoded bytes.
    ASSERT_TRUE(platform::socketAddressFromBytes(v4("10.0.0.1", 80), out));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&out)->sin_port, htons(80));
    EXPECT_TRUE(platform::socketAddressFromBytes(v6("fd00::1"), out));
    EXPECT_FALSE(platform::socketAddressFromBytes(v4("10.0.0.1").substr(0, 8), out));
    // 20 bytes would hold an IPv4 socket address but not an IPv6 one, so the length has to be
    // judged by family.
    EXPECT_FALSE(platform::socketAddressFromBytes(v6("fd00::1").substr(0, 20), out));
    EXPECT_FALSE(platform::socketAddressFromBytes("", out));
    // One byte more than the destination can hold.
    EXPECT_FALSE(platform::socketAddressFromBytes(std::string(sizeof out + 1, '\0'), out));
}

TEST(NetworkInterfaces, SystemListHoldsTheLoopbackWithItsNetmask) {
    std::string error;
    auto interfaces = platform::systemInterfaceAddresses(&error);
    ASSERT_TRUE(interfaces) << error;
    bool loopback = false;
    for (const auto& i : *interfaces) {
        // Both fields are optional and are dereferenced below.
        if (!i.address || !i.netmask) continue;
        sockaddr_storage address, netmask;
        ASSERT_TRUE(platform::socketAddressFromBytes(*i.address, address)) << i.name;
        ASSERT_TRUE(platform::socketAddressFromBytes(*i.netmask, netmask)) << i.name;
        if (address.ss_family != AF_INET) continue;
        auto a = reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr;
        // s_addr is in network byte order, so the constant is converted before comparing.
        if (a != htonl(INADDR_LOOPBACK)) continue;
        loopback = true;
        std::string peer = v4("127.0.0.53");
        EXPECT_TRUE(sameSubnet(reinterpret_cast<const sockaddr*>(&address),
                               reinterpret_cast<const sockaddr*>(peer.data()),
                               reinterpret_cast<const sockaddr*>(&netmask)));
    }
    // A network namespace whose loopback is down has no 127.0.0.1 at all.
    if (!loopback) GTEST_SKIP() << "no 127.0.0.1 among the interfaces";
}

}  // namespace
