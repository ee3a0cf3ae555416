// The connection against a scripted peer on loopback: pairing of replies
// with completions, answers to the peer's requests, and how it ends.
#include "QXMediaKit/AirPlay/APPersistentConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <thread>

#include "platform/NetService.h"
#include "support/FloodingPeer.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

// Accepts one connection and runs a script on it in its own thread.
class ScriptedPeer {
  public:
    using Script = std::function<void(ScriptedPeer&)>;
    // The listener is open before the thread starts, so address() can be given to a client as soon
    // as the constructor returns. The script is skipped when no client was accepted.
    explicit ScriptedPeer(Script script) {
        listener_ = wntest::listenOnLoopback(port_);
        thread_ = std::thread([this, script] {
            fd_ = wntest::acceptWithin(listener_, 10000);
            if (fd_ >= 0) script(*this);
        });
    }
    // Nothing here interrupts the script, so the join waits until it returns by itself, usually
    // because the client closed or a 10 s poll ran out. Joining comes first because the script
    // uses fd_ until its end.
    ~ScriptedPeer() {
        thread_.join();
        // A script that ended the connection itself has left -1 here, so the descriptor is not
        // closed a second time.
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
    }
    // The address goes in as network order, the port as a plain host number.
    std::vector<std::string> address() const {
        return {platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), port_)};
    }
    // Reads until `count` whole header blocks (CR LF CR LF) have arrived.
    std::string readHeaders(int count) {
        // Counts over everything received since the connection began, not just the newest bytes:
        // after readHeaders(1), a readHeaders(2) waits for one more block. Stepping 4 past each
        // match skips the terminator just counted.
        auto blocks = [&] {
            int n = 0;
            for (size_t p = received.find("\r\n\r\n"); p != std::string::npos;
                 p = received.find("\r\n\r\n", p + 4))
                ++n;
            return n;
        };
        // Also ends when readSome() fails, so the returned text can hold fewer blocks than asked
        // for.
        while (blocks() < count && readSome()) {
        }
        return received;
    }
    // Reads until `text` has arrived (or the peer closed / 10 s passed).
    bool readUntil(const std::string& text) {
        // The search covers all bytes so far, so a text split over two reads is found, and one
        // that came earlier is found without reading.
        while (received.find(text) == std::string::npos) {
            if (!readSome()) return false;
        }
        return true;
    }
    // One wait of at most 10 s and one read of at most 4096 bytes. False stands alike for a
    // timeout, an error and a closed connection. Scripts call it last to keep their end open until
    // the client has finished.
    bool readSome() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        received.append(buf, static_cast<size_t>(n));
        return true;
    }
    // MSG_NOSIGNAL matters when the client has already closed: without it the write would raise
    // SIGPIPE and end the whole test process.
    void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void reset() {
        // Lingering switched on with a time of 0 makes close() drop the connection with a reset
        // instead of the normal end of stream, which is what tells this apart from
        // closeConnection().
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    void closeConnection() {
        ::close(fd_);
        fd_ = -1;
    }

    // Grows for the life of the connection and is not trimmed, since both searches above start
    // again from its first byte.
    std::string received;

  private:
    int listener_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Counts and records the calls so that a test can compare them afterwards. Requests and responses
// go to separate lists, which shows whether a message of the peer was taken for the wrong kind.
struct RecordingConnectionDelegate : APPersistentConnectionDelegate {
    int reversed = 0;
    int closed = 0;
    std::vector<std::string> requests;   // paths
    std::vector<std::string> responses;  // bodies
    // Returned for each request. The connection turns it into the status line it sends back: in
    // these tests 200 and 500 go out as such, while 302 comes out as 404.
    unsigned status = 200;
    // When set, this may be the last strong reference, given up in the middle of the Closed call.
    std::shared_ptr<APPersistentConnection> dropOnClose;

    void airPlayPersistentConnectionReversed(APPersistentConnection&) override { ++reversed; }
    unsigned airPlayPersistentConnectionReceivedRequest(APPersistentConnection&,
                                                        const APHTTPMessage& record) override {
        requests.push_back(record.path());
        return status;
    }
    void airPlayPersistentConnectionReceivedResponse(APPersistentConnection&,
                                                     const APHTTPMessage& record) override {
        // A response without a body is recorded as an empty string, so the list still has one
        // entry per response.
        responses.push_back(record.data.value_or(""));
    }
    void airPlayPersistentConnectionClosed(APPersistentConnection&) override {
        ++closed;
        dropOnClose.reset();  // the connection must survive its own call
    }
};

const std::string kGetA = "GET /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
const std::string kGetB = "GET /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

// The length is taken from the body, so the two cannot disagree: reply("for a") announces 5 bytes.
std::string reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(APPersistentConnection, DeviceRequestsBetweenRepliesDoNotShiftThePairing) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        // Both GETs must have arrived before the peer speaks, so that two completions are waiting
        // when its own request comes in.
        p.readHeaders(2);
        // A request of the device arrives while two replies are due.
        p.send("POST /event HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        // Waiting for the answer fixes the order: the device's request has been dealt with before
        // either reply is sent. If it had used up a completion, "for a" would go to the second
        // GET.
        p.readUntil("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        // Two replies in one send, the second as HTTP/1.0: the connection has to split the bytes
        // by Content-Length and accept both versions.
        p.send(reply("for a") + "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfor b");
        p.readSome();  // until the client closes
    });
    RecordingConnectionDelegate delegate;
    delegate.status = 302;  // answered 404
    auto connection = APPersistentConnection::create(peer.address(), "s", &delegate);
    std::vector<std::string> bodies;
    connection->sendRawData(kGetA, [&](const APHTTPReply& r) { bodies.push_back(r.body); });
    connection->sendRawData(kGetB, [&](const APHTTPReply& r) { bodies.push_back(r.body); });
    ASSERT_TRUE(wntest::runMainUntil([&] { return bodies.size() == 2; }));
    EXPECT_EQ(bodies, (std::vector<std::string>{"for a", "for b"}));
    EXPECT_EQ(delegate.requests, std::vector<std::string>{"/event"});
    EXPECT_EQ(delegate.responses, (std::vector<std::string>{"for a", "for b"}));
    // Zero shows that the device's request left nothing extra in the queue of waiting completions.
    EXPECT_EQ(connection->pendingCompletionCount(), 0u);
    connection->closeStreams();
}

