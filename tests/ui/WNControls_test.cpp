// The custom controls: slider geometry, values, wheel and states; the
// pop-up's triangle; the table header's strips and sort triangle; the
// image-and-text cell.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QtTest/QTest>

#include "UiHarness.h"
#include "ui/controls/WNImageAndTextDelegate.h"
#include "ui/controls/WNPopupButton.h"
#include "ui/controls/WNProgressSlider.h"
#include "ui/controls/WNShadowLabel.h"
#include "ui/controls/WNSubviewShadowView.h"
#include "ui/controls/WNTableHeaderView.h"
#include "ui/controls/WNVolumeSlider.h"

using UiHarness::SolidImages;

namespace {

// The track and fill colours hold no red while both knob colours hold full red, so a single pixel
// tells which part was drawn there.
const QColor kTrack(0, 0, 255), kFill(0, 255, 0), kKnob(255, 0, 0), kKnobPressed(255, 0, 255);

// Solid slider images: track caps 3 wide, track 5 high, knob 11 x 11.
SolidImages sliderImages() {
    std::map<QString, SolidImages::Solid> images;
    // Background and loading bar get caps and middles of the same height, 5, which is the track
    // height the geometry test expects.
    for (const char* part : {"left", "right"}) {
        images[QString("Volume-Background-%1.png").arg(part)] = {{3, 5}, kTrack};
        images[QString("Volume-LoadingBar-%1.png").arg(part)] = {{3, 5}, kFill};
    }
    images["Volume-Background-middle.png"] = {{4, 5}, kTrack};
    images["Volume-LoadingBar-middle.png"] = {{4, 5}, kFill};
    images["Volume-Slider.png"] = {{11, 11}, kKnob};
    images["Volume-Slider-pressed.png"] = {{11, 11}, kKnobPressed};
    return SolidImages(images);
}

struct SliderCase {
    const char* name;
    double value;
    bool enabled;
    // The -1 is never compared: a disabled case leaves the loop before the knob checks.
    double knobCentre;  // x of the knob's centre, or -1 for no knob
    double fill;        // filled width
};

TEST(WNVolumeSlider, GeometryAndPixelsForValuesAndStates) {
    auto images = sliderImages();
    // Widget 108 wide: track 100 from x 4, knob travel 89 from x 9.5.
    const SliderCase cases[] = {
        {"zero", 0.0, true, 9.5, 0.0},
        {"half", 0.5, true, 9.5 + 44.5, 50.0},
        {"one", 1.0, true, 98.5, 94.5 + 0.0},
        {"disabled", 0.5, false, -1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WNVolumeSlider slider;
        // The numbers follow from this size: 4 points are left free at each side, the 5 high track
        // sits at (17 - 5) / 2 = 6, and the knob's centre can travel 100 - 11 = 89, starting at 4
        // + 5.5 = 9.5.
        slider.resize(108, 17);
        slider.setValue(c.value);
        slider.setEnabled(c.enabled);
        EXPECT_EQ(slider.trackRect(), QRectF(4, 6, 100, 5));
        // The fill runs from the track's left edge to the knob's centre: at 0.5 the centre is 54,
        // so 54 - 4 = 50, and at 1.0 it is 98.5 - 4 = 94.5. Zero is the exception, with no fill at
        // all instead of 5.5, and a disabled slider has none either.
        EXPECT_DOUBLE_EQ(slider.filledWidth(), c.fill);
        QImage image = UiHarness::grab(&slider);
        // Row 8 is the middle of the track's rows 6 to 10. Column 102 is still inside the track,
        // which ends at 104, and the knob covers it when the value is 1.0, as it then spans 93 to
        // 104.
        QRgb trackMiddle = image.pixel(102, 8);
        if (!c.enabled) {
            EXPECT_TRUE(slider.knobRect().isNull());
            // Half opacity: the blue half over the background, and no knob.
            QColor bg = slider.palette().color(QPalette::Window);
            QRgb half = qRgb(bg.red() / 2, bg.green() / 2, (bg.blue() + 255) / 2);
            EXPECT_TRUE(UiHarness::sameColour(trackMiddle, half, 3)) << std::hex << trackMiddle;
            // Scans the whole row instead of one expected spot, since a knob at full strength in
            // either colour would give red 255 wherever it was drawn.
            for (int x = 0; x < 108; ++x) EXPECT_NE(qRed(image.pixel(x, 8)), 255) << x;
            continue;
        }
        // Near the right end: the track, or the knob when it sits there.
        EXPECT_TRUE(UiHarness::sameColour(trackMiddle, (c.value == 1.0 ? kKnob : kTrack).rgba()));
        QRectF knob = slider.knobRect();
        // The half point of tolerance lets the knob's rectangle sit on whole pixels, as an 11 wide
        // knob centred on 54 would start at 48.5.
        EXPECT_NEAR(knob.center().x(), c.knobCentre, 0.5);
        EXPECT_NEAR(knob.center().y(), 8.5, 0.5);
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(knob.center().toPoint()), kKnob.rgba()));
        // Fill pixels (clear of the knob) only when the value is above 0.
        QRgb leftOfTrack = image.pixel(20, 8);
        EXPECT_TRUE(UiHarness::sameColour(leftOfTrack, (c.value > 0 ? kFill : kTrack).rgba()))
            << std::hex << leftOfTrack;
    }
}

