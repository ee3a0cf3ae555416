// The window's search and view modes without a window: which songs a text
// finds, the stale-result rule, and what a mode switch, a search result and
// a library change ask of the display.
#include "app/WNViewModeController.h"

#include <gtest/gtest.h>

#include "app/WNLibrarySearch.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"
#include "support/WNLibraryFixture.h"

namespace {

using Strings = std::vector<std::string>;

// The songs a field text finds, as "artist/album/track/title".
Strings search(wntest::Library& lib, const std::string& fieldText) {
    Strings out;
    // Songs come back in the order the search gives them, so callers can compare order as well as
    // content. A missing member prints as "?", except the track number, which is always printed.
    for (const auto& s : WNLibrarySearch::songsMatching(
             *lib.merge, WNLibrarySearch::searchTextForFieldText(fieldText))) {
        out.push_back(s->artist().value_or("?") + "/" + s->album().value_or("?") + "/" +
                      std::to_string(s->index()) + "/" + s->title().value_or("?"));
    }
    return out;
}

// Nine songs are added, but the fourth differs from the third only in case and source. The library
// merges the two, which leaves the 8 songs that the empty text finds.
TEST(WNLibrarySearch, FindsTheKeyTextsHoldingTheLowerCaseText) {
    wntest::Library lib;
    lib.add("Queen", "News of the World", "We Will Rock You", 1);
    lib.add("Queen", "A Night at the Opera", "Bohemian Rhapsody", 11);
    lib.add("Queen", "A Night at the Opera", "Love of My Life", 9);
    lib.add("queen", "a night at the opera", "love of my life", 9,
            wntest::kPeerID);  // the same song
    lib.add("ABBA", "Arrival", "Dancing Queen", 2);
    lib.add("Simon & Garfunkel", "Bridge", "The Boxer", 3);
    lib.add("ΣΑΣ", "Ωμέγα", "Ένα", 1);
    lib.add("Quote", "The \"Best\" Of", "Song", 1);
    lib.add(nullptr, "Lost", "Jam", 1, wntest::kPeerID);

    // One text matches an artist in three songs and a title in the fourth. The expected order is
    // artist, album, then track as a number: 9 comes before 11, which a comparison as text would
    // reverse.
    EXPECT_EQ(search(lib, "QUEEN"), (Strings{"ABBA/Arrival/2/Dancing Queen",
                                             "Queen/A Night at the Opera/9/Love of My Life",
                                             "Queen/A Night at the Opera/11/Bohemian Rhapsody",
                                             "Queen/News of the World/1/We Will Rock You"}));
    struct Case {
        const char* text;
        size_t songs;
    } cases[] = {
        {"", 8},                  // every distinct artist, album and title once
        {",", 8},                 // the key text separates its members with commas
        {"&", 1},                 //
        {"ΣΑΣ", 1},               // ICU's lower case ("σας"), as the keys
        {"the \"best\"", 0},      // the key text escapes the quote
        {"the \\\"best\\\"", 1},  // as escaped there
        {"unknown artist", 1},    // a document without artist, keyed by the fallback
        {"nothing like it", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(search(lib, c.text).size(), c.songs) << c.text;
}

// The first argument is the text a search ran with, already in lower case; the second is the
// field's raw text. Case alone must not make a result stale, while an emptied field must.
TEST(WNLibrarySearch, AResultIsStaleOnceTheFieldHoldsAnotherText) {
    EXPECT_FALSE(WNLibrarySearch::isStale("queen", "QUEEN"));
    EXPECT_FALSE(WNLibrarySearch::isStale("σας", "ΣΑΣ"));  // not Qt's "σασ"
    EXPECT_TRUE(WNLibrarySearch::isStale("quee", "queen"));
    EXPECT_TRUE(WNLibrarySearch::isStale("queen", ""));
}

// Records what the controller asks of the window.
class FakeDisplay final : public WNViewModeDisplay {
  public:
    class View final : public WNSongSelectionProtocol {
      public:
        void selectSongsForSongProxy(const std::shared_ptr<Song>& p) override {
            // A null proxy and a proxy without an artist are recorded differently, so a test can
            // tell which of them arrived.
            selected.push_back(p ? p->artist().value_or("-") : "null");
        }
        std::shared_ptr<Song> songProxyForSelection() override { return selection; }
        std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs() override {
            return {};
        }
        std::shared_ptr<Song> selection;
        Strings selected;
    };

    WNSongSelectionProtocol* collectionViewControllerForViewMode(long tag) override {
        // Tags outside 0 to 2 have no view and give null, so a controller asked for mode 7 finds
        // nothing to show.
        return tag >= 0 && tag < 3 ? &views[tag] : nullptr;
    }
    long visibleViewMode() const override { return visible; }
    void showPlainViewModeButtons() override { log.push_back("plain"); }
    void showViewModePage(long tag) override {
        visible = tag;
        log.push_back("page " + std::to_string(tag));
    }
    std::string searchFieldText() const override { return field; }
    void clearSearchField() override {
        field.clear();
        log.push_back("clear");
    }
    // Keeps one entry for each delivery, holding the number of songs. Results arrive later than
    // the call that asked for them, so tests wait on the length of this list.
    void setSongListSongs(const std::vector<std::shared_ptr<Song>>& songs) override {
        results.push_back(songs.size());
    }
    void reloadCollectionView(long tag) override { log.push_back("reload " + std::to_string(tag)); }

    View views[3];
    // No page is shown until the controller asks for one.
    long visible = -1;
    std::string field;
    Strings log;
    std::vector<size_t> results;
};

class WNViewModeControllerTest : public ::testing::Test {
  protected:
    // The mode is stored in the process-wide preferences, which outlive the test. TearDown removes
    // it again so that later tests don't start in the browser.
    void SetUp() override {
        lib_.add("Queen", "Opera", "Bohemian Rhapsody", 11);
        lib_.add("ABBA", "Arrival", "Dancing Queen", 2);
        lib_.add("ABBA", "Arrival", "Tiger", 9);
        prefs().set("mainWindowViewMode", 1);
    }
    void TearDown() override { prefs().remove("mainWindowViewMode"); }
    static platform::Preferences& prefs() { return platform::Preferences::standard(); }
    // The count is the total since the test began and must match exactly: a second search in the
    // same test waits for 2, and a surplus result makes the wait fail.
    bool searched(size_t results) {
        return wntest::runMainUntil([&] { return display_.results.size() == results; });
    }

    wntest::Library lib_;
    FakeDisplay display_;
    // Declared last because it refers to the display and its lambda reads lib_: members are
    // destroyed in reverse order, so the controller goes before both.
    WNViewModeController modes_{display_, [this] { return lib_.merge; }};
};

TEST_F(WNViewModeControllerTest, AModeButtonCarriesTheSelectionAndResetsTheSearch) {
    modes_.switchToViewModeWithTag(kWNBrowserViewMode, true, nullptr);
    EXPECT_EQ(display_.log, (Strings{"plain", "clear", "page 1", "reload 1"}));
    EXPECT_EQ(modes_.selectedCollectionViewController(), &display_.views[1]);
    display_.views[1].selection = Song::song();
    display_.views[1].selection->setArtist("abba");
    // Text left in the field would narrow the list's search. The 3 songs expected below show that
    // the switch clears it before searching.
    display_.field = "left over";

    display_.log.clear();
    modes_.switchViewMode(kWNSongListViewMode);
    EXPECT_EQ(prefs().integerForKey("mainWindowViewMode"), 2);
    EXPECT_TRUE(modes_.mainWindowShowsViewModeWithTag(2));
    // The list has no reload entry, unlike the other two modes: its songs arrive through the
    // search awaited next.
    EXPECT_EQ(display_.log, (Strings{"plain", "clear", "page 2"}));
    ASSERT_TRUE(searched(1));
    EXPECT_EQ(display_.results[0], 3u);  // the emptied field lists every song
    // The list selects the browser's artist once its songs are there.
    EXPECT_EQ(display_.views[2].selected.back(), "abba");

    display_.log.clear();
    modes_.switchViewMode(kWNCoverGridViewMode);
    EXPECT_EQ(display_.log, (Strings{"plain", "clear", "page 0", "reload 0"}));
    EXPECT_TRUE(modes_.shouldShowBackButton());
    display_.log.clear();
    // The buttons and the field are reset before the tag proves unknown, so these two entries
    // appear without a page or a reload.
    modes_.switchToViewModeWithTag(7, true, nullptr);  // no such mode
    EXPECT_EQ(display_.log, (Strings{"plain", "clear"}));
}

TEST_F(WNViewModeControllerTest, OnlyTheResultForTheFieldsTextIsShown) {
    modes_.switchToViewModeWithTag(kWNBrowserViewMode, true, nullptr);
    display_.field = "Tiger";
    // This search runs for "t" while the field already holds "Tiger", so its result is stale on
    // arrival. The next call searches for the field's own text.
    modes_.searchForString("t");
    modes_.searchFieldAction();
    ASSERT_TRUE(searched(1));
    // Waited for separately, as the dropped result may come after the shown one. Result sizes
    // can't tell them apart: among the fixture's names only "Tiger" has a t, so both texts find
    // one song.
    ASSERT_TRUE(wntest::runMainUntil([&] { return modes_.searchesDropped() == 1; }));
    EXPECT_EQ(display_.results, std::vector<size_t>{1});
    EXPECT_EQ(display_.visible, kWNSongListViewMode);  // typing elsewhere shows the list
}

TEST_F(WNViewModeControllerTest, ALibraryChangeReloadsOnlyTheStoredModesView) {
    modes_.switchToViewModeWithTag(kWNBrowserViewMode, true, nullptr);
    display_.log.clear();
    // The browser is the current mode, so this request must leave no trace in the log; the next
    // one must.
    modes_.reloadViewOfViewMode(kWNSongListViewMode);
    modes_.reloadViewOfViewMode(kWNBrowserViewMode);
    EXPECT_EQ(display_.log, (Strings{"reload 1"}));

    // The list searches again and keeps its own selection.
    modes_.switchToViewModeWithTag(kWNSongListViewMode, true, nullptr);
    ASSERT_TRUE(searched(1));
    // Counted after the switch's own result, which may select something. The reload must then
    // deliver 3 + 1 = 4 songs without adding a selection.
    size_t selections = display_.views[2].selected.size();
    lib_.add("Queen", "Opera", "Love of My Life", 9);
    modes_.reloadViewOfViewMode(kWNSongListViewMode);
    ASSERT_TRUE(searched(2));
    EXPECT_EQ(display_.results.back(), 4u);
    EXPECT_EQ(display_.views[2].selected.size(), selections);
}

TEST_F(WNViewModeControllerTest, AResultAfterTheControllerWentIsDropped) {
    auto modes = std::make_unique<WNViewModeController>(display_, [this] { return lib_.merge; });
    modes->searchForString("");
    modes.reset();
    // The search has to finish and the main thread has to run for a while, or the list would be
    // empty merely because the result had not been delivered yet.
    platform::globalQueue().waitIdle();
    wntest::runMainUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(display_.results.empty());
}

}  // namespace
