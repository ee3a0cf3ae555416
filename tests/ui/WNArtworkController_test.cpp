// The now-playing cover: which records change it, what it asks the cover
// cache, the stored cover replacing the default one, and the cover
// following the selected speaker through the transport and the window's
// port.
#include "ui/cover/WNArtworkController.h"

#include <gtest/gtest.h>

#include "FakeArtworkSource.h"
#include "UiHarness.h"
#include "app/SpeakerTestSupport.h"
#include "app/WNNotifications.h"
#include "app/WNSpeakerList.h"
#include "app/WNTransportController.h"
#include "support/LoopbackHttpServer.h"
#include "ui/WNQtUserInterface.h"
#include "ui/cover/WNArtworkView.h"
#include "ui/cover/WNCoverImageCache.h"
#include "ui/window/WNWindow.h"

namespace {

using json = nlohmann::json;

json playing(const std::string& artist, const std::string& album, const std::string& title,
             const std::string& serviceID = "OWNER") {
    return {{"state", "play"},
            {"artist", artist},
            {"album", album},
            {"title", title},
            {"serviceID", serviceID}};
}

class ArtworkControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        view.resize(64, 64);
        controller.setImageView(&view);
    }
    bool showsDefault() const { return view.image().cacheKey() == cache.defaultCover().cacheKey(); }
    // Completes the last lookup with a red picture and waits for the cover
    // to be announced.
    void answerLastLookupRed() {
        wntest::NotificationRecorder stored(kWNCoverImageCachedStoredImage);
        source->lookups.back().completion(solidPicture({200, 200}, Qt::red));
        ASSERT_TRUE(UiHarness::runQtUntil([&] { return !stored.notes.empty(); }));
    }

    std::shared_ptr<FakeArtworkSource> source = std::make_shared<FakeArtworkSource>();
    WNCoverImageCache cache{source};
    WNArtworkView view;
    WNArtworkController controller{cache};
};

TEST_F(ArtworkControllerTest, ShowsTheDefaultCoverUntilTheAlbumsCoverIsStored) {
    EXPECT_TRUE(showsDefault());
    controller.updateState(playing("ABBA", "Arrival", "Dancing Queen"));
    EXPECT_TRUE(showsDefault());
    ASSERT_EQ(source->lookups.size(), 1u);
    EXPECT_EQ(cache.entryStateForArtist("abba", "arrival", {64, 64}, true),
              WNCoverImageCache::EntryState::lookupInProgress);

    // Another song of the album changes nothing.
    controller.updateState(playing("ABBA", "Arrival", "Money, Money, Money"));
    EXPECT_EQ(source->lookups.size(), 1u);

    // A cover stored for another album leaves the view alone.
    QImage blue(50, 50, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    cache.storeImageData(QByteArray::fromStdString(pictureBytes(blue, "JPEG")), "Queen", "Jazz",
                         {64, 64}, true);
    EXPECT_TRUE(showsDefault());

    // The album's own cover replaces the default one, glossy, at the
    // view's size.
    answerLastLookupRed();
    EXPECT_FALSE(showsDefault());
    EXPECT_EQ(view.image().size(), QSize(64, 64));
    QRgb centre = view.image().pixel(32, 48);
    EXPECT_GT(qRed(centre), 200);
    EXPECT_LT(qGreen(centre), 150);
    EXPECT_EQ(source->lookups.size(), 1u);
    // Once shown, another song of the album keeps the very image.
    const qint64 shown = view.image().cacheKey();
    controller.updateState(playing("ABBA", "Arrival", "Knowing Me, Knowing You"));
    EXPECT_EQ(view.image().cacheKey(), shown);

    // The same album spelt otherwise counts as another record; the cache
    // holds its cover already.
    controller.updateState(playing("Abba", "Arrival", "Fernando"));
    EXPECT_EQ(controller.currentArtist(), "Abba");
    EXPECT_FALSE(showsDefault());
    EXPECT_EQ(source->lookups.size(), 1u);
}

TEST_F(ArtworkControllerTest, RecordsWithoutACompleteAlbumShowTheDefaultAndAskNothing) {
    controller.updateState(playing("ABBA", "Arrival", "Dancing Queen"));
    answerLastLookupRed();
    ASSERT_FALSE(showsDefault());
    const json records[] = {
        {{"state", "idle"}},
        playing("ABBA", "Voulez-Vous", "Chiquitita", ""),
        playing("", "Arrival", "Dancing Queen"),
        playing("Queen", "", "Mustapha"),
        {{"state", "play"}, {"artist", 7}, {"album", "Arrival"}, {"serviceID", "OWNER"}},
        json::array(),
    };
    for (const json& record : records) {
        // Back to a shown cover first, so each record must change it.
        controller.updateState({{"state", "idle"}});
        controller.updateState(playing("ABBA", "Arrival", "Dancing Queen"));
        ASSERT_FALSE(showsDefault());
        controller.updateState(record);
        EXPECT_TRUE(showsDefault()) << record.dump();
    }
    EXPECT_EQ(source->lookups.size(), 1u);

    // Without an image view the cache is asked for nothing either.
    WNArtworkController viewless(cache);
    viewless.updateState(playing("Queen", "Jazz", "Mustapha"));
    EXPECT_EQ(viewless.currentAlbum(), "Jazz");
    EXPECT_EQ(source->lookups.size(), 1u);
}

// Records reach the controller through the transport and the window's port;
// only the selected speaker's count, and the cover follows a change of the
// selected speaker.
TEST_F(ArtworkControllerTest, FollowsTheSelectedSpeaker) {
    wntest::TwoSpeakerList speakers;
    WNSpeakerList& list = speakers.list;
    WNWindow window;
    WNQtUserInterface port(window);
    port.setArtworkController(&controller);
    WNTransportController transport(list, port, [] { return true; });
    auto record = [](const WNSpeakerRef& speaker, const json& state) {
        return platform::Notification{
            kWNSpeakerStateUpdateNotification, speaker, {{"state", state}}};
    };

    list.selectItemAtIndex(2);  // Me, Peer
    auto peer = list.selectedSpeaker();
    auto own = list.ownSpeaker();
    ASSERT_EQ(peer->title(), "Peer");
    for (const auto& s : list.foundSpeakers()) s->enableStateUpdates(false);
    transport.handleReceivedSpeakerState(record(peer, playing("Peer Band", "Far", "One")));
    EXPECT_EQ(controller.currentAlbum(), "Far");
    ASSERT_EQ(source->lookups.size(), 1u);
    EXPECT_EQ(source->lookups[0].album, "far");

    list.selectItemAtIndex(1);
    ASSERT_EQ(list.selectedSpeaker(), own);
    for (const auto& s : list.foundSpeakers()) s->enableStateUpdates(false);
    transport.handleReceivedSpeakerState(record(peer, playing("Peer Band", "Later", "Two")));
    EXPECT_EQ(controller.currentAlbum(), "Far");
    transport.handleReceivedSpeakerState(record(own, playing("Home Band", "Near", "Three")));
    EXPECT_EQ(controller.currentArtist(), "Home Band");
    EXPECT_EQ(controller.currentAlbum(), "Near");
    EXPECT_TRUE(showsDefault());
    ASSERT_EQ(source->lookups.size(), 2u);
    EXPECT_EQ(source->lookups[1].album, "near");
    answerLastLookupRed();
    EXPECT_FALSE(showsDefault());
}

}  // namespace
