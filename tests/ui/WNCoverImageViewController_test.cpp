// The cover grid over a merged library filled at test time and a fake cover
// source: the items of each level, going down to an artist's albums and
// back (selected and in view), playing, the selection questions of the
// window, a rebuild after a library change, and a stored cover that draws
// only the visible cells showing it.
#include "ui/cover/WNCoverImageViewController.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest/QTest>
#include <map>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "UiHarness.h"
#include "app/WNNotifications.h"
#include "platform/NotificationCenter.h"
#include "support/WNLibraryFixture.h"
#include "ui/cover/WNCoverImageCache.h"
#include "ui/cover/WNCoverImageCacheSource.h"
#include "ui/cover/WNCoverImageListModel.h"
#include "ui/cover/WNCoverSource.h"
#include "ui/grid/KRImageView.h"

namespace {

using wntest::proxy;
using wntest::titlesOf;
using Strings = std::vector<std::string>;

// Covers by "artist|album" (lower case, "" for no album); counts every
// request by the same key. Unknown covers answer a null image.
class FakeCovers final : public WNCoverSource {
  public:
    QImage artworkForArtist(const std::string& artist, const std::optional<std::string>& album,
                            const QSizeF& size, bool gloss) override {
        std::string key = QXUnicode::lowercase(artist) + "|" +
                          (album ? QXUnicode::lowercase(*album) : std::string());
        ++requests[key];
        lastSize = size;
        lastGloss = gloss;
        auto it = covers.find(key);
        return it == covers.end() ? QImage() : it->second;
    }
    // Stores a solid cover and announces it as the cache does.
    void arrive(const std::string& artist, const std::string& album, QColor colour) {
        QImage image(128, 128, QImage::Format_RGB32);
        image.fill(colour);
        covers[artist + "|" + album] = image;
        platform::NotificationCenter::defaultCenter().postNow(
            {kWNCoverImageCachedStoredImage, nullptr, {{"artist", artist}, {"album", album}}});
    }
    std::map<std::string, QImage> covers;
    std::map<std::string, int> requests;
    QSizeF lastSize;
    bool lastGloss = false;
};

// Records the regions the view paints.
class PaintSpy : public QObject {
  public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
    QRegion painted;
};

class WNCoverImageViewControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        library_.fill();
        area_.resize(1000, 400);
        area_.show();
    }
    // Adds artists "Zz Artist 01" ... so the grid scrolls (6 columns of 156).
    void addManyArtists(int count) {
        for (int i = 1; i <= count; ++i) {
            std::string name = QString("Zz Artist %1").arg(i, 2, 10, QChar('0')).toStdString();
            library_.add(name, "Debut", "Song", 1);
        }
    }
    void start() {
        controller_.setDataRetriever(&library_.retriever);
        UiHarness::runQtUntil([] { return false; }, 50);
    }
    Strings shown() const {
        Strings out;
        auto* model = view_->model();
        for (int r = 0; r < model->rowCount(); ++r)
            out.push_back(model->index(r, 0).data().toString().toStdString());
        return out;
    }
    int rowOf(const std::string& name) const {
        Strings names = shown();
        auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }
    QModelIndex item(const std::string& name) const {
        return view_->model()->index(rowOf(name), 0);
    }
    // A real double click on the named item's cover.
    void doubleClick(const std::string& name) {
        int row = rowOf(name);
        ASSERT_GE(row, 0) << name;
        view_->scrollObjectToVisible(view_->model()->index(row, 0));
        QPoint centre = view_->rectForImageObjectWithIndex(row).center().toPoint();
        UiHarness::doubleClick(view_, centre);
    }
    Strings selectedNames() const {
        Strings out;
        for (const auto& index : view_->selectedItems())
            out.push_back(index.data().toString().toStdString());
        return out;
    }
    bool isVisible(const std::string& name) { return view_->visibleObjects().contains(item(name)); }

    wntest::Library library_;
    wntest::FakeSpeaker speaker_;
    FakeCovers covers_;
    QScrollArea area_;
    KRImageView* view_ = [this] {
        auto* view = new KRImageView;
        area_.setWidget(view);
        return view;
    }();
    WNCoverImageViewController controller_{view_, speaker_, covers_};
};

