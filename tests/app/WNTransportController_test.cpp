/*
 * Checks how playback records from a speaker become button states, texts and sliders, and how user
 * actions become requests to the selected speaker. The first tests call static functions on JSON
 * records and need no controller. The others feed records to a controller and read its output in
 * two places: the views collected by FakePort and the requests received by a loopback server. The
 * controller keeps the last accepted record, and the next action or comparison depends on it, so
 * the order of calls within a test matters.
 */
#include "app/WNTransportController.h"

#include <gtest/gtest.h>

#include <limits>

#include "SpeakerTestSupport.h"
#include "app/WNNotifications.h"
#include "app/WNUserInterfacePort.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;
using Menu = WNTransportController::MenuAction;
using Play = WNTransportViewState::PlayButton;

TEST(WNTransportRecords, TimeInfoString) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // Null leaves the key out of the record, which is a different input from a value of 0 or
        // of the wrong type.
        json position, duration;
        std::string text;
    };
    // Times are cut to whole seconds and minutes are not carried into hours: 65.9 gives 1:05,
    // 200.5 gives 3:20, and 7322 is 122 minutes and 2 seconds. Zero, negative, infinite, missing
    // or non-numeric values give an empty text, as does 1e300, which is finite but far too large.
    const std::vector<Case> cases = {
        {65.9, 200.5, "1:05 / 3:20"},
        {59.99, 60.5, "0:59 / 1:00"},
        {3600, 7322, "60:00 / 122:02"},
        {10, 0, ""},
        {0, 10, ""},
        {10, nullptr, ""},
        {1e300, 200, ""},
        {10, inf, ""},
        {-5, 200, ""},
        {"10", 200, ""},
    };
    for (const auto& c : cases) {
        json record = json::object();
        if (!c.position.is_null()) record["currentTime"] = c.position;
        if (!c.duration.is_null()) record["duration"] = c.duration;
        EXPECT_EQ(WNTransportController::timeInfoString(record), c.text) << record.dump();
    }
    EXPECT_EQ(WNTransportController::timeInfoString(json::array()), "");
}

TEST(WNTransportRecords, ButtonsAndMenuItems) {
    // state x hasNextSong -> play button, previous, next button, next menu item,
    // previous menu item.
    struct Case {
        json state, hasNext;
        Play play;
        bool previous, nextButton, nextItem, previousItem;
    };
    // When not idle, the next button stays on unless hasNextSong is false, while the next menu
    // item needs it to be true. When idle, both need true, and previous is off in both places. An
    // unknown state leaves the play button alone and otherwise counts as not idle.
    const std::vector<Case> cases = {
        {"idle", nullptr, Play::play, false, false, false, false},
        {"idle", true, Play::play, false, true, true, false},
        {"play", nullptr, Play::pause, true, true, false, true},  // an AirPlay record
        {"play", false, Play::pause, true, false, false, true},
        {"play", true, Play::pause, true, true, true, true},
        {"pause", false, Play::play, true, false, false, true},
        {"bogus", nullptr, Play::unchanged, true, true, false, true},
        {nullptr, nullptr, Play::unchanged, true, true, false, true},
        {7, "yes", Play::unchanged, true, true, false, true},  // wrong types count as absent
    };
    for (const auto& c : cases) {
        json record = json::object();
        if (!c.state.is_null()) record["state"] = c.state;
        if (!c.hasNext.is_null()) record["hasNextSong"] = c.hasNext;
        for (bool hasSongs : {false, true}) {
            auto view = WNTransportController::buttonsForRecord(record, hasSongs);
            EXPECT_EQ(view.playButton, c.play) << record.dump();
            // The presence of songs decides enabling only when the button would start playback; in
            // the other states the view gives no value for it.
            if (c.play == Play::play) {
                EXPECT_EQ(view.playButtonEnabled, hasSongs) << record.dump();
            } else {
                EXPECT_FALSE(view.playButtonEnabled) << "left unchanged: " << record.dump();
            }
            EXPECT_EQ(view.previousButtonEnabled, c.previous) << record.dump();
            EXPECT_EQ(view.nextButtonEnabled, c.nextButton) << record.dump();
        }
        EXPECT_EQ(WNTransportController::menuItemEnabled(Menu::nextSong, &record), c.nextItem)
            << record.dump();
        EXPECT_EQ(WNTransportController::menuItemEnabled(Menu::previousSong, &record),
                  c.previousItem)
            << record.dump();
        EXPECT_TRUE(WNTransportController::menuItemEnabled(Menu::pause, &record));
    }
    // No record yet.
    EXPECT_FALSE(WNTransportController::menuItemEnabled(Menu::nextSong, nullptr));
    EXPECT_TRUE(WNTransportController::menuItemEnabled(Menu::previousSong, nullptr));
    EXPECT_TRUE(WNTransportController::menuItemEnabled(Menu::other, nullptr));
    EXPECT_TRUE(WNTransportController::buttonsForRecord({{"shuffle", true}}, true).shuffleActive);
    EXPECT_FALSE(WNTransportController::buttonsForRecord({{"shuffle", 1}}, true).shuffleActive);
}

