#include "QXMediaKit/Amazon/AWSAdapter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "OrvelDB/QXKit/QXData.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

using wntest::LoopbackHttpServer;
using namespace std::chrono_literals;

// Records the delays the search asks for instead of sleeping.
class FakeClock : public AWSPacingClock {
  public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleepUntil(std::chrono::steady_clock::time_point when) override {
        std::lock_guard lock(mutex_);
        delays_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - now_));
        if (when > now_) now_ = when;
    }
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::chrono::milliseconds> delays_;
};

// ---- Signing and escaping ----

struct Example {
    std::string host;
    std::map<std::string, std::string> params;
    std::string canonical, signature, escapedSignature;
};

TEST(AWSAdapterSigning, PublishedExamples) {
    wntest::TempDir dir;
    platform::Preferences prefs(dir.file("p.json"));
    auto adapter = AWSAdapter::create(prefs);
    std::vector<Example> examples = {
        {"webservices.amazon.com",
         {{"Service", "AWSECommerceService"},
          {"AWSAccessKeyId", "00000000000000000000"},
          {"Operation", "ItemLookup"},
          {"ItemId", "0679722769"},
          {"ResponseGroup", "ItemAttributes,Offers,Images,Reviews"},
          {"Version", "2009-01-06"},
          {"Timestamp", "2009-01-01T12:00:00Z"}},
         "AWSAccessKeyId=00000000000000000000&ItemId=0679722769&Operation=ItemLookup&ResponseGroup="
         "ItemAttributes%2COffers%"
         "2CImages%2CReviews&Service=AWSECommerceService&Timestamp=2009-01-01T12%3A00%3A00Z&"
         "Version=2009-01-06",
         "Nace+U3Az4OhN7tISqgs1vdLBHBEijWcBeCqL5xN9xg=",
         "Nace%2BU3Az4OhN7tISqgs1vdLBHBEijWcBeCqL5xN9xg%3D"},
        {"webservices.amazon.com",
         {{"Service", "AWSECommerceService"},
          {"AWSAccessKeyId", "AKIAIOSFODNN7EXAMPLE"},
          {"AssociateTag", "mytag-20"},
          {"Operation", "ItemLookup"},
          {"ItemId", "0679722769"},
          {"ResponseGroup", "Images,ItemAttributes,Offers,Reviews"},
          {"Version", "2013-08-01"},
          {"Timestamp", "2014-08-18T12:00:00Z"}},
         "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&AssociateTag=mytag-20&ItemId=0679722769&Operation="
         "ItemLookup&ResponseGroup="
         "Images%2CItemAttributes%2COffers%2CReviews&Service=AWSECommerceService&Timestamp=2014-08-"
         "18T12%3A00%3A00Z&"
         "Version=2013-08-01",
         "j7bZM0LXZ9eXeZruTqWm2DIvDYVUU3wxPPpp+iXxzQc=",
         "j7bZM0LXZ9eXeZruTqWm2DIvDYVUU3wxPPpp%2BiXxzQc%3D"},
        {"ecs.amazonaws.co.uk",
         {{"Service", "AWSECommerceService"},
          {"AWSAccessKeyId", "00000000000000000000"},
          {"Operation", "ItemSearch"},
          {"Actor", "Johnny Depp"},
          {"ResponseGroup", "ItemAttributes,Offers,Images,Reviews,Variations"},
          {"Version", "2009-01-01"},
          {"SearchIndex", "DVD"},
          {"Sort", "salesrank"},
          {"AssociateTag", "mytag-20"},
          {"Timestamp", "2009-01-01T12:00:00Z"}},
         "AWSAccessKeyId=00000000000000000000&Actor=Johnny%20Depp&AssociateTag=mytag-20&Operation="
         "ItemSearch&"
         "ResponseGroup=ItemAttributes%2COffers%2CImages%2CReviews%2CVariations&SearchIndex=DVD&"
         "Service="
         "AWSECommerceService&Sort=salesrank&Timestamp=2009-01-01T12%3A00%3A00Z&Version=2009-01-01",
         "TuM6E5L9u/uNqOX09ET03BXVmHLVFfJIna5cxXuHxiU=",
         "TuM6E5L9u%2FuNqOX09ET03BXVmHLVFfJIna5cxXuHxiU%3D"},
    };
    for (const auto& e : examples) {
        EXPECT_EQ(AWSAdapter::sortedRestParametersForDictionary(e.params), e.canonical);
        EXPECT_EQ(AWSAdapter::escapeStringForRequest(e.signature), e.escapedSignature);
        std::string url =
            adapter->hmacSignedRequestWithRestParameters(e.params, "1234567890", e.host);
        EXPECT_EQ(url, "https://" + e.host + "/onca/xml?" + e.canonical +
                           "&Signature=" + e.escapedSignature);
    }
    // An endpoint with a scheme and port keeps them; the port is part of the signed host.
    std::string local =
        adapter->hmacSignedRequestWithRestParameters({{"A", "b"}}, "k", "http://127.0.0.1:8080");
    EXPECT_EQ(local.rfind("http://127.0.0.1:8080/onca/xml?A=b&Signature=", 0), 0u) << local;
}

