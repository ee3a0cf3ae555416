/*
 * Tests the music-library lookup against files written on the spot: which stored candidate is
 * chosen, how its tracks become an index, and which files are refused. Preferences in a temporary
 * folder name the candidates, updateLibraryInformation() reads the chosen file, and
 * isSongInLibrary() answers from the index this leaves, nested by lower-case artist, album and
 * title. The update has to come first, as a lookup doesn't start a read. Tests about file contents
 * skip the preferences and call the static reader directly.
 */
#include "iTunes/WNITunesLibraryAdapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ITunesLibraryFiles.h"
#include "OrvelDB/QXKit/QXLogger.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"
#include "support/BinaryPlistBuilder.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using State = WNITunesLibraryAdapter::State;
using wntest::PlistFormat;

json track(json artist, json album, json name) {
    // A null argument leaves its key out, while any other value is stored with the type it has.
    // That is how the tests get tracks with a number for an artist or an array for an album.
    json t = {{"Track ID", 1}, {"Total Time", 215000}, {"Kind", "MPEG audio file"}};
    if (!artist.is_null()) t["Artist"] = std::move(artist);
    if (!album.is_null()) t["Album"] = std::move(album);
    if (!name.is_null()) t["Name"] = std::move(name);
    return t;
}

// Every kind of track the lookup must cope with, keyed as the file keys them.
json mixedTracks() {
    return {
        {"101", track("The Band", "Blue Harbour", "Night Swim")},
        {"102", track("ABBA", "Arrival", "Dancing Queen")},
        {"103", track("\xC3\x84rzte", "\xC3\x89lan", "Zu Sp\xC3\xA4t")},  // Ärzte / Élan / Zu Spät
        {"104", track("Solo", nullptr, "No Album")},
        {"105", track("Duo", "First", nullptr)},
        {"106", track(nullptr, "Lost", "Orphan")},
        {"107", track(42, "Numbers", "Int")},
        {"108", track("Typed", json::array({"x"}), "Array Album")},
        {"109", track("Trio", "Second", true)},
        {"110", "a track that is no dictionary"},
    };
}

// Each test runs once with an XML library and once with a binary one; the parameter only decides
// how useLibrary() writes the file.
class WNITunesLibraryAdapterTest : public ::testing::TestWithParam<PlistFormat> {
  protected:
    void SetUp() override {
        prefs_ = std::make_unique<platform::Preferences>(dir_.file("prefs.json"));
        adapter_ = std::make_unique<WNITunesLibraryAdapter>(*prefs_);
    }
    // Writes the library and lists it as the only candidate.
    std::string useLibrary(const json& library, const std::string& name = "Library.xml") {
        // A second call with the same name overwrites the file at the same path, which the tests
        // use to change a library behind an adapter's back.
        std::string path = dir_.file(name);
        wntest::writePlist(path, library, GetParam());
        prefs_->set("iTunesRecentDatabasePaths", json::array({path}));
        return path;
    }

    // The order matters at the end of a test: the adapter goes first, then the preferences it was
    // built on, then the folder holding their file.
    wntest::TempDir dir_;
    std::unique_ptr<platform::Preferences> prefs_;
    std::unique_ptr<WNITunesLibraryAdapter> adapter_;
};