TEST_F(WNCoverImageViewControllerTest, ArtistsThenAnArtistsAlbumsUnderStoredNames) {
    library_.add("The Empties", "", "Nothing at All", 1);
    std::vector<QString> infos;
    QObject::connect(&controller_, &WNCoverImageViewController::viewedArtistInfoChanged,
                     [&](const QString& info) { infos.push_back(info); });
    start();
    // Stored letter case and markup as they stand, in key order; the
    // artist the library holds no name for shows the fallback.
    EXPECT_EQ(shown(), (Strings{"<b>Bold</b> Band", "ABBA", "Björk", "Nameless", "Queen",
                                "Simon & Garfunkel", "The Empties", "Unknown Artist"}));
    EXPECT_FALSE(controller_.canGoBack());
    EXPECT_EQ(controller_.viewedArtistInfo(), "");

    doubleClick("Queen");
    EXPECT_EQ(shown(), (Strings{"A Night at the Opera", "News of the World"}));
    EXPECT_TRUE(controller_.canGoBack());
    EXPECT_EQ(controller_.viewedArtistInfo(), "Queen");
    EXPECT_EQ(infos, (std::vector<QString>{"Queen"}));
    EXPECT_TRUE(speaker_.playlists.empty());

    // An album without a name shows its artist; an artist without a stored
    // name still opens under its key.
    controller_.backButtonAction();
    doubleClick("The Empties");
    EXPECT_EQ(shown(), (Strings{"The Empties"}));
    controller_.backButtonAction();
    doubleClick("Unknown Artist");
    EXPECT_EQ(shown(), (Strings{"Lost Tapes"}));
    EXPECT_EQ(controller_.viewedArtist()->artistKey(), "unknown artist");
}

TEST_F(WNCoverImageViewControllerTest, DoubleClickOnAnAlbumOrReturnPlaysItsSongsInOrder) {
    start();
    doubleClick("Queen");
    doubleClick("A Night at the Opera");
    ASSERT_EQ(speaker_.playlists.size(), 1u);
    // Track order; the peer's copy of the same song once.
    EXPECT_EQ(speaker_.lastTitles(),
              (Strings{"You're My Best Friend", "Love of My Life", "Bohemian Rhapsody"}));
    EXPECT_EQ(shown(), (Strings{"A Night at the Opera", "News of the World"}));  // stays

    view_->selectObjects({item("News of the World")});
    view_->setFocus();
    QTest::keyClick(view_, Qt::Key_Return);
    ASSERT_EQ(speaker_.playlists.size(), 2u);
    EXPECT_EQ(speaker_.lastTitles(), (Strings{"We Will Rock You", "We Are the Champions"}));

    // Nothing selected: nothing happens.
    controller_.imageViewDidDoubleClickObjects(*view_, {});
    EXPECT_EQ(speaker_.playlists.size(), 2u);
    EXPECT_TRUE(controller_.canGoBack());
}

TEST_F(WNCoverImageViewControllerTest, BackSelectsTheArtistAndScrollsItIntoView) {
    addManyArtists(40);
    for (int i = 2; i <= 20; ++i)
        library_.add("Zz Artist 37", "Album " + std::to_string(i), "S", 1);
    start();
    QScrollBar* bar = area_.verticalScrollBar();
    EXPECT_EQ(bar->value(), 0);
    doubleClick("Zz Artist 37");
    // The albums start at the top, though they scroll too.
    EXPECT_EQ(shown().size(), 20u);
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(controller_.viewedArtistInfo(), "Zz Artist 37");

    controller_.backButtonAction();
    EXPECT_FALSE(controller_.canGoBack());
    EXPECT_EQ(controller_.viewedArtistInfo(), "");
    EXPECT_EQ(selectedNames(), Strings{"Zz Artist 37"});
    EXPECT_GT(bar->value(), 0);
    EXPECT_TRUE(isVisible("Zz Artist 37"));
    // Back at the artist level does nothing.
    int value = bar->value();
    controller_.backButtonAction();
    EXPECT_EQ(selectedNames(), Strings{"Zz Artist 37"});
    EXPECT_EQ(bar->value(), value);
}

TEST_F(WNCoverImageViewControllerTest, ARebuildKeepsTheLevelTheSelectionAndTheItemInView) {
    addManyArtists(40);
    start();
    controller_.selectSongsForSongProxy(proxy("zz artist 30"));
    ASSERT_TRUE(isVisible("Zz Artist 30"));
    int value = area_.verticalScrollBar()->value();
    ASSERT_GT(value, 0);
    // A peer's push adds an artist sorted before everything.
    library_.add("0 First", "One", "Song", 1, wntest::kPeerID);
    controller_.reloadImageView();
    EXPECT_EQ(shown().front(), "0 First");
    EXPECT_EQ(selectedNames(), Strings{"Zz Artist 30"});
    EXPECT_TRUE(isVisible("Zz Artist 30"));

    // At the album level the rebuild stays there.
    doubleClick("ABBA");
    view_->selectObjects({item("Waterloo")});
    library_.add("ABBA", "Voulez-Vous", "Chiquitita", 1);
    controller_.reloadImageView();
    EXPECT_EQ(shown(), (Strings{"Arrival", "Voulez-Vous", "Waterloo"}));
    EXPECT_EQ(selectedNames(), Strings{"Waterloo"});
    EXPECT_TRUE(controller_.canGoBack());
}

