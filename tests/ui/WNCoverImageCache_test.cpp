// The cover cache: its keys, the marker of a lookup under way (one fetch
// per cover however often and however many covers are drawn), misses,
// refused sizes and pictures, the memory bound, and the stored cover with
// its notification. A fake artwork source stands for the retriever and
// records every lookup asked of it.
#include "ui/cover/WNCoverImageCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "FakeArtworkSource.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "UiHarness.h"
#include "app/CoverImageCacheDelegateProtocol.h"
#include "app/FakeServiceDiscovery.h"
#include "app/Song.h"
#include "app/WNArtworkRetriever.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNDataRetriever.h"
#include "app/WNLibraryViews.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"

namespace {

using State = WNCoverImageCache::EntryState;
const QSizeF kCell(128, 128);

// Records the cover notifications and the thread they came on.
class StoredCovers {
  public:
    StoredCovers() {
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            kWNCoverImageCachedStoredImage, nullptr, [this](const platform::Notification& n) {
                onMainQueue = onMainQueue && platform::mainQueue().isCurrent();
                seen.push_back(n.userInfo);
                senders.push_back(n.object.get());
            });
    }
    ~StoredCovers() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }

    std::vector<nlohmann::json> seen;
    std::vector<const void*> senders;
    bool onMainQueue = true;

  private:
    platform::NotificationCenter::Token token_;
};

class CoverCacheTest : public ::testing::Test {
  protected:
    void makeCache(WNCoverImageCache::Limits limits = {}) {
        cache = std::make_unique<WNCoverImageCache>(source, limits);
    }
    void SetUp() override { makeCache(); }

    std::shared_ptr<FakeArtworkSource> source = std::make_shared<FakeArtworkSource>();
    std::unique_ptr<WNCoverImageCache> cache;
};