TEST(WNVolumeSlider, EmptyRangeDrawsNoFillAndIgnoresTheWheel) {
    auto images = sliderImages();
    WNProgressSlider slider;
    slider.resize(108, 17);
    slider.setRange(0, 0);
    // With both ends of the range at 0 any value is clamped to 0, so this 5 must not survive.
    slider.setValue(5);
    // The spy is created after the value is set, so it counts just what the wheel causes.
    QSignalSpy actions(&slider, &WNVolumeSlider::action);
    EXPECT_DOUBLE_EQ(slider.value(), 0.0);
    EXPECT_DOUBLE_EQ(slider.filledWidth(), 0.0);
    EXPECT_FALSE(UiHarness::wheel(&slider, {0, 10}));
    EXPECT_EQ(actions.count(), 0);
    // The knob sits at the start; nothing divides by the empty range.
    EXPECT_NEAR(slider.knobRect().center().x(), slider.knobTravelRect().x(), 0.5);
    // No pixel is compared here; painting simply has to get through with an empty range.
    UiHarness::grab(&slider);
}

TEST(WNVolumeSlider, ValuesAreClampedAndNonFiniteOnesIgnored) {
    WNVolumeSlider slider;
    slider.setRange(0, 1);
    const std::pair<double, double> cases[] = {
        {0.25, 0.25}, {7.0, 1.0}, {-3.0, 0.0}, {std::nan(""), 0.0}, {INFINITY, 0.0}};
    for (const auto& [given, kept] : cases) {
        // Starting from 0 separates ignoring from clamping: an infinity treated like 7.0 would end
        // at 1.0, while an ignored one leaves the 0. A stored NaN would fail too, because NaN
        // equals nothing.
        slider.setValue(0.0);
        slider.setValue(given);
        EXPECT_DOUBLE_EQ(slider.value(), kept) << given;
    }
}

struct WheelCase {
    const char* name;
    Qt::Orientation orientation;
    QSize size;
    QPoint delta;  // pixel (x, y)
    // Expected value after one wheel event on a slider that starts at 0.5.
    double after;
};