TEST(APPersistentConnection, ReversalThenEventsAnsweredWithoutCompletions) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        p.readHeaders(1);
        // The 101 reply has no Content-Length and the first event follows it directly. The reply
        // has to end at its blank line, or the event would be swallowed as its body.
        p.send(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n"
            "POST /event HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        // The leading blank line is the end of the /reverse request. The text matches only if the
        // 200 answer comes straight after it, with no other bytes between.
        p.readUntil("\r\n\r\n" + std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        p.send("POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        p.readUntil("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        p.readSome();
    });
    RecordingConnectionDelegate delegate;
    auto connection = APPersistentConnection::create(peer.address(), "session-9", &delegate);
    std::vector<APHTTPReply> replies;
    connection->sendReversalRequest([&](const APHTTPReply& r) { replies.push_back(r); });
    ASSERT_TRUE(wntest::runMainUntil([&] { return delegate.reversed == 1; }));
    ASSERT_EQ(replies.size(), 1u);  // the reversal's completion ran before
    EXPECT_EQ(replies[0].statusCode, 101);
    EXPECT_TRUE(connection->isReversed());
    delegate.status = 500;
    ASSERT_TRUE(wntest::runMainUntil([&] { return delegate.requests.size() == 2; }));
    // The condition never holds, so this simply runs the loop for 100 ms and gives a wrongly
    // repeated completion the time to show up in the count below.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    connection->closeStreams();
    EXPECT_EQ(delegate.requests, (std::vector<std::string>{"/event", "/other"}));
    EXPECT_EQ(replies.size(), 1u);
    // A position of 0 means the reversal request is the very first thing sent on the connection.
    EXPECT_TRUE(peer.received.find("POST /reverse HTTP/1.1\r\nUser-Agent: MediaControl/1.0\r\n"
                                   "X-Apple-Session-ID: session-9\r\n") == 0)
        << peer.received;
}

