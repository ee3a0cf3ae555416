/*
 * Runs a whole delegate against real databases, HTTP servers and files, with only the user
 * interface and the service discovery replaced by recorders the tests control. Import passes fill
 * the local database, the push at their end carries the songs to the merged one, and the peer
 * tests follow them from there to other instances and back. Peer jobs run on the global queue and
 * many results arrive through the main queue, so tests wait with waitIdle() or runMainUntil()
 * before they check. A peer server must outlive the jobs that talk to it, which sets the order at
 * the end of those tests.
 */
#include "app/WNAppDelegate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "FakeServiceDiscovery.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "SpeakerTestSupport.h"
#include "app/WNAirPlaySpeaker.h"
#include "app/WNLibraryViews.h"
#include "app/WNNotifications.h"
#include "platform/HttpServer.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/MusicFixtures.h"
#include "support/TestSupport.h"

namespace {

// Records what the delegate reports to the window. `status` starts as "<unset>" because an empty
// string is a real status, the one for an empty library.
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

// The address of a peer's database server on the loopback, as a resolution
// reports it.
std::string loopbackAddressOf(ODBInMemoryContext& peer) {
    // inet_pton gives the address in network byte order, and it is passed on unchanged. The port
    // is read from the running server, so the server must have been started.
    in_addr loopback{};
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    return platform::sockaddrIPv4(loopback.s_addr, peer.serverPort());
}

// A peer's database service: its "wavenest-local" lists `songs` and serves
// them as `reads` says (answered; failed, with an error reply; or held until
// release(), then failed); its "wavenest-merge" takes every push.
class ScriptedPeer {
  public:
    enum class Reads { answer, fail, hang };
    explicit ScriptedPeer(std::vector<nlohmann::json> songs)
        : songs_(std::move(songs)),
          server_({}, [this](const platform::HttpRequest& request) { return answer(request); }) {
        // Thrown because a constructor cannot use the fatal test assertions, and a peer without a
        // port would only make later waits time out.
        if (!server_.start()) throw std::runtime_error("cannot start the scripted peer");
    }
    ~ScriptedPeer() {
        // Released before the stop: a held read waits for `released_` without a time limit, and
        // the server should not be stopped with one still waiting.
        release();
        server_.stop();
    }
    std::string address() const {
        in_addr loopback{};
        inet_pton(AF_INET, "127.0.0.1", &loopback);
        return platform::sockaddrIPv4(loopback.s_addr, server_.port());
    }
    void setReads(Reads reads) {
        std::lock_guard lock(mutex_);
        reads_ = reads;
    }
    // Lets the held reads go for good. `released_` is never reset, so a read that comes in `hang`
    // mode after this fails at once instead of waiting.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Document reads that came, and those held now.
    int documentReads() {
        std::lock_guard lock(mutex_);
        return documentReads_;
    }
    int heldReads() {
        std::lock_guard lock(mutex_);
        return heldReads_;
    }

  private:
    platform::HttpResponse answer(const platform::HttpRequest& request) {
        using platform::HttpResponse;
        const std::string local = std::string("/") + kWNLocalDatabaseName;
        const std::string& target = request.target;
        // A push is acknowledged but not stored; the tests with this peer look only at what is
        // read from it.
        if (request.method != "GET") return HttpResponse::text(200, R"({"ok":true})");
        // Asked before the document branch, because a view's path also begins with the database
        // name and a slash and would be taken for a document ID. The same rows are given for
        // whichever view is asked: a song's ID as the key.
        if (target.rfind(local + "/_views/", 0) == 0) {
            auto rows = nlohmann::json::array();
            for (const auto& song : songs_) rows.push_back({{"key", song["_id"]}, {"value", 1}});
            return HttpResponse::text(200, nlohmann::json{{"rows", rows}}.dump());
        }
        // Whatever is not inside the local database. Views elsewhere are empty, so the merged
        // database seems to hold nothing, and the rest gets a fixed description of a database.
        if (target.rfind(local + "/", 0) != 0) {
            if (target.find("/_views/") != std::string::npos)
                return HttpResponse::text(200, R"({"rows":[]})");
            return HttpResponse::text(200, R"({"db_name":"x","db_id":"SCRIPTED"})");
        }
        const std::string id = target.substr(local.size() + 1);
        // Taken only from here on: the branches above use nothing but the request and the constant
        // song list.
        std::unique_lock lock(mutex_);
        // Counted before the lookup, so a read of an unknown ID counts too, and so does one that
        // will be held.
        ++documentReads_;
        const std::string failed = R"({"error":"not_found"})";
        for (const auto& song : songs_) {
            if (song["_id"] != id) continue;
            if (reads_ == Reads::answer) return HttpResponse::text(200, song.dump());
            if (reads_ == Reads::fail) return HttpResponse::text(200, failed);
            HttpResponse held;
            // Runs after answer() has returned and given up its lock, so it can take the mutex
            // again without blocking itself. `heldReads_` therefore rises when the wait begins,
            // not when the request comes in.
            held.later = [this, failed] {
                std::unique_lock lock(mutex_);
                ++heldReads_;
                // The wait gives the mutex back, so the counters can still be read and the mode
                // changed while a read is held.
                changed_.wait(lock, [this] { return released_; });
                --heldReads_;
                // Failed whatever the mode is by now. A test that switches to `answer` and then
                // releases gets one failed read followed by good ones, which only a second attempt
                // can turn into a whole library.
                return HttpResponse::text(200, failed);
            };
            return held;
        }
        return HttpResponse::text(200, failed);
    }

