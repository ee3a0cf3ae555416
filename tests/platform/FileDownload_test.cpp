/*
 * Runs downloads against a loopback HTTP server and checks what they report and what they leave on
 * disk. The first three tests share one pattern: a handler builds the reply, a download starts
 * into a fresh temporary directory, and runMainUntil waits until the callbacks have recorded an
 * ending or some bytes. The callbacks write into a Reports object, which is declared before the
 * download handle and so outlives it. The last test needs no server and feeds header and URL pairs
 * to the name parser alone.
 */
#include "platform/FileDownload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Paths.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using platform::FileDownload;

namespace {

// What a download reported, in order.
struct Reports {
    std::vector<std::string> events;
    // Starts at a value no body size can equal, so the comparison with the size fails if the
    // response callback did not run.
    int64_t expected = -2;
    size_t received = 0;
    std::string path;
    std::string error;
    // Set by both final callbacks, so a wait on it ends for a failed download as well as for a
    // finished one.
    bool ended = false;

    // The lambdas capture this: the object must stay where it is, neither moved nor destroyed, for
    // as long as a download may call them.
    platform::FileDownloadCallbacks callbacks() {
        platform::FileDownloadCallbacks c;
        c.didReceiveResponse = [this](int64_t length) {
            events.push_back("response");
            expected = length;
        };
        // Data adds to a count and leaves no event, since the number of pieces depends on how the
        // bytes arrive and would make the event list vary between runs.
        c.didReceiveDataOfLength = [this](size_t n) { received += n; };
        c.didFinish = [this](const std::string& p) {
            events.push_back("finish");
            path = p;
            ended = true;
        };
        c.didFail = [this](const std::string& e) {
            events.push_back("fail");
            error = e;
            ended = true;
        };
        return c;
    }
};

std::string keepName(const std::string& suggested) { return suggested; }

}  // namespace

TEST(FileDownload, WritesTheReplyIntoAPrivateFileAndReportsProgress) {
    std::string body(1 << 20, 'w');
    // Every seventh byte takes the low eight bits of its index, so the body holds zeros and bytes
    // above 127 and is not uniform filler.
    for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>(i);
    wntest::LoopbackHttpServer server([&](const wntest::LoopbackHttpServer::Request&) {
        wntest::LoopbackHttpServer::Reply r;
        r.body = body;
        // A name with parent directory steps. The download hands it to the callback unchanged, and
        // the name the callback returns is the one used on disk.
        r.headers = {{"Content-Disposition", "attachment; filename=\"../../Wavenest.tar.gz\""}};
        return r;
    });
    wntest::TempDir dir;
    Reports reports;
    std::string suggested;
    auto download = FileDownload::start(
        server.baseURL() + "/x/archive.tgz", dir.path(),
        [&](const std::string& s) {
            suggested = s;
            return std::string("update.tar.gz");
        },
        reports.callbacks());
    ASSERT_TRUE(wntest::runMainUntil([&] { return reports.ended; }));
    EXPECT_EQ(suggested, "../../Wavenest.tar.gz");  // reduced by the caller
    EXPECT_EQ(reports.events, (std::vector<std::string>{"response", "finish"}));
    EXPECT_EQ(reports.expected, static_cast<int64_t>(body.size()));
    EXPECT_EQ(reports.received, body.size());
    EXPECT_EQ(reports.path, dir.file("update.tar.gz"));
    EXPECT_EQ(wntest::readFile(reports.path), body);
    struct stat st {};
    ::stat(reports.path.c_str(), &st);
    // The mask drops the file type, which st_mode also holds. 0600 lets the owner alone read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An error page, a reply cut short, one over the cap, a scheme other than
// http(s) and a cancelled download all fail and leave no file behind.
TEST(FileDownload, FailuresLeaveNoFile) {
    struct Case {
        std::string name;
        int status;
        bool hangUp;
        uint64_t maxBytes;
        std::string url;  // "" = the server's
        // A part of the error text, looked up with find, so the full wording may vary.
        std::string expected;
    };
    const Case cases[] = {
        {"404 page", 404, false, 1 << 20, "", "status 404"},
        {"server hangs up", 200, true, 1 << 20, "", ""},
        {"over the cap", 200, false, 1000, "", "larger than the limit"},
        {"file URL", 200, false, 1 << 20, "file:///etc/passwd", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wntest::LoopbackHttpServer server([&](const wntest::LoopbackHttpServer::Request&) {
            wntest::LoopbackHttpServer::Reply r;
            r.status = c.status;
            // 5000 bytes are over the 1000-byte cap of one row and far below the 1 << 20 of the
            // others, so only that row can fail on size.
            r.body = std::string(5000, 'e');
            r.hangUp = c.hangUp;
            return r;
        });
        wntest::TempDir dir;
        Reports reports;
        platform::FileDownloadOptions options;
        options.maxBytes = c.maxBytes;
        auto download = FileDownload::start(c.url.empty() ? server.baseURL() + "/a.tar.gz" : c.url,
                                            dir.path(), keepName, reports.callbacks(), options);
        ASSERT_TRUE(wntest::runMainUntil([&] { return reports.ended; }));
        EXPECT_EQ(reports.events.back(), "fail");
        EXPECT_NE(reports.error.find(c.expected), std::string::npos) << reports.error;
        // The directory is new for each row, so anything found in it, a partial file included, was
        // left by this download.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(FileDownload, ACancelledDownloadReportsNothingMore) {
    wntest::LoopbackHttpServer server([](const wntest::LoopbackHttpServer::Request&) {
        wntest::LoopbackHttpServer::Reply r;
        r.body = std::string(200000, 's');
        // 200000 bytes at 50000 per second take about 4 s, so the download is still under way when
        // it is cancelled after its first bytes.
        r.bytesPerSecond = 50000;
        return r;
    });
    wntest::TempDir dir;
    Reports reports;
    auto download = FileDownload::start(server.baseURL() + "/slow.tar.gz", dir.path(), keepName,
                                        reports.callbacks());
    ASSERT_TRUE(wntest::runMainUntil([&] { return reports.received > 0; }));
    download->cancel();
    size_t received = reports.received;
    // The condition is never true, so this waits out the full 2.5 s. About 125000 more bytes could
    // arrive in that time, and a data callback still in use would raise the count above the one
    // noted at the cancel.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_FALSE(reports.ended);
    EXPECT_EQ(reports.received, received);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileDownload, SuggestedFileNames) {
    struct Case {
        std::string disposition, url, expected;
    };
    // Without a name in the header, the last path segment is used, with query and fragment cut off
    // and escapes decoded: Wave%20nest.tgz becomes "Wave nest.tgz". A filename* parameter wins
    // over filename, and its %C3%A4 is the UTF-8 form of ä. A URL that ends in a slash has no
    // segment to offer, so the result is empty.
    const Case cases[] = {
        {"", "http://h/a/Wavenest-0.2.0.tar.gz?x=1#f", "Wavenest-0.2.0.tar.gz"},
        {"", "http://h/a/Wave%20nest.tgz", "Wave nest.tgz"},
        {"attachment; filename=\"Player.dmg.txt\"", "http://h/get", "Player.dmg.txt"},
        {"attachment; filename=plain.tgz; filename*=UTF-8''W%C3%A4ve.tgz", "http://h/x",
         "Wäve.tgz"},
        {"inline", "http://h/", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileDownload::suggestedFileName(c.disposition, c.url), c.expected)
            << c.disposition << " " << c.url;
}