TEST(AWSAdapterSigning, EscapingKeepsOnlyUnreservedCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Live: 1999, Vol. 1+2", "Live%3A%201999%2C%20Vol.%201%2B2"},
        {"2026-12-14T20:05:00Z", "2026-12-14T20%3A05%3A00Z"},
        {"Images,Small", "Images%2CSmall"},
        // Left as they were by URL escaping, but the service signs them escaped.
        {"AC/DC (Live) & Friends!", "AC%2FDC%20%28Live%29%20%26%20Friends%21"},
        {"a*b'c;d?e@f=g$h", "a%2Ab%27c%3Bd%3Fe%40f%3Dg%24h"},
        {"100% 0%25", "100%25%200%2525"},
        {"Bj\xC3\xB6rk", "Bj%C3%B6rk"},
        {"~a-b_c.d", "~a-b_c.d"},
    };
    for (const auto& c : cases) EXPECT_EQ(AWSAdapter::escapeStringForRequest(c.in), c.out) << c.in;
}

TEST(AWSAdapterSigning, CanonicalOrderOfTheSearchParameters) {
    std::map<std::string, std::string> p = {
        {"Operation", "o"},     {"Service", "s"},        {"SearchIndex", "s"},
        {"ResponseGroup", "r"}, {"Artist", "a"},         {"Title", "t"},
        {"ItemPage", "1"},      {"AWSAccessKeyId", "k"}, {"Timestamp", "t"}};
    EXPECT_EQ(AWSAdapter::sortedRestParametersForDictionary(p),
              "AWSAccessKeyId=k&Artist=a&ItemPage=1&Operation=o&ResponseGroup=r&SearchIndex=s&"
              "Service=s&Timestamp=t&"
              "Title=t");
    EXPECT_EQ(AWSAdapter::sortedRestParametersForDictionary({}), "");
}

// ---- The search against a loopback stub of the service ----

std::string jpegOfSize(int w, int h) {
    std::string j("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08", 13);
    j += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8),
          static_cast<char>(w)};
    return j + std::string(12, '\x01') + "\xFF\xD9";
}
const std::string kPixelGif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + "rest";

struct Item {
    std::string title, large, medium, small;
};

std::string searchReply(int totalPages, const std::vector<Item>& items) {
    std::string x =
        "<?xml version=\"1.0\" ?><ItemSearchResponse "
        "xmlns=\"http://webservices.amazon.com/AWSECommerceService/"
        "2011-08-01\"><Items><TotalPages>" +
        std::to_string(totalPages) + "</TotalPages>";
    for (const auto& i : items) {
        x += "<Item><ASIN>B0001</ASIN>";
        if (!i.small.empty()) x += "<SmallImage><URL>" + i.small + "</URL></SmallImage>";
        if (!i.medium.empty()) x += "<MediumImage><URL>" + i.medium + "</URL></MediumImage>";
        if (!i.large.empty()) x += "<LargeImage><URL>" + i.large + "</URL></LargeImage>";
        x += "<ItemAttributes><Artist>A</Artist><Title>" + i.title +
             "</Title></ItemAttributes></Item>";
    }
    return x + "</Items></ItemSearchResponse>";
}

std::map<std::string, std::string> parseQuery(const std::string& target) {
    std::map<std::string, std::string> out;
    size_t q = target.find('?');
    if (q == std::string::npos) return out;
    std::string query = target.substr(q + 1);
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(pos, amp - pos);
        size_t eq = pair.find('=');
        out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = amp + 1;
    }
    return out;
}

constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// The stub checks every search request's signature with OpenSSL, as the
// service would: HMAC over the request as it arrived, less the signature.
class StubService {
  public:
    using Pages = std::function<LoopbackHttpServer::Reply(
        int page, const std::map<std::string, std::string>& q)>;

    explicit StubService(Pages pages)
        : pages_(std::move(pages)),
          server_([this](const LoopbackHttpServer::Request& r) { return answer(r); }) {}

    std::string base() const { return server_.baseURL(); }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target);
        return out;
    }
    int searches() const { return searches_; }
    int badSignatures() const { return badSignatures_; }

  private:
    LoopbackHttpServer::Reply answer(const LoopbackHttpServer::Request& r) {
        LoopbackHttpServer::Reply reply;
        if (r.target.rfind("/img/", 0) == 0) {
            reply.contentType = "image/jpeg";
            if (r.target == "/img/large.jpg")
                reply.body = jpegOfSize(500, 500);
            else if (r.target == "/img/medium.jpg")
                reply.body = jpegOfSize(160, 160);
            else if (r.target == "/img/small.jpg")
                reply.body = jpegOfSize(75, 75);
            else if (r.target == "/img/pixel.gif")
                reply.body = kPixelGif;
            else
                reply.status = 404;
            return reply;
        }
        ++searches_;
        std::string target = r.target;
        size_t sig = target.find("&Signature=");
        std::string query = target.substr(target.find('?') + 1, sig - target.find('?') - 1);
        std::string toSign = "GET\n" + r.headers.at("host") + "\n/onca/xml\n" + query;
        unsigned char mac[32];
        unsigned len = 0;
        HMAC(EVP_sha256(), kSecret, static_cast<int>(strlen(kSecret)),
             reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &len);
        std::string expected =
            QXData::dataByEncodingBase64WithNewlines({reinterpret_cast<char*>(mac), len}, false);
        if (AWSAdapter::escapeStringForRequest(expected) != target.substr(sig + 11))
            ++badSignatures_;
        auto q = parseQuery(target);
        reply.contentType = "text/xml";
        return pages_(std::stoi(q["ItemPage"]), q);
    }

    Pages pages_;
    std::atomic<int> searches_{0};
    std::atomic<int> badSignatures_{0};
    LoopbackHttpServer server_;
};

class AWSAdapterSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        prefs_ = std::make_unique<platform::Preferences>(dir_.file("prefs.json"));
        ASSERT_TRUE(prefs_->registerDefaultsFromFile(platform::resourcePath("defaults.plist")));
        prefs_->set("awsAccessKeyID", "AKIAIOSFODNN7EXAMPLE");
        prefs_->set("awsSecretAccessKey", kSecret);
        clock_ = std::make_shared<FakeClock>();
    }
    std::shared_ptr<AWSAdapter> adapterFor(const StubService& stub) {
        prefs_->set("awsEndpoint", stub.base());
        return AWSAdapter::create(*prefs_, clock_);
    }
    static LoopbackHttpServer::Reply xml(std::string body, int status = 200) {
        LoopbackHttpServer::Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }

    wntest::TempDir dir_;
    std::unique_ptr<platform::Preferences> prefs_;
    std::shared_ptr<FakeClock> clock_;
};

TEST_F(AWSAdapterSearch, DefaultsKeepTheSecretEmptyAndLeaveTheLookupsPageLimit) {
    platform::Preferences fresh(dir_.file("fresh.json"));
    ASSERT_TRUE(fresh.registerDefaultsFromFile(platform::resourcePath("defaults.plist")));
    EXPECT_EQ(fresh.optionalString("awsSecretAccessKey"), "");
    EXPECT_EQ(fresh.optionalString("awsAccessKeyID"), "");
    EXPECT_EQ(fresh.optionalString("awsEndpoint"), "webservices.amazon.com");

    // Without credentials nothing is sent.
    StubService stub([](int, const auto&) { return xml(searchReply(250, {{"X", "", "", ""}})); });
    fresh.set("awsEndpoint", stub.base());
    auto adapter = AWSAdapter::create(fresh, clock_);
    bool exact = true;
    EXPECT_TRUE(adapter->albumsForArtist("A", "Y", 200, exact).empty());
    EXPECT_FALSE(exact);
    EXPECT_EQ(stub.searches(), 0);

    // With credentials and the default settings, the 200 pages the artwork
    // lookup asks for are all searched when the service reports more.
    fresh.set("awsAccessKeyID", "AKIAIOSFODNN7EXAMPLE");
    fresh.set("awsSecretAccessKey", kSecret);
    auto albums = adapter->albumsForArtist("A", "Y", 200, exact);
    EXPECT_EQ(stub.searches(), 200);
    EXPECT_EQ(albums.size(), 200u);
    EXPECT_EQ(stub.badSignatures(), 0);
}