TEST_P(WNITunesLibraryAdapterTest, SongsAreFoundByLowerCaseArtistAlbumAndTitle) {
    useLibrary(wntest::libraryWithTracks(mixedTracks()));
    EXPECT_EQ(adapter_->state(), State::notParsed);
    // The song is in the file, but nothing has been read yet, so the answer is no rather than a
    // wait or a read.
    EXPECT_FALSE(adapter_->isSongInLibrary("The Band", "Blue Harbour", "Night Swim"));
    adapter_->updateLibraryInformation();
    ASSERT_EQ(adapter_->state(), State::parsed);
    EXPECT_TRUE(adapter_->isLibraryParsed());

    // The misses near the end match tracks that lack a member or have one of the wrong type. An
    // empty string must not stand for a missing album or artist, nor "42" for the number 42.
    struct Case {
        std::optional<std::string> artist, album, title;
        bool found;
    } cases[] = {
        {"The Band", "Blue Harbour", "Night Swim", true},
        {"THE BAND", "blue harbour", "nIGHT sWIM", true},
        {"\xC3\xA4RZTE", "\xC3\xA9LAN", "zu sp\xC3\x84T", true},  // non-ASCII letters fold too
        {"The Band", "Another Album", "Night Swim", false},
        {"ABBA", "Arrival", "Waterloo", false},
        {std::nullopt, "Arrival", "Dancing Queen", false},
        {"ABBA", std::nullopt, "Dancing Queen", false},
        {"ABBA", "Arrival", std::nullopt, false},
        {"Solo", "", "No Album", false},
        {"", "Lost", "Orphan", false},
        {"42", "Numbers", "Int", false},
        {"Typed", "x", "Array Album", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adapter_->isSongInLibrary(c.artist, c.album, c.title), c.found)
            << c.artist.value_or("-") << " / " << c.album.value_or("-") << " / "
            << c.title.value_or("-");
    }
    // Partial tracks leave partial entries; missing or wrong-typed artists none.
    auto index = adapter_->library();
    // Stops the test here if there is no index, since the lines below dereference it. Their at()
    // calls also throw if the artist or album is absent, so each checks that the entry exists and
    // is empty.
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->at("solo").empty());
    EXPECT_TRUE(index->at("typed").empty());
    EXPECT_TRUE(index->at("duo").at("first").empty());
    EXPECT_TRUE(index->at("trio").at("second").empty());
    EXPECT_EQ(index->count("42"), 0u);
    // Ten tracks give 7 artists: the one without an artist, the one with a number for it and the
    // one that is no dictionary add nothing.
    EXPECT_EQ(index->size(), 7u);
    EXPECT_EQ(adapter_->libraryID(), "0123ABCD4567EF89");
}

// A library without usable tracks still counts as read. If it didn't, each later request would go
// through the file again.
TEST_P(WNITunesLibraryAdapterTest, EmptyOrMissingTrackListsAreParsedAndNotReadAgain) {
    const json variants[] = {
        wntest::libraryWithTracks(json::object()),
        wntest::libraryWithTracks("Tracks as a string"),
        json{{"Major Version", 1}, {"Library Persistent ID", "ID"}},
    };
    for (const auto& library : variants) {
        // Each variant needs a fresh adapter, because one that has parsed a library keeps its
        // index. The path may be set afterwards, as it is looked up at the update.
        WNITunesLibraryAdapter adapter(*prefs_);
        std::string path = useLibrary(library);
        adapter.updateLibraryInformation();
        ASSERT_EQ(adapter.state(), State::parsed) << library.dump();
        EXPECT_FALSE(adapter.isSongInLibrary("The Band", "Blue Harbour", "Night Swim"));
        // The file changes later: the index held stays for the life of the process.
        useLibrary(wntest::libraryWithTracks(mixedTracks()));
        // The same path now holds a library with this song, so finding it would reveal a second
        // read.
        adapter.updateLibraryInformationIfNeeded();
        EXPECT_EQ(adapter.state(), State::parsed);
        EXPECT_FALSE(adapter.isSongInLibrary("The Band", "Blue Harbour", "Night Swim"));
    }
}

TEST_P(WNITunesLibraryAdapterTest, ReadingHappensOnTheGlobalQueue) {
    useLibrary(wntest::libraryWithTracks(mixedTracks()));
    adapter_->updateLibraryInformationIfNeeded();
    // Either still parsing or done; never blocking this (main) thread for the read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The state may be parsing or already parsed, depending on how fast the queue is. The deadline
    // bounds this polling loop, and the check after it decides the test.
    while (adapter_->state() == State::parsing && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    platform::globalQueue().waitIdle();
    EXPECT_EQ(adapter_->state(), State::parsed);
    EXPECT_TRUE(adapter_->isSongInLibrary("abba", "arrival", "dancing queen"));
}

// The format's name becomes the suffix of each test's name. GoogleTest accepts only letters,
// digits and underscores there, which a new format's name must respect too.
INSTANTIATE_TEST_SUITE_P(Formats, WNITunesLibraryAdapterTest,
                         ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& info) { return wntest::plistFormatName(info.param); });

