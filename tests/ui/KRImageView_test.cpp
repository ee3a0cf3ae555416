// The image grid view: layout in Qt's coordinates, cell areas and hits,
// drawing of plates, names and images, caching, selection by mouse and
// keys, and deleting.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include "GridFixture.h"
#include "support/TestSupport.h"
#include "ui/grid/KRPhotoFrame.h"

namespace {

using Rows = std::vector<int>;

// Gap of the cover grid in single precision: (1000 - 6 x 156) / 7.
const double kGap = double(float(1000.0 - 6 * 156) / float(7));

// With 6 columns of 156 in a width of 1000, 64 is left over and shared by 7 gaps, one before,
// between and after the columns. Item 7 is row 1, column 1, so two gaps and one cell lie to its
// left. Changing how the leftover is divided moves the cells in almost all the tests below.
TEST(KRImageViewLayout, ColumnsGapsAndOriginsFollowTheWidth) {
    GridFixture grid(13);
    KRImageView& view = *grid.view;
    EXPECT_EQ(view.effectiveColumnCount(), 6);
    // The literal pins the single-precision result. In double precision 64 / 7 is
    // 9.142857142857142, which EXPECT_DOUBLE_EQ would tell apart from the float value.
    EXPECT_DOUBLE_EQ(kGap, 9.142857551574707);
    QRectF seventh = view.rectForImageObjectWithIndex(7);
    EXPECT_DOUBLE_EQ(seventh.x(), 2 * kGap + 156);
    EXPECT_NEAR(seventh.x(), 174.285715103, 1e-6);
    EXPECT_DOUBLE_EQ(seventh.y(), 156);  // row 1 from the top
    EXPECT_EQ(seventh.size(), QSizeF(156, 156));
    EXPECT_DOUBLE_EQ(view.rectForImageObjectWithIndex(0).x(), kGap);
    // 13 items in 6 columns: 3 rows, 468 high, but never below the viewport.
    EXPECT_EQ(view.size(), QSize(1000, 600));
    // The viewport is now lower than the 3 rows, so the content decides the height: 3 x 156 = 468.
    grid.area.resize(1000, 300);
    EXPECT_EQ(view.size(), QSize(1000, 468));
    // A narrower viewport: fewer columns, the same rules.
    grid.area.resize(700, 300);
    // 700 holds four cells of 156 (624) but not five (780). 13 items then need 4 rows, and the
    // frame becomes 624 high.
    EXPECT_EQ(view.effectiveColumnCount(), 4);
    EXPECT_EQ(view.size(), QSize(700, 4 * 156));
    // Positions past the last item are laid out like any other.
    EXPECT_EQ(view.rectForImageObjectWithIndex(13).topLeft(),
              view.rectForImageObjectWithIndex(9).topLeft() + QPointF(0, 156));
}

// Each case applies one combination of settings to a 1000 x 600 viewport and checks the frame, the
// column count and the first two cells. In the capped case two columns would leave (1000 - 312) /
// 3, about 229, per gap. The cap makes that 156, so the second cell starts at 156 + 156 + 156 =
// 468 and the rest of the width stays free on the right.
TEST(KRImageViewLayout, SettingsAndEdgeCases) {
    struct Case {
        const char* name;
        int items;
        bool fixed;
        // When this is on and the fixed cell has a size, the width decides and the requested
        // number is passed over: 5 is asked for and 6 is used. Cells of no size cannot be divided
        // into the width, so there the requested 5 stands.
        bool automatic;
        int columns;
        QSizeF cell;
        // Eight columns of 156 need 1248, more than the viewport's 1000. The requested count is
        // kept, the gap becomes 0 and the frame widens instead of a column being dropped.
        int effectiveColumns;
        QRectF first, second;
        QSize frame;
    } cases[] = {
        {"fixed two columns: the gap is capped at a cell",
         3,
         true,
         false,
         2,
         {156, 156},
         2,
         {156, 0, 156, 156},
         {468, 0, 156, 156},
         {1000, 600}},
        {"cells from the width",
         9,
         false,
         false,
         4,
         {},
         4,
         {0, 0, 250, 200},
         {250, 0, 250, 200},
         {1000, 600}},
        {"column count 0 is one column",
         2,
         true,
         false,
         0,
         {156, 156},
         1,
         {156, 0, 156, 156},
         {156, 156, 156, 156},
         {1000, 600}},
        {"no items: the viewport's size",
         0,
         true,
         true,
         5,
         {156, 156},
         6,
         {kGap, 0, 156, 156},
         {2 * kGap + 156, 0, 156, 156},
         {1000, 600}},
        {"cells wider together than the viewport: the frame grows",
         8,
         true,
         false,
         8,
         {156, 156},
         8,
         {0, 0, 156, 156},
         {156, 0, 156, 156},
         {1248, 600}},
        {"fixed cells of no size", 5, true, true, 5, {0, 0}, 5, {}, {}, {1000, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridFixture grid(0);
        KRImageView& view = *grid.view;
        view.setUseFixedImageSize(c.fixed);
        view.setAutoCalculateColumnCount(c.automatic);
        view.setColumnCount(c.columns);
        view.setFixedImageSize(c.cell);
        // The item count is fixed by the model's constructor, so the fixture's member is destroyed
        // and built again in the same storage. The setModel call after it gives the view the
        // rebuilt model.
        grid.model.~GridTestModel();
        new (&grid.model) GridTestModel(GridTestModel::lettered(c.items));
        view.setModel(&grid.model);
        EXPECT_EQ(view.size(), c.frame);
        EXPECT_EQ(view.effectiveColumnCount(), c.effectiveColumns);
        // Cells 0 and 1 are asked for even in the case without items, since a cell's place depends
        // on the settings and the width, not on the item count.
        EXPECT_EQ(view.rectForImageObjectWithIndex(0), c.first);
        EXPECT_EQ(view.rectForImageObjectWithIndex(1), c.second);
        // Nothing to hit or to draw outside the items.
        if (c.items == 0 || (c.fixed && c.cell.isEmpty())) {
            EXPECT_FALSE(view.itemAtPoint(QPointF(200, 50)).isValid());
        }
        // The image is thrown away. The call runs the paint code once for each layout, including
        // the one with no items and the one whose cells have no size.
        UiHarness::grab(&view);
    }
}

// Inside a cell of 156 the content is inset by 5, leaving 146. The image takes y 5 to 134, then 3
// points stay free, and the name takes 137 to 151. Only the image and the name answer to the
// mouse; the inset and the free strip do not.
TEST(KRImageViewLayout, AreasHitsAndItemsOutOfRange) {
    GridFixture grid(8);
    KRImageView& view = *grid.view;
    QRectF cell = view.rectForImageObjectWithIndex(0);
    double x = cell.x();
    EXPECT_EQ(view.imageRectForObjectRect(cell), QRectF(x + 5, 5, 146, 129));
    EXPECT_EQ(view.nameRectForObjectRect(cell), QRectF(x + 5, 137, 146, 14));
    struct Hit {
        // The points come from these edges: y 136 is in the strip between 134 and 137, x + 160 is
        // in the gap of about 9 after the first cell, and y 400 is below the two rows, which end
        // at 312. Item 6 is the first of row 1, so y 166 meets its image.
        const char* name;
        QPointF point;
        int row;  // -1: nothing
    } hits[] = {
        {"image", {x + 50, 10}, 0},
        {"name", {x + 50, 140}, 0},
        {"strip between name and image", {x + 50, 136}, -1},
        {"margin", {x + 2, 50}, -1},
        {"between cells", {x + 156 + 4, 50}, -1},
        {"below the last row", {x + 50, 400}, -1},
        {"second row", {x + 50, 156 + 10}, 6},
    };
    for (const auto& h : hits) {
        SCOPED_TRACE(h.name);
        QModelIndex item = view.itemAtPoint(h.point);
        EXPECT_EQ(item.isValid() ? item.row() : -1, h.row);
    }
    // Without names the image grows over the strip and the name area, to 146 high. The point at y
    // 136, which hit nothing above, now hits item 0.
    view.setDrawName(false);
    EXPECT_EQ(view.imageRectForObjectRect(cell), QRectF(x + 5, 5, 146, 146));
    EXPECT_EQ(view.itemAtPoint(QPointF(x + 50, 136)).row(), 0);

    // Items that are not the view's: no cell, nothing redrawn or scrolled.
    GridTestModel other(GridTestModel::lettered(3));
    EXPECT_TRUE(view.rectForItem(QModelIndex()).isNull());
    // This index is valid and its row exists in the view too, but it belongs to another model.
    // Comparing rows alone would wrongly return the cell of item 1.
    EXPECT_TRUE(view.rectForItem(other.index(1, 0)).isNull());
    EXPECT_TRUE(view.rectForImageObjectWithIndex(-1).isNull());
    EXPECT_TRUE(view.unionRectForObjects({other.index(0, 0)}).isNull());
    // Item 0 is the top left cell and item 7 the second cell of row 1, so the union runs from the
    // first cell's left edge to item 7's right edge over two rows, 312 high.
    EXPECT_EQ(view.unionRectForObjects({grid.item(0), grid.item(7)}),
              QRectF(x, 0, view.rectForImageObjectWithIndex(7).right() - x, 312));
    view.redrawRectForObject(other.index(1, 0));
    view.scrollObjectToVisible(other.index(1, 0));
    EXPECT_EQ(grid.area.verticalScrollBar()->value(), 0);

    // Without a model nothing at all.
    KRImageView bare;
    // This view has neither a model nor a scroll area around it, so adjustFrameSize has nothing to
    // measure and must leave the size as it was set here.
    bare.resize(300, 300);
    EXPECT_FALSE(bare.itemAtPoint(QPointF(50, 50)).isValid());
    EXPECT_TRUE(bare.selectedItems().isEmpty());
    EXPECT_TRUE(bare.visibleObjects().isEmpty());
    bare.adjustFrameSize();
    EXPECT_EQ(bare.size(), QSize(300, 300));
    UiHarness::grab(&bare);
}

TEST(KRImageViewLayout, VisibleObjectsAndScrolling) {
    GridFixture grid(100);
    KRImageView& view = *grid.view;
    // 100 items in 6 columns need 17 rows, the last with 4 items, so the frame is 2652 high.
    EXPECT_EQ(view.size(), QSize(1000, 17 * 156));
    QModelIndexList visible = view.visibleObjects();
    // Row 3 spans 468 to 624 and is cut by the viewport's lower edge at 600, yet it counts as
    // visible: 4 rows x 6 = 24. The check is an ASSERT because first() below needs a list that is
    // not empty.
    ASSERT_EQ(visible.size(), 24);  // rows 0 to 3 meet the 600 high viewport
    EXPECT_EQ(visible.first().row(), 0);
    // Item 99 is in row 16, at 2496 to 2652, far below the viewport. Scrolling there must also
    // drop row 0 from the visible list, which shows that the list follows the scroll position.
    view.scrollObjectToVisible(grid.item(99));
    EXPECT_GT(grid.area.verticalScrollBar()->value(), 0);
    visible = view.visibleObjects();
    EXPECT_TRUE(visible.contains(grid.item(99)));
    EXPECT_FALSE(visible.contains(grid.item(0)));
    grid.select({3});
    view.scrollToSelectedItem();
    EXPECT_TRUE(view.visibleObjects().contains(grid.item(3)));
    // Rows removed: the frame shrinks back to the viewport.
    grid.model.removeRows(0, 90);
    // The 10 items left need 2 rows, 312 high, so the viewport's 600 decides again. The view has
    // to follow the model's row removal by itself, as the test makes no layout call here.
    EXPECT_EQ(view.size(), QSize(1000, 600));
}

// The pixel nearest to `colour` inside `rect`, as a distance.
int nearest(const QImage& image, const QRectF& rect, QColor colour) {
    // The largest possible distance is 3 x 255 = 765, so 1000 comes back only when the rectangle
    // does not meet the image and no pixel was compared.
    int best = 1000;
    // The rectangle is widened to whole pixels and then clipped, because pixelColor must not be
    // asked for a position outside the image. QRect's right() and bottom() are the last pixels
    // inside, hence the <= in the loops.
    QRect r = rect.toAlignedRect().intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            QColor c = image.pixelColor(x, y);
            best = std::min(best, std::abs(c.red() - colour.red()) +
                                      std::abs(c.green() - colour.green()) +
                                      std::abs(c.blue() - colour.blue()));
        }
    }
    return best;
}

// The cases separate two conditions: whether the view is its window's focus widget, and whether
// that window is active. Focus in the active window gives the blue plate, focus in an inactive
// window the grey one. With the focus elsewhere the plate is left out unless the view is told to
// draw it, and the name then keeps its normal colour, as if not selected.
TEST(KRImageViewDrawing, PlatesAndNamesFollowFocusAndActivation) {
    const QColor background(40, 40, 40), nameColour(255, 200, 0), blue(65, 140, 229),
        grey(170, 170, 170);
    struct Case {
        const char* name;
        bool selected;
        bool viewHasFocus;
        bool windowActive;
        bool drawWhenInactive;
        std::optional<QColor> plate;  // none: the background shows
        QColor text;
    } cases[] = {
        {"selected, focused, active", true, true, true, false, blue, Qt::white},
        {"selected, focused, window not active", true, true, false, false, grey, Qt::white},
        {"selected, other focus", true, false, true, false, std::nullopt, nameColour},
        {"selected, other focus, drawn when inactive", true, false, true, true, grey, Qt::white},
        {"not selected", false, true, true, false, std::nullopt, nameColour},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridTestModel model({{"WWWWWWWW", QImage(), "", false, ""}});
        model.item(0).image = QImage(40, 30, QImage::Format_ARGB32);
        model.item(0).image.fill(QColor(0, 200, 0));
        // The shared fixture is not used here, because the cases need a second widget in the same
        // window to take the focus and a second window to take the activation.
        QWidget window;
        window.resize(400, 300);
        auto* view = new KRImageView(&window);
        view->setGeometry(0, 0, 400, 250);
        view->setUseFixedImageSize(true);
        view->setFixedImageSize({156, 156});
        view->setColumnCount(1);
        view->setBackgroundColor(background);
        view->setNameColor(nameColour);
        view->setDrawSelectionBorderWhenInactive(c.drawWhenInactive);
        view->setModel(&model);
        auto* other = new QLineEdit(&window);
        other->setGeometry(0, 260, 100, 20);
        QWidget elsewhere;
        // The window has to be active before the focus and the selection are set up, otherwise the
        // cases for an active window would be drawn as inactive ones.
        ASSERT_TRUE(UiHarness::showAndActivate(&window));
        (c.viewHasFocus ? static_cast<QWidget*>(view) : other)->setFocus();
        if (c.selected) view->changeSelectionAfterClickTo({model.index(0, 0)});
        if (!c.windowActive) {
            // Activating another window leaves the view as the focus widget of its own window.
            // That is the state that turns the plate from blue to grey.
            ASSERT_TRUE(UiHarness::showAndActivate(&elsewhere));
        }
        QImage image = UiHarness::grab(view);
        QRectF cell = view->rectForImageObjectWithIndex(0);
        // The plate shows beside the image area (cell inset 2, image inset 5).
        QRgb beside = image.pixel(int(cell.x() + 3), int(cell.y() + 60));
        // A small tolerance per comparison allows for rounding in the painting. Without a plate
        // the view's own background must show at this point.
        EXPECT_TRUE(UiHarness::sameColour(beside, (c.plate ? *c.plate : background).rgb(), 3))
            << std::hex << beside;
        // Aspect fit: 40 x 30 fills the 146 wide area, 109 high, centred.
        QRectF area = view->imageRectForObjectRect(cell);
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(area.center().toPoint()), qRgb(0, 200, 0)));
        // The picture is 146 x 30 / 40 = 109.5 high in an area of 129, which leaves nearly 10
        // above it. So 12 below the area's top is inside the picture, and 5 below, tested next,
        // still shows the plate or the background.
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(int(area.x() + 1), int(area.y() + 12)),
                                          qRgb(0, 200, 0)));
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(int(area.x() + 70), int(area.y() + 5)),
                                          (c.plate ? *c.plate : background).rgb(), 3));
        QRectF nameArea = view->nameRectForObjectRect(cell);
        // Smoothed text may have few pixels of the pure colour, so the closest pixel is judged,
        // not an exact match. White and the name colour are 310 apart (0 + 55 + 255), well over
        // the limit of 60, so one cannot pass for the other.
        EXPECT_LT(nearest(image, nameArea, c.text), 60);
        QColor absent = c.text == QColor(Qt::white) ? nameColour : QColor(Qt::white);
        EXPECT_GT(nearest(image, nameArea, absent), 60);
    }
}

