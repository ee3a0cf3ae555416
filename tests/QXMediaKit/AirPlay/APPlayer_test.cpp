// The player against the independent device simulator on loopback: what
// reaches the device byte for byte, what reaches the delegate, and how the
// player survives each misbehaviour the simulator can be switched to.
#include "QXMediaKit/AirPlay/APPlayer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "support/BinaryPlistBuilder.h"
#include "support/DeviceSimulator.h"
#include "support/LoopbackHttpServer.h"

namespace {

using nlohmann::json;

// The complete answer to an accepted event. It is compared with the raw bytes the simulator
// captured, so an additional header would fail the tests.
const char* const kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Generous: the simulator fetches and decodes, and may run on a busy machine.
bool waitUntil(const std::function<bool()>& condition) {
    return wntest::runMainUntil(condition, std::chrono::seconds(20));
}

// Keeps the optionals exactly as they were passed. A call with no value still adds an entry, so
// tests can tell "reported as none" from "not reported".
struct RecordingPlayerDelegate : APPlayerDelegate {
    struct Event {
        std::optional<json> event;
        std::optional<std::string> session;
    };
    std::vector<Event> events;
    std::vector<std::optional<json>> serverInfos;
    std::vector<std::optional<json>> playbackInfos;

    void airPlayPlayerReceivedEvent(APPlayer&, const std::optional<json>& event,
                                    const std::optional<std::string>& session) override {
        events.push_back({event, session});
    }
    void airPlayPlayerReceivedServerInfo(APPlayer&, const std::optional<json>& info) override {
        serverInfos.push_back(info);
    }
    void airPlayPlayerReceivedPlaybackInfo(APPlayer&, const std::optional<json>& info) override {
        playbackInfos.push_back(info);
    }
    // Events without a readable body are stepped over, and an event lacking a state counts as an
    // empty one.
    bool hasEvent(const std::string& state) const {
        for (const auto& e : events) {
            if (e.event && e.event->value("state", "") == state) return true;
        }
        return false;
    }
};

// The members are destroyed in reverse order, so the simulator goes before the delegate and the
// song server. Each test calls start() itself because it chooses the simulator's switches.
class APPlayerAgainstSimulator : public ::testing::Test {
  protected:
    void start(std::vector<std::string> switches = {}) {
        sim = std::make_unique<wntest::DeviceSimulator>(std::move(switches));
        player = APPlayer::airPlayer();
        player->setDelegate(&delegate);
        player->setSessionID("session-1");
        // This opens no connection yet; the first play does. Tests can therefore still change the
        // service or the delegate after start().
        player->setNetService(sim->service());
    }
    void TearDown() override {
        // The player goes first, while the simulator and the delegate it talks to still exist. The
        // timeout is static and is put back for the tests that follow.
        player.reset();
        APPersistentConnection::setDefaultReplyTimeoutForTesting(
            APPersistentConnection::kDefaultReplyTimeout);
    }

    std::string songURL() const { return songServer.baseURL() + "/song.wav"; }

    // Plays the song and waits until the device has fetched it and the
    // reversal's server information has arrived.
    void playAndWaitUntilReversed() {
        player->playURL(songURL());
        // The player asks for server information only once the reversal has succeeded, so its
        // arrival shows that both connections work. The entry may be an empty optional, which
        // counts as arrived.
        ASSERT_TRUE(waitUntil([&] { return !delegate.serverInfos.empty(); }));
        ASSERT_FALSE(sim->waitForRecord("fetch").is_null());
    }

    // The connection id of the first request to `path` (or -1).
    int connectionOf(const std::string& path, size_t index = 0) const {
        auto r = sim->requests(path);
        // The -1 lets a test poll with "> 0" until the request has been recorded.
        return r.size() > index ? r[index]["conn"].get<int>() : -1;
    }

    // `who` names the side that ended the connection as the simulator saw it, "client" being the
    // player. A null record means that no such close was seen.
    bool closedBy(const std::string& who, int conn) const {
        return !sim->waitForRecord(
                       "conn_close",
                       [&](const json& r) { return r["conn"] == conn && r["by"] == who; })
                    .is_null();
    }

    // Runs the loop until the delegate has `n` playback reports.
    bool waitForPlaybackInfos(size_t n) {
        // The zero record sent by playURL() counts too: after one play, the first report that
        // comes from the device is number 2.
        return waitUntil([&] { return delegate.playbackInfos.size() >= n; });
    }

