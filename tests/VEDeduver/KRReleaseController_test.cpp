/*
 * Runs KRReleaseController against a loopback HTTP server owned by the test fixture. The server's
 * handler picks a reply by request path, a controller loads that address, and the test checks its
 * releases and error text. Both ways of loading are covered: loadReleasesFromURL hands its result
 * straight back, while fetchReleasesFromURL reports through a delegate as the test runs the main
 * queue.
 */
#include "VEDeduver/KRReleaseController.h"

#include <gtest/gtest.h>

#include "UpdaterTestSupport.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using Reply = wntest::LoopbackHttpServer::Reply;

const std::string kFeed = updatertest::feed({{"0.2.0", "2"}, {"0.1.5", "1"}});

// A feed padded to 50 MB, plain and gzipped (about 50 KB), made once.
const std::string& hugeFeed() {
    // The padding sits in an XML comment, so the feed stays well formed and only its size, over
    // 50u << 20 = 52,428,800 bytes, is a reason to refuse it.
    static const std::string feed = kFeed + "<!--" + std::string(50u << 20, 'x') + "-->";
    return feed;
}
const std::string& packedHugeFeed() {
    // Small on the wire but as large as hugeFeed() once unpacked, so a limit on the download alone
    // would not catch it.
    static const std::string packed = updatertest::gzip(hugeFeed());
    return packed;
}

Reply reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = "application/xml";
    r.headers = std::move(h);
    return r;
}

class KRReleaseControllerTest : public ::testing::Test {
  protected:
    KRReleaseControllerTest()
        : server_([this](const wntest::LoopbackHttpServer::Request& request) {
              // Without a '?', find gives npos and substr keeps the whole target; "/plain?a=1"
              // becomes "/plain".
              std::string path = request.target.substr(0, request.target.find('?'));
              if (path == "/hang-up") {
                  Reply r;
                  r.hangUp = true;
                  return r;
              }
              if (path == "/redirect") return reply(302, "", {{"Location", "/plain"}});
              if (path == "/redirect-file")
                  return reply(302, "", {{"Location", "file:///etc/passwd"}});
              // Points back at itself, so the load ends only when the client gives up following
              // redirects.
              if (path == "/loop") return reply(302, "", {{"Location", "/loop"}});
              // Served here rather than from routes_, which is filled anew for each test and would
              // copy the 50 MB every time.
              if (path == "/huge") return reply(200, hugeFeed());
              if (path == "/bomb") return reply(200, packedHugeFeed());
              auto it = routes_.find(path);
              // An unknown path gets a good feed along with its 404, so the status has to be what
              // fails the load; "/error" does the same with 500.
              return it == routes_.end() ? reply(404, kFeed) : it->second;
          }) {}

    std::string url(const std::string& path) const { return server_.baseURL() + path; }

    std::map<std::string, Reply> routes_{
        {"/plain", reply(200, kFeed)},
        {"/gzip", reply(200, updatertest::gzip(kFeed))},
        {"/gzip2", reply(200, updatertest::gzip(kFeed, 2))},
        {"/gzip9", reply(200, updatertest::gzip(kFeed, 9))},
        {"/error", reply(500, kFeed)},
        {"/garbage", reply(200, std::string("\x1f\x8b\x08garbage", 10))},
        {"/text", reply(200, "Service temporarily unavailable")},
        {"/empty", reply(200, "")},
        {"/rss", reply(200,
                       "<rss><channel><item><enclosure url=\"http://127.0.0.1/x.tar.gz\"/>"
                       "</item></channel></rss>")},
    };
    // Declared after routes_ so that it is built after the map its handler reads and destroyed
    // before it.
    wntest::LoopbackHttpServer server_;
};