    const std::vector<nlohmann::json> songs_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Reads reads_ = Reads::answer;
    bool released_ = false;
    int documentReads_ = 0;
    int heldReads_ = 0;
    // Declared last, so that it is built after the mutex, the counters and the songs its handler
    // uses, and destroyed before them.
    platform::HttpServer server_;
};

// Three songs of the peer `serviceID`, as its "wavenest-local" holds them.
std::vector<nlohmann::json> peerLibrary(const std::string& serviceID) {
    std::vector<nlohmann::json> songs;
    for (int i = 1; i <= 3; ++i) {
        // The service ID in the document ID keeps the songs of two peers apart: "FLAP-1" to
        // "FLAP-3" for the peer FLAP.
        nlohmann::json song{{"_id", serviceID + "-" + std::to_string(i)},
                            {"title", std::to_string(i)},
                            {"path", "/p/" + std::to_string(i) + ".mp3"},
                            {"serviceID", serviceID}};
        // The hash is taken before `_rev` is added, so it covers the content alone.
        song["_rev"] = "1-" + *ODBLocalDatabase::md5HashForDocument(song);
        songs.push_back(std::move(song));
    }
    return songs;
}

// Linux lists one directory per thread there, so the number of entries is the number of threads at
// this moment.
size_t threadsOfThisProcess() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

// Starts no delegate by itself, as some tests need preferences or files in place first. They call
// launch(), or build the delegate on the stack when they want the full start with its search for
// files.
class WNAppDelegateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WNAppDelegate::initialize();
        // A value left by an earlier test would make a launch wipe and lock the persistent folder.
        platform::Preferences::standard().remove("usePersistentStorage");
    }
    // Starts the databases and their server but no file search and no browsing, so songs come only
    // from pass(). The checks are EXPECT because a fatal assertion cannot be used in a function
    // that returns a value.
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
    // The path serves as the title too, so songs differ by path alone unless a test gives another
    // artist. The album is "B" for all of them.
    static nlohmann::json file(const std::string& path, const std::string& artist = "A") {
        return {{"kMDItemPath", path},
                {"kMDItemTitle", path},
                {"kMDItemAuthors", artist},
                {"kMDItemAlbum", "B"}};
    }
    static std::vector<std::string> paths(ODBLocalDatabase& db) {
        std::vector<std::string> out;
        // The view's keys are the paths, so the list comes in the view's order. A failed query
        // gives an empty list here, not a failed test.
        for (const auto& row : db.resultForView(kWNSongByPathView, false).value_or(ODBViewResult()))
            out.push_back(row.key());
        return out;
    }

    // The peer's database service found and resolved at `address`.
    void appear(const std::string& name, const std::string& address) {
        // In this order: a service must have been found before its resolution can succeed.
        discovery_.found(kWNDatabaseServiceName, name);
        discovery_.resolveSucceeds(name, {address});
    }
    // The merged database holds `songs` as the peer pushed them.
    static void hold(WNAppDelegate& d, const std::vector<nlohmann::json>& songs) {
        // A copy, since the revision is removed before storing: the merged database has no earlier
        // version that it could refer to. The caller's songs keep theirs.
        for (auto song : songs) {
            song.erase("_rev");
            // This leaves only hold() when it fails; callers notice by the number of songs they
            // check later.
            ASSERT_TRUE(d.mergeDatabase()->updateDocument(song));
        }
    }
    static size_t songsHeld(WNAppDelegate& d, const std::string& serviceID) {
        return WNLibraryViews::rowsWithExactKey(*d.mergeDatabase(), kWNSongByServiceIDView,
                                                serviceID)
            .size();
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
    // One publication for two databases: both are served on the same port, as the reply below
    // shows.
    ASSERT_EQ(discovery_.publications.size(), 1u);
    const auto& pub = discovery_.publications[0];
    EXPECT_EQ(pub.type, "_wavenestdb._tcp");
    EXPECT_EQ(pub.name, d->localServiceID());
    ASSERT_NE(pub.port, 0);
    // A real request to the published port, which proves that the port reported to peers is the
    // one being listened on.
    std::string reply = wntest::httpExchange(pub.port, "GET /_all_dbs HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(reply.find("wavenest-local"), std::string::npos) << reply;
    EXPECT_NE(reply.find("wavenest-merge"), std::string::npos) << reply;

    // Made while the first still runs. The ID names an instance, not the machine or the process.
    auto other = launch();
    EXPECT_NE(other->localServiceID(), d->localServiceID());
}

TEST_F(WNAppDelegateTest, StatusLineTexts) {
    // Songs first, then artists. One is written as a word for either count, and an empty library
    // gives an empty line instead of "0 songs".
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(0, 0), "");
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(1, 1), "one song from one artist");
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(12, 1), "12 songs from one artist");
    EXPECT_EQ(WNAppDelegate::statusLineForCounts(12, 3), "12 songs from 3 artists");
}

