// The window's speaker pop-up and transport, driven by the core's speaker
// list and transport model: speakers are control services on loopback
// servers that record what they are asked; the selected one's state records
// are handed to the model as its poll would.
#include "ui/window/WNTransportView.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMenu>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QtTest/QTest>

#include "OrvelDB/QXKit/QXLogger.h"
#include "UiHarness.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNPlaylistTarget.h"
#include "app/WNSpeakerList.h"
#include "app/WNTransportController.h"
#include "platform/NetService.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"
#include "ui/WNImages.h"
#include "ui/WNQtUserInterface.h"
#include "ui/controls/WNImageButton.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNProgressSlider.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/controls/WNVolumeSlider.h"
#include "ui/songlist/WNListViewController.h"
#include "ui/songlist/WNTableView.h"
#include "ui/views/WNCollectionViews.h"
#include "ui/window/WNTrayMenu.h"
#include "ui/window/WNWindow.h"

namespace {

using json = nlohmann::json;
using Server = wntest::LoopbackHttpServer;

// Every request gets the same idle record, polls and commands alike. What the tests check is the
// list of requests the server keeps.
Server::Reply idleReply(const Server::Request&) {
    Server::Reply r;
    r.body = R"({"state":"idle"})";
    return r;
}

// A resolved control service at 127.0.0.1:port.
platform::NetServiceRef controlService(const std::string& name, int port, const std::string& title,
                                       bool offered) {
    auto s = std::make_shared<platform::NetService>(name, std::string(kWNControlServiceName) + ".",
                                                    "local.");
    // Socket addresses hold the IP in network byte order, hence htonl() on the host-order
    // constant.
    s->setAddresses(
        {{platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)), 1}});
    s->setPort(static_cast<uint16_t>(port));
    // TXT records carry text, so the flag travels as "1" or "0". With "0" the service is found but
    // stays out of the pop-up, as the "Cellar" speaker shows.
    s->setTXTRecord({{"libraryName", title}, {"isAvailableAsSpeaker", offered ? "1" : "0"}});
    return s;
}

// Tells the window of the list's changes, as the application delegate does.
class MenuForwarder : public WNSpeakerListDelegate {
  public:
    explicit MenuForwarder(WNUserInterfacePort& ui) : ui_(ui) {}
    // Titles, selected index and volume flag are read from the list together, so the index always
    // belongs to the titles sent with it.
    void speakerListDidChange(WNSpeakerList& list) override {
        ui_.speakerMenuDidChange(list.menuTitles(), list.selectedIndex(),
                                 list.isVolumeSliderEnabled());
    }

  private:
    WNUserInterfacePort& ui_;
};

// Reads every entry, the "Speakers:" header at index 0 included, so positions here are the ones
// the pop-up's signals use.
QStringList popupTitles(const WNPopupButton& popup) {
    QStringList titles;
    for (int i = 0; i < popup.count(); ++i) titles << popup.itemText(i);
    return titles;
}

// Joins a real window to a real speaker list and transport model, with loopback servers as
// speakers. The order of the members matters: the transport goes first at destruction, then the
// list, then the view and the window it reports to, and the servers last.
class WNTransportViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The mouse-down guard reads this state, which is the application's.
        ASSERT_EQ(QGuiApplication::mouseButtons(), Qt::NoButton) << "a button left held";
        // The view, its core and the delegate are connected before any speaker is found, so the
        // first changes of the list already reach the pop-up.
        ui.setTransportView(&view);
        view.setCore(&list, &transport);
        list.setDelegate(&forwarder);
        // Must come before the services are found: this ID is how the list recognises "OWN" as its
        // own speaker, which it then selects.
        list.setLocalServiceID("OWN");
        list.foundControlService(controlService("OWN", ownServer.port(), "Me", true));
        list.foundControlService(controlService("PEER", peerServer.port(), "Office", true));
    }
    void TearDown() override {
        for (const auto& s : list.foundSpeakers()) s->invalidate();
        // A state poll still under way must not outlive the list, the
        // window and the servers it reports to.
        platform::globalQueue().waitIdle();
    }
    // Selects the peer, whose records the tests then hand in.
    WNSpeakerRef selectPeer() {
        // Index 2 because the header takes 0 and the sorted titles follow: Me at 1, Office at 2.
        list.selectItemAtIndex(2);  // Me, Office
        auto peer = list.selectedSpeaker();
        // Its polls are not what the tests look at.
        peer->enableStateUpdates(false);
        // From here the peer's state changes through receiveSpeakerState() in the test, not
        // through idle answers from the server that could overwrite it.
        return peer;
    }
    // The peer's requests other than state polls.
    std::vector<Server::Request> commands() const {
        // State polls are GET requests, while the commands use other methods, so the method is
        // enough to tell them apart. One poll may have gone out before selectPeer() switched them
        // off.
        std::vector<Server::Request> out;
        for (const auto& r : peerServer.requests())
            if (r.method != "GET") out.push_back(r);
        return out;
    }
    // Requests leave asynchronously, so the Qt loop runs until at least n have come in. Tests that
    // wait after each action can rely on the order of the commands.
    bool waitForCommands(size_t n) {
        return UiHarness::runQtUntil([&] { return commands().size() >= n; });
    }

    Server ownServer{idleReply, true};
    Server peerServer{idleReply, true};
    WNWindow window;
    WNQtUserInterface ui{window};
    WNTransportView view{window};
    MenuForwarder forwarder{ui};
    WNSpeakerList list;
    // Read through the transport's lambda at each call, so a test may change it between two
    // records.
    bool hasSongs = true;
    WNTransportController transport{list, ui, [this] { return hasSongs; }};
};

