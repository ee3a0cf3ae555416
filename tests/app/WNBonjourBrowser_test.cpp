/*
 * These tests drive WNBonjourBrowser through a fake service discovery that stores the browses and
 * resolutions asked for and lets a test report services as found, resolved, failed or removed. A
 * service is listed when found, but the delegate hears of it only after it resolves. Removal goes
 * the other way: the delegate is told first and the list changes afterwards. The later tests give
 * the browser a made-up list of network interfaces and check which of a control service's
 * addresses becomes its URL, also while another thread is looking it up.
 */
#include "app/WNBonjourBrowser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

#include "FakeServiceDiscovery.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "support/TestSupport.h"

namespace {

using wntest::v4;
using wntest::v6;

const std::string kDB = kWNDatabaseServiceName;
const std::string kCtrl = kWNControlServiceName;

// Records delegate calls as "event NAME", and whether the service was still
// listed during a removal.
class RecordingDelegate : public WNBonjourBrowserDelegate {
  public:
    std::vector<std::string> events;

    void bonjourBrowserFoundDatabaseService(WNBonjourBrowser*,
                                            const platform::NetServiceRef& s) override {
        events.push_back("foundDatabase " + s->name());
    }
    void bonjourBrowserFoundControlService(WNBonjourBrowser*,
                                           const platform::NetServiceRef& s) override {
        events.push_back("foundControl " + s->name());
    }
    void bonjourBrowserDidRemoveDatabaseService(WNBonjourBrowser* b,
                                                const platform::NetServiceRef& s) override {
        // The list is queried from inside the callback, because only there can it show whether the
        // service is removed before or after the delegate hears of it.
        events.push_back("removeDatabase " + s->name() + listed(b->foundDatabaseServices(), s));
    }
    void bonjourBrowserDidRemoveControlService(WNBonjourBrowser* b,
                                               const platform::NetServiceRef& s) override {
        events.push_back("removeControl " + s->name() + listed(b->foundControlServices(), s));
    }

  private:
    static std::string listed(const std::vector<platform::NetServiceRef>& list,
                              const platform::NetServiceRef& s) {
        // Services are compared with isEqual, so the result does not depend on both sides being
        // the same object.
        bool in = std::any_of(list.begin(), list.end(), [&](auto& x) { return x->isEqual(*s); });
        return in ? " (listed)" : " (not listed)";
    }
};

std::vector<std::string> names(const std::vector<platform::NetServiceRef>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s->name());
    return out;
}

// The order of the members matters: browser is built from discovery and points to delegate, so it
// is declared last and destroyed first.
class WNBonjourBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        browser.setDelegate(&delegate);
        // The browser's own ID is set before browsing starts, so it is already known when the
        // first service is reported.
        browser.setLocalServiceID("OWN");
        browser.startBonjourBrowsing();
    }

    FakeServiceDiscovery discovery;
    RecordingDelegate delegate;
    WNBonjourBrowser browser{discovery};
};

}  // namespace

// SetUp has already started browsing, so this second start must add nothing: there are still two
// browses, database first and control second.
TEST_F(WNBonjourBrowserTest, BrowsesBothTypesInLocalOnceAndResolvesWithFiveSeconds) {
    browser.startBonjourBrowsing();
    ASSERT_EQ(discovery.browses.size(), 2u);
    EXPECT_EQ(discovery.browses[0]->type, kDB);
    EXPECT_EQ(discovery.browses[1]->type, kCtrl);
    EXPECT_EQ(discovery.browses[0]->domain, "local.");
    EXPECT_EQ(discovery.browses[1]->domain, "local.");
    discovery.found(kCtrl, "PEER");
    ASSERT_EQ(discovery.resolutions.size(), 1u);
    EXPECT_DOUBLE_EQ(discovery.resolutions[0].timeout, 5.0);
}

// The browser's own ID is filtered for the database type only. The same name as a control service
// goes through listing, resolution and removal like any other.
TEST_F(WNBonjourBrowserTest, OwnDatabaseServiceIsNeverListedNorReportedButOwnControlServiceIs) {
    discovery.found(kDB, "OWN");
    discovery.found(kCtrl, "OWN");
    EXPECT_TRUE(browser.foundDatabaseServices().empty());
    EXPECT_EQ(names(browser.foundControlServices()), std::vector<std::string>{"OWN"});
    EXPECT_EQ(discovery.resolutionCount("OWN"), 1);  // the control service only
    // No event is recorded until this point, since being found is not enough for a report.
    discovery.resolveSucceeds("OWN", {v4("10.0.0.1", 80)});
    discovery.removed(kDB, "OWN");
    discovery.removed(kCtrl, "OWN");
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"foundControl OWN", "removeControl OWN (listed)"}));
}