TEST_F(WNAppDelegateTest, MergedDatabaseChangesUpdateStatusAndReloadStoredViewMode) {
    // Stored before the launch, and nothing else in the test names a mode, so the tag of the last
    // reload can only come from this preference.
    platform::Preferences::standard().set("mainWindowViewMode", 2);
    auto d = launch();
    // Two of the three songs share the artist X, so the expected status counts songs and artists
    // separately: 3 and 2.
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
    // The sequence number moves with a write to the database, so an equal number later proves more
    // than an equal song count: not even a song was rewritten.
    uint64_t seq = d->localDatabase()->currentChangeSequenceNumber();

    // A path that is already known is skipped even though its artist is different now. The path
    // alone decides whether a file is new.
    pass(*d, {file("/m/a.mp3", "changed tags"), file("/m/A.mp3"), file("/m/b.mp3")});
    EXPECT_EQ(d->localDatabase()->currentChangeSequenceNumber(), seq)
        << "a second pass changes nothing";

    // The pass leaves out "/m/A.mp3", so it counts as vanished while "/m/a.mp3" stays. A
    // comparison that ignored case would keep both or lose the wrong one.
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
    // Stands for a database of an earlier run, which a launch with persistent storage must remove
    // before it makes its own.
    wntest::writeFile(folder + "/left-over.sqlite", "old");
    {
        // Lives in its own block, so the first instance is gone before the preference is removed
        // below.
        auto d = launch();
        EXPECT_FALSE(std::filesystem::exists(folder + "/left-over.sqlite"));
        EXPECT_TRUE(std::filesystem::exists(folder + "/wavenest-merge.sqlite"));
        // The second instance has to fail before it touches the folder. If it wiped first and then
        // tried the lock, the running instance would lose its files, which the last check of this
        // block rules out.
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
    // One file in a subfolder shows that the search goes into folders, and gives the exclusion
    // further down something to leave out.
    std::filesystem::rename(music + "/v1.mp3", music + "/sub/v1.mp3");
    auto& prefs = platform::Preferences::standard();
    // Limits the import to the temporary folder; without it, files of the machine running the test
    // could be counted.
    prefs.set("shouldRestrictSharing", true);
    prefs.set("sharingFolderPath", music);

    // Built here instead of by launch(), because applicationDidFinishLaunching() sets up the
    // databases itself and also starts the search.
    WNAppDelegate d(port_, discovery_);
    std::string error;
    ASSERT_TRUE(d.awakeFromNib(&error)) << error;
    ASSERT_TRUE(d.applicationDidFinishLaunching());
    // Waits for a total since the start, not for n more passes. Once live updates have made the
    // count unpredictable, a caller has to read it first and ask for one more.
    auto passes = [&](uint64_t n) {
        return wntest::runMainUntil([&] { return d.importPassCount() >= n; }, 20s);
    };
    auto songs = [&] {
        std::map<std::string, nlohmann::json> out;
        for (const auto& p : paths(*d.localDatabase())) {
            // A range from the path to itself gives that song's row. Its value is the document ID,
            // with which the full document is then read.
            auto rows = d.localDatabase()->resultForView(kWNSongByPathView, p, p, false);
            out[p] = *d.localDatabase()->documentWithID(rows->front().value().get<std::string>());
        }
        return out;
    };
    ASSERT_TRUE(passes(1));
    auto first = songs();
    ASSERT_EQ(first.size(), 7u) << "every audio file, and only those";
    // at() throws if the file was not imported, so a missing song fails here and not as an empty
    // title.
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
    // The running query is stopped first, so the search starts over and meets all the files again
    // as if they were new.
    d.spotlightAdapter().stopSearchQuery();
    ASSERT_TRUE(d.spotlightAdapter().searchForSoundFiles());
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(d.localDatabase()->currentChangeSequenceNumber(), seq);

    // Added, renamed and removed while the index runs.
    std::filesystem::copy_file(music + "/v24.mp3", music + "/added.mp3");
    std::filesystem::rename(music + "/tagged.m4a", music + "/renamed.m4a");
    std::filesystem::remove(music + "/untagged.mp3");
    // Waits for the final state and not for a number of passes, because the index may report these
    // changes in one pass or in several.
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
    // The excluded folder holds one song, so 7 - 1 = 6 remain.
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
    // The pass comes without a restart by the test, so it is the loss of the folder that is
    // noticed. It finds none of the six files, yet they must not be taken for vanished ones.
    ASSERT_TRUE(passes(before + 1));
    EXPECT_EQ(songs().size(), 6u);

    // Stopped before the preferences are removed, so no search runs on with settings that belong
    // to no test.
    d.spotlightAdapter().stopSearchQuery();
    for (const char* key :
         {"shouldRestrictSharing", "sharingFolderPath", "shouldExcludePaths", "excludePaths"})
        prefs.remove(key);
}

// The settings that decide what is shared, and the music-location
// notification, restart the import without anything else asking for it.
TEST_F(WNAppDelegateTest, MusicLocationChangesRestartTheImport) {
    using namespace std::chrono_literals;
    wntest::TempDir dir;
    const std::string music = dir.file("Music"), other = dir.file("Other");
    std::filesystem::create_directories(music + "/sub");
    std::filesystem::create_directories(other);
    WN_MAKE_MUSIC_FIXTURES(music);
    std::filesystem::rename(music + "/v1.mp3", music + "/sub/v1.mp3");
    // A single file under a name the first folder does not have, so the list of paths tells which
    // folder was searched.
    std::filesystem::copy_file(music + "/v24.mp3", other + "/only.mp3");
    auto& prefs = platform::Preferences::standard();
    prefs.set("shouldRestrictSharing", true);
    prefs.set("sharingFolderPath", music);
    // Removed so that the first import has no exclusions and `all` is the full list.
    prefs.remove("shouldExcludePaths");
    prefs.remove("excludePaths");

    WNAppDelegate d(port_, discovery_);
    std::string error;
    ASSERT_TRUE(d.awakeFromNib(&error)) << error;
    ASSERT_TRUE(d.applicationDidFinishLaunching());
    ASSERT_TRUE(wntest::runMainUntil([&] { return d.importPassCount() >= 1; }, 20s));
    const std::vector<std::string> all = paths(*d.localDatabase());
    ASSERT_EQ(all.size(), 7u);
    std::vector<std::string> withoutSub;
    // Keeps the order of `all`, which matters because the steps compare whole vectors with the
    // view's order.
    std::copy_if(all.begin(), all.end(), std::back_inserter(withoutSub),
                 [&](const std::string& p) { return p.rfind(music + "/sub/", 0) != 0; });

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    // The steps build on one another: each starts with the settings the one before left.
    // Exclusions switched on therefore use the folder set one step earlier, and the step after
    // them still expects that folder to be left out.
    const Step steps[] = {
        {"another sharing folder",
         [&] { prefs.set("sharingFolderPath", other); },
         {other + "/only.mp3"}},
        {"the first folder again", [&] { prefs.set("sharingFolderPath", music); }, all},
        {"an excluded folder, exclusions off",
         [&] { prefs.set("excludePaths", nlohmann::json::array({music + "/sub"})); }, all},
        {"exclusions on", [&] { prefs.set("shouldExcludePaths", true); }, withoutSub},
        {"restriction off and on again at once",
         [&] {
             // Ends with the settings it began with, but passes through "share everything". Only
             // the final scope may show in the list.
             prefs.set("shouldRestrictSharing", false);
             prefs.set("shouldRestrictSharing", true);
         },
         withoutSub},
        {"exclusions off", [&] { prefs.set("shouldExcludePaths", false); }, all},
        {"the notification",
         [] {
             // No setting changes here and the list is the same as before, so only the pass count
             // shows that the import ran again.
             platform::NotificationCenter::defaultCenter().post(kMusicLocationChangedNotification);
         },
         all},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Read before the change, as a pass could otherwise finish in between and be missed.
        const uint64_t before = d.importPassCount();
        step.change();
        // A pass of the restarted query, over the new scope.
        EXPECT_TRUE(wntest::runMainUntil(
            [&] {
                // Both conditions are needed. The count alone could come from a pass over the old
                // scope, and the list alone is already right before the change in the steps that
                // expect what was there.
                return d.importPassCount() > before && paths(*d.localDatabase()) == step.expected;
            },
            20s));
        EXPECT_EQ(paths(*d.localDatabase()), step.expected);
    }

    d.spotlightAdapter().stopSearchQuery();
    for (const char* key :
         {"shouldRestrictSharing", "sharingFolderPath", "shouldExcludePaths", "excludePaths"})
        prefs.remove(key);
}

// A peer's database service reported found again (it vanished and came back
// before this instance noticed, so its checkpoint still says everything was
// sent) while the peer dropped this instance's songs: it gets everything it
// lacks.
TEST_F(WNAppDelegateTest, APeerFoundAgainGetsEverythingItLacks) {
    using namespace std::chrono_literals;
    ODBInMemoryContext peer;
    // The peer gets only a merged database, the one that pushes go to. It has to be opened for
    // writing over HTTP, as done below.
    ASSERT_TRUE(peer.insertDatabaseWithName(kWNMergeDatabaseName));
    auto peerMerge = peer.localDatabaseWithName(kWNMergeDatabaseName);
    peer.setHTTPWritableDatabaseName(kWNMergeDatabaseName);
    // Port 0 lets the system choose a free one, so the address can be built only after the start.
    ASSERT_TRUE(peer.startServerAtPort(0, "", ""));
    const std::string address = loopbackAddressOf(peer);
    auto peerSongs = [&] {
        return peerMerge->resultForView(kODBAllDocsViewName, false)
            .value_or(ODBViewResult())
            .size();
    };

    auto d = launch();
    pass(*d, {file("/m/a.mp3"), file("/m/b.mp3")});
    discovery_.found(kWNDatabaseServiceName, "PEER");
    discovery_.resolveSucceeds("PEER", {address});
    ASSERT_TRUE(wntest::runMainUntil([&] { return peerSongs() == 2; }, 10s));

    // The peer removes this instance's songs by itself (it lost sight of it).
    const ODBViewResult stored = peerMerge->resultForView(kODBAllDocsViewName, false).value();
    for (const auto& row : stored)
        ASSERT_TRUE(peerMerge->deleteDocument(*peerMerge->documentWithID(row.key())));
    ASSERT_EQ(peerSongs(), 0u);
    // The same service as in the last resolution, handed to the delegate directly. No removal was
    // reported, so the delegate has nothing but this second report to tell it that the peer may
    // lack songs.
    auto service = discovery_.resolutions.back().service;
    d->bonjourBrowserFoundDatabaseService(d->bonjourBrowser(), service);
    EXPECT_TRUE(wntest::runMainUntil([&] { return peerSongs() == 2; }, 10s));
    // Waits for jobs that may still be talking to the peer before its server stops.
    platform::globalQueue().waitIdle();
    peer.stopServer();
}

// A restarted mDNS daemon, in the orders that left a peer's songs out for
// good: this instance saw the peer's old database service go and removed its
// songs, and then found its new service; the peer had compared everything
// with this instance's merged database just before (nothing was missing
// then), or never saw this instance lose sight of it. Either way the peer
// does not push again: this instance fetches the songs back under the peer's
// revisions, and the peer's later pushes go on from them.
TEST_F(WNAppDelegateTest, APeersSongsRemovedWhileItStillHeldThemComeBackWhenItIsFoundAgain) {
    using namespace std::chrono_literals;
    enum class Order { comparedBeforeTheRemoval, neverSawThisInstanceGo, foundBeforeTheRemovalRan };
    // Each order gets a new peer and a new delegate, so no checkpoint or revision is carried over
    // from the one before.
    for (Order order : {Order::comparedBeforeTheRemoval, Order::neverSawThisInstanceGo,
                        Order::foundBeforeTheRemovalRan}) {
        SCOPED_TRACE(static_cast<int>(order));
        ODBInMemoryContext peer;
        ASSERT_TRUE(peer.insertDatabaseWithName(kWNLocalDatabaseName));
        ASSERT_TRUE(peer.insertDatabaseWithName(kWNMergeDatabaseName));
        auto peerLocal = peer.localDatabaseWithName(kWNLocalDatabaseName);
        peer.setHTTPWritableDatabaseName(kWNMergeDatabaseName);
        ASSERT_TRUE(peer.startServerAtPort(0, "", ""));
        const std::string address = loopbackAddressOf(peer);
        const std::vector<std::string> ids{"peer-1", "peer-2", "peer-3"};
        for (const auto& id : ids) {
            nlohmann::json song{
                {"_id", id}, {"title", id}, {"path", "/p/" + id + ".mp3"}, {"serviceID", "PEER"}};
            song = peerLocal->updateDocument(song).value();
            song["year"] = 2001;  // a history longer than one version
            ASSERT_TRUE(peerLocal->updateDocument(song));
        }

        auto d = launch();
        pass(*d, {file("/m/a.mp3")});
        auto merge = d->mergeDatabase();
        auto peerSongs = [&] {
            return WNLibraryViews::rowsWithExactKey(*merge, kWNSongByServiceIDView, "PEER").size();
        };
        discovery_.found(kWNDatabaseServiceName, "PEER");
        discovery_.resolveSucceeds("PEER", {address});
        // Called on the peer's database directly, as the peer's own push. It leaves a checkpoint
        // behind, which is why a plain push later would not send these songs again.
        ASSERT_TRUE(peerLocal->replicateToTargetDatabase(*merge));
        ASSERT_EQ(peerSongs(), 3u);
        // At this moment the comparison finds nothing missing, so it gives the peer no reason to
        // push after the removal either.
        if (order == Order::comparedBeforeTheRemoval) {
            ASSERT_TRUE(peerLocal->replicateToTargetDatabase(*merge, true));
        }
        // Not in this instance's merged database, and not the peer's own:
        // never fetched.
        ASSERT_TRUE(peerLocal->updateDocument(
            nlohmann::json{{"_id", "stranger"}, {"title", "s"}, {"serviceID", "OTHER"}}));
        // In the third order the removal is held until the new service is
        // found and resolved.
        std::mutex holdMutex;
        std::condition_variable holdChanged;
        // True from the start in the first two orders, so the hook lets their removal pass without
        // waiting.
        bool removalStarted = false, removalMayRun = order != Order::foundBeforeTheRemovalRan;
        d->setPeerJobHookForTesting([&](const std::string&, const std::string& job) {
            // Other jobs go on unhindered; holding them too could keep the new service from being
            // resolved.
            if (job != "removal") return;
            std::unique_lock lock(holdMutex);
            removalStarted = true;
            holdChanged.notify_all();
            holdChanged.wait(lock, [&] { return removalMayRun; });
        });
        wntest::LogCapture log;
        discovery_.removed(kWNDatabaseServiceName, "PEER");
        if (order != Order::foundBeforeTheRemovalRan) {
            // Only possible when the removal is not held. In the third order the queue could not
            // become idle before the test lets the removal go, so there it waits for the job to
            // have begun.
            platform::globalQueue().waitIdle();
            ASSERT_EQ(peerSongs(), 0u);
        } else {
            std::unique_lock lock(holdMutex);
            ASSERT_TRUE(holdChanged.wait_for(lock, 10s, [&] { return removalStarted; }));
        }
        discovery_.found(kWNDatabaseServiceName, "PEER");
        discovery_.resolveSucceeds("PEER", {address});
        if (order == Order::foundBeforeTheRemovalRan) {
            // The removal may go on only when the new service is in the list with an address.
            // Released earlier, it could still find the peer absent and delete the songs.
            ASSERT_TRUE(wntest::runMainUntil([&] {
                for (const auto& service : d->bonjourBrowser()->foundDatabaseServices())
                    if (service->name() == "PEER" && !service->addresses().empty()) return true;
                return false;
            }));
            {
                std::lock_guard lock(holdMutex);
                removalMayRun = true;
                holdChanged.notify_all();
            }
            platform::globalQueue().waitIdle();
            // The songs were never removed: the service was back.
            EXPECT_TRUE(log.contains("peer PEER is back; its songs stay"));
            EXPECT_FALSE(log.contains("peer PEER vanished"));
        }

        EXPECT_TRUE(wntest::runMainUntil([&] { return peerSongs() == 3; }, 10s));
        for (const auto& id : ids) {
            auto held = merge->documentWithID(id);
            ASSERT_TRUE(held) << id;
            // The whole document is compared, revision included. Songs stored anew under a
            // revision of this instance's own would have the same title and still fail.
            EXPECT_EQ(*held, peerLocal->documentWithID(id).value());
        }
        EXPECT_FALSE(merge->documentWithID("stranger"));

        // The peer's next push, from its checkpoint, goes on from the
        // fetched revisions.
        auto changed = peerLocal->documentWithID("peer-2").value();
        changed["title"] = "renamed";
        changed = peerLocal->updateDocument(changed).value();
        // Succeeds as an ordinary next version because the merged database holds the revision this
        // change was made from.
        ASSERT_TRUE(peerLocal->replicateToTargetDatabase(*merge));
        EXPECT_EQ(merge->documentWithID("peer-2"), changed);
        platform::globalQueue().waitIdle();
        // The hook refers to the mutex and flags of this loop pass, which are destroyed before the
        // delegate declared above them. It is cleared once the queue is idle and no job is inside
        // it.
        d->setPeerJobHookForTesting(nullptr);
        d.reset();
        peer.stopServer();
    }
}

// A peer that vanishes and returns every moment while its document reads
// never answer holds one worker: its removals and fetches are asked once
// while pending, its one fetch waits on the read, and the other peers are
// pushed to meanwhile. Its songs come back once its reads work.
TEST_F(WNAppDelegateTest, AFlappingPeerWhoseReadsHangHoldsOneWorkerAndOthersArePushedTo) {
    using namespace std::chrono_literals;
    const auto songs = peerLibrary("FLAP");
    ScriptedPeer flapping(songs);
    flapping.setReads(ScriptedPeer::Reads::hang);
    // A second, well-behaved peer. If the hanging one used up the workers, the push to this one
    // would not get through.
    ODBInMemoryContext honest;
    ASSERT_TRUE(honest.insertDatabaseWithName(kWNMergeDatabaseName));
    honest.setHTTPWritableDatabaseName(kWNMergeDatabaseName);
    ASSERT_TRUE(honest.startServerAtPort(0, "", ""));
    auto honestMerge = honest.localDatabaseWithName(kWNMergeDatabaseName);

    auto d = launch();
    pass(*d, {file("/m/a.mp3"), file("/m/b.mp3")});
    appear("FLAP", flapping.address());
    // Stored directly, since the scripted peer never pushes. This instance must hold the songs
    // first, so that the removal below has something to take away and the fetch something to bring
    // back.
    hold(*d, songs);
    discovery_.removed(kWNDatabaseServiceName, "FLAP");
    platform::globalQueue().waitIdle();
    ASSERT_EQ(songsHeld(*d, "FLAP"), 0u);
    appear("FLAP", flapping.address());
    // The fetch asks for one document at a time, so with three songs to get there is one held
    // read.
    ASSERT_TRUE(wntest::runMainUntil([&] { return flapping.heldReads() == 1; }, 10s));
    // Counted with the fetch already waiting, so its thread is part of the base value.
    const size_t threads = threadsOfThisProcess();
    for (int i = 0; i < 80; ++i) {
        discovery_.removed(kWNDatabaseServiceName, "FLAP");
        // A condition that is never true makes this a pause of 5 ms in which the main queue runs
        // and the report is handled. Without it, the removal and the return could be seen as one.
        wntest::runMainUntil([] { return false; }, 5ms);
        appear("FLAP", flapping.address());
        wntest::runMainUntil([] { return false; }, 5ms);
    }
    appear("HONEST", loopbackAddressOf(honest));
    EXPECT_TRUE(wntest::runMainUntil(
        [&] { return honestMerge->resultForView(kODBAllDocsViewName, false).value().size() == 2; },
        20s))
        << "the honest peer was not pushed to";
    // Still the first read after 80 more returns: no further fetch was started beside the waiting
    // one.
    EXPECT_EQ(flapping.documentReads(), 1);
    // Four allows for threads that have nothing to do with the rounds. A thread per round would
    // add up to 80.
    EXPECT_LE(threadsOfThisProcess(), threads + 4);

    // The mode changes before the release: the held read fails in any case, but the reads after it
    // must be answered.
    flapping.setReads(ScriptedPeer::Reads::answer);
    flapping.release();
    EXPECT_TRUE(wntest::runMainUntil([&] { return songsHeld(*d, "FLAP") == 3; }, 20s));
    platform::globalQueue().waitIdle();
    // Nothing left to do for the honest peer: its record is gone; the
    // flapping one's songs are whole again: so is its.
    EXPECT_EQ(d->peerRecordCountForTesting(), 0u);
    d.reset();
    honest.stopServer();
}

// A fetch that could not read every document is tried again until the songs
// are whole; a fetch begun before the peer vanished again leaves the songs
// to fetch from its new service.
TEST_F(WNAppDelegateTest, APartlyFailedFetchIsTriedAgainUntilTheSongsAreWhole) {
    using namespace std::chrono_literals;
    // In the first case the fetch itself fails and has to be repeated; in the second its result is
    // out of date because the peer went and came back meanwhile.
    enum class Case { readsFailThenWork, vanishedAgainDuringTheFetch };
    for (Case c : {Case::readsFailThenWork, Case::vanishedAgainDuringTheFetch}) {
        SCOPED_TRACE(static_cast<int>(c));
        const auto songs = peerLibrary("PEER");
        ScriptedPeer peer(songs);
        auto d = launch();
        pass(*d, {file("/m/a.mp3")});
        appear("PEER", peer.address());
        hold(*d, songs);
        discovery_.removed(kWNDatabaseServiceName, "PEER");
        platform::globalQueue().waitIdle();
        ASSERT_EQ(songsHeld(*d, "PEER"), 0u);

        if (c == Case::readsFailThenWork) {
            peer.setReads(ScriptedPeer::Reads::fail);
            appear("PEER", peer.address());
            // One read for each of the three songs, so a failed read does not end the fetch before
            // the others were tried.
            ASSERT_TRUE(wntest::runMainUntil([&] { return peer.documentReads() >= 3; }, 10s));
            platform::globalQueue().waitIdle();
            EXPECT_EQ(songsHeld(*d, "PEER"), 0u);
            // No new report of the peer follows, so the songs can only come back through a retry
            // of the delegate's own.
            peer.setReads(ScriptedPeer::Reads::answer);
        } else {
            peer.setReads(ScriptedPeer::Reads::hang);
            appear("PEER", peer.address());
            ASSERT_TRUE(wntest::runMainUntil([&] { return peer.heldReads() == 1; }, 10s));
            // It vanishes and is back while the fetch waits; the held read
            // then fails.
            discovery_.removed(kWNDatabaseServiceName, "PEER");
            appear("PEER", peer.address());
            peer.setReads(ScriptedPeer::Reads::answer);
            peer.release();
        }
        EXPECT_TRUE(wntest::runMainUntil([&] { return songsHeld(*d, "PEER") == 3; }, 30s));
        platform::globalQueue().waitIdle();
        d.reset();
    }
}

}  // namespace

