// The window's view modes and search over a merged library: a search lists
// only matching songs in order, a stale result is dropped, the mode buttons
// carry the selection across views, and a change of the library reloads
// the view of the stored mode; the cover grid's mode shows the back control.
#include "ui/views/WNCollectionViews.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest/QTest>

#include "UiHarness.h"
#include "platform/Preferences.h"
#include "support/WNLibraryFixture.h"
#include "ui/WNQtUserInterface.h"
#include "ui/WNWindowControl.h"
#include "ui/browser/WNBrowser.h"
#include "ui/browser/WNBrowserColumnModel.h"
#include "ui/browser/WNBrowserViewController.h"
#include "ui/controls/WNImageButton.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/controls/WNSpinner.h"
#include "ui/cover/WNCoverImageListModel.h"
#include "ui/cover/WNCoverImageViewController.h"
#include "ui/cover/WNCoverSource.h"
#include "ui/grid/KRImageView.h"
#include "ui/songlist/WNListViewController.h"
#include "ui/songlist/WNTableView.h"
#include "ui/window/WNWindow.h"

namespace {

using wntest::proxy;
using Strings = std::vector<std::string>;
using json = nlohmann::json;

// Gives each test a real window and its views over a filled library. Members are built in
// declaration order, and views_ comes last because it is constructed from window_ and speaker_,
// captures this to reach library_ and calls menuSources(). The stored mode is a number that also
// picks the mode button: 0 for the cover grid, 1 for the browser, 2 for the song list.
class WNCollectionViewsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The standard preferences outlive the fixture, so the mode is set here for a known start
        // and removed again in TearDown().
        platform::Preferences::standard().set("mainWindowViewMode", 1);
        library_.fill();
        views_.setDataRetriever(&library_.retriever);
        window_.resize(960, 640);
        window_.show();
        // Puts the window on the browser page, from which the tests set out.
        views_.viewModes().switchToViewModeWithTag(kWNBrowserViewMode, true, nullptr);
    }
    // Runs even when a failed ASSERT has ended the test body, so the stored mode does not leak
    // into the next test.
    void TearDown() override { platform::Preferences::standard().remove("mainWindowViewMode"); }

    // Called while views_ is being constructed, so it may use only members declared before it.
    // Sources other than the retriever keep their defaults.
    WNSongContextMenuController::Sources menuSources() {
        WNSongContextMenuController::Sources sources;
        sources.dataRetriever = &library_.retriever;
        return sources;
    }
    // Shown rows of the song list as "artist|album|track|title".
    Strings listRows() {
        // Joining four cells into one string lets a test compare order and content at once, for
        // example "ABBA|Arrival|2|Dancing Queen".
        Strings out;
        auto* model = views_.songTable().model();
        for (int r = 0; r < model->rowCount(); ++r) {
            auto cell = [&](int c) { return model->index(r, c).data().toString().toStdString(); };
            out.push_back(cell(WNSongTableModel::kArtist) + "|" + cell(WNSongTableModel::kAlbum) +
                          "|" + cell(WNSongTableModel::kTrack) + "|" +
                          cell(WNSongTableModel::kTitle));
        }
        return out;
    }
    void type(const QString& text) {
        QLineEdit* field = window_.searchField();
        field->setFocus();
        // Selecting the old text first makes the typed keys replace it. Key events count as an
        // edit by the user, which setText() does not report as such.
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    bool waitForList(size_t rows) {
        // Results arrive through the event loop, so it has to run until both conditions hold. The
        // page is checked too, because the list can be filled behind another page. The row count
        // proves a new result only if it differs from the count before.
        return UiHarness::runQtUntil([&] {
            return window_.tabView()->currentIndex() == WNWindow::kSongListPage &&
                   listRows().size() == rows;
        });
    }

    wntest::Library library_;
    wntest::FakeSpeaker speaker_;
    WNWindow window_;
    // The function hands out the merged database as a shared pointer to its base type each time it
    // is asked.
    WNCollectionViews views_{window_, speaker_,
                             [this] { return std::shared_ptr<ODBDatabase>(library_.merge); },
                             menuSources()};
};