TEST_F(WNTransportViewTest, SpeakerPopupFollowsTheListAndHandsTheChoiceBack) {
    WNPopupButton* popup = window.findChild<WNPopupButton*>("controlServicesPopup");
    ASSERT_TRUE(popup);
    // Captures the log at the level on which the speaker list is reported, before the speakers
    // that the expected line names are added.
    wntest::LogCapture log;
    QXSetLogLevel(1);
    Server secondOffice{idleReply, true};
    Server atticServer{idleReply, true};
    Server hiddenServer{idleReply, true};
    // Shares the title "Office" with the fixture's peer but has another service name, which forces
    // the list to make the title unique.
    list.foundControlService(controlService("PEER2", secondOffice.port(), "Office", true));
    list.foundControlService(controlService("ATTIC", atticServer.port(), "attic", true));
    list.foundControlService(controlService("HIDDEN", hiddenServer.port(), "Cellar", false));
    EXPECT_EQ(popupTitles(*popup),
              (QStringList{"Speakers:", "attic", "Me", "Office", "Office (1)"}))
        << "sorted ignoring case, titles unique, a speaker not offered absent";
    // The run's log tells the same, as without a window.
    QXLoggerResetForTesting();
    // The star marks the selected speaker, and the header is not part of the line.
    EXPECT_TRUE(log.contains("speakers: attic, Me*, Office, Office (1)"));
    auto* items = qobject_cast<QStandardItemModel*>(popup->model());
    ASSERT_TRUE(items);
    EXPECT_FALSE(items->item(0)->isEnabled()) << "the header cannot be chosen";
    // With the header at 0 and "attic" sorted in at 1, the own speaker has moved from index 1 to
    // 2. The selection follows the speaker, not the position.
    EXPECT_EQ(popup->currentIndex(), 2) << "the own speaker is selected when it appears";
    EXPECT_TRUE(window.volumeSlider()->isEnabled());

    // The user's choice goes to the list, which moves the polling.
    emit popup->activated(4);
    // Entry 4 counts the header: attic 1, Me 2, Office 3, Office (1) 4. The choice must therefore
    // resolve to PEER2 and not to the other speaker titled "Office".
    ASSERT_TRUE(list.selectedSpeaker());
    EXPECT_EQ(list.selectedSpeaker()->netService()->name(), "PEER2");
    EXPECT_TRUE(list.selectedSpeaker()->doSendStateUpdates());
    EXPECT_FALSE(list.ownSpeaker()->doSendStateUpdates());
    EXPECT_EQ(popup->currentIndex(), 4);
    EXPECT_EQ(popup->currentText(), "Office (1)");

    // The selected speaker vanishes: the own one is selected again.
    list.removedControlService(controlService("PEER2", secondOffice.port(), "Office", true));
    // The removal was announced with a newly built service object, so the list matches by what the
    // service says of itself, not by pointer.
    EXPECT_EQ(popupTitles(*popup), (QStringList{"Speakers:", "attic", "Me", "Office"}));
    EXPECT_EQ(popup->currentText(), "Me");
    EXPECT_EQ(list.selectedSpeaker(), list.ownSpeaker());

    // Menus as the list reports them: the volume slider needs a selected
    // speaker that takes volume requests (an AirPlay device does not).
    struct Case {
        std::optional<size_t> selected;
        bool volumeWorks;
        int shownIndex;
        bool sliderEnabled;
    };
    const std::vector<std::string> titles = {"Speakers:", "Kitchen", "Me"};
    // Four menus for three titles: no selection shows the header with the slider off; index 2
    // without volume support shows the entry, slider off; index 1 with support turns the slider
    // on; index 7 lies past the last title and is treated like no selection.
    for (const Case& c : {Case{std::nullopt, true, 0, false}, Case{2, false, 2, false},
                          Case{1, true, 1, true}, Case{7, true, 0, false}}) {
        view.speakerMenuDidChange(titles, c.selected, c.volumeWorks);
        EXPECT_EQ(popup->currentIndex(), c.shownIndex);
        EXPECT_EQ(window.volumeSlider()->isEnabled(), c.sliderEnabled)
            << c.selected.value_or(99) << " " << c.volumeWorks;
    }
    // The loop changed the pop-up's current entry without going through the list. Had the rebuild
    // reported it as a choice, the list would now have another selection.
    EXPECT_EQ(list.selectedSpeaker(), list.ownSpeaker())
        << "rebuilding the pop-up is not a choice of the user";
    // The three extra servers are locals and are gone before TearDown runs, so the speakers that
    // refer to them are invalidated here.
    for (const auto& s : list.foundSpeakers()) s->invalidate();
}