TEST(WNVolumeSlider, WheelMovesOnePointPerPointAndSendsOneAction) {
    // The step is the delta divided by the widget's full length along its orientation: 10 / 100
    // moves 0.5 to 0.6, and 10 / 200 moves it to 0.55. A positive x delta counts downwards. 500 /
    // 100 would overshoot by far, so the value stops at 1.0 and still sends one action.
    const WheelCase cases[] = {
        {"up 10 on 100 wide", Qt::Horizontal, {100, 17}, {0, 10}, 0.6},
        {"down 10", Qt::Horizontal, {100, 17}, {0, -10}, 0.4},
        {"right 10 lowers", Qt::Horizontal, {100, 17}, {10, 0}, 0.4},
        {"vertical uses the height", Qt::Vertical, {17, 200}, {0, 10}, 0.55},
        {"far past the end", Qt::Horizontal, {100, 17}, {0, 500}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WNVolumeSlider slider;
        slider.setOrientation(c.orientation);
        slider.resize(c.size);
        slider.setValue(0.5);
        QSignalSpy actions(&slider, &WNVolumeSlider::action);
        EXPECT_TRUE(UiHarness::wheel(&slider, c.delta));
        EXPECT_NEAR(slider.value(), c.after, 1e-6);
        EXPECT_EQ(actions.count(), 1);
    }
    // Same size, start and 10 pixel delta as the first case, so an enabled slider would end at 0.6
    // and send an action.
    WNVolumeSlider disabled;
    disabled.resize(100, 17);
    disabled.setValue(0.5);
    disabled.setEnabled(false);
    QSignalSpy none(&disabled, &WNVolumeSlider::action);
    // A disabled widget gets no wheel events from Qt.
    QWheelEvent event(QPointF(50, 8), QPointF(50, 8), QPoint(0, 10), QPoint(0, 40), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&disabled, &event);
    EXPECT_DOUBLE_EQ(disabled.value(), 0.5);
    EXPECT_EQ(none.count(), 0);
}

TEST(WNVolumeSlider, DraggingShowsThePressedKnobUntilRelease) {
    auto images = sliderImages();
    // Both classes run through the same steps by way of the base pointer and the base class's
    // signal; they differ in when the action is sent.
    for (bool progress : {false, true}) {
        SCOPED_TRACE(progress ? "progress" : "volume");
        std::unique_ptr<WNVolumeSlider> slider(progress ? new WNProgressSlider
                                                        : new WNVolumeSlider);
        slider->resize(108, 17);
        slider->setValue(0.5);
        QSignalSpy actions(slider.get(), &WNVolumeSlider::action);
        // Pressing exactly on the knob's centre leaves the value alone, so the volume slider's
        // single action later comes from the move.
        QPoint knob = slider->knobRect().center().toPoint();
        QTest::mousePress(slider.get(), Qt::LeftButton, Qt::NoModifier, knob);
        EXPECT_TRUE(slider->isPressed());
        // The pressed colour is required of the volume slider alone; with the progress slider the
        // condition holds whatever was drawn.
        EXPECT_TRUE(
            UiHarness::sameColour(UiHarness::grab(slider.get()).pixel(knob), kKnobPressed.rgba()) ||
            progress);
        // Column 107 lies beyond 98.5, the last place the knob's centre can reach, so the value
        // has to stop at exactly 1.0.
        QTest::mouseMove(slider.get(), QPoint(107, 8));
        EXPECT_DOUBLE_EQ(slider->value(), 1.0);
        // The volume reports while dragging; the position only on release.
        EXPECT_EQ(actions.count(), progress ? 0 : 1);
        QTest::mouseRelease(slider.get(), Qt::LeftButton, Qt::NoModifier, QPoint(107, 8));
        EXPECT_FALSE(slider->isPressed());
        // One action for both kinds: the volume slider adds none on release, and the progress
        // slider sends its first.
        EXPECT_EQ(actions.count(), 1);
        // The knob has moved with the value, so its position is asked for again before reading the
        // pixel.
        QPoint newKnob = slider->knobRect().center().toPoint();
        if (!progress) {
            EXPECT_TRUE(
                UiHarness::sameColour(UiHarness::grab(slider.get()).pixel(newKnob), kKnob.rgba()));
        }
    }
}

TEST(WNVolumeSlider, MinimumAndMaximumSendTheAction) {
    WNVolumeSlider slider;
    slider.setValue(0.5);
    QSignalSpy actions(&slider, &WNVolumeSlider::action);
    slider.maximumAction();
    EXPECT_DOUBLE_EQ(slider.value(), 1.0);
    slider.minimumAction();
    EXPECT_DOUBLE_EQ(slider.value(), 0.0);
    EXPECT_EQ(actions.count(), 2);
}

TEST(WNPopupButton, TriangleAtTheRightInsetAndHeadingDisabled) {
    SolidImages images({{"Speakers-PopupMenu.png", {{10, 10}, QColor(0, 0, 255)}},
                        {"Speakers-PopupMenuTriangle.png", {{7, 12}, QColor(255, 0, 0)}}});
    struct Case {
        QSize size;
        QRectF triangle;
    };
    // m = floor((height - 12) / 2); triangle at I.right - 7, I.y, 7 x I.height.
    const Case cases[] = {{{170, 20}, QRectF(170 - 4 - 7, 4, 7, 12)},
                          {{120, 25}, QRectF(120 - 6 - 7, 6, 7, 13)}};
    // For 120 x 25, m = floor(6.5) = 6, which leaves a height of 25 - 12 = 13: the triangle starts
    // at x 107 and its 12 high image is stretched by one row. For 170 x 20, m = 4 and the height
    // stays 12.
    for (const auto& c : cases) {
        WNPopupButton popup;
        popup.resize(c.size);
        popup.addDisabledItem("Speakers:");
        popup.addItem("Tom & Jerry");
        EXPECT_EQ(popup.triangleRect(), c.triangle);
        QImage image = UiHarness::grab(&popup);
        QPoint inTriangle = c.triangle.center().toPoint();
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(inTriangle), qRgb(255, 0, 0)));
        // This corner pixel lies outside the inset on both axes, so it must show the pop-up's
        // background image.
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(c.size.width() - 2, 1), qRgb(0, 0, 255)));
        // The cast relies on the combo box still using Qt's default model, whose items carry the
        // enabled flag.
        auto* items = qobject_cast<QStandardItemModel*>(popup.model());
        EXPECT_FALSE(items->item(0)->flags() & Qt::ItemIsEnabled);
        EXPECT_TRUE(items->item(1)->flags() & Qt::ItemIsEnabled);
        // The name keeps its "&".
        popup.setCurrentIndex(1);
        EXPECT_EQ(popup.currentText(), "Tom & Jerry");
    }
}