// Outside the unnamed namespace, whose names are still visible in this file, so the fixture can be
// used as before.
TEST_F(WNAppDelegateTest, TheAudioPlayerIsMadeAtStartAndAskedAboutTheMergedLibrary) {
    auto d = launch();
    ASSERT_TRUE(d->audioPlayer());
    // The player asks its delegate for songs and addresses, the very methods called directly
    // below.
    EXPECT_EQ(d->audioPlayer()->delegate(), d.get());
    pass(*d, {file("/m/1.mp3", "X")});
    ASSERT_TRUE(wntest::runMainUntil([&] { return d->hasSongs(); }));

    auto proxy = Song::song();
    // Lower case on purpose: the file was imported with the artist "X" and the album "B", and the
    // lookup goes by lower-case keys.
    proxy->setArtist("x");
    proxy->setAlbum("b");
    auto song = d->audioPlayerConcreteSongForSongProxy(*d->audioPlayer(), proxy);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->path(), "/m/1.mp3");
    EXPECT_EQ(song->serviceID(), d->localServiceID());
    // With one song in the library the random choice has a single possible result.
    auto random = d->randomSongProxyForAudioPlayer(*d->audioPlayer());
    ASSERT_TRUE(random);
    EXPECT_EQ(random->artist(), "x");

    // A peer's proxy without an album names no song (and throws nothing).
    proxy->setAlbum(std::nullopt);
    // A proxy can come from another instance, so a missing field has to give no song and not an
    // exception.
    EXPECT_FALSE(d->audioPlayerConcreteSongForSongProxy(*d->audioPlayer(), proxy));
    // Before browsing no instance can be reached.
    EXPECT_FALSE(
        d->audioPlayerURLStringForControlServiceWithID(*d->audioPlayer(), d->localServiceID()));
}

