/*
 * Checks the list that turns discovered services into a speaker menu, keeps one speaker selected
 * and lets that one poll. Services enter and leave through the same calls that discovery uses; the
 * list then updates its menu, moves the polling and tells its delegate. Recording delegates and
 * ports keep each menu as one line of text, in which a star marks the selected speaker. The last
 * test drives the whole path from a fake discovery through the application delegate to the UI
 * port.
 */
#include "app/WNSpeakerList.h"

#include <gtest/gtest.h>

#include "FakeServiceDiscovery.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "SpeakerTestSupport.h"
#include "app/WNAppDelegate.h"
#include "app/WNNotifications.h"
#include "app/WNUserInterfacePort.h"
#include "platform/Preferences.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using Titles = std::vector<std::string>;

// Builds the record that a library announces: its title and, as "1" or "0", whether it offers
// itself as a speaker.
platform::TXTRecord txt(const std::string& library, bool offered) {
    return {{"libraryName", library}, {"isAvailableAsSpeaker", offered ? "1" : "0"}};
}

// Stores a snapshot of the menu at every change, so a test can check both the latest menu and how
// often the list reported.
class RecordingListDelegate : public WNSpeakerListDelegate {
  public:
    void speakerListOwnSpeakerAppeared(WNSpeakerList&) override { ++ownAppeared; }
    void speakerListDidChange(WNSpeakerList& list) override {
        changes.push_back(WNNoWindowPort::speakerMenuLine(list.menuTitles(), list.selectedIndex()));
    }
    int ownAppeared = 0;
    std::vector<std::string> changes;
};

class WNSpeakerListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The own ID has to be known before services arrive, because it decides which of them
        // becomes the own speaker.
        list.setLocalServiceID("OWN");
        list.setDelegate(&delegate);
    }
    void TearDown() override {
        // Speakers that polled still have a timer; invalidating them keeps polls from running on
        // into the next test.
        for (const auto& s : list.foundSpeakers()) s->invalidate();
    }
    // Reports a service the way discovery does. With the default port 0 there is no server to
    // reach, which is enough for tests of menu and selection.
    platform::NetServiceRef add(const std::string& name, const std::string& library, bool offered,
                                int port = 0) {
        auto s = wntest::controlService(name, port, txt(library, offered));
        list.foundControlService(s);
        return s;
    }
    // Reads the polling flag of every known speaker, listed or not, so a speaker that was wrongly
    // left polling is seen too.
    std::vector<WNSpeakerRef> polling() const {
        std::vector<WNSpeakerRef> out;
        for (const auto& s : list.foundSpeakers())
            if (s->doSendStateUpdates()) out.push_back(s);
        return out;
    }

    WNSpeakerList list;
    RecordingListDelegate delegate;
};

TEST_F(WNSpeakerListTest, MenuOrderAndUniqueTitles) {
    add("P1", "Office", true);
    add("P2", "Zeta", true);
    add("OWN", "Office", false);  // the own speaker is listed even when not offered
    add("P3", "alpha", true);
    add("P4", "Office", true);
    add("P5", "hidden", false);  // not offered: known, not listed
    // Titles sort without regard to case, which puts "alpha" before "Office". The three equal
    // titles are numbered in the order they arrived, P1, OWN and P4, so the own speaker becomes
    // "Office (1)".
    EXPECT_EQ(list.menuTitles(),
              (Titles{"Speakers:", "alpha", "Office", "Office (1)", "Office (2)", "Zeta"}));
    // The own speaker is selected although P1 and P2 came before it and nobody chose an item.
    ASSERT_TRUE(list.selectedSpeaker());
    EXPECT_EQ(list.selectedSpeaker()->netService()->name(), "OWN");
    EXPECT_EQ(list.menu()[*list.selectedIndex()].title, "Office (1)");
    // All six services are known. The menu also has six entries, but those are the header and five
    // speakers, as "hidden" is left out.
    EXPECT_EQ(list.foundSpeakers().size(), 6u);
    EXPECT_EQ(delegate.ownAppeared, 1);
    EXPECT_EQ(delegate.changes.back(), "speakers: alpha, Office, Office (1)*, Office (2), Zeta");
    // Reported again: no second speaker, the menu stays.
    add("P1", "Office", true);
    EXPECT_EQ(list.foundSpeakers().size(), 6u);
    EXPECT_EQ(list.menuTitles().size(), 6u);
    // Six first reports and one repeat make seven, so even the unlisted speaker and the unchanged
    // menu were reported to the delegate.
    EXPECT_EQ(delegate.changes.size(), 7u) << "every report moves the polling and tells";
}