TEST(WNTransportRecords, NewTitleRuleAndOriginText) {
    json first = {{"title", "One"}, {"origin", "Bob"}};
    json same = {{"title", "One"}, {"origin", "Carol"}};
    json byCarol = {{"title", "Two"}, {"origin", "Carol"}};
    json byMe = {{"title", "Two"}, {"origin", "Me"}};
    json noOrigin = {{"title", "Two"}};
    json noTitle = {{"state", "idle"}};
    std::optional<std::string> me = "Me";
    // An announcement needs two records with different titles, the later one not started under the
    // own name. One to Two by Carol or with no origin qualifies; by Me it does not, unless there
    // is no own name to compare with. A missing title on either side gives none.
    EXPECT_FALSE(WNTransportController::isNewTitle(nullptr, first, me)) << "first record";
    EXPECT_FALSE(WNTransportController::isNewTitle(&first, same, me));
    EXPECT_TRUE(WNTransportController::isNewTitle(&first, byCarol, me));
    EXPECT_FALSE(WNTransportController::isNewTitle(&first, byMe, me));
    EXPECT_TRUE(WNTransportController::isNewTitle(&first, noOrigin, me));
    EXPECT_TRUE(WNTransportController::isNewTitle(&first, byMe, std::nullopt));
    EXPECT_FALSE(WNTransportController::isNewTitle(&noTitle, byCarol, me));
    EXPECT_FALSE(WNTransportController::isNewTitle(&first, noTitle, me));

    EXPECT_EQ(WNTransportController::songOriginInfo(first), "Song started by: Bob");
    EXPECT_FALSE(WNTransportController::songOriginInfo({{"origin", ""}}));
    EXPECT_FALSE(WNTransportController::songOriginInfo({{"origin", 3}}));
    EXPECT_FALSE(WNTransportController::songOriginInfo(noTitle));
}

class FakePort : public WNUserInterfacePort {
  public:
    void transportDidChange(const WNTransportViewState& state) override { views.push_back(state); }
    bool isMouseButtonDownWhileActive() override { return mouseDown; }
    // Answers with the prepared selection whatever the mode and notes the mode, so a test can see
    // both that the controller asked and what it passed.
    std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs(long mode) override {
        askedModes.push_back(mode);
        return selection;
    }
    std::vector<WNTransportViewState> views;
    std::vector<long> askedModes;
    std::vector<std::shared_ptr<Song>> selection;
    bool mouseDown = false;
};

// A list whose own speaker ("Me") and selected peer ("Peer") answer on
// loopback servers; records are handed to the controller directly.
class WNTransportControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        list.selectItemAtIndex(2);  // Me, Peer
        peer = list.selectedSpeaker();
        ASSERT_EQ(peer->title(), "Peer");
        // Polls of the selected speaker are not what these tests look at.
        peer->enableStateUpdates(false);
    }
    // The requests of the peer other than its state polls.
    std::vector<wntest::LoopbackHttpServer::Request> commands() const {
        std::vector<wntest::LoopbackHttpServer::Request> out;
        for (const auto& r : peerServer.requests())
            if (r.method != "GET") out.push_back(r);
        return out;
    }
    // Requests arrive asynchronously, so the main loop runs until at least n commands are there.
    // The total includes those of earlier steps in the same test.
    bool waitForCommands(size_t n) {
        return wntest::runMainUntil([&] { return commands().size() >= n; });
    }

    // Declaration order matters: the two references below point into speakers, and transport uses
    // list, port and hasSongs, so all of these are built before it and destroyed after it.
    wntest::TwoSpeakerList speakers;
    wntest::LoopbackHttpServer& peerServer = speakers.peerServer;
    WNSpeakerList& list = speakers.list;
    FakePort port;
    bool hasSongs = true;
    WNTransportController transport{list, port, [this] { return hasSongs; }};
    WNSpeakerRef peer;
};