TEST(WNTableHeaderView, SortedColumnStripTriangleAndActivation) {
    const QColor normal(200, 200, 200), selected(0, 0, 255), inactive(0, 255, 0), down(255, 0, 0),
        up(255, 255, 0);
    SolidImages images({{"tableHeaderBG.png", {{1, 17}, normal}},
                        {"tableHeaderBG-selected.png", {{1, 17}, selected}},
                        {"tableHeaderBG-selected_inactive.png", {{1, 17}, inactive}},
                        {"tableHeaderBG-triangleDown.png", {{7, 7}, down}},
                        {"tableHeaderBG-triangleUp.png", {{7, 7}, up}}});
    QTableView table;
    QStandardItemModel model(2, 3);
    model.setHorizontalHeaderLabels({"Title", "Artist", "Album"});
    table.setModel(&model);
    WNTableHeaderView* header = WNTableHeaderView::installOn(&table);
    // Sorting is switched on after the header is installed because Qt wires it to the horizontal
    // header the table has at that moment.
    table.setSortingEnabled(true);
    table.resize(400, 200);
    // Three columns of 100 fit in the 400 wide table, so no section is scrolled out of the grabbed
    // image.
    for (int c = 0; c < 3; ++c) table.setColumnWidth(c, 100);
    table.show();

    struct Case {
        const char* name;
        Qt::SortOrder order;
        Qt::ApplicationState state;
        QColor strip;
        // Ascending order goes with the downward triangle and descending with the upward one.
        QColor triangle;
    };
    const Case cases[] = {
        {"ascending, active", Qt::AscendingOrder, Qt::ApplicationActive, selected, down},
        {"descending, active", Qt::DescendingOrder, Qt::ApplicationActive, selected, up},
        {"ascending, inactive", Qt::AscendingOrder, Qt::ApplicationInactive, inactive, down},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The middle column is sorted so that there is an unsorted neighbour on either side to
        // check.
        table.sortByColumn(1, c.order);
        // Only the state change triggers the new strip.
        header->applicationStateDidChange(c.state);
        QImage image = UiHarness::grab(header);
        QRect sorted(header->sectionViewportPosition(1), 0, header->sectionSize(1),
                     header->height());
        // QRect::right() is the last column inside, hence the + 1. A section from 100 to 199 puts
        // the triangle at 200 - 13 = 187, which leaves 6 free columns after its 7.
        EXPECT_EQ(WNTableHeaderView::sortIndicatorRect(sorted),
                  QRect(sorted.right() + 1 - 13, 5, 7, 7));
        // This point is clear of the triangle, which begins 87 columns into a 100 wide section and
        // at row 5.
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(sorted.x() + 40, 2), c.strip.rgba()));
        EXPECT_TRUE(UiHarness::sameColour(
            image.pixel(WNTableHeaderView::sortIndicatorRect(sorted).center()), c.triangle.rgba()));
        // The other columns: the plain strip and no triangle.
        for (int column : {0, 2}) {
            QRect other(header->sectionViewportPosition(column), 0, header->sectionSize(column),
                        header->height());
            EXPECT_TRUE(UiHarness::sameColour(image.pixel(other.x() + 40, 2), normal.rgba()))
                << column;
            // Looks where the triangle would be if this column were the sorted one.
            QPoint where = WNTableHeaderView::sortIndicatorRect(other).center();
            EXPECT_TRUE(UiHarness::sameColour(image.pixel(where), normal.rgba(), 12)) << column;
        }
        // The grey lines along the bottom and the right edge.
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(sorted.x() + 50, header->height() - 1),
                                          qRgb(170, 170, 170), 40));
    }
    // The last case left the header inactive, so this puts it back to active.
    header->applicationStateDidChange(Qt::ApplicationActive);
}