// ---- Files that are not libraries ----

class WNITunesLibraryFiles : public ::testing::Test {
  protected:
    wntest::TempDir dir_;
};

TEST_F(WNITunesLibraryFiles, FilesThatAreNoLibraryGiveNone) {
    // A complete track, shared by the reference case and the cut-off one, so that the second fails
    // for the cut and not for its content.
    const std::string goodTrack =
        "<key>1</key><dict><key>Artist</key><string>A</string><key>Album</key><string>B</string>"
        "<key>Name</key><string>C</string></dict>";
    auto xml = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
               "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">" +
               body + "</plist>\n";
    };
    // The reference case shows that the wrapper itself is readable, so the refusals come from what
    // each case changes. The cut at 300 bytes falls inside the opening string tag that follows the
    // Name key, after artist and album are complete: a partly read track must not yield a partial
    // index. The long name is one byte above the cap.
    struct Case {
        const char* what;
        std::string contents;
        bool readable;
    } cases[] = {
        {"the well-formed reference",
         xml("<dict><key>Tracks</key><dict>" + goodTrack + "</dict></dict>"), true},
        {"plain text", "Artist,Album,Name\nA,B,C\n", false},
        {"empty file", "", false},
        {"JSON", R"({"Tracks": {}})", false},
        {"a top-level array", xml("<array><string>x</string></array>"), false},
        {"another root element", "<?xml version=\"1.0\"?><html><body/></html>", false},
        {"cut off in a track", xml("<dict><key>Tracks</key><dict>" + goodTrack).substr(0, 300),
         false},
        {"a value without its key", xml("<dict><key>Tracks</key><dict><dict/></dict></dict>"),
         false},
        {"a name above the cap",
         xml("<dict><key>Tracks</key><dict><key>1</key><dict><key>Name</key><string>" +
             std::string(WNITunesLibraryReader::kMaxNameBytes + 1, 'n') +
             "</string></dict></dict></dict>"),
         false},
        {"binary magic with garbage", "bplist00" + std::string(64, '\x7f'), false},
    };
    for (const auto& c : cases) {
        std::string path = dir_.file("lib.xml");
        wntest::writeFile(path, c.contents);
        auto index = WNITunesLibraryAdapter::tracksFromiTunesLibraryFileAtPath(path);
        EXPECT_EQ(index.has_value(), c.readable) << c.what;
        if (c.readable) {
            // The check above lets the test go on after a failure, so this one guards the
            // dereference below.
            ASSERT_TRUE(index.has_value());
            EXPECT_EQ(index->at("a").at("b").count("c"), 1u);
        }
    }
    // A folder, a path with no file and no path at all give no index, just as an unreadable file
    // does.
    EXPECT_FALSE(WNITunesLibraryAdapter::tracksFromiTunesLibraryFileAtPath(dir_.path()));
    EXPECT_FALSE(WNITunesLibraryAdapter::tracksFromiTunesLibraryFileAtPath(dir_.file("none")));
    EXPECT_FALSE(WNITunesLibraryAdapter::tracksFromiTunesLibraryFileAtPath(std::nullopt));
}

// A binary library may grow only as far as its own size allows, not as
// far as the largest file its cap admits: 21 kB asking for 20 MB of text
// is refused, 2 kB asking for 10 kB is read.
TEST_F(WNITunesLibraryFiles, ABinaryFileAskingForFarMoreThanItsSizeGivesNone) {
    for (const auto& c : wntest::BinaryPlistBuilder::filesAskingForMoreThanTheirSize()) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file("lib.plist");
        wntest::writeFile(path, c.bytes);
        auto index = WNITunesLibraryAdapter::tracksFromiTunesLibraryFileAtPath(path);
        EXPECT_EQ(index.has_value(), c.read);
        if (index) {
            // The file that may be read holds no tracks, so success shows as an index that is
            // present but empty.
            EXPECT_TRUE(index->empty());
        }
    }
}

