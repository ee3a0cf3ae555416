/*
 * Exercises the gathering of AirPlay device states from other instances: asking them for
 * "/airstate", checking the replies, and posting the accepted records as notifications of the
 * local speaker for that device. Fake speakers play the devices, loopback HTTP servers play the
 * instances, and a SpeakerSet hands both to the collector through a callback. Reports reach the
 * tests through the main queue, so the request tests run the main loop before they look at
 * results. Values that a test shares with a server's handler and changes meanwhile are guarded by
 * a mutex.
 */
#include "app/WNAirPlayStateCollector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "OrvelDB/QXKit/QXString.h"
#include "SpeakerTestSupport.h"
#include "app/WNNotifications.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wntest::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Request = LoopbackHttpServer::Request;
using Clock = WNAirPlayStateCollector::Clock;

// An AirPlay device's speaker as the collection and the answers see it: a
// title, a state record of its own player and a count of the devices it
// gave up.
class FakeAirPlaySpeaker final : public WNAbstractRemoteSpeaker {
  public:
    explicit FakeAirPlaySpeaker(const std::string& name)
        : WNAbstractRemoteSpeaker(name, false, true) {
        // The service carries a name and a type but no address or port, unlike those made by
        // controlService with a port.
        setNetService(std::make_shared<platform::NetService>(name, "_airplay._tcp.", "local."));
    }
    // The commands are empty, so a speaker in the list causes no traffic of its own; state() and
    // clearAirPlayMaster() hold the behaviour the tests look at.
    void updateSpeakerStateTimed(platform::Timer*) override {}
    void sendPutPlaylistRequestForSongs(const json&, const std::string&) override {}
    void sendPauseRequest() override {}
    void sendResumeRequest() override {}
    void sendPrevRequest() override {}
    void sendNextRequest() override {}
    void sendVolumeRequest(float) override {}
    void sendPositionRequest(float) override {}
    // A null JSON value stands for a device without a record, and airStatesOfSpeakers leaves such
    // a speaker out of its answer.
    json state() const override { return record ? *record : json(); }
    void clearAirPlayMaster() override { ++cleared; }

    std::optional<json> record;
    // A count rather than a flag, so that a device given up twice is told from one given up once.
    int cleared = 0;
};

// The base record of a device in use; tests copy it and change single fields, then compare what
// comes out with the whole record.
const json kPlay = {{"state", "play"},   {"title", "A440"},    {"serviceID", "HOST-1"},
                    {"duration", 3.0},   {"currentTime", 1.5}, {"shuffle", false},
                    {"artist", "Tones"}, {"album", "Tones"}};
// Names a different host than kPlay, as a second instance would when it reports the same device.
const json kIdle = {{"state", "idle"}, {"serviceID", "HOST-2"}, {"currentTime", 0}};

// Makes a speaker whose control service is the given loopback server, so the collector's request
// for it lands there. The name is both the service name and the libraryName, which lets a test
// search the log for one string.
WNSpeakerRef instance(const std::string& name, const LoopbackHttpServer& server) {
    return WNAbstractRemoteSpeaker::speakerWithNetService(
        wntest::controlService(name, server.port(), {{"libraryName", name}}));
}

// The speakers a collector sees, changeable by the test.
struct SpeakerSet {
    std::vector<WNSpeakerRef> speakers;
    // The callback returns a copy of the list as it stands at the time of the call, so later
    // changes are seen. It captures this, so the set has to outlive the collector's use of it; the
    // tests declare the set before the collector for that reason.
    WNAirPlayStateCollector::SpeakerSource source() {
        return [this] { return speakers; };
    }
};

// What was posted, as (speaker title, record).
std::vector<std::pair<std::string, json>> postedStates(
    const wntest::NotificationRecorder& recorder) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& n : recorder.notes) {
        // The cast is unchecked and relies on the sender of this notification being a
        // WNAbstractRemoteSpeaker. A notification without the state key makes at() throw.
        auto* speaker = static_cast<WNAbstractRemoteSpeaker*>(n.object.get());
        out.emplace_back(speaker->title(), n.userInfo.at(kWNSpeakerStateKey));
    }
    return out;
}

