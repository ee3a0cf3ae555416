/*
 * Runs remote speakers against a loopback HTTP server and checks both directions: the requests
 * that commands put on the wire, and the notifications that state replies cause. A speaker is made
 * by the factory from a service record, which also decides its kind, title and whether it is
 * offered. Replies are handled through the main queue, so the tests must keep that queue running
 * while they wait, and must let it settle before they claim that nothing happened. Handlers that
 * change their answer during a test share it with the test body under a mutex or through an atomic
 * counter.
 */
#include "app/WNRemoteSpeaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "SpeakerTestSupport.h"
#include "app/WNAirPlaySpeaker.h"
#include "app/WNNotifications.h"
#include "platform/Timer.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using wntest::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Request = LoopbackHttpServer::Request;

// A valid state record that the servers here send as a good answer; the notification tests compare
// the posted state with it as a whole.
const nlohmann::json kRecord = {{"state", "play"}, {"title", "A440"}, {"volume", 0.7}};

// The speaker is titled "Peer" unless a test passes another TXT record; the log test relies on
// that title. The result is null if the factory made another kind of speaker.
std::shared_ptr<WNRemoteSpeaker> speakerFor(const LoopbackHttpServer& server,
                                            platform::TXTRecord txt = {{"libraryName", "Peer"}}) {
    auto s = WNAbstractRemoteSpeaker::speakerWithNetService(
        wntest::controlService("PEER", server.port(), std::move(txt)));
    return std::dynamic_pointer_cast<WNRemoteSpeaker>(s);
}

size_t countOf(const std::vector<Request>& requests, const std::string& method,
               const std::string& target) {
    size_t n = 0;
    // Adds one for each request where both method and target match, the comparison being used as 0
    // or 1.
    for (const auto& r : requests) n += r.method == method && r.target == target;
    return n;
}

// Runs the main queue while waiting, so timers and replies go on meanwhile. The count is the total
// since the server started, and callers that send several requests have to add to an earlier
// total.
bool waitForRequests(const LoopbackHttpServer& server, size_t count) {
    return wntest::runMainUntil([&] { return server.requests().size() >= count; });
}

// Lets queued work settle: requests under way end, posts are delivered.
void settle(const WNAbstractRemoteSpeaker& speaker) {
    // A pending poll has to end first. The second wait has a condition that is never true, so it
    // runs the main queue for the full 300 ms and gives late posts or unwanted requests time to
    // show up.
    wntest::runMainUntil([&] { return !speaker.stateRequestPending(); });
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
}

