// Ready-made colour gradients of the application's look. Each function
// returns the stops only; the caller builds the QLinearGradient with its own
// start and end points. Positions lie in [0, 1] and colours in [0, 255];
// where two stops share a position the second one is placed just after it,
// so the colour changes abruptly there. Any thread (no widgets involved).
#pragma once

#include <QGradientStops>

namespace QXGradientPresets {

QGradientStops krToolbarGradient();
// For an item view of the given height (points) and highlight factor; the
// first two positions, 1 - 70/h and 1 - 4/h, are kept inside [0, 1] for low
// views. A fourth stop in the first colour sits at 0.
QGradientStops mzItemViewGradientWithHeight(double height, double highlight);
QGradientStops mzItemViewGradientWithHeight(double height);
QGradientStops mzSourceListSelectedGradient();
QGradientStops mzDetailViewSelectedGradient();
QGradientStops mzDetailViewSelectedNonResponderGradient();
QGradientStops mzDetailViewUnselectedGradient();
QGradientStops mzDetailViewUnselectedInnerGradient();
QGradientStops mzDetailViewAlternateUnselectedInnerGradient();
QGradientStops redAquaSelectedGradient();
QGradientStops headerNormalGradient();
// The graphite set when `graphite`, else the blue one.
QGradientStops headerSelectedGradient(bool graphite);
// The set the current palette calls for: graphite when the highlight colour
// is almost grey (HSV saturation below 0.2). GUI thread.
QGradientStops headerSelectedGradient();

}  // namespace QXGradientPresets