// Passes invented times to handleReportedAirPlayState, so the window is tested without waiting.
// Kitchen plays at 100 ms: an idle record at 2900 ms comes 2800 ms later and is dropped, while one
// at 3200 ms comes 3100 ms later and is posted.
TEST(WNAirPlayStateCollectorWindow, IdleReportsWaitThreeSecondsPerDevice) {
    auto kitchen = std::make_shared<FakeAirPlaySpeaker>("Kitchen");
    auto den = std::make_shared<FakeAirPlaySpeaker>("Den");
    SpeakerSet set;
    // The devices stand anywhere in the list.
    set.speakers = {den, std::make_shared<FakeAirPlaySpeaker>("Attic"), kitchen};
    WNAirPlayStateCollector collector(set.source());
    wntest::NotificationRecorder posted(kWNSpeakerStateUpdateNotification);
    json pause = kPlay;
    // A paused device counts as non-idle too. Den pauses at 1100 ms, so idle at 3500 ms (2400 ms
    // later) is dropped and idle at 4200 ms (3100 ms later) is posted.
    pause["state"] = "pause";

    const auto t0 = Clock::now();
    struct Step {
        std::chrono::milliseconds at;
        std::string title;
        json record;
        bool postedExpected;
    };
    // Times rise per device but not over the whole list: Den's step at 1000 ms comes after
    // Kitchen's at 2900 ms. That works because the last non-idle time is kept per device.
    const std::vector<Step> steps = {
        // A device nobody reported non-idle shows idle at once.
        {0ms, "Kitchen", kIdle, true},
        {100ms, "Kitchen", kPlay, true},
        // Another instance's idle record of the playing device is dropped...
        {1000ms, "Kitchen", kIdle, false},
        {2900ms, "Kitchen", kIdle, false},
        // ...but not a second device's: each device has its own window.
        {1000ms, "Den", kIdle, true},
        {1100ms, "Den", pause, true},
        {2000ms, "Den", kIdle, false},
        // A device this instance has not found is ignored.
        {2000ms, "Garage", kPlay, false},
        // Over three seconds after the last non-idle report the idle record
        // gets through.
        {3200ms, "Kitchen", kIdle, true},
        {3500ms, "Den", kIdle, false},
        {4200ms, "Den", kIdle, true},
        // Playing again opens a new window.
        {5000ms, "Kitchen", kPlay, true},
        {6000ms, "Kitchen", kIdle, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.title + " at " + std::to_string(step.at.count()) +
                     " ms: " + step.record.dump());
        size_t before = posted.notes.size();
        collector.handleReportedAirPlayState(step.title, step.record, t0 + step.at);
        // The notification has to be posted before the handler returns, since the main loop is not
        // run in between. A fatal assertion is needed because back() below must not be called on
        // an empty list.
        ASSERT_EQ(posted.notes.size(), before + (step.postedExpected ? 1 : 0));
        if (step.postedExpected) {
            auto last = postedStates(posted).back();
            EXPECT_EQ(last.first, step.title);
            EXPECT_EQ(last.second, step.record);
        }
    }
}