// Port 0 is enough here, as the factory needs no connection to read the TXT record.
TEST(WNRemoteSpeakerFactory, TitleAndOfferFromTheTXTRecord) {
    struct Case {
        platform::TXTRecord txt;
        std::string title;
        bool available;
    };
    // "1", "yes" and "TRUE" count as an offer, while "0", "2" and a missing key do not. A name
    // that is not valid UTF-8 is treated like a missing one.
    const std::vector<Case> cases = {
        {{{"libraryName", "Living Room"}, {"isAvailableAsSpeaker", "1"}}, "Living Room", true},
        {{{"libraryName", "Living Room"}, {"isAvailableAsSpeaker", "0"}}, "Living Room", false},
        {{{"libraryName", "Living Room"}}, "Living Room", false},
        {{{"libraryName", "x"}, {"isAvailableAsSpeaker", "yes"}}, "x", true},
        {{{"libraryName", "x"}, {"isAvailableAsSpeaker", "TRUE"}}, "x", true},
        {{{"libraryName", "x"}, {"isAvailableAsSpeaker", "2"}}, "x", false},
        // No usable library name: the service's name.
        {{{"isAvailableAsSpeaker", "1"}}, "SERVICE-ID", true},
        {{{"libraryName", "\xff\xfe"}}, "SERVICE-ID", false},
    };
    for (const auto& c : cases) {
        auto service = wntest::controlService("SERVICE-ID", 0, c.txt);
        auto speaker = WNAbstractRemoteSpeaker::speakerWithNetService(service);
        ASSERT_TRUE(speaker);
        EXPECT_TRUE(std::dynamic_pointer_cast<WNRemoteSpeaker>(speaker));
        EXPECT_EQ(speaker->title(), c.title);
        EXPECT_EQ(speaker->isAvailableAsSpeaker(), c.available) << c.title;
        EXPECT_FALSE(speaker->isAirPlay());
        // The very same service object is kept, not an equal copy.
        EXPECT_EQ(speaker->netService(), service);
        EXPECT_FALSE(speaker->doSendStateUpdates());
    }
    // An AirPlay device: its own kind of speaker, titled with the device's
    // name whatever its TXT record says, never a library.
    auto device =
        wntest::controlService("Kitchen", 0, {{"libraryName", "Other"}}, "_airplay._tcp.");
    auto air = WNAbstractRemoteSpeaker::speakerWithNetService(device);
    ASSERT_TRUE(std::dynamic_pointer_cast<WNAirPlaySpeaker>(air));
    EXPECT_EQ(air->title(), "Kitchen");
    EXPECT_TRUE(air->isAirPlay());
    EXPECT_FALSE(air->isAvailableAsSpeaker());
    EXPECT_EQ(air->netService(), device);
    // A null service is refused with an exception instead of giving a null speaker.
    EXPECT_THROW(WNAbstractRemoteSpeaker::speakerWithNetService(nullptr), std::logic_error);
}