TEST_F(WNITunesLibraryFiles, EntitiesAreNeitherLoadedNorExpanded) {
    // The entity points at a real file with known text. Had it been loaded, the artist "A" would
    // be indexed as "aleaked".
    std::string secret = dir_.file("secret.txt");
    wntest::writeFile(secret, "leaked");
    wntest::writeFile(dir_.file("lib.xml"),
                      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" +
                          secret +
                          "\">]><plist><dict><key>Tracks</key><dict><key>1</key><dict>"
                          "<key>Artist</key><string>A&x;</string><key>Album</key>"
                          "<string>B</string><key>Name</key><string>C</string>"
                          "</dict></dict></dict></plist>");
    auto index = WNITunesLibraryAdapter::tracksFromiTunesLibraryFileAtPath(dir_.file("lib.xml"));
    // The document is still accepted: the reference adds nothing to the text around it, and the
    // track is kept under "a".
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->count("aleaked"), 0u);
    EXPECT_EQ(index->count("a"), 1u);
}

// ---- Finding the file ----

class WNITunesLibraryLocation : public ::testing::Test {
  protected:
    void SetUp() override {
        prefs_ = std::make_unique<platform::Preferences>(dir_.file("prefs.json"));
    }
    // Writes a library with a single song whose title says which file it is, and creates the
    // folders above it. found() reads that title back to learn which candidate was chosen.
    std::string library(const std::string& path, const std::string& title) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        wntest::writePlist(path, wntest::libraryWithTracks({{"1", track("A", "B", title)}}),
                           PlistFormat::xml);
        return path;
    }
    // Updates the adapter and gives the title of the library it read, or "none" if it ended
    // without one. A "?" means neither, such as a library with none of the four titles, and
    // matches no expected value.
    std::string found(WNITunesLibraryAdapter& adapter) {
        adapter.updateLibraryInformation();
        for (const char* title : {"first", "second", "url", "home"}) {
            if (adapter.isSongInLibrary("a", "b", title)) return title;
        }
        return adapter.state() == State::noLibraryFound ? "none" : "?";
    }

    wntest::TempDir dir_;
    std::unique_ptr<platform::Preferences> prefs_;
};

TEST_F(WNITunesLibraryLocation, CandidatesInOrderWithURLsOnlyWhenNoPathExists) {
    std::string home = platform::homeDirectory();
    std::string first = dir_.file("one/Library.xml"), second = dir_.file("two/Library.xml");
    std::string spaced = dir_.file("with space/iTunes Music Library.xml");
    // The same file as spaced, written as a file URL: the spaces are percent-encoded and the host
    // is localhost.
    std::string url =
        "file://localhost" + dir_.path() + "/with%20space/iTunes%20Music%20Library.xml";
    std::filesystem::create_directories(dir_.file("folder.xml"));
    // Paths and URLs are two separate preferences, and a null leaves the URLs without a usable
    // list. In the first case the URL's file exists as well, yet "second" is expected: one
    // existing path is enough for the URLs to be ignored.
    struct Case {
        const char* what;
        json paths, urls;
        std::vector<std::string> files;  // written before the lookup, titled after their folder
        std::string expected;
    } cases[] = {
        {"a missing first path, an existing second",
         json::array({dir_.file("gone.xml"), second}),
         json::array({url}),
         {second, spaced},
         "second"},
        {"redundant components are removed",
         json::array({dir_.path() + "//one/./../one/Library.xml"}),
         nullptr,
         {first},
         "first"},
        {"a folder where a file is expected",
         json::array({dir_.file("folder.xml"), second}),
         nullptr,
         {second},
         "second"},
        {"entries that are not strings are skipped",
         json::array({7, json::object(), second}),
         nullptr,
         {second},
         "second"},
        {"URLs only when no path exists",
         json::array({dir_.file("gone.xml")}),
         json::array({"http://localhost/x.xml", "file://otherhost/" + spaced, url}),
         {spaced},
         "url"},
        {"no candidate exists",
         json::array({dir_.file("gone.xml")}),
         json::array({url}),
         {},
         "none"},
        {"a tilde path",
         json::array({"~/Music/iTunes/iTunes Library.xml"}),
         nullptr,
         {home + "/Music/iTunes/iTunes Library.xml"},
         "home"},
    };
    for (const auto& c : cases) {
        // Files from an earlier case would still be found. The case without a candidate, for one,
        // needs the file with spaces from the case before it to be gone. Music is deleted under
        // whatever homeDirectory() returns, so the tests need a home of their own.
        std::filesystem::remove_all(dir_.file("one"));
        std::filesystem::remove_all(dir_.file("two"));
        std::filesystem::remove_all(dir_.file("with space"));
        std::filesystem::remove_all(home + "/Music");
        for (const auto& f : c.files) {
            std::string parent = std::filesystem::path(f).parent_path().filename();
            // The file with spaces is compared by its full path first, since its folder matches
            // none of the names below and it would end up as "second".
            library(f, f == spaced          ? "url"
                       : parent == "iTunes" ? "home"
                       : parent == "one"    ? "first"
                                            : "second");
        }
        prefs_->set("iTunesRecentDatabasePaths", c.paths);
        prefs_->set("iTunesRecentDatabases", c.urls);
        // Created for each case, because an adapter that has parsed one library would answer the
        // next case from it.
        WNITunesLibraryAdapter adapter(*prefs_);
        EXPECT_EQ(found(adapter), c.expected) << c.what;
    }
    std::filesystem::remove_all(home + "/Music");
}