    // Declared before the server because the server's handler reads it, so it also outlives the
    // server. The pitch and the length are chosen values that the tests find again in what the
    // device reports.
    const std::string wav = wntest::sineWav(440, 3.0);
    // The request is ignored: any path or query gets the same song, which lets a test add
    // "?second" to tell two plays apart.
    wntest::LoopbackHttpServer songServer{[this](const wntest::LoopbackHttpServer::Request&) {
        return wntest::LoopbackHttpServer::Reply{200, wav, "audio/wav", {}, false};
    }};
    RecordingPlayerDelegate delegate;
    std::unique_ptr<wntest::DeviceSimulator> sim;
    std::shared_ptr<APPlayer> player;
};

TEST_F(APPlayerAgainstSimulator, FirstPlayReversesPlaysAndTheDeviceFetchesTheSong) {
    start();
    player->playURL(songURL());
    // The zero record goes out before anything was received.
    ASSERT_EQ(delegate.playbackInfos.size(), 1u);
    // The zero record carries its values as strings, whereas the reports read from the device hold
    // numbers or a bool.
    EXPECT_EQ(*delegate.playbackInfos[0],
              (json{{"readyToPlay", "0"}, {"duration", "0"}, {"position", "0"}}));

    auto fetch = sim->waitForRecord("fetch");
    ASSERT_FALSE(fetch.is_null());
    EXPECT_EQ(fetch["status"], 200);
    EXPECT_EQ(fetch["length"], wav.size());
    // Length and hash together show that the device got the whole file unchanged; the frequency
    // next shows that it could decode it. 435 to 445 Hz is accepted.
    EXPECT_EQ(fetch["sha256"], wntest::sha256Hex(wav));
    EXPECT_NEAR(fetch["frequency"].get<double>(), 440.0, 5.0);
    EXPECT_EQ(fetch["url"], songURL());

    ASSERT_TRUE(waitUntil([&] { return !delegate.serverInfos.empty(); }));
    ASSERT_TRUE(delegate.serverInfos[0]);
    EXPECT_EQ(delegate.serverInfos[0]->value("model", ""), "SimDevice1,1");

    auto requests = sim->requests();
    // The order is fixed: the reversal, then the play, then the server information. The checks
    // below rely on these three indexes.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(wntest::rawBytes(requests[0]),
              "POST /reverse HTTP/1.1\r\nUser-Agent: MediaControl/1.0\r\n"
              "X-Apple-Session-ID: session-1\r\nContent-Length: 0\r\nUpgrade: PTTH/1.0\r\n"
              "Connection: Upgrade\r\n\r\n");
    // The body is two header-like lines, each with its CR LF and no blank line after them, and
    // Content-Length counts them all. The start position has four decimals.
    std::string body = "Content-Location: " + songURL() + "\r\nStart-Position: 0.0000\r\n";
    EXPECT_EQ(wntest::rawBytes(requests[1]),
              "POST /play HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nUser-Agent: MediaControl/1.0\r\nX-Apple-Session-ID: session-1\r\nHost: "
                  "127.0.0.1:" +
                  std::to_string(sim->port()) + "\r\n\r\n" + body);
    EXPECT_EQ(requests[2]["target"], "/server-info");
    // The reversal keeps a connection of its own for the events, while the play and the server
    // information share the forward one.
    EXPECT_NE(requests[1]["conn"], requests[0]["conn"]);
    EXPECT_EQ(requests[2]["conn"], requests[1]["conn"]);

    // Events arrive on the reverse connection with the session, each
    // answered with exactly the 200 line.
    ASSERT_TRUE(waitUntil([&] { return delegate.hasEvent("playing"); }));
    for (const auto& e : delegate.events) EXPECT_EQ(e.session, "session-1");
    // An answer is recorded after its event, so the counts have to meet before each answer can be
    // checked.
    ASSERT_TRUE(waitUntil(
        [&] { return sim->records("client_reply").size() == sim->records("event").size(); }));
    for (const auto& reply : sim->records("client_reply")) {
        EXPECT_EQ(reply["conn"], requests[0]["conn"]);
        EXPECT_EQ(wntest::rawBytes(reply), kOK);
    }
}

TEST_F(APPlayerAgainstSimulator, SecondPlayOpensANewForwardConnectionWithoutReversal) {
    start();
    playAndWaitUntilReversed();
    player->playURL(songURL() + "?second");
    // Looks for the marker in the body, because both plays have the same path and the URL is sent
    // only there.
    ASSERT_FALSE(sim->waitForRecord("request",
                                    [](const json& r) {
                                        return r["path"] == "/play" &&
                                               r["body"].get<std::string>().find("?second") !=
                                                   std::string::npos;
                                    })
                     .is_null());
    EXPECT_EQ(sim->requests("/reverse").size(), 1u);
    auto plays = sim->requests("/play");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_NE(plays[0]["conn"], plays[1]["conn"]);
    EXPECT_NE(plays[1]["conn"], connectionOf("/reverse"));
    // The earlier forward connection is closed by the player itself and not left open beside the
    // new one.
    EXPECT_TRUE(closedBy("client", plays[0]["conn"]));
}