TEST_F(WNTransportControllerTest, PlayPauseFollowsTheLastState) {
    wntest::LogCapture log;
    // No record yet, so the call only logs. That the first command below is PAUSE shows that
    // nothing was sent here.
    transport.pause();
    EXPECT_TRUE(log.contains("Oops! Unknown player state"));

    transport.receiveSpeakerState(peer, {{"state", "play"}});
    transport.pause();
    ASSERT_TRUE(waitForCommands(1));
    transport.receiveSpeakerState(peer, {{"state", "pause"}});
    transport.pause();
    ASSERT_TRUE(waitForCommands(2));

    // The name becomes the origin parameter. The space must arrive as %20 and the ampersand as
    // %26, since a bare ampersand would end the parameter after Tom.
    platform::Preferences::standard().set("libraryName", "Tom & Jerry");
    platform::Preferences::standard().set("mainWindowViewMode", 2);
    auto proxy = std::make_shared<Song>();
    proxy->setArtist("tone artist");
    proxy->setAlbum("tone album");
    proxy->setTitle("a440");
    port.selection = {proxy};
    // Idle turns the same action into a start: the controller asks the port for the selected songs
    // of view mode 2 and sends them as a new playlist.
    transport.receiveSpeakerState(peer, {{"state", "idle"}});
    transport.pause();
    ASSERT_TRUE(waitForCommands(3));
    auto sent = commands();
    EXPECT_EQ(sent[0].method, "PAUSE");
    EXPECT_EQ(sent[1].method, "RESUME");
    EXPECT_EQ(sent[2].method, "PUT");
    EXPECT_EQ(sent[2].target, "/playlist?origin=Tom%20%26%20Jerry");
    EXPECT_EQ(json::parse(sent[2].body), json::array({proxy->proxyDictionary()}));
    EXPECT_EQ(port.askedModes, (std::vector<long>{2}));

    // A stored view mode that names no view: nothing is sent.
    platform::Preferences::standard().set("mainWindowViewMode", 7);
    // Nothing to wait for here; the proof comes later, when the fourth command turns out to be the
    // shuffle request.
    transport.pause();
    platform::Preferences::standard().remove("mainWindowViewMode");
    platform::Preferences::standard().remove("libraryName");

    // The action sends the opposite of the last record, here false. Without a shuffle key the mode
    // counts as off, so the second call sends true.
    transport.receiveSpeakerState(peer, {{"state", "play"}, {"shuffle", true}});
    transport.shuffleModeAction();
    ASSERT_TRUE(waitForCommands(4));
    transport.receiveSpeakerState(peer, {{"state", "play"}});
    transport.shuffleModeAction();
    ASSERT_TRUE(waitForCommands(5));
    transport.volumeSliderAction(1.5f);
    ASSERT_TRUE(waitForCommands(6));
    sent = commands();
    EXPECT_EQ(sent[3].body, R"({"shuffle":false})");
    EXPECT_EQ(sent[4].body, R"({"shuffle":true})");
    EXPECT_EQ(json::parse(sent[5].body), json({{"volume", 1.0}})) << "clamped";
}