TEST_F(WNCollectionViewsTest, TypingQueenListsOnlyMatchingSongsByArtistAlbumAndTrack) {
    EXPECT_EQ(window_.tabView()->currentIndex(), WNWindow::kBrowserPage);
    // Mixed letter case must not matter. The first row matches by its title, the other five by
    // their artist.
    type("QuEeN");
    ASSERT_TRUE(waitForList(6));
    // Tracks are ordered as numbers: 4, 9, 11. Ordered as text, 11 would come before 4.
    EXPECT_EQ(listRows(), (Strings{"ABBA|Arrival|2|Dancing Queen",
                                   "Queen|A Night at the Opera|4|You're My Best Friend",
                                   "Queen|A Night at the Opera|9|Love of My Life",
                                   "Queen|A Night at the Opera|11|Bohemian Rhapsody",
                                   "Queen|News of the World|1|We Will Rock You",
                                   "Queen|News of the World|2|We Are the Champions"}));
    // Typing a search changes the mode as a click on the list button would: the stored number and
    // both button images follow.
    EXPECT_EQ(platform::Preferences::standard().integerForKey("mainWindowViewMode"), 2);
    EXPECT_EQ(window_.viewModeButton(2)->shownImageName(), "TableView-selected.png");
    EXPECT_EQ(window_.viewModeButton(1)->shownImageName(), "ColumnView.png");
}

TEST_F(WNCollectionViewsTest, AStaleResultIsDroppedAndTheFieldsTextWins) {
    window_.searchField()->setText("queen");
    // Both searches finish while the field holds "queen": only that one shows.
    views_.viewModes().searchForString("abba");
    // Each result is held against the field's text when it arrives, so the "abba" one is dropped
    // whichever of the two finishes first.
    views_.viewModes().searchForString("queen");
    ASSERT_TRUE(waitForList(6));
    // The drop counter is the only sign that the unwanted result has come in. Without waiting for
    // it, the list could be checked too early and pass for the wrong reason.
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return views_.viewModes().searchesDropped() == 1; }));
    EXPECT_EQ(listRows().front(), "ABBA|Arrival|2|Dancing Queen");
    // A result for an older text after the list shows the newer one.
    views_.viewModes().searchForString("waterloo");
    // The field still holds "queen", so this result is the second to be dropped and the six rows
    // stay.
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return views_.viewModes().searchesDropped() == 2; }));
    EXPECT_EQ(listRows().size(), 6u);
}

TEST_F(WNCollectionViewsTest, BrowserToListToBrowserKeepsTheArtist) {
    auto& browser = views_.browserController();
    // Only an artist is selected here. The list can select nothing but a song, so the way back
    // below ends with an album and a song selected as well.
    browser.selectSongsForSongProxy(proxy("queen"));
    ASSERT_EQ(browser.selectedArtistName(), "queen");
    window_.searchField()->setText("leftover");

    QTest::mouseClick(window_.viewModeButton(2), Qt::LeftButton);
    EXPECT_TRUE(window_.searchField()->text().isEmpty());  // the button empties the search
    // All 21 songs are listed, which shows that "leftover" was not searched for.
    ASSERT_TRUE(waitForList(21));
    // The list selects the artist's first song once its songs are there.
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return views_.listController().selectedRow() >= 0; }));
    auto selected = views_.listController().songProxyForSelection();
    // The list gives the artist in its stored letter case, while the browser reports the
    // lower-case key "queen" for the same artist.
    EXPECT_EQ(selected->artist(), "Queen");
    EXPECT_EQ(selected->title(), "You're My Best Friend");

    QTest::mouseClick(window_.viewModeButton(1), Qt::LeftButton);
    // No waiting is needed on the way back: the browser shows its page and the selection within
    // the click.
    EXPECT_EQ(window_.tabView()->currentIndex(), WNWindow::kBrowserPage);
    EXPECT_EQ(browser.selectedArtistName(), "queen");
    EXPECT_EQ(browser.selectedAlbumName(), "a night at the opera");
    EXPECT_EQ(browser.songProxyOfExactSelectedSong()->title(), "You're My Best Friend");
    EXPECT_EQ(window_.viewModeButton(1)->shownImageName(), "ColumnView-selected.png");
    EXPECT_EQ(views_.viewModes().selectedCollectionViewController(), &browser);
}