// The same session in every wire variant the simulator offers.
struct Variant {
    // Becomes the last part of the test's name, where GoogleTest allows only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> switches;
};
// Found by GoogleTest through the argument's type. Without it a parameter would be printed as raw
// bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class APPlayerVariants : public APPlayerAgainstSimulator,
                         public ::testing::WithParamInterface<Variant> {};

TEST_P(APPlayerVariants, PauseResumeSeekAndEvents) {
    start(GetParam().switches);
    playAndWaitUntilReversed();
    ASSERT_TRUE(waitUntil([&] { return delegate.hasEvent("playing"); }));
    EXPECT_TRUE(delegate.hasEvent("loading"));

    player->sendPauseRequest();
    // The pause is followed by a request for playback information, and that reply is the report
    // awaited here.
    ASSERT_TRUE(waitForPlaybackInfos(2));
    ASSERT_TRUE(delegate.playbackInfos[1]);
    const json& info = *delegate.playbackInfos[1];
    // The json library does not treat the number 1 and the value true as equal, and the variants
    // send either one, so both are tried.
    EXPECT_TRUE(info["readyToPlay"] == 1 || info["readyToPlay"] == true) << info;
    EXPECT_EQ(info["rate"], 0.0);
    EXPECT_NEAR(info["duration"].get<double>(), 3.0, 0.01);

    player->sendResumeRequest();
    ASSERT_TRUE(waitForPlaybackInfos(3));
    EXPECT_EQ((*delegate.playbackInfos[2])["rate"], 1.0);
    player->seekToPosition(1.5);
    ASSERT_TRUE(waitForPlaybackInfos(4));
    // The song plays on between the seek and the report, so the position may already be past 1.5.
    EXPECT_GE((*delegate.playbackInfos[3])["position"].get<double>(), 1.5);

    std::vector<std::string> targets;
    for (const auto& r : sim->requests()) {
        // The reversal goes out on another connection. What is left is the order of the commands
        // on the forward one.
        if (r["path"] != "/reverse") targets.push_back(r["target"]);
    }
    // Each command is followed by its own /playback-info, and nothing is sent twice or between.
    // The seek to 1.5 shows the fixed form of the number, 01.500.
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/play", "/server-info", "/rate?value=0.000",
                                        "/playback-info", "/rate?value=1.000", "/playback-info",
                                        "/scrub?position=01.500", "/playback-info"}));
    ASSERT_TRUE(waitUntil([&] { return delegate.hasEvent("paused"); }));
    // At least four, not exactly: the song goes on playing and the device may send a further event
    // before the check.
    ASSERT_TRUE(waitUntil([&] {
        return sim->records("client_reply").size() >= 4;
    }));  // loading playing paused playing
    for (const auto& reply : sim->records("client_reply")) EXPECT_EQ(wntest::rawBytes(reply), kOK);
}