TEST_F(WNTransportControllerTest, RecordsOfTheSelectedSpeakerDriveTheView) {
    wntest::NotificationRecorder titles(kWNNewTitleNotification);
    auto own = list.ownSpeaker();
    ASSERT_TRUE(own);
    // A record of another speaker is ignored.
    transport.receiveSpeakerState(own, {{"state", "play"}, {"title", "X"}});
    // Neither stored nor shown, so the next record still counts as the first one.
    EXPECT_FALSE(transport.lastReceivedSpeakerState());
    EXPECT_TRUE(port.views.empty());

    // One record gives one view. The volume 3 is cut to 1, and position and duration keep their
    // fractions for the slider while the text drops them.
    transport.receiveSpeakerState(peer, {{"state", "play"},
                                         {"title", "One"},
                                         {"artistAndAlbum", "A - B"},
                                         {"currentTime", 65.9},
                                         {"duration", 200.5},
                                         {"volume", 3},
                                         {"origin", "Carol"}});
    ASSERT_EQ(port.views.size(), 1u);
    auto v = port.views.back();
    EXPECT_EQ(v.timeInfo, "1:05 / 3:20");
    EXPECT_EQ(v.title, "One");
    EXPECT_EQ(v.artistAndAlbum, "A - B");
    EXPECT_EQ(v.songOriginInfo, "Song started by: Carol");
    EXPECT_EQ(v.volume, 1.0f);
    EXPECT_EQ(v.position, 65.9f);
    EXPECT_EQ(v.duration, 200.5f);
    EXPECT_TRUE(v.positionSliderEnabled);
    EXPECT_EQ(v.playButtonEnabled, true) << "a speaker found playing can be paused at once";
    EXPECT_EQ((*transport.lastReceivedSpeakerState())["timeInfoString"], "1:05 / 3:20");
    EXPECT_TRUE(titles.notes.empty()) << "the first record is never a new title";

    // Started by this instance's own library: no announcement.
    transport.receiveSpeakerState(peer, {{"state", "play"}, {"title", "Two"}, {"origin", "Me"}});
    EXPECT_TRUE(titles.notes.empty());
    // Another library's new title is announced with the record.
    transport.receiveSpeakerState(peer,
                                  {{"state", "play"}, {"title", "Three"}, {"origin", "Carol"}});
    ASSERT_EQ(titles.notes.size(), 1u);
    EXPECT_EQ(titles.notes[0].userInfo["title"], "Three");

    // While the user holds the mouse: sliders stay, no announcement, but the
    // texts and buttons follow.
    port.mouseDown = true;
    transport.receiveSpeakerState(peer, {{"state", "pause"},
                                         {"title", "Four"},
                                         {"origin", "Carol"},
                                         {"currentTime", 5},
                                         {"duration", 60},
                                         {"volume", 0.2}});
    v = port.views.back();
    EXPECT_FALSE(v.slidersFollow);
    // Empty values give the port nothing to set on the sliders, although the record holds a volume
    // of 0.2 and a position of 5.
    EXPECT_FALSE(v.volume);
    EXPECT_FALSE(v.position);
    EXPECT_EQ(v.timeInfo, "0:05 / 1:00");
    EXPECT_EQ(v.playButton, Play::play);
    EXPECT_EQ(titles.notes.size(), 1u);
    port.mouseDown = false;

    // Idle: the position slider shows 0 of 0, disabled; the play button is
    // enabled by whether there are songs, and "play" leaves it as it was.
    hasSongs = false;
    transport.receiveSpeakerState(peer, {{"state", "idle"}, {"currentTime", 5}});
    v = port.views.back();
    EXPECT_EQ(v.position, 0.0f);
    EXPECT_EQ(v.duration, 0.0f);
    EXPECT_FALSE(v.positionSliderEnabled);
    EXPECT_EQ(v.playButtonEnabled, false);
    hasSongs = true;
    // hasSongs is true again, yet the button stays off: a playing record does not ask for it, and
    // the controller carries the value over from the idle record.
    transport.receiveSpeakerState(peer, {{"state", "play"}});
    EXPECT_EQ(port.views.back().playButtonEnabled, false);

    // The now-playing questions.
    transport.receiveSpeakerState(
        peer, {{"artist", "Tone Artist"}, {"album", "Tone Album"}, {"title", "A440"}});
    Song song;
    song.setArtist("tone artist");
    song.setAlbum("TONE ALBUM");
    song.setTitle("a440");
    // Artist, album and title are compared without regard to case; a different title alone is
    // enough for a no.
    EXPECT_TRUE(transport.songIsBeingPlayedOnSelectedSpeaker(song));
    song.setTitle("e660");
    EXPECT_FALSE(transport.songIsBeingPlayedOnSelectedSpeaker(song));
    auto proxy = transport.playingSongProxy();
    EXPECT_EQ(proxy->artist(), "Tone Artist");
    EXPECT_EQ(proxy->title(), "A440");
}

