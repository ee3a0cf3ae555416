// The gradient presets: the colour at each stop, read from rendered
// pixels, abrupt changes where two stops share a position, and positions
// kept inside [0, 1].
#include "ui/QXGradientPresets.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cmath>

#include "UiHarness.h"

namespace {

constexpr int kLength = 1000;

// The gradient over rows 0 to kLength - 1, then padded with its last
// colour, so the colour at 1 is read exactly.
QImage render(const QGradientStops& stops) {
    // One column is enough for a vertical gradient. The 10 extra rows lie past its end, where Qt's
    // default spread repeats the last colour.
    QImage image(1, kLength + 10, QImage::Format_ARGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, kLength);
    g.setStops(stops);
    p.fillRect(image.rect(), g);
    return image;
}

// The pixel row whose centre lies at `position`; the padding for 1.
QRgb at(const QImage& image, double position) {
    // 5/14 gives row floor(357.14) = 357. A position of 1 would give row 1000, the first one after
    // the gradient, so the middle of the padding is read instead.
    int row = position >= 1.0 ? kLength + 5
                              : std::clamp(int(std::floor(position * kLength)), 0, kLength - 1);
    return image.pixel(0, row);
}

QRgb rgb255(int r, int g, int b) { return qRgb(r, g, b); }
QRgb fraction(double r, double g, double b) {
    // Rounds to the nearest of 255 steps: 0.76 becomes 193.8 and so 194.
    return qRgb(int(std::lround(r * 255)), int(std::lround(g * 255)), int(std::lround(b * 255)));
}
QRgb grey(double level) { return fraction(level, level, level); }

struct Expected {
    double position;
    QRgb colour;
};

// `colours` may name fewer or other positions than `stops` has; each one is looked up in the
// rendered image.
struct PresetCase {
    const char* name;
    QGradientStops stops;
    std::vector<Expected> colours;
};

TEST(QXGradientPresets, ColoursAtTheirStops) {
    // The item view's positions depend on its height: at 80 the first colour holds until 1 - 70 /
    // 80 = 0.125, and the third entry lies 4 above the bottom, at 0.95. The factor 0.5 halves each
    // channel, so 124, 133, 150 become 62, 67, 75 after rounding.
    const PresetCase cases[] = {
        {"toolbar",
         QXGradientPresets::krToolbarGradient(),
         {{0, grey(0.76)},
          {5.0 / 14, grey(0.64)},
          {5.0 / 7, grey(0.76)},
          {13.0 / 14, grey(0.82)},
          {1, grey(1.0)}}},
        {"item view 80",
         QXGradientPresets::mzItemViewGradientWithHeight(80),
         {{0, rgb255(124, 133, 150)},
          {1 - 70.0 / 80, rgb255(124, 133, 150)},
          {1 - 4.0 / 80, rgb255(87, 95, 110)},
          {1, rgb255(55, 61, 71)}}},
        {"item view 80 at half",
         QXGradientPresets::mzItemViewGradientWithHeight(80, 0.5),
         {{0, rgb255(62, 67, 75)}, {1, rgb255(28, 31, 36)}}},
        {"source list",
         QXGradientPresets::mzSourceListSelectedGradient(),
         {{0, rgb255(92, 147, 213)}, {1, rgb255(21, 83, 169)}}},
        {"detail selected",
         QXGradientPresets::mzDetailViewSelectedGradient(),
         {{0, rgb255(165, 185, 219)}, {1, rgb255(107, 140, 195)}}},
        {"non-responder",
         QXGradientPresets::mzDetailViewSelectedNonResponderGradient(),
         {{0, rgb255(172, 172, 172)}, {1, rgb255(123, 123, 123)}}},
        {"unselected",
         QXGradientPresets::mzDetailViewUnselectedGradient(),
         {{0, rgb255(213, 213, 213)}, {1, rgb255(189, 189, 189)}}},
        {"inner",
         QXGradientPresets::mzDetailViewUnselectedInnerGradient(),
         {{0, rgb255(255, 255, 255)}, {1, rgb255(244, 244, 244)}}},
        {"alternate inner",
         QXGradientPresets::mzDetailViewAlternateUnselectedInnerGradient(),
         {{0, rgb255(245, 245, 245)}, {1, rgb255(227, 227, 227)}}},
        {"red aqua",
         QXGradientPresets::redAquaSelectedGradient(),
         {{0, fraction(0.98, 0.36, 0.28)}, {1, fraction(0.9, 0.1, 0.06)}}},
        {"header normal",
         QXGradientPresets::headerNormalGradient(),
         {{0, grey(1)}, {0.5, grey(0.85)}, {1, grey(1)}}},
        {"header graphite",
         QXGradientPresets::headerSelectedGradient(true),
         {{0, fraction(0.90234375, 0.90625, 0.91796875)},
          {0.5, fraction(0.6953125, 0.7265625, 0.75390625)},
          {1, fraction(0.91015625, 0.9296875, 0.95703125)}}},
        {"header blue",
         QXGradientPresets::headerSelectedGradient(false),
         {{0, fraction(0.74609375, 0.83203125, 0.9140625)},
          {0.5, fraction(0.328125, 0.58984375, 0.84765625)},
          {1, fraction(0.67578125, 0.88671875, 0.99609375)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image = render(c.stops);
        for (const auto& e : c.colours) {
            QRgb seen = at(image, e.position);
            // The tolerance of 3 per channel absorbs rounding and the steps of Qt's colour table.
            EXPECT_TRUE(UiHarness::sameColour(seen, e.colour, 3))
                << "at " << e.position << ": " << std::hex << seen << " wanted " << e.colour;
        }
        // QGradient does not accept positions outside 0 to 1, so such a stop would be missing from
        // the picture; the list itself is checked for that reason.
        for (const auto& stop : c.stops) {
            EXPECT_GE(stop.first, 0.0);
            EXPECT_LE(stop.first, 1.0);
        }
    }
}

TEST(QXGradientPresets, SharedPositionsChangeColourAbruptly) {
    // `before` and `after` are the colours on the two sides of the edge at `position`.
    struct Edge {
        const char* name;
        QGradientStops stops;
        double position;
        QRgb before, after;
    };
    const Edge cases[] = {
        {"toolbar at 15/28", QXGradientPresets::krToolbarGradient(), 15.0 / 28, grey(0.64),
         grey(0.72)},
        {"red aqua at 0.5", QXGradientPresets::redAquaSelectedGradient(), 0.5,
         fraction(0.9, 0.18, 0.0), fraction(0.94, 0.3, 0.14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first letter tells the two presets apart: 7 stops for the toolbar, 4 for red aqua.
        EXPECT_EQ(c.stops.size(), c.name[0] == 't' ? 7 : 4);
        QImage image = render(c.stops);
        // The rows a little before and after the edge (the gradient's colour
        // table has a step of 1/255) hold the two colours.
        int before = int(std::floor(c.position * kLength)) - 5, after = before + 10;
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(0, before), c.before, 3))
            << std::hex << image.pixel(0, before);
        EXPECT_TRUE(UiHarness::sameColour(image.pixel(0, after), c.after, 3))
            << std::hex << image.pixel(0, after);
    }
}

TEST(QXGradientPresets, ItemViewGradientForLowViewsKeepsItsStops) {
    // These heights are too low for the plain formula: 1 - 70 / 50 is -0.4, at height 3 even 1 - 4
    // / 3 is negative, and at 70 the second stop would fall exactly on the first at 0.
    for (double height : {50.0, 3.0, 70.0}) {
        SCOPED_TRACE(height);
        QGradientStops stops = QXGradientPresets::mzItemViewGradientWithHeight(height, 2.0);
        ASSERT_EQ(stops.size(), 4);
        for (int i = 0; i < stops.size(); ++i) {
            EXPECT_GE(stops[i].first, 0.0);
            EXPECT_LE(stops[i].first, 1.0);
            if (i) {
                // Strictly rising, so stops that are moved into the range must not end up on the
                // same position.
                EXPECT_GT(stops[i].first, stops[i - 1].first);
            }
        }
        // A highlight factor of 2 would pass 255: clamped.
        EXPECT_EQ(stops[0].second, QColor(248, 255, 255));
        // 55, 61, 71 doubled stay below 255 and are exact.
        EXPECT_EQ(stops.back().second, QColor(110, 122, 142));
    }
}

}  // namespace
