/*
 * Checks that the HTTP server can send a file as a response body and keep the connection usable,
 * and which files HttpFileBody::open accepts. The fixture's handler opens path_ anew for each
 * /file request and answers other targets with a short text. A hook that runs between the open and
 * the sending lets a test change the file in that gap.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/HttpServer.h"
#include "support/TestSupport.h"

namespace {

// Bytes that differ from chunk to chunk, so a chunk sent twice or out of
// order shows.
std::string patternBytes(size_t n) {
    std::string s(n, '\0');
    // 7919 is odd, so the first term alone would repeat every 256 bytes; i / 251 shifts it slowly.
    // Index 0 gives 0, but index 256 gives 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return s;
}

class HttpFileBodyTest : public ::testing::Test {
  protected:
    void startServing(std::function<void()> afterOpen = nullptr) {
        server_ = std::make_unique<platform::HttpServer>(
            platform::HttpServer::Options{}, [this, afterOpen](const platform::HttpRequest& r) {
                if (r.target != "/file") return platform::HttpResponse::text(200, "small");
                platform::HttpResponse res;
                res.headers.emplace_back("Content-Type", "audio/mpeg");
                // The body's length is taken from the file here, before the hook runs, so a later
                // change to the file does not alter the Content-Length.
                res.file = platform::HttpFileBody::open(path_, 1u << 30);
                if (afterOpen) afterOpen();
                return res;
            });
        ASSERT_TRUE(server_->start());
    }
    // Declared first because path_ is built from it. Members are destroyed in reverse order, so
    // the server goes before the directory whose file it may be reading.
    wntest::TempDir dir_;
    std::string path_ = dir_.file("song.mp3");
    std::unique_ptr<platform::HttpServer> server_;
};

TEST_F(HttpFileBodyTest, StreamsTheWholeFileAndTheConnectionGoesOn) {
    std::string contents = patternBytes(600 * 1024 + 3);  // more than two chunks
    wntest::writeFile(path_, contents);
    startServing();
    wntest::RawConnection c("127.0.0.1", server_->port());
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                       std::to_string(contents.size()) + "\r\n\r\n";
    // All four requests go out together. One byte too many or too few after a reply would shift
    // the start of the next, and the exact comparisons would fail.
    c.send(
        "GET /file HTTP/1.1\r\nHost: x\r\n\r\nHEAD /file HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.readResponse(), head + contents);
    // The reply to HEAD states the file's full length but no body follows; the argument keeps the
    // reader from waiting for one.
    EXPECT_EQ(c.readResponse(true), head);
    EXPECT_EQ(c.readResponse(), head + contents);
    EXPECT_NE(c.readResponse().find("\r\n\r\nsmall"), std::string::npos);
}

TEST_F(HttpFileBodyTest, AFileThatShrinksWhileSentEndsTheConnection) {
    std::string contents = patternBytes(512 * 1024);
    wntest::writeFile(path_, contents);
    startServing([this] { ASSERT_EQ(::truncate(path_.c_str(), 1000), 0); });
    wntest::RawConnection c("127.0.0.1", server_->port());
    c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    // The header has promised 524288 bytes, but only 1000 are left to send. Closing is the only
    // way to tell the client that the body is short: on an open connection, the next reply would
    // be read as file data.
    std::string got = c.readUntilClosed();
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(got.find("Content-Length: 524288\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(end + 4), contents.substr(0, 1000));
}

TEST(HttpFileBody, OpensRegularFilesUpToTheCapOnly) {
    wntest::TempDir dir;
    wntest::writeFile(dir.file("ten"), "0123456789");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The cap itself is still allowed: the ten-byte file opens with a cap of 10 and not with 9. A
    // refused open returns null and fills in the reason.
    struct Case {
        std::string path;
        uint64_t cap;
        bool opens;
    } cases[] = {
        {dir.file("ten"), 10, true},         {dir.file("ten"), 9, false},
        {dir.file("fifo"), 1u << 20, false},  // no wait for a writer
        {dir.path(), 1u << 20, false},       {dir.file("missing"), 1u << 20, false},
    };
    for (const auto& c : cases) {
        std::string why;
        auto body = platform::HttpFileBody::open(c.path, c.cap, &why);
        EXPECT_EQ(body != nullptr, c.opens) << c.path << " " << c.cap;
        if (body) {
            EXPECT_EQ(body->size(), 10u);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

}  // namespace