TEST_F(AWSAdapterSearch, PagesUpToTheLimitSpacedBy1300ms) {
    StubService stub([](int page, const auto&) {
        return xml(
            searchReply(5, {{"Other " + std::to_string(page), "", "", ""}, {"More", "", "", ""}}));
    });
    auto adapter = adapterFor(stub);
    bool exact = true;
    auto albums = adapter->albumsForArtist("Band", "Blue Harbour", 3, exact);
    EXPECT_FALSE(exact);
    EXPECT_EQ(stub.searches(), 3);
    EXPECT_EQ(stub.badSignatures(), 0);
    ASSERT_EQ(albums.size(), 6u);
    EXPECT_EQ(albums[0].at("album"), "Other 1");
    EXPECT_EQ(albums[4].at("album"), "Other 3");
    // Only the requests after the first wait, each until 1.3 s after the previous one.
    EXPECT_EQ(clock_->delays(), (std::vector<std::chrono::milliseconds>{1300ms, 1300ms}));

    // The page-limit setting caps what a caller asks for.
    prefs_->set("awsMaxPages", 2);
    StubService stub2([](int, const auto&) {
        return xml(searchReply(50, {{"Other", "", "", ""}}));
    });
    auto adapter2 = adapterFor(stub2);
    adapter2->albumsForArtist("Band", "Blue Harbour", 200, exact);
    EXPECT_EQ(stub2.searches(), 2);
}

TEST_F(AWSAdapterSearch, ExactMatchIgnoresCaseAndEndsTheSearch) {
    StubService stub([](int page, const auto& q) {
        EXPECT_EQ(q.at("Title"), "Blue%20Harbour");
        EXPECT_EQ(q.at("Artist"), "The%20Band%20%28UK%29");
        EXPECT_EQ(q.at("SearchIndex"), "Music");
        EXPECT_EQ(q.at("ResponseGroup"), "Images%2CSmall");
        std::vector<Item> items = {{"Blue Harbour (Deluxe)", "", "", ""}};
        if (page == 2) items.push_back({"BLUE HARBOUR", "/img/large.jpg", "/img/medium.jpg", ""});
        items.push_back({"After", "", "", ""});
        return xml(searchReply(4, items));
    });
    auto adapter = adapterFor(stub);
    bool exact = false;
    auto albums = adapter->albumsForArtist("The Band (UK)", "Blue Harbour", 10, exact);
    EXPECT_TRUE(exact);
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].at("album"), "BLUE HARBOUR");
    EXPECT_EQ(albums[0].at("imageURLMedium"), "/img/medium.jpg");
    EXPECT_EQ(albums[0].count("imageURLSmall"), 0u);
    EXPECT_EQ(stub.searches(), 2);
    EXPECT_EQ(stub.badSignatures(), 0);
}

TEST_F(AWSAdapterSearch, ErrorDocumentsAndBrokenRepliesHaveNoItems) {
    StubService stub([](int page, const auto&) {
        switch (page) {
            case 1:  // an error inside an otherwise good reply; its page count holds
                return xml(
                    "<ItemSearchResponse><Items><Request><Errors><Error><Code>AWS.ECommerceService."
                    "NoExactMatches"
                    "</Code></Error></Errors></Request><TotalPages>6</TotalPages></Items></"
                    "ItemSearchResponse>");
            case 2:  // the service's error document
                return xml(
                    "<?xml version=\"1.0\"?><ItemSearchErrorResponse "
                    "xmlns=\"http://ecs.amazonaws.com/doc/"
                    "2011-08-01/\"><Error><Code>SignatureDoesNotMatch</Code><Message>no</Message></"
                    "Error>"
                    "</ItemSearchErrorResponse>",
                    403);
            case 3:  // items in a reply whose status says it failed are not used
                return xml(searchReply(1, {{"Hidden", "", "", ""}}), 503);
            case 4: {  // a DTD with an entity is refused, not expanded
                return xml(
                    "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM "
                    "\"file:///etc/passwd\">]>"
                    "<ItemSearchResponse><Items><Item><ItemAttributes><Title>&e;</Title></"
                    "ItemAttributes></Item>"
                    "</Items></ItemSearchResponse>");
            }
            case 5:  // malformed markup is recovered where possible
                return xml(
                    "<ItemSearchResponse><Items><Item><ItemAttributes><Title>Tidy</Title></"
                    "ItemAttributes>");
            default:
                return xml("not xml at all");
        }
    });
    prefs_->set("awsMaxPages", 10);
    auto adapter = adapterFor(stub);
    bool exact = true;
    auto albums = adapter->albumsForArtist("A", "Nothing", 10, exact);
    EXPECT_EQ(stub.searches(), 6);
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].at("album"), "Tidy");
    EXPECT_FALSE(exact);
}