// The recorders are made before the first service is added, so they catch every note from the
// start.
TEST_F(WNSpeakerListTest, PeerNotificationsAndTheirKeys) {
    wntest::NotificationRecorder found(kWNNewPeerFoundNotification);
    wntest::NotificationRecorder vanished(kWNPeerVanishedNotification);
    auto own = add("OWN", "Mine", true);
    auto quiet = add("P1", "Quiet", false);
    auto loud = add("P2", "Loud", true);
    ASSERT_EQ(found.notes.size(), 2u) << "none for the own speaker";
    EXPECT_EQ(found.notes[0].userInfo,
              nlohmann::json({{"name", "Quiet"}, {"library", true}, {"speaker", false}}));
    EXPECT_EQ(found.notes[1].userInfo,
              nlohmann::json({{"name", "Loud"}, {"library", true}, {"speaker", true}}));
    // These notes carry no object; a listener gets all it needs from the user info.
    EXPECT_FALSE(found.notes[0].object);

    // The removed services are new objects that share just the name with the ones added, so the
    // name is what finds the speaker. The title and the offer in the note come from the speaker
    // that the list knew.
    list.removedControlService(wntest::controlService("P1", 0));
    list.removedControlService(wntest::controlService("OWN", 0));
    list.removedControlService(wntest::controlService("NEVER-SEEN", 0));
    // Quiet and Mine give two notes, and the name that was never seen gives none. Unlike the
    // arrival, the departure of the own speaker is announced.
    ASSERT_EQ(vanished.notes.size(), 2u);
    EXPECT_EQ(vanished.notes[0].userInfo,
              nlohmann::json({{"name", "Quiet"}, {"library", true}, {"speaker", false}}));
    EXPECT_EQ(vanished.notes[1].userInfo["name"], "Mine");
    // Loud is the one speaker left.
    EXPECT_EQ(list.foundSpeakers().size(), 1u);
}

TEST_F(WNSpeakerListTest, SelectionWhenSpeakersGoAndReturn) {
    add("OWN", "Mine", true);
    add("P1", "Bee", true);
    add("P2", "Cee", true);
    // Gives the title at the selected index, or that of the header when there is no index.
    auto titles = [&] { return list.menu()[list.selectedIndex().value_or(0)].title; };
    // Index 0 is the header, so the speakers start at 1.
    list.selectItemAtIndex(1);  // Bee, Cee, Mine
    EXPECT_EQ(titles(), "Bee");
    ASSERT_EQ(polling().size(), 1u);
    EXPECT_EQ(polling()[0]->title(), "Bee");

    // An unselected speaker goes: the selection stays on Bee.
    list.removedControlService(wntest::controlService("P2", 0));
    EXPECT_EQ(titles(), "Bee");
    // The selected one goes: the own speaker is selected and polls.
    auto bee = list.selectedSpeaker();
    // The local reference keeps Bee alive after the list lets go of it, so its state can still be
    // checked below.
    list.removedControlService(wntest::controlService("P1", 0));
    EXPECT_EQ(titles(), "Mine");
    // Leaving the list both stops the polling and invalidates the speaker, so a late reply can't
    // post for it.
    EXPECT_FALSE(bee->doSendStateUpdates());
    EXPECT_TRUE(bee->isInvalidated());
    ASSERT_EQ(polling().size(), 1u);
    EXPECT_EQ(polling()[0]->title(), "Mine");
    // It returns: listed again, the own speaker stays selected.
    add("P1", "Bee", true);
    EXPECT_EQ(list.menuTitles(), (Titles{"Speakers:", "Bee", "Mine"}));
    // An earlier choice is not remembered: Bee was selected before it went, but its return doesn't
    // take the selection back.
    EXPECT_EQ(titles(), "Mine");

    // The own speaker goes (a restart of its service): the header, nothing
    // polls; it returns and is selected again.
    list.removedControlService(wntest::controlService("OWN", 0));
    // The selection falls back to the header and not to Bee, although Bee is still listed; a peer
    // is never selected just because the own speaker is away.
    EXPECT_EQ(list.selectedIndex(), 0u);
    EXPECT_FALSE(list.selectedSpeaker());
    EXPECT_TRUE(polling().empty());
    EXPECT_EQ(delegate.changes.back(), "speakers: Bee");
    add("OWN", "Mine", true);
    EXPECT_EQ(titles(), "Mine");
    // The own speaker is announced at each appearance, here for the second time.
    EXPECT_EQ(delegate.ownAppeared, 2);

    // An index past the end clears the selection and stops the polling; it is not clamped to the
    // last speaker.
    list.selectItemAtIndex(99);
    EXPECT_FALSE(list.selectedSpeaker());
    EXPECT_TRUE(polling().empty());
}