TEST(WNAirPlayStateCollectorRecords, PeerRepliesAreCheckedBeforeUse) {
    struct Case {
        const char* name;
        Reply reply;
        // No value means that the reply is refused as a whole; an empty map is an accepted reply
        // that yields no device.
        std::optional<std::map<std::string, json>> records;
    };
    auto reply = [](int status, std::string body) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    json tooMany = json::object();
    // The bound is inclusive, so this makes kMaxDevicesPerReply + 1 entries, one over the limit.
    // The number in the name keeps the keys distinct; equal keys would collapse into one entry.
    for (size_t i = 0; i <= WNAirPlayStateCollector::kMaxDevicesPerReply; ++i)
        tooMany["Device " + std::to_string(i)] = kIdle;
    // An unknown state costs the device its record, but the other devices of the same reply are
    // kept.
    json loud = kPlay;
    loud["state"] = "loud";
    // This record is trimmed instead of left out: the unknown key "secret" is removed and the
    // volume 9 is brought down to 1.0.
    json stray = kPlay;
    stray["volume"] = 9;
    stray["secret"] = "x";
    json strayKept = kPlay;
    strayKept["volume"] = 1.0;

    const std::vector<Case> cases = {
        {"two devices", reply(200, json{{"Kitchen", kPlay}, {"Den", kIdle}}.dump()),
         std::map<std::string, json>{{"Kitchen", kPlay}, {"Den", kIdle}}},
        {"no device", reply(200, ""), std::map<std::string, json>{}},
        {"bad records left out",
         reply(200,
               json{{"Kitchen", loud}, {"Den", "play"}, {"Attic", stray}, {"Hall", json::array()}}
                   .dump()),
         std::map<std::string, json>{{"Attic", strayKept}}},
        {"array", reply(200, json::array({kPlay}).dump()), std::nullopt},
        {"not JSON", reply(200, "<html>"), std::nullopt},
        {"error status", reply(500, json{{"Kitchen", kPlay}}.dump()), std::nullopt},
        {"too many devices", reply(200, tooMany.dump()), std::nullopt},
    };
    for (const auto& c : cases) {
        platform::HttpClientResponse response;
        response.status = c.reply.status;
        response.body = c.reply.body;
        std::string reason;
        EXPECT_EQ(WNAirPlayStateCollector::recordsFromReply(response, &reason), c.records)
            << c.name;
        // A reason is given exactly when the whole reply is refused; leaving out single bad
        // records, as for "Kitchen" and "Den" above, gives none.
        EXPECT_EQ(reason.empty(), c.records.has_value()) << c.name;
    }
}

TEST(WNAirPlayStateCollectorRequests, EveryInstanceIsAskedAndItsReportsPosted) {
    // A drives Kitchen; B holds it idle and drives Den; C has no device and
    // D answers garbage. The AirPlay speakers themselves are not asked.
    json denPlay = kPlay;
    // The changed title tells B's record of Den from A's record of Kitchen.
    denPlay["title"] = "E660";
    LoopbackHttpServer a([](const Request&) {
        Reply r;
        r.body = json{{"Kitchen", kPlay}}.dump();
        return r;
    });
    // The handler reads denPlay by reference, so denPlay is declared before the server and not
    // changed after this point.
    LoopbackHttpServer b([&](const Request&) {
        Reply r;
        r.body = json{{"Kitchen", kIdle}, {"Den", denPlay}}.dump();
        return r;
    });
    // A default reply has an empty body, which counts as a proper answer from an instance without
    // devices.
    LoopbackHttpServer c([](const Request&) { return Reply{}; });
    LoopbackHttpServer d([](const Request&) {
        Reply r;
        r.body = R"([{"state":"play"}])";
        return r;
    });
    auto kitchen = std::make_shared<FakeAirPlaySpeaker>("Kitchen");
    auto den = std::make_shared<FakeAirPlaySpeaker>("Den");
    SpeakerSet set;
    set.speakers = {kitchen, instance("A", a), instance("B", b),
                    den,     instance("C", c), instance("D", d)};
    WNAirPlayStateCollector collector(set.source());
    wntest::NotificationRecorder posted(kWNSpeakerStateUpdateNotification);
    wntest::LogCapture log;

    collector.collectAllAirPlayStates();
    // This wait relies on the requests being marked as outstanding by the time
    // collectAllAirPlayStates returns; otherwise the condition would hold at once and nothing
    // would be awaited.
    ASSERT_TRUE(wntest::runMainUntil([&] {
        for (const auto& s : set.speakers)
            if (collector.isRequestOutstanding(*s)) return false;
        return true;
    }));
    // The condition is never met, so the main loop runs for the full 200 ms and the result is
    // ignored.
    wntest::runMainUntil([] { return false; }, 200ms);  // reports queued to main

    for (const auto* server : {&a, &b, &c, &d}) {
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/airstate");
    }
    auto states = postedStates(posted);
    // Kitchen: A's "play" (B's idle either came first and showed, or came
    // after and was dropped); Den: B's "play".
    auto lastOf = [&](const std::string& title) {
        // Stays empty if nothing was posted for the title, so the comparison below fails cleanly.
        // The last record counts because the order in which A and B answer is not fixed.
        std::optional<json> last;
        for (const auto& [t, record] : states)
            if (t == title) last = record;
        return last;
    };
    EXPECT_EQ(lastOf("Kitchen"), kPlay);
    EXPECT_EQ(lastOf("Den"), denPlay);
    for (const auto& n : posted.notes)
        EXPECT_TRUE(n.object == kitchen || n.object == den) << "posted for an instance";
    // D's body is valid JSON but an array, so it is refused and logged, while the reports of A and
    // B still get through.
    EXPECT_TRUE(log.contains("while parsing returned data:"));
}

