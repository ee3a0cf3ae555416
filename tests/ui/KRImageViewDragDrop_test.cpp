// The image grid view's drags, drops, reordering and tool tips: drags
// are caught before QDrag::exec, drops are synthetic events carrying the
// drag data.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QHelpEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>

#include "GridFixture.h"
#include "support/TestSupport.h"

namespace {

using Rows = std::vector<int>;

// Drives the view with real mouse presses and synthetic drag events, then checks what it did to
// the model, its own state and the delegate. A drag test installs a hook that captures the
// prepared drag, so no drag loop runs. Drop tests feed that captured data, or data built by hand,
// back into the same view or another one. The tool tip tests at the end send help events and mouse
// moves, and partly call the provider's timer handler directly to avoid waiting. Each fixture has
// its own model, so the cases don't affect one another.
struct CaughtDrag {
    QImage image;
    QPoint hotSpot;
    std::unique_ptr<QMimeData> data;
};

// Catches the view's drags: image, hot spot and a copy of the data.
void catchDrags(KRImageView& view, std::vector<CaughtDrag>& drags) {
    view.setDragStartHookForTesting([&drags](QDrag& drag) {
        // The drag owns its mime data, so a copy is needed for the checks and drops that follow
        // once the drag is gone.
        auto copy = std::make_unique<QMimeData>();
        for (const QString& format : drag.mimeData()->formats()) {
            copy->setData(format, drag.mimeData()->data(format));
        }
        // Mime data holds an image as a variant rather than as bytes, so it is set again as an
        // image and hasImage() holds for the copy too.
        if (drag.mimeData()->hasImage()) copy->setImageData(drag.mimeData()->imageData());
        drags.push_back({drag.pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
                         drag.hotSpot(), std::move(copy)});
    });
}

// Press, a single move, release. The move has to be longer than Qt's drag start distance, which is
// why callers go 20 points or to another cell.
void dragFrom(GridFixture& grid, QPoint press, QPoint to) {
    QTest::mousePress(grid.view, Qt::LeftButton, Qt::NoModifier, press);
    QTest::mouseMove(grid.view, to);
    QTest::mouseRelease(grid.view, Qt::LeftButton, Qt::NoModifier, to);
}

// Bigger images than the fixture's, so the drag image holds the badge.
void useImages(GridFixture& grid, QSize size) {
    for (int row = 0; row < grid.model.rowCount(); ++row) {
        QImage image(size, QImage::Format_ARGB32);
        // Pure blue, so the body of the drag image can be told from the red and white of the
        // badge.
        image.fill(QColor(0, 0, 255));
        grid.model.item(row).image = image;
    }
}

TEST(KRImageViewDrag, OneOfThreeSelectedDragsAllWithACountBadge) {
    GridFixture grid(12);
    useImages(grid, {200, 150});
    grid.view->setAllowsMultipleSelection(true);
    grid.view->setPasteboardValueRole(GridTestModel::kPasteRole);
    std::vector<CaughtDrag> drags;
    catchDrags(*grid.view, drags);
    grid.select({2, 4, 6});
    // Item 4 is already selected, so the press must not reduce the selection to that item before
    // the drag begins.
    dragFrom(grid, grid.centreOf(4), grid.centreOf(4) + QPoint(20, 0));
    ASSERT_EQ(drags.size(), 1u);
    // Outlasts the delay of a deferred selection: had the drag left one pending, it would have
    // changed the selection by now.
    QTest::qWait(3 * KRImageView::kDeferredSelectionMs);
    EXPECT_EQ(grid.selectedRows(), (Rows{2, 4, 6}));
    std::vector<int> dragged;
    for (const auto& index : grid.view->draggedObjects()) dragged.push_back(index.row());
    EXPECT_EQ(dragged, (Rows{2, 4, 6}));

    const CaughtDrag& drag = drags[0];
    // 0.4 of the item's image at half opacity, centred under the mouse.
    ASSERT_EQ(drag.image.size(), QSize(80, 60));
    // Half of 80 x 60, the middle of the image.
    EXPECT_EQ(drag.hotSpot, QPoint(40, 30));
    // A point at the lower left, well away from the badge. Half of 255 is about 128, with 2
    // allowed for rounding.
    QRgb body = drag.image.pixel(10, 50);
    EXPECT_NEAR(qAlpha(body), 128, 2);
    EXPECT_GT(qBlue(body), 200);
    // The badge in the top right corner: opaque red with a white number;
    // nothing of it in the other corners.
    auto count = [&](QRect area, auto test) {
        int n = 0;
        // QRect's bottom and right are inclusive, so a 20 x 20 area covers exactly 400 pixels.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                n += test(drag.image.pixelColor(x, y));
        }
        return n;
    };
    // Full alpha is part of the test: the half transparent body can't pass as badge.
    auto red = [](QColor c) { return c.red() > 180 && c.blue() < 120 && c.alpha() == 255; };
    auto white = [](QColor c) { return c == QColor(Qt::white); };
    EXPECT_GT(count(QRect(60, 0, 20, 20), red), 80);
    EXPECT_GT(count(QRect(60, 0, 20, 20), white), 3);
    EXPECT_EQ(count(QRect(0, 0, 20, 20), red), 0);
    EXPECT_EQ(count(QRect(60, 40, 20, 20), red), 0);

