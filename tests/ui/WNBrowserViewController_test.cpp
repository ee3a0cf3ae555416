// The column browser over a merged library filled at test time: columns,
// their order and titles, selection paths and what they play, selecting a
// proxy, a reload after a peer's push, and double clicks.
#include "ui/browser/WNBrowserViewController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QtTest/QTest>

#include "UiHarness.h"
#include "support/WNLibraryFixture.h"
#include "ui/browser/WNBrowser.h"

namespace {

using wntest::proxy;
using wntest::titlesOf;
using Strings = std::vector<std::string>;

// Members are built in declaration order and destroyed in reverse, so controller_ comes last: it
// is constructed from browser_ and speaker_. A test drives controller_ and then checks what the
// browser's models show or what speaker_ recorded.
class WNBrowserViewControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The library is filled before the controller gets the retriever, because the tests read
        // the columns straight away without asking for a reload.
        library_.fill();
        browser_.resize(900, 400);
        controller_.setDataRetriever(&library_.retriever);
    }
    // Reads the model's display text, not the painted cells, so it also works in tests that never
    // show the browser.
    Strings column(int c) const {
        Strings out;
        auto* model = browser_.column(c)->model();
        for (int r = 0; r < model->rowCount(); ++r)
            out.push_back(model->index(r, 0).data().toString().toStdString());
        return out;
    }
    // An exact, case-sensitive match on the shown text, giving the first row that has it: "Queen"
    // is row 4 of the filled artists column. Text that is not shown gives -1, which click() passes
    // on as it is.
    int rowOf(int c, const std::string& text) const {
        Strings rows = column(c);
        auto it = std::find(rows.begin(), rows.end(), text);
        return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
    }
    // Clicks through the columns by shown text.
    void click(const std::string& artist, const std::string& album = "",
               const std::string& song = "") {
        // Each row is looked up only after the click to its left, since that selection is what
        // fills the next column. Naming an artist alone leaves the other two columns unclicked.
        controller_.selectRowInColumn(rowOf(0, artist), 0);
        if (!album.empty()) controller_.selectRowInColumn(rowOf(1, album), 1);
        if (!song.empty()) controller_.selectRowInColumn(rowOf(2, song), 2);
    }

    wntest::Library library_;
    wntest::FakeSpeaker speaker_;
    WNBrowser browser_;
    WNBrowserViewController controller_{browser_, speaker_};
};

TEST_F(WNBrowserViewControllerTest, ThreeTitledColumnsShowStoredNamesInKeyOrder) {
    EXPECT_EQ(browser_.titleLabel(0)->text(), "Artists");
    EXPECT_EQ(browser_.titleLabel(1)->text(), "Albums");
    EXPECT_EQ(browser_.titleLabel(2)->text(), "Songs");
    // Stored letter case, "&" and markup as they stand, fallbacks for a
    // missing artist; in the order of the lower-case keys.
    EXPECT_EQ(column(0), (Strings{"<b>Bold</b> Band", "ABBA", "Björk", "Nameless", "Queen",
                                  "Simon & Garfunkel", "Unknown Artist"}));
    // With no artist chosen, the other columns stay empty; they do not fall back to listing every
    // album or song.
    EXPECT_TRUE(column(1).empty());
    EXPECT_TRUE(column(2).empty());

    click("Queen");
    EXPECT_EQ(column(1), (Strings{"A Night at the Opera", "News of the World"}));
    EXPECT_TRUE(column(2).empty());
    click("Queen", "A Night at the Opera");
    // Track order; the copy on the peer is the same song, listed once.
    EXPECT_EQ(column(2),
              (Strings{"You're My Best Friend", "Love of My Life", "Bohemian Rhapsody"}));
    click("Nameless", "Demo");
    EXPECT_EQ(column(2), (Strings{"Unknown Title"}));
    // Another artist empties the songs column until an album is chosen.
    click("ABBA");
    EXPECT_EQ(column(1), (Strings{"Arrival", "Waterloo"}));
    EXPECT_TRUE(column(2).empty());
}