// A peer whose "/airstate" answers 404 round after round: one entry when
// the run starts (naming the poll), none for the rounds after it within
// the minute; its first good answer closes the run with the count of the
// failures not logged, and a failure after that is logged at once again.
TEST(WNAirPlayStateCollectorRequests, APeerFailingEveryRoundIsLoggedOnceThenWithACount) {
    // Guards status, which the server's handler reads while the test changes it between rounds.
    std::mutex mutex;
    int status = 404;
    LoopbackHttpServer peer(
        [&](const Request&) {
            std::lock_guard lock(mutex);
            Reply r;
            r.status = status;
            r.body = status == 200 ? json{{"Kitchen", kPlay}}.dump() : "not found";
            return r;
        },
        true);
    SpeakerSet set;
    set.speakers = {instance("Peer", peer)};
    WNAirPlayStateCollector collector(set.source());
    wntest::LogCapture log;
    // Waits for the answer before returning, because a peer with a request outstanding is skipped:
    // without the wait, six rounds could send fewer than six requests. A failed assertion in here
    // leaves the lambda, not the test.
    auto round = [&] {
        collector.collectAllAirPlayStates();
        ASSERT_TRUE(wntest::runMainUntil(
            [&] { return !collector.isRequestOutstanding(*set.speakers[0]); }));
    };
    auto entries = [&](const std::string& fragment) {
        size_t n = 0;
        for (const auto& line : log.lines()) n += line.find(fragment) != std::string::npos;
        return n;
    };
    // Six failures in a row: the first is logged and the other five are merely counted, which
    // gives the "after 5 failures" expected below.
    for (int i = 0; i < 6; ++i) round();
    EXPECT_EQ(entries("while parsing returned data:"), 1u);
    EXPECT_EQ(entries("status 404"), 1u);
    EXPECT_EQ(entries("(air state poll of Peer)"), 1u);
    {
        std::lock_guard lock(mutex);
        status = 200;
    }
    round();
    EXPECT_EQ(entries("air state poll of Peer works again after 5 failures"), 1u);
    {
        std::lock_guard lock(mutex);
        status = 404;
    }
    round();
    EXPECT_EQ(entries("while parsing returned data:"), 2u);
    // One entry, one line.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(WNAirPlayStateCollectorRequests, OneRequestPerPeerAtATime) {
    std::mutex mutex;
    bool hangUp = false;
    LoopbackHttpServer slow(
        [&](const Request&) {
            Reply r;
            r.body = json{{"Kitchen", kPlay}}.dump();
            // The delay keeps the slow peer unanswered while the quick one goes through its second
            // and third rounds.
            r.delay = 1500ms;
            std::lock_guard lock(mutex);
            r.hangUp = hangUp;
            return r;
        },
        true);
    LoopbackHttpServer quick([](const Request&) { return Reply{}; }, true);
    SpeakerSet set;
    set.speakers = {instance("SLOW", slow), instance("QUICK", quick),
                    std::make_shared<FakeAirPlaySpeaker>("Kitchen")};
    const auto& slowSpeaker = *set.speakers[0];
    WNAirPlayStateCollector collector(set.source());

    collector.collectAllAirPlayStates();
    ASSERT_TRUE(wntest::runMainUntil([&] { return slow.requests().size() == 1; }));
    EXPECT_TRUE(collector.isRequestOutstanding(slowSpeaker));
    // The quick peer keeps being asked while the slow one has not answered.
    for (size_t round = 2; round <= 3; ++round) {
        // The quick peer must have answered before the next round, or it would be skipped as well.
        // Its request count then grows to 2 and 3 with the rounds.
        ASSERT_TRUE(wntest::runMainUntil(
            [&] { return !collector.isRequestOutstanding(*set.speakers[1]); }));
        collector.collectAllAirPlayStates();
        ASSERT_TRUE(wntest::runMainUntil([&] { return quick.requests().size() == round; }));
    }
    ASSERT_TRUE(wntest::runMainUntil([&] { return !collector.isRequestOutstanding(slowSpeaker); }));
    // Three rounds have run, yet the slow peer saw one request, as its outstanding mark kept it
    // out of the second and third.
    EXPECT_EQ(slow.requests().size(), 1u);

    // A request that failed clears the mark too: the next round asks again.
    {
        std::lock_guard lock(mutex);
        hangUp = true;
    }
    collector.collectAllAirPlayStates();
    ASSERT_TRUE(wntest::runMainUntil([&] { return slow.requests().size() == 2; }));
    // The peer hangs up on its second request, so what clears the mark here is the failure and not
    // an answer.
    ASSERT_TRUE(wntest::runMainUntil([&] { return !collector.isRequestOutstanding(slowSpeaker); }));
    collector.collectAllAirPlayStates();
    EXPECT_TRUE(wntest::runMainUntil([&] { return slow.requests().size() == 3; }));
    // The third request may still be under way, so the global queue is drained before the servers
    // and speakers of this test are destroyed.
    platform::globalQueue().waitIdle();
}