TEST(WNCoverImageCacheKeys, StorageKeyText) {
    struct Case {
        std::optional<std::string> artist, album;
        QSizeF size;
        bool gloss;
        const char* key;
    };
    const Case cases[] = {
        {"ABBA", "Arrival", {128, 128}, true, "abba@arrival:(128,128)-glossy"},
        {"ABBA", "Arrival", {300, 300}, false, "abba@arrival:(300,300)-plain"},
        {"abba", "arrival", {127.9, 128.4}, true, "abba@arrival:(127,128)-glossy"},
        {"Queen", std::nullopt, {128, 128}, true, "queen@:(128,128)-glossy"},
        {std::nullopt, std::nullopt, {64, 32}, false, "@:(64,32)-plain"},
        {"ÉDITH Piaf", "ΣΑΣ", {10, 10}, false, "édith piaf@σας:(10,10)-plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WNCoverImageCache::storageKeyForArtist(c.artist, c.album, c.size, c.gloss), c.key)
            << c.key;
    }
}

// Names that write the same key text are still two covers.
TEST_F(CoverCacheTest, NamesHoldingTheSeparatorNeverShareACover) {
    ASSERT_EQ(WNCoverImageCache::storageKeyForArtist("x@y", "z", kCell, true),
              WNCoverImageCache::storageKeyForArtist("x", "y@z", kCell, true));
    EXPECT_FALSE(cache->imageForArtist("x@y", "z", kCell, true));
    EXPECT_FALSE(cache->imageForArtist("x", "y@z", kCell, true));
    ASSERT_EQ(source->lookups.size(), 2u);
    source->lookups[0].completion(solidPicture({200, 200}, Qt::red));
    EXPECT_EQ(cache->entryStateForArtist("x@y", "z", kCell, true), State::cover);
    EXPECT_EQ(cache->entryStateForArtist("x", "y@z", kCell, true), State::lookupInProgress);
    EXPECT_TRUE(cache->imageForArtist("x@y", "z", kCell, true));
    EXPECT_FALSE(cache->imageForArtist("x", "y@z", kCell, true));
}

TEST_F(CoverCacheTest, AMissStartsOneLookupPerKeyAndMarksIt) {
    EXPECT_EQ(cache->entryStateForArtist("ABBA", "Arrival", kCell, true), State::absent);
    EXPECT_FALSE(cache->imageForArtist("ABBA", "Arrival", kCell, true));
    ASSERT_EQ(source->lookups.size(), 1u);
    EXPECT_EQ(source->lookups[0].artist, "abba");
    EXPECT_EQ(source->lookups[0].album, "arrival");
    EXPECT_EQ(cache->entryStateForArtist("abba", "ARRIVAL", kCell, true), State::lookupInProgress);

    // Asked again (any spelling) while it runs: still nothing, no new lookup.
    EXPECT_FALSE(cache->imageForArtist("abba", "arrival", kCell, true));
    EXPECT_EQ(cache->artworkForArtist("Abba", "Arrival", kCell, true).cacheKey(),
              cache->defaultCover().cacheKey());
    cache->startLookupOperationForArtist("abba", "arrival", kCell, true);
    EXPECT_EQ(source->lookups.size(), 1u);

    // Another size or look of the same album is another cover.
    EXPECT_FALSE(cache->imageForArtist("ABBA", "Arrival", {300, 300}, false));
    EXPECT_FALSE(cache->imageForArtist("ABBA", "Arrival", kCell, false));
    EXPECT_EQ(source->lookups.size(), 3u);
}

TEST_F(CoverCacheTest, WithoutAControlServiceNothingIsStoredAndTheNextRequestTriesAgain) {
    source->available = false;
    EXPECT_EQ(cache->artworkForArtist("Queen", std::nullopt, kCell, true).cacheKey(),
              cache->defaultCover().cacheKey());
    EXPECT_EQ(cache->entryStateForArtist("Queen", std::nullopt, kCell, true), State::absent);
    EXPECT_TRUE(source->lookups.empty());
    source->available = true;
    EXPECT_FALSE(cache->imageForArtist("Queen", std::nullopt, kCell, true));
    ASSERT_EQ(source->lookups.size(), 1u);
    EXPECT_EQ(source->lookups[0].album, "");
}

// The process's own source asks the artwork retriever with what the
// delegate gives, and only once a control service is known.
class RetrieverDelegate final : public CoverImageCacheDelegateProtocol {
  public:
    RetrieverDelegate() {
        context.insertDatabaseWithName(kWNMergeDatabaseName);
        auto merge = context.localDatabaseWithName(kWNMergeDatabaseName);
        WNLibraryViews::addMergeViews(*merge);
        retriever.setLocalMergeDatabase(merge);
    }
    // An empty library: every lookup ends with nothing.
    WNDataRetriever& dataRetrieverForCoverImageCache(WNCoverImageCache&) override {
        return retriever;
    }
    WNBonjourBrowser* bonjourBrowserForCoverImageCache(WNCoverImageCache&) override {
        return browser;
    }
    std::string localServiceIDForCoverImageCache(WNCoverImageCache&) override { return "OWN"; }

    ODBInMemoryContext context;
    WNDataRetriever retriever;
    WNBonjourBrowser* browser = nullptr;
};

TEST(WNCoverImageCacheRetriever, LooksUpThroughTheDelegateOnceAControlServiceIsKnown) {
    FakeServiceDiscovery discovery;
    WNBonjourBrowser browser(discovery);
    RetrieverDelegate delegate;
    WNCoverImageCache cache;
    auto state = [&] { return cache.entryStateForArtist("Queen", "Jazz", kCell, true); };
    auto ask = [&] { return cache.artworkForArtist("Queen", "Jazz", kCell, true).cacheKey(); };
    const qint64 defaultCover = cache.defaultCover().cacheKey();

    EXPECT_EQ(ask(), defaultCover);  // no delegate
    cache.setCoverImageCacheDelegate(&delegate);
    EXPECT_EQ(ask(), defaultCover);  // no browser yet
    delegate.browser = &browser;
    browser.startBonjourBrowsing();
    EXPECT_EQ(ask(), defaultCover);  // no control service found
    EXPECT_EQ(state(), State::absent);

    discovery.found(kWNControlServiceName, "PEER");
    EXPECT_EQ(ask(), defaultCover);
    EXPECT_NE(state(), State::absent);
    EXPECT_TRUE(UiHarness::runQtUntil([&] { return state() == State::notAvailable; }));
    WNArtworkRetriever::sharedWNArtworkRetriever().stopLookups();
}

TEST_F(CoverCacheTest, ACoverThatCannotBeHadIsRememberedAndNotAskedForAgain) {
    // Nothing found; bytes that are no picture; a header announcing more
    // pixels than allowed (never decoded).
    QImage huge(1, 1, QImage::Format_RGB32);
    huge.fill(Qt::blue);
    std::string hugeBytes = pictureBytes(huge);
    // The PNG header's width and height (IHDR) claim 20000 x 20000.
    for (int at : {16, 20}) {
        hugeBytes[at] = 0;
        hugeBytes[at + 1] = 0;
        hugeBytes[at + 2] = char(0x4e);
        hugeBytes[at + 3] = char(0x20);
    }
    auto hugePicture = platform::BitmapImage::imageWithData(hugeBytes);
    ASSERT_TRUE(hugePicture);
    ASSERT_EQ(hugePicture->width(), 20000);
    std::string truncated = pictureBytes(huge, "JPEG").substr(0, 40);
    auto brokenPicture = platform::BitmapImage::imageWithData(truncated);

    const std::vector<std::optional<platform::BitmapImage>> answers = {std::nullopt, hugePicture,
                                                                       brokenPicture};
    for (size_t i = 0; i < answers.size(); ++i) {
        const std::string album = "album " + std::to_string(i);
        EXPECT_FALSE(cache->imageForArtist("Artist", album, kCell, true));
        ASSERT_EQ(source->lookups.size(), i + 1);
        source->lookups.back().completion(answers[i]);
        EXPECT_EQ(cache->entryStateForArtist("Artist", album, kCell, true), State::notAvailable)
            << album;
        EXPECT_EQ(cache->artworkForArtist("Artist", album, kCell, true).cacheKey(),
                  cache->defaultCover().cacheKey());
        EXPECT_EQ(source->lookups.size(), i + 1) << album;
    }
}

TEST_F(CoverCacheTest, SizesThatCannotBeACoverAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QSizeF refused[] = {{0, 0},     {0.5, 128}, {128, 0.99},  {-5, 10},    {nan, 128},
                              {128, inf}, {1e6, 128}, {2049, 2049}, {-inf, -inf}};
    for (const QSizeF& size : refused) {
        SCOPED_TRACE(QString("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
        EXPECT_EQ(cache->artworkForArtist("Queen", "Jazz", size, true).cacheKey(),
                  cache->defaultCover().cacheKey());
        cache->startLookupOperationForArtist("Queen", "Jazz", size, true);
        cache->storeImageData(QByteArray("jpeg"), "Queen", "Jazz", size, true);
        EXPECT_TRUE(cache->artworkFromImage(cache->defaultCover(), size, true).isNull());
    }
    EXPECT_TRUE(source->lookups.empty());
    EXPECT_EQ(cache->coverCount(), 0u);
    // The smallest and largest sizes accepted.
    EXPECT_FALSE(cache->imageForArtist("Queen", "Jazz", {1, 1}, true));
    EXPECT_FALSE(cache->imageForArtist("Queen", "Jazz", {2048, 2048}, true));
    EXPECT_EQ(source->lookups.size(), 2u);
}

// A grid of 300 covers drawn again and again while lookups end in any
// order on worker threads, with room for fewer covers than are shown
// while they run: every cover is fetched exactly once.
TEST_F(CoverCacheTest, ThreeHundredCoversOnScreenAreEachFetchedOnce) {
    WNCoverImageCache::Limits limits;
    limits.maxCovers = 400;
    makeCache(limits);
    constexpr int kShown = 300;
    auto album = [](int i) { return "Album " + std::to_string(i); };
    auto drawAll = [&] {
        int drawn = 0;
        for (int i = 0; i < kShown; ++i) {
            QImage image = cache->artworkForArtist("Many", album(i), kCell, true);
            drawn += image.isNull() ? 0 : 1;
        }
        return drawn;
    };
    EXPECT_EQ(drawAll(), kShown);
    ASSERT_EQ(source->lookups.size(), size_t(kShown));

    // The first half completes on worker threads while the grid redraws.
    QImage red(64, 64, QImage::Format_RGB32);
    red.fill(Qt::red);
    auto picture = platform::BitmapImage::imageWithData(pictureBytes(red));
    StoredCovers stored;
    std::atomic<int> completed{0};
    for (int i = 0; i < kShown / 2; ++i) {
        platform::globalQueue().async(
            [&completed, picture, completion = source->lookups[size_t(i)].completion] {
                completion(picture);
                ++completed;
            });
    }
    while (completed < kShown / 2) drawAll();
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return stored.seen.size() == size_t(kShown / 2); }));
    drawAll();
    EXPECT_EQ(source->lookups.size(), size_t(kShown));
    for (int i = 0; i < kShown; ++i) {
        EXPECT_EQ(cache->entryStateForArtist("many", album(i), kCell, true),
                  i < kShown / 2 ? State::cover : State::lookupInProgress)
            << i;
    }

    // Many other covers arrive while the second half is still under way:
    // their markers are not pushed out, so redraws start nothing new.
    for (int i = 0; i < 1000; ++i)
        cache->storeImageData(QByteArray::fromStdString(pictureBytes(red, "JPEG")), "Other",
                              album(i), kCell, true);
    drawAll();
    EXPECT_EQ(source->lookups.size(), size_t(kShown) + kShown / 2);
    EXPECT_LE(cache->coverCount(), limits.maxCovers);
    for (int i = kShown / 2; i < kShown; ++i)
        EXPECT_EQ(cache->entryStateForArtist("many", album(i), kCell, true),
                  State::lookupInProgress);
}

