/*
 * Exercises HttpClient against a loopback server: what it sends, how it reports the outcome, and
 * the limits that end a request early. perform() returns when the request is over, so most tests
 * set up a handler, make the call and then compare the reply with what was expected or recorded.
 * Outcomes come in two kinds: a complete reply with an error status leaves error empty and ok()
 * false, while a time-out, an exceeded limit or a cancel fills error as well.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/LoopbackHttpServer.h"

namespace {

using wntest::LoopbackHttpServer;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        reply.status = r.target == "/missing" ? 404 : 201;
        reply.body = r.method + " " + r.target + " " + r.body;
        return reply;
    });
    platform::HttpClientRequest put;
    put.method = "PUT";
    put.url = server.baseURL() + "/playlist?x=1";
    put.headers = {{"Content-Type", "application/json"}};
    put.body = "[1,2]";
    auto reply = platform::HttpClient::perform(put);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "PUT /playlist?x=1 [1,2]");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    // The request did not set this header; the client adds it on its own.
    EXPECT_EQ(seen[0].headers["cache-control"], "no-cache");

    // Without a body: PUT and POST state a length of 0, other methods none.
    for (const char* method : {"PUT", "POST", "PAUSE", "GET"}) {
        platform::HttpClientRequest empty;
        empty.method = method;
        empty.url = server.baseURL() + "/";
        EXPECT_TRUE(platform::HttpClient::perform(empty).ok()) << method;
        auto last = server.requests().back();
        EXPECT_EQ(last.method, method);
        bool put = std::string(method) == "PUT" || std::string(method) == "POST";
        // count() is asked first because operator[] would insert a missing header as an empty
        // string, and the absent case could not be told from an empty value.
        EXPECT_EQ(last.headers.count("content-length") ? last.headers["content-length"] : "none",
                  put ? "0" : "none")
            << method;
    }

    auto missing = platform::HttpClient::get(server.baseURL() + "/missing");
    // A 404 is a complete reply and no transport error, so only the status and ok() show it.
    EXPECT_TRUE(missing.error.empty());
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.ok());
}

TEST(HttpClient, RefusesOversizedRepliesRedirectsAndOtherSchemes) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        if (r.target == "/big") {
            reply.body = std::string(5000, 'b');
        } else if (r.target == "/moved") {
            reply.status = 302;
            reply.headers = {{"Location", "/big"}};
        } else if (r.target == "/headers") {
            reply.headers = {{"X-Filler", std::string(3000, 'h')}};
        }
        return reply;
    });
    platform::HttpClientRequest big;
    big.url = server.baseURL() + "/big";
    // The body's 5000 bytes exceed this cap. What had arrived by then is dropped, and the caller
    // gets an empty body rather than a partial one.
    big.maxReplyBytes = 4096;
    auto r1 = platform::HttpClient::perform(big);
    EXPECT_EQ(r1.error, "reply too large");
    EXPECT_TRUE(r1.body.empty());
    EXPECT_FALSE(r1.ok());

    platform::HttpClientRequest headers;
    headers.url = server.baseURL() + "/headers";
    // The one 3000-byte header is over this limit. Headers and bodies have separate caps but share
    // the error text.
    headers.maxHeaderBytes = 1024;
    EXPECT_EQ(platform::HttpClient::perform(headers).error, "reply too large");

    auto moved = platform::HttpClient::get(server.baseURL() + "/moved");
    EXPECT_EQ(moved.status, 302);
    // The requests for /big, /headers and /moved make three; following the redirect to /big would
    // have added a fourth.
    EXPECT_EQ(server.requests().size(), 3u);  // the redirect was not followed

    EXPECT_FALSE(platform::HttpClient::get("file:///etc/passwd").error.empty());
}

TEST(HttpClient, ATotalTimeOutEndsARequestThatGetsNoReply) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
        // Six times the client's limit of 100 ms, so the time-out is reached well before there is
        // a reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return LoopbackHttpServer::Reply{};
    });
    platform::HttpClientRequest r;
    r.url = server.baseURL() + "/slow";
    r.totalTimeout = std::chrono::milliseconds(100);
    auto reply = platform::HttpClient::perform(r);
    EXPECT_FALSE(reply.error.empty());
    EXPECT_FALSE(reply.ok());
}

TEST(HttpClient, ALowSpeedLimitAbortsATrickleThatWouldOtherwiseComplete) {
    // 6000 bytes at 2000 bytes per second: done in about 3 s unless aborted.
    LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = std::string(6000, 'x');
        reply.bytesPerSecond = 2000;
        return reply;
    });
    struct Case {
        size_t limit;
        bool completes;
    };
    // A limit of 0 turns the check off, and the trickle completes. With 8000, the rate of 2000
    // bytes per second stays too low for the set second and the request is aborted; the bytes
    // received so far are not handed over, so the size is 0.
    for (Case c : {Case{0, true}, Case{8000, false}}) {
        platform::HttpClientRequest r;
        r.url = server.baseURL() + "/trickle";
        r.lowSpeedBytesPerSecond = c.limit;
        r.lowSpeedTime = std::chrono::seconds(1);
        auto reply = platform::HttpClient::perform(r);
        EXPECT_EQ(reply.ok(), c.completes) << "limit " << c.limit << ": " << reply.error;
        EXPECT_EQ(reply.body.size(), c.completes ? 6000u : 0u) << "limit " << c.limit;
    }
}

TEST(HttpClient, ACancelledRequestEndsWhileTheServerHoldsItsReply) {
    // The mutex guards both flags. One condition variable serves both waits, so each wait tests
    // its own flag and the notifications go to all waiters.
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false, release = false;
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        std::unique_lock lock(mutex);
        arrived = true;
        changed.notify_all();
        // wait() gives up the mutex, so the canceller and later the test itself can take it while
        // the reply is held back.
        changed.wait(lock, [&] { return release; });
        return LoopbackHttpServer::Reply{};
    });
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        std::unique_lock lock(mutex);
        // Waits until the request has reached the handler, so the cancel hits an exchange in
        // progress and not a request that has yet to be sent.
        changed.wait(lock, [&] { return arrived; });
        cancelled->store(true);
    });
    platform::HttpClientRequest r;
    r.url = server.baseURL() + "/held";
    // Long enough that a time-out cannot end the request in place of the cancel.
    r.totalTimeout = std::chrono::minutes(2);
    r.cancelled = cancelled;
    auto reply = platform::HttpClient::perform(r);
    canceller.join();
    {
        std::lock_guard lock(mutex);
        // The handler still waits although the client has gone. Without this it would wait for
        // ever, and it uses the mutex and condition variable that end with this test.
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(reply.error, "cancelled");
    EXPECT_FALSE(reply.ok());
}

TEST(HttpClient, ABodyReceiverGetsTheBodyInPiecesAndCanEndTheRequest) {
    const std::string body(300000, 'b');
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&) {
        LoopbackHttpServer::Reply reply;
        reply.body = body;
        return reply;
    });
    // Receiver's limit (0: takes everything), the request's cap -> what ends it.
    struct Case {
        size_t refuseAfter, maxReplyBytes;
        std::string error;
    };
    // The second row ends when the receiver returns false. In the third the receiver takes
    // everything it is given, and the cap of 100000 ends the 300000-byte body.
    for (const auto& c : {Case{0, 1u << 20, ""}, Case{1000, 1u << 20, "refused by the receiver"},
                          Case{0, 100000, "reply too large"}}) {
        SCOPED_TRACE(c.error);
        std::string received;
        size_t pieces = 0;
        platform::HttpClientRequest r;
        r.url = server.baseURL() + "/big";
        r.maxReplyBytes = c.maxReplyBytes;
        r.bodyReceiver = [&](const char* data, size_t size) {
            ++pieces;
            // A piece is refused whole, not cut to fit: with a limit of 1000, a first piece of
            // 4096 bytes would leave received empty.
            if (c.refuseAfter && received.size() + size > c.refuseAfter) return false;
            received.append(data, size);
            return true;
        };
        auto reply = platform::HttpClient::perform(r);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_TRUE(reply.body.empty()) << "the receiver had the body";
        if (c.error.empty()) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(received, body);
            // More than one call shows that the body is passed on as it arrives and not gathered
            // first.
            EXPECT_GT(pieces, 1u);
        } else {
            // Some pieces may have been taken before the end, so the test can only require less
            // than the whole body.
            EXPECT_LT(received.size(), body.size());
        }
    }
}

}  // namespace
