/*
 * Drives open-file requests from the path handed to the delegate to one of two ends: an alert, or
 * an entry in the selected speaker's playlist. The fixture launches a delegate over a recording
 * alert port and a fake service discovery; the tests then start the control server, run import
 * passes through the adapter callbacks and let a speaker appear, varying the order of these steps.
 * Sending goes over HTTP, so playlists are awaited with runMainUntil, while alerts are checked as
 * soon as the call returns. The last test needs no fixture and checks how a document becomes a
 * playlist entry.
 */
#include <gtest/gtest.h>

#include "DelegateTestSupport.h"
#include "FakeServiceDiscovery.h"
#include "OrvelDB/ODBLocalDatabase.h"
#include "app/WNAppDelegate.h"
#include "app/WNBonjourBrowser.h"
#include "platform/Preferences.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

namespace {

// Keeps each alert as one "title / message / button" string, so a test compares the whole text and
// the number of alerts in one go.
class AlertPort : public WNUserInterfacePort {
  public:
    void showAlert(const std::string& title, const std::string& message,
                   const std::string& button) override {
        alerts.push_back(title + " / " + message + " / " + button);
    }
    std::vector<std::string> alerts;
};

// Launches as far as the databases only. A test calls setupControlServer() itself, because whether
// that comes before or after the open request is part of what is tested.
class OpenFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WNAppDelegate::initialize();
        platform::Preferences::standard().remove("usePersistentStorage");
        // The name that comes back as the speaker's menu title, as the playlist's origin title and
        // in the `origin` of a request to a peer.
        platform::Preferences::standard().set("libraryName", "Office");
        delegate_ = std::make_unique<WNAppDelegate>(ui_, discovery_);
        std::string error;
        ASSERT_TRUE(delegate_->awakeFromNib(&error)) << error;
        ASSERT_TRUE(delegate_->setupDatabase());
    }
    void TearDown() override {
        // The speakers are invalidated while the delegate still exists: the list that hands them
        // out goes with it in the reset below.
        for (const auto& s : delegate_->speakerList().foundSpeakers()) s->invalidate();
        delegate_.reset();
        platform::Preferences::standard().remove("libraryName");
    }
    // One import pass that finds these files (attribute dictionaries).
    void pass(const std::vector<nlohmann::json>& files) {
        auto& d = *delegate_;
        // The adapter's three callbacks in the order of a real pass: start, one call per file,
        // end. With no files it is still a complete pass, after which the delegate can tell that a
        // file is missing.
        d.spotlightAdapterWillStartProcessingFoundFiles(d.spotlightAdapter());
        for (const auto& f : files) d.spotlightAdapterDidFindSong(d.spotlightAdapter(), f);
        d.spotlightAdapterDidEndProcessingFoundFiles(d.spotlightAdapter());
    }
    // The own control service becomes the selected speaker.
    void ownSpeakerAppears() {
        // Reported under the delegate's own service ID and the real port of its control server, so
        // setupControlServer() must have succeeded before: controlServer() is dereferenced here.
        wntest::controlServiceAppears(discovery_, delegate_->localServiceID(),
                                      delegate_->controlServer()->port(),
                                      {{"libraryName", "Office"}});
    }
    // The own player's playlist as plain dictionaries, which compare by value where the Song
    // pointers would not.
    std::vector<nlohmann::json> playlist() const {
        std::vector<nlohmann::json> out;
        for (const auto& s : delegate_->audioPlayer()->playlist())
            out.push_back(s->proxyDictionary());
        return out;
    }

    AlertPort ui_;
    FakeServiceDiscovery discovery_;
    std::unique_ptr<WNAppDelegate> delegate_;
};

TEST_F(OpenFileTest, AFileNotInTheLibraryIsReportedOnceByName) {
    ASSERT_TRUE(delegate_->setupControlServer());
    // An empty pass: the library is known and holds nothing.
    pass({});
    ownSpeakerAppears();
    delegate_->applicationOpenFile("/nowhere/Music/missing.mp3");
    // Nothing runs the main queue between the request and this check, so the alert is raised
    // within the call.
    ASSERT_EQ(ui_.alerts.size(), 1u);
    EXPECT_EQ(
        ui_.alerts[0],
        "Open File Failed / Wavenest could not find the file 'missing.mp3' in its database. / OK");
    EXPECT_FALSE(delegate_->localSoundFileToOpen());
    // A request still kept would be looked up again by this pass and give a second alert.
    pass({});
    EXPECT_EQ(ui_.alerts.size(), 1u) << "forgotten after the alert";
    EXPECT_TRUE(playlist().empty());
}

