/*
 * Runs the adapter's song search over small folders of audio files and checks what its delegate is
 * told, along with the static helpers for song documents, scopes and folder tests. A test sets the
 * sharing preferences, then builds an Importer, whose start call begins the search and runs the
 * main loop until the Recorder has counted one more finished pass. The Recorder keeps the songs of
 * the latest pass but the events of the whole test. Preferences belong to the process, so a guard
 * removes them when a test ends.
 */
#include "app/WNSpotlightAdapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/MusicIndex.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "support/MusicFixtures.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Records the callbacks of every pass.
struct Recorder : WNSpotlightAdapterDelegate {
    // Clears only songs: events, completeAtEnd and passes go on growing, so after a second pass
    // paths() shows that pass alone while events still holds both.
    void spotlightAdapterWillStartProcessingFoundFiles(WNSpotlightAdapter& a) override {
        EXPECT_EQ(&a, adapter);
        events.push_back("start");
        songs.clear();
    }
    void spotlightAdapterDidFindSong(WNSpotlightAdapter& a, const json& song) override {
        EXPECT_EQ(&a, adapter);
        events.push_back("song");
        songs.push_back(song);
    }
    // The count goes up last, so a wait on passes finds the event and the completeness flag
    // stored. The flag is read inside the callback, while this pass is still the current one.
    void spotlightAdapterDidEndProcessingFoundFiles(WNSpotlightAdapter& a) override {
        EXPECT_EQ(&a, adapter);
        events.push_back("end");
        completeAtEnd.push_back(a.currentPassIsComplete());
        ++passes;
    }

    // A set drops duplicates and order, so a song reported twice shows up only in events. at()
    // throws when a song has no path, which fails the test.
    std::set<std::string> paths() const {
        std::set<std::string> s;
        for (const auto& song : songs) s.insert(song.at("kMDItemPath").get<std::string>());
        return s;
    }
    json songAt(const std::string& path) const {
        for (const auto& song : songs)
            if (song.at("kMDItemPath") == path) return song;
        return nullptr;
    }

    WNSpotlightAdapter* adapter = nullptr;
    std::vector<std::string> events;
    std::vector<json> songs;
    std::vector<bool> completeAtEnd;
    int passes = 0;
};

// Sets preferences for one test and removes them afterwards.
class PreferencesGuard {
  public:
    void set(const std::string& key, json value) {
        keys_.insert(key);
        platform::Preferences::standard().set(key, std::move(value));
    }
    // Removes the keys and does not put earlier values back. The tests declare the guard before
    // the Importer, so the adapter is gone before its preferences are.
    ~PreferencesGuard() {
        for (const auto& k : keys_) platform::Preferences::standard().remove(k);
    }

  private:
    std::set<std::string> keys_;
};

// Turns the asynchronous search into a call that can be waited for. Adapter and recorder hold each
// other's address, so an Importer must stay where it was built.
struct Importer {
    Importer() {
        recorder.adapter = &adapter;
        adapter.setDelegate(&recorder);
    }
    bool startAndWaitForPass() {
        // Read before the start, so a pass that ends at once still counts; on a second call with
        // passes at 1 the wait is for 2, not for the pass already seen.
        int before = recorder.passes;
        // A refused start returns false without the wait; otherwise false means that no pass ended
        // within 20 seconds.
        return adapter.searchForSoundFiles() &&
               wntest::runMainUntil([&] { return recorder.passes > before; }, 20s);
    }
    WNSpotlightAdapter adapter;
    Recorder recorder;
};

