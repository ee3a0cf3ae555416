#include "app/WNAppDelegate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "FakeServiceDiscovery.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "app/WNLibraryViews.h"
#include "platform/Preferences.h"
#include "support/MusicFixtures.h"
#include "support/TestSupport.h"

namespace {

class RecordingPort : public WNUserInterfacePort {
  public:
    void reloadViewOfViewMode(long tag) override { reloads.push_back(tag); }
    void bottomBarStatusDidChange(const std::string& text, bool has) override {
        status = text;
        hasSongs = has;
    }
    std::vector<long> reloads;
    std::string status = "<unset>";
    bool hasSongs = false;
};

class WNAppDelegateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WNAppDelegate::initialize();
        platform::Preferences::standard().remove("usePersistentStorage");
    }
    std::unique_ptr<WNAppDelegate> launch() {
        auto d = std::make_unique<WNAppDelegate>(port_, discovery_);
        std::string error;
        EXPECT_TRUE(d->awakeFromNib(&error)) << error;
        EXPECT_TRUE(d->setupDatabase());
        return d;
    }
    // One import pass with these files (attribute dictionaries).
    void pass(WNAppDelegate& d, const std::vector<nlohmann::json>& files) {
        d.spotlightAdapterWillStartProcessingFoundFiles(d.spotlightAdapter());
        for (const auto& f : files) d.spotlightAdapterDidFindSong(d.spotlightAdapter(), f);
        d.spotlightAdapterDidEndProcessingFoundFiles(d.spotlightAdapter());
    }
    static nlohmann::json file(const std::string& path, const std::string& artist = "A") {
        return {{"kMDItemPath", path},
                {"kMDItemTitle", path},
                {"kMDItemAuthors", artist},
                {"kMDItemAlbum", "B"}};
    }
    static std::vector<std::string> paths(ODBLocalDatabase& db) {
        std::vector<std::string> out;
        for (const auto& row : db.resultForView(kWNSongByPathView, false).value_or(ODBViewResult()))
            out.push_back(row.key());
        return out;
    }

    RecordingPort port_;
    FakeServiceDiscovery discovery_;
};

TEST_F(WNAppDelegateTest, SetupCreatesDatabasesViewsAndPublishesTheServedDatabase) {
    auto d = launch();
    ASSERT_TRUE(d->localDatabase());
    ASSERT_TRUE(d->mergeDatabase());
    EXPECT_TRUE(d->localDatabase()->viewWithName(kWNSongByPathView));
    for (const char* v : {kWNSongByArtistAlbumView, kWNSongByArtistLowercaseView,
                          kWNSongByArtistAlbumTitleView, kWNSongByServiceIDView}) {
        EXPECT_TRUE(d->mergeDatabase()->viewWithName(v)) << v;
    }
    EXPECT_EQ(d->localServiceID().size(), 36u);
    ASSERT_EQ(discovery_.publications.size(), 1u);
    const auto& pub = discovery_.publications[0];
    EXPECT_EQ(pub.type, "_wavenestdb._tcp");
    EXPECT_EQ(pub.name, d->localServiceID());
    ASSERT_NE(pub.port, 0);
    std::string reply = wntest::httpExchange(pub.port, "GET /_all_dbs HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(reply.find("wavenest-local"), std::string::npos) << reply;
    EXPECT_NE(reply.find("wavenest-merge"), std::string::npos) << reply;

    auto other = launch();
    EXPECT_NE(other->localServiceID(), d->localServiceID());
}

TEST_F(WNAppDelegateTest, StatusLineTexts) {
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(0, 0), "");
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(1, 1), "one song from one artist");
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(12, 1), "12 songs from one artist");
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(12, 3), "12 songs from 3 artists");
}

TEST_F(WNAppDelegateTest, MergedDatabaseChangesUpdateStatusAndReloadStoredViewMode) {
    platform::Preferences::standard().set("mainWindowViewMode", 2);
    auto d = launch();
    pass(*d, {file("/m/1.mp3", "X"), file("/m/2.mp3", "X"), file("/m/3.mp3", "Y")});
    ASSERT_TRUE(wntest::runMainUntil([&] { return d->hasSongs(); }));
    EXPECT_EQ(d->bottomBarStatusString(), "3 songs from 2 artists");
    EXPECT_EQ(port_.status, "3 songs from 2 artists");
    ASSERT_FALSE(port_.reloads.empty());
    EXPECT_EQ(port_.reloads.back(), 2);
    platform::Preferences::standard().remove("mainWindowViewMode");
}