// Finding "A" twice gives one list entry and one resolution, but that resolution may complete more
// than once, for example when an IPv6 address joins the IPv4 one, and each completion reaches the
// delegate. "B" never resolves, so it is listed without an event.
TEST_F(WNBonjourBrowserTest, DuplicateReportsAreListedAndResolvedOnceAndEveryResolutionIsPassedOn) {
    discovery.found(kDB, "A");
    discovery.found(kDB, "A");
    discovery.found(kDB, "B");
    EXPECT_EQ(names(browser.foundDatabaseServices()), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(discovery.resolutionCount("A"), 1);
    discovery.resolveSucceeds("A", {v4("10.0.0.1", 80)});
    discovery.resolveSucceeds("A", {v4("10.0.0.1", 80), v6("fd00::1", 80)});
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"foundDatabase A", "foundDatabase A"}));
}

// A service that fails to resolve stays listed but has no address, so it gives no URL. Its removal
// is reported although it was never announced, so a delegate must accept a removal without an
// earlier found event.
TEST_F(WNBonjourBrowserTest, FailedResolutionIsLoggedKeptAndItsRemovalStillReported) {
    wntest::LogCapture log;
    discovery.found(kCtrl, "C");
    discovery.resolveFails("C");
    EXPECT_TRUE(log.contains("netService:didNotResolve:{ NSNetServicesErrorCode = -72007;"));
    EXPECT_EQ(names(browser.foundControlServices()), std::vector<std::string>{"C"});
    EXPECT_TRUE(delegate.events.empty());
    EXPECT_EQ(browser.URLStringForControlServiceWithID("C"), std::nullopt);
    discovery.removed(kCtrl, "C");
    EXPECT_EQ(delegate.events, std::vector<std::string>{"removeControl C (listed)"});
    EXPECT_TRUE(browser.foundControlServices().empty());
}

// Both types use the name "P" here, so the type has to be part of the match: removing the database
// service must leave the control service listed.
TEST_F(WNBonjourBrowserTest, RemovalIsReportedWhileListedThenTheServiceLeavesItsListOnly) {
    discovery.found(kDB, "P");
    discovery.found(kCtrl, "P");
    discovery.removed(kDB, "P");
    EXPECT_EQ(delegate.events, std::vector<std::string>{"removeDatabase P (listed)"});
    EXPECT_TRUE(browser.foundDatabaseServices().empty());
    EXPECT_EQ(names(browser.foundControlServices()), std::vector<std::string>{"P"});
    discovery.removed(kDB, "P");       // not listed any more: nothing
    discovery.removed(kCtrl, "NONE");  // never listed: nothing
    EXPECT_EQ(delegate.events.size(), 1u);
    // The removed database service's resolution completes late: nobody is told.
    auto late = discovery.resolutions.front();
    // The database service was found first, so its resolution is at the front. The service reports
    // its type with a trailing dot, unlike the constant.
    ASSERT_EQ(late.service->type(), kDB + ".");
    // Completing the stored resolution by hand stands for an answer that was already on its way
    // when the service was removed.
    late.callbacks.resolved(late.service);
    EXPECT_EQ(delegate.events.size(), 1u);
    discovery.resolveSucceeds("P", {v4("10.0.0.1", 80)});  // the control one
    EXPECT_EQ(delegate.events.back(), "foundControl P");
}

// The fixture's browser and this second one share the fake discovery. The resolution is copied
// before the second browser is destroyed, so its callbacks can still be called afterwards.
TEST_F(WNBonjourBrowserTest, NoCallbackReachesADestroyedBrowser) {
    auto other = std::make_unique<WNBonjourBrowser>(discovery);
    RecordingDelegate d;
    other->setDelegate(&d);
    other->startBonjourBrowsing();
    discovery.found(kDB, "Z");
    // The second browser started browsing last, so the newest resolution is taken as its own.
    auto pending = discovery.resolutions.back();
    other.reset();
    // The addresses are filled in first, so the late callback looks like a complete, successful
    // resolution.
    pending.service->setAddresses({{v4("10.0.0.1", 80), 1}});
    pending.callbacks.resolved(pending.service);  // must not touch the freed browser
    EXPECT_TRUE(d.events.empty());
}

// ---- address choice ----