TEST_F(WNBrowserViewControllerTest, AnArtistWithoutStoredNameStillOpensItsAlbumsAndPlays) {
    click("Unknown Artist", "Lost Tapes", "Untitled Jam");
    // The selected name is the lower-case key, while the column shows "Unknown Artist". The click
    // goes by the shown text and this check by the key.
    EXPECT_EQ(controller_.selectedArtistName(), "unknown artist");
    EXPECT_EQ(titlesOf(controller_.songProxiesForSelectedPlayableSongs()), Strings{"Untitled Jam"});
    click("Nameless", "Demo", "Unknown Title");
    auto playable = controller_.songProxiesForSelectedPlayableSongs();
    ASSERT_EQ(playable.size(), 1u);
    EXPECT_EQ(
        playable[0]->proxyDictionary(),
        (nlohmann::json{{"artist", "nameless"}, {"album", "demo"}, {"title", "unknown title"}}));
}

TEST_F(WNBrowserViewControllerTest, SelectionPathsGiveTheirPlayableSongs) {
    // The path length counts the chosen columns: 0 for none, 1 for an artist, 2 with an album, 3
    // with a song. With nothing chosen, the whole library is playable.
    EXPECT_EQ(controller_.selectionIndexPathLength(), 0);
    auto all = controller_.songProxiesForSelectedPlayableSongs();
    EXPECT_EQ(all.size(), 21u);  // every distinct song, the peer's copy once
    // Compares each song with the one before it, so the loop starts at 1. A result of 0 is
    // allowed, as neighbours may rank equal.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LE(all[i - 1]->compareSongByArtistAlbumAndIndex(*all[i]), 0) << i;

    click("ABBA");
    EXPECT_EQ(controller_.selectionIndexPathLength(), 1);
    auto abba = titlesOf(controller_.songProxiesForSelectedPlayableSongs());
    // Ten songs from "Arrival" and one from "Waterloo"; the check for the album alone further down
    // gives the ten.
    ASSERT_EQ(abba.size(), 11u);
    EXPECT_EQ(abba.front(), "When I Kissed the Teacher");
    EXPECT_EQ(abba.back(), "Waterloo");  // album after album

    click("ABBA", "Arrival");
    EXPECT_EQ(controller_.selectionIndexPathLength(), 2);
    EXPECT_EQ(controller_.songProxiesForSelectedPlayableSongs().size(), 10u);

    click("ABBA", "Arrival", "My Love, My Life");
    EXPECT_EQ(controller_.selectionIndexPathLength(), 3);
    // A selected song plays from itself to the end of its album. It is the third of ten, so the
    // two before it are left out and eight remain.
    EXPECT_EQ(titlesOf(controller_.songProxiesForSelectedPlayableSongs()),
              (Strings{"My Love, My Life", "Dum Dum Diddle", "Knowing Me, Knowing You",
                       "Money, Money, Money", "That's Me", "Why Did It Have to Be Me?", "Tiger",
                       "Arrival"}));
    auto selection = controller_.songProxyForSelection();
    // Artist and album come back as lower-case keys, but the title keeps its stored letter case.
    EXPECT_EQ(selection->artist(), "abba");
    EXPECT_EQ(selection->album(), "arrival");
    EXPECT_EQ(selection->title(), "My Love, My Life");

    // Clicking the artist again drops the album and song chosen before, so the proxy has no value
    // for either.
    click("ABBA");
    selection = controller_.songProxyForSelection();
    EXPECT_EQ(selection->artist(), "abba");
    EXPECT_FALSE(selection->album());
    EXPECT_FALSE(selection->title());
}

