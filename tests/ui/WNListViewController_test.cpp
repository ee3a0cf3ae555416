// The song list: a new result keeps or clears the selection, what plays
// for a selection, selecting by names and by proxy in the order shown, the
// now-playing mark, right clicks and double clicks.
#include "ui/songlist/WNListViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>

#include "UiHarness.h"
#include "support/WNLibraryFixture.h"
#include "ui/WNImages.h"
#include "ui/songlist/WNTableView.h"

namespace {

using wntest::proxy;
using wntest::titlesOf;
using Strings = std::vector<std::string>;

// Runs a real song table and its list controller over a merged library that is filled afresh for
// each test, with a fake speaker that records the playlists it is given. A test hands a search
// result to the controller, selects by names, proxy, selection model or mouse, then reads back the
// shown titles, the selected row or the recorded playlists. Row numbers count in the order shown,
// so they change meaning after a sort or a new result and have to be read again.
class WNListViewControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        library_.fill();
        table_.resize(800, 500);
        controller_.setDataRetriever(&library_.retriever);
    }
    std::vector<std::shared_ptr<Song>> search(const std::string& text) {
        return WNLibrarySearch::songsMatching(*library_.merge, text);
    }
    // Shown titles, in the order shown.
    Strings shownTitles() const {
        Strings out;
        auto* model = table_.model();
        for (int r = 0; r < model->rowCount(); ++r)
            out.push_back(model->index(r, 0).data().toString().toStdString());
        return out;
    }
    std::string selectedTitle() {
        int row = controller_.selectedRow();
        return row < 0 ? "<none>" : shownTitles()[static_cast<size_t>(row)];
    }
    void selectShownRow(int row) {
        // ClearAndSelect with Rows replaces an earlier selection by this whole row, and the
        // current index moves with it.
        table_.selectionModel()->setCurrentIndex(
            table_.model()->index(row, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // The event goes straight to the viewport because visualRect answers in viewport coordinates.
    // The row has to be scrolled into view, or the rectangle does not lie on a visible cell.
    void rightClick(int row) {
        QRect rect = table_.visualRect(table_.model()->index(row, 1));
        QContextMenuEvent event(QContextMenuEvent::Mouse, rect.center(),
                                table_.viewport()->mapToGlobal(rect.center()));
        QApplication::sendEvent(table_.viewport(), &event);
    }

    wntest::Library library_;
    wntest::FakeSpeaker speaker_;
    WNTableView table_;
    // Stays below the table and the speaker: members are built in declaration order, and this
    // initialiser needs both of them.
    WNListViewController controller_{table_, speaker_};
};

TEST_F(WNListViewControllerTest, ANewResultKeepsTheSelectedSongOnlyWhileItHoldsIt) {
    controller_.setSongs(search("queen"));
    controller_.selectArtist("QUEEN", "a night at the opera", "LOVE OF MY LIFE");
    EXPECT_EQ(selectedTitle(), "Love of My Life");
    // This result still holds the selected song, though its row may differ, so the selection has
    // to follow the song and not the row number.
    controller_.setSongs(search("love"));
    EXPECT_EQ(selectedTitle(), "Love of My Life");
    controller_.setSongs(search("abba"));
    EXPECT_EQ(controller_.selectedRow(), -1);
    EXPECT_TRUE(table_.selectionModel()->selectedRows().isEmpty());
}

TEST_F(WNListViewControllerTest, PlayStartsAtTheSelectedRowInTheOrderShown) {
    controller_.setSongs(search("abba"));
    ASSERT_EQ(shownTitles().size(), 11u);
    // With no row selected the controller answers for the whole result: all 11 songs to play, and
    // the first one shown as the selection's proxy.
    EXPECT_EQ(controller_.songProxiesForSelectedPlayableSongs().size(), 11u);
    EXPECT_EQ(controller_.songProxyForSelection()->title(), "When I Kissed the Teacher");
    selectShownRow(4);
    // Playing runs from the selected row to the end without wrapping round: row 4 of 11 leaves
    // rows 4 to 10, which are 7 songs.
    EXPECT_EQ(titlesOf(controller_.songProxiesForSelectedPlayableSongs()),
              (Strings{"Knowing Me, Knowing You", "Money, Money, Money", "That's Me",
                       "Why Did It Have to Be Me?", "Tiger", "Arrival", "Waterloo"}));

    // Sorted by title descending: the row shown is the row that counts.
    table_.sortByColumn(WNSongTableModel::kTitle, Qt::DescendingOrder);
    EXPECT_EQ(shownTitles().front(), "Why Did It Have to Be Me?");
    controller_.selectSong(*proxy("abba", "arrival", "tiger"));
    EXPECT_EQ(selectedTitle(), "Tiger");
    EXPECT_EQ(titlesOf(controller_.songProxiesForSelectedPlayableSongs()).front(), "Tiger");
    // The expected count is computed from the row, since the sort decides where Tiger lands.
    EXPECT_EQ(controller_.songProxiesForSelectedPlayableSongs().size(),
              shownTitles().size() - static_cast<size_t>(controller_.selectedRow()));

    // An empty result has no first row to fall back on, so the list is empty and the proxy null.
    controller_.setSongs({});
    EXPECT_TRUE(controller_.songProxiesForSelectedPlayableSongs().empty());
    EXPECT_EQ(controller_.songProxyForSelection(), nullptr);
}

TEST_F(WNListViewControllerTest, AProxySelectsItsSongTheArtistsFirstOrNothingNew) {
    controller_.setSongs(search(""));
    // Artist and album match here in any letter case, but the title has to be spelled as stored.
    // This is stricter than selectArtist and selectSong, which the tests above call with titles in
    // another case.
    controller_.selectSongsForSongProxy(
        proxy("queen", "news of the world", "We Are the Champions"));
    EXPECT_EQ(selectedTitle(), "We Are the Champions");
    // A title differing only in case leaves the selection as it was.
    controller_.selectSongsForSongProxy(proxy("queen", "news of the world", "we will rock you"));
    EXPECT_EQ(selectedTitle(), "We Are the Champions");
    // Artist only: its first song in album and track order; album only: its first track.
    controller_.selectSongsForSongProxy(proxy("Queen"));
    EXPECT_EQ(selectedTitle(), "You're My Best Friend");
    controller_.selectSongsForSongProxy(proxy("abba", "arrival"));
    EXPECT_EQ(selectedTitle(), "When I Kissed the Teacher");
    // A proxy without an artist asks for nothing and keeps the selection, whereas an artist that
    // is not found, as in the next call, clears it.
    controller_.selectSongsForSongProxy(proxy(std::nullopt));
    EXPECT_EQ(selectedTitle(), "When I Kissed the Teacher");
    controller_.selectSongsForSongProxy(proxy("nobody"));
    EXPECT_EQ(controller_.selectedRow(), -1);
    // A song of the library that the result does not show: no selection.
    controller_.setSongs(search("abba"));
    controller_.selectSongsForSongProxy(proxy("queen"));
    EXPECT_EQ(controller_.selectedRow(), -1);
}

TEST_F(WNListViewControllerTest, APeerSongWithoutNamesIsShownAndSelectedByItsFallbacks) {
    controller_.setSongs(search(""));
    Strings titles = shownTitles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Unknown Title"), titles.end());
    auto nameless = Song::song();  // what a peer's document without names becomes
    // A song with no names at all does not match the rows that show fallback names.
    controller_.selectSong(*nameless);
    EXPECT_EQ(controller_.selectedRow(), -1);
    // A missing artist does find the nameless artist's song once album and title are given. Its
    // proxy then carries the lower-case fallback "unknown artist" as its key.
    controller_.selectArtist(std::nullopt, "lost tapes", "untitled jam");
    EXPECT_EQ(selectedTitle(), "Untitled Jam");
    auto playable = controller_.songProxiesForSelectedPlayableSongs();
    EXPECT_EQ(playable.front()->proxyDictionary(), (nlohmann::json{{"artist", "unknown artist"},
                                                                   {"album", "lost tapes"},
                                                                   {"title", "untitled jam"}}));
    // And it keeps its selection across a new result.
    controller_.setSongs(search("untitled"));
    EXPECT_EQ(selectedTitle(), "Untitled Jam");
}

TEST_F(WNListViewControllerTest, OnlyTheSongPlayingOnTheSelectedSpeakerIsMarked) {
    controller_.setSongs(search("queen"));
    speaker_.playing = proxy("QUEEN", "A NIGHT AT THE OPERA", "bohemian rhapsody");
    // The fake's field is assigned directly, so the table is refreshed by hand before the marks
    // are read.
    controller_.refreshTableView();
    QPixmap playing = WNImages::named("currentlyPlaying_19x19.png");
    QPixmap clear = WNImages::named("Clear_16x16.png");
    int marked = 0;
    for (int row = 0; row < table_.model()->rowCount(); ++row) {
        QPixmap image = table_.model()->index(row, 0).data(Qt::DecorationRole).value<QPixmap>();
        // Cache keys are equal only for copies of one pixmap, so this relies on the model and the
        // test getting the same shared image by name. Equal pixels loaded twice would not match.
        if (image.cacheKey() == playing.cacheKey()) {
            ++marked;
            EXPECT_EQ(shownTitles()[static_cast<size_t>(row)], "Bohemian Rhapsody");
        } else {
            EXPECT_EQ(image.cacheKey(), clear.cacheKey()) << row;
        }
    }
    // Without this count the loop would also pass with no row marked.
    EXPECT_EQ(marked, 1);
}

TEST_F(WNListViewControllerTest, UnselectedRowsUseTheDarkGreyText) {
    EXPECT_EQ(table_.palette().color(QPalette::Text), QColor(15, 15, 15));
}

TEST_F(WNListViewControllerTest, RightClickSelectsAnUnselectedRowAloneAndKeepsASelectedGroup) {
    QMenu menu;
    table_.setMenu(&menu);
    table_.show();
    controller_.setSongs(search("abba"));
    selectShownRow(1);
    rightClick(3);
    EXPECT_EQ(table_.selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(controller_.selectedRow(), 3);
    // The menu has to open without blocking: sendEvent returns only when the handler does, so a
    // menu run modally would hold the test inside rightClick.
    EXPECT_TRUE(menu.isVisible());
    menu.hide();

    // Select without Clear adds row 5 to row 3, giving the group of two that the next right click
    // must leave alone.
    table_.selectionModel()->select(table_.model()->index(5, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(table_.selectionModel()->selectedRows().size(), 2);
    rightClick(5);
    EXPECT_EQ(table_.selectionModel()->selectedRows().size(), 2);
    menu.hide();
}

TEST_F(WNListViewControllerTest, DoubleClickPlaysFromThatRowOnTheSelectedSpeaker) {
    table_.show();
    controller_.setSongs(search("queen"));
    ASSERT_EQ(shownTitles().size(), 6u);
    QRect row = table_.visualRect(table_.model()->index(3, 1));
    UiHarness::doubleClick(table_.viewport(), row.center());
    ASSERT_EQ(speaker_.playlists.size(), 1u);
    // Row 3 of 6 starts the playlist, so rows 3 to 5 are played and the three rows above are left
    // out.
    EXPECT_EQ(speaker_.lastTitles(),
              (Strings{"Bohemian Rhapsody", "We Will Rock You", "We Are the Champions"}));
}

}  // namespace
