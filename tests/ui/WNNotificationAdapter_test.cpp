/*
 * Raises notifications in the process-wide center and checks what a desktop notification server on
 * a private D-Bus receives for them. The adapter turns a notification into a post of its notifier,
 * which crosses the bus from a client connection to the fake server, and the tests read the result
 * there. Delivery is asynchronous, so they run the Qt event loop until what they wait for has
 * arrived. The server has to be up before the adapter registers, because registration fails
 * without a service and nothing is posted afterwards.
 */
#include "ui/panels/WNNotificationAdapter.h"

#include <gtest/gtest.h>

#include <QFile>

#include "FakeNotificationServer.h"
#include "PrivateSessionBus.h"
#include "UiHarness.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "ui/panels/WNFreedesktopNotifier.h"

namespace {

using Notice = FakeNotificationServer::Notice;

// Goes through the same center the adapter listens to, with a null sender; the keys of `info` are
// what the adapter builds its texts from.
void post(const char* name, nlohmann::json info) {
    platform::NotificationCenter::defaultCenter().postNow({name, nullptr, std::move(info)});
}

class WNNotificationAdapterTest : public ::testing::Test {
  protected:
    // A skip in SetUp() also keeps gtest from running the test body, so the tests can use bus_
    // without asking again whether it runs.
    void SetUp() override {
        if (!bus_.isRunning()) GTEST_SKIP() << "dbus-daemon is missing";
    }
    // A server with these capabilities on its own connection, and an
    // adapter connected through another one; waits for the capabilities.
    void start(QStringList capabilities) {
        server_ = std::make_unique<FakeNotificationServer>(std::move(capabilities));
        // The server takes its name before the client looks for it; the other way round
        // registerWithNotifier() would refuse the notifier.
        ASSERT_TRUE(server_->serveOn(bus_.connect("server")));
        notifier_ = std::make_shared<WNFreedesktopNotifier>(bus_.connect("client"));
        ASSERT_TRUE(adapter_.registerWithNotifier(notifier_));
        // The answer comes in through the event loop. Whether a body is escaped depends on it, so
        // no test posts before it is there.
        ASSERT_TRUE(UiHarness::runQtUntil([&] { return notifier_->capabilitiesKnown(); }));
    }
    // `count` is the total since the server started, not the number of new notices:
    // waitForNotice(3) returns notices[2]. On a time-out the expectation fails and an empty notice
    // is returned, so the caller's comparisons fail instead of reading past the end. Callers use
    // the reference before they post again, since the list it points into may then change.
    const Notice& waitForNotice(size_t count) {
        EXPECT_TRUE(UiHarness::runQtUntil([&] { return server_->notices.size() >= count; }));
        static Notice none;
        return server_->notices.size() >= count ? server_->notices[count - 1] : none;
    }

    // Members are destroyed in reverse order: first the adapter, then the notifier and the server,
    // and the bus last, so that both connections still have their daemon while they are taken
    // down.
    PrivateSessionBus bus_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::shared_ptr<WNFreedesktopNotifier> notifier_;
    WNNotificationAdapter adapter_;
};

TEST_F(WNNotificationAdapterTest, PeersAndNewTitlesReachTheServerWithTheirTexts) {
    start({"body"});
    struct Case {
        const char* name;
        nlohmann::json info;
        const char* summary;
        const char* body;
        const char* category;
    };
    // The two new peers have opposite flags, so each mark is seen on both lines. A vanished peer
    // shows its name alone, although its flags are given too.
    const Case cases[] = {
        {kWNNewPeerFoundNotification,
         {{"name", "Office"}, {"library", true}, {"speaker", false}},
         "New Peer Found",
         "Office\n✔ Library\n✘ Speaker",
         "x-wavenest.new-peer"},
        {kWNNewPeerFoundNotification,
         {{"name", "Living Room"}, {"library", false}, {"speaker", true}},
         "New Peer Found",
         "Living Room\n✘ Library\n✔ Speaker",
         "x-wavenest.new-peer"},
        {kWNPeerVanishedNotification,
         {{"name", "Office"}, {"library", true}, {"speaker", true}},
         "Peer Vanished",
         "Office",
         "x-wavenest.peer-vanished"},
        {kWNNewTitleNotification,
         {{"title", "Dancing Queen"}, {"artistAndAlbum", "ABBA - Arrival"}, {"state", "play"}},
         "Dancing Queen",
         "ABBA - Arrival",
         "x-wavenest.new-title"},
        // Not a string where one is expected: an empty text, never a crash.
        {kWNPeerVanishedNotification,
         {{"name", 7}},
         "Peer Vanished",
         "",
         "x-wavenest.peer-vanished"},
    };
    // Grows over all cases, because the server keeps its earlier notices.
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        post(c.name, c.info);
        const Notice& n = waitForNotice(++count);
        EXPECT_EQ(n.appName, "Wavenest");
        EXPECT_EQ(n.summary, QString::fromUtf8(c.summary));
        EXPECT_EQ(n.body, QString::fromUtf8(c.body));
        EXPECT_EQ(n.icon, "");
        // An id of 0 replaces nothing, so each notice stands beside the earlier ones.
        EXPECT_EQ(n.replacesID, 0u);
        EXPECT_TRUE(n.actions.isEmpty());
        EXPECT_EQ(n.timeout, -1) << "not sticky: the server's own time-out";
        EXPECT_EQ(n.hints.value("urgency").toInt(), 1) << "priority 0 is normal urgency";
        EXPECT_EQ(n.hints.value("category").toString(), c.category);
    }
    // Other notifications post nothing.
    post(kWNSpaceBarHitNotification, nullptr);
    // Nothing can be waited for when nothing is posted, so one more peer serves as the end mark.
    // After five cases it has to be the sixth notice; a notice for the space bar would have taken
    // that place. Its missing flags count as false.
    post(kWNNewPeerFoundNotification, {{"name", "Last"}});
    EXPECT_EQ(waitForNotice(count + 1).body, QString::fromUtf8("Last\n✘ Library\n✘ Speaker"));
    EXPECT_EQ(server_->notices.size(), count + 1);
}