TEST_F(WNBrowserViewControllerTest, AProxySelectsInAnyLetterCaseAndStopsAtTheLastMatch) {
    // One proxy and the selection it should leave. An empty optional means nothing is selected in
    // that column, and a songRow of -1 means no exact song is selected.
    struct Case {
        std::shared_ptr<Song> proxy;
        std::optional<std::string> artist, album;
        int songRow;
    } cases[] = {
        {proxy("QUEEN", "a night AT the opera", "love OF my life"), "queen", "a night at the opera",
         1},
        {proxy("Simon & Garfunkel", "Bridge over Troubled Water"), "simon & garfunkel",
         "bridge over troubled water", -1},
        {proxy("Queen", "No Such Album", "x"), "queen", std::nullopt, -1},
        {proxy("Queen", "News of the World", "No Such Song"), "queen", "news of the world", -1},
        {proxy("björk", "homogenic", "JÓGA"), "björk", "homogenic", 0},
        {proxy("Nobody"), std::nullopt, std::nullopt, -1},
        {proxy(std::nullopt), std::nullopt, std::nullopt, -1},
        {nullptr, std::nullopt, std::nullopt, -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Every case starts from a full selection of another artist. A proxy that matches nothing
        // must therefore clear it: the cases without a known artist expect no artist at all, not
        // "abba".
        click("ABBA", "Arrival", "Tiger");
        controller_.selectSongsForSongProxy(c.proxy);
        std::string name = "case " + std::to_string(i);
        EXPECT_EQ(controller_.selectedArtistName(), c.artist) << name;
        EXPECT_EQ(controller_.selectedAlbumName(), c.album) << name;
        auto song = controller_.songProxyOfExactSelectedSong();
        // The title is turned back into its row in the songs column. In case 0 "Love of My Life"
        // follows "You're My Best Friend", which gives row 1.
        EXPECT_EQ(song ? rowOf(2, *song->title()) : -1, c.songRow) << name;
    }
}

TEST_F(WNBrowserViewControllerTest, AProxySelectsMusicThatArrivedWhileTheBrowserWasNotShown) {
    // No reload runs while another view is shown; switching back selects
    // first, then reloads.
    library_.add("Zeta", "Late", "Arrived", 1, wntest::kPeerID);
    // No reloadBrowser() comes before this call, so the selection itself has to find the new
    // music. A length of 3 shows that artist, album and song were all matched.
    controller_.selectSongsForSongProxy(proxy("zeta", "late", "arrived"));
    EXPECT_EQ(controller_.selectionIndexPathLength(), 3);
    EXPECT_EQ(controller_.songProxyOfExactSelectedSong()->title(), "Arrived");
}

TEST_F(WNBrowserViewControllerTest, AReloadAfterAPeersPushKeepsTheSelectionByName) {
    // The additions below shift the selected row in each of the three columns, so a selection kept
    // by row number would land on something else.
    click("Queen", "A Night at the Opera", "Love of My Life");
    // A peer pushes songs that sort before everything selected.
    library_.add("AAA", "First", "One", 1, wntest::kPeerID);
    library_.add("Queen", "A Day at the Races", "Somebody to Love", 6, wntest::kPeerID);
    // Track 1 goes ahead of the selected song, which moves from row 1 to row 2. It also must not
    // turn up in the playable songs, since those start at the selected one.
    library_.add("Queen", "A Night at the Opera", "Death on Two Legs", 1, wntest::kPeerID);
    controller_.reloadBrowser();
    EXPECT_EQ(controller_.selectedArtistName(), "queen");
    EXPECT_EQ(controller_.selectedAlbumName(), "a night at the opera");
    EXPECT_EQ(controller_.songProxyOfExactSelectedSong()->title(), "Love of My Life");
    EXPECT_EQ(column(1).front(), "A Day at the Races");
    EXPECT_EQ(titlesOf(controller_.songProxiesForSelectedPlayableSongs()),
              (Strings{"Love of My Life", "Bohemian Rhapsody"}));

    // What no longer exists is no longer selected; the rest stays.
    auto docs = library_.retriever.retrieveSongsForProxy(
        *proxy("queen", "a night at the opera", "love of my life"));
    // Every stored document that matches is deleted, as the same song can be held more than once
    // and a remaining copy would keep it in the column. The merge deletes documents, so each song
    // is first looked up by its ID.
    for (const auto& s : docs) {
        auto doc = library_.merge->documentWithID(*s->songID());
        library_.merge->deleteDocument(*doc);
    }
    controller_.reloadBrowser();
    EXPECT_EQ(controller_.selectedAlbumName(), "a night at the opera");
    EXPECT_EQ(controller_.songProxyOfExactSelectedSong(), nullptr);
    // Only the song level is lost: the path shrinks from 3 to 2 and the album stays selected.
    EXPECT_EQ(controller_.selectionIndexPathLength(), 2);
}

TEST_F(WNBrowserViewControllerTest, AnEmptyLibraryShowsThreeEmptyColumns) {
    // A separate library, browser and controller are needed because SetUp() has already filled the
    // fixture's own. The speaker is shared, and nothing has been sent to it yet.
    wntest::Library empty;
    WNBrowser browser;
    WNBrowserViewController controller(browser, speaker_);
    // Before the database exists nothing is read.
    WNDataRetriever noDatabase;
    controller.setDataRetriever(&noDatabase);
    EXPECT_EQ(browser.column(0)->model()->rowCount(), 0);
    // The same controller must accept a new retriever in place of the first. It also matters at
    // the end: noDatabase is declared after the controller and so is destroyed before it.
    controller.setDataRetriever(&empty.retriever);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(browser.column(c)->model()->rowCount(), 0);
    EXPECT_TRUE(controller.songProxiesForSelectedPlayableSongs().empty());
    // A double click with nothing to play must not send an empty playlist.
    controller.browserReceivedDoubleClick();
    EXPECT_TRUE(speaker_.playlists.empty());
}

TEST_F(WNBrowserViewControllerTest, DoubleClickSendsThePlaylistToTheSelectedSpeaker) {
    // The test clicks at cell positions, so the browser is shown to have its columns laid out
    // first.
    browser_.show();
    click("ABBA", "Arrival");
    WNBrowserColumn* songs = browser_.column(2);
    // Row 2 is the third of the album's ten songs, so eight are sent. visualRect() answers in
    // viewport coordinates, which is why the click goes to the viewport.
    QRect third = songs->visualRect(songs->model()->index(2, 0));
    UiHarness::doubleClick(songs->viewport(), third.center());
    // Stops the test unless exactly one playlist arrived, since back() on an empty list below
    // would be undefined.
    ASSERT_EQ(speaker_.playlists.size(), 1u);
    EXPECT_EQ(speaker_.lastTitles().size(), 8u);
    EXPECT_EQ(speaker_.lastTitles().front(), "My Love, My Life");
    EXPECT_EQ(
        speaker_.playlists.back().front()->proxyDictionary(),
        (nlohmann::json{{"artist", "abba"}, {"album", "arrival"}, {"title", "my love, my life"}}));

    // An artist only: every song of the artist, album by album.
    WNBrowserColumn* artists = browser_.column(0);
    QRect queen = artists->visualRect(artists->model()->index(rowOf(0, "Queen"), 0));
    UiHarness::doubleClick(artists->viewport(), queen.center());
    // The double click on an artist replaces the three-level selection left by the song, so the
    // path falls back to 1.
    EXPECT_EQ(controller_.selectionIndexPathLength(), 1);
    EXPECT_EQ(speaker_.lastTitles(),
              (Strings{"You're My Best Friend", "Love of My Life", "Bohemian Rhapsody",
                       "We Will Rock You", "We Are the Champions"}));
}

TEST_F(WNBrowserViewControllerTest, KeysMoveBetweenColumnsAndReturnPlays) {
    // hasFocus() is true only in an active window, so the test ends here if the browser cannot be
    // activated.
    ASSERT_TRUE(UiHarness::showAndActivate(&browser_));
    click("Queen");
    browser_.column(0)->setFocus();
    // Right moves the focus to the next column and also selects its first row, here the first
    // album.
    QTest::keyClick(browser_.column(0), Qt::Key_Right);
    EXPECT_EQ(controller_.selectedAlbumName(), "a night at the opera");
    EXPECT_TRUE(browser_.column(1)->hasFocus());
    QTest::keyClick(browser_.column(1), Qt::Key_Down);
    EXPECT_EQ(controller_.selectedAlbumName(), "news of the world");
    // Right selects the album's first song and Return plays from there, which gives both of its
    // songs. Left then only has to bring the focus back to the albums.
    QTest::keyClick(browser_.column(1), Qt::Key_Right);
    QTest::keyClick(browser_.column(2), Qt::Key_Return);
    EXPECT_EQ(speaker_.lastTitles(), (Strings{"We Will Rock You", "We Are the Champions"}));
    QTest::keyClick(browser_.column(2), Qt::Key_Left);
    EXPECT_TRUE(browser_.column(1)->hasFocus());
}

}  // namespace