TEST_F(WNCoverImageViewControllerTest, AStoredCoverRedrawsOnlyTheVisibleCellsShowingIt) {
    addManyArtists(40);
    start();
    // Covers are asked at 128 x 128 with the gloss, only for drawn cells.
    EXPECT_EQ(covers_.lastSize, QSizeF(128, 128));
    EXPECT_TRUE(covers_.lastGloss);
    EXPECT_GT(covers_.requests["queen|"], 0);
    EXPECT_EQ(covers_.requests.count("zz artist 40|"), 0u);

    PaintSpy spy;
    view_->installEventFilter(&spy);
    covers_.requests.clear();
    covers_.arrive("queen", "", QColor(200, 30, 40));
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return !spy.painted.isEmpty(); }));
    QRect queen = view_->rectForItem(item("Queen")).toAlignedRect();
    EXPECT_EQ(spy.painted.boundingRect(), queen);
    EXPECT_EQ(covers_.requests, (std::map<std::string, int>{{"queen|", 1}}));
    // The cell now shows the stored cover.
    QRectF image = view_->imageRectForObjectRect(view_->rectForItem(item("Queen")));
    QImage drawn = UiHarness::grab(view_);
    EXPECT_TRUE(UiHarness::sameColour(drawn.pixel(image.center().toPoint()), qRgb(200, 30, 40)));

    // Out of view, another album, another artist: nothing is drawn again.
    spy.painted = QRegion();
    covers_.requests.clear();
    covers_.arrive("zz artist 40", "", Qt::green);
    covers_.arrive("queen", "news of the world", Qt::green);
    covers_.arrive("nobody", "", Qt::green);
    UiHarness::runQtUntil([] { return false; }, 100);
    EXPECT_TRUE(spy.painted.isEmpty());
    EXPECT_TRUE(covers_.requests.empty());

    // At the album level an artist's cover ("" album) draws no album cell;
    // the album's own cover draws its cell.
    doubleClick("Queen");
    UiHarness::runQtUntil([] { return false; }, 50);
    spy.painted = QRegion();
    covers_.arrive("queen", "", Qt::blue);
    UiHarness::runQtUntil([] { return false; }, 100);
    EXPECT_TRUE(spy.painted.isEmpty());
    covers_.arrive("queen", "news of the world", Qt::blue);
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return !spy.painted.isEmpty(); }));
    EXPECT_EQ(spy.painted.boundingRect(),
              view_->rectForItem(item("News of the World")).toAlignedRect());
    view_->removeEventFilter(&spy);
}

TEST_F(WNCoverImageViewControllerTest, SelectionQuestionsOfTheWindow) {
    start();
    // Play with nothing selected: the first artist's songs, then the first album's.
    EXPECT_EQ(controller_.songProxyForSelection(), nullptr);
    EXPECT_EQ(titlesOf(controller_.songProxiesForSelectedPlayableSongs()),
              Strings{"<a href=\"x\">Link</a>"});
    doubleClick("ABBA");
    EXPECT_EQ(controller_.songProxiesForSelectedPlayableSongs().size(), 10u);  // Arrival

    // A proxy from another view, in any case, returns to the artists.
    view_->selectObjects({item("Waterloo")});
    auto selection = controller_.songProxyForSelection();
    EXPECT_EQ(selection->artist(), "ABBA");
    EXPECT_EQ(selection->album(), "Waterloo");
    EXPECT_EQ(selection->title(), std::nullopt);
    controller_.selectSongsForSongProxy(proxy("QUEEN", "news of the world", "we will rock you"));
    EXPECT_FALSE(controller_.canGoBack());
    EXPECT_EQ(selectedNames(), Strings{"Queen"});
    selection = controller_.songProxyForSelection();
    EXPECT_EQ(selection->artist(), "Queen");
    EXPECT_EQ(selection->album(), std::nullopt);
    EXPECT_EQ(controller_.songProxiesForSelectedPlayableSongs().size(), 5u);

    // No proxy clears the selection and keeps the level; an unknown artist
    // selects nothing.
    doubleClick("Queen");
    view_->selectObjects({item("News of the World")});
    controller_.selectSongsForSongProxy(nullptr);
    EXPECT_TRUE(selectedNames().empty());
    EXPECT_TRUE(controller_.canGoBack());
    controller_.selectSongsForSongProxy(proxy("nobody"));
    EXPECT_FALSE(controller_.canGoBack());
    EXPECT_TRUE(selectedNames().empty());

    // Delete takes nothing out of the grid.
    int beeps = 0;
    view_->setBeepHookForTesting([&] { ++beeps; });
    view_->selectObjects({item("Queen")});
    view_->setFocus();
    QTest::keyClick(view_, Qt::Key_Delete);
    EXPECT_EQ(beeps, 1);
    EXPECT_GE(rowOf("Queen"), 0);
}