TEST(WNAirPlayStateCollectorRequests, ReportsArrivingAfterTheCollectorWentAreDropped) {
    LoopbackHttpServer a([](const Request&) {
        Reply r;
        r.body = json{{"Kitchen", kPlay}}.dump();
        // Long enough for the collector to be destroyed between the arrival of the request and its
        // answer.
        r.delay = 300ms;
        return r;
    });
    SpeakerSet set;
    set.speakers = {instance("A", a), std::make_shared<FakeAirPlaySpeaker>("Kitchen")};
    wntest::NotificationRecorder posted(kWNSpeakerStateUpdateNotification);
    {
        WNAirPlayStateCollector collector(set.source());
        collector.start();
        EXPECT_TRUE(collector.isRunning());
        collector.collectAllAirPlayStates();
        // The request has to reach the server before the scope ends; otherwise the test would not
        // cover an answer that finds its collector gone.
        ASSERT_TRUE(wntest::runMainUntil([&] { return a.requests().size() == 1; }));
    }
    // Leaves time for the answer, due after 300 ms, and for a further timer round, which would
    // raise the request count above one.
    wntest::runMainUntil([] { return false; }, 2500ms);
    EXPECT_TRUE(posted.notes.empty());
    EXPECT_EQ(a.requests().size(), 1u) << "the timer stopped with the collector";
}