TEST_F(WNTransportViewTest, ButtonsMenuItemsAndTextsFollowTheRecords) {
    auto peer = selectPeer();
    WNImageButton* play = window.playPauseButton();
    QMenu* controls = view.controlsMenu();
    ASSERT_TRUE(controls);
    // Looks an action up by object name and gives null if there is none. The three names used in
    // the loop are asserted once, right below.
    auto item = [&](const char* name) { return controls->findChild<QAction*>(name); };
    ASSERT_TRUE(item("nextMenuItem") && item("previousMenuItem") && item("playPauseMenuItem"));
    // Before any record: Next is off in the menu, Previous and Play/Pause on.
    emit controls->aboutToShow();
    // Emitting aboutToShow() stands for opening the menu, which is when its items take up the
    // current state. The tests emit it again after every record they want to see in the menu.
    EXPECT_FALSE(item("nextMenuItem")->isEnabled());
    EXPECT_TRUE(item("previousMenuItem")->isEnabled());

    // In order: "bogus" leaves the play button as the case before left it.
    struct Case {
        // One record together with what it must lead to. The play button and the menu's items are
        // listed apart because they follow different rules.
        json record;
        bool hasSongs;
        const char* playImage;
        bool playEnabled, previous, next, nextItem, previousItem;
        const char* shuffleImage;
    };
    // Songs matter while nothing plays: idle with songs enables Play, idle or paused without them
    // disables it, yet a playing speaker can be paused without any songs here. Previous is off
    // just for idle. The shuffle image is active for true; a missing flag and the text "yes" both
    // give the disabled image.
    const std::vector<Case> cases = {
        {{{"state", "idle"}},
         false,
         "Play.png",
         false,
         false,
         false,
         false,
         false,
         "shuffle-disabled.png"},
        {{{"state", "idle"}, {"hasNextSong", true}},
         true,
         "Play.png",
         true,
         false,
         true,
         true,
         false,
         "shuffle-disabled.png"},
        {{{"state", "play"}, {"hasNextSong", false}, {"shuffle", true}},
         false,
         "Pause.png",
         true,
         true,
         false,
         false,
         true,
         "shuffle-active.png"},
        // An AirPlay device reports no "hasNextSong": the button works, the
        // menu item does not.
        {{{"state", "play"}},
         true,
         "Pause.png",
         true,
         true,
         true,
         false,
         true,
         "shuffle-disabled.png"},
        {{{"state", "bogus"}, {"hasNextSong", true}},
         true,
         "Pause.png",
         true,
         true,
         true,
         true,
         true,
         "shuffle-disabled.png"},
        {{{"state", "pause"}, {"hasNextSong", true}, {"shuffle", "yes"}},
         false,
         "Play.png",
         false,
         true,
         true,
         true,
         true,
         "shuffle-disabled.png"},
    };
    for (const Case& c : cases) {
        // Set before the record is handed in, because the transport asks for it through its
        // callback and not from the record.
        hasSongs = c.hasSongs;
        transport.receiveSpeakerState(peer, c.record);
        emit controls->aboutToShow();
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(play->imageName(), c.playImage);
        EXPECT_EQ(play->isEnabled(), c.playEnabled);
        EXPECT_EQ(window.previousButton()->isEnabled(), c.previous);
        EXPECT_EQ(window.nextButton()->isEnabled(), c.next);
        EXPECT_EQ(window.shuffleModeButton()->imageName(), c.shuffleImage);
        // Holds for all the cases, also for those in which the window's own play button is
        // disabled.
        EXPECT_TRUE(item("playPauseMenuItem")->isEnabled());
        EXPECT_EQ(item("nextMenuItem")->isEnabled(), c.nextItem);
        EXPECT_EQ(item("previousMenuItem")->isEnabled(), c.previousItem);
    }

    // Texts, sliders and who started the song (shown as plain text).
    transport.receiveSpeakerState(peer, {{"state", "play"},
                                         {"title", "A Title"},
                                         {"artistAndAlbum", "Tone Artist - Tone Album"},
                                         {"currentTime", 65.9},
                                         {"duration", 200.5},
                                         {"volume", 0.25},
                                         {"origin", "<b>Bob</b>"}});
    EXPECT_EQ(window.titleLabel()->text(), "A Title");
    EXPECT_EQ(window.artistAndAlbumLabel()->text(), "Tone Artist - Tone Album");
    // Times are cut to whole seconds: 65.9 gives 65, shown as 1:05, and 200.5 gives 200, shown as
    // 3:20. The slider below keeps the fractions.
    EXPECT_EQ(window.timeInfoLabel()->text(), "1:05 / 3:20");
    // Tool tips can be rendered as rich text, so the name's "<" arrives as "&lt;" and the tag is
    // shown instead of making the name bold.
    EXPECT_TRUE(window.titleLabel()->toolTip().contains("Song started by: &lt;b&gt;Bob"))
        << window.titleLabel()->toolTip().toStdString();
    EXPECT_DOUBLE_EQ(window.volumeSlider()->value(), 0.25);
    EXPECT_FLOAT_EQ(window.progressSlider()->maximum(), 200.5f);
    EXPECT_FLOAT_EQ(window.progressSlider()->value(), 65.9f);
    EXPECT_TRUE(window.progressSlider()->isEnabled());

    // Idle: no texts, the position slider at 0 of 0 and disabled.
    transport.receiveSpeakerState(peer, {{"state", "idle"}, {"currentTime", 12}});
    // The idle record still carries a currentTime of 12. The state wins: neither the time text nor
    // the slider takes it up.
    EXPECT_EQ(window.titleLabel()->text(), "");
    EXPECT_EQ(window.timeInfoLabel()->text(), "");
    EXPECT_TRUE(window.titleLabel()->toolTip().isEmpty());
    EXPECT_EQ(window.progressSlider()->maximum(), 0.0);
    EXPECT_EQ(window.progressSlider()->value(), 0.0);
    EXPECT_FALSE(window.progressSlider()->isEnabled());
}