TEST(WNRemoteSpeakerRequests, CommandsOnTheWire) {
    // Commands get an empty reply and GET gets a record, so the polls that follow the transport
    // commands have something valid to read.
    LoopbackHttpServer server([](const Request& r) {
        Reply reply;
        if (r.method == "GET") reply.body = kRecord.dump();
        return reply;
    });
    auto speaker = speakerFor(server);
    ASSERT_TRUE(speaker);

    nlohmann::json proxies = nlohmann::json::array(
        {{{"artist", "tone artist"}, {"album", "tone album"}, {"title", "a440"}},
         {{"artist", "tone artist"}, {"album", "tone album"}}});
    // The origin travels in the query, so characters that would split it have to be escaped: "&"
    // becomes %26, "=" becomes %3D, "+" becomes %2B, and the two UTF-8 bytes of the umlaut become
    // %C3%BC.
    speaker->sendPutPlaylistRequestForSongs(proxies, "Tom & Jerry/\xc3\xbc=1+1");
    ASSERT_TRUE(waitForRequests(server, 1));
    auto r = server.requests()[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/playlist?origin=Tom%20%26%20Jerry%2F%C3%BC%3D1%2B1");
    EXPECT_EQ(nlohmann::json::parse(r.body), proxies);

    // Each command waits for its request to arrive before the next is sent, so the positions in
    // the server's list are fixed: volume is 1, shuffle is 2 and the AirPlay master request is 3.
    speaker->sendVolumeRequest(0.5f);
    ASSERT_TRUE(waitForRequests(server, 2));
    speaker->sendShuffleMode(true);
    ASSERT_TRUE(waitForRequests(server, 3));
    // A device name with reserved characters arrives whole.
    speaker->sendAirPlayMasterRequestForAirPlayServiceName("Living Room & Co=1+1", "ABC-1",
                                                           "Tom & Jerry");
    ASSERT_TRUE(waitForRequests(server, 4));
    settle(*speaker);
    auto all = server.requests();
    // A follow-up poll would have arrived during the settling and made the count larger than four.
    ASSERT_EQ(all.size(), 4u) << "volume, shuffle and AirPlay-master are not followed by a poll";
    EXPECT_EQ(all[1].method, "PUT");
    EXPECT_EQ(all[1].target, "/state");
    // 0.5 is exact in binary, so the text can be compared literally without any concern for
    // rounding.
    EXPECT_EQ(all[1].body, R"({"volume":0.5})");
    EXPECT_EQ(all[2].target, "/state");
    EXPECT_EQ(all[2].body, R"({"shuffle":true})");
    EXPECT_EQ(all[3].method, "PUT");
    EXPECT_EQ(all[3].target,
              "/airplaymaster?origin=Tom%20%26%20Jerry&airPlayServiceID=Living%20Room%20%26%20Co%"
              "3D1%2B1&serviceID=ABC-1");
    // The empty body is announced explicitly with a zero length rather than by leaving the header
    // out.
    EXPECT_EQ(all[3].headers["content-length"], "0");
    EXPECT_EQ(all[3].body, "");

    // Transport commands and a position change: each reply is followed by
    // one state poll.
    struct Command {
        std::function<void()> send;
        std::string method, target, body;
    };
    const std::vector<Command> commands = {
        {[&] { speaker->sendPauseRequest(); }, "PAUSE", "/", ""},
        {[&] { speaker->sendResumeRequest(); }, "RESUME", "/", ""},
        {[&] { speaker->sendNextRequest(); }, "NEXT", "/", ""},
        {[&] { speaker->sendPrevRequest(); }, "PREV", "/", ""},
        {[&] { speaker->sendPositionRequest(2.5f); }, "PUT", "/state", R"({"currentTime":2.5})"},
    };
    for (const auto& c : commands) {
        // Counting starts from the requests already there. With 4 before the first command, that
        // command is number 4 and its poll number 5, and the wait is for a total of 6.
        size_t before = server.requests().size();
        c.send();
        ASSERT_TRUE(waitForRequests(server, before + 2)) << c.method;
        auto now = server.requests();
        EXPECT_EQ(now[before].method, c.method);
        EXPECT_EQ(now[before].target, c.target);
        EXPECT_EQ(now[before].body, c.body);
        EXPECT_EQ(now[before + 1].method, "GET");
        EXPECT_EQ(now[before + 1].target, "/state");
    }
    // An empty method is a programming error and throws, even for an asynchronous request without
    // a completion handler.
    EXPECT_THROW(speaker->sendHTTPRequest("", std::nullopt, std::nullopt, false, nullptr),
                 std::logic_error);
}

TEST(WNRemoteSpeakerPolling, OneRequestAtATimeAndRecoveryAfterFailures) {
    // Atomic because the server's handler counts here, apart from the code of the test body.
    std::atomic<int> gets{0};
    LoopbackHttpServer server(
        [&](const Request&) {
            Reply reply;
            reply.body = kRecord.dump();
            int n = ++gets;
            // The delay is longer than two timer intervals of 1000 ms, so ticks at about 1000 and
            // 2000 ms find the first request still open.
            if (n == 1) reply.delay = std::chrono::milliseconds(2500);  // hangs a while
            if (n == 2) reply.hangUp = true;                            // then fails
            return reply;
        },
        true);
    auto speaker = speakerFor(server);
    wntest::NotificationRecorder posted(kWNSpeakerStateUpdateNotification, speaker.get());

    // Turning the updates on makes the timer and also polls at once, without waiting a second for
    // the first tick.
    speaker->enableStateUpdates(true);
    ASSERT_TRUE(speaker->stateUpdateTimer());
    EXPECT_EQ(speaker->stateUpdateTimer()->interval(), std::chrono::milliseconds(1000));
    EXPECT_TRUE(speaker->stateUpdateTimer()->repeats());
    ASSERT_TRUE(waitForRequests(server, 1)) << "one poll at once";
    // Two ticks pass while the first request hangs: no second request.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(2100));
    // The 2100 ms wait ends before the 2500 ms delay does, so the pending mark must still be set.
    // A tick that ignored the mark would have shown up as a second request.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(speaker->stateRequestPending());
    // The delayed reply is posted; the hang-up that follows posts nothing
    // and the next tick polls again.
    ASSERT_TRUE(waitForRequests(server, 3));
    // Two posts are due from three requests: the first and the third are answered with the record,
    // the second is cut off.
    ASSERT_TRUE(wntest::runMainUntil([&] { return posted.notes.size() >= 2; }));
    EXPECT_EQ(countOf(server.requests(), "GET", "/state"), server.requests().size());
    // A post carries the speaker as its object and the record under "state", so a listener can
    // tell speakers apart.
    for (const auto& n : posted.notes) {
        EXPECT_EQ(n.object.get(), speaker.get());
        EXPECT_EQ(n.userInfo, nlohmann::json({{"state", kRecord}}));
    }

    // Turning the updates off drops the timer itself, not just its next tick.
    speaker->enableStateUpdates(false);
    EXPECT_FALSE(speaker->stateUpdateTimer());
}

TEST(WNRemoteSpeakerPolling, BadRepliesPostNothing) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // Each row fails for its own reason. The 404 row carries a good record, so the status alone
    // must refuse it, and the oversized row has a text of 2 x 1,048,576 characters in otherwise
    // well-formed JSON.
    const std::vector<Case> cases = {
        {"array", 200, R"([{"state":"play"}])"},
        {"unknown state", 200, R"({"state":"loud","title":"A440"})"},
        {"invalid UTF-8", 200, "{\"title\":\"\xff\xfe\"}"},
        {"not JSON", 200, "<html>"},
        {"404 with a record", 404, kRecord.dump()},
        {"oversized", 200, R"({"pad":")" + std::string(2u << 20, 'x') + R"("})"},
        {"empty", 200, ""},
    };
    // Guards the reply that the test body swaps between rounds while the handler copies it for
    // each request.
    std::mutex mutex;
    Reply next;
    LoopbackHttpServer server(
        [&](const Request&) {
            std::lock_guard lock(mutex);
            return next;
        },
        true);
    auto speaker = speakerFor(server);
    wntest::NotificationRecorder posted(kWNSpeakerStateUpdateNotification, speaker.get());
    wntest::LogCapture log;
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            next = Reply{};
            next.status = c.status;
            next.body = c.body;
        }
        size_t before = server.requests().size();
        // Called directly, as a timer tick would be but with no timer, so each round sends one
        // poll and no others come in between.
        speaker->updateSpeakerStateTimed(nullptr);
        ASSERT_TRUE(waitForRequests(server, before + 1)) << c.name;
        // Settling clears the pending mark before the next round; a poll started while one is
        // pending would not be sent and the wait for its request would fail.
        settle(*speaker);
        EXPECT_TRUE(posted.notes.empty()) << c.name;
    }
    EXPECT_TRUE(log.contains("while parsing returned data:"));
    // A good record after all these is posted: the polling goes on.
    {
        std::lock_guard lock(mutex);
        next = Reply{};
        next.body = kRecord.dump();
    }
    speaker->updateSpeakerStateTimed(nullptr);
    ASSERT_TRUE(wntest::runMainUntil([&] { return posted.notes.size() == 1; }));
    // The count of exactly one shows that none of the bad replies was posted late.
    EXPECT_EQ(posted.notes[0].userInfo["state"], kRecord);
}