    EXPECT_TRUE(drag.data->hasImage());
    // The value comes from the pressed item, 4 or "E", although three items are dragged.
    EXPECT_EQ(drag.data->data(KRImageView::kPasteboardType), "e");
    // The token must lead back to this very view, since a drop uses it to tell where the items
    // came from.
    QByteArray token = drag.data->data(KRImageView::kSourceTokenType);
    EXPECT_EQ(QString::fromUtf8(token), grid.view->dragSourceToken());
    EXPECT_EQ(KRImageView::viewForDragSourceToken(token), grid.view);
    // A token of another process (or a forged one) names no view.
    EXPECT_EQ(KRImageView::viewForDragSourceToken("0000/1"), nullptr);
    EXPECT_EQ(KRImageView::viewForDragSourceToken(token + "9"), nullptr);
    EXPECT_EQ(KRImageView::viewForDragSourceToken(""), nullptr);
}

// Each case presses on empty space and moves onto item 3, with one condition changed at a time.
// The expected size shows which picture was used: the item's 40 x 30 at 0.4 gives 16 x 12, while
// the 156 point replacement gives 62.4, cut to 62.
TEST(KRImageViewDrag, WhoMayStartADrag) {
    struct Case {
        const char* name;
        bool allowsDragging;
        std::optional<bool> delegateAllows;
        bool hasImage;
        bool replacement;
        bool dragged;
        QSize imageSize;
    } cases[] = {
        {"press on empty space, then over an item",
         true,
         std::nullopt,
         true,
         false,
         true,
         {16, 12}},
        {"dragging off", false, std::nullopt, true, false, false, {}},
        {"the delegate refuses", true, false, true, false, false, {}},
        {"no image: the replacement of the cell size",
         true,
         std::nullopt,
         false,
         true,
         true,
         {62, 62}},
        {"no image at all: no drag", true, std::nullopt, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridFixture grid(6);
        // Adds the two answers these cases vary to the recording delegate; an empty optional
        // leaves the decision to the view.
        struct Delegate : RecordingDelegate {
            std::optional<bool> allows;
            bool replacement = false;
            std::optional<bool> imageViewShouldStartDragForObject(KRImageView&,
                                                                  const QModelIndex&) override {
                return allows;
            }
            std::optional<QImage> imageViewReplacementImageOfSize(KRImageView&, const QSizeF& size,
                                                                  const QModelIndex&) override {
                if (!replacement) return std::nullopt;
                QImage image(size.toSize(), QImage::Format_ARGB32);
                image.fill(Qt::gray);
                return image;
            }
        } delegate;
        delegate.allows = c.delegateAllows;
        delegate.replacement = c.replacement;
        grid.view->setDelegate(&delegate);
        grid.view->setAllowsDragging(c.allowsDragging);
        // Item 3 is the one the mouse moves onto, so it is the one that loses its image.
        if (!c.hasImage) grid.model.item(3).image = QImage();
        std::vector<CaughtDrag> drags;
        catchDrags(*grid.view, drags);
        // Something must be selected first, or the empty selection checked below would prove
        // nothing.
        grid.select({1});
        // Single selection: the press on empty space clears the selection.
        dragFrom(grid, QPoint(2, 2), grid.centreOf(3));
        EXPECT_TRUE(grid.selectedRows().empty());
        // No selection rectangle may remain, whether or not a drag came of the movement.
        EXPECT_TRUE(grid.view->dragNetRect().isNull());
        ASSERT_EQ(drags.size(), c.dragged ? 1u : 0u);
        if (c.dragged) {
            EXPECT_EQ(drags[0].image.size(), c.imageSize);
            // The list stays empty because the press had cleared the selection; the drag has an
            // image but no selected objects behind it.
            EXPECT_TRUE(grid.view->draggedObjects().isEmpty());
        }
    }
}

// Encodes in memory, giving the bytes another program would put under image/png.
QByteArray png(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Synthetic drag events at a point of the view; true when the drop was
// accepted.
struct Dropper {
    KRImageView& view;
    bool enter(QPoint point, const QMimeData& data) {
        // Drop events start out ignored in Qt, so a true result means a widget really accepted.
        // The event only points at the data, which must outlive the call.
        QDragEnterEvent event(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    }
    void move(QPoint point, const QMimeData& data) {
        QDragMoveEvent event(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                             Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    }
    void leave() {
        QDragLeaveEvent event;
        QApplication::sendEvent(&view, &event);
    }
    bool drop(QPoint point, const QMimeData& data) {
        // Qt passes moves and drops on to the widget that accepted the last enter, so a drop
        // without one would never arrive. If the enter is refused, the drop event stays ignored
        // and the result is false.
        enter(point, data);
        QDropEvent event(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    }
};

TEST(KRImageViewDrop, OwnItemsAreReorderedToTheDropPosition) {
    struct Case {
        const char* name;
        // Rows to select; the press lands on the first of them, which starts the drag.
        Rows dragged;
        int dropBefore;  // -1: between cells (the end)
        QStringList result;
    } cases[] = {
        {"A, B before E", {0, 1}, 4, {"C", "D", "A", "B", "E"}},
        {"D, E before B", {3, 4}, 1, {"A", "D", "E", "B", "C"}},
        {"B, D before C", {1, 3}, 2, {"A", "B", "D", "C", "E"}},
        {"A, C between cells: to the end", {0, 2}, -1, {"B", "D", "E", "A", "C"}},
        {"B onto itself", {1}, 1, {"A", "B", "C", "D", "E"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridFixture grid(5);
        grid.view->setAllowsMultipleSelection(true);
        grid.view->setAllowsDragReception(true);
        std::vector<CaughtDrag> drags;
        catchDrags(*grid.view, drags);
        grid.select(c.dragged);
        // The data must come from this view's own drag, since its token is what marks the drop as
        // a reorder.
        dragFrom(grid, grid.centreOf(c.dragged[0]), grid.centreOf(c.dragged[0]) + QPoint(20, 0));
        ASSERT_EQ(drags.size(), 1u);
        // Three points left of item 1's cell lies in the gap between two cells, where the
        // insertion index is the item count, 5.
        QPoint at = c.dropBefore < 0
                        ? QPoint(int(grid.view->rectForImageObjectWithIndex(1).x()) - 3, 50)
                        : grid.centreOf(c.dropBefore);
        EXPECT_EQ(grid.view->insertionIndexForMouseLocation(at),
                  c.dropBefore < 0 ? 5 : c.dropBefore);
        Dropper dropper{*grid.view};
        EXPECT_TRUE(dropper.drop(at, *drags[0].data));
        // A position counts in the order before the move. For A, B before E, index 4 still names
        // E, and the pair ends up at rows 2 and 3, in its original order.
        EXPECT_EQ(grid.model.names(), c.result);
        // A finished drop has to clear the highlight and the insertion line, just as leaving does.
        EXPECT_FALSE(grid.view->highlighted());
        EXPECT_EQ(grid.view->dragInsertionIndex(), -1);
    }
    // A model that cannot move rows: the delegate gets the new order.
    GridFixture grid(5);
    RecordingDelegate delegate;
    grid.view->setDelegate(&delegate);
    // Makes moveRows return false, so the view can't reorder the model itself.
    grid.model.setMovable(false);
    grid.view->setAllowsMultipleSelection(true);
    grid.view->setAllowsDragReception(true);
    std::vector<CaughtDrag> drags;
    catchDrags(*grid.view, drags);
    grid.select({0, 1});
    dragFrom(grid, grid.centreOf(0), grid.centreOf(0) + QPoint(20, 0));
    ASSERT_EQ(drags.size(), 1u);
    EXPECT_TRUE(Dropper{*grid.view}.drop(grid.centreOf(4), *drags[0].data));
    EXPECT_EQ(grid.model.names(), (QStringList{"A", "B", "C", "D", "E"}));
    // The delegate gets the complete new order, not just the moved items, while the model keeps
    // the old one.
    EXPECT_EQ(delegate.sortOrder, (std::vector<QString>{"C", "D", "A", "B", "E"}));
}

TEST(KRImageViewDrop, HoverHighlightsAndTracksTheInsertionPosition) {
    GridFixture grid(10);
    RecordingDelegate delegate;
    grid.view->setDelegate(&delegate);
    grid.view->setAllowsDragReception(true);
    Dropper dropper{*grid.view};
    QMimeData data;
    data.setData("image/png", png({4, 4}, Qt::red));
    // The enter alone must set both highlight and position, before any move arrives.
    ASSERT_TRUE(dropper.enter(grid.centreOf(1), data));
    EXPECT_TRUE(grid.view->highlighted());
    EXPECT_EQ(grid.view->dragInsertionIndex(), 1);
    // The delegate refuses position 2: the previous one stays.
    delegate.refusedDropIndex = 2;
    dropper.move(grid.centreOf(2), data);
    EXPECT_EQ(grid.view->dragInsertionIndex(), 1);
    // A refused position doesn't end the tracking; the next one allowed replaces it.
    dropper.move(grid.centreOf(3), data);
    EXPECT_EQ(grid.view->dragInsertionIndex(), 3);
    // Ten items fill two rows, 312 points high, so y = 500 is below them and the position is the
    // item count.
    dropper.move(QPoint(500, 500), data);  // below the last row
    EXPECT_EQ(grid.view->dragInsertionIndex(), 10);
    // The line is drawn at x + 2 of the insertion cell, in red.
    dropper.move(grid.centreOf(3), data);
    QImage image = UiHarness::grab(grid.view);
    QRectF cell = grid.view->rectForImageObjectWithIndex(3);
    // Red must be high and green low, which rules out a white or grey background at that point.
    QColor line = image.pixelColor(int(cell.x() + 2), int(cell.y() + 60));
    EXPECT_GT(line.red(), 200);
    EXPECT_LT(line.green(), 60);
    dropper.leave();
    EXPECT_FALSE(grid.view->highlighted());
    EXPECT_EQ(grid.view->dragInsertionIndex(), -1);

    // Refused: reception off, or the delegate says no.
    grid.view->setAllowsDragReception(false);
    // Reception is checked on entering, so a view that takes no drops shows no highlight either.
    EXPECT_FALSE(dropper.enter(grid.centreOf(1), data));
    EXPECT_FALSE(grid.view->highlighted());
    EXPECT_FALSE(dropper.drop(grid.centreOf(1), data));
    grid.view->setAllowsDragReception(true);
    delegate.acceptsDrops = false;
    EXPECT_FALSE(dropper.enter(grid.centreOf(1), data));
    EXPECT_FALSE(dropper.drop(grid.centreOf(1), data));
    // The hover ended by leaving and the later drops were refused, so no picture may have reached
    // the delegate.
    EXPECT_TRUE(delegate.images.empty());
}

TEST(KRImageViewDrop, PicturesFilesAndItemsOfAnotherView) {
    GridFixture grid(6);
    RecordingDelegate delegate;
    grid.view->setDelegate(&delegate);
    grid.view->setAllowsDragReception(true);
    Dropper dropper{*grid.view};

    QMimeData picture;
    picture.setData("image/png", png({10, 8}, Qt::red));
    EXPECT_TRUE(dropper.drop(grid.centreOf(2), picture));
    ASSERT_EQ(delegate.images.size(), 1u);
    // The size shows that the bytes were decoded into the picture sent; the second value is the
    // row it was dropped on.
    EXPECT_EQ(delegate.images[0].first.size(), QSize(10, 8));
    EXPECT_EQ(delegate.images[0].second, 2);

    // A huge picture from another program is refused without decoding.
    wntest::LogCapture log;
    QMimeData huge;
    QByteArray header = png({1, 1}, Qt::red);
    // A PNG begins with an 8 byte signature, then the first chunk's length and type, 4 bytes each.
    // Width and height follow at byte 16 as 4 byte big-endian numbers, and hex 4e20 is 20000.
    // Decoded at 4 bytes a pixel this would take 1.6 GB.
    header.replace(16, 8, QByteArray::fromHex("00004e2000004e20"));  // 20000 x 20000
    huge.setData("image/png", header);
    EXPECT_FALSE(dropper.drop(grid.centreOf(2), huge));
    EXPECT_EQ(delegate.images.size(), 1u);

    // Files: image files only, regular and local, in their order.
    QTemporaryDir dir;
    // The files are created empty, so what decides is the name and the kind of file, not its
    // content. The upper case ending checks that case doesn't matter.
    for (const char* name : {"a.png", "c.txt", "b.JPG"}) {
        QFile file(QDir(dir.path()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A directory with a picture's ending, to show that the name alone isn't enough.
    QDir(dir.path()).mkdir("folder.png");
    QMimeData files;
    files.setUrls(
        {QUrl::fromLocalFile(dir.filePath("a.png")), QUrl::fromLocalFile(dir.filePath("c.txt")),
         QUrl::fromLocalFile(dir.filePath("folder.png")), QUrl("http://example.invalid/remote.png"),
         QUrl::fromLocalFile(dir.filePath("b.JPG"))});
    // The drop is accepted as long as some entries are usable: two of the five remain, and the
    // others are left out without failing it.
    EXPECT_TRUE(dropper.drop(grid.centreOf(4), files));
    ASSERT_EQ(delegate.files.size(), 2u);
    EXPECT_EQ(delegate.files[0], std::make_pair(dir.filePath("a.png"), 4));
    // Each file is reported with the same index, 4; the position isn't advanced from one file to
    // the next.
    EXPECT_EQ(delegate.files[1], std::make_pair(dir.filePath("b.JPG"), 4));

    // Neither pictures nor files: refused.
    QMimeData text;
    text.setText("hello");
    EXPECT_FALSE(dropper.drop(grid.centreOf(1), text));

    // Items of another grid: named by the token the other view put in.
    GridFixture other(4);
    other.view->setAllowsMultipleSelection(true);
    std::vector<CaughtDrag> drags;
    catchDrags(*other.view, drags);
    other.select({1, 2});
    dragFrom(other, other.centreOf(1), other.centreOf(1) + QPoint(20, 0));
    ASSERT_EQ(drags.size(), 1u);
    // This data carries an image as well as the token, yet the drop has to arrive as objects of
    // the other view.
    EXPECT_TRUE(dropper.drop(grid.centreOf(3), *drags[0].data));
    ASSERT_EQ(delegate.fromOther.size(), 1u);
    // Two objects at position 3.
    EXPECT_EQ(delegate.fromOther[0], std::make_pair(2, 3));
    EXPECT_EQ(delegate.otherView, other.view);
    // The view only tells its delegate about foreign items; it inserts nothing into its own model.
    EXPECT_EQ(grid.model.names(), (QStringList{"A", "B", "C", "D", "E", "F"}));
}

// Tool tips -------------------------------------------------------------------

TEST(KRImageViewToolTips, StandardTipsArePlainTextWhileOn) {
    GridFixture grid(4);
    RecordingDelegate delegate;
    grid.view->setDelegate(&delegate);
    ASSERT_TRUE(UiHarness::showAndActivate(&grid.area));
    // Sends the event Qt would send after the mouse has rested, and tells whether it was accepted,
    // so no waiting is needed.
    auto tipAt = [&](QPoint point) {
        QHelpEvent event(QEvent::ToolTip, point, grid.view->mapToGlobal(point));
        QApplication::sendEvent(grid.view, &event);
        return event.isAccepted();
    };
    // Standard tips are off until switched on, even though the delegate has a text to offer, as
    // the next check shows.
    EXPECT_FALSE(tipAt(grid.centreOf(1)));
    EXPECT_EQ(grid.view->toolTipStringAtPoint(grid.centreOf(1)), "<b>B</b> & co");
    grid.view->setDisplayToolTips(true);
    EXPECT_TRUE(tipAt(grid.centreOf(1)));
    // The delegate's text must be escaped before display, or Qt would read it as rich text and
    // show a bold B instead of the tags.
    EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText("<b>B</b> & co"));
    EXPECT_TRUE(QToolTip::text().contains("&lt;b&gt;B&lt;/b&gt;"));
    EXPECT_TRUE(QToolTip::text().contains("&amp;"));
    EXPECT_FALSE(tipAt(QPoint(2, 2)));  // no item
    grid.view->setDisplayToolTips(false);
}

// Records what the provider asks for without opening a window. Removals are only counted, so tests
// can compare the count before and after a step.
class RecordingTooltips : public KRCustomTooltipDelegate {
  public:
    void viewDisplayCustomTooltipForItem(KRImageView&, const QModelIndex& item,
                                         const QRectF& frame) override {
        shown.push_back({item.row(), frame});
    }
    void removeCustomTooltipForView(KRImageView&) override { ++removed; }
    std::vector<std::pair<int, QRectF>> shown;
    int removed = 0;
};

TEST(KRCustomTooltipProvider, RestOverAnItemShowsTheDelegatesWindow) {
    GridFixture grid(12);
    KRCustomTooltipProvider& provider = grid.view->customTooltipProvider();
    // Without a tool-tip delegate nothing happens.
    hover(grid.view, grid.centreOf(2));
    EXPECT_FALSE(provider.isWaiting());
    EXPECT_FALSE(provider.lastCustomTooltipCandidateItem().isValid());

    RecordingTooltips tips;
    grid.view->setCustomTooltipDelegate(&tips);
    // The earlier hover left no candidate, so this one, a point further on, has to start the
    // waiting by itself.
    hover(grid.view, grid.centreOf(2) + QPoint(1, 1));
    EXPECT_TRUE(provider.isWaiting());
    EXPECT_EQ(provider.lastCustomTooltipCandidateItem().row(), 2);
    // The one place here where the provider's real timer is left to run; 5000 ms is the upper
    // limit, not the expected delay.
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return !tips.shown.empty(); }, 5000));
    EXPECT_EQ(tips.shown[0].first, 2);
    // The frame is the item's cell in the view's coordinates.
    EXPECT_EQ(tips.shown[0].second, grid.view->rectForImageObjectWithIndex(2));
    EXPECT_TRUE(provider.isTooltipShown());

    // The items change but item 2 stays at 2: the tip stays; it moves: gone.
    grid.model.removeRows(8, 1);
    EXPECT_TRUE(provider.isTooltipShown());
    // Item 2 now sits at row 1, so the shown tip no longer belongs to its place.
    grid.model.removeRows(0, 1);
    EXPECT_FALSE(provider.isTooltipShown());
    // At least one removal is required; the exact number isn't fixed here.
    EXPECT_GE(tips.removed, 1);

    // A movement within the same item takes the tip away and waits anew.
    provider.mouseMoved(grid.centreOf(2));
    // Calls the timer's handler directly, as if the rest time had passed.
    provider.handleDisplayCustomTooltipTimer();
    ASSERT_TRUE(provider.isTooltipShown());
    // Remembered because earlier steps have already counted removals; the movement must add
    // exactly one.
    int removedBefore = tips.removed;
    provider.mouseMoved(grid.centreOf(2) + QPoint(3, 0));
    EXPECT_FALSE(provider.isTooltipShown());
    EXPECT_TRUE(provider.isWaiting());
    EXPECT_EQ(tips.removed, removedBefore + 1);
    // A key takes it away too; over empty space nothing waits.
    provider.handleDisplayCustomTooltipTimer();
    QTest::keyClick(grid.view, Qt::Key_A);
    EXPECT_FALSE(provider.isTooltipShown());
    // The point lies in the margin outside the cells, so there is no item to wait for.
    provider.mouseMoved(QPoint(2, 2));
    EXPECT_FALSE(provider.isWaiting());
}

TEST(KRCustomTooltipProvider, AStripOfOnePointAsksForNoWindowButCountsAsShown) {
    // Sixty items in six columns make ten rows, 1560 points high, so the 600 point viewport can
    // scroll as far as this test needs.
    GridFixture grid(60);
    RecordingTooltips tips;
    grid.view->setCustomTooltipDelegate(&tips);
    KRCustomTooltipProvider& provider = grid.view->customTooltipProvider();
    provider.mouseMoved(grid.centreOf(6));  // row 1: 156 to 312
    // Item 6's cell ends at 312, so scrolling to 311 leaves 312 - 311 = 1 point of it visible.
    grid.area.verticalScrollBar()->setValue(311);
    provider.handleDisplayCustomTooltipTimer();
    EXPECT_TRUE(tips.shown.empty());
    // The provider counts the tip as shown although the delegate was never asked for a window.
    EXPECT_TRUE(provider.isTooltipShown());
    // Two points visible: shown.
    provider.mouseMoved(grid.centreOf(6));
    grid.area.verticalScrollBar()->setValue(310);
    provider.handleDisplayCustomTooltipTimer();
    ASSERT_EQ(tips.shown.size(), 1u);
    // The delegate gets the whole cell, not just the two points still visible.
    EXPECT_EQ(tips.shown[0].second, grid.view->rectForImageObjectWithIndex(6));
}

}  // namespace
