// The application's answers to the control service: which files it serves,
// the state record with the playlist's origin, the restart.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "DelegateTestSupport.h"
#include "FakeServiceDiscovery.h"
#include "LinkSwaps.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "OrvelDB/QXKit/QXURL.h"
#include "SpeakerTestSupport.h"
#include "app/WNAppDelegate.h"
#include "app/WNBonjourBrowser.h"
#include "app/WNLibraryViews.h"
#include "app/WNNotifications.h"
#include "platform/MusicIndex.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace {

// Calls the delegate's control service callbacks directly, or passes a request to the server
// object without a socket. SetUp stops after the database; tests that need the control server
// start it themselves, and the preferences that tests change are removed again in TearDown.
class ControlAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WNAppDelegate::initialize();
        auto& prefs = platform::Preferences::standard();
        prefs.remove("usePersistentStorage");
        music_ = dir_.file("Music");
        // Also creates a folder whose name ends like a song's, used below to show that the
        // extension alone does not get a path served.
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
    // Writes a song document straight into a database, past the import, so that a test can claim
    // paths and owners an import would not produce. Without a serviceID the song belongs to this
    // instance. A failed assertion ends this helper, not the calling test.
    void store(ODBLocalDatabase& db, const std::string& id, const std::string& path,
               std::optional<std::string> serviceID = std::nullopt) {
        nlohmann::json doc = {
            {"_id", id},    {"path", path},
            {"title", "t"}, {"artist", "a"},
            {"album", "b"}, {"serviceID", serviceID.value_or(delegate_->localServiceID())}};
        ASSERT_TRUE(db.updateDocument(doc)) << id;
    }

    // One import pass that finds these files as songs, each as the music
    // index reports it: with the device and inode of the file read.
    void importPass(const std::vector<std::string>& paths) {
        wntest::importPass(*delegate_, paths);
    }
    // The identifier of the song document the import made for `path`.
    std::string songIDForPath(const std::string& path) {
        // Looks the path up in the by-path view, whose row value is the document's identifier.
        // Unless exactly one row is found an expectation fails, and with no row an empty string is
        // returned instead of reading rows[0].
        auto rows =
            WNLibraryViews::rowsWithExactKey(*delegate_->localDatabase(), kWNSongByPathView, path);
        EXPECT_EQ(rows.size(), 1u) << path;
        return rows.empty() ? std::string() : rows[0].value().get<std::string>();
    }
    // The status and body of the control service's reply to a download of
    // the song (the body read from the file the reply would stream).
    std::pair<int, std::string> download(const std::string& songID) {
        platform::HttpRequest request;
        request.method = "GET";
        // The identifier is sent with ".mp3" attached, so the service has to take the extension
        // off again to find the song.
        request.target = "/?songID=" + songID + ".mp3";
        request.remoteAddress = "127.0.0.1";
        auto reply = delegate_->controlServer()->handleRequest(request);
        // Without a file the reply carries its own body; a refused song comes out as (404, "").
        if (!reply.file) return {reply.status, reply.body};
        std::string body(reply.file->size(), '\0');
        // Reads through the descriptor the reply holds, not through the path, so the bytes are
        // those of the file that was opened even if the path leads elsewhere by now. pread with
        // offset 0 does not depend on the descriptor's position.
        EXPECT_EQ(::pread(reply.file->descriptor(), body.data(), body.size(), 0),
                  static_cast<ssize_t>(body.size()));
        return {reply.status, body};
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
    // The upper-case extension checks that the test for audio files ignores case.
    std::string song = music_ + "/Song.MP3";
    wntest::writeFile(song, "audio");
    wntest::writeFile(music_ + "/song.m4b", "audio");
    wntest::writeFile(music_ + "/notes.txt", "text");
    std::filesystem::create_directories(music_ + "/excluded");
    wntest::writeFile(music_ + "/excluded/x.mp3", "audio");
    // A sibling whose name merely starts with the excluded folder's.
    std::filesystem::create_directories(music_ + "/excludedness");
    wntest::writeFile(music_ + "/excludedness/y.mp3", "audio");
    // Lies beside the shared folder, but its path starts with the same characters, "Music". A
    // plain comparison of prefixes would take it for shared, so the match has to end at a path
    // separator.
    wntest::writeFile(dir_.file("Music2.mp3"), "audio");
    // A FIFO without a writer blocks an ordinary open for reading, so an attempt to serve it that
    // way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((music_ + "/fifo.mp3").c_str(), 0600), 0);
    auto& prefs = platform::Preferences::standard();
    prefs.set("shouldExcludePaths", true);
    prefs.set("excludePaths", nlohmann::json::array({music_ + "/excluded"}));

    // The import found the audio-named files (its contents check aside);
    // never a FIFO or a folder.
    importPass({song, music_ + "/song.m4b", music_ + "/notes.txt", music_ + "/excluded/x.mp3",
                music_ + "/excludedness/y.mp3", dir_.file("Music2.mp3")});
    store(local, "OK", song);
    store(local, "M4B", music_ + "/song.m4b");
    store(merge, "PEER", "/etc/passwd");  // only in the merged database
    store(merge, "PEERSONG", song);
    // Kept in the local database like a song of our own, so the serviceID is what rules it out.
    store(local, "FOREIGN", song, "ANOTHER-INSTANCE");
    store(local, "OUTSIDE", "/etc/passwd");
    // As text the path starts with the shared folder and ends in an audio extension, but its ".."
    // parts lead out of the folder.
    store(local, "DOTDOT", music_ + "/../../../etc/passwd.mp3");
    // Leads to the same file as "OK" and is refused all the same: the spelling of the path counts,
    // not just the file it resolves to.
    store(local, "DOT", music_ + "/./Song.MP3");
    store(local, "SIBLING", dir_.file("Music2.mp3"));
    store(local, "TEXT", music_ + "/notes.txt");
    store(local, "FOLDER", music_ + "/folder.mp3");
    store(local, "FIFO", music_ + "/fifo.mp3");
    store(local, "EXCLUDED", music_ + "/excluded/x.mp3");
    store(local, "NOTEXCLUDED", music_ + "/excludedness/y.mp3");
    store(local, "RELATIVE", "Music/Song.MP3");
    store(local, "GONE", music_ + "/gone.mp3");
    // Path and serviceID are those of the served document "OK". The stored document returned by
    // updateDocument is what deleteDocument needs to delete it.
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
        // A null pointer is the refusal, the same for an unknown identifier as for a forbidden
        // path, so the caller cannot tell the cases apart.
        EXPECT_EQ(served != nullptr, c.served) << c.id;
        // Artwork follows the same rule: an empty reply for what is not served.
        if (!c.served) {
            EXPECT_EQ(delegate_->controlServerConnectionReceivedArtworkRequestForSongWithID(
                          std::string(c.id)),
                      std::nullopt)
                << c.id;
        }
    }
    auto served = delegate_->controlServerConnectionReceivedRequestForSongWithID("OK");
    EXPECT_EQ(served->path(), song);
    struct stat st {};
    ASSERT_EQ(::stat(song.c_str(), &st), 0);
    // The song handed out carries the device and inode of the file the import read, which here
    // equal what stat reports for the path. The download test below depends on this pair.
    EXPECT_EQ(served->fileIdentity(), (Song::FileIdentity{st.st_dev, st.st_ino}));
    // The identity stays out of the stored document.
    for (const auto& row :
         WNLibraryViews::rowsWithExactKey(local, kWNSongByPathView, music_ + "/song.m4b")) {
        auto document = local.documentWithID(row.value().get<std::string>());
        ASSERT_TRUE(document);
        // _id, _rev, title, album, artist, path, serviceID: nothing more.
        EXPECT_EQ(document->size(), 7u) << document->dump();
    }
}