namespace {

platform::InterfaceAddress iface(const char* name, std::string addr, std::string mask) {
    return {name, std::move(addr), std::move(mask)};
}

// The returned function gives a fresh copy of the same list on each call and never reports an
// error.
platform::InterfaceLister lister(std::vector<platform::InterfaceAddress> list) {
    return [list](std::string*) { return std::optional(list); };
}

// The number in each name counts the leading one bits of the mask, the part in which two addresses
// must agree to share a subnet.
const std::string kMask24 = v4("255.255.255.0");
const std::string kMask8 = v4("255.0.0.0");
const std::string kMask64 = v6("ffff:ffff:ffff:ffff::");

}  // namespace

TEST_F(WNBonjourBrowserTest, AddressChoiceFollowsInterfaceOrderThenServiceAddressOrder) {
    struct Case {
        const char* what;
        std::vector<platform::InterfaceAddress> interfaces;
        std::vector<std::string> serviceAddresses;
        // An empty option means that no URL may be given at all.
        std::optional<std::string> expected;
    } cases[] = {
        {"first listed interface wins",
         {iface("lo", v4("127.0.0.1"), kMask8), iface("eth0", v4("10.0.0.5"), kMask24),
          iface("eth1", v4("192.168.1.5"), kMask24)},
         {v4("192.168.1.9", 8080), v4("10.0.0.9", 8080)},
         "http://10.0.0.9:8080"},
        {"other interface order",
         {iface("eth1", v4("192.168.1.5"), kMask24), iface("eth0", v4("10.0.0.5"), kMask24)},
         {v4("10.0.0.9", 8080), v4("192.168.1.9", 8080)},
         "http://192.168.1.9:8080"},
        {"first matching service address on the interface",
         {iface("eth0", v4("10.0.0.5"), kMask24)},
         {v4("172.16.0.1", 1), v4("10.0.0.7", 2), v4("10.0.0.9", 3)},
         "http://10.0.0.7:2"},
        {"link-local-only IPv6 host matches over IPv4",
         {iface("eth0", v6("fe80::5"), kMask64), iface("eth0", v4("10.0.0.5"), kMask24)},
         {v6("fe80::9", 80), v4("10.0.0.9", 81)},
         "http://10.0.0.9:81"},
        {"link-local-only IPv6 on both sides: none",
         {iface("eth0", v6("fe80::5"), kMask64),
          iface("lo", v6("::1"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"))},
         {v6("fe80::9", 80)},
         std::nullopt},
        {"global IPv6",
         {iface("eth0", v6("fd00::5"), kMask64)},
         {v4("10.0.0.9", 80), v6("fd00::9", 8080)},
         "http://[fd00::9]:8080"},
        {"port 0 moves on to the next interface, not the next address",
         {iface("eth0", v4("10.0.0.5"), kMask24)},
         {v4("10.0.0.9", 0), v4("10.0.0.10", 80)},
         std::nullopt},
        {"port 0 on the first interface, a URL on the next",
         {iface("eth0", v4("10.0.0.5"), kMask24), iface("eth1", v4("10.1.0.5"), kMask24)},
         {v4("10.0.0.9", 0), v4("10.1.0.9", 80)},
         "http://10.1.0.9:80"},
        {"entries without address or netmask are skipped",
         {{"tun0", std::nullopt, kMask24},
          {"tun1", v4("10.0.0.5"), std::nullopt},
          iface("eth0", v4("10.0.0.6"), kMask24)},
         {v4("10.0.0.9", 80)},
         "http://10.0.0.9:80"},
        {"no shared subnet",
         {iface("eth0", v4("10.0.0.5"), kMask24)},
         {v4("10.0.1.9", 80)},
         std::nullopt},
    };
    // Each case gets its own discovery and browser, so no service or address is carried over from
    // the case before. The fixture's browser is not used here.
    for (const auto& c : cases) {
        FakeServiceDiscovery fake;
        WNBonjourBrowser b(fake);
        // The lister replaces the machine's real interfaces, so the result does not depend on
        // where the test runs.
        b.setInterfaceLister(lister(c.interfaces));
        b.startBonjourBrowsing();
        fake.found(kCtrl, "ID");
        fake.resolveSucceeds("ID", c.serviceAddresses);
        EXPECT_EQ(b.URLStringForControlServiceWithID("ID"), c.expected) << c.what;
    }
}

// Each way of getting no URL is checked in turn, with one successful lookup in between to show
// that the setup itself works.
TEST_F(WNBonjourBrowserTest, AddressChoiceGivesNoneForUnknownIDsAndUnreadableInterfaces) {
    wntest::LogCapture log;
    browser.setInterfaceLister(lister({iface("eth0", v4("10.0.0.5"), kMask24)}));
    discovery.found(kCtrl, "ID");
    // The service is listed by now but has no addresses until it resolves.
    EXPECT_EQ(browser.URLStringForControlServiceWithID("ID"), std::nullopt);  // unresolved
    discovery.resolveSucceeds("ID", {v4("10.0.0.9", 80)});
    EXPECT_EQ(browser.URLStringForControlServiceWithID("id"), std::nullopt);  // exact names
    EXPECT_EQ(browser.URLStringForControlServiceWithID("ID"), "http://10.0.0.9:80");
    // Returning nothing means that the interfaces could not be read, which differs from an empty
    // list. The text passed back through the pointer must turn up in the log.
    browser.setInterfaceLister([](std::string* error) {
        *error = "Too many open files";
        return std::nullopt;
    });
    EXPECT_EQ(browser.URLStringForControlServiceWithID("ID"), std::nullopt);
    EXPECT_TRUE(log.contains("Could not get network interfaces: Too many open files"));
}

// The first interface has only a link-local IPv6 address and is passed over; the second shares
// 10.0.0.x with the service. One lookup therefore logs both a skipped and a matching interface.
TEST_F(WNBonjourBrowserTest, AddressChoiceLogsItsDiagnostics) {
    wntest::LogCapture log;
    QXSetLogLevel(2);
    browser.setInterfaceLister(
        lister({iface("eth0", v6("fe80::5"), kMask64), iface("eth1", v4("10.0.0.5"), kMask24)}));
    discovery.found(kCtrl, "ID");
    discovery.resolveSucceeds("ID", {v4("10.0.0.9", 80)});
    // The URL is ignored, since the lookup is made only for the lines it logs.
    browser.URLStringForControlServiceWithID("ID");
    // Logging is reset before the checks, which read what the capture already holds.
    QXLoggerResetForTesting();
    EXPECT_TRUE(log.contains("checking interface: eth0"));
    EXPECT_TRUE(log.contains("  . ignoring link-local / loopback / unspecified IPv6"));
    EXPECT_TRUE(log.contains("checking interface: eth1"));
    EXPECT_TRUE(log.contains("  -> same subnet (http://10.0.0.9:80)"));
}

// A worker thread scanning while the main thread changes the list sees
// either no service or a whole one.
TEST_F(WNBonjourBrowserTest, LookupsOnAWorkerThreadRaceNoListChange) {
    // The lister is set before the worker starts, so only the service list changes while the two
    // threads overlap.
    browser.setInterfaceLister(lister({iface("eth0", v4("10.0.0.5"), kMask24)}));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread worker([&] {
        while (!stop) {
            auto url = browser.URLStringForControlServiceWithID("ID");
            // No URL is a valid answer, as the service may be absent or not yet resolved at that
            // moment. Any URL that does come back must be the complete one.
            if (url && *url != "http://10.0.0.9:80") ++bad;
            // The returned list is dropped; what matters is that it is read while the main thread
            // changes it.
            browser.foundControlServices();
        }
    });
    // Each round adds two services and removes both, so the list must be empty at the end. The
    // remainder by 7 reuses the names OTHER0 to OTHER6, which are listed but never resolved.
    for (int i = 0; i < 2000; ++i) {
        discovery.found(kCtrl, "ID");
        discovery.found(kCtrl, "OTHER" + std::to_string(i % 7));
        discovery.resolveSucceeds("ID", {v4("10.0.0.9", 80)});
        discovery.removed(kCtrl, "ID");
        discovery.removed(kCtrl, "OTHER" + std::to_string(i % 7));
    }
    // The flag must be set before the join, or the worker would loop forever. The join in turn
    // must come before the locals it refers to go away.
    stop = true;
    worker.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(browser.foundControlServices().empty());
}

// A library name that is present but empty gives an empty title, while a missing one gives none,
// so callers can tell the two apart.
TEST(WNBonjourBrowserTitle, LibraryNameAsUTF8Text) {
    using B = WNBonjourBrowser;
    EXPECT_EQ(B::controlServiceTitleFromTXTRecord({{"libraryName", "Zoë's music"}, {"user", "z"}}),
              "Zoë's music");
    EXPECT_EQ(B::controlServiceTitleFromTXTRecord({{"libraryName", ""}}), "");
    EXPECT_EQ(B::controlServiceTitleFromTXTRecord({{"user", "z"}}), std::nullopt);
    // Each value breaks UTF-8 in its own way: a byte the encoding never uses, a sequence cut
    // short, an overlong form, an encoded surrogate, and a code point above U+10FFFF. The whole
    // title is refused, even where "abc" before the bad byte is readable.
    for (const char* bad : {"\xff", "abc\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_EQ(B::controlServiceTitleFromTXTRecord({{"libraryName", bad}}), std::nullopt);
    }
}
