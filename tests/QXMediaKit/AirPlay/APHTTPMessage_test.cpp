// The framer as a pure function: bytes in, one message, a wait or an error.
#include "QXMediaKit/AirPlay/APHTTPMessage.h"

#include <gtest/gtest.h>

namespace {

using Status = APHTTPFrame::Status;

// One input buffer and the status it must give.
struct FrameCase {
    const char* name;
    std::string bytes;
    Status status;
    // Counts every byte the message takes up, from the start of the buffer through the end of the
    // body. Cases that wait or fail leave it at 0 and it is not compared.
    size_t consumed = 0;  // for Status::message
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// The body is exactly the 5 bytes announced. It serves as a request of its own and as the data
// that follows an upgrade response.
const std::string kEvent =
    "POST /event HTTP/1.1\r\nContent-Length: 5\r\nX-Apple-Session-ID: s1\r\n\r\nhello";

TEST(APHTTPFrame, TableOfInputs) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    // Consumed counts include the line ends. The 101 response is 34 + 19 + 2 = 55 bytes, and the
    // request behind it stays in the buffer for the next call. Two leading empty lines add 4 to a
    // 19-byte response, giving 23. The body cap is inclusive: 1048576 waits for more data, 1048577
    // is an error at once. The over-long header and start line append a full cap's worth of
    // characters to a short prefix, so they exceed the limit and must fail without waiting for a
    // line end.
    const FrameCase cases[] = {
        {"complete response", ok, Status::message, ok.size()},
        {"response waits for its last byte", ok.substr(0, ok.size() - 1), Status::needMore},
        {"header not complete", "HTTP/1.1 200 OK\r\nContent-Len", Status::needMore},
        {"two responses: the first only", ok + ok, Status::message, ok.size()},
        {"no Content-Length ends at the empty line",
         "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: PTTH/1.0\r\n\r\n" +
             kEvent,
         Status::message, 55},
        {"HTTP/1.0 status line", "HTTP/1.0 200 OK\r\n\r\n", Status::message, 19},
        {"status line without reason", "HTTP/1.1 204\r\n\r\n", Status::message, 16},
        {"lower-case content-length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nab",
         Status::message, 40},
        {"empty lines before a start line", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", Status::message, 23},
        {"request", kEvent, Status::message, kEvent.size()},
        {"equal repeated Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", Status::message, 58},
        {"body at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", Status::needMore},
        {"only part of a start line", "HTTP/1.", Status::needMore},
        {"garbage start", "\x16\x03\x01garbage\r\n\r\n", Status::error},
        {"garbage line", "hello world\r\n\r\n", Status::error},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", Status::error},
        {"Content-Length abc", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", Status::error},
        {"Content-Length -1", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Status::error},
        {"Content-Length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n",
         Status::error},
        {"Content-Length huge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n",
         Status::error},
        {"conflicting Content-Length",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", Status::error},
        {"Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Status::error},
        {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", Status::error},
        {"header without colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", Status::error},
        {"header block over 16 KiB without its end",
         "HTTP/1.1 200 OK\r\nX: " + repeat('a', kAPHTTPMaxHeaderBytes), Status::error},
        {"start line over its cap without its end", "GET /" + repeat('a', kAPHTTPMaxStartLineBytes),
         Status::error},
        {"request without version", "GET /\r\n\r\n", Status::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = APHTTPFrameMessage(c.bytes);
        // Printing the framer's error text shows why an input was refused when a message or a wait
        // was expected.
        EXPECT_EQ(frame.status, c.status) << frame.error;
        if (c.status == Status::message) {
            EXPECT_EQ(frame.consumed, c.consumed);
        }
    }
}

// Both kinds of message fill the same record, and isResponse tells which fields apply.
TEST(APHTTPFrame, RecordOfAResponseAndARequest) {
    // The lower-case name and the extra spaces around the value are deliberate: lookup must ignore
    // case and the value must come back trimmed.
    auto response =
        APHTTPFrameMessage("HTTP/1.1 101 Switching Protocols\r\nupgrade:  PTTH/1.0 \r\n\r\n");
    ASSERT_EQ(response.status, Status::message);
    EXPECT_TRUE(response.message.isResponse);
    // For a response, method holds the first word of the start line, which is the protocol
    // version.
    EXPECT_EQ(response.message.method, "HTTP/1.1");
    EXPECT_EQ(response.message.statusCode, 101);
    EXPECT_EQ(response.message.headerValue("Upgrade"), "PTTH/1.0");
    // Without a Content-Length the body is absent, so data tests false.
    EXPECT_FALSE(response.message.data);

    auto request = APHTTPFrameMessage(kEvent);
    ASSERT_EQ(request.status, Status::message);
    EXPECT_FALSE(request.message.isResponse);
    EXPECT_EQ(request.message.method, "POST");
    EXPECT_EQ(request.message.url, "/event");
    EXPECT_EQ(request.message.data, "hello");
    EXPECT_EQ(request.message.headerValue("x-apple-session-id"), "s1");
    EXPECT_FALSE(request.message.headerValue("Upgrade"));
}

// The path is the target without scheme, host, port and query. An absolute URL with nothing after
// the host yields "/", and "/events" stays whole, so it cannot be mistaken for "/event".
TEST(APHTTPFrame, PathOfTargets) {
    const std::pair<std::string, std::string> cases[] = {
        {"/event", "/event"},
        {"/event?x=1", "/event"},
        {"http://10.0.0.2:7000/event?x", "/event"},
        {"http://10.0.0.2:7000", "/"},
        {"/events", "/events"},
    };
    for (const auto& [url, path] : cases) {
        APHTTPMessage m;
        m.url = url;
        EXPECT_EQ(m.path(), path) << url;
    }
}

// The framer keeps nothing between calls: a caller passes the buffer from its start again once
// more bytes have arrived. Every proper prefix must ask for more, never fail.
TEST(APHTTPFrame, SplitAtEveryByteGivesTheSameMessage) {
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    // Runs from the empty buffer, cut 0, to 41 of the 42 bytes, so it stops in the start line, in
    // the header, between \r and \n, and in the body.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        EXPECT_EQ(APHTTPFrameMessage(whole.substr(0, cut)).status, Status::needMore) << cut;
    }
    auto frame = APHTTPFrameMessage(whole);
    ASSERT_EQ(frame.status, Status::message);
    EXPECT_EQ(frame.message.data, "body");
}

// Headers are written in the order given, and the caller supplies Content-Length: it appears once
// in the output, matching the two bytes of "xy".
TEST(APHTTPFrame, SerializedRequest) {
    EXPECT_EQ(APHTTPSerializeRequest("POST", "/play", {{"Content-Length", "2"}, {"A", "b"}}, "xy"),
              "POST /play HTTP/1.1\r\nContent-Length: 2\r\nA: b\r\n\r\nxy");
}

}  // namespace