TEST_F(ControlAnswersTest, ASongFileIsServedOnlyWhileItsPathNamesTheFileTheImportRead) {
    ASSERT_TRUE(delegate_->setupControlServer());
    const wntest::LinkedMusic files(music_, dir_.file("Elsewhere"));
    importPass({music_ + "/link.mp3", music_ + "/plain.mp3", music_ + "/renamed.mp3"});
    // The identifiers are taken before the swap and used throughout, so the later downloads ask
    // for the very same documents.
    const std::string link = songIDForPath(music_ + "/link.mp3"),
                      plain = songIDForPath(music_ + "/plain.mp3"),
                      renamed = songIDForPath(music_ + "/renamed.mp3");
    using Reply = std::pair<int, std::string>;
    // All three songs are served first, which ties the refusals that follow to the swap.
    EXPECT_EQ(download(link), Reply(200, "LINKED SONG"));
    EXPECT_EQ(download(plain), Reply(200, "PLAIN SONG"));
    EXPECT_EQ(download(renamed), Reply(200, "RENAMED SONG"));

    // The import has not seen the swaps.
    files.swapInTheSecret();
    // The stored document still has the same path, but the file found there is no longer the one
    // whose device and inode the import recorded, so the reply is 404 with an empty body.
    EXPECT_EQ(download(link), Reply(404, ""));
    EXPECT_EQ(download(renamed), Reply(404, ""));
    // This file was not swapped and shows that the others are refused one by one, not because
    // downloads stopped working.
    EXPECT_EQ(download(plain), Reply(200, "PLAIN SONG"));
    // Artwork reads nothing of them either.
    EXPECT_EQ(delegate_->controlServerConnectionReceivedArtworkRequestForSongWithID(link),
              std::nullopt);

    // A later pass that finds the link leading to another song again
    // serves that one: links stay followed.
    std::filesystem::remove(files.target);
    wntest::writeFile(files.target, "NEW SONG");
    importPass({music_ + "/link.mp3", music_ + "/plain.mp3"});
    // The identifier from before the swap finds the new contents, so the second pass kept the
    // document of this path and renewed the identity of its file.
    EXPECT_EQ(download(link), Reply(200, "NEW SONG"));
}