TEST(WNSpotlightAdapter, BuildsTheSongDocumentFromAnAttributeDictionary) {
    struct Case {
        const char* what;
        json attributes;
        // Null means that the attributes describe no song. Missing optional values leave their key
        // out, so the exact comparison also catches a stray year, genre or index.
        json expected;
    };
    const std::string path = "/music/Some Album/01 Song.mp3";
    const Case cases[] = {
        {"every attribute",
         {{"kMDItemTitle", "Dancing Queen"},
          {"kMDItemPath", path},
          {"kMDItemRecordingYear", 1976},
          {"kMDItemMusicalGenre", "Pop"},
          {"kMDItemAlbum", "Arrival"},
          {"kMDItemAuthors", "ABBA"},
          {"kMDItemAudioTrackNumber", 2}},
         {{"title", "Dancing Queen"},
          {"album", "Arrival"},
          {"artist", "ABBA"},
          {"year", 1976},
          {"genre", "Pop"},
          {"path", path},
          {"index", 2},
          {"serviceID", "SVC"}}},
        {"only a path: file name with extension, the unknown texts, nothing optional",
         {{"kMDItemPath", path}},
         {{"title", "01 Song.mp3"},
          {"album", "Unknown Album"},
          {"artist", "Unknown Artist"},
          {"path", path},
          {"serviceID", "SVC"}}},
        {"first of two authors",
         {{"kMDItemPath", path}, {"kMDItemAuthors", {"First", "Second"}}},
         {{"title", "01 Song.mp3"},
          {"album", "Unknown Album"},
          {"artist", "First"},
          {"path", path},
          {"serviceID", "SVC"}}},
        {"empty values and values of the wrong type count as missing",
         {{"kMDItemPath", path},
          {"kMDItemTitle", ""},
          {"kMDItemAlbum", 12},
          {"kMDItemAuthors", json::array()},
          {"kMDItemRecordingYear", "1999"},
          {"kMDItemMusicalGenre", json::array({"Rock"})},
          {"kMDItemAudioTrackNumber", nullptr}},
         {{"title", "01 Song.mp3"},
          {"album", "Unknown Album"},
          {"artist", "Unknown Artist"},
          {"path", path},
          {"serviceID", "SVC"}}},
        {"no path: not a song", {{"kMDItemTitle", "x"}}, nullptr},
        {"a path that is not a string: not a song", {{"kMDItemPath", 3}}, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WNSpotlightAdapter::orvelDBDictFromSpotlightResult(c.attributes, "SVC"),
                  c.expected)
            << c.what;
}

TEST(WNSpotlightAdapter, APassReportsEveryAudioFileOfTheScopeOnce) {
    wntest::TempDir dir;
    WN_MAKE_MUSIC_FIXTURES(dir.path());
    PreferencesGuard prefs;
    prefs.set("shouldRestrictSharing", true);
    prefs.set("sharingFolderPath", dir.path());
    Importer importer;
    ASSERT_TRUE(importer.startAndWaitForPass());
    Recorder& r = importer.recorder;
    // Comparing the whole event list rather than paths() lets a doubled song fail the count, which
    // a set would hide.
    std::vector<std::string> expectedEvents = {"start"};
    expectedEvents.insert(expectedEvents.end(), 7, "song");
    expectedEvents.push_back("end");
    EXPECT_EQ(r.events, expectedEvents);
    EXPECT_EQ(r.completeAtEnd, std::vector<bool>{true});
    EXPECT_EQ(r.paths().count(dir.file("not-audio.mp3")), 0u);

    // The dictionaries hold the first of several authors, and only what
    // the file has, with the device and inode of the file read.
    auto withFile = [](json attributes) {
        // The expected identity is read from the file itself, because device and inode numbers are
        // not known before the fixtures are written.
        struct stat st {};
        EXPECT_EQ(::stat(attributes["kMDItemPath"].get<std::string>().c_str(), &st), 0);
        attributes["kMDItemFileDevice"] = static_cast<uint64_t>(st.st_dev);
        attributes["kMDItemFileInode"] = static_cast<uint64_t>(st.st_ino);
        return attributes;
    };
    EXPECT_EQ(r.songAt(dir.file("two-artists.mp3")),
              withFile({{"kMDItemPath", dir.file("two-artists.mp3")},
                        {"kMDItemTitle", "Two Artists"},
                        {"kMDItemAuthors", "First Artist"}}));
    EXPECT_EQ(r.songAt(dir.file("untagged.m4a")),
              withFile({{"kMDItemPath", dir.file("untagged.m4a")}}));

    // And give the documents of the song table (which never hold the
    // file's identity).
    EXPECT_EQ(
        WNSpotlightAdapter::orvelDBDictFromSpotlightResult(r.songAt(dir.file("v24.mp3")), "S"),
        (json{{"title", "Version 2.4 Song"},
              {"album", "Album 24"},
              {"artist", "Artist 24"},
              {"year", 2004},
              {"genre", "Jazz"},
              {"path", dir.file("v24.mp3")},
              {"index", 7},
              {"serviceID", "S"}}));
    EXPECT_EQ(
        WNSpotlightAdapter::orvelDBDictFromSpotlightResult(r.songAt(dir.file("tagged.m4a")), "S"),
        (json{{"title", "MP4 Song"},
              {"album", "MP4 Album"},
              {"artist", "MP4 Artist"},
              {"year", 2010},
              {"genre", "Pop"},
              {"path", dir.file("tagged.m4a")},
              {"index", 5},
              {"serviceID", "S"}}));
    EXPECT_EQ(WNSpotlightAdapter::orvelDBDictFromSpotlightResult(
                  r.songAt(dir.file("two-artists.mp3")), "S"),
              (json{{"title", "Two Artists"},
                    {"album", "Unknown Album"},
                    {"artist", "First Artist"},
                    {"path", dir.file("two-artists.mp3")},
                    {"serviceID", "S"}}));
}

TEST(WNSpotlightAdapter, TheScopeFollowsTheSharingPreferences) {
    std::string home = platform::homeDirectory();
    struct Case {
        json restrict;  // null: not set
        json folder;
        std::vector<std::string> expected;
    };
    // An empty list means no restriction: the switch is off or unset, or the folder is missing,
    // empty or not a string. Only a leading ~ is replaced, so ~/Shared Music becomes the home path
    // plus /Shared Music, while /srv/~music stays as it is.
    const Case cases[] = {
        {nullptr, nullptr, {}},
        {false, "/srv/music", {}},
        {true, "/srv/music", {"/srv/music"}},
        {true, "", {}},
        {true, nullptr, {}},
        {true, 42, {}},
        {true, "~", {home}},
        {true, "~/Shared Music", {home + "/Shared Music"}},
        {true, "/srv/~music", {"/srv/~music"}},
    };
    for (const auto& c : cases) {
        PreferencesGuard prefs;
        if (!c.restrict.is_null()) prefs.set("shouldRestrictSharing", c.restrict);
        if (!c.folder.is_null()) prefs.set("sharingFolderPath", c.folder);
        EXPECT_EQ(WNSpotlightAdapter::searchScopesFromPreferences(), c.expected)
            << c.restrict << " " << c.folder;
    }
}

TEST(WNSpotlightAdapter, ARestartSearchesTheNewScope) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    // The second pass expects exactly two songs in the home folder, so the test home must hold no
    // other audio file outside its hidden folders.
    std::string home = platform::homeDirectory();
    fs::create_directories(home + "/Shared");
    fs::create_directories(home + "/Other");
    fs::copy_file(fixtures.file("v23.mp3"), home + "/Shared/a.mp3");
    fs::copy_file(fixtures.file("v24.mp3"), home + "/Other/b.mp3");
    {
        PreferencesGuard prefs;
        prefs.set("shouldRestrictSharing", true);
        prefs.set("sharingFolderPath", "~/Shared");
        Importer importer;
        ASSERT_TRUE(importer.startAndWaitForPass());
        EXPECT_EQ(importer.adapter.searchQuery()->searchScopes(),
                  std::vector<std::string>{home + "/Shared"});
        EXPECT_EQ(importer.recorder.paths(), std::set<std::string>{home + "/Shared/a.mp3"});

        // What the preferences window's change notification does.
        prefs.set("shouldRestrictSharing", false);
        // Kept across the stop, so that the later comparison can tell a restarted query from a
        // newly made one.
        auto query = importer.adapter.searchQuery();
        importer.adapter.stopSearchQuery();
        // The start callback clears the songs of the first pass, so a.mp3 in the result below was
        // found again.
        ASSERT_TRUE(importer.startAndWaitForPass());
        EXPECT_EQ(importer.adapter.searchQuery(), query);  // the same query, restarted
        EXPECT_TRUE(query->searchScopes().empty());
        // The whole home folder, without its hidden folders (.config).
        EXPECT_EQ(importer.recorder.paths(),
                  (std::set<std::string>{home + "/Shared/a.mp3", home + "/Other/b.mp3"}));
    }
    fs::remove_all(home + "/Shared");
    fs::remove_all(home + "/Other");
}