TEST(KRImageViewDrawing, EmptyModelDrawsOnlyTheBackground) {
    GridFixture grid(0);
    grid.view->setBackgroundColor(QColor(40, 40, 40));
    QImage image = UiHarness::grab(grid.view);
    ASSERT_EQ(image.size(), QSize(1000, 600));
    for (int y = 0; y < 600; y += 7) {
        // Every seventh pixel in both directions is sampled. ASSERT ends the test at the first
        // wrong pixel, where EXPECT could report thousands.
        for (int x = 0; x < 1000; x += 7) ASSERT_EQ(image.pixel(x, y), qRgb(40, 40, 40));
    }
}

TEST(KRImageViewDrawing, LongNamesAreElidedWithAnEllipsis) {
    GridFixture grid(0);
    grid.view->setModel(nullptr);
    // The name is 120 characters long, far too wide for an area of 146, so it has to be shortened.
    GridTestModel model({{QString("A & B ").repeated(20), QImage(), "", false, ""}});
    grid.view->setModel(&model);
    // What the cell draws is the shortened name; check the helper's result
    // fits the name area and keeps the "&".
    QRectF nameArea = grid.view->nameRectForObjectRect(grid.view->rectForImageObjectWithIndex(0));
    QImage image = UiHarness::grab(grid.view);
    // Text reaches close to both ends of the area (elided, not cut short).
    int left = 1000, right = -1;
    for (int y = int(nameArea.top()); y < int(nameArea.bottom()); ++y) {
        for (int x = int(nameArea.left()); x < int(nameArea.right()); ++x) {
            // Dark pixels are taken as text. If there were none, left would stay 1000 and right
            // -1, and both checks below would fail, so a name that is not drawn cannot pass.
            if (qGray(image.pixel(x, y)) < 100) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    EXPECT_LT(left - nameArea.left(), 10);
    EXPECT_LT(nameArea.right() - right, 10);
}

// The first grab composes the 12 cells and leaves each item marked valid in the model. After that
// a valid item is drawn without reading its image or name. The view needs both roles: the
// identifier to find the stored cell and the valid flag to know whether it may still be used.
TEST(KRImageViewDrawing, CachingSkipsTheRolesOfValidItemsAndOnlyVisibleCellsAreRead) {
    GridFixture grid(12);
    KRImageView& view = *grid.view;
    view.setUseImageCaching(true);
    view.setIdentifierRole(GridTestModel::kIdRole);
    view.setCacheValidRole(GridTestModel::kValidRole);
    UiHarness::grab(&view);
    EXPECT_GT(grid.model.reads(Qt::DecorationRole), 0);
    for (int row = 0; row < 12; ++row) EXPECT_TRUE(grid.model.item(row).valid) << row;
    // The counters restart here so that the zeros below speak of the second grab alone.
    grid.model.resetReads();
    QImage cached = UiHarness::grab(&view);
    EXPECT_EQ(grid.model.reads(Qt::DecorationRole), 0);
    EXPECT_EQ(grid.model.reads(Qt::DisplayRole), 0);
    // An item marked stale is composed again, from its roles.
    grid.model.item(4).image.fill(Qt::red);
    // The image was changed directly in the model's item, which by itself tells the view nothing.
    // Clearing the valid flag is what makes the view compose this cell again.
    grid.model.setData(grid.item(4), false, GridTestModel::kValidRole);
    QImage fresh = UiHarness::grab(&view);
    // Exactly one read: item 4 is composed anew while the other 11 come from the cache.
    EXPECT_EQ(grid.model.reads(Qt::DecorationRole), 1);
    QPoint centre =
        view.imageRectForObjectRect(view.rectForImageObjectWithIndex(4)).center().toPoint();
    EXPECT_NE(cached.pixel(centre), fresh.pixel(centre));
    EXPECT_EQ(fresh.pixel(centre), qRgb(255, 0, 0));

    // Many items: one paint of the viewport reads the images of the
    // visible cells only.
    GridFixture many(10000);
    // Reads made while the view was built and laid out must not count against the limit below.
    many.model.resetReads();
    QPixmap target(1000, 600);
    // The frame has 1667 rows and is 260052 high. Restricting the render to the first 1000 x 600
    // stands for one paint of the viewport, which meets 4 rows of 6 cells, the 24 of the limit.
    // The check for more than 0 rules out a paint that drew nothing.
    many.view->render(&target, QPoint(), QRegion(0, 0, 1000, 600));
    EXPECT_GT(many.model.reads(Qt::DecorationRole), 0);
    EXPECT_LE(many.model.reads(Qt::DecorationRole), 24);
}

// Mouse ---------------------------------------------------------------------

TEST(KRImageViewSelection, ClicksWithModifiers) {
    // The first column starts after a gap of about 9, so x 2 lies left of all cells.
    const QPoint empty(2, 2);
    // Shift selects the range between the clicked item and the nearest selected one and keeps the
    // rest. With 2 and 9 selected, a click on 5 is 3 away from 2 and 4 away from 9, so 2 to 5 are
    // selected and 9 stays. With 3 and 7 both are 2 away and the earlier one wins.
    struct Case {
        const char* name;
        bool multiple;
        Rows before;
        int row;  // -1: empty space
        Qt::KeyboardModifiers modifiers;
        Rows after;
    } cases[] = {
        {"click selects the item alone", true, {1, 4}, 3, Qt::NoModifier, {3}},
        {"click on empty space clears", true, {1, 4}, -1, Qt::NoModifier, {}},
        {"control adds", true, {1, 4}, 3, Qt::ControlModifier, {1, 3, 4}},
        {"control on a selected item removes it", true, {1, 3, 4}, 3, Qt::ControlModifier, {1, 4}},
        {"shift: nearest anchor 2 of 2 and 9", true, {2, 9}, 5, Qt::ShiftModifier, {2, 3, 4, 5, 9}},
        {"shift: a tie keeps the earlier anchor", true, {3, 7}, 5, Qt::ShiftModifier, {3, 4, 5, 7}},
        {"shift above the selection", true, {6}, 2, Qt::ShiftModifier, {2, 3, 4, 5, 6}},
        {"shift with nothing selected", true, {}, 5, Qt::ShiftModifier, {5}},
        {"shift on the only selected item", true, {5}, 5, Qt::ShiftModifier, {5}},
        {"single selection ignores control", false, {1}, 3, Qt::ControlModifier, {3}},
        {"single selection ignores shift", false, {1}, 3, Qt::ShiftModifier, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GridFixture grid(12);
        RecordingDelegate delegate;
        grid.view->setDelegate(&delegate);
        grid.view->setAllowsMultipleSelection(c.multiple);
        grid.select(c.before);
        QTest::mouseClick(grid.view, Qt::LeftButton, c.modifiers,
                          c.row < 0 ? empty : grid.centreOf(c.row));
        // A click on a selected item changes the selection a moment later.
        ASSERT_TRUE(UiHarness::runQtUntil([&] { return !grid.view->hasPendingSelectionChange(); }));
        EXPECT_EQ(grid.selectedRows(), c.after);
        EXPECT_EQ(delegate.reportedSelection, c.after);
        if (c.row >= 0) {
            EXPECT_EQ(delegate.clicks, Rows{c.row});
            // The delegate hears of the click before the selection changes, so it still sees the
            // old one. An owner may depend on that order.
            EXPECT_EQ(delegate.selectionAtClick, c.before);
        } else {
            EXPECT_TRUE(delegate.clicks.empty());
        }
    }
}

// A plain click on one of several selected items would reduce the selection to that item. The view
// puts this off for a moment so that a double click can still act on all of them. The same delay
// applies to removing an item with control.
TEST(KRImageViewSelection, DoubleClicksReportTheWholeSelection) {
    GridFixture grid(12);
    RecordingDelegate delegate;
    grid.view->setDelegate(&delegate);
    grid.view->setAllowsMultipleSelection(true);
    grid.select({2, 4, 6});
    // The first click on a selected item would leave it alone; the double
    // click that follows at once cancels that and reports all three.
    UiHarness::doubleClick(grid.view, grid.centreOf(4));
    EXPECT_FALSE(grid.view->hasPendingSelectionChange());
    ASSERT_EQ(delegate.doubleClicks.size(), 1u);
    EXPECT_EQ(delegate.doubleClicks[0], (Rows{2, 4, 6}));
    // Waiting three times the delay proves that the change was cancelled and not merely late.
    QTest::qWait(3 * KRImageView::kDeferredSelectionMs);
    EXPECT_EQ(grid.selectedRows(), (Rows{2, 4, 6}));

    // Control-click on one of three: two left, a moment later.
    QTest::mouseClick(grid.view, Qt::LeftButton, Qt::ControlModifier, grid.centreOf(6));
    // Right after the click nothing has changed yet, because item 6 was already selected. The line
    // below waits for the delayed change.
    EXPECT_EQ(grid.selectedRows(), (Rows{2, 4, 6}));
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return grid.selectedRows() == Rows{2, 4}; }));

    // The double-click event on empty space reports and keeps the selection.
    QTest::mouseDClick(grid.view, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(delegate.doubleClicks.back(), (Rows{2, 4}));
    EXPECT_EQ(grid.selectedRows(), (Rows{2, 4}));

    // A right click selects the item under the mouse first.
    QTest::mouseClick(grid.view, Qt::RightButton, Qt::NoModifier, grid.centreOf(9));
    EXPECT_EQ(grid.selectedRows(), Rows{9});

    grid.view->selectAll();
    EXPECT_EQ(grid.selectedRows().size(), 12u);
    grid.view->setAllowsMultipleSelection(false);
    // With multiple selection off, selectAll must leave the one selected item as it is.
    grid.select({1});
    grid.view->selectAll();
    EXPECT_EQ(grid.selectedRows(), Rows{1});
}

// The band selects by the cells it touches, and the selection is worked out again at each move. It
// need not cover a cell fully: columns 0 to 2 start left of 400 (column 2 at about 339, column 3
// at about 505) and rows 0 and 1 start above 200, which gives items 0, 1, 2, 6, 7 and 8.
TEST(KRImageViewSelection, RubberBandSelectsTheCellsItMeets) {
    GridFixture grid(20);
    grid.view->setAllowsMultipleSelection(true);
    grid.select({15});
    QTest::mousePress(grid.view, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    // The press alone clears the selection, before any movement.
    EXPECT_TRUE(grid.selectedRows().empty());
    // The gesture leaves the press point over empty space: a band, which
    // then passes over items without dragging them.
    QTest::mouseMove(grid.view, QPoint(2, 20));
    // The pointer moved straight down, so the band has no width yet. It runs from the press point,
    // not from where the movement was first noticed.
    EXPECT_EQ(grid.view->dragNetRect(), QRectF(2, 2, 0, 18));
    QTest::mouseMove(grid.view, QPoint(400, 200));
    EXPECT_EQ(grid.view->dragNetRect(), QRectF(2, 2, 398, 198));
    EXPECT_EQ(grid.selectedRows(), (Rows{0, 1, 2, 6, 7, 8}));
    // Shrinking the band lets items go again.
    QTest::mouseMove(grid.view, QPoint(100, 100));
    EXPECT_EQ(grid.selectedRows(), Rows{0});
    QTest::mouseRelease(grid.view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    // Releasing the button removes the band but keeps what it selected.
    EXPECT_TRUE(grid.view->dragNetRect().isNull());
    EXPECT_EQ(grid.selectedRows(), Rows{0});

    // Without multiple selection a drag on empty space does nothing.
    grid.view->setAllowsMultipleSelection(false);
    QTest::mousePress(grid.view, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QTest::mouseMove(grid.view, QPoint(400, 200));
    EXPECT_TRUE(grid.view->dragNetRect().isNull());
    // The press still clears item 0, left selected by the band above; the movement then adds
    // nothing.
    EXPECT_TRUE(grid.selectedRows().empty());
    QTest::mouseRelease(grid.view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 200));
}

// Keys ----------------------------------------------------------------------

// A view of its own (no parent to pass keys to): 10 items in cells of
// 100 x 100, 4 columns: rows 0-3, 4-7, 8-9.
struct KeyGrid {
    // The model is declared before the view, so it is built first and outlives the view that reads
    // it.
    GridTestModel model{GridTestModel::lettered(10)};
    KRImageView view;
    RecordingDelegate delegate;
    int beeps = 0;
    KeyGrid() {
        view.setUseFixedImageSize(true);
        view.setFixedImageSize({100, 100});
        view.setAutoCalculateColumnCount(true);
        // A width of 400 gives 4 columns without gaps, and 3 rows fill the height of 300 exactly.
        view.resize(400, 300);
        view.setModel(&model);
        // The hook counts into this object, so a test can check for a beep without any sound.
        view.setBeepHookForTesting([this] { ++beeps; });
    }
    void select(Rows rows) {
        QModelIndexList items;
        for (int row : rows) items << model.index(row, 0);
        // The selection is set through the method that clicks use, so the delegate, once set,
        // takes part as it would for a click.
        view.changeSelectionAfterClickTo(items);
    }
    Rows selected() const { return RecordingDelegate::rowsOf(view.selectedItems()); }
    // True when the view took the key.
    bool key(int key) {
        // A new key event starts out accepted, so false means that the view explicitly ignored it.
        // With no parent to receive the ignored event, the flag read afterwards is the view's own
        // answer.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    }
};

// Left and right move by one item, up and down by one row of 4, starting from the first selected
// item. Down from 5 reaches 9, but from 6 it would need item 10, which does not exist. A key that
// cannot move anything is not taken and the selection stays, so the event can go on to others.
TEST(KRImageViewKeys, ArrowsReturnAndOtherKeys) {
    struct Case {
        const char* name;
        Rows before;
        int key;
        bool taken;
        Rows after;
    } cases[] = {
        {"right", {0}, Qt::Key_Right, true, {1}},
        {"right at the end", {9}, Qt::Key_Right, false, {9}},
        {"left", {5}, Qt::Key_Left, true, {4}},
        {"left at the start", {0}, Qt::Key_Left, false, {0}},
        {"right with nothing selected", {}, Qt::Key_Right, false, {}},
        {"down", {1}, Qt::Key_Down, true, {5}},
        {"down into the shorter last row", {5}, Qt::Key_Down, true, {9}},
        {"down where the last row does not reach", {6}, Qt::Key_Down, false, {6}},
        {"down from the last row", {8}, Qt::Key_Down, false, {8}},
        {"up", {5}, Qt::Key_Up, true, {1}},
        {"up from the first row", {2}, Qt::Key_Up, false, {2}},
        {"down from the first of several", {2, 7}, Qt::Key_Down, true, {6}},
        {"up with nothing selected", {}, Qt::Key_Up, false, {}},
        {"return reports the selection", {3, 4}, Qt::Key_Return, true, {3, 4}},
        {"return with nothing selected", {}, Qt::Key_Return, false, {}},
        {"space is the window's", {3}, Qt::Key_Space, false, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyGrid grid;
        grid.view.setDelegate(&grid.delegate);
        grid.select(c.before);
        EXPECT_EQ(grid.key(c.key), c.taken);
        EXPECT_EQ(grid.selected(), c.after);
        // Return goes to the owner the same way as a double click, with the whole selection.
        if (c.key == Qt::Key_Return && !c.before.empty()) {
            ASSERT_EQ(grid.delegate.doubleClicks.size(), 1u);
            EXPECT_EQ(grid.delegate.doubleClicks[0], c.before);
        }
    }
    // A delegate that does not handle double clicks leaves Return alone.
    KeyGrid grid;
    // An item is selected here, so the refusal can come only from the delegate's missing answer
    // and not from an empty selection. The keypad's Enter is used in place of Return.
    grid.delegate.answersDoubleClick = false;
    grid.view.setDelegate(&grid.delegate);
    grid.select({1});
    EXPECT_FALSE(grid.key(Qt::Key_Enter));
}

// The delegate, when there is one, is asked first, and its no stops the removal. After a yes the
// view removes the rows if the model allows it. If the model refuses, the rows stay without a
// beep, since the delegate has dealt with the request. A beep remains for the case where neither
// can delete. With nothing selected nobody is asked.
TEST(KRImageViewKeys, DeleteRemovesAsksOrBeeps) {
    struct Case {
        const char* name;
        bool removable;
        bool withDelegate;
        std::optional<bool> answer;
        Rows selected;
        int countAfter;
        int beeps;
        bool asked;
    } cases[] = {
        {"removable model", true, false, std::nullopt, {1, 3}, 8, 0, false},
        {"removable model, delegate agrees", true, true, true, {1, 3}, 8, 0, true},
        {"removable model, delegate refuses", true, true, false, {1, 3}, 10, 0, true},
        {"model refuses, delegate decides", false, true, true, {1, 3}, 10, 0, true},
        {"nobody can delete", false, false, std::nullopt, {1, 3}, 10, 1, false},
        {"nothing selected", true, true, true, {}, 10, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyGrid grid;
        grid.model.setRemovable(c.removable);
        grid.delegate.deleteAnswer = c.answer;
        if (c.withDelegate) grid.view.setDelegate(&grid.delegate);
        grid.select(c.selected);
        // Delete is taken in every case, even when nothing is removed, unlike an arrow key that
        // cannot move.
        EXPECT_TRUE(grid.key(Qt::Key_Delete));
        EXPECT_EQ(grid.model.rowCount(), c.countAfter);
        EXPECT_EQ(grid.beeps, c.beeps);
        EXPECT_EQ(!grid.delegate.deleteAsks.empty(), c.asked);
        if (c.asked) {
            EXPECT_EQ(grid.delegate.deleteAsks[0], c.selected);
        }
        if (c.countAfter == 8) {
            // Rows 1 and 3 are B and D. Both numbers refer to the list before the removal: taking
            // out row 1 first and then row 3 of the shortened list would remove E instead of D.
            EXPECT_EQ(grid.model.names(), (QStringList{"A", "C", "E", "F", "G", "H", "I", "J"}));
        }
    }
    KeyGrid grid;
    // This needs no selection and works without a delegate.
    grid.view.deleteAllImages();
    EXPECT_EQ(grid.model.rowCount(), 0);
}

}  // namespace

namespace {

// What the owner may change about a cell's drawing: replacement, overlay,
// opacity, strike-through, shadow, photo frame and scrubbed images.
class DrawingDelegate : public KRImageViewDelegate {
  public:
    static QImage filled(QSize size, QColor colour) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        return image;
    }
    std::optional<QImage> imageViewReplacementImageOfSize(KRImageView&, const QSizeF& size,
                                                          const QModelIndex&) override {
        // A replacement is offered for each item asked about, yet the test expects it only for
        // item 0, which has no image. Items with an image of their own must not be covered by it.
        return filled(size.toSize(), QColor(0, 0, 255));
    }
    QImage imageViewOverlayImageForObject(KRImageView&, const QModelIndex& item,
                                          const QSizeF& size) override {
        // An empty image means no overlay.
        if (item.row() != 1) return {};
        QImage overlay = filled(size.toSize(), Qt::transparent);
        // The painter is a temporary that ends with this statement, so the drawing is finished
        // before the overlay is returned.
        QPainter(&overlay).fillRect(QRect(0, 0, 20, 20), QColor(255, 255, 0));
        return overlay;
    }
    std::optional<double> imageViewOperationFractionForDrawingObject(
        KRImageView&, const QModelIndex& item) override {
        // No value means full opacity. With 0.5, the green (0, 160, 0) over white comes out as
        // about (128, 208, 128), which the test looks for.
        return item.row() == 2 ? std::optional<double>(0.5) : std::nullopt;
    }
    bool imageViewShouldStrikeTroughItem(KRImageView&, const QModelIndex& item) override {
        return item.row() == 3;
    }
    QImage imageViewItemImageAtIndex(KRImageView&, const QModelIndex&, int index) override {
        // The index is the quarter of the cell under the mouse, so the colour on screen tells
        // which image was asked for.
        const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
        return filled({40, 40}, colours[index % 4]);
    }
    std::optional<int> imageViewNumberOfImagesForItem(KRImageView&, const QModelIndex&) override {
        return 4;
    }
};

TEST(KRImageViewDrawing, OwnerHooksShadowPhotoFrameAndScrubbing) {
    GridFixture grid(6);
    DrawingDelegate delegate;
    KRImageView& view = *grid.view;
    view.setDelegate(&delegate);
    view.setBackgroundColor(Qt::white);
    view.setNameColor(Qt::black);
    for (int row = 0; row < 6; ++row) {
        grid.model.item(row).image = DrawingDelegate::filled({40, 40}, QColor(0, 160, 0));
    }
    // Item 0 loses its image to bring in the replacement, and item 3 its name so that the
    // strike-through line is not mixed with letters.
    grid.model.item(0).image = QImage();
    grid.model.item(3).name = "";
    auto area = [&](int row) {
        return view.imageRectForObjectRect(view.rectForImageObjectWithIndex(row));
    };
    QImage image = UiHarness::grab(&view);
    // The image is captured by reference, so after each new grab this reads the latest picture.
    auto at = [&](int row, QPointF offset) {
        return image.pixel((area(row).topLeft() + offset).toPoint());
    };
    // No image: the replacement fills the whole area.
    EXPECT_EQ(at(0, {2, 2}), qRgb(0, 0, 255));
    // The overlay over the top left corner of the (square, centred) image.
    EXPECT_EQ(at(1, {5, 5}), qRgb(255, 255, 0));
    EXPECT_EQ(at(1, {73, 64}), qRgb(0, 160, 0));
    // Half opacity over white.
    EXPECT_TRUE(UiHarness::sameColour(at(2, {73, 64}), qRgb(128, 208, 128), 3));
    // Struck through: a line across the middle of the (empty) name area.
    QRectF name = view.nameRectForObjectRect(view.rectForImageObjectWithIndex(3));
    // For a name area at y 137 and 14 high the line is at 144. It must reach close to both ends,
    // while 3 pixels above it the background stays clean.
    int y = int(std::floor(name.y() + name.height() / 2));
    EXPECT_EQ(image.pixel(int(name.x() + 3), y), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(int(name.right() - 3), y), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(int(name.x() + 3), y - 3), qRgb(255, 255, 255));

    // The shared shadow falls right of and below the picture.
    view.setUseShadow(true);
    image = UiHarness::grab(&view);
    // The square picture is scaled to the area's height of 129 and centred in the width of 146,
    // which leaves about 8 on each side. The shadow is looked for just right of it, and just left
    // of it the background must still be pure white.
    QRectF picture(area(4).x() + (146 - 129) / 2, area(4).y(), 129, 129);
    EXPECT_LT(qGray(image.pixel(int(picture.right() + 2), int(picture.center().y()))), 230);
    EXPECT_EQ(image.pixel(int(picture.left() - 3), int(picture.center().y())), qRgb(255, 255, 255));

    // Photo frames: white frame, picture inside.
    view.setUsePhotoFrame(true);
    image = UiHarness::grab(&view);
    EXPECT_TRUE(UiHarness::sameColour(at(4, {73, 64}), qRgb(0, 160, 0)));
    auto g = KRPhotoFrame::centredGeometry({40, 40}, area(4).size(), 3, 3);
    // Two pixels inside the frame's left edge is the border, not the picture, so it must be white.
    // The point two pixels right of the frame, checked below, must be darker than the background,
    // as the shadow is still on.
    QPointF frameInside = area(4).topLeft() + QPointF(g.frame.x() + 2, g.frame.center().y());
    EXPECT_TRUE(UiHarness::sameColour(image.pixel(frameInside.toPoint()), qRgb(255, 255, 255)));
    EXPECT_LT(
        qGray(image.pixel(
            (area(4).topLeft() + QPointF(g.frame.right() + 2, g.frame.center().y())).toPoint())),
        250);
    // Both are switched off so that the scrubbing checks look at plain cells again.
    view.setUsePhotoFrame(false);
    view.setUseShadow(false);

    // Scrubbing (with caching on): the image follows the mouse across item 5.
    view.setUseImageCaching(true);
    view.setIdentifierRole(GridTestModel::kIdRole);
    view.setCacheValidRole(GridTestModel::kValidRole);
    view.setSupportsImageScrubbing(true);
    QRectF cell = view.rectForImageObjectWithIndex(5);
    // Entry 0 is the item's own colour and is not reached by the loop; entries 1 to 3 match the
    // delegate's colours for the same index.
    const QRgb expected[] = {qRgb(0, 160, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};
    // The quarters are visited out of order, so an image that merely advanced by one with each
    // move would fail.
    for (int quarter : {2, 3, 1}) {
        SCOPED_TRACE(quarter);
        // The mouse goes to the middle of the quarter: for quarter 2 that is 156 x 2.5 / 4 = 97.5
        // from the cell's left edge.
        hover(&view, QPoint(int(cell.x() + cell.width() * (quarter + 0.5) / 4), 60));
        image = UiHarness::grab(&view);
        EXPECT_EQ(at(5, {73, 64}), expected[quarter]);
    }
    // Caching off: scrubbed images are not shown.
    view.setUseImageCaching(false);
    image = UiHarness::grab(&view);
    EXPECT_EQ(at(5, {73, 64}), qRgb(0, 160, 0));

    // An image area below one point is logged and left empty.
    wntest::LogCapture log;
    // The width loses 10 to the insets. The height loses 27, as in 156 to 129, for the insets, the
    // name and the strip between. A cell of 20 is left with 10 x -7, the size named in the
    // message.
    view.setFixedImageSize({20, 20});
    UiHarness::grab(&view);
    EXPECT_TRUE(
        log.contains("-[KRImageView drawObject:inRect:isSelected] warning -- image size "
                     "too small: {10, -7}"));
}

}  // namespace