TEST_F(WNTransportViewTest, SlidersStayUnderAHeldMouseWhileTextsAndButtonsFollow) {
    auto peer = selectPeer();
    // The guard under test counts a held button while the application is active, so the window has
    // to be shown and active before the press.
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    transport.receiveSpeakerState(peer, {{"state", "play"},
                                         {"currentTime", 10},
                                         {"duration", 100},
                                         {"volume", 0.5},
                                         {"title", "One"}});
    WNVolumeSlider* volume = window.volumeSlider();
    QTest::mousePress(volume, Qt::LeftButton, Qt::NoModifier,
                      volume->knobRect().center().toPoint());
    ASSERT_TRUE(WNTransportView::isMouseButtonDownWhileActive());
    // Read after the press, since grabbing the knob may itself move the value a little from 0.5.
    double held = volume->value();
    transport.receiveSpeakerState(peer, {{"state", "pause"},
                                         {"currentTime", 70},
                                         {"duration", 90},
                                         {"volume", 0.9},
                                         {"title", "Two"}});
    EXPECT_EQ(volume->value(), held);
    // Makes sure the check before it means something: if the held value happened to be 0.9, an
    // applied record would look the same as an ignored one.
    EXPECT_NE(held, 0.9);
    // The guard covers both sliders, though the mouse holds the volume knob: position and maximum
    // stay at 10 of 100 from the first record.
    EXPECT_EQ(window.progressSlider()->value(), 10.0);
    EXPECT_EQ(window.progressSlider()->maximum(), 100.0);
    EXPECT_EQ(window.titleLabel()->text(), "Two");
    // The text already comes from the second record, 70 s as 1:10 and 90 s as 1:30, while the
    // slider next to it still shows the first.
    EXPECT_EQ(window.timeInfoLabel()->text(), "1:10 / 1:30");
    EXPECT_EQ(window.playPauseButton()->imageName(), "Play.png");

    QTest::mouseRelease(volume, Qt::LeftButton, Qt::NoModifier,
                        volume->knobRect().center().toPoint());
    EXPECT_FALSE(WNTransportView::isMouseButtonDownWhileActive());
    transport.receiveSpeakerState(
        peer, {{"state", "pause"}, {"currentTime", 71}, {"duration", 90}, {"volume", 0.9}});
    // Once the button is up the next record moves the sliders again, so a state that was passed
    // over is made good by the one after it.
    EXPECT_FLOAT_EQ(volume->value(), 0.9f);
    EXPECT_EQ(window.progressSlider()->value(), 71.0);
}