TEST(WNSpotlightAdapter, AFolderHoldsOnlyWhatLiesBelowIt) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    // The paths need not exist. A match must end at a separator: /m/rock is a prefix of
    // /m/rockabilly/b.mp3, but the next character is an a, not a slash. Trailing slashes of the
    // folder do not count, and a folder lies in itself.
    const Case cases[] = {
        {"/m/rock/a.mp3", "/m/rock", true},
        {"/m/rock/sub/a.mp3", "/m/rock", true},
        {"/m/rock", "/m/rock", true},
        {"/m/rock/a.mp3", "/m/rock/", true},
        {"/m/rock/a.mp3", "/m/rock//", true},
        {"/m/rockabilly/b.mp3", "/m/rock", false},
        {"/m/rockabilly/b.mp3", "/m/rock/", false},
        {"/m/rock.mp3", "/m/rock", false},
        {"/m/Music Library/x.mp3", "/m/Music", false},
        {"/m/roc/a.mp3", "/m/rock", false},
        {"/m/a.mp3", "/m/rock", false},
        {"/m/a.mp3", "/", true},
        {"/other/a.mp3", "/m", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WNSpotlightAdapter::liesInFolder(c.path, c.folder), c.inside)
            << c.path << " in " << c.folder;
    }
    EXPECT_TRUE(WNSpotlightAdapter::liesInAnyFolder("/m/b/x.mp3", {"/m/a", "/m/b"}));
    EXPECT_FALSE(WNSpotlightAdapter::liesInAnyFolder("/m/bb/x.mp3", {"/m/a", "/m/b"}));
    EXPECT_FALSE(WNSpotlightAdapter::liesInAnyFolder("/m/b/x.mp3", {}));
}