TEST_F(ControlAnswersTest, StateCarriesTheOriginOfTheLastPlaylist) {
    const nlohmann::json idle = {
        {"hasNextSong", false}, {"shuffle", false}, {"state", "idle"}, {"volume", 0.7}};
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest(), idle);
    // An empty playlist leaves the player idle, so the origin is the one key by which the record
    // should differ.
    delegate_->controlServerConnectionReceivedPutPlaylistRequest({}, std::string("Bob & Co"));
    auto withOrigin = idle;
    withOrigin["origin"] = "Bob & Co";
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest(), withOrigin);
    // A playlist without an origin clears the previous one; otherwise "Bob & Co" would be shown
    // for music it did not send.
    delegate_->controlServerConnectionReceivedPutPlaylistRequest({}, std::nullopt);
    EXPECT_EQ(delegate_->controlServerConnectionReceivedStateRequest(), idle);
    // With no AirPlay device found there is no value at all, not an empty object.
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(), std::nullopt);
}

TEST_F(ControlAnswersTest, AirStateListsTheAirPlayDevicesFoundWithTheirPlayersRecords) {
    const std::string device = "Kitchen & Den";
    // The browser callbacks are called by hand with a null browser, so the test depends on their
    // not using that argument.
    delegate_->airplayBonjourBrowserDidFindNewService(
        nullptr, wntest::controlService(device, 7000, {}, "_airplay._tcp."));
    // A control service is another instance and not an AirPlay device, so it must not turn up in
    // the list below.
    delegate_->bonjourBrowserFoundControlService(
        nullptr, wntest::controlService("PEER", 7001, {{"libraryName", "Peer"}}));
    const nlohmann::json idle = {
        {"state", "idle"}, {"serviceID", delegate_->localServiceID()}, {"currentTime", 0}};
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(),
              nlohmann::json({{device, idle}}));
    // Given up (an idle one stays idle) and still listed.
    delegate_->controlServerConnectionReceivedAirPlayMasterRequestForAirPlayServiceName(device);
    // The device is given up on the main queue, so the main loop has to run before the state is
    // read again.
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(),
              nlohmann::json({{device, idle}}));
    // The removal comes with a new service object that has the same name and type but no address,
    // so the device must be matched by those and not by object identity or port.
    delegate_->airplayBonjourBrowserDidRemoveService(
        nullptr, wntest::controlService(device, 0, {}, "_airplay._tcp."));
    EXPECT_EQ(delegate_->controlServerConnectionReceivedAirStateRequest(), std::nullopt);
}

TEST_F(ControlAnswersTest, PutStateAndCommandsReachTheAudioPlayer) {
    delegate_->controlServerConnectionReceivedPutStateRequest(
        {{"volume", 0.25}, {"shuffle", true}});
    delegate_->controlServerConnectionReceivedNextRequest();  // idle: nothing to advance
    // Comparing text works because nlohmann::json keeps object keys sorted, and 0.25 has an exact
    // binary form and prints without stray digits.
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
    // Returns copies of the control service's publications in the order they were made, so indexes
    // 0 and 1 below mean before and after the restart.
    auto published = [this] {
        std::vector<FakeServiceDiscovery::Publication> out;
        for (const auto& p : discovery_.publications)
            if (p.type == kWNControlServiceName) out.push_back(p);
        return out;
    };
    ASSERT_EQ(published().size(), 1u);
    // Read now because controlServer() is null between the withdrawal and the new start.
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
    // The main loop has not run since the posts, so the server is taken down while the
    // notification is being delivered; the new start comes later, from the main loop.
    EXPECT_EQ(delegate_->controlServer(), nullptr);
    ASSERT_TRUE(wntest::runMainUntil([&] { return delegate_->controlServer() != nullptr; }, 5s));
    wntest::runMainUntil([] { return false; }, 1500ms);  // a second publication would show
    // One publication from the start and one for both restarts together; restarting once per
    // notification would give three.
    ASSERT_EQ(published().size(), 2u);
    EXPECT_EQ(published()[1].txt.at("libraryName"), "Second");
    EXPECT_EQ(published()[1].txt.at("isAvailableAsSpeaker"), "0");
    EXPECT_EQ(published()[1].port, port);
    EXPECT_EQ(delegate_->controlServer()->port(), port);
}