// The same test runs once for each way the device may write: property lists as XML or binary,
// replies split into pieces, and events sent together.
INSTANTIATE_TEST_SUITE_P(Wire, APPlayerVariants,
                         ::testing::Values(Variant{"xml", {}},
                                           Variant{"binary_bool",
                                                   {"--binary-plist", "--ready-bool"}},
                                           Variant{"split_bytes", {"--split-bytes"}},
                                           Variant{"coalesced_events", {"--coalesce-events"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(APPlayerScrub, PathsForPositions) {
    // At least two digits before the point and always three after it. Rounding comes first, so
    // 59.9996 becomes 60.000 and 0.0004 becomes 00.000. Negative positions are raised to zero.
    const std::pair<double, const char*> cases[] = {
        {5.25, "scrub?position=05.250"},   {123.5, "scrub?position=123.500"},
        {0, "scrub?position=00.000"},      {-3, "scrub?position=00.000"},
        {0.0004, "scrub?position=00.000"}, {59.9996, "scrub?position=60.000"},
    };
    for (const auto& [seconds, path] : cases) {
        EXPECT_EQ(APPlayer::scrubPathForPosition(seconds), path) << seconds;
    }
    // A value that is not finite has no text a device could read, so no path is made at all.
    EXPECT_FALSE(APPlayer::scrubPathForPosition(std::nan("")));
    EXPECT_FALSE(APPlayer::scrubPathForPosition(std::numeric_limits<double>::infinity()));
}

// A German locale, made into a private folder when the system has none
// generated (localedef from the "locales" package).
bool useGermanLocale(const wntest::TempDir& dir) {
    // The installed locale is preferred; the folder is filled only if this fails.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return true;
    std::string command = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " 2>/dev/null";
    // Fails where localedef or its sources are not installed. The caller then skips the test
    // instead of failing it.
    if (std::system(command.c_str()) != 0) return false;
    // The C library looks for locales in the folder LOCPATH names, so the one just made is found
    // there under its usual name.
    setenv("LOCPATH", dir.path().c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(APPlayerScrub, PathIgnoresADecimalCommaLocale) {
    // Copied into a string at once, because a later setlocale() may overwrite the text its earlier
    // result points to.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    wntest::TempDir dir;
    if (!useGermanLocale(dir)) GTEST_SKIP() << "no de_DE.UTF-8 locale and no localedef";
    char printed[16];
    // Printed while the locale is set, as proof for the check below: with a decimal comma 5.25
    // reads 5,250.
    std::snprintf(printed, sizeof printed, "%.3f", 5.25);
    auto path = APPlayer::scrubPathForPosition(5.25);
    // The old locale is back before the assertions, since a failing ASSERT leaves the function and
    // would otherwise pass the German one on to later tests.
    std::setlocale(LC_ALL, saved.c_str());
    unsetenv("LOCPATH");
    ASSERT_STREQ(printed, "5,250");  // the locale is really in force
    EXPECT_EQ(path, "scrub?position=05.250");
}

TEST_F(APPlayerAgainstSimulator, DeviceRequestToAnotherPathIsAnswered500AndNotPassedOn) {
    start({"--speed", "0.2"});  // no end-of-song event meanwhile
    playAndWaitUntilReversed();
    ASSERT_TRUE(waitUntil([&] { return delegate.hasEvent("playing"); }));
    size_t events = delegate.events.size();
    sim->command("request /other");
    // Not each answer is tied to a request, so the type is checked before the path is looked up in
    // it.
    auto reply = sim->waitForRecord("client_reply", [](const json& r) {
        return r["answers"].is_object() && r["answers"]["path"] == "/other";
    });
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(wntest::rawBytes(reply),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    sim->command("event paused");  // a later event is still delivered
    ASSERT_TRUE(waitUntil([&] { return delegate.hasEvent("paused"); }));
    // One more and not two: the paused event was added, while the request to /other did not reach
    // the delegate.
    EXPECT_EQ(delegate.events.size(), events + 1);
}

TEST_F(APPlayerAgainstSimulator, ReversalAnsweredWithoutUpgradeStillPlays) {
    start({"--reverse-status", "200"});
    player->playURL(songURL());
    ASSERT_FALSE(sim->waitForRecord("fetch").is_null());
    EXPECT_FALSE(player->isReverseConnectionEstablished());
    // Server information belongs to a completed reversal. With a plain 200 the song plays, but
    // nothing is asked for.
    EXPECT_TRUE(sim->requests("/server-info").empty());
    player->playURL(songURL());
    ASSERT_TRUE(waitUntil([&] { return sim->requests("/play").size() == 2; }));
    // As the first reversal was not established, the second play sends another one instead of
    // relying on the old connection.
    EXPECT_EQ(sim->requests("/reverse").size(), 2u);
}

TEST_F(APPlayerAgainstSimulator, UnansweredReversalTimesOutAndTheNextPlayTriesAgain) {
    // Set before the play that creates the connection, so that the wait for the reversal's reply
    // ends after 300 ms.
    APPersistentConnection::setDefaultReplyTimeoutForTesting(std::chrono::milliseconds(300));
    start({"--no-reverse-reply"});
    player->playURL(songURL());
    ASSERT_TRUE(waitUntil([&] { return connectionOf("/reverse") > 0; }));
    EXPECT_TRUE(closedBy("client", connectionOf("/reverse")));
    EXPECT_TRUE(waitUntil([&] { return !player->reverseConnection(); }));
    // The play is held back until the reversal has been answered, so a reversal that times out
    // means no play is sent.
    EXPECT_TRUE(sim->requests("/play").empty());
    player->playURL(songURL());
    EXPECT_TRUE(waitUntil([&] { return sim->requests("/reverse").size() == 2; }));
}

TEST_F(APPlayerAgainstSimulator, ForwardConnectionClosedByDeviceIsReplacedOnTheNextCommand) {
    start({"--close-forward-after", "1"});
    player->playURL(songURL());
    ASSERT_TRUE(waitUntil([&] { return connectionOf("/play") > 0; }));
    EXPECT_TRUE(closedBy("device", connectionOf("/play")));
    // The event channel stays.
    ASSERT_TRUE(waitUntil([&] { return player->isReverseConnectionEstablished(); }));
    // Waits until the player itself has noticed the close. Before that, the pause could still be
    // written to the dead connection.
    ASSERT_TRUE(waitUntil([&] { return !player->forwardConnection(); }));
    EXPECT_TRUE(player->reverseConnection());
    // No play comes first here: a command alone has to open a new forward connection, because the
    // session on the reverse one still stands.
    player->sendPauseRequest();
    EXPECT_FALSE(sim->waitForRecord(
                        "request", [](const json& r) { return r["target"] == "/rate?value=0.000"; })
                     .is_null());
    // A play while the last command's connection is being closed is not lost.
    player->playURL(songURL());
    EXPECT_TRUE(waitUntil([&] { return sim->requests("/play").size() == 2; }));
    // Neither the replaced connection nor the second play caused a new reversal, and the event
    // below arrives on the first one.
    EXPECT_EQ(sim->requests("/reverse").size(), 1u);
    sim->command("event paused");
    EXPECT_TRUE(waitUntil([&] { return delegate.hasEvent("paused"); }));
}

TEST_F(APPlayerAgainstSimulator, ReverseConnectionClosedByDeviceDisconnectsAndNextPlayReverses) {
    start({"--close-reverse-after", "0.3"});
    playAndWaitUntilReversed();
    int reverse = connectionOf("/reverse");
    EXPECT_TRUE(closedBy("device", reverse));
    // Losing the event channel ends the session as a whole, so the player also closes a forward
    // connection the device had left open.
    EXPECT_TRUE(closedBy("client", connectionOf("/play")));
    EXPECT_TRUE(waitUntil([&] { return !player->isReverseConnectionEstablished(); }));
    player->playURL(songURL());
    EXPECT_TRUE(waitUntil([&] { return sim->requests("/play").size() == 2; }));
    EXPECT_EQ(sim->requests("/reverse").size(), 2u);
}

// The device answers only on the second of its addresses: every request
// names that address as its Host, not the first one resolved.
TEST_F(APPlayerAgainstSimulator, HostNamesTheAddressConnectedTo) {
    start();
    auto service = std::make_shared<platform::NetService>("Second", "_airplay._tcp.", "local.");
    service->setAddresses({{platform::sockaddrIPv4(htonl(0x7F000002), sim->port()), 1},
                           {platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), sim->port()), 1}});
    service->setPort(sim->port());
    player->setNetService(service);
    // Before anything is connected the service URL still names the first address. The requests
    // below must not copy it.
    ASSERT_EQ(player->serviceURL(), "http://127.0.0.2:" + std::to_string(sim->port()));
    playAndWaitUntilReversed();
    player->sendPauseRequest();
    ASSERT_TRUE(waitForPlaybackInfos(2));
    std::vector<std::string> hosts;
    for (const auto& r : sim->requests()) {
        // The reversal request has no Host line at all, so it is left out of the comparison.
        if (r["path"] == "/reverse") continue;
        // A request without the header then shows up in the comparison as such instead of going
        // unnoticed.
        std::string host = "(none)";
        for (const auto& field : r["headers"])
            if (field[0] == "Host") host = field[1];
        hosts.push_back(r["target"].get<std::string>() + " " + host);
    }
    std::string at = " 127.0.0.1:" + std::to_string(sim->port());
    EXPECT_EQ(hosts, (std::vector<std::string>{"/play" + at, "/server-info" + at,
                                               "/rate?value=0.000" + at, "/playback-info" + at}));
}

// Commands of a player that never played on the device reach nothing: not
// the device, not the delegate. Its first play then works as usual.
TEST_F(APPlayerAgainstSimulator, CommandsBeforeAnyPlaySendNothing) {
    start();
    // A direct send is refused with false, and its completion stays empty because there is no
    // reply to hand on.
    EXPECT_FALSE(player->sendCommandWithPath("playback-info", "GET", std::nullopt, {}));
    player->seekToPosition(5.25);
    player->sendPauseRequest();
    player->sendResumeRequest();
    player->sendGetPlaybackInfo();
    player->sendGetServerInfo();
    EXPECT_FALSE(player->forwardConnection());
    EXPECT_FALSE(player->reverseConnection());
    // Runs the loop for 300 ms, in case one of the commands had only been postponed.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(sim->records("conn_open").empty());
    EXPECT_TRUE(delegate.playbackInfos.empty());
    EXPECT_TRUE(delegate.serverInfos.empty());

    playAndWaitUntilReversed();
    player->sendPauseRequest();
    EXPECT_FALSE(sim->waitForRecord(
                        "request", [](const json& r) { return r["target"] == "/rate?value=0.000"; })
                     .is_null());
    // None of the earlier commands was kept for later: the first thing the device hears is the
    // reversal.
    EXPECT_EQ(sim->requests().front()["path"], "/reverse");
}

TEST_F(APPlayerAgainstSimulator, RequestOnTheForwardConnectionIsAnsweredAndPairingHolds) {
    start({"--request-on-forward"});
    playAndWaitUntilReversed();
    int forward = connectionOf("/play");
    // The answer has to go back on the connection the request came in on, here the forward one,
    // although events normally use the other.
    auto reply =
        sim->waitForRecord("client_reply", [&](const json& r) { return r["conn"] == forward; });
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(wntest::rawBytes(reply), kOK);
    // Had the device's request been taken for a reply, the completions would be off by one and
    // this entry would not hold the model.
    ASSERT_TRUE(delegate.serverInfos[0]);
    EXPECT_EQ(delegate.serverInfos[0]->value("model", ""), "SimDevice1,1");
    player->sendGetPlaybackInfo();
    ASSERT_TRUE(waitForPlaybackInfos(2));
    ASSERT_TRUE(delegate.playbackInfos[1]);
    EXPECT_TRUE(delegate.playbackInfos[1]->contains("readyToPlay"));
    // Neither the device's request nor its answer leaves a completion behind.
    EXPECT_EQ(player->forwardConnection()->pendingCompletionCount(), 0u);
}

class APPlayerBrokenReplies : public APPlayerAgainstSimulator,
                              public ::testing::WithParamInterface<Variant> {};

TEST_P(APPlayerBrokenReplies, CloseTheConnectionAndNothingIsMisread) {
    // Begins before the player connects, so that the line logged for the broken first reply is
    // captured.
    wntest::LogCapture log;
    start(GetParam().switches);
    player->playURL(songURL());
    ASSERT_TRUE(waitUntil([&] { return connectionOf("/play") > 0; }));
    EXPECT_TRUE(closedBy("client", connectionOf("/play")));
    EXPECT_TRUE(log.contains("HTTP Request parsing error!!!"));
    // Only the first reply is broken: the next play goes through, and
    // every reply read afterwards is its own request's.
    player->playURL(songURL());
    ASSERT_TRUE(waitUntil([&] { return sim->requests("/play").size() == 2; }));
    EXPECT_FALSE(sim->waitForRecord("fetch").is_null());
    player->sendGetPlaybackInfo();
    // Two plays give two zero records, so the third report is the first that was read from the
    // device.
    ASSERT_TRUE(waitForPlaybackInfos(3));
    const json zero{{"readyToPlay", "0"}, {"duration", "0"}, {"position", "0"}};
    EXPECT_EQ(delegate.playbackInfos[0], zero);
    EXPECT_EQ(delegate.playbackInfos[1], zero);
    ASSERT_TRUE(delegate.playbackInfos[2]);
    EXPECT_TRUE(delegate.playbackInfos[2]->contains("readyToPlay"));
    // The number of entries is left open, but none may be empty or hold another request's reply.
    for (const auto& info : delegate.serverInfos) {
        ASSERT_TRUE(info);
        EXPECT_EQ(info->value("model", ""), "SimDevice1,1");
    }
}

// Three of the four leave the reply intact except for its Content-Length, which is too large,
// below zero or no number. Each has to end in the same parsing error as plain garbage.
INSTANTIATE_TEST_SUITE_P(Faults, APPlayerBrokenReplies,
                         ::testing::Values(Variant{"garbage", {"--garbage"}},
                                           Variant{"huge_length", {"--content-length", "huge"}},
                                           Variant{"negative_length",
                                                   {"--content-length", "negative"}},
                                           Variant{"text_length", {"--content-length", "abc"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(APPlayerAgainstSimulator, SlowDeviceHasAtMostOnePlaybackInfoOutstanding) {
    start({"--slow-info", "0.4"});
    playAndWaitUntilReversed();
    // Asks every 50 ms while an answer takes 0.4 s, so most calls fall into the time when one
    // request is still open and must not send a second.
    auto poll =
        platform::Timer::scheduled(std::chrono::milliseconds(50), true,
                                   [&](platform::Timer&) { player->sendGetPlaybackInfo(); });
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(1500));
    // Stopped before counting, so no further request joins the records while they are read.
    poll->invalidate();
    // The records are in time order, so a running count works: a request makes it 1, its reply 0,
    // the next request 1 again, and the highest value stays 1. Two requests without a reply
    // between would give 2.
    int outstanding = 0, most = 0, asked = 0;
    for (const auto& r : sim->records()) {
        if (r["kind"] == "request" && r["path"] == "/playback-info") {
            ++asked;
            most = std::max(most, ++outstanding);
        }
        // Read with a default, since a reply record need not name a path.
        if (r["kind"] == "reply" && r.value("path", "") == "/playback-info") --outstanding;
    }
    EXPECT_GE(asked, 2);
    EXPECT_EQ(most, 1);
    // The zero record and at least one real report, so the slow answers do get through.
    EXPECT_GE(delegate.playbackInfos.size(), 2u);
}

TEST_F(APPlayerAgainstSimulator, ErrorStatusGivesNoPlaybackInfo) {
    start({"--info-status", "500"});
    playAndWaitUntilReversed();
    player->sendGetPlaybackInfo();
    ASSERT_TRUE(waitForPlaybackInfos(2));
    // The delegate is called all the same, with no value, so it learns that the question was
    // answered without a result.
    EXPECT_FALSE(delegate.playbackInfos[1]);
}

// A device answering server-info and playback-info, and sending an event,
// with a hostile binary property list: each is read as none, nothing is
// built of it, and the session goes on on the same connections.
struct HostilePlist {
    const char* name;
    // The property list exactly as the device sends it; the test writes it to a file because the
    // simulator takes a path.
    std::string bytes;
};
void PrintTo(const HostilePlist& h, std::ostream* os) { *os << h.name; }

class APPlayerHostilePlists : public APPlayerAgainstSimulator,
                              public ::testing::WithParamInterface<HostilePlist> {};

TEST_P(APPlayerHostilePlists, AreReadAsNoneAndTheSessionGoesOn) {
    wntest::TempDir dir;
    std::string body = dir.file("reply.bplist");
    wntest::writeFile(body, GetParam().bytes);
    start({"--server-info-body", body, "--playback-info-body", body});
    playAndWaitUntilReversed();
    // The call itself still happens, which is why the helper above could return although nothing
    // could be read.
    EXPECT_EQ(delegate.serverInfos[0], std::nullopt);

    ASSERT_TRUE(waitUntil([&] { return delegate.hasEvent("playing"); }));
    // The size before the command is also the index of the next entry, so events[events] below is
    // the one made from the unreadable body.
    size_t events = delegate.events.size();
    sim->command("event-body " + body);
    ASSERT_TRUE(waitUntil([&] { return delegate.events.size() > events; }));
    EXPECT_EQ(delegate.events[events].event, std::nullopt);
    // The session is passed on although the body gave nothing, so the two are read independently.
    EXPECT_EQ(delegate.events[events].session, "session-1");

    player->sendPauseRequest();
    ASSERT_TRUE(waitForPlaybackInfos(2));
    EXPECT_EQ(delegate.playbackInfos[1], std::nullopt);
    sim->command("event paused");
    EXPECT_TRUE(waitUntil([&] { return delegate.hasEvent("paused"); }));
    // Equal connection ids show that an unreadable body does not count as a broken message:
    // nothing was closed or opened again. A wrong Content-Length, by contrast, ends the
    // connection.
    EXPECT_EQ(connectionOf("/playback-info"), connectionOf("/play"));
    EXPECT_EQ(sim->requests("/reverse").size(), 1u);
    for (const auto& reply : sim->records("client_reply")) EXPECT_EQ(wntest::rawBytes(reply), kOK);
}

// The shared strings cost the product of both numbers once copied out: 20,000 times 50,000 bytes
// is 1 GB, 400,000 times 600,000 is 240 GB. A limit on the size of the reply alone would not stop
// them.
INSTANTIATE_TEST_SUITE_P(
    Faults, APPlayerHostilePlists,
    ::testing::Values(HostilePlist{"fan_out", wntest::BinaryPlistBuilder::fanOut(10, 8)},
                      HostilePlist{"nested_100000_deep",
                                   wntest::BinaryPlistBuilder::nested(100000)},
                      HostilePlist{"cycle", wntest::BinaryPlistBuilder::cycle()},
                      // 70 kB that libplist would copy into 1 GB of strings.
                      HostilePlist{"one_string_20000_times",
                                   wntest::BinaryPlistBuilder::sharedObject(20000, 50000)},
                      // 1 MB, within the reply cap, asking for 240 GB.
                      HostilePlist{"one_string_400000_times_in_a_megabyte",
                                   wntest::BinaryPlistBuilder::sharedObject(400000, 600000)},
                      // A million elements in a megabyte: seconds of libplist
                      // on the main queue, however the value is made.
                      HostilePlist{"a_million_elements_in_a_megabyte",
                                   wntest::BinaryPlistBuilder::smallElements(1000000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(APPlayerAgainstSimulator, ReadyWithZeroDurationWhileLoadingIsPassedOnUnread) {
    // The delay of 2 keeps the device loading while the information is asked for; otherwise a
    // report with the real duration could arrive instead.
    start({"--loading-ready-zero-duration", "--load-delay", "2"});
    playAndWaitUntilReversed();
    player->sendGetPlaybackInfo();
    ASSERT_TRUE(waitForPlaybackInfos(2));
    ASSERT_TRUE(delegate.playbackInfos[1]);
    // Passed on just as the device sent it, ready and with a duration of zero, so the delegate has
    // to cope with the combination.
    EXPECT_EQ((*delegate.playbackInfos[1])["readyToPlay"], 1);
    EXPECT_EQ((*delegate.playbackInfos[1])["duration"], 0.0);
    // The player itself does nothing about it.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(sim->requests().size(), 4u);  // reverse, play, server-info, playback-info
}

TEST_F(APPlayerAgainstSimulator, FailedFetchLeavesThePlayerConnected) {
    start({"--fetch-fail"});
    playAndWaitUntilReversed();
    // The helper waits for a fetch record of any outcome, so it returns here too, although the
    // fetch failed.
    EXPECT_EQ(sim->records("fetch")[0]["ok"], false);
    ASSERT_TRUE(waitUntil([&] { return delegate.hasEvent("stopped"); }));
    player->sendPauseRequest();
    ASSERT_TRUE(waitUntil([&] { return !sim->requests("/rate").empty(); }));
    // The pause travels on the connection of the failed play, so a song that cannot be loaded
    // costs neither connection.
    EXPECT_EQ(connectionOf("/rate"), connectionOf("/play"));
    EXPECT_EQ(sim->requests("/reverse").size(), 1u);
}

TEST(APPlayerWithoutDevice, RefusedConnectionDisconnects) {
    // Binding to port 0 lets the system pick a free port, and getsockname() tells which. Once the
    // socket is closed, a connection to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there now
    auto service = std::make_shared<platform::NetService>("Gone", "_airplay._tcp.", "local.");
    service->setAddresses(
        {{platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), ntohs(addr.sin_port)), 1}});

    wntest::LogCapture log;
    RecordingPlayerDelegate delegate;
    auto player = APPlayer::airPlayer();
    player->setDelegate(&delegate);
    player->setNetService(service);
    player->playURL("http://127.0.0.1:1/song.mp3");
    // The connection exists directly after the call, because the refusal is noticed only when the
    // loop runs.
    ASSERT_TRUE(player->reverseConnection());
    EXPECT_TRUE(waitUntil([&] { return !player->reverseConnection(); }));
    EXPECT_TRUE(log.contains("output stream has error"));
    EXPECT_EQ(delegate.playbackInfos.size(), 1u);
    // A failed connection makes the player forget its URL along with the connection, so the next
    // play has to work it out again.
    EXPECT_TRUE(player->serviceURL().empty());
    // The URL comes back from the service when needed.
    player->playURL("http://127.0.0.1:1/song.mp3");
    EXPECT_TRUE(player->reverseConnection());
}

TEST(APPlayerWithoutDevice, CommandsWithoutServiceSendNothingAndCallNothing) {
    RecordingPlayerDelegate delegate;
    auto player = APPlayer::airPlayer();
    player->setDelegate(&delegate);
    player->seekToPosition(3);
    player->sendPauseRequest();
    player->sendGetPlaybackInfo();
    EXPECT_FALSE(player->forwardConnection());
    // Without a service the commands stop early: not even a report without a value reaches the
    // delegate.
    EXPECT_TRUE(delegate.playbackInfos.empty());

    wntest::LogCapture log;
    // A service without addresses, which is what makes opening the streams fail and the line below
    // appear.
    auto unresolved =
        std::make_shared<platform::NetService>("Unresolved", "_airplay._tcp.", "local.");
    player->setNetService(unresolved);
    player->playURL("http://h/x");
    EXPECT_TRUE(
        log.contains("ERROR: could not get {input,output}Stream for netService: Unresolved"));
    // The zero record is reported even though no connection could be opened, so a delegate must
    // not take it as a sign that a device is there.
    EXPECT_EQ(delegate.playbackInfos.size(), 1u);
}

TEST_F(APPlayerAgainstSimulator, PlayerGoneBeforeTheRepliesCallsNothing) {
    start();
    player->playURL(songURL());
    ASSERT_EQ(delegate.playbackInfos.size(), 1u);
    // Destroyed before the loop has run again, while the reversal is still waiting for its reply.
    player.reset();
    // Long enough for the simulator's replies to arrive, so anything still pointing at the player
    // would be called now.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(delegate.playbackInfos.size(), 1u);
    EXPECT_TRUE(delegate.serverInfos.empty());
    EXPECT_TRUE(delegate.events.empty());
    // The play would follow the reversal's reply, and with the player gone nobody is left to send
    // it.
    EXPECT_TRUE(sim->requests("/play").empty());
}

}  // namespace