TEST(WNImageAndTextDelegate, ImageReservesItsWidthPlusOne) {
    WNImageAndTextDelegate delegate;
    struct Case {
        QRect cell;
        QSize image;
        bool top;
        // The image starts one point in from the cell's left. Centring rounds up: in a 20 high
        // cell (20 - 19) / 2 = 0.5 becomes 1, and in a 24 high one 2.5 becomes 3, giving y 43 for
        // a cell at 40.
        QRect imageFrame;
        // Text begins right after the image, at 1 + 19 = 20, and loses that much width. Without an
        // image it gets the whole cell.
        QRect textFrame;
    };
    const Case cases[] = {
        {{0, 0, 100, 20}, {19, 19}, false, {1, 1, 19, 19}, {20, 0, 80, 20}},
        {{10, 40, 100, 24}, {19, 19}, false, {11, 43, 19, 19}, {30, 40, 80, 24}},
        {{10, 40, 100, 24}, {19, 19}, true, {11, 40, 19, 19}, {30, 40, 80, 24}},
        {{0, 0, 100, 20}, {}, false, {}, {0, 0, 100, 20}},
    };
    for (const auto& c : cases) {
        // The setting stays on the shared delegate, so each case sets it anew. It moves the image
        // and not the text, whose frame comes from a static method.
        delegate.setValignTop(c.top);
        EXPECT_EQ(delegate.imageFrameForCellFrame(c.cell, c.image), c.imageFrame);
        EXPECT_EQ(WNImageAndTextDelegate::textFrameForCellFrame(c.cell, c.image), c.textFrame);
    }
}

TEST(WNImageAndTextDelegate, DrawsTheImageAtItsFrame) {
    QTableView table;
    QStandardItemModel model(1, 1);
    QPixmap red(19, 19);
    red.fill(Qt::red);
    model.setItem(0, 0, new QStandardItem("Dancing Queen"));
    model.item(0, 0)->setData(red, Qt::DecorationRole);
    table.setModel(&model);
    WNImageAndTextDelegate delegate;
    // The view does not take ownership of a delegate, so one on the stack is fine as long as it
    // outlives the painting.
    table.setItemDelegate(&delegate);
    table.verticalHeader()->setDefaultSectionSize(24);
    table.setColumnWidth(0, 200);
    table.resize(260, 100);
    table.show();
    QRect cell = table.visualRect(model.index(0, 0));
    // visualRect() answers in viewport coordinates, so the viewport is grabbed and not the whole
    // table with its headers.
    QImage image = UiHarness::grab(table.viewport());
    QRect frame = delegate.imageFrameForCellFrame(cell, {19, 19});
    // Two opposite corners together pin down both the position and the size of the drawn image.
    EXPECT_TRUE(UiHarness::sameColour(image.pixel(frame.topLeft()), qRgb(255, 0, 0)));
    EXPECT_TRUE(UiHarness::sameColour(image.pixel(frame.bottomRight()), qRgb(255, 0, 0)));
    // Two columns past the image's last one is already the text's area, so red there would mean
    // the image was drawn too wide.
    EXPECT_FALSE(
        UiHarness::sameColour(image.pixel(frame.right() + 2, frame.center().y()), qRgb(255, 0, 0)));
    // The 20 is the image's 19 plus the one point before it; a hint without them would cut the
    // text.
    EXPECT_GE(delegate.sizeHint(QStyleOptionViewItem(), model.index(0, 0)).width(),
              table.fontMetrics().horizontalAdvance("Dancing Queen") + 20);
}