TEST(WNCoverImageViewControllerEmpty, NoLibraryOrAnEmptyOneShowsNothingAndPlaysNothing) {
    wntest::FakeSpeaker speaker;
    FakeCovers covers;
    QScrollArea area;
    auto* view = new KRImageView;
    area.setWidget(view);
    area.resize(600, 300);
    WNCoverImageViewController controller(view, speaker, covers);
    EXPECT_EQ(view->model()->rowCount(), 0);  // no retriever yet
    WNDataRetriever withoutDatabase;
    controller.setDataRetriever(&withoutDatabase);
    EXPECT_EQ(view->model()->rowCount(), 0);
    wntest::Library empty;
    controller.setDataRetriever(&empty.retriever);
    EXPECT_EQ(view->model()->rowCount(), 0);
    EXPECT_EQ(area.verticalScrollBar()->value(), 0);
    controller.imageViewDidDoubleClickObjects(*view, {});
    controller.backButtonAction();
    EXPECT_TRUE(controller.songProxiesForSelectedPlayableSongs().empty());
    EXPECT_EQ(controller.songProxyForSelection(), nullptr);
    EXPECT_TRUE(speaker.playlists.empty());
    EXPECT_FALSE(controller.canGoBack());

    // A grid that is not the widget of a scroll area is a wiring fault.
    KRImageView loose;
    EXPECT_THROW(WNCoverImageViewController(&loose, speaker, covers), std::logic_error);
    EXPECT_THROW(WNCoverImageViewController(nullptr, speaker, covers), std::logic_error);
}

// Lookups of the cover cache held until the test answers them.
class HeldLookups final : public WNCoverImageCache::ArtworkSource {
  public:
    bool canLookUp(WNCoverImageCache&) override { return true; }
    void lookUpArtwork(WNCoverImageCache&, const Song& proxy,
                       WNCoverImageCache::Completion completion) override {
        pending[QXUnicode::lowercase(proxy.artist().value_or("")) + "|" +
                QXUnicode::lowercase(proxy.album().value_or(""))] = std::move(completion);
        ++count;
    }
    std::map<std::string, WNCoverImageCache::Completion> pending;
    int count = 0;
};

TEST(WNCoverImageViewControllerWithCache, VisibleCellsAreLookedUpOnceAndShowTheirCoverOnArrival) {
    wntest::Library library;
    library.fill();
    for (int i = 1; i <= 40; ++i) library.add("Zz Artist " + std::to_string(i), "A", "S", 1);
    auto lookups = std::make_shared<HeldLookups>();
    WNCoverImageCache cache(lookups);
    WNCoverImageCacheSource covers(cache);
    wntest::FakeSpeaker speaker;
    QScrollArea area;
    auto* view = new KRImageView;
    area.setWidget(view);
    area.resize(1000, 400);
    area.show();
    WNCoverImageViewController controller(view, speaker, covers);
    controller.setDataRetriever(&library.retriever);
    auto cellOf = [&](const std::string& artist) {
        for (int r = 0; r < view->model()->rowCount(); ++r) {
            if (controller.model().items()[r].artistKey() == artist)
                return view->imageRectForObjectRect(view->rectForImageObjectWithIndex(r));
        }
        return QRectF();
    };
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return lookups->count > 0; }));
    // Every visible cell asked once, however often it is drawn; none of
    // the cells out of view.
    for (int i = 0; i < 3; ++i) UiHarness::grab(area.viewport());
    int visible = view->visibleObjects().size();
    EXPECT_EQ(lookups->count, visible);
    EXPECT_EQ(lookups->pending.count("queen|"), 1u);
    EXPECT_EQ(lookups->pending.count("zz artist 40|"), 0u);
    QPoint queen = cellOf("queen").center().toPoint();
    QRgb before = UiHarness::grab(area.viewport()).pixel(queen);

    QImage red(300, 300, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    lookups->pending["queen|"](platform::BitmapImage::imageWithData(png.toStdString()));
    ASSERT_TRUE(UiHarness::runQtUntil([&] {
        QRgb now = UiHarness::grab(area.viewport()).pixel(queen);
        return now != before && qRed(now) > qGreen(now) + 80 && qRed(now) > qBlue(now) + 80;
    }));
    EXPECT_EQ(lookups->count, visible);  // the arrival asked nothing again
}

}  // namespace