TEST_F(WNCollectionViewsTest, ALibraryChangeReloadsTheStoredModesViewKeepingItsSelection) {
    auto& browser = views_.browserController();
    browser.selectSongsForSongProxy(proxy("abba", "arrival", "tiger"));
    // A digit sorts before every artist in the filled library, so the new one takes row 0 and
    // pushes the selected artist down.
    library_.add("0 Band", "First", "One", 1, wntest::kPeerID);
    views_.viewModes().reloadViewOfViewMode(kWNBrowserViewMode);
    EXPECT_EQ(views_.browser().column(0)->model()->index(0, 0).data().toString(), "0 Band");
    EXPECT_EQ(browser.songProxyOfExactSelectedSong()->title(), "Tiger");
    // Another mode's reload does nothing here.
    views_.viewModes().reloadViewOfViewMode(kWNSongListViewMode);

    type("queen");
    ASSERT_TRUE(waitForList(6));
    // The list takes lower-case names here, although its rows show the stored letter case.
    views_.listController().selectArtist("queen", "news of the world", "we will rock you");
    // "Innuendo" sorts between the two Queen albums already listed, so the selected song moves
    // from row 4 to row 5. The selection has to follow the song, not the row.
    library_.add("Queen", "Innuendo", "The Show Must Go On", 12, wntest::kPeerID);
    views_.viewModes().reloadViewOfViewMode(kWNSongListViewMode);
    // The reload searches again with the field's text: the six matches and the new Queen song make
    // seven, while "0 Band" stays out.
    ASSERT_TRUE(waitForList(7));
    EXPECT_EQ(views_.listController().songProxyForSelection()->title(), "We Will Rock You");
}

TEST_F(WNCollectionViewsTest, BehindTheStartPageASearchFillsTheListAndTheStartPageStays) {
    window_.showStartPage();
    // Behind the start page no view counts as the selected one, so callers must expect null.
    EXPECT_EQ(views_.viewModes().selectedCollectionViewController(), nullptr);
    // The mode is stored by hand because a reload acts only for the mode that is stored, and the
    // fixture has set the browser's.
    platform::Preferences::standard().set("mainWindowViewMode", 2);
    views_.viewModes().reloadViewOfViewMode(kWNSongListViewMode);
    // waitForList() would not do here, since it also asks for the song list page, and that page
    // must not come up.
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return listRows().size() == 21; }));
    EXPECT_EQ(window_.tabView()->currentIndex(), WNWindow::kStartPage);
}

// No cover is known: every cell shows the default cover.
class NoCovers final : public WNCoverSource {
  public:
    QImage artworkForArtist(const std::string&, const std::optional<std::string>&, const QSizeF&,
                            bool) override {
        // A null image is the answer for an artist without a cover.
        return {};
    }
};

TEST_F(WNCollectionViewsTest, TheCoverGridModeShowsTheBrowsersArtistAndTheBackControl) {
    NoCovers covers;
    WNCoverImageViewController& grid = views_.addCoverGrid(covers);
    QToolButton* back = window_.backButton();
    EXPECT_FALSE(back->isVisible());
    // An album of ABBA selected in the browser.
    views_.browserController().selectSongsForSongProxy(proxy("abba", "waterloo"));

    QTest::mouseClick(window_.viewModeButton(0), Qt::LeftButton);
    EXPECT_EQ(window_.tabView()->currentIndex(), WNWindow::kCoverGridPage);
    EXPECT_EQ(platform::Preferences::standard().integerForKey("mainWindowViewMode"), 0);
    EXPECT_EQ(window_.viewModeButton(0)->shownImageName(), "IconView-selected.png");
    EXPECT_EQ(views_.viewModes().selectedCollectionViewController(), &grid);
    auto selected = grid.selectedObjects();
    // Stops the test before first() is called on a list that may be empty.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().data().toString(), "ABBA");
    // Two separate states: the control is visible as long as the grid is shown, but enabled only
    // below the top level.
    EXPECT_TRUE(back->isVisible());
    EXPECT_FALSE(back->isEnabled());

    // Down to ABBA's albums: the back control works and names the artist.
    grid.imageViewDidDoubleClickObjects(grid.imageView(), selected);
    EXPECT_TRUE(back->isEnabled());
    EXPECT_EQ(window_.viewedArtistLabel()->text(), "ABBA");
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_FALSE(grid.canGoBack());
    EXPECT_FALSE(back->isEnabled());
    EXPECT_EQ(window_.viewedArtistLabel()->text(), "");
    // Going back selects the artist whose albums were open, so the user does not lose the place.
    EXPECT_EQ(grid.songProxyForSelection()->artist(), "ABBA");

    // A library change reloads the grid while it is the stored mode.
    library_.add("0 Band", "First", "One", 1, wntest::kPeerID);
    // The click on button 0 stored the grid's mode, which is what lets this reload take effect.
    views_.viewModes().reloadViewOfViewMode(kWNCoverGridViewMode);
    EXPECT_EQ(grid.model().items().front().artist(), "0 Band");

    // The browser takes the artist over; the back control goes.
    QTest::mouseClick(window_.viewModeButton(1), Qt::LeftButton);
    EXPECT_FALSE(back->isVisible());
    // The grid gave "ABBA" as stored; the browser matches it without regard to letter case and
    // reports its key.
    EXPECT_EQ(views_.browserController().selectedArtistName(), "abba");
}