TEST_F(AWSAdapterSearch, ImageSizePreferenceAndPlaceholders) {
    StubService stub([](int, const auto&) { return xml(""); });
    std::string base = stub.base();
    AWSAdapter::AlbumDescription all = {{"imageURL", base + "/img/large.jpg"},
                                        {"imageURLMedium", base + "/img/medium.jpg"},
                                        {"imageURLSmall", base + "/img/small.jpg"}};
    auto width = [](const std::optional<platform::BitmapImage>& i) { return i ? i->width() : 0; };
    EXPECT_EQ(width(AWSAdapter::imageFromAlbumDescription(all, 0)), 500);
    EXPECT_EQ(width(AWSAdapter::imageFromAlbumDescription(all, 1)), 500);
    EXPECT_EQ(width(AWSAdapter::imageFromAlbumDescription(all, 2)), 160);
    EXPECT_EQ(width(AWSAdapter::imageFromAlbumDescription(all, 3)), 75);
    {
        wntest::LogCapture log;
        EXPECT_EQ(width(AWSAdapter::imageFromAlbumDescription(all, 7)), 500);
        EXPECT_TRUE(log.contains("WARNING: unknown image size: 7"));
    }
    // Only a small image: preference 2 still finds it.
    EXPECT_EQ(width(AWSAdapter::imageFromAlbumDescription(
                  {{"imageURLSmall", base + "/img/small.jpg"}}, 2)),
              75);
    // A 1x1 placeholder counts as none, and the next size is tried.
    AWSAdapter::AlbumDescription pixel = {{"imageURLMedium", base + "/img/pixel.gif"},
                                          {"imageURL", base + "/img/large.jpg"}};
    EXPECT_EQ(width(AWSAdapter::imageFromAlbumDescription(pixel, 2)), 500);
    EXPECT_FALSE(AWSAdapter::imageFromURLString(base + "/img/pixel.gif").has_value());
    EXPECT_FALSE(AWSAdapter::imageFromURLString(base + "/img/missing.jpg").has_value());
    EXPECT_FALSE(AWSAdapter::imageFromURLString("").has_value());
    EXPECT_FALSE(AWSAdapter::imageFromURLString("file:///etc/passwd").has_value());
}

struct Observed {
    std::mutex mutex;
    std::vector<std::string> events;
    nlohmann::json userInfo;
    void add(const std::string& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST_F(AWSAdapterSearch, StartRunsInTheBackgroundAndAnswersOnTheMainQueue) {
    std::string base;
    StubService withImages([&base](int, const auto&) {
        return xml(searchReply(
            1, {{"Blue Harbour", base + "/img/large.jpg", base + "/img/medium.jpg", ""}}));
    });
    base = withImages.base();
    auto adapter = adapterFor(withImages);
    adapter->setPreferredImageSize(2);

    Observed seen;
    auto& center = platform::NotificationCenter::defaultCenter();
    auto t1 = center.addObserver(kAWSAdapterStartedSearchNofitication, adapter.get(),
                                 [&](const platform::Notification&) { seen.add("started"); });
    auto t2 = center.addObserver(kAWSAdapterFoundExactMatchNotification, adapter.get(),
                                 [&](const platform::Notification& n) {
                                     seen.userInfo = n.userInfo;
                                     seen.add("exact");
                                 });
    auto t3 = center.addObserver(kAWSAdapterFoundAlbumsNotification, adapter.get(),
                                 [&](const platform::Notification&) { seen.add("albums"); });
    std::optional<platform::BitmapImage> result;
    bool exactFlag = false;
    std::thread caller([&] {
        adapter->startDownloadingAlbumArtworkForArtist(
            "Band", "blue harbour", 200, [&](auto image, bool exact) {
                EXPECT_TRUE(platform::mainQueue().isMainThread());
                result = image;
                exactFlag = exact;
                seen.add("completion");
            });
    });
    ASSERT_TRUE(wntest::runMainUntil([&] { return seen.get().size() == 3; }, 10s));
    caller.join();
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"started", "completion", "exact"}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->width(), 160);
    EXPECT_TRUE(exactFlag);
    EXPECT_EQ(seen.userInfo["hit"]["album"], "Blue Harbour");