TEST_F(WNAppDelegateTest, ImportPassStoresOnceKeepsCaseVariantsApartAndDeletesVanishedPaths) {
    auto d = launch();
    pass(*d, {file("/m/a.mp3"), file("/m/A.mp3"), file("/m/b.mp3")});
    // Paths that differ only in case are two songs.
    EXPECT_EQ(paths(*d->localDatabase()).size(), 3u);
    uint64_t seq = d->localDatabase()->currentChangeSequenceNumber();

    pass(*d, {file("/m/a.mp3", "changed tags"), file("/m/A.mp3"), file("/m/b.mp3")});
    EXPECT_EQ(d->localDatabase()->currentChangeSequenceNumber(), seq)
        << "a second pass changes nothing";

    pass(*d, {file("/m/a.mp3"), file("/m/b.mp3")});
    auto left = paths(*d->localDatabase());
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "/m/A.mp3"), 0);
    // The deletion reached the merged database by the end-of-pass push.
    EXPECT_EQ(d->mergeDatabase()->resultForView(kWNSongByArtistLowercaseView, false)->size(), 2u);
}

TEST_F(WNAppDelegateTest, PersistentStorageWipesTheFolderAndLocksItAgainstASecondInstance) {
    platform::Preferences::standard().set("usePersistentStorage", true);
    std::string folder = WNAppDelegate::persistentDatabaseFolder();
    std::filesystem::create_directories(folder);
    wntest::writeFile(folder + "/left-over.sqlite", "old");
    {
        auto d = launch();
        EXPECT_FALSE(std::filesystem::exists(folder + "/left-over.sqlite"));
        EXPECT_TRUE(std::filesystem::exists(folder + "/wavenest-merge.sqlite"));
        WNAppDelegate second(port_, discovery_);
        std::string error;
        EXPECT_FALSE(second.awakeFromNib(&error));
        EXPECT_NE(error.find("another Wavenest is running"), std::string::npos) << error;
        EXPECT_TRUE(std::filesystem::exists(folder + "/wavenest-merge.sqlite")) << "not wiped";
    }
    platform::Preferences::standard().remove("usePersistentStorage");
}

