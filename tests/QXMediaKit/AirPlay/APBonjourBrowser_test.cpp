// The device browser against the fake discovery: report sequences in,
// list and delegate calls out.
#include "QXMediaKit/AirPlay/APBonjourBrowser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/FakeServiceDiscovery.h"
#include "support/TestSupport.h"

namespace {

// Reports in the tests are made under this type, the same string the browser is expected to browse
// for.
const char* const kType = "_airplay._tcp";

// Logs delegate calls as "found A" or "removed A", so a test can compare the whole sequence at
// once.
struct RecordingDelegate : APBonjourBrowserDelegate {
    APBonjourBrowser* browser = nullptr;
    std::vector<std::string> calls;
    std::vector<platform::NetServiceRef> removedObjects;
    std::vector<size_t> listSizeAtRemoval;
    void airplayBonjourBrowserDidFindNewService(APBonjourBrowser*,
                                                const platform::NetServiceRef& s) override {
        calls.push_back("found " + s->name());
    }
    void airplayBonjourBrowserDidRemoveService(APBonjourBrowser* b,
                                               const platform::NetServiceRef& s) override {
        calls.push_back("removed " + s->name());
        removedObjects.push_back(s);
        // Read inside the callback, because a check after the call could not tell whether the list
        // shrank before or after the delegate was told.
        listSizeAtRemoval.push_back(b->foundAirplayServices().size());
    }
};

// One run of reports with the state expected at its end. A "found" step alone produces no delegate
// call in these cases; "found A" is expected only once a "resolve A" step follows.
struct SequenceCase {
    const char* name;
    std::vector<std::string> steps;  // "found A", "resolve A", "fail A", "removed A"
    std::vector<std::string> calls;  // expected delegate calls
    std::string list;                // expected names, in order
    // Expected number of resolutions by name. Names left out are not checked, so {} checks
    // nothing, while {"B", 0} demands that B was not resolved.
    std::map<std::string, int> resolutions;
};

TEST(APBonjourBrowser, ReportSequences) {
    // In the "back after removal" case, A and B are listed, removing A leaves "B", and the second
    // report appends A to give "B A". A's count is 2 because the removal ended its first entry,
    // whereas a duplicate report of a device still listed keeps the count at 1.
    const SequenceCase cases[] = {
        {"two reports of one device",
         {"found A", "found A", "resolve A"},
         {"found A"},
         "A",
         {{"A", 1}}},
        {"failed resolution: listed, not found, removal still told",
         {"found A", "fail A", "removed A"},
         {"removed A"},
         "",
         {{"A", 1}}},
        {"removal of an unlisted device", {"found A", "removed B"}, {}, "A", {{"B", 0}}},
        {"second resolution reported again",
         {"found A", "resolve A", "resolve A"},
         {"found A", "found A"},
         "A",
         {{"A", 1}}},
        {"back after removal: at the end, resolved anew",
         {"found A", "found B", "removed A", "found A", "resolve A"},
         {"removed A", "found A"},
         "B A",
         {{"A", 2}}},
        {"resolution after removal is not told",
         {"found A", "removed A", "resolve A"},
         {"removed A"},
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so no list or count carries over. The discovery is declared
        // before the browser that refers to it, and so is destroyed after it.
        FakeServiceDiscovery discovery;
        APBonjourBrowser browser(discovery);
        RecordingDelegate delegate;
        browser.setDelegate(&delegate);
        browser.startBonjourBrowsing();
        for (const auto& step : c.steps) {
            // Extraction splits at white space into verb and name, so a device name in the table
            // must be a single word.
            std::istringstream words(step);
            std::string verb, name;
            words >> verb >> name;
            if (verb == "found") discovery.found(kType, name);
            if (verb == "removed") discovery.removed(kType, name);
            if (verb == "resolve")
                discovery.resolveSucceeds(name, {platform::sockaddrIPv4(0x0100007f, 7000)});
            if (verb == "fail") discovery.resolveFails(name);
        }
        // Comparing whole vectors makes an extra, missing or reordered call fail, not only a wrong
        // name.
        EXPECT_EQ(delegate.calls, c.calls);
        // Joins the names with single spaces in list order; an empty list gives an empty string.
        std::string list;
        for (const auto& s : browser.foundAirplayServices())
            list += (list.empty() ? "" : " ") + s->name();
        EXPECT_EQ(list, c.list);
        for (const auto& [name, count] : c.resolutions)
            EXPECT_EQ(discovery.resolutionCount(name), count) << name;
    }
}

// A second start must not open a second browse, and a found service is resolved at once, with the
// time-out passed along.
TEST(APBonjourBrowser, BrowsesOnceWithTheResolveTimeOut) {
    FakeServiceDiscovery discovery;
    APBonjourBrowser browser(discovery);
    browser.startBonjourBrowsing();
    browser.startBonjourBrowsing();
    // ASSERT rather than EXPECT, since the following lines index element 0.
    ASSERT_EQ(discovery.browses.size(), 1u);
    EXPECT_EQ(discovery.browses[0]->type, "_airplay._tcp");
    EXPECT_EQ(discovery.browses[0]->domain, "local.");
    discovery.found(kType, "A");
    ASSERT_EQ(discovery.resolutions.size(), 1u);
    EXPECT_EQ(discovery.resolutions[0].timeout, 5.0);
}

// The delegate receives the object that came with the removal report, not the one kept in the
// list. Code that matches removed services must therefore use isEqual, not compare references.
TEST(APBonjourBrowser, RemovalHandsOverTheReportObjectAfterTheListChanged) {
    FakeServiceDiscovery discovery;
    APBonjourBrowser browser(discovery);
    RecordingDelegate delegate;
    browser.setDelegate(&delegate);
    browser.startBonjourBrowsing();
    auto listed = discovery.found(kType, "A");
    discovery.removed(kType, "A");
    ASSERT_EQ(delegate.removedObjects.size(), 1u);
    EXPECT_NE(delegate.removedObjects[0], listed);
    EXPECT_TRUE(delegate.removedObjects[0]->isEqual(*listed));
    // Zero here shows that A had already left the list when the delegate was called.
    EXPECT_EQ(delegate.listSizeAtRemoval[0], 0u);
}

TEST(APBonjourBrowser, FailedResolutionIsLogged) {
    // Set up before the browser runs, so the message is written while the capture is in place.
    wntest::LogCapture log;
    FakeServiceDiscovery discovery;
    APBonjourBrowser browser(discovery);
    browser.startBonjourBrowsing();
    discovery.found(kType, "A");
    discovery.resolveFails("A");
    // The match is on a part of the text ending at the semicolon; whatever the log prints after
    // the error code is left open.
    EXPECT_TRUE(log.contains("netService:didNotResolve:{ NSNetServicesErrorCode = -72007;"));
}

TEST(APBonjourBrowser, NoDelegateAndGoneBrowserAreSafe) {
    FakeServiceDiscovery discovery;
    {
        // The inner scope runs one device through find, resolve and removal with no delegate set,
        // then destroys the browser while the resolution of B is still open.
        APBonjourBrowser browser(discovery);
        browser.startBonjourBrowsing();
        discovery.found(kType, "A");
        discovery.resolveSucceeds("A", {platform::sockaddrIPv4(0x0100007f, 7000)});
        discovery.removed(kType, "A");
        discovery.found(kType, "B");
    }
    // The resolution's callbacks outlive the browser.
    discovery.resolveSucceeds("B", {platform::sockaddrIPv4(0x0100007f, 7000)});
    // Both outcomes are reported for B, so the success path and the failure path are each tried
    // without a browser.
    discovery.resolveFails("B");
}

// The result can be absent, which is why some checks compare text and others only test for false.
TEST(APBonjourBrowser, TitleFromTXTRecord) {
    EXPECT_EQ(APBonjourBrowser::controlServiceTitleFromTXTRecord({{"", "Salle \xC3\xA0 manger"}}),
              "Salle \xC3\xA0 manger");
    EXPECT_EQ(APBonjourBrowser::controlServiceTitleFromTXTRecord({{"", ""}}), "");
    // A record that lacks the expected key gives no title; the value of another key is not used
    // instead.
    EXPECT_FALSE(APBonjourBrowser::controlServiceTitleFromTXTRecord({{"name", "x"}}));
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" is not a continuation byte, so the value is
    // not valid UTF-8 and no title results.
    EXPECT_FALSE(APBonjourBrowser::controlServiceTitleFromTXTRecord({{"", "\xC3("}}));
}

}  // namespace