TEST(WNSpotlightAdapter, ExclusionsAreWholeFoldersReadAtEveryPass) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    // Music and Music Library, like rock and rockabilly, share a prefix, so a plain prefix test
    // would drop the longer-named neighbour too.
    for (const char* d : {"Music", "Music Library", "Other", "rock", "rockabilly"})
        fs::create_directories(dir.file(d));
    // The same fixture serves five times: the songs have equal tags and differ in their paths
    // alone, which is how they are told apart.
    fs::copy_file(fixtures.file("v23.mp3"), dir.file("Music/a.mp3"));
    fs::copy_file(fixtures.file("v23.mp3"), dir.file("Music Library/b.mp3"));
    fs::copy_file(fixtures.file("v23.mp3"), dir.file("Other/c.mp3"));
    fs::copy_file(fixtures.file("v23.mp3"), dir.file("rock/d.mp3"));
    fs::copy_file(fixtures.file("v23.mp3"), dir.file("rockabilly/e.mp3"));
    PreferencesGuard prefs;
    prefs.set("shouldRestrictSharing", true);
    prefs.set("sharingFolderPath", dir.path());
    prefs.set("shouldExcludePaths", true);
    // An empty entry would be a prefix of every path; it is ignored.
    prefs.set("excludePaths", {dir.file("Music"), dir.file("rock"), ""});
    Importer importer;
    ASSERT_TRUE(importer.startAndWaitForPass());
    EXPECT_EQ(importer.recorder.paths(),
              (std::set<std::string>{dir.file("Music Library/b.mp3"), dir.file("Other/c.mp3"),
                                     dir.file("rockabilly/e.mp3")}));

    // Read again by the next pass, without a restart; a trailing "/" as the
    // preference may hold it.
    auto pass = [&] {
        // Calls the handler for a finished query directly. It runs the whole pass before it
        // returns, so the results can be checked without waiting.
        importer.adapter.searchQueryDidFinishGathering(*importer.adapter.searchQuery());
    };
    // The lists swap: Other/c.mp3 and rockabilly/e.mp3 go, while Music/a.mp3 and rock/d.mp3 come
    // back, so nothing of the earlier exclusion is remembered.
    prefs.set("excludePaths", {dir.file("Other/"), dir.file("rockabilly/")});
    pass();
    EXPECT_EQ(importer.recorder.paths(),
              (std::set<std::string>{dir.file("Music/a.mp3"), dir.file("Music Library/b.mp3"),
                                     dir.file("rock/d.mp3")}));
    // excludePaths still names two folders, but with the switch off it has no effect and all five
    // songs return.
    prefs.set("shouldExcludePaths", false);
    pass();
    EXPECT_EQ(importer.recorder.paths().size(), 5u);
}