// Without an mDNS daemon the own control service is listed on loopback: the
// speaker menu and the cover lookups (which ask the browser where a song's
// owner is) both find it, and both follow a restart onto another port.
TEST_F(ControlAnswersTest,
       WithoutServiceDiscoveryTheOwnServiceIsListedOnLoopbackAndFollowsRestarts) {
    using namespace std::chrono_literals;
    // Set before the server starts, so that its very first publication already finds no discovery
    // service.
    discovery_.available = false;
    ASSERT_TRUE(delegate_->setupControlServer());
    delegate_->startPeerDiscoveryIfNeeded();
    WNBonjourBrowser& browser = *delegate_->bonjourBrowser();
    auto own = delegate_->speakerList().ownSpeaker();
    ASSERT_TRUE(own);
    const std::string id = delegate_->localServiceID();
    // Checks three views of the same port: the URL the browser gives, the address held by the
    // speaker's service, and a real request to it. It is run before and after the restart, with
    // the text in when naming the round.
    auto expectReachedAt = [&](uint16_t port, const char* when) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(browser.URLStringForControlServiceWithID(id), url) << when;
        auto addresses = own->netService()->addresses();
        // Exactly one address is allowed, so a restart has to replace the old one; with a second
        // added, a request could still go to the dead port.
        ASSERT_EQ(addresses.size(), 1u) << when;
        EXPECT_EQ(QXURL::URLStringFromSockAddrData(addresses[0], "http"), url) << when;
        // The speaker's request reaches the running service (not on the main queue).
        auto reply = std::async(std::launch::async, [&] {
                         // The request runs on a thread of its own while the main thread blocks in
                         // get(), so the service must be able to answer without the main loop
                         // running.
                         return own->sendSynchronousHTTPRequestToControlService(
                             own->netService(), "GET", std::string("state"), std::nullopt);
                     }).get();
        ASSERT_TRUE(reply) << when;
        EXPECT_TRUE(reply->ok()) << when << ": " << reply->status << " " << reply->error;
    };
    uint16_t first = delegate_->controlServer()->port();
    expectReachedAt(first, "at start");
    ASSERT_EQ(browser.foundControlServices().size(), 1u);

    // The restart finds its previous port taken and lands on another one.
    platform::NotificationCenter::defaultCenter().post(kServerNeedsRestartNotification);
    ASSERT_EQ(delegate_->controlServer(), nullptr);
    // The port is taken while the server is down and before the main loop runs again, because the
    // new start happens there.
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A shared pointer made with a deleter calls it even though the pointer is null, so the socket
    // is closed on leaving the test, also when an assertion ends it early.
    std::shared_ptr<void> closeBlocker(nullptr, [blocker](void*) { ::close(blocker); });
    int on = 1;  // the request above left the port in TIME_WAIT
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zero-initialisation leaves the address at INADDR_ANY, so the port is taken on every local
    // IPv4 address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(first);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Binding alone may not be enough: on Linux two sockets that both set SO_REUSEADDR can bind
    // the same port as long as neither is listening.
    ASSERT_EQ(::listen(blocker, 1), 0);
    ASSERT_TRUE(wntest::runMainUntil([&] { return delegate_->controlServer() != nullptr; }, 5s));
    uint16_t second = delegate_->controlServer()->port();
    // Without a change of port, the second call of expectReachedAt would prove nothing about
    // following the service.
    ASSERT_NE(second, first);
    expectReachedAt(second, "after the restart");
    // The service on the new port takes the place of the old entry in both the browser and the
    // speaker list, instead of being listed next to it.
    EXPECT_EQ(browser.foundControlServices().size(), 1u);
    EXPECT_EQ(delegate_->speakerList().foundSpeakers().size(), 1u);
}

}  // namespace
