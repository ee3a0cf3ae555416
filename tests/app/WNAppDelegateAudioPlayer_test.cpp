// The application's own player driven from the application: a song proxy
// played on it, and the playlist origin it reports after the user's own
// play command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "DelegateTestSupport.h"
#include "FakeServiceDiscovery.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "app/WNAppDelegate.h"
#include "app/WNBonjourBrowser.h"
#include "platform/Preferences.h"
#include "support/LoopbackHttpServer.h"
#include "support/MusicFixtures.h"
#include "support/TestSupport.h"

namespace {

// Runs a whole application delegate with no window and with a fake service discovery, sharing a
// temporary music folder. The order in SetUp matters: preferences are written before the delegate
// is created and woken, and the database is set up before the control server.
class AppAudioPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WNAppDelegate::initialize();
        auto& prefs = platform::Preferences::standard();
        prefs.remove("usePersistentStorage");
        prefs.set("libraryName", "Office");
        prefs.set("shouldRestrictSharing", true);
        prefs.set("sharingFolderPath", music_);
        std::filesystem::create_directories(music_);
        delegate_ = std::make_unique<WNAppDelegate>(ui_, discovery_);
        std::string error;
        ASSERT_TRUE(delegate_->awakeFromNib(&error)) << error;
        ASSERT_TRUE(delegate_->setupDatabase());
        ASSERT_TRUE(delegate_->setupControlServer());
    }
    void TearDown() override {
        // The speakers are invalidated while the delegate that owns their list still exists, so
        // they are shut down before it goes.
        for (const auto& s : delegate_->speakerList().foundSpeakers()) s->invalidate();
        delegate_.reset();
        // The environment and the preferences belong to the process and would carry over into
        // later tests, so both are reset here, even after a test that left the variable alone.
        unsetenv("WAVENEST_AUDIO_SINK");
        auto& prefs = platform::Preferences::standard();
        for (const char* key : {"libraryName", "shouldRestrictSharing", "sharingFolderPath"})
            prefs.remove(key);
    }
    void endImportPass() { wntest::importPass(*delegate_, {}); }
    nlohmann::json songDocument(const std::string& id, const std::string& path,
                                const std::string& serviceID) {
        return {{"_id", id},         {"path", path},          {"title", "A440"},
                {"artist", "Tones"}, {"album", "Test Tones"}, {"serviceID", serviceID}};
    }

    // The order of these members matters: music_ is computed from dir_, and delegate_ stands last
    // so that it would be destroyed before the window port and the discovery it was given.
    wntest::TempDir dir_;
    std::string music_ = dir_.file("Music");
    WNNoWindowPort ui_;
    FakeServiceDiscovery discovery_;
    std::unique_ptr<WNAppDelegate> delegate_;
};

TEST_F(AppAudioPlayerTest, TheUsersOwnPlayCommandForgetsWhoSentThePlaylistPlaying) {
    wntest::LoopbackHttpServer peer([](const wntest::LoopbackHttpServer::Request&) {
        wntest::LoopbackHttpServer::Reply reply;
        reply.body = R"({"state":"idle"})";
        return reply;
    });
    endImportPass();
    // Stops the test if the helper fails fatally, since without a selected peer the PUT awaited
    // below would have nowhere to go.
    ASSERT_NO_FATAL_FAILURE(
        wntest::selectPeerSpeaker(*delegate_, discovery_, static_cast<uint16_t>(peer.port())));

    // Another library sent what the own player plays.
    delegate_->controlServerConnectionReceivedPutPlaylistRequest({}, std::string("Kitchen"));
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest()["origin"], "Kitchen");
    // Nothing selected: nothing is sent, and the origin stays.
    delegate_->transport().sendPutPlaylistRequestForSongProxies({});
    EXPECT_EQ(delegate_->playlistOriginTitle(), "Kitchen");

    auto proxy = Song::song();
    proxy->setArtist("tones");
    proxy->setAlbum("test tones");
    proxy->setTitle("a440");
    delegate_->transport().sendPutPlaylistRequestForSongProxies({proxy});
    // The origin is gone as soon as the command returns, before the peer is known to have received
    // anything. It is checked again after the PUT has arrived, in case the sending brought it
    // back.
    EXPECT_FALSE(delegate_->playlistOriginTitle());
    EXPECT_FALSE(delegate_->controlServerConnectionReceivedStateRequest().contains("origin"));
    ASSERT_TRUE(wntest::runMainUntil([&] {
        for (const auto& r : peer.requests())
            if (r.method == "PUT") return true;
        return false;
    }));
    EXPECT_FALSE(delegate_->playlistOriginTitle());
}

TEST_F(AppAudioPlayerTest, ASongProxyPlaysThisInstancesCopyOnTheOwnPlayer) {
    WN_MAKE_PLAY_FIXTURES(dir_.file("fixtures"));
    // Must be in place before anything is played. GStreamer's fakesink needs no sound device, and
    // sync=true makes it follow the clock, so the tone does not rush to its end before the "play"
    // state can be seen.
    setenv("WAVENEST_AUDIO_SINK", "fakesink sync=true", 1);
    const std::string path = music_ + "/A440.mp3";
    std::filesystem::copy_file(dir_.file("fixtures/tone-440.mp3"), path);
    // Only a file the import read is served to the own player.
    wntest::importPass(*delegate_, {path});
    // The same song held by another instance (not reachable) and here.
    auto& merge = *delegate_->mergeDatabase();
    auto own = songDocument("OWN-COPY", path, delegate_->localServiceID());
    // The own copy goes into both databases and the peer's into the merged one alone, so the
    // lookup meets two candidates with the same artist, album and title but different service IDs.
    ASSERT_TRUE(delegate_->localDatabase()->updateDocument(own));
    ASSERT_TRUE(merge.updateDocument(songDocument("PEER-COPY", "/elsewhere/A440.mp3", "PEER")));
    ASSERT_TRUE(merge.updateDocument(own));
    auto* player = delegate_->audioPlayer();

    // A proxy the library does not know plays nothing.
    auto unknown = Song::song();
    unknown->setArtist("nobody");
    unknown->setAlbum("nothing");
    unknown->setTitle("silence");
    delegate_->playSongProxy(unknown);
    EXPECT_EQ(player->stateDictionary()->at("state"), "idle");

    // Repeats the choice between the two copies, so that a lucky pick of the own one is less
    // likely to pass.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        delegate_->playSongProxy(WNAppDelegate::songProxyForDocument(own));
        ASSERT_TRUE(
            wntest::runMainUntil([&] { return player->stateDictionary()->at("state") == "play"; },
                                 std::chrono::seconds(30)));
        // A copy of the record, so the three checks below look at the same moment of playback.
        auto record = *player->stateDictionary();
        EXPECT_EQ(record["songID"], "OWN-COPY");
        EXPECT_EQ(record["serviceID"], delegate_->localServiceID());
        EXPECT_EQ(record["title"], "A440");
        // Without the pause, the next round's wait for "play" would be met by the playback of this
        // round.
        player->pause();
    }
}

}  // namespace