TEST_F(WNNotificationAdapterTest, APeerNameIsEscapedWhereTheServerReadsMarkupAndCut) {
    // With "body-markup" the server interprets tags in the body, so <, > and & have to arrive as
    // entities.
    start({"body", "body-markup"});
    post(kWNPeerVanishedNotification, {{"name", "<b>Tom</b> & <img src=x>"}});
    EXPECT_EQ(waitForNotice(1).body, "&lt;b&gt;Tom&lt;/b&gt; &amp; &lt;img src=x&gt;");
    post(kWNNewTitleNotification, {{"title", "<i>Song</i>"}, {"artistAndAlbum", "A & B - C"}});
    const Notice& title = waitForNotice(2);
    EXPECT_EQ(title.summary, "<i>Song</i>") << "the summary is plain text by definition";
    EXPECT_EQ(title.body, "A &amp; B - C");
    // The ellipsis counts towards the limit: 1000 characters come out at exactly
    // kMaximumTextLength, the last of them being the "…".
    post(kWNPeerVanishedNotification, {{"name", std::string(1000, 'x')}});
    const Notice& longName = waitForNotice(3);
    EXPECT_EQ(longName.body.size(), WNFreedesktopNotifier::kMaximumTextLength);
    EXPECT_TRUE(longName.body.endsWith(QString::fromUtf8("…")));
}

TEST_F(WNNotificationAdapterTest, WithoutAServiceAtLaunchNothingIsEverPosted) {
    // start() is of no use here, since it brings the server up before the adapter registers.
    notifier_ = std::make_shared<WNFreedesktopNotifier>(bus_.connect("client"));
    EXPECT_FALSE(adapter_.registerWithNotifier(notifier_));
    // The server appears later: still nothing.
    server_ = std::make_unique<FakeNotificationServer>(QStringList{"body"});
    ASSERT_TRUE(server_->serveOn(bus_.connect("server")));
    post(kWNPeerVanishedNotification, {{"name", "Office"}});
    EXPECT_FALSE(adapter_.registerWithNotifier(nullptr));
    // A marker sent straight to the server shows the bus delivered
    // everything sent before it.
    notifier_->post("marker", "", "", "");
    ASSERT_EQ(waitForNotice(1).summary, "marker");
    EXPECT_EQ(server_->notices.size(), 1u);
}

TEST(WNNotificationAdapterNoBus, NoSessionBusMeansNoService) {
    // Nothing listens at that path, so the notifier gets an unconnected bus and has to report that
    // as no service.
    WNFreedesktopNotifier notifier(QDBusConnection::connectToBus("unix:path=/nonexistent", "none"));
    EXPECT_FALSE(notifier.isServiceRunning());
}

TEST(WNNotificationAdapterActivation, AServerStartedOnDemandIsReached) {
    QTemporaryDir dir;
    QString log = dir.filePath("notices");
    // The entry tells the daemon which command to run for the name. The server is then a process
    // of its own, so its notices are read from the log file named as its argument.
    PrivateSessionBus bus({{"org.freedesktop.Notifications",
                            WN_BINARY_DIR "/tests/wn_fake_notification_server " + log}});
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is missing";
    WNNotificationAdapter adapter;
    auto notifier = std::make_shared<WNFreedesktopNotifier>(bus.connect("client"));
    ASSERT_TRUE(adapter.registerWithNotifier(notifier)) << "an activatable name counts as running";
    // Allows more time than the other waits, since a process has to start before it can answer.
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return notifier->capabilitiesKnown(); }, 10000));
    EXPECT_FALSE(notifier->serverReadsBodyMarkup());
    post(kWNNewPeerFoundNotification, {{"name", "A & B"}, {"library", true}, {"speaker", true}});
    QString text;
    ASSERT_TRUE(UiHarness::runQtUntil(
        [&] {
            // Opened anew on each turn, because the file may not exist yet or may still be empty.
            QFile file(log);
            if (file.open(QIODevice::ReadOnly)) text = QString::fromUtf8(file.readAll());
            return !text.isEmpty();
        },
        10000));
    // The log has a tab between summary and body and writes a line break within the body as a
    // backslash and an n.
    EXPECT_EQ(text, QString::fromUtf8("New Peer Found\tA & B\\n✔ Library\\n✔ Speaker\n"))
        << "a server without markup gets the name as it is";
}

}  // namespace