// AirPlay devices found after launch are listed as speakers (no library,
// no volume) whose player asks this instance and uses its service ID as
// the session; a device that goes leaves the list.
TEST_F(WNAppDelegateTest, AirPlayDevicesFoundAtLaunchBecomeSpeakers) {
    wntest::TempDir dir;
    auto& prefs = platform::Preferences::standard();
    prefs.set("shouldRestrictSharing", true);
    // An empty folder, so that the full start has no music to import and the speaker list is all
    // that changes.
    prefs.set("sharingFolderPath", dir.path());
    WNAppDelegate d(port_, discovery_);
    std::string error;
    ASSERT_TRUE(d.awakeFromNib(&error)) << error;
    ASSERT_TRUE(d.applicationDidFinishLaunching());
    // Made before the device is reported, so that its announcement cannot be missed.
    wntest::NotificationRecorder found(kWNNewPeerFoundNotification);

    auto& list = d.speakerList();
    discovery_.found("_airplay._tcp", "Kitchen & Den");
    // The delegate has to ask for a resolution before the fake discovery can answer it. The name
    // has a space and an ampersand, and must reach the menu unchanged.
    ASSERT_TRUE(wntest::runMainUntil([&] { return discovery_.resolutionCount("Kitchen & Den"); }));
    discovery_.resolveSucceeds("Kitchen & Den",
                               {platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), 7000)});
    ASSERT_TRUE(wntest::runMainUntil([&] { return list.menuTitles().size() == 2; }));
    ASSERT_EQ(list.menuTitles(), (std::vector<std::string>{"Speakers:", "Kitchen & Den"}));
    // Entry 0 is the heading and has no device behind it. The cast also proves that the entry is
    // an AirPlay speaker and not a control service.
    auto speaker = std::dynamic_pointer_cast<WNAirPlaySpeaker>(list.menu()[1].speaker);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->localPlayer().delegate(), &d);
    EXPECT_EQ(
        speaker->state(),
        (nlohmann::json{{"state", "idle"}, {"serviceID", d.localServiceID()}, {"currentTime", 0}}));
    // One notice for one device. The count is checked again at the end, where it shows that
    // neither the second address nor the removal was announced.
    ASSERT_EQ(found.notes.size(), 1u);
    EXPECT_EQ(found.notes[0].userInfo, (nlohmann::json{{kWNPeerNameKey, "Kitchen & Den"},
                                                       {kWNPeerHasLibraryKey, false},
                                                       {kWNPeerHasSpeakerKey, true}}));
    list.selectItemAtIndex(1);
    EXPECT_FALSE(list.isVolumeSliderEnabled());

    // Reported again (another address): still one speaker, announced once.
    discovery_.resolveSucceeds("Kitchen & Den",
                               {platform::sockaddrIPv4(htonl(INADDR_LOOPBACK), 7001)});
    discovery_.removed("_airplay._tcp", "Kitchen & Den");
    ASSERT_TRUE(wntest::runMainUntil([&] { return list.foundSpeakers().empty(); }));
    EXPECT_EQ(list.menuTitles(), std::vector<std::string>{"Speakers:"});
    // `speaker` holds its own reference, so the object can still be asked after the list has let
    // it go.
    EXPECT_TRUE(speaker->isInvalidated());
    EXPECT_EQ(found.notes.size(), 1u);

    d.spotlightAdapter().stopSearchQuery();
    prefs.remove("shouldRestrictSharing");
    prefs.remove("sharingFolderPath");
}