TEST_F(WNTransportViewTest, ButtonsSlidersAndMenuItemsReachTheSelectedSpeaker) {
    auto peer = selectPeer();
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    // Playing with a next song enables the buttons clicked below. The record has no shuffle flag,
    // so the click on shuffle has to ask for it to be turned on.
    transport.receiveSpeakerState(peer, {{"state", "play"},
                                         {"hasNextSong", true},
                                         {"currentTime", 10},
                                         {"duration", 100},
                                         {"volume", 0.5}});
    QTest::mouseClick(window.playPauseButton(), Qt::LeftButton);
    // Waiting after each action keeps the requests in the order of the clicks, and the indexes
    // into the list below depend on that.
    ASSERT_TRUE(waitForCommands(1));
    QTest::mouseClick(window.nextButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForCommands(2));
    QTest::mouseClick(window.previousButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForCommands(3));
    QTest::mouseClick(window.shuffleModeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForCommands(4));
    // The position: one request when the knob is let go, at its place.
    WNProgressSlider* position = window.progressSlider();
    QPoint knob = position->knobRect().center().toPoint();
    // The centre of the knob's travel is the middle of the range, so the drag should end near 50
    // of 100.
    QPoint end = position->knobTravelRect().center().toPoint();
    QTest::mousePress(position, Qt::LeftButton, Qt::NoModifier, knob);
    QTest::mouseMove(position, end);
    QTest::mouseRelease(position, Qt::LeftButton, Qt::NoModifier, end);
    ASSERT_TRUE(waitForCommands(5));
    window.volumeSlider()->setSliderToMaximum();
    ASSERT_TRUE(waitForCommands(6));
    view.controlsMenu()->findChild<QAction*>("nextMenuItem")->trigger();
    ASSERT_TRUE(waitForCommands(7));

    auto sent = commands();
    EXPECT_EQ(sent[0].method, "PAUSE");
    EXPECT_EQ(sent[1].method, "NEXT");
    EXPECT_EQ(sent[2].method, "PREV");
    EXPECT_EQ(sent[3].method, "PUT");
    EXPECT_EQ(json::parse(sent[3].body), json({{"shuffle", true}}));
    EXPECT_EQ(sent[4].method, "PUT");
    json moved = json::parse(sent[4].body);
    ASSERT_TRUE(moved.contains("currentTime")) << sent[4].body;
    // Compared with the slider's own value, so the request must carry the place where the knob was
    // let go. The wider margin of 2 below allows for whole-pixel mouse positions.
    EXPECT_NEAR(moved["currentTime"].get<double>(), position->value(), 0.01);
    EXPECT_NEAR(position->value(), 50.0, 2.0);
    EXPECT_EQ(json::parse(sent[5].body), json({{"volume", 1.0}}));
    EXPECT_EQ(sent[6].method, "NEXT");
    // Seven actions, seven requests: the drag sent nothing while it moved, and no control sent a
    // command twice.
    EXPECT_EQ(sent.size(), 7u);
}

