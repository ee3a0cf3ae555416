/*
 * Talks to a running HttpServer over raw loopback sockets and checks the bytes it sends back. The
 * default handler echoes method, target and body, and reply() builds the matching bytes, so a
 * request framed wrongly shows up in the text. The tests set their options, start the server
 * through startWith and read replies in the order the requests were sent. They cover framing,
 * refusals, time-outs, connection and memory limits, and work finished outside the handler.
 * Handlers run on the server's queue, so state they share with a test is atomic or passed through
 * a future.
 */
#include "platform/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Echoes what the handler saw, so the tests see the framing.
platform::HttpResponse echo(const platform::HttpRequest& r) {
    platform::HttpResponse res;
    // The brackets show where the body begins and ends, so an empty one is visible as "[]".
    res.body = r.method + " " + r.target + " [" + r.body + "]";
    return res;
}

// Builds the complete expected reply. Tests compare it whole, so an additional header or a
// different header order fails them as a wrong body would.
std::string reply(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
  protected:
    void startWith(platform::HttpServer::Options options,
                   platform::HttpServer::Handler handler = echo) {
        server_ = std::make_unique<platform::HttpServer>(std::move(options), std::move(handler));
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        // The tests connect to the port the server reports after its start, not to a fixed number.
        ASSERT_NE(server_->port(), 0);
    }
    std::unique_ptr<platform::HttpServer> server_;
};

TEST_F(HttpServerTest, KeepAliveFramesBodiesOfEveryMethodAndKeepsTheRawTarget) {
    startWith({});
    wntest::RawConnection c("127.0.0.1", server_->port());
    // A body on a custom method and on GET, then a chunked PUT, all on one
    // connection: each reply must match its own request.
    c.send(
        "PAUSE /state?a=%41&b=c%20d HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "GET /db/doc%2F1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nzz"
        "PUT /db HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n");
    // The escapes stay as sent: decoding %2F in the next target would add a path segment. In the
    // third reply the chunks "he" and "llo" come out joined, without their size lines.
    EXPECT_EQ(c.readResponse(), reply("PAUSE /state?a=%41&b=c%20d [abc]"));
    EXPECT_EQ(c.readResponse(), reply("GET /db/doc%2F1 [zz]"));
    EXPECT_EQ(c.readResponse(), reply("PUT /db [hello]"));
}

