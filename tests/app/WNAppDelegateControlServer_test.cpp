// The application's answers to the control service: which files it serves,
// the state record with the playlist's origin, the restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "FakeServiceDiscovery.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "SpeakerTestSupport.h"
#include "app/WNAppDelegate.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace {

class ControlAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WNAppDelegate::initialize();
        auto& prefs = platform::Preferences::standard();
        prefs.remove("usePersistentStorage");
        music_ = dir_.file("Music");
        std::filesystem::create_directories(music_ + "/folder.mp3");
        prefs.set("shouldRestrictSharing", true);
        prefs.set("sharingFolderPath", music_);
        delegate_ = std::make_unique<WNAppDelegate>(ui_, discovery_);
        std::string error;
        ASSERT_TRUE(delegate_->awakeFromNib(&error)) << error;
        ASSERT_TRUE(delegate_->setupDatabase());
    }
    void TearDown() override {
        delegate_.reset();
        auto& prefs = platform::Preferences::standard();
        for (const char* key : {"shouldRestrictSharing", "sharingFolderPath", "shouldExcludePaths",
                                "excludePaths", "isAvailableAsSpeaker", "libraryName"})
            prefs.remove(key);
    }
    void store(ODBLocalDatabase& db, const std::string& id, const std::string& path,
               std::optional<std::string> serviceID = std::nullopt) {
        nlohmann::json doc = {
            {"_id", id},    {"path", path},
            {"title", "t"}, {"artist", "a"},
            {"album", "b"}, {"serviceID", serviceID.value_or(delegate_->localServiceID())}};
        ASSERT_TRUE(db.updateDocument(doc)) << id;
    }

    wntest::TempDir dir_;
    std::string music_;
    WNNoWindowPort ui_;
    FakeServiceDiscovery discovery_;
    std::unique_ptr<WNAppDelegate> delegate_;
};

TEST_F(ControlAnswersTest, OnlySongFilesOfThisInstanceInsideTheSharedFoldersAreServed) {
    auto& local = *delegate_->localDatabase();
    auto& merge = *delegate_->mergeDatabase();
    std::string song = music_ + "/Song.MP3";
    wntest::writeFile(song, "audio");
    wntest::writeFile(music_ + "/song.m4b", "audio");
    wntest::writeFile(music_ + "/notes.txt", "text");
    std::filesystem::create_directories(music_ + "/excluded");
    wntest::writeFile(music_ + "/excluded/x.mp3", "audio");
    // A sibling whose name merely starts with the excluded folder's.
    std::filesystem::create_directories(music_ + "/excludedness");
    wntest::writeFile(music_ + "/excludedness/y.mp3", "audio");
    wntest::writeFile(dir_.file("Music2.mp3"), "audio");
    ASSERT_EQ(mkfifo((music_ + "/fifo.mp3").c_str(), 0600), 0);
    auto& prefs = platform::Preferences::standard();
    prefs.set("shouldExcludePaths", true);
    prefs.set("excludePaths", nlohmann::json::array({music_ + "/excluded"}));

    store(local, "OK", song);
    store(local, "M4B", music_ + "/song.m4b");
    store(merge, "PEER", "/etc/passwd");  // only in the merged database
    store(merge, "PEERSONG", song);
    store(local, "FOREIGN", song, "ANOTHER-INSTANCE");
    store(local, "OUTSIDE", "/etc/passwd");
    store(local, "DOTDOT", music_ + "/../../../etc/passwd.mp3");
    store(local, "DOT", music_ + "/./Song.MP3");
    store(local, "SIBLING", dir_.file("Music2.mp3"));
    store(local, "TEXT", music_ + "/notes.txt");
    store(local, "FOLDER", music_ + "/folder.mp3");
    store(local, "FIFO", music_ + "/fifo.mp3");
    store(local, "EXCLUDED", music_ + "/excluded/x.mp3");
    store(local, "NOTEXCLUDED", music_ + "/excludedness/y.mp3");
    store(local, "RELATIVE", "Music/Song.MP3");
    store(local, "GONE", music_ + "/gone.mp3");
    auto deleted = *local.updateDocument(
        {{"_id", "DELETED"}, {"path", song}, {"serviceID", delegate_->localServiceID()}});
    ASSERT_TRUE(local.deleteDocument(deleted));

    struct Case {
        const char* id;
        bool served;
    } cases[] = {{"OK", true},          {"M4B", true},       {"PEER", false},   {"PEERSONG", false},
                 {"FOREIGN", false},    {"OUTSIDE", false},  {"DOTDOT", false}, {"DOT", false},
                 {"SIBLING", false},    {"TEXT", false},     {"FOLDER", false}, {"FIFO", false},
                 {"EXCLUDED", false},   {"RELATIVE", false}, {"GONE", false},   {"DELETED", false},
                 {"NOTEXCLUDED", true}, {"UNKNOWN", false}};
    for (const auto& c : cases) {
        auto served = delegate_->controlServerConnectionReceivedRequestForSongWithID(c.id);
        EXPECT_EQ(served != nullptr, c.served) << c.id;
        // Artwork follows the same rule: an empty reply for what is not served.
        if (!c.served) {
            EXPECT_EQ(delegate_->controlServerConnectionReceivedArtworkRequestForSongWithID(
                          std::string(c.id)),
                      std::nullopt)
                << c.id;
        }
    }
    EXPECT_EQ(delegate_->controlServerConnectionReceivedRequestForSongWithID("OK")->path(), song);
}