TEST_F(WNTransportViewTest, EveryControlTakesTheClicksWhereItIsDrawn) {
    window.resize(960, 640);
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    // The first pass checks the full window, the second the mini one, entered by the zoom action
    // at its start. The same action after the loop switches back.
    for (bool mini : {false, true}) {
        if (mini) window.zoomAction()->trigger();
        for (QWidget* w : std::initializer_list<QWidget*>{
                 window.previousButton(), window.playPauseButton(), window.nextButton(),
                 window.shuffleModeButton(), window.volumeSlider(), window.progressSlider(),
                 window.controlServicesPopup(), window.titleLabel(),
                 window.artistAndAlbumLabel()}) {
            // childAt() gives the topmost child at a point in window coordinates. Getting the
            // control itself proves that no label or container lies over its centre and takes the
            // clicks.
            QPoint centre = w->mapTo(&window, w->rect().center());
            EXPECT_EQ(window.childAt(centre), w)
                << w->objectName().toStdString() << (mini ? " (mini)" : "");
        }
    }
    window.zoomAction()->trigger();
}

TEST_F(WNTransportViewTest, TrayMenuOpensWithTheSelectedSpeakersState) {
    // With false the object has its menu but no tray icon, so the test needs no system tray.
    WNTrayMenu tray(false);
    EXPECT_EQ(tray.trayIcon(), nullptr);
    EXPECT_EQ(tray.menu()->title(), "Wavenest Dock Menu");
    tray.setTransport(&transport);
    // The entries are brought up to date when the menu is about to show, so the signal is emitted
    // before the texts are read.
    auto titles = [&] {
        emit tray.menu()->aboutToShow();
        QStringList out;
        for (QAction* a : tray.menu()->actions()) out << a->text();
        return out;
    };
    EXPECT_EQ(titles(), (QStringList{"Next", "Previous"})) << "no state yet";
    auto peer = selectPeer();
    transport.receiveSpeakerState(peer, {{"state", "play"}, {"hasNextSong", true}});
    // A known state puts Pause or Play in front and moves Next to index 1, where the checks below
    // look for it.
    EXPECT_EQ(titles(), (QStringList{"Pause", "Next", "Previous"}));
    EXPECT_TRUE(tray.menu()->actions()[1]->isEnabled());
    tray.menu()->actions()[0]->trigger();
    ASSERT_TRUE(waitForCommands(1));
    EXPECT_EQ(commands()[0].method, "PAUSE");
    transport.receiveSpeakerState(peer, {{"state", "pause"}});
    EXPECT_EQ(titles(), (QStringList{"Play", "Next", "Previous"}));
    // The second record leaves out hasNextSong, and a missing flag counts as no next song: the
    // entry stays in the menu but is disabled.
    EXPECT_FALSE(tray.menu()->actions()[1]->isEnabled());
}

// The views' playlist target over the transport model.
class TransportTarget : public WNPlaylistTarget {
  public:
    explicit TransportTarget(WNTransportController& transport) : transport_(transport) {}
    void sendPutPlaylistRequestForSongProxies(
        const std::vector<std::shared_ptr<Song>>& proxies) override {
        transport_.sendPutPlaylistRequestForSongProxies(proxies);
    }
    // The song list asks this for its rows, so the now-playing mark follows the transport's latest
    // record without a copy of the state here.
    bool songIsBeingPlayedOnSelectedSpeaker(const Song& song) const override {
        return transport_.songIsBeingPlayedOnSelectedSpeaker(song);
    }

  private:
    WNTransportController& transport_;
};

// Counts the paintings of a widget.
class PaintCounter : public QObject {
  public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        // Returning false passes the event on, so the widget still paints while being counted.
        return false;
    }
};