    // Nothing found: no image, false, and neither result notification.
    StubService empty([](int, const auto&) { return xml(searchReply(1, {})); });
    prefs_->set("awsEndpoint", empty.base());
    bool called = false;
    std::thread caller2([&] {
        adapter->startDownloadingAlbumArtworkForArtist("Band", "Nope", 200,
                                                       [&](auto image, bool exact) {
                                                           EXPECT_FALSE(image.has_value());
                                                           EXPECT_FALSE(exact);
                                                           called = true;
                                                       });
    });
    ASSERT_TRUE(wntest::runMainUntil([&] { return called; }, 10s));
    caller2.join();
    // The search has handed its semaphore back: a third search can start.
    std::atomic<bool> third{false};
    std::thread caller3([&] {
        adapter->startDownloadingAlbumArtworkForArtist("Band", "Nope", 1,
                                                       [&](auto, bool) { third = true; });
    });
    ASSERT_TRUE(wntest::runMainUntil([&] { return third.load(); }, 10s));
    caller3.join();
    EXPECT_EQ(seen.get(),
              (std::vector<std::string>{"started", "completion", "exact", "started", "started"}));
    center.removeObserver(t1);
    center.removeObserver(t2);
    center.removeObserver(t3);

    // The main queue must not wait for a search that waits for the main queue.
    EXPECT_THROW(adapter->startDownloadingAlbumArtworkForArtist("B", "A", 1, [](auto, bool) {}),
                 std::logic_error);
}

// A shutdown cancels the searches and then waits for the global queue on
// the main thread without serving it: no search may wait for the main queue.
TEST_F(AWSAdapterSearch, CancelEndsTheRunningAndTheWaitingSearchesWithoutTheMainQueue) {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool release = false;
    StubService stub([&](int, const auto&) {
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return xml(searchReply(1, {}));
    });
    auto adapter = adapterFor(stub);
    std::atomic<int> completions{0};
    auto start = [&](const char* album) {
        return std::thread([&, album] {
            adapter->startDownloadingAlbumArtworkForArtist("Band", album, 200,
                                                           [&](auto image, bool) {
                                                               EXPECT_FALSE(image.has_value());
                                                               ++completions;
                                                           });
        });
    };
    std::thread running = start("Held");
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held == 1; });
    }
    std::thread waiting = start("Waiting");
    while (adapter->searchesAskedFor() < 2) std::this_thread::yield();

    adapter->cancelSearches();
    running.join();
    waiting.join();  // returns once the cancelled search has given the adapter up
    platform::globalQueue().waitIdle();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(stub.searches(), 1);
    ASSERT_TRUE(wntest::runMainUntil([&] { return completions == 2; }, 10s));

    // A search started after the cancel runs as usual.
    std::thread later = start("Later");
    later.join();
    ASSERT_TRUE(wntest::runMainUntil([&] { return completions == 3; }, 10s));
    EXPECT_EQ(stub.searches(), 2);
}

TEST_F(AWSAdapterSearch, TrafficLogNeverHoldsTheSecret) {
    prefs_->set("logAWSTraffic", true);
    StubService stub([](int, const auto&) { return xml(searchReply(1, {{"X", "", "", ""}})); });
    auto adapter = adapterFor(stub);
    wntest::LogCapture log;
    bool exact = false;
    adapter->albumsForArtist("A", "B", 1, exact);
    EXPECT_TRUE(log.contains("AWS request: " + stub.base() +
                             "/onca/xml?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE"));
    // Each entry is one line: the log folds the message's line breaks.
    EXPECT_TRUE(log.contains("received from Amazon: | <?xml"));
    // The string to sign is a value: its own line breaks are escaped.
    EXPECT_TRUE(log.contains("string to sign:  | GET\\n127.0.0.1:"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        EXPECT_EQ(line.find(AWSAdapter::escapeStringForRequest(kSecret)), std::string::npos)
            << line;
    }
}

}  // namespace