// The one song menu on every view; a right click selects what it names.
TEST_F(WNCollectionViewsTest, ARightClickInEachViewSelectsWhatItHitsAndOpensTheSongMenu) {
    QMenu* menu = views_.contextMenu().menu();
    // Sends the context menu event alone, without a mouse press, so whatever gets selected is
    // selected by handling that event. Delivery is immediate and the result can be checked on the
    // next line.
    auto rightClick = [&](QWidget* widget, QPoint at) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &event);
    };
    // Reads the first entry as the menu's title and hides the menu, so that the next check can
    // only see a menu opened afterwards. value(0) gives null for a menu without entries, which
    // yields an empty title and not a crash.
    auto titleLine = [&] {
        EXPECT_TRUE(menu->isVisible());
        QString title = menu->actions().value(0) ? menu->actions()[0]->text() : QString();
        menu->hide();
        return title.toStdString();
    };

    // The browser, a song selected in the third column.
    auto& browser = views_.browserController();
    browser.selectSongsForSongProxy(proxy("queen", "a night at the opera", "Love of My Life"));
    ASSERT_EQ(browser.selectionIndexPathLength(), 3);
    // Finds the row by its lower-case key, not by its shown text, and returns the cell's centre in
    // viewport coordinates, which is where the event is sent.
    auto cellCentre = [&](int column, const char* key) {
        WNBrowserColumn* view = views_.browser().column(column);
        int row = static_cast<WNBrowserColumnModel*>(view->model())->rowForKey(key);
        return view->visualRect(view->model()->index(row, 0)).center();
    };
    // The album row, already selected: the song goes, the menu names the album.
    rightClick(views_.browser().column(1)->viewport(), cellCentre(1, "a night at the opera"));
    // The clicked column becomes the end of the path, so 3 falls to 2. The menu title joins the
    // keys of what is left with " - ".
    EXPECT_EQ(browser.selectionIndexPathLength(), 2);
    EXPECT_EQ(titleLine(), "queen - a night at the opera");
    // Restores the full path, so that the click on the artist has both an album and a song to
    // clear.
    browser.selectSongsForSongProxy(proxy("queen", "a night at the opera", "Love of My Life"));
    // The artist row, already selected: album and song go.
    rightClick(views_.browser().column(0)->viewport(), cellCentre(0, "queen"));
    EXPECT_EQ(browser.selectedArtistName(), "queen");
    EXPECT_EQ(browser.selectionIndexPathLength(), 1);
    EXPECT_EQ(titleLine(), "queen");
    // Another artist: selected, its albums shown, none selected.
    rightClick(views_.browser().column(0)->viewport(), cellCentre(0, "abba"));
    EXPECT_EQ(browser.selectedArtistName(), "abba");
    EXPECT_EQ(browser.selectionIndexPathLength(), 1);
    EXPECT_EQ(views_.browser().column(1)->model()->rowCount(), 2);
    EXPECT_EQ(titleLine(), "abba");

    // The cover grid: the press selects the cover under the mouse, the menu
    // names it; empty space opens nothing.
    NoCovers covers;
    WNCoverImageViewController& grid = views_.addCoverGrid(covers);
    views_.browserController().selectSongsForSongProxy(proxy("queen"));
    QTest::mouseClick(window_.viewModeButton(0), Qt::LeftButton);
    ASSERT_EQ(window_.tabView()->currentIndex(), WNWindow::kCoverGridPage);
    KRImageView& view = grid.imageView();
    // The row is searched by its shown text, so the test does not depend on the cover's place in
    // the grid. It stays at -1 if there is no such cover, and the ASSERT below then ends the test.
    int abba = -1;
    for (int r = 0; r < grid.model().rowCount(); ++r)
        if (grid.model().index(r, 0).data().toString() == "ABBA") abba = r;
    ASSERT_GE(abba, 0);
    QPoint centre = view.rectForImageObjectWithIndex(abba).center().toPoint();
    // Goes through the whole sequence of a right click: press, context menu event, release.
    QTest::mousePress(&view, Qt::RightButton, Qt::NoModifier, centre);
    rightClick(&view, centre);
    QTest::mouseRelease(&view, Qt::RightButton, Qt::NoModifier, centre);
    ASSERT_EQ(grid.selectedObjects().size(), 1);
    EXPECT_EQ(grid.selectedObjects().first().data().toString(), "ABBA");
    EXPECT_EQ(titleLine(), "ABBA");
    // The menu alone (the menu key) selects the cover too.
    int queen = abba == 0 ? 1 : 0;
    rightClick(&view, view.rectForImageObjectWithIndex(queen).center().toPoint());
    EXPECT_EQ(grid.selectedObjects().first().row(), queen);
    // The expected title is read from the grid's new selection, so it holds whichever artist that
    // row shows.
    EXPECT_EQ(titleLine(), grid.selectedObjects().first().data().toString().toStdString());
    QPoint empty(view.width() - 2, view.height() - 2);
    // Makes sure that the point near the lower right corner really lies outside every cover;
    // otherwise the check for no menu would mean nothing.
    ASSERT_FALSE(view.itemAtPoint(empty).isValid());
    rightClick(&view, empty);
    EXPECT_FALSE(menu->isVisible());
}

