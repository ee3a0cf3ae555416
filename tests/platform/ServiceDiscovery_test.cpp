/*
 * Covers the encoding and decoding of TXT records, the service object with its address list, and
 * then the Avahi implementation when no daemon can be reached. The TXT tests call the conversion
 * functions directly and compare whole results. The Avahi test points the D-Bus address at a
 * socket that does not exist, browses, publishes and resolves, then runs the main loop until the
 * failed resolution is reported.
 */
#include "platform/ServiceDiscovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "platform/NetService.h"
#include "platform/avahi/AvahiServiceDiscovery.h"
#include "support/TestSupport.h"

using platform::NetService;
using platform::TXTRecord;

namespace {

using wntest::v4;
using wntest::v6;

}  // namespace

TEST(TXTRecord, EntriesAreCappedAt255BytesOnACharacterBoundary) {
    const std::string key = "libraryName";
    // DNS stores the length of a TXT entry in one byte, hence the cap of 255. Key, equals sign and
    // value share it: 255 - 11 - 1 leaves 243 bytes for the value.
    const size_t room = platform::kTXTEntryMaxBytes - key.size() - 1;  // 243
    // Lengths are counted in bytes, and a character that does not fit whole is dropped whole.
    // After 241 times "d" two bytes remain, too few for the three of "€", so the value ends at
    // 241; after 241 times "e" the two bytes of "é" fill the room exactly and only the "z" goes.
    struct Case {
        const char* what;
        std::string value;
        std::string expected;
    } cases[] = {
        {"short", "Zoë", "Zoë"},
        {"exactly fits", std::string(room, 'a'), std::string(room, 'a')},
        {"ASCII too long", std::string(room + 10, 'b'), std::string(room, 'b')},
        // "é" is two bytes; the first would be the last byte that fits.
        {"two-byte char across the cap", std::string(room - 1, 'c') + "é",
         std::string(room - 1, 'c')},
        // "€" is three bytes starting two bytes before the cap.
        {"three-byte char across the cap", std::string(room - 2, 'd') + "€x",
         std::string(room - 2, 'd')},
        {"multibyte char ending at the cap", std::string(room - 2, 'e') + "é" + "z",
         std::string(room - 2, 'e') + "é"},
    };
    for (const auto& c : cases) {
        auto entries = platform::txtRecordEntries({{key, c.value}});
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_LE(entries[0].size(), platform::kTXTEntryMaxBytes) << c.what;
        EXPECT_EQ(entries[0], key + "=" + c.expected) << c.what;
    }
}

TEST(TXTRecord, KeysThatCannotBePublishedAreLeftOutWithALogLine) {
    wntest::LogCapture log;
    auto entries = platform::txtRecordEntries(
        {{"", "x"}, {"a=b", "y"}, {std::string(255, 'k'), "z"}, {"user", ""}, {"host", "h"}});
    // Dropped, with a log line each, are the empty key, the key containing the separator "=", and
    // the key of 255 bytes, which leaves no room for a separator. An empty value is no obstacle:
    // "user=" is published.
    EXPECT_EQ(entries, (std::vector<std::string>{"host=h", "user="}));
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(TXTRecord, ReceivedEntriesFirstKeyWinsAndBareKeysAreEmpty) {
    // Entries are split at the first "=" only, so "A=B" survives as a value. An entry that starts
    // with "=" has no key and is dropped, while "flag" and "empty=" both read as an empty value.
    TXTRecord r = platform::txtRecordFromEntries(
        {"libraryName=A=B", "flag", "libraryName=second", "=novalue", "empty="});
    EXPECT_EQ(r, (TXTRecord{{"libraryName", "A=B"}, {"flag", ""}, {"empty", ""}}));
}

TEST(NetService, AddressesKeepIPv4AheadOfIPv6WithoutDuplicates) {
    NetService s("A", "_wavenestdb._tcp.", "local.");
    EXPECT_TRUE(s.addAddress({v6("fe80::1", 80, 2), 2}));
    EXPECT_TRUE(s.addAddress({v4("10.0.0.1", 80), 2}));
    EXPECT_TRUE(s.addAddress({v6("fd00::1", 80), 3}));
    EXPECT_TRUE(s.addAddress({v4("10.0.1.1", 80), 3}));
    // The same address on the same interface as before: it is refused, and the list below stays at
    // four.
    EXPECT_FALSE(s.addAddress({v4("10.0.0.1", 80), 2}));
    EXPECT_EQ(s.addresses(), (std::vector<std::string>{v4("10.0.0.1", 80), v4("10.0.1.1", 80),
                                                       v6("fe80::1", 80, 2), v6("fd00::1", 80)}));
    // fe80::1 was added first but stands third, behind both IPv4 addresses; its interface index
    // has to move along with it.
    EXPECT_EQ(s.resolvedAddresses()[2].interfaceIndex, 2);
}

TEST(NetService, EqualityIsNameTypeAndDomain) {
    NetService a("X", "_t._tcp.", "local.");
    EXPECT_TRUE(a.isEqual(NetService("X", "_t._tcp.", "local.")));
    EXPECT_FALSE(a.isEqual(NetService("x", "_t._tcp.", "local.")));
    EXPECT_FALSE(a.isEqual(NetService("X", "_u._tcp.", "local.")));
}

// Without a daemon (here: a bus address where nothing listens), discovery
// logs one line and carries on: no handle is null, resolutions fail.
TEST(AvahiServiceDiscovery, WithoutADaemonLogsOnceAndCarriesOn) {
    wntest::TempDir dir;
    // Set before the discovery object is built, so that its attempt to connect meets this address.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
    wntest::LogCapture log;
    {
        platform::AvahiServiceDiscovery discovery;
        EXPECT_FALSE(discovery.isAvailable());
        bool found = false;
        auto browser =
            discovery.browse("_wavenestdb._tcp", "local.",
                             {[&](const platform::NetServiceRef&) { found = true; }, nullptr});
        auto publication = discovery.publish("_wavenestctrl._tcp", "ID", 1234, {{"user", "u"}}, {});
        EXPECT_NE(browser, nullptr);
        EXPECT_NE(publication, nullptr);
        auto service = std::make_shared<NetService>("ID", "_wavenestdb._tcp.", "local.");
        bool failed = false;
        // The failure must come with the very object passed in: the callback compares the
        // pointers, not name, type and domain.
        discovery.resolve(
            service, 5.0,
            {nullptr, [&](const platform::NetServiceRef& s, const platform::NetServiceError&) {
                 failed = s == service;
             }});
        EXPECT_TRUE(wntest::runMainUntil([&] { return failed; }));
        EXPECT_FALSE(found);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Counted after the discovery object is gone, so a repeated line from browsing, publishing,
    // resolving or teardown would show.
    int lines = 0;
    for (const auto& l : log.lines()) {
        if (l.find("no avahi-daemon answers") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1);
}