TEST_F(ControlAnswersTest, StateCarriesTheOriginOfTheLastPlaylist) {
    const nlohmann::json idle = {
        {"hasNextSong", false}, {"shuffle", false}, {"state", "idle"}, {"volume", 0.7}};
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest(), idle);
    delegate_->controlServerConnectionReceivedPutPlaylistRequest({}, std::string("Bob & Co"));
    auto withOrigin = idle;
    withOrigin["origin"] = "Bob & Co";
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest(), withOrigin);
    delegate_->controlServerConnectionReceivedPutPlaylistRequest({}, std::nullopt);
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest(), idle);
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(), std::nullopt);
}

TEST_F(ControlAnswersTest, AirStateListsTheAirPlayDevicesFoundWithTheirPlayersRecords) {
    const std::string device = "Kitchen & Den";
    delegate_->airplayBonjourBrowserDidFindNewService(
        nullptr, wntest::controlService(device, 7000, {}, "_airplay._tcp."));
    delegate_->bonjourBrowserFoundControlService(
        nullptr, wntest::controlService("PEER", 7001, {{"libraryName", "Peer"}}));
    const nlohmann::json idle = {
        {"state", "idle"}, {"serviceID", delegate_->localServiceID()}, {"currentTime", 0}};
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(),
              nlohmann::json({{device, idle}}));
    // Given up (an idle one stays idle) and still listed.
    delegate_->controlServerConnectionReceivedAirPlayMasterRequestForAirPlayServiceName(device);
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(),
              nlohmann::json({{device, idle}}));
    delegate_->airplayBonjourBrowserDidRemoveService(
        nullptr, wntest::controlService(device, 0, {}, "_airplay._tcp."));
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(), std::nullopt);
}

TEST_F(ControlAnswersTest, PutStateAndCommandsReachTheAudioPlayer) {
    delegate_->controlServerConnectionReceivedPutStateRequest(
        {{"volume", 0.25}, {"shuffle", true}});
    delegate_->controlServerConnectionReceivedNextRequest();  // idle: nothing to advance
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest().dump(),
              R"({"hasNextSong":false,"shuffle":true,"state":"idle","volume":0.25})");
    EXPECT_TRUE(delegate_->audioPlayer()->shuffle());
}

TEST_F(ControlAnswersTest, RestartRepublishesOnceWithTheNewTXTOnThePreviousPort) {
    using namespace std::chrono_literals;
    auto& prefs = platform::Preferences::standard();
    prefs.set("libraryName", "First");
    prefs.set("isAvailableAsSpeaker", true);
    ASSERT_TRUE(delegate_->setupControlServer());
    auto published = [this] {
        std::vector<FakeServiceDiscovery::Publication> out;
        for (const auto& p : discovery_.publications)
            if (p.type == kWNControlServiceName) out.push_back(p);
        return out;
    };
    ASSERT_EQ(published().size(), 1u);
    uint16_t port = delegate_->controlServer()->port();
    EXPECT_EQ(published()[0].name, delegate_->localServiceID());
    EXPECT_EQ(published()[0].txt.at("libraryName"), "First");
    EXPECT_EQ(published()[0].txt.at("isAvailableAsSpeaker"), "1");

    prefs.set("libraryName", "Second");
    prefs.set("isAvailableAsSpeaker", false);
    // Two restarts in a row: withdrawn at once, published again once.
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(kServerNeedsRestartNotification);
    center.post(kServerNeedsRestartNotification);
    EXPECT_EQ(delegate_->controlServer(), nullptr);
    ASSERT_TRUE(wntest::runMainUntil([&] { return delegate_->controlServer() != nullptr; }, 5s));
    wntest::runMainUntil([] { return false; }, 1500ms);  // a second publication would show
    ASSERT_EQ(published().size(), 2u);
    EXPECT_EQ(published()[1].txt.at("libraryName"), "Second");
    EXPECT_EQ(published()[1].txt.at("isAvailableAsSpeaker"), "0");
    EXPECT_EQ(published()[1].port, port);
    EXPECT_EQ(delegate_->controlServer()->port(), port);
}

}  // namespace