TEST_F(CoverCacheTest, MemoryIsBoundedLeastRecentlyUsedFirst) {
    WNCoverImageCache::Limits limits;
    limits.maxCovers = 3;
    limits.maxUnavailableKeys = 2;
    makeCache(limits);
    QImage red(32, 32, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QByteArray jpeg = QByteArray::fromStdString(pictureBytes(red, "JPEG"));
    auto store = [&](const char* album) { cache->storeImageData(jpeg, "A", album, kCell, true); };
    store("1");
    store("2");
    store("3");
    ASSERT_TRUE(cache->imageForArtist("A", "1", kCell, true));  // used: "2" is the oldest now
    store("4");
    EXPECT_EQ(cache->coverCount(), 3u);
    EXPECT_EQ(cache->coverBytes(), size_t(3 * jpeg.size()));
    EXPECT_EQ(cache->entryStateForArtist("A", "2", kCell, true), State::absent);
    for (const char* kept : {"1", "3", "4"})
        EXPECT_EQ(cache->entryStateForArtist("A", kept, kCell, true), State::cover) << kept;
    // An evicted cover is looked up again on its next request.
    EXPECT_FALSE(cache->imageForArtist("A", "2", kCell, true));
    EXPECT_EQ(source->lookups.size(), 1u);

    // The byte limit holds too.
    limits.maxCovers = 100;
    limits.maxCoverBytes = size_t(jpeg.size()) * 2;
    makeCache(limits);
    for (const char* album : {"1", "2", "3", "4"}) store(album);
    EXPECT_EQ(cache->coverCount(), 2u);
    EXPECT_LE(cache->coverBytes(), limits.maxCoverBytes);

    // So does the number of misses remembered.
    source->lookups.clear();
    for (const char* album : {"x", "y", "z"}) {
        cache->imageForArtist("B", album, kCell, true);
        source->lookups.back().completion(std::nullopt);
    }
    EXPECT_EQ(cache->entryStateForArtist("B", "x", kCell, true), State::absent);
    EXPECT_EQ(cache->entryStateForArtist("B", "z", kCell, true), State::notAvailable);
}

TEST_F(CoverCacheTest, AnArrivingCoverIsReducedKeptAsJPEGAndAnnounced) {
    StoredCovers stored;
    // A wide red picture arrives on a worker thread for an artist without
    // an album, asked for plain.
    EXPECT_FALSE(cache->imageForArtist("The BAND", std::nullopt, kCell, false));
    ASSERT_EQ(source->lookups.size(), 1u);
    auto picture = solidPicture({1000, 500}, Qt::red);
    platform::globalQueue().async([&] { source->lookups[0].completion(picture); });
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return !stored.seen.empty(); }));
    ASSERT_EQ(stored.seen.size(), 1u);
    EXPECT_TRUE(stored.onMainQueue);
    EXPECT_EQ(stored.seen[0], (nlohmann::json{{"artist", "the band"}, {"album", ""}}));
    EXPECT_EQ(stored.senders[0], cache.get());

    auto image = cache->imageForArtist("the band", std::nullopt, kCell, false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(128, 64));
    EXPECT_TRUE(UiHarness::sameColour(image->pixel(64, 32), qRgb(255, 0, 0), 8));
    // Each request decodes the kept bytes anew.
    EXPECT_NE(cache->artworkForArtist("the band", std::nullopt, kCell, false).cacheKey(),
              image->cacheKey());
    EXPECT_GT(cache->coverBytes(), 0u);
    EXPECT_LT(cache->coverBytes(), 128u * 64u * 4u);
    EXPECT_EQ(source->lookups.size(), 1u);
}