TEST_F(KRReleaseControllerTest, LoadsPlainAndGzippedFeedsAlike) {
    for (const char* path : {"/plain", "/gzip", "/gzip2", "/redirect"}) {
        KRReleaseController controller;
        ASSERT_TRUE(controller.loadReleasesFromURL(url(path)))
            << path << ": " << controller.error();
        ASSERT_EQ(controller.releases().size(), 2u) << path;
        EXPECT_EQ(controller.releases()[0]->title, "Wavenest 0.2.0 (2)") << path;
        EXPECT_EQ(controller.releases()[1]->releaseNotes, "<p>0.1.5</p>") << path;
        EXPECT_EQ(controller.newestRelease()->versionString, "0.2.0");
    }
}

TEST_F(KRReleaseControllerTest, RefusalsAreFailuresWithAReason) {
    // An empty reason matches any text, since find("") gives 0; those cases ask only for a failure
    // with some message.
    const std::pair<std::string, const char*> cases[] = {
        {url("/missing"), "status 404"},
        {url("/error"), "status 500"},
        {url("/garbage"), "could not be unpacked"},
        {url("/gzip9"), "could not be unpacked"},
        {url("/bomb"), "could not be unpacked"},
        {url("/huge"), "too large"},
        {url("/text"), "no release"},
        {url("/empty"), "empty"},
        {url("/rss"), "no release"},
        {url("/hang-up"), ""},
        {url("/redirect-file"), ""},
        {url("/loop"), ""},
        {"http://127.0.0.1:1/feed.xml", ""},
        {"file:///etc/passwd", "not an http or https address"},
        {"ftp://127.0.0.1/feed.xml", "not an http or https address"},
        {"/feed.xml", "not an http or https address"},
    };
    for (const auto& [address, reason] : cases) {
        KRReleaseController controller;
        EXPECT_FALSE(controller.loadReleasesFromURL(address)) << address;
        EXPECT_TRUE(controller.releases().empty()) << address;
        EXPECT_FALSE(controller.error().empty()) << address;
        EXPECT_NE(controller.error().find(reason), std::string::npos)
            << address << ": " << controller.error();
    }
    // Refused addresses never reach the network.
    for (const auto& request : server_.requests())
        EXPECT_EQ(request.target.find("feed.xml"), std::string::npos);
}

// Keeps one line per callback, so a second report for the same load would show as an extra entry.
class RecordingDelegate : public KRReleaseControllerDelegate {
  public:
    void releaseControllerDidFinishLoading(KRReleaseController& c) override {
        outcomes.push_back("finished " + std::to_string(c.releases().size()));
    }
    void releaseControllerDidFailToLoad(KRReleaseController& c) override {
        outcomes.push_back("failed: " + c.error());
    }
    std::vector<std::string> outcomes;
};

TEST_F(KRReleaseControllerTest, ReportsOnTheMainQueueAndOnlyToALiveDelegate) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto good = KRReleaseController::releaseController();
    auto bad = KRReleaseController::releaseController();
    good->setDelegate(delegate);
    bad->setDelegate(delegate);
    good->fetchReleasesFromURL(url("/gzip"));
    bad->fetchReleasesFromURL(url("/missing"));
    ASSERT_TRUE(wntest::runMainUntil([&] { return delegate->outcomes.size() == 2; }));
    // The two fetches may finish in either order; sorting puts "failed" before "finished", as 'a'
    // comes before 'i'.
    std::sort(delegate->outcomes.begin(), delegate->outcomes.end());
    EXPECT_EQ(
        delegate->outcomes,
        (std::vector<std::string>{"failed: the server answered with status 404", "finished 2"}));

    // A delegate that is gone hears nothing, and nothing breaks.
    auto gone = std::make_shared<RecordingDelegate>();
    auto orphan = KRReleaseController::releaseController();
    orphan->setDelegate(gone);
    // Watches the controller without owning it: it expires only once the fetch, too, has let go of
    // anything that kept it alive.
    std::weak_ptr<KRReleaseController> watch = orphan;
    orphan->fetchReleasesFromURL(url("/plain"));
    // Both references go after the fetch has begun and before the test runs the main queue, so the
    // load outlasts its caller and its listener.
    orphan.reset();
    gone.reset();
    EXPECT_TRUE(wntest::runMainUntil([&] { return watch.expired(); }));
}

}  // namespace