// The whole importer over generated audio files: the music index, the
// adapter and this side of every pass, with the index's live updates.
TEST_F(WNAppDelegateTest, ImportsTheMusicFolderAndFollowsItsChanges) {
    using namespace std::chrono_literals;
    wntest::TempDir dir;
    std::string music = dir.file("Music");
    std::filesystem::create_directories(music + "/sub");
    WN_MAKE_MUSIC_FIXTURES(music);
    std::filesystem::rename(music + "/v1.mp3", music + "/sub/v1.mp3");
    auto& prefs = platform::Preferences::standard();
    prefs.set("shouldRestrictSharing", true);
    prefs.set("sharingFolderPath", music);

    WNAppDelegate d(port_, discovery_);
    std::string error;
    ASSERT_TRUE(d.awakeFromNib(&error)) << error;
    ASSERT_TRUE(d.applicationDidFinishLaunching());
    auto passes = [&](uint64_t n) {
        return wntest::runMainUntil([&] { return d.importPassCount() >= n; }, 20s);
    };
    auto songs = [&] {
        std::map<std::string, nlohmann::json> out;
        for (const auto& p : paths(*d.localDatabase())) {
            auto rows = d.localDatabase()->resultForView(kWNSongByPathView, p, p, false);
            out[p] = *d.localDatabase()->documentWithID(rows->front().value().get<std::string>());
        }
        return out;
    };
    ASSERT_TRUE(passes(1));
    auto first = songs();
    ASSERT_EQ(first.size(), 7u) << "every audio file, and only those";
    const auto& v23 = first.at(music + "/v23.mp3");
    EXPECT_EQ(v23["title"], "Version 2.3 Song");
    EXPECT_EQ(v23["artist"], "Artist 23");
    EXPECT_EQ(v23["album"], "Album 23");
    EXPECT_EQ(v23["year"], 1999);
    EXPECT_EQ(v23["genre"], "Rock");
    EXPECT_EQ(v23["index"], 3);
    EXPECT_EQ(v23["serviceID"], d.localServiceID());
    EXPECT_EQ(first.at(music + "/sub/v1.mp3")["title"], "Version 1 Song");

    // A restarted query passes over the same files: nothing changes.
    uint64_t seq = d.localDatabase()->currentChangeSequenceNumber();
    d.spotlightAdapter().stopSearchQuery();
    ASSERT_TRUE(d.spotlightAdapter().searchForSoundFiles());
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(d.localDatabase()->currentChangeSequenceNumber(), seq);

    // Added, renamed and removed while the index runs.
    std::filesystem::copy_file(music + "/v24.mp3", music + "/added.mp3");
    std::filesystem::rename(music + "/tagged.m4a", music + "/renamed.m4a");
    std::filesystem::remove(music + "/untagged.mp3");
    ASSERT_TRUE(wntest::runMainUntil(
        [&] {
            auto now = songs();
            return now.count(music + "/added.mp3") && now.count(music + "/renamed.m4a") &&
                   !now.count(music + "/tagged.m4a") && !now.count(music + "/untagged.mp3");
        },
        20s));
    EXPECT_EQ(songs().size(), 7u);
    // The merged database follows by the push at the end of each pass.
    ASSERT_TRUE(wntest::runMainUntil(
        [&] {
            return d.mergeDatabase()->resultForView(kWNSongByServiceIDView, false)->size() == 7u;
        },
        5s));

    // Excluded folders leave at the next pass.
    prefs.set("shouldExcludePaths", true);
    prefs.set("excludePaths", nlohmann::json::array({music + "/sub"}));
    uint64_t before = d.importPassCount();
    d.spotlightAdapter().stopSearchQuery();
    ASSERT_TRUE(d.spotlightAdapter().searchForSoundFiles());
    ASSERT_TRUE(passes(before + 1));
    EXPECT_EQ(songs().count(music + "/sub/v1.mp3"), 0u);
    EXPECT_EQ(songs().size(), 6u);

    // The folder goes away (an unmounted disk): nothing is deleted.
    std::filesystem::rename(music, dir.file("Unmounted"));
    before = d.importPassCount();
    ASSERT_TRUE(passes(before + 1));
    EXPECT_EQ(songs().size(), 6u);

    d.spotlightAdapter().stopSearchQuery();
    for (const char* key :
         {"shouldRestrictSharing", "sharingFolderPath", "shouldExcludePaths", "excludePaths"})
        prefs.remove(key);
}

}  // namespace

TEST_F(WNAppDelegateTest, TheAudioPlayerIsMadeAtStartAndAskedAboutTheMergedLibrary) {
    auto d = launch();
    ASSERT_TRUE(d->audioPlayer());
    EXPECT_EQ(d->audioPlayer()->delegate(), d.get());
    pass(*d, {file("/m/1.mp3", "X")});
    ASSERT_TRUE(wntest::runMainUntil([&] { return d->hasSongs(); }));

    auto proxy = Song::song();
    proxy->setArtist("x");
    proxy->setAlbum("b");
    auto song = d->audioPlayerConcreteSongForSongProxy(*d->audioPlayer(), proxy);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->path(), "/m/1.mp3");
    EXPECT_EQ(song->serviceID(), d->localServiceID());
    auto random = d->randomSongProxyForAudioPlayer(*d->audioPlayer());
    ASSERT_TRUE(random);
    EXPECT_EQ(random->artist(), "x");

    // A peer's proxy without an album names no song (and throws nothing).
    proxy->setAlbum(std::nullopt);
    EXPECT_FALSE(d->audioPlayerConcreteSongForSongProxy(*d->audioPlayer(), proxy));
    // Before browsing no instance can be reached.
    EXPECT_FALSE(
        d->audioPlayerURLStringForControlServiceWithID(*d->audioPlayer(), d->localServiceID()));
}