TEST_F(WNTransportViewTest, ARecordRedrawsTheSongListsNowPlayingMark) {
    TransportTarget target(transport);
    // The database source gives null. The rows are set directly on the list controller below, so
    // the test does without a database.
    WNCollectionViews views(window, target, [] { return std::shared_ptr<ODBDatabase>(); }, {});
    ui.setCollectionViews(&views);
    auto song = [](const char* title) {
        auto s = std::make_shared<Song>();
        s->setArtist("Tone Artist");
        s->setAlbum("Tone Album");
        s->setTitle(title);
        return s;
    };
    views.listController().setSongs({song("A440"), song("E660")});
    window.resize(960, 640);
    // The song list must be the current page, because a hidden table gets no paint events to
    // count.
    window.tabView()->setCurrentIndex(WNWindow::kSongListPage);
    PaintCounter counter;
    // An item view paints in its viewport, so the filter goes there and not on the table.
    views.songTable().viewport()->installEventFilter(&counter);
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    auto marked = [&] {
        QStringList titles;
        QPixmap playing = WNImages::named("currentlyPlaying_19x19.png");
        auto* model = views.songTable().model();
        for (int row = 0; row < model->rowCount(); ++row) {
            // The mark is recognised by its cache key: copies of one QPixmap share it, so no
            // pixels need comparing. Rows without an image give a null pixmap, whose key differs
            // from the loaded one's.
            auto image = model->index(row, 0).data(Qt::DecorationRole).value<QPixmap>();
            if (image.cacheKey() == playing.cacheKey())
                titles << model->index(row, WNSongTableModel::kTitle).data().toString();
        }
        return titles;
    };
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return counter.paints > 0; }));
    EXPECT_TRUE(marked().isEmpty());

    auto peer = selectPeer();
    UiHarness::runQtUntil([] { return false; }, 50);  // what was pending is painted
    int before = counter.paints;
    transport.receiveSpeakerState(
        peer,
        {{"state", "play"}, {"artist", "tone artist"}, {"album", "TONE ALBUM"}, {"title", "e660"}});
    // marked() asks the model directly and so needs no repaint. The record names "e660" by "tone
    // artist", which shows that the match ignores case. The paint count is checked apart, since a
    // right model alone would leave the old mark on screen.
    EXPECT_EQ(marked(), QStringList{"E660"});
    EXPECT_TRUE(UiHarness::runQtUntil([&] { return counter.paints > before; }))
        << "the list is redrawn so the mark moves";
    // The views are a local while ui belongs to the fixture and lives on into TearDown, so the
    // pointer is cleared before they are destroyed.
    ui.setCollectionViews(nullptr);
}

// A port that records where the window is asked to show the playing song.
class JumpRecorder : public WNUserInterfacePort {
  public:
    // Overrides this one call of the port; the base class's own versions serve for the rest. Mode
    // tag and song are kept in pairs to show that both ways of asking lead to the same place.
    void showViewMode(long tag, const std::shared_ptr<Song>& proxy) override {
        shown.emplace_back(tag, proxy);
    }
    std::vector<std::pair<long, std::shared_ptr<Song>>> shown;
};

TEST_F(WNTransportViewTest, ClickOnTheSongOrShowCurrentSongSelectsThePlayingSong) {
    JumpRecorder port;
    WNTransportController recorded(list, port, [] { return true; });
    // Points the view at the recording transport, so the click and the menu item go there and not
    // to the fixture's transport, which would answer on the real window.
    view.setCore(&list, &recorded);
    auto peer = selectPeer();
    // The view mode is taken from the standard preferences and should come back as the tag of both
    // jumps. The key is removed again after the two actions, since the process shares these
    // preferences.
    platform::Preferences::standard().set("mainWindowViewMode", 2);
    recorded.receiveSpeakerState(
        peer,
        {{"state", "play"}, {"artist", "Tone Artist"}, {"album", "Tone Album"}, {"title", "A440"}});
    ASSERT_TRUE(UiHarness::showAndActivate(&window));
    QTest::mouseClick(window.titleLabel(), Qt::LeftButton);
    view.controlsMenu()->findChild<QAction*>("showCurrentSongMenuItem")->trigger();
    platform::Preferences::standard().remove("mainWindowViewMode");
    // One jump from the click on the title and one from the menu item. Their songs are built from
    // the record's artist, album and title, as no library is involved.
    ASSERT_EQ(port.shown.size(), 2u);
    for (const auto& [tag, proxy] : port.shown) {
        EXPECT_EQ(tag, 2);
        ASSERT_TRUE(proxy);
        EXPECT_EQ(proxy->artist(), "Tone Artist");
        EXPECT_EQ(proxy->album(), "Tone Album");
        EXPECT_EQ(proxy->title(), "A440");
    }
}

}  // namespace