// What the core tells the window once its own speaker is found, and what
// the play button plays.
TEST_F(WNCollectionViewsTest, TheOwnSpeakerEndsTheStartPageWithTheStoredModesView) {
    WNQtUserInterface ui(window_);
    ui.setCollectionViews(&views_);
    window_.searchField()->setText("leftover");
    window_.showStartPage();
    ASSERT_TRUE(window_.startPageSpinner()->isAnimating());

    // The proxy given with the mode becomes the selection of the view that is shown. The spinner
    // is stopped by a call of its own, so both calls are needed to leave the start page fully.
    ui.showViewMode(kWNBrowserViewMode, proxy("queen", "news of the world"));
    ui.stopStartPageSpinner();
    EXPECT_EQ(window_.tabView()->currentIndex(), WNWindow::kBrowserPage);
    EXPECT_FALSE(window_.startPageSpinner()->isAnimating());
    EXPECT_TRUE(window_.searchField()->text().isEmpty());
    auto& browser = views_.browserController();
    EXPECT_EQ(browser.selectedArtistName(), "queen");
    EXPECT_EQ(browser.selectedAlbumName(), "news of the world");
    // Play on an idle speaker takes the selection of the stored mode's view.
    auto titles = [](const std::vector<std::shared_ptr<Song>>& songs) {
        Strings out;
        for (const auto& s : songs) out.push_back(s->title().value_or("<none>"));
        return out;
    };
    // The mode passed in decides which view is asked. An album without a song gives all its songs.
    EXPECT_EQ(titles(ui.songProxiesForSelectedPlayableSongs(kWNBrowserViewMode)),
              (Strings{"We Will Rock You", "We Are the Champions"}));
    EXPECT_TRUE(ui.songProxiesForSelectedPlayableSongs(kWNCoverGridViewMode).empty())
        << "no grid here";
    // A number that belongs to no mode gives an empty list, just like a mode whose view was not
    // added.
    EXPECT_TRUE(ui.songProxiesForSelectedPlayableSongs(7).empty());

    // The song list as the stored mode lists every song.
    ui.showViewMode(kWNSongListViewMode, nullptr);
    ASSERT_TRUE(waitForList(21));
}