TEST_F(OpenFileTest, OneRequestOfManyMissingFilesGivesOneAlertNamingTheFirstFew) {
    wntest::TempDir dir;
    const std::string found = dir.file("found.mp3");
    wntest::writeFile(found, "audio");
    ASSERT_TRUE(delegate_->setupControlServer());
    pass({{{"kMDItemPath", found}}});
    ownSpeakerAppears();
    // One request per row: `missing` unknown paths, with the known file among them if `withFound`.
    // An empty message means that no alert may come.
    struct Case {
        size_t missing;
        bool withFound;
        std::string message;
        std::string name = "missing-";
    } cases[] = {
        {2000, false,
         "Wavenest could not find these files in its database: 'missing-0.mp3', "
         "'missing-1.mp3', 'missing-2.mp3', 'missing-3.mp3', 'missing-4.mp3' and 1995 more."},
        {2, true,
         "Wavenest could not find these files in its database: 'missing-0.mp3', "
         "'missing-1.mp3'."},
        {1, false, "Wavenest could not find the file 'missing-0.mp3' in its database."},
        {0, false, ""},
        // A name that looks like a placeholder is only ever text.
        {6, false,
         "Wavenest could not find these files in its database: '%@-0.mp3', '%@-1.mp3', "
         "'%@-2.mp3', '%@-3.mp3', '%@-4.mp3' and 1 more.",
         "%@-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        // The port collects over the whole test, so each row starts with an empty list.
        ui_.alerts.clear();
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.missing; ++i)
            paths.push_back("/nowhere/" + c.name + std::to_string(i) + ".mp3");
        // Put in the middle, so that neither the first nor the last place is special: with two
        // missing files the order is missing-0, found, missing-1, and the message names just the
        // two missing ones.
        if (c.withFound) paths.insert(paths.begin() + paths.size() / 2, found);
        delegate_->applicationOpenFiles(paths);
        if (c.message.empty()) {
            EXPECT_TRUE(ui_.alerts.empty());
        } else {
            // Comparing the whole vector also proves that there is one alert. With 2000 missing
            // files it names five and counts 2000 - 5 = 1995 more; with 6 it counts 1 more.
            EXPECT_EQ(ui_.alerts,
                      std::vector<std::string>{"Open File Failed / " + c.message + " / OK"});
        }
    }
    // The file found among them still plays.
    ASSERT_TRUE(wntest::runMainUntil([&] { return !playlist().empty(); }));
}

TEST_F(OpenFileTest, AFileWaitsForTheOwnSpeakerAndAnUntaggedOnePlaysThere) {
    wntest::TempDir dir;
    const std::string path = dir.file("Field Recording.mp3");
    wntest::writeFile(path, "audio");
    // Handed over before the library exists: it waits.
    delegate_->applicationOpenFile(dir.path() + "/./Field Recording.mp3");
    EXPECT_EQ(delegate_->localSoundFileToOpen(), path) << "made normal, as the import stores it";
    // From here each step removes one obstacle: the control server, then the import that knows the
    // file, then the speaker that can play it. The request may be dropped only after the last.
    ASSERT_TRUE(delegate_->setupControlServer());
    pass({{{"kMDItemPath", path}}});  // no tags at all
    EXPECT_EQ(delegate_->localSoundFileToOpen(), path) << "no speaker yet: it still waits";
    ownSpeakerAppears();
    EXPECT_FALSE(delegate_->localSoundFileToOpen());
    // Sent to the own control service, which hands it to the own player.
    ASSERT_TRUE(wntest::runMainUntil([&] { return !playlist().empty(); }));
    EXPECT_TRUE(ui_.alerts.empty());
    // Without tags, artist and album get their placeholder texts and the title falls back to the
    // file name, in lower case like the other keys.
    const nlohmann::json expected = {
        {"artist", "unknown artist"}, {"album", "unknown album"}, {"title", "field recording.mp3"}};
    ASSERT_EQ(playlist(), std::vector<nlohmann::json>{expected});
    EXPECT_EQ(delegate_->playlistOriginTitle(), "Office");
    // The receiving player finds the song by that entry.
    auto proxy = Song::songWithDictionary(expected);
    // The way back: the entry carries no path, so the receiving side must find the song by the
    // same three lower-case keys, placeholders included.
    auto song = delegate_->audioPlayerConcreteSongForSongProxy(*delegate_->audioPlayer(), proxy);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->path(), path);
}

