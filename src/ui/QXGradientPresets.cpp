/*
 * Builds the stop lists for toolbar, list and header gradients from colours written in the code.
 * Every preset goes through stops(), which clamps positions and separates equal ones, so a preset
 * can write a hard edge as two stops at one position. Nothing is stored between calls; the
 * application palette is read only to choose between the two selected header sets.
 */
#include "ui/QXGradientPresets.h"

#include <QApplication>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace QXGradientPresets {
namespace {

// Colours in 255ths, clamped.
QColor rgb255(double r, double g, double b) {
    // The item view's factor can lift a channel past 255: with a factor of 2, 133 becomes 266 and
    // ends as 1.0.
    auto c = [](double v) { return std::clamp(v, 0.0, 255.0) / 255.0; };
    return QColor::fromRgbF(float(c(r)), float(c(g)), float(c(b)), 1.0f);
}
QColor rgbF(double r, double g, double b) { return rgb255(r * 255.0, g * 255.0, b * 255.0); }
QColor grey(double level) { return rgbF(level, level, level); }

// Builds the stops in the order given. A stop at the position of the stop
// before it goes just after that position, since a gradient keeps only one
// colour per position.
QGradientStops stops(std::initializer_list<std::pair<double, QColor>> list) {
    QGradientStops out;
    for (const auto& [position, colour] : list) {
        double p = std::isfinite(position) ? std::clamp(position, 0.0, 1.0) : 0.0;
        // The next representable double leaves no visible ramp between two stops at 0.5. A
        // position lower than its predecessor is lifted the same way, so the list stays ascending.
        if (!out.isEmpty() && p <= out.back().first) p = std::nextafter(out.back().first, 2.0);
        out.append({std::min(p, 1.0), colour});
    }
    // A stop pushed past 1 by a shared position at 1 would be dropped by Qt.
    std::stable_sort(out.begin(), out.end(), [](const QGradientStop& a, const QGradientStop& b) {
        return a.first < b.first;
    });
    return out;
}

}  // namespace

QGradientStops krToolbarGradient() {
    // The two stops at 15/28 make the grey jump from 0.64 to 0.72 there.
    return stops({{0.0, grey(0.76)},
                  {5.0 / 14.0, grey(0.64)},
                  {15.0 / 28.0, grey(0.64)},
                  {15.0 / 28.0, grey(0.72)},
                  {5.0 / 7.0, grey(0.76)},
                  {13.0 / 14.0, grey(0.82)},
                  {1.0, grey(1.0)}});
}

// A height of 100 gives the positions 0, 0.3, 0.96 and 1, so the first colour holds over the first
// 30 points. A height of 50 gives 1 - 70/50 = -0.4, which is clamped to 0 and then placed just
// after the first stop.
QGradientStops mzItemViewGradientWithHeight(double height, double f) {
    double h = height > 0 ? height : 1.0;
    QColor first = rgb255(124 * f, 133 * f, 150 * f);
    // The stop list must stay ordered: the fourth stop (the first colour at
    // 0) comes first.
    return stops({{0.0, first},
                  {1.0 - 70.0 / h, first},
                  {1.0 - 4.0 / h, rgb255(87 * f, 95 * f, 110 * f)},
                  {1.0, rgb255(55 * f, 61 * f, 71 * f)}});
}

QGradientStops mzItemViewGradientWithHeight(double height) {
    return mzItemViewGradientWithHeight(height, 1.0);
}

QGradientStops mzSourceListSelectedGradient() {
    return stops({{0, rgb255(92, 147, 213)}, {1, rgb255(21, 83, 169)}});
}
QGradientStops mzDetailViewSelectedGradient() {
    return stops({{0, rgb255(165, 185, 219)}, {1, rgb255(107, 140, 195)}});
}
QGradientStops mzDetailViewSelectedNonResponderGradient() {
    return stops({{0, rgb255(172, 172, 172)}, {1, rgb255(123, 123, 123)}});
}
QGradientStops mzDetailViewUnselectedGradient() {
    return stops({{0, rgb255(213, 213, 213)}, {1, rgb255(189, 189, 189)}});
}
QGradientStops mzDetailViewUnselectedInnerGradient() {
    return stops({{0, rgb255(255, 255, 255)}, {1, rgb255(244, 244, 244)}});
}
QGradientStops mzDetailViewAlternateUnselectedInnerGradient() {
    return stops({{0, rgb255(245, 245, 245)}, {1, rgb255(227, 227, 227)}});
}

QGradientStops redAquaSelectedGradient() {
    return stops({{0.0, rgbF(0.98, 0.36, 0.28)},
                  {0.5, rgbF(0.9, 0.18, 0.0)},
                  {0.5, rgbF(0.94, 0.3, 0.14)},
                  {1.0, rgbF(0.9, 0.1, 0.06)}});
}

QGradientStops headerNormalGradient() {
    return stops({{0.0, grey(1.0)}, {0.5, grey(0.85)}, {1.0, grey(1.0)}});
}

QGradientStops headerSelectedGradient(bool graphite) {
    if (graphite) {
        return stops({{0.0, rgbF(0.90234375, 0.90625, 0.91796875)},
                      {0.5, rgbF(0.6953125, 0.7265625, 0.75390625)},
                      {1.0, rgbF(0.91015625, 0.9296875, 0.95703125)}});
    }
    return stops({{0.0, rgbF(0.74609375, 0.83203125, 0.9140625)},
                  {0.5, rgbF(0.328125, 0.58984375, 0.84765625)},
                  {1.0, rgbF(0.67578125, 0.88671875, 0.99609375)}});
}

QGradientStops headerSelectedGradient() {
    QColor highlight = QApplication::palette().color(QPalette::Highlight);
    // A highlight of (100, 120, 120) has a saturation of 20/120, about 0.17, and takes the
    // graphite set; (48, 140, 198) has about 0.76 and takes the blue one.
    return headerSelectedGradient(highlight.hsvSaturationF() < 0.2f);
}

}  // namespace QXGradientPresets