// A large body is read in large pieces: it arrives whole, and the request
// sent right behind it on the same connection is still framed on its own.
TEST_F(HttpServerTest, LargeBodiesArriveWholeAndTheNextRequestFollows) {
    startWith({});
    std::string body;
    // Adds numbers until the body has at least 1572864 bytes, which is 1.5 MiB. The varying
    // numbers make a lost or repeated piece show.
    for (size_t i = 0; body.size() < (3u << 20) / 2; ++i) body += std::to_string(i * 7919) + ",";
    wntest::RawConnection c("127.0.0.1", server_->port());
    c.send("POST /db HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "GET /after HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(c.readResponse(), reply("POST /db [" + body + "]"));
    EXPECT_EQ(c.readResponse(), reply("GET /after [ok]"));
}

TEST_F(HttpServerTest, HeadGetsHeadersWithoutBodyAndTheConnectionGoesOn) {
    startWith({});
    wntest::RawConnection c("127.0.0.1", server_->port());
    c.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    // The length is that of the body that is left out: "HEAD /x []" has ten characters. The next
    // reply must begin right after the blank line.
    EXPECT_EQ(c.readResponse(true), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(c.readResponse(), reply("GET /y []"));
}

TEST_F(HttpServerTest, RefusedMethodsAndBadRequests) {
    platform::HttpServer::Options o;
    o.maxHeaderBytes = 1024;
    // The PUT row states 17 bytes, one more than this allows.
    o.maxBodyBytes = 16;
    o.acceptsMethod = [](std::string_view m) { return m == "GET" || m == "PUT"; };
    std::atomic<int> handled{0};
    startWith(o, [&](const platform::HttpRequest& r) {
        ++handled;
        return echo(r);
    });
    struct Case {
        std::string request;
        std::string statusLine;
        // The PAUSE request was read to its end, so another could follow it. In the other rows the
        // body is too long to accept or the header is unusable, so the start of a next request is
        // not known and the connection has to end.
        bool closes;
    };
    const Case cases[] = {
        {"PAUSE / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
        {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n12345678901234567",
         "HTTP/1.1 413 Payload Too Large", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", true},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
        {"GET / HTTP/1.1\r\nContent-Length: nope\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
    };
    for (const auto& c : cases) {
        // Each row gets its own connection, since a refusal may close it.
        wntest::RawConnection conn("127.0.0.1", server_->port());
        conn.send(c.request);
        std::string r = conn.readResponse();
        EXPECT_EQ(r.substr(0, r.find("\r\n")), c.statusLine) << c.request.substr(0, 40);
        if (c.closes) {
            EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
            EXPECT_TRUE(conn.peerClosed());
        }
    }
    EXPECT_EQ(handled.load(), 0) << "no refused request may reach the handler";
}

TEST_F(HttpServerTest, HandlerRunsOnTheServerQueueAndSurvivesExceptions) {
    std::atomic<bool> onQueue{false};
    startWith({}, [&](const platform::HttpRequest& r) -> platform::HttpResponse {
        // Asked inside the handler, because current() describes the code that calls it. The result
        // is read on the test's thread, hence the atomic.
        onQueue = platform::Queue::current() == &server_->queue();
        if (r.target == "/throw") throw std::runtime_error("handler bug");
        return echo(r);
    });
    // Set up before the request, so that the message logged for the exception is captured.
    wntest::LogCapture log;
    auto r = wntest::httpExchange(server_->port(), "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    // Twelve characters cover the version and the status code and leave the reason phrase open.
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 500");
    EXPECT_TRUE(log.contains("handler bug"));
    EXPECT_EQ(wntest::httpExchange(server_->port(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"),
              reply("GET /ok []"));
    EXPECT_TRUE(onQueue);
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
    startWith({});
    wntest::RawConnection c("127.0.0.1", server_->port());
    // Only the header is sent. If the server waited for the four body bytes before answering, each
    // side would wait for the other.
    c.send("POST /db HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("body");
    EXPECT_EQ(c.readResponse(), reply("POST /db [body]"));
}

TEST_F(HttpServerTest, Http10ClosesUnlessKeepAliveAsked) {
    startWith({});
    wntest::RawConnection c("127.0.0.1", server_->port());
    c.send("GET /a HTTP/1.0\r\n\r\n");
    // HTTP/1.0 closes by default, and this request does not ask for keep-alive. The reply carries
    // the request's version, and its length is the nine characters of "GET /a []".
    EXPECT_EQ(c.readUntilClosed(), "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nGET /a []");
}

TEST_F(HttpServerTest, ServesIPv6OnTheSamePort) {
    startWith({});
    std::unique_ptr<wntest::RawConnection> c;
    // A failed connect is taken to mean that the machine has no ::1, so the test is skipped rather
    // than failed.
    try {
        c = std::make_unique<wntest::RawConnection>("::1", server_->port());
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    c->send("GET /six HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c->readResponse(), reply("GET /six []"));
}

TEST_F(HttpServerTest, IdleConnectionsAreClosedAndStopClosesTheRest) {
    platform::HttpServer::Options o;
    o.idleTimeout = 100ms;
    startWith(o);
    wntest::RawConnection idle("127.0.0.1", server_->port());
    // Nothing was sent on this connection, so the idle time-out is what ends it. The 3 s are only
    // an upper bound for slow machines.
    EXPECT_TRUE(idle.peerClosed(3s));
    wntest::RawConnection open("127.0.0.1", server_->port());
    open.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(open.readResponse().empty());
    server_->stop();
    EXPECT_TRUE(open.peerClosed(3s));
    // After stop() a new connection must be refused, not accepted and left without an answer.
    EXPECT_THROW(wntest::RawConnection("127.0.0.1", server_->port()), std::runtime_error);
}

TEST_F(HttpServerTest, ConnectionCapRefusesExtraConnections) {
    platform::HttpServer::Options o;
    o.maxConnections = 2;
    startWith(o);
    wntest::RawConnection a("127.0.0.1", server_->port()), b("127.0.0.1", server_->port());
    // A connect can succeed before the server has accepted the connection. Reading a reply on both
    // shows that both are counted before the third one opens.
    a.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    b.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(a.readResponse().empty());
    ASSERT_FALSE(b.readResponse().empty());
    wntest::RawConnection third("127.0.0.1", server_->port());
    EXPECT_TRUE(third.peerClosed(3s));
}

TEST_F(HttpServerTest, LaterWorkRunsApartWhileOtherConnectionsAreServed) {
    // Holds the later work back until the test lets it go. Both slow requests wait on copies of
    // the same future, so a single set_value frees them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    startWith({}, [released](const platform::HttpRequest& r) {
        if (r.target != "/slow") return echo(r);
        platform::HttpResponse res;
        // The work runs after the handler has returned, when the request may be gone, so the
        // future and the body are captured by value.
        res.later = [released, body = r.body] {
            released.wait();
            if (body == "throw") throw std::runtime_error("refused");
            platform::HttpResponse done;
            done.body = "stored " + body;
            return done;
        };
        return res;
    });
    wntest::RawConnection slow("127.0.0.1", server_->port());
    slow.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nA");
    wntest::RawConnection failing("127.0.0.1", server_->port());
    failing.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthrow");
    // The work waits; another connection is answered meanwhile.
    EXPECT_EQ(wntest::httpExchange(server_->port(), "GET /read HTTP/1.1\r\nHost: x\r\n\r\n"),
              reply("GET /read []"));
    // Comes after the other connection's answer on purpose: if the work ran on the server's queue,
    // that exchange would wait for a release that could not come.
    release.set_value();
    EXPECT_EQ(slow.readResponse(), reply("stored A"));
    // The connection goes on after the later reply.
    slow.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(slow.readResponse(), reply("GET /next []"));
    // An exception in the later work becomes a 500 on its own connection, just as one thrown in
    // the handler does.
    EXPECT_TRUE(failing.readResponse().starts_with("HTTP/1.1 500 "));
}

TEST_F(HttpServerTest, BodiesInFlightShareOneBudget) {
    platform::HttpServer::Options o;
    o.maxBodyBytes = 80;
    // Shared by all connections, while maxBodyBytes limits one body. A body can therefore be
    // within its own limit and still find no room.
    o.maxBodyBytesInFlight = 100;
    startWith(o);
    // Makes the header only. The caller adds the body, or keeps it back so that the server goes on
    // waiting for it.
    auto post = [](size_t length, bool expectContinue) {
        return "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
               (expectContinue ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n";
    };
    // The first body holds 60 of the 100 bytes while it is read.
    wntest::RawConnection first("127.0.0.1", server_->port());
    first.send(post(60, true));
    // The 100 Continue shows that the 60 bytes are now set aside, so the cases below start from a
    // known remainder of 40.
    ASSERT_EQ(first.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
    // A second body of 60 is within the limit of 80 but not within the remaining 40, so it gets
    // 503; one of 40 just fits. Chunk sizes are hexadecimal: 32 is 50 bytes, which is too many,
    // and 1e is 30, which fits.
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {post(60, false) + std::string(60, 'b'), "HTTP/1.1 503 "},
        {post(40, false) + std::string(40, 'c'), "HTTP/1.1 200 "},
        // A chunked body may take only what is left: 40 bytes.
        {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" +
             std::string(50, 'd') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 "},
        {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1e\r\n" +
             std::string(30, 'e') + "\r\n0\r\n\r\n",
         "HTTP/1.1 200 "},
    };
    // The rows run one after another and rely on each other's clean-up: the 30 bytes of the last
    // fit only if the 40 accepted earlier have been given back.
    for (const auto& c : cases) {
        EXPECT_TRUE(wntest::httpExchange(server_->port(), c.request).starts_with(c.status))
            << c.request.substr(0, 60);
    }
    first.send(std::string(60, 'a'));
    EXPECT_EQ(first.readResponse(), reply("POST /p [" + std::string(60, 'a') + "]"));
    // Given back: a second body of 60 fits now.
    EXPECT_EQ(wntest::httpExchange(server_->port(), post(60, false) + std::string(60, 'f')),
              reply("POST /p [" + std::string(60, 'f') + "]"));
}

TEST_F(HttpServerTest, AnAllocationFailureEndsOnlyItsConnection) {
    platform::HttpServer::Options o;
    // The exception comes from the server's method check, before the handler is called, so this
    // covers a failure while a request is still being read.
    o.acceptsMethod = [](std::string_view method) {
        if (method == "GROW") throw std::bad_alloc();
        return true;
    };
    startWith(o);
    wntest::RawConnection failing("127.0.0.1", server_->port());
    failing.send("GROW / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(failing.peerClosed(5s));
    // The queue must have survived the exception to answer a new connection.
    EXPECT_EQ(wntest::httpExchange(server_->port(), "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"),
              reply("GET /after []"));
}

TEST_F(HttpServerTest, ConnectionCapsPerAddressAnswer503AndKeepSlotsForNewAddresses) {
    platform::HttpServer::Options o;
    o.maxConnections = 8;
    o.maxConnectionsPerAddress = 5;
    o.connectionsKeptForNewAddresses = 2;
    startWith(o);
    const uint16_t port = server_->port();
    std::vector<std::unique_ptr<wntest::RawConnection>> held;
    // Each connection answered before the next opens: the server counts
    // them in this order.
    auto connect = [&](const std::string& host) {
        // Stored so that the connection stays open after the lambda returns; the caps count open
        // connections.
        held.push_back(std::make_unique<wntest::RawConnection>(host, port));
        held.back()->send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
        return held.back()->readResponse();
    };
    const std::string ok = reply("GET /c []");
    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(connect("127.0.0.1"), ok) << i;
    EXPECT_TRUE(connect("127.0.0.1").starts_with(busy)) << "over the address's cap";
    std::string second;
    try {
        second = connect("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback: no second address";
    }
    EXPECT_EQ(second, ok) << "a shared slot";
    EXPECT_TRUE(connect("::1").starts_with(busy)) << "the last two are kept for new addresses";
    held.erase(held.begin(), held.begin() + 2);  // two of 127.0.0.1 close
    // The server notices a closed connection only after a while, so the test waits for the count.
    // Six were served and two have closed, which leaves 4: the refused ones do not count, although
    // their sockets are still held here.
    EXPECT_TRUE(wntest::runMainUntil([&] { return server_->connectionCount() == 4; }, 5s));
    // With four open, fewer than the six shared slots are taken, so the second connection from
    // ::1, refused before, is now served.
    EXPECT_EQ(connect("::1"), ok);
}

TEST_F(HttpServerTest, AHeaderSentSlowlyIsCutOffAtItsDeadline) {
    platform::HttpServer::Options o;
    o.headerTimeout = 200ms;  // the request and idle time-outs stay long
    startWith(o);
    wntest::RawConnection slow("127.0.0.1", server_->port());
    // Stops in the middle of a header line, so the header has begun but cannot be completed.
    slow.send("GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(slow.peerClosed(10s));
    // Waiting for a first byte is idle time, not the header's.
    wntest::RawConnection quiet("127.0.0.1", server_->port());
    // A second is five times the header time-out. A server that started that clock at the connect
    // would have closed this connection by now.
    EXPECT_FALSE(quiet.peerClosed(1s));
    quiet.send("GET /q HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(quiet.readResponse(), reply("GET /q []"));
}

TEST_F(HttpServerTest, UnknownTransferEncodingsAre501) {
    startWith({});
    // Only "chunked" on its own is accepted. "gzip, chunked" would give the body a clear end, but
    // its content would still be compressed, so it is refused as well.
    const char* codings[] = {"gzip", "gzip, chunked", "identity", "chunked, gzip"};
    for (const char* coding : codings) {
        wntest::RawConnection c("127.0.0.1", server_->port());
        // Read as the next request were the coding ignored.
        c.send(std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
               "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(c.readResponse().starts_with("HTTP/1.1 501 Not Implemented\r\n")) << coding;
        // The end of the body cannot be found, so the connection closes and the bytes behind the
        // header are not answered as a request.
        EXPECT_TRUE(c.peerClosed()) << coding;
    }
    // The name of the coding is matched without regard to case.
    EXPECT_EQ(wntest::httpExchange(server_->port(),
                                   "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n"
                                   "\r\n2\r\nok\r\n0\r\n\r\n"),
              reply("POST /p [ok]"));
}

}  // namespace