TEST(APPersistentConnection, NoSessionLineWithoutASessionID) {
    // Comparing the whole text checks the order of the header lines and the closing blank line
    // too.
    EXPECT_EQ(APPersistentConnection::reversalRequestBytes(""),
              "POST /reverse HTTP/1.1\r\nUser-Agent: MediaControl/1.0\r\nContent-Length: 0\r\n"
              "Upgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n");
}

// How a connection ends: each way closes it, tells the delegate once and
// fails the completions still waiting.
struct EndCase {
    // Shown with a failure inside the loop, which otherwise would not tell which case it was.
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    // One of these is logged. A peer that closes with our second request
    // still unread makes its kernel send a reset, and a reset can reach us
    // as the end of the stream: either line tells the peer ended it.
    std::vector<std::string> logLines;
};

TEST(APPersistentConnection, EveryEndClosesTellsOnceAndFailsPendingCompletions) {
    // Shortened so that the case without a reply ends after 300 ms. The value is static and holds
    // for connections made later, hence the call that puts it back after the loop.
    APPersistentConnection::setDefaultReplyTimeoutForTesting(std::chrono::milliseconds(300));
    const EndCase cases[] = {
        {"peer closes",
         [](ScriptedPeer& p) { p.readHeaders(1), p.closeConnection(); },
         {"NSStreamEventEndEncountered", "put stream has error"}},
        // The reset is seen by the read or by the second write.
        {"peer resets",
         [](ScriptedPeer& p) { p.readHeaders(1), p.reset(); },
         {"put stream has error", "NSStreamEventEndEncountered"}},
        {"garbage",
         [](ScriptedPeer& p) { p.readHeaders(1), p.send("\x01\x02\r\n"), p.readSome(); },
         {"HTTP Request parsing error!!!"}},
        {"no reply in time",
         [](ScriptedPeer& p) { p.readHeaders(1), p.readSome(); },
         {"no reply in time"}},
        {"body over the cap",
         [](ScriptedPeer& p) {
             // Only the header is sent, so the connection has to refuse the announced 2,000,000
             // bytes by the number alone. If it waited for the body, the case would end with the
             // "no reply in time" line instead.
             p.readHeaders(1), p.send("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n"),
                 p.readSome();
         },
         {"HTTP Request parsing error!!!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy the
        // check.
        wntest::LogCapture log;
        ScriptedPeer peer(c.script);
        RecordingConnectionDelegate delegate;
        auto connection = APPersistentConnection::create(peer.address(), "s", &delegate);
        // From here to connection.reset() the ownership moves to the delegate, which then holds
        // the only strong reference of the test.
        delegate.dropOnClose = connection;
        std::weak_ptr<APPersistentConnection> weak = connection;
        connection.reset();
        std::vector<APHTTPReply> replies;
        // The temporary from lock() keeps the connection alive until the end of the statement. It
        // must not be stored, or the weak pointer could not expire in the last check.
        weak.lock()->sendRawData(kGetA, [&](const APHTTPReply& r) { replies.push_back(r); });
        weak.lock()->sendRawData(kGetB, [&](const APHTTPReply& r) { replies.push_back(r); });
        // No case answers either GET, so both completions can run only because the ending
        // connection fails them.
        ASSERT_TRUE(wntest::runMainUntil([&] { return replies.size() == 2; }));
        EXPECT_EQ(delegate.closed, 1);
        EXPECT_FALSE(replies[0].received);
        EXPECT_FALSE(replies[1].received);
        EXPECT_TRUE(std::any_of(c.logLines.begin(), c.logLines.end(),
                                [&](const std::string& line) { return log.contains(line); }));
        EXPECT_TRUE(weak.expired());  // dropped inside its own Closed call
    }
    APPersistentConnection::setDefaultReplyTimeoutForTesting(
        APPersistentConnection::kDefaultReplyTimeout);
}

TEST(APPersistentConnection, ClosedByItsOwnerTellsNobodyAndSendsNothing) {
    ScriptedPeer peer([](ScriptedPeer& p) { p.readSome(); });
    RecordingConnectionDelegate delegate;
    auto connection = APPersistentConnection::create(peer.address(), "s", &delegate);
    connection->closeStreams();
    std::vector<APHTTPReply> replies;
    // A send after the close still runs its completion, with received false, so a caller is not
    // left waiting for a reply that cannot come.
    connection->sendRawData(kGetA, [&](const APHTTPReply& r) { replies.push_back(r); });
    ASSERT_TRUE(wntest::runMainUntil([&] { return replies.size() == 1; }));
    EXPECT_FALSE(replies[0].received);
    // Time for a late Closed call or late bytes to appear before both are checked to be absent.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(delegate.closed, 0);
    EXPECT_EQ(peer.received, "");
}

// The side matters as much as the code: 16 on the output stream is logged and nothing more, while
// 16 on the input stream closes the connection and calls the delegate once.
TEST(APPersistentConnection, StreamEventCodes) {
    struct Case {
        APPersistentConnection::StreamSide side;
        unsigned code;
        // Null where the case expects no particular line; the log is then not looked at.
        const char* logLine;
        bool closes;
    };
    using Side = APPersistentConnection::StreamSide;
    const Case cases[] = {
        {Side::input, 0, "'no event' event on input stream", false},
        {Side::output, 0, "'no event' event on output stream", false},
        {Side::output, 1, nullptr, false},
        {Side::output, 16, "NSStreamEventEndEncountered", false},
        {Side::output, 99, "default of switch!", false},
        {Side::output, 8, "output stream has error", true},
        {Side::input, 16, "NSStreamEventEndEncountered", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        wntest::LogCapture log;
        RecordingConnectionDelegate delegate;
        // Never connected: only the events given here reach it.
        auto connection = APPersistentConnection::create({}, "s", &delegate);
        connection->streamHandleEvent(c.side, c.code);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
        EXPECT_EQ(connection->isClosed(), c.closes);
        EXPECT_EQ(delegate.closed, c.closes ? 1 : 0);
        // For the cases that closed already this is a second close, which has to be harmless.
        connection->closeStreams();
    }
}

// What handling the device's data throws (memory exhausted by a hostile
// body, say) never reaches the main loop, which would end the process: a
// throw while handling its bytes closes that connection, logged, and the
// delegate hears of it once; a completion that throws ends only itself.
TEST(APPersistentConnection, ExceptionFromTheDevicesRequestClosesOnlyThisConnection) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        p.send("POST /event HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        while (p.readSome()) {
        }
    });
    // Records the path through the base class before throwing, so the test can tell that the
    // delegate was really reached and the throw came from there.
    struct ThrowingDelegate : RecordingConnectionDelegate {
        unsigned airPlayPersistentConnectionReceivedRequest(APPersistentConnection& connection,
                                                            const APHTTPMessage& record) override {
            RecordingConnectionDelegate::airPlayPersistentConnectionReceivedRequest(connection,
                                                                                    record);
            throw std::bad_alloc();
        }
    } delegate;
    wntest::LogCapture log;
    auto connection = APPersistentConnection::create(peer.address(), "s", &delegate);
    std::vector<APHTTPReply> replies;
    connection->sendRawData(kGetA, [&](const APHTTPReply& r) { replies.push_back(r); });
    // The peer never answers the GET, so its completion can run only through the closing.
    ASSERT_TRUE(wntest::runMainUntil([&] { return delegate.closed == 1 && replies.size() == 1; }));
    EXPECT_EQ(delegate.requests, std::vector<std::string>{"/event"});
    EXPECT_TRUE(connection->isClosed());
    EXPECT_FALSE(replies[0].received);
    EXPECT_TRUE(log.contains("handling the device's data failed"));
}