// The state poll of a peer that keeps answering 404: one entry for the
// run, naming the poll; the good answer after it closes the run with the
// count of the failures not logged.
TEST(WNRemoteSpeakerPolling, APollFailingEveryTimeIsLoggedOnceThenWithACount) {
    // Guards the status, which changes from 404 to 200 between two polls.
    std::mutex mutex;
    int status = 404;
    LoopbackHttpServer server(
        [&](const Request&) {
            std::lock_guard lock(mutex);
            Reply r;
            r.status = status;
            r.body = status == 200 ? kRecord.dump() : "not found";
            return r;
        },
        true);
    auto speaker = speakerFor(server);
    wntest::NotificationRecorder posted(kWNSpeakerStateUpdateNotification, speaker.get());
    wntest::LogCapture log;
    // Every poll is finished before the next starts, which gives five separate failures in a row.
    for (size_t i = 1; i <= 5; ++i) {
        speaker->updateSpeakerStateTimed(nullptr);
        ASSERT_TRUE(waitForRequests(server, i));
        settle(*speaker);
    }
    // Counts log lines rather than looking for a single one, because the point is that a repeated
    // failure adds no further line.
    auto entries = [&](const std::string& fragment) {
        size_t n = 0;
        for (const auto& line : log.lines()) n += line.find(fragment) != std::string::npos;
        return n;
    };
    EXPECT_EQ(entries("while parsing returned data:"), 1u);
    EXPECT_EQ(entries("(state poll of Peer)"), 1u);
    {
        std::lock_guard lock(mutex);
        status = 200;
    }
    speaker->updateSpeakerStateTimed(nullptr);
    ASSERT_TRUE(wntest::runMainUntil([&] { return posted.notes.size() == 1; }));
    // Five polls failed and the first was logged, which leaves 5 - 1 = 4 for the closing line.
    EXPECT_EQ(entries("state poll of Peer works again after 4 failures"), 1u);
}