TEST(WNCoverImageCacheArtwork, GlossIsTheOverlayDrawnOverTheWholeCover) {
    // Half-transparent white as the overlay: red turns pink where it lies.
    UiHarness::SolidImages images(
        {{"CoverArtwork-Overlay.png", {QSize(300, 300), QColor(255, 255, 255, 128)}},
         {"DefaultCover300x300.png", {QSize(300, 300), QColor(0, 0, 255)}}});
    WNCoverImageCache cache(std::make_shared<FakeArtworkSource>());
    EXPECT_TRUE(UiHarness::sameColour(cache.defaultCover().pixel(10, 10), qRgb(0, 0, 255)));

    QImage red(400, 200, QImage::Format_RGB32);
    red.fill(Qt::red);
    QImage plain = cache.artworkFromImage(red, {100, 100}, false);
    QImage glossy = cache.artworkFromImage(red, {100, 100}, true);
    ASSERT_EQ(plain.size(), QSize(100, 50));
    ASSERT_EQ(glossy.size(), QSize(100, 50));
    for (QPoint p : {QPoint(1, 1), QPoint(50, 25), QPoint(98, 48)}) {
        EXPECT_TRUE(UiHarness::sameColour(plain.pixel(p), qRgb(255, 0, 0)));
        EXPECT_TRUE(UiHarness::sameColour(glossy.pixel(p), qRgb(255, 128, 128), 3));
    }
    // Never enlarged; transparent parts become black, as JPEG would have.
    QImage clear(20, 20, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    QImage small = cache.artworkFromImage(clear, {100, 100}, false);
    EXPECT_EQ(small.size(), QSize(20, 20));
    EXPECT_TRUE(UiHarness::sameColour(small.pixel(10, 10), qRgb(0, 0, 0)));
}

}  // namespace