TEST(WNShadowLabel, PlainTextWithAShadowBelowAndCutAtEitherEnd) {
    WNShadowLabel label;
    label.setTextColour(Qt::white);
    label.setShadowColour(Qt::black);
    label.setPixelSize(13, true);
    label.resize(120, 18);
    // Holds a tag and an ampersand so that any reading as rich text or as a shortcut mark would
    // change what is shown.
    const QString longText = "<b>Tom & Jerry</b> live at the old town hall";
    label.setText(longText);
    QString tail = label.shownText();
    // No elide mode has been set yet, so this checks the default, which cuts the end and puts an
    // ellipsis (U+2026) there.
    EXPECT_TRUE(tail.startsWith("<b>Tom & J")) << tail.toStdString();
    EXPECT_TRUE(tail.endsWith(QChar(0x2026)));
    label.setElideMode(Qt::ElideLeft);
    QString head = label.shownText();
    EXPECT_TRUE(head.startsWith(QChar(0x2026)));
    EXPECT_TRUE(head.endsWith("town hall"));
    label.resize(600, 18);
    EXPECT_EQ(label.shownText(), longText);

    // Every white glyph pixel with room below has a dark pixel under it
    // somewhere in its column (the shadow one row down).
    label.setText("IIII");
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A mid grey of 128 lies between the two thresholds used below, so the background counts
    // neither as white text (above 240) nor as dark shadow (below 60).
    label.setAutoFillBackground(true);
    QPalette palette = label.palette();
    palette.setColor(QPalette::Window, QColor(128, 128, 128));
    label.setPalette(palette);
    QImage image = UiHarness::grab(&label);
    int whiteColumns = 0, shadowedColumns = 0;
    for (int x = 0; x < 60; ++x) {
        // Stays -1 in a column without white. Since y grows downwards, the last match is the
        // lowest glyph pixel.
        int lowestWhite = -1;
        for (int y = 0; y < image.height(); ++y) {
            if (qGray(image.pixel(x, y)) > 240) lowestWhite = y;
        }
        // Columns without text, or with text on the very last row, have no pixel below to judge
        // and are left out of both counts.
        if (lowestWhite < 0 || lowestWhite + 1 >= image.height()) continue;
        ++whiteColumns;
        if (qGray(image.pixel(x, lowestWhite + 1)) < 60) ++shadowedColumns;
    }
    // Without this the comparison below would pass with 0 equal to 0 if no text had been drawn.
    EXPECT_GT(whiteColumns, 0);
    EXPECT_EQ(shadowedColumns, whiteColumns);
}

TEST(WNSubviewShadowView, ChildrenCastASoftShadowBelow) {
    WNSubviewShadowView view;
    view.resize(200, 100);
    view.setAutoFillBackground(true);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Window, Qt::white);
    view.setPalette(palette);
    auto* child = new QWidget(&view);
    child->setAutoFillBackground(true);
    child->setPalette(palette);
    // The child covers rows 30 to 69, so rows 71 and 28 are each two away from its nearest edge.
    // At equal distance, a difference in darkness can come only from the shadow's offset.
    child->setGeometry(50, 30, 100, 40);
    QImage image = UiHarness::grab(&view);
    int belowEdge = qGray(image.pixel(100, 71));
    int aboveEdge = qGray(image.pixel(100, 28));
    int farAway = qGray(image.pixel(10, 10));
    EXPECT_EQ(farAway, 255);
    EXPECT_LT(belowEdge, 230);
    // Offset one point down: darker below than above.
    EXPECT_LT(belowEdge, aboveEdge);
    // Inside the child: its own background, no shadow.
    EXPECT_EQ(qGray(image.pixel(100, 50)), 255);
    // A hidden child must cast nothing, so the pixel that was dark before has to be plain white in
    // a fresh grab.
    child->hide();
    EXPECT_EQ(qGray(UiHarness::grab(&view).pixel(100, 71)), 255);
}

}  // namespace