TEST_F(WNSpeakerListTest, OnlyTheSelectedSpeakerIsPolled) {
    auto answer = [](const wntest::LoopbackHttpServer::Request&) {
        wntest::LoopbackHttpServer::Reply r;
        r.body = R"({"state":"idle"})";
        return r;
    };
    wntest::LoopbackHttpServer ownPeer(answer, true), otherPeer(answer, true);
    add("OWN", "Mine", true, ownPeer.port());
    add("P1", "Other", true, otherPeer.port());
    // Two requests mean that the first poll was followed by one from the timer, so the polling
    // really goes on before the absence of requests at the other peer is checked.
    ASSERT_TRUE(wntest::runMainUntil([&] { return ownPeer.requests().size() >= 2; }));
    EXPECT_TRUE(otherPeer.requests().empty());

    // The menu is the header, Mine, Other.
    list.selectItemAtIndex(2);  // Other
    ASSERT_EQ(list.selectedSpeaker()->title(), "Other");
    ASSERT_TRUE(wntest::runMainUntil([&] { return otherPeer.requests().size() >= 2; }));
    // Counted after the other peer has had two polls, which leaves time for a request of the own
    // speaker that was already under way to arrive.
    size_t ownCount = ownPeer.requests().size();
    // Waits longer than the one-second interval of the polls, so a timer left running would add a
    // request at the own peer, and the other peer gets its third.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(1200));
    EXPECT_EQ(ownPeer.requests().size(), ownCount) << "the own speaker stopped polling";
    EXPECT_GE(otherPeer.requests().size(), 3u);
}

TEST(WNNoWindowPort, SpeakerMenuLine) {
    // A menu with nothing but the header is written as "(none)".
    EXPECT_EQ(WNNoWindowPort::speakerMenuLine({"Speakers:"}, std::nullopt), "speakers: (none)");
    EXPECT_EQ(WNNoWindowPort::speakerMenuLine({"Speakers:", "a", "b"}, 2), "speakers: a, b*");
    // Index 0 stands for the header, so no speaker gets the star.
    EXPECT_EQ(WNNoWindowPort::speakerMenuLine({"Speakers:", "a", "b"}, 0), "speakers: a, b");

    // One level-1 line per change of the menu: the same menu again logs nothing.
    QXSetLogLevel(1);
    // The capture starts before the port exists and so holds all three calls.
    wntest::LogCapture log;
    WNNoWindowPort port;
    port.speakerMenuDidChange({"Speakers:", "a"}, 1, true);
    port.speakerMenuDidChange({"Speakers:", "a"}, 1, true);
    port.speakerMenuDidChange({"Speakers:", "a"}, 0, true);
    QXLoggerResetForTesting();
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
        if (line.find("speakers: ") != std::string::npos) lines.push_back(line);
    // The second call repeats the first and is dropped. The third has the same titles but another
    // selected index, which counts as a change.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("speakers: a*"), std::string::npos);
    EXPECT_NE(lines[1].find("speakers: a"), std::string::npos);
}

// The application delegate routes the browser's control services into its
// list and tells the UI port.
class RecordingPort : public WNUserInterfacePort {
  public:
    // Keeps every menu but just the latest volume flag, as the tests look at the final state of
    // the control.
    void speakerMenuDidChange(const std::vector<std::string>& titles,
                              std::optional<size_t> selected, bool volume) override {
        menus.push_back(WNNoWindowPort::speakerMenuLine(titles, selected));
        volumeEnabled = volume;
    }
    void showViewMode(long tag, const std::shared_ptr<Song>&) override { shown.push_back(tag); }
    void stopStartPageSpinner() override { ++spinnerStops; }
    std::vector<std::string> menus;
    std::vector<long> shown;
    int spinnerStops = 0;
    bool volumeEnabled = false;
};

TEST(WNAppDelegateSpeakers, ControlServicesFillTheSpeakerMenu) {
    WNAppDelegate::initialize();
    // The stored view mode is set before the delegate wakes, and the port is later expected to
    // have been shown exactly that tag, 1.
    platform::Preferences::standard().set("mainWindowViewMode", 1);
    RecordingPort port;
    FakeServiceDiscovery discovery;
    WNAppDelegate d(port, discovery);
    std::string error;
    // Waking has to succeed before discovery is started, otherwise there would be nothing to route
    // the services to.
    ASSERT_TRUE(d.awakeFromNib(&error)) << error;
    d.startPeerDiscoveryIfNeeded();
    const std::string type = kWNControlServiceName;
    // The own service is recognised by the delegate's local service ID. Its record is set before
    // it resolves, so the title is there when the list needs it.
    auto own = discovery.found(type, d.localServiceID());
    own->setTXTRecord(txt("Mine", false));
    discovery.resolveSucceeds(d.localServiceID(), {});
    auto peer = discovery.found(type, "PEER");
    peer->setTXTRecord(txt("Other", true));
    discovery.resolveSucceeds("PEER", {});
    // Mine is listed and selected even though its record says that it is not offered, while Other
    // is listed because it is.
    EXPECT_EQ(port.menus.back(), "speakers: Mine*, Other");
    EXPECT_EQ(port.shown, (std::vector<long>{1}));
    EXPECT_EQ(port.spinnerStops, 1);
    EXPECT_TRUE(port.volumeEnabled);
    // The removal passes through the delegate as well and takes the peer from both the menu and
    // the list.
    discovery.removed(type, "PEER");
    EXPECT_EQ(port.menus.back(), "speakers: Mine*");
    EXPECT_EQ(d.speakerList().foundSpeakers().size(), 1u);
    // The preferences are shared by the whole process, so the key is taken out again for the tests
    // that follow.
    platform::Preferences::standard().remove("mainWindowViewMode");
}

}  // namespace