TEST(WNAirPlayStateCollectorAnswers, AirStatesAndTheDevicesGivenUp) {
    // Exists to give the instance speaker a port; the functions called here work on the speakers
    // handed to them.
    LoopbackHttpServer unused([](const Request&) { return Reply{}; });
    auto kitchen = std::make_shared<FakeAirPlaySpeaker>("Kitchen");
    auto den = std::make_shared<FakeAirPlaySpeaker>("Den & Co");
    auto attic = std::make_shared<FakeAirPlaySpeaker>("Attic");  // no record
    kitchen->record = kPlay;
    den->record = kIdle;
    std::vector<WNSpeakerRef> speakers = {instance("A", unused), kitchen, den, attic};

    EXPECT_EQ(WNAirPlayStateCollector::airStatesOfSpeakers(speakers),
              json({{"Kitchen", kPlay}, {"Den & Co", kIdle}}));
    // An instance and a device without a record contribute nothing, and an empty result is
    // reported as no value rather than as an empty object.
    EXPECT_EQ(WNAirPlayStateCollector::airStatesOfSpeakers({speakers[0], attic}), std::nullopt);
    EXPECT_EQ(WNAirPlayStateCollector::airStatesOfSpeakers({}), std::nullopt);

    // Given up on the main queue, only the device named.
    WNAirPlayStateCollector::clearAirPlayMasterOfDevice(speakers, "Den & Co");
    // "Den" is merely the beginning of "Den & Co", so this call must clear nothing: names have to
    // match in full.
    WNAirPlayStateCollector::clearAirPlayMasterOfDevice(speakers, "Den");
    ASSERT_TRUE(wntest::runMainUntil([&] { return den->cleared == 1; }));
    // Gives a mistaken second clearing time to show up, since the wait above ends with the first.
    wntest::runMainUntil([] { return false; }, 100ms);
    EXPECT_EQ(den->cleared, 1);
    EXPECT_EQ(kitchen->cleared, 0);
    EXPECT_EQ(attic->cleared, 0);
}

TEST(WNAirPlayStateCollectorAnswers, MasterNoticeGoesToEveryOtherInstanceEscaped) {
    std::mutex mutex;
    std::vector<std::string> targets;
    // One handler serves all three servers, which may call it at the same time, hence the lock
    // around the shared list.
    auto recordTarget = [&](const Request& r) {
        std::lock_guard lock(mutex);
        targets.push_back(r.method + " " + r.target);
        return Reply{};
    };
    LoopbackHttpServer own(recordTarget), peer(recordTarget), other(recordTarget);
    std::vector<WNSpeakerRef> speakers = {instance("OWN-ID", own), instance("PEER", peer),
                                          std::make_shared<FakeAirPlaySpeaker>("Kitchen"),
                                          instance("OTHER", other)};
    // The space and the characters &, =, + and # have a meaning in a URL, so the name comes back
    // whole only if it was escaped. A bare & would split the parameter, and a bare # would end the
    // query.
    const std::string device = "Den & Co=1+2 #3";
    WNAirPlayStateCollector::broadcastAirPlayMaster(speakers, device, "OWN-ID", "Bob's Lib");
    ASSERT_TRUE(wntest::runMainUntil([&] {
        std::lock_guard lock(mutex);
        return targets.size() == 2;
    }));
    // Lets notices still under way finish, so that one wrongly sent to the own instance would be
    // counted below.
    platform::globalQueue().waitIdle();
    std::lock_guard lock(mutex);
    ASSERT_EQ(targets.size(), 2u) << "the own instance is not told";
    for (const auto& target : targets) {
        ASSERT_EQ(target.rfind("PUT /airplaymaster?", 0), 0u) << target;
        // "PUT /airplaymaster?" is 19 characters long (4 for "PUT ", 14 for the path, 1 for the
        // question mark), so the substring starts at the first parameter.
        auto parameters = QXString::URLParameters(target.substr(19));
        EXPECT_EQ(parameters["airPlayServiceID"], device) << target;
        EXPECT_EQ(parameters["origin"], "Bob's Lib") << target;
        EXPECT_EQ(parameters["serviceID"], "OWN-ID") << target;
        EXPECT_EQ(target.find('#'), std::string::npos) << target;
    }
}

}  // namespace