TEST_F(WNITunesLibraryLocation, TheDefaultsPointIntoTheUsersMusicFolder) {
    // The candidates come from the application's own defaults here; the test sets no path itself.
    ASSERT_TRUE(prefs_->registerDefaultsFromFile(platform::resourcePath("defaults.plist")));
    std::string home = platform::homeDirectory();
    library(home + "/Music/iTunes/iTunes Library.xml", "home");
    WNITunesLibraryAdapter adapter(*prefs_);
    EXPECT_EQ(found(adapter), "home");
    EXPECT_EQ(adapter.pathToPreferediTunesLibrary(), home + "/Music/iTunes/iTunes Library.xml");
    // The home folder is shared with the other tests, so a library left there could be found by
    // one that expects none.
    std::filesystem::remove_all(home + "/Music");
}

TEST_F(WNITunesLibraryLocation, NoPreferencesAtAllIsLoggedAndNothingIsFound) {
    wntest::LogCapture log;
    // Set before the lookup that should log, and reset before the checks so that a failing one
    // doesn't leave the level changed for later tests.
    QXSetLogLevel(2);
    WNITunesLibraryAdapter adapter(*prefs_);
    EXPECT_EQ(adapter.pathToPreferediTunesLibrary(), std::nullopt);
    adapter.updateLibraryInformation();
    QXLoggerResetForTesting();
    EXPECT_EQ(adapter.state(), State::noLibraryFound);
    EXPECT_TRUE(log.contains("Couldn't read user defaults for domain com.apple.iApps"));
}

TEST_F(WNITunesLibraryLocation, AKeptPathThatFailsIsForgottenAndTheNextRequestSearchesAgain) {
    std::string broken = dir_.file("broken.xml");
    std::string good = library(dir_.file("two/Library.xml"), "second");
    wntest::writeFile(broken, "not a property list");
    // Both files exist, so the broken one is chosen for coming first. Its failure ends the
    // request: the good one behind it is not tried, hence "none".
    prefs_->set("iTunesRecentDatabasePaths", json::array({broken, good}));
    WNITunesLibraryAdapter adapter(*prefs_);
    EXPECT_EQ(found(adapter), "none");
    // The broken file goes: the next request must not keep reading its path.
    std::filesystem::remove(broken);
    // With the broken file gone, the search starts again from the list and reaches the second
    // path. A remembered path would give "none" once more.
    EXPECT_EQ(found(adapter), "second");
    EXPECT_EQ(adapter.pathToPreferediTunesLibrary(), good);

    // A broken file mended in place is read at the next request.
    wntest::writeFile(broken, "still not a property list");
    prefs_->set("iTunesRecentDatabasePaths", json::array({broken}));
    WNITunesLibraryAdapter again(*prefs_);
    EXPECT_EQ(found(again), "none");
    // Overwrites the broken file with a library titled "first". The preferences and the adapter
    // stay as they were, so only a fresh read of the same path can find it.
    library(broken, "first");
    EXPECT_EQ(found(again), "first");
}

}  // namespace