TEST_F(OpenFileTest, AFileGoesToTheSelectedSpeaker) {
    wntest::TempDir dir;
    const std::string path = dir.file("a440.mp3");
    wntest::writeFile(path, "audio");
    // Stands in for another instance's control service. It answers any request with the idle state
    // and records it, so the test can look for the PUT among the state requests.
    wntest::LoopbackHttpServer peer([](const wntest::LoopbackHttpServer::Request&) {
        wntest::LoopbackHttpServer::Reply reply;
        reply.body = R"({"state":"idle"})";
        return reply;
    });
    ASSERT_TRUE(delegate_->setupControlServer());
    pass({{{"kMDItemPath", path},
           {"kMDItemTitle", "A440"},
           {"kMDItemAuthors", "Tone Artist"},
           {"kMDItemAlbum", "Tone Album"}}});
    // The helper's own fatal assertions would only leave the helper. This wrapper ends the test
    // too, so the file is not opened with no peer selected.
    ASSERT_NO_FATAL_FAILURE(
        wntest::selectPeerSpeaker(*delegate_, discovery_, static_cast<uint16_t>(peer.port())));

    delegate_->applicationOpenFile(path);
    // The first PUT so far, if any, as a copy. Other requests of the speaker may come before it or
    // between two calls.
    auto put = [&] {
        for (const auto& r : peer.requests())
            if (r.method == "PUT") return std::optional(r);
        return std::optional<wntest::LoopbackHttpServer::Request>();
    };
    ASSERT_TRUE(wntest::runMainUntil([&] { return put().has_value(); }));
    EXPECT_EQ(put()->target, "/playlist?origin=Office");
    // The body is an array even for one song, and its entry has the tags in lower case: "Tone
    // Artist" is sent as "tone artist".
    EXPECT_EQ(nlohmann::json::parse(put()->body),
              nlohmann::json::array(
                  {{{"artist", "tone artist"}, {"album", "tone album"}, {"title", "a440"}}}));
    EXPECT_FALSE(delegate_->localSoundFileToOpen());
    EXPECT_TRUE(playlist().empty()) << "the own player plays nothing";
    EXPECT_TRUE(ui_.alerts.empty());
}

TEST_F(OpenFileTest, WithoutServiceDiscoveryTheOwnSpeakerIsReachedOnLoopback) {
    // Set before the control server is set up, which is when the own speaker has to be listed
    // without a discovery report.
    discovery_.available = false;
    wntest::TempDir dir;
    const std::string path = dir.file("a440.mp3");
    wntest::writeFile(path, "audio");
    delegate_->applicationOpenFile(path);
    ASSERT_TRUE(delegate_->setupControlServer());
    pass({{{"kMDItemPath", path}, {"kMDItemTitle", "A440"}}});
    // Listed without a report of the daemon, selected, and the file sent.
    EXPECT_EQ(delegate_->speakerList().menuTitles(),
              (std::vector<std::string>{"Speakers:", "Office"}));
    // Entry 0 is the "Speakers:" heading, so the own speaker is entry 1.
    EXPECT_EQ(delegate_->speakerList().selectedIndex(), 1u);
    ASSERT_TRUE(wntest::runMainUntil([&] { return !playlist().empty(); }));
    EXPECT_EQ(playlist()[0]["title"], "a440");
    // The own player fetches the own songs there too.
    EXPECT_EQ(delegate_->audioPlayerURLStringForControlServiceWithID(*delegate_->audioPlayer(),
                                                                     delegate_->localServiceID()),
              "http://127.0.0.1:" + std::to_string(delegate_->controlServer()->port()));
    // The loopback address stands for the own service ID only; another ID gives no URL instead of
    // a wrong one.
    EXPECT_EQ(delegate_->audioPlayerURLStringForControlServiceWithID(*delegate_->audioPlayer(),
                                                                     "SOMEONE-ELSE"),
              std::nullopt);
}

TEST(OpenFileProxyTest, APlaylistEntryNamesTheSongAsTheViewsKeyIt) {
    struct Case {
        nlohmann::json document;
        nlohmann::json proxy;
    };
    // The second row has a value of the wrong kind for each field: an empty string, a number and
    // null. All three give the placeholder text rather than an exception.
    const Case cases[] = {
        {{{"artist", "ABBA"}, {"album", "Arrival"}, {"title", "Dancing Queen"}},
         {{"artist", "abba"}, {"album", "arrival"}, {"title", "dancing queen"}}},
        {{{"artist", ""}, {"album", 7}, {"title", nullptr}},
         {{"artist", "unknown artist"}, {"album", "unknown album"}, {"title", "unknown title"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WNAppDelegate::songProxyForDocument(c.document)->proxyDictionary(), c.proxy);
}

}  // namespace