// The reply is delayed by 500 ms so that the speaker is dropped while its first poll is still on
// the way.
TEST(WNRemoteSpeakerPolling, ADroppedSpeakerPostsNothing) {
    LoopbackHttpServer server([](const Request&) {
        Reply reply;
        reply.body = kRecord.dump();
        reply.delay = std::chrono::milliseconds(500);
        return reply;
    });
    auto speaker = speakerFor(server);
    wntest::NotificationRecorder posted(kWNSpeakerStateUpdateNotification, speaker.get());
    speaker->enableStateUpdates(true);
    ASSERT_TRUE(waitForRequests(server, 1));
    speaker->invalidate();
    // Dropping the speaker stops its timer too, with no separate call to turn the updates off.
    EXPECT_FALSE(speaker->stateUpdateTimer());
    settle(*speaker);
    // The poll had been sent before the drop, so silence here means that its late reply was
    // discarded.
    EXPECT_TRUE(posted.notes.empty());
    // Nothing more is sent once dropped.
    speaker->updateSpeakerStateTimed(nullptr);
    speaker->sendPauseRequest();
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
    auto requests = server.requests();
    // The single GET is the one sent before the drop; the direct call to poll afterwards added
    // none.
    EXPECT_EQ(countOf(requests, "GET", "/state"), 1u);
}

// The service has port 0 and was never resolved, so there is no address to send to.
TEST(WNRemoteSpeakerRequests, NoServiceOrNoAddressSendsNothing) {
    auto speaker = WNAbstractRemoteSpeaker::speakerWithNetService(
        wntest::controlService("UNRESOLVED", 0, {{"libraryName", "x"}}));
    bool called = false;
    // The synchronous form is called from a worker because it is refused on the main queue. The
    // main thread is blocked in join meanwhile, so the call has to return without any help from
    // the main queue.
    std::thread worker([&] {
        speaker->sendHTTPRequest("GET", "state", std::nullopt, true,
                                 [&](const platform::HttpClientResponse&) { called = true; });
    });
    worker.join();
    EXPECT_FALSE(called);
    // A poll that could not be sent clears its mark.
    speaker->updateSpeakerStateTimed(nullptr);
    // If the mark stayed set, every later poll would be held back as if a request were still open,
    // even once the service had an address.
    EXPECT_TRUE(wntest::runMainUntil([&] { return !speaker->stateRequestPending(); }));
    // Waiting here would block the queue that the rest of the speaker code depends on, so the call
    // throws before it waits.
    EXPECT_THROW(speaker->sendHTTPRequest("GET", "state", std::nullopt, true, nullptr),
                 std::logic_error)
        << "a synchronous request on the main queue";
}

}  // namespace