TEST(WNSpotlightAdapter, AnUnreachableFolderMakesThePassIncomplete) {
    wntest::TempDir dir;
    PreferencesGuard prefs;
    prefs.set("shouldRestrictSharing", true);
    // This folder is not created. The pass still starts and ends, so the wait succeeds; the false
    // flag is what lets a delegate tell an unreachable folder from one without songs.
    prefs.set("sharingFolderPath", dir.file("unmounted"));
    Importer importer;
    ASSERT_TRUE(importer.startAndWaitForPass());
    EXPECT_EQ(importer.recorder.events, (std::vector<std::string>{"start", "end"}));
    EXPECT_EQ(importer.recorder.completeAtEnd, std::vector<bool>{false});
}

TEST(WNSpotlightAdapter, ChangesWhileRunningReachTheDelegateInALaterPass) {
    wntest::TempDir fixtures;
    WN_MAKE_MUSIC_FIXTURES(fixtures.path());
    wntest::TempDir dir;
    fs::copy_file(fixtures.file("v23.mp3"), dir.file("a.mp3"));
    PreferencesGuard prefs;
    prefs.set("shouldRestrictSharing", true);
    prefs.set("sharingFolderPath", dir.path());
    Importer importer;
    ASSERT_TRUE(importer.startAndWaitForPass());
    EXPECT_EQ(importer.recorder.paths(), std::set<std::string>{dir.file("a.mp3")});
    fs::copy_file(fixtures.file("v24.mp3"), dir.file("b.mp3"));
    // A rename must drop the old path and add the new one. No removal is reported: the recorder
    // rebuilds its list from each pass.
    fs::rename(dir.file("a.mp3"), dir.file("renamed.mp3"));
    // Waits for the result, not for a number of passes: the copy and the rename may arrive
    // together or in several passes, and an intermediate list such as a.mp3 with b.mp3 is simply
    // waited out.
    ASSERT_TRUE(wntest::runMainUntil(
        [&] {
            return importer.recorder.paths() ==
                   std::set<std::string>{dir.file("b.mp3"), dir.file("renamed.mp3")};
        },
        20s));
    fs::remove(dir.file("b.mp3"));
    ASSERT_TRUE(wntest::runMainUntil(
        [&] { return importer.recorder.paths() == std::set<std::string>{dir.file("renamed.mp3")}; },
        20s));
    // Every pass was whole: start, songs, end.
    EXPECT_EQ(importer.recorder.events.back(), "end");
    // The number of passes can vary from run to run, so the expected list is built with one true
    // for each pass counted.
    EXPECT_EQ(importer.recorder.completeAtEnd, std::vector<bool>(importer.recorder.passes, true));
}

}  // namespace