TEST_F(WNTransportControllerTest, TheNotificationOfTheSelectedSpeakerOnly) {
    platform::Notification n{
        kWNSpeakerStateUpdateNotification, peer, {{"state", {{"title", "T"}}}}};
    transport.handleReceivedSpeakerState(n);
    ASSERT_TRUE(transport.lastReceivedSpeakerState());
    EXPECT_EQ((*transport.lastReceivedSpeakerState())["title"], "T");
    // A state that is no object, user info that is no object, and user info without a state are
    // dropped: the stored title and the number of views must stay as the first notification left
    // them.
    for (const json& info : {json{{"state", json::array()}}, json::array(), json{{"x", 1}}}) {
        transport.handleReceivedSpeakerState({kWNSpeakerStateUpdateNotification, peer, info});
    }
    transport.handleReceivedSpeakerState(
        {kWNSpeakerStateUpdateNotification, list.ownSpeaker(), {{"state", {{"title", "Own"}}}}});
    EXPECT_EQ((*transport.lastReceivedSpeakerState())["title"], "T");
    EXPECT_EQ(port.views.size(), 1u);
}

TEST_F(WNTransportControllerTest, TheDraggedPositionSetsThePositionText) {
    // No record yet: nothing to show.
    transport.updateSpeakerStateTimeInfoStringToNewTime(30);
    EXPECT_TRUE(port.views.empty());
    EXPECT_FALSE(transport.lastReceivedSpeakerState());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The record's position and duration, the position dragged to -> the
    // text then (unchanged: no view sent).
    struct Case {
        json position, duration;
        float dragged;
        std::optional<std::string> text;
    };
    // A usable drag replaces the position and keeps the duration: 125 of 200 gives 2:05 / 3:20,
    // even though the record's own position of 0 has no text. A drag to zero, below zero or to NaN
    // changes nothing, and neither does a duration that is zero, missing or a string.
    const std::vector<Case> cases = {
        {5, 200.5, 65.9f, "1:05 / 3:20"},
        {5, 60.5, 59.99f, "0:59 / 1:00"},
        {0, 200, 125, "2:05 / 3:20"},  // from the start of the song
        {5, 200, 0, {}},
        {5, 200, -3, {}},
        {5, 200, nan, {}},
        {5, 0, 30, {}},
        {5, nullptr, 30, {}},
        {5, "200", 30, {}},
    };
    for (const auto& c : cases) {
        json record = {{"state", "pause"}, {"title", "One"}, {"currentTime", c.position}};
        if (!c.duration.is_null()) record["duration"] = c.duration;
        SCOPED_TRACE(record.dump() + " dragged to " + std::to_string(c.dragged));
        transport.receiveSpeakerState(peer, record);
        // The key is present even when the text is empty, as for a position of 0; at() would throw
        // otherwise.
        std::string before = transport.lastReceivedSpeakerState()->at("timeInfoString");
        size_t views = port.views.size();
        // Held only around the drag call, because a held button would also keep the sliders from
        // following the records received before and after.
        port.mouseDown = true;  // the user holds the slider
        transport.updateSpeakerStateTimeInfoStringToNewTime(c.dragged);
        port.mouseDown = false;
        EXPECT_EQ(transport.lastReceivedSpeakerState()->at("timeInfoString"),
                  c.text.value_or(before));
        if (!c.text) {
            EXPECT_EQ(port.views.size(), views);
            continue;
        }
        ASSERT_EQ(port.views.size(), views + 1);
        const auto& v = port.views.back();
        EXPECT_EQ(v.timeInfo, *c.text);
        EXPECT_FALSE(v.slidersFollow) << "the slider is the user's";
        EXPECT_EQ(v.title, "One");
        EXPECT_EQ(v.playButton, Play::play);
        // The next record from the speaker takes over again.
        transport.receiveSpeakerState(peer, record);
        EXPECT_EQ(transport.lastReceivedSpeakerState()->at("timeInfoString"), before);
    }
}

TEST_F(WNTransportControllerTest, ThePlaylistSentHandlerRunsAfterEachPlaylistSent) {
    int sent = 0;
    transport.setPlaylistSentHandler([&] { ++sent; });
    auto proxy = std::make_shared<Song>();
    proxy->setArtist("tone artist");
    proxy->setAlbum("tone album");
    proxy->setTitle("a440");
    transport.sendPutPlaylistRequestForSongProxies({proxy});
    // Checked before waiting for the server: the handler runs within the call, not when the
    // request arrives or is answered.
    EXPECT_EQ(sent, 1);
    ASSERT_TRUE(waitForCommands(1));
    EXPECT_EQ(commands()[0].method, "PUT");
    // Nothing to send: nothing sent, no handler.
    transport.sendPutPlaylistRequestForSongProxies({});
    transport.sendPutPlaylistRequestForSongProxies({nullptr});
    EXPECT_EQ(sent, 1);
}

}  // namespace