// The multi-host tests' driver works the widgets as the user's input does.
TEST_F(WNCollectionViewsTest, TheWindowDriverChoosesSelectsAndClicksAsTheUserWould) {
    // The control is constructed with the pipe's read end. Nothing is written to the pipe, since
    // the test calls runCommand() directly and gets the JSON answer back.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    WNWindowControl control(pipeFds[0], window_, views_);
    auto run = [&](const std::string& line) { return control.runCommand(line); };
    WNPopupButton* popup = window_.controlServicesPopup();
    // "Speakers:" already holds index 0, so "Office" becomes index 1, the number expected in
    // activated below.
    popup->addItem("Office");
    std::vector<int> activated;
    // QComboBox emits activated only for a choice by the user, not for setCurrentIndex().
    // Recording it shows that the driver really acts as the user would.
    QObject::connect(popup, qOverload<int>(&QComboBox::activated),
                     [&](int index) { activated.push_back(index); });

    // The heading is a disabled entry and is refused with its own error, different from the one
    // for a name that is not in the popup.
    EXPECT_EQ(run("select-speaker\tSpeakers:"), json({{"error", "that entry cannot be chosen"}}));
    EXPECT_EQ(run("select-speaker\tKitchen"), json({{"error", "no such speaker"}}));
    EXPECT_EQ(run("select-speaker\tOffice"), json({{"ok", true}}));
    // The two refused choices left no trace; only "Office" was activated, and once.
    EXPECT_EQ(activated, std::vector<int>{1});

    // Arguments are separated by tabs, so names may contain spaces. They are given as shown, and
    // the answer holds the lower-case keys.
    auto selected = run("select\tQueen\tNews of the World");
    EXPECT_EQ(selected["selection"], json({{"artist", "queen"}, {"album", "news of the world"}}));
    EXPECT_EQ(views_.browserController().selectedAlbumName(), "news of the world");

    QAbstractButton* play = window_.playPauseButton();
    int clicks = 0;
    QObject::connect(play, &QAbstractButton::clicked, [&] { ++clicks; });
    play->setEnabled(false);
    EXPECT_EQ(run("click\tplayPauseButton"), json({{"error", "the button is disabled"}}));
    play->setEnabled(true);
    EXPECT_EQ(run("click\tplayPauseButton"), json({{"ok", true}}));
    EXPECT_EQ(run("click\tnoSuchButton"), json({{"error", "no such button"}}));
    // Of the three click commands only the one on the enabled button counts; the disabled and the
    // unknown one must not press anything.
    EXPECT_EQ(clicks, 1);
    // An unknown command and a known one with an argument too many are both answered with an
    // error.
    EXPECT_TRUE(run("dance").contains("error"));
    EXPECT_TRUE(run("state\textra").contains("error"));

    window_.titleLabel()->setText("A440");
    auto state = run("state");
    // The state is read from the widgets, so it lists the disabled heading too and marks the entry
    // chosen above as selected.
    EXPECT_EQ(state["speakers"],
              json::array({{{"title", "Speakers:"}, {"enabled", false}, {"selected", false}},
                           {{"title", "Office"}, {"enabled", true}, {"selected", true}}}));
    EXPECT_EQ(state["title"], "A440");
    EXPECT_EQ(state["page"], "browserPage");
    EXPECT_EQ(state["playPauseButton"]["enabled"], true);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(WNCollectionViewsTest, TheOwnSpeakerShowsTheStoredModeInsteadOfTheStartPage) {
    NoCovers covers;
    // The grid has to be added before its mode is shown, as the views start without one.
    views_.addCoverGrid(covers);
    WNQtUserInterface ui(window_);
    ui.setCollectionViews(&views_);
    window_.showStartPage();
    ui.showViewMode(kWNCoverGridViewMode, proxy("Queen"));
    ui.stopStartPageSpinner();
    EXPECT_EQ(window_.tabView()->currentIndex(), WNWindow::kCoverGridPage);
    EXPECT_FALSE(window_.startPageSpinner()->isAnimating());
    // The artist passed with the mode is selected in the grid at once, and the back control comes
    // up just as after a click on the grid's button.
    EXPECT_EQ(views_.coverGridController()->songProxyForSelection()->artist(), "Queen");
    EXPECT_TRUE(window_.backButton()->isVisible());
}

}  // namespace