TEST(APPersistentConnection, CompletionThatThrowsEndsOnlyItself) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        p.readHeaders(2);
        // Sent together, so the second reply may sit in the same read as the one whose completion
        // throws. It must still be parsed and paired with kGetB.
        p.send(reply("for a") + reply("for b"));
        while (p.readSome()) {
        }
    });
    RecordingConnectionDelegate delegate;
    wntest::LogCapture log;
    auto connection = APPersistentConnection::create(peer.address(), "s", &delegate);
    connection->sendRawData(kGetA, [](const APHTTPReply&) { throw std::bad_alloc(); });
    std::string second;
    connection->sendRawData(kGetB, [&](const APHTTPReply& r) { second = r.body; });
    ASSERT_TRUE(wntest::runMainUntil([&] { return !second.empty(); }));
    EXPECT_EQ(second, "for b");
    // A completion belongs to one request, so its failure does not end the connection, unlike a
    // throw from the delegate's request call in the test above.
    EXPECT_FALSE(connection->isClosed());
    EXPECT_EQ(delegate.closed, 0);
    EXPECT_TRUE(log.contains("handling a reply failed"));
    connection->closeStreams();
}

// A device sending events faster than the main queue runs: while the main
// queue is held the connection stops reading, so the device is held back
// by the full socket instead of its events piling up in memory; once the
// queue runs, every event is handled, whole and in order, and answered.
TEST(APPersistentConnection, DeviceFloodingEventsIsHeldBackUntilTheMainQueueTakesThem) {
    // Far more than the socket buffers of both sides hold.
    constexpr int kEvents = 1536;
    // 64 << 10 is 65,536 bytes, so the 1536 events come to 96 MiB without their headers.
    const std::string filler(64 << 10, 'e');
    std::string flood;
    for (int i = 0; i < kEvents; ++i) {
        // The index in front makes each body different, such as "7:eee...", so a lost, doubled or
        // swapped event is noticed and not just a damaged one.
        std::string body = std::to_string(i) + ":" + filler;
        flood += "POST /event HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
    }
    wntest::FloodingPeer device(std::move(flood));

    struct EventDelegate : RecordingConnectionDelegate {
        std::string filler;
        int events = 0;
        int firstWrong = -1;
        unsigned airPlayPersistentConnectionReceivedRequest(APPersistentConnection&,
                                                            const APHTTPMessage& record) override {
            // The count so far is the index expected next, so after one lost event the later ones
            // differ too; firstWrong keeps the first. A missing body is unequal to any string and
            // counts as wrong.
            if (record.data != std::to_string(events) + ":" + filler && firstWrong < 0)
                firstWrong = events;
            ++events;
            return 200;
        }
    } delegate;
    delegate.filler = filler;
    auto connection = APPersistentConnection::create(device.address(), "s", &delegate);

    // The main queue is held: this thread runs none of its tasks meanwhile.
    uint64_t sentWhileHeld = device.waitUntilHeldOrDone();
    EXPECT_LT(sentWhileHeld, device.total()) << "the device sent every event while nobody read";

    // Waits for the end of the connection and not for a number of events: the close must not
    // overtake events still queued, so all 1536 have to be counted by then.
    ASSERT_TRUE(
        wntest::runMainUntil([&] { return delegate.closed > 0; }, std::chrono::seconds(120)));
    EXPECT_EQ(delegate.events, kEvents);
    EXPECT_EQ(delegate.firstWrong, -1) << "first event out of order or damaged";
    EXPECT_EQ(device.sent(), device.total());
}

TEST(APPersistentConnection, OneCompleteMessageIsHandledWhole) {
    RecordingConnectionDelegate delegate;
    auto connection = APPersistentConnection::create({}, "s", &delegate);
    connection->parseAndHandleFullMessageData(reply("one"));
    // The surplus makes the whole input invalid: "two" is not passed on either, although it is
    // complete in itself.
    connection->parseAndHandleFullMessageData(reply("two") + "extra");  // not one message
    // Ten characters leave "HTTP/1.1 2", cut off inside the status line.
    connection->parseAndHandleFullMessageData(reply("three").substr(0, 10));
    EXPECT_EQ(delegate.responses, std::vector<std::string>{"one"});
    connection->closeStreams();
}

}  // namespace
