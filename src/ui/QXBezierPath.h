// Path helpers: rounded rectangles (tangent arcs or the four-arc outline),
// the pill, the rectangle with rounded top corners, triangles, and
// vertical gradient fills clipped to a path. Rectangles are Qt's (y grows
// downwards) and every shape keeps its visual meaning: "top" is the top on
// screen, triangle orientation 0 points up, a gradient's "bottom" colour
// is at the bottom on screen. Any thread that owns the painter.
#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

namespace QXBezierPath {

// A closed path with an arc of `radius` tangent to the sides at each
// corner (the radius is limited to half the shorter side).
QPainterPath bezierPathWithRoundRectInRect(const QRectF& rect, float radius);

// The four-arc outline: a new path, or appended to `path`; nothing for a
// height of 0 or less.
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, double radius);
void appendBezierPathWithRoundedRect(QPainterPath& path, const QRectF& rect, double radius);

// A pill: half circles of half the height at both ends; nothing for a
// height of 0 or less.
QPainterPath bezierPathWithPlateInRect(const QRectF& rect);
void appendBezierPathWithPlateInRect(QPainterPath& path, const QRectF& rect);

// Square bottom corners, rounded top corners.
QPainterPath bezierPathForRectWithRoundedTopCorners(const QRectF& rect, double radius);

// A closed triangle filling the rectangle: 0 points up, 1 down, 2 left,
// any other right.
QPainterPath bezierPathWithTriangleInRect(const QRectF& rect, int orientation);
void appendBezierPathWithTriangleInRect(QPainterPath& path, const QRectF& rect, int orientation);

// Fills the path with a vertical gradient: `start` at the bottom of its
// bounds, `end` at the top.
void linearGradientFill(QPainter& painter, const QPainterPath& path, const QColor& start,
                        const QColor& end);
// Fills the path with `inner` at the bottom and the top of its bounds and
// `outer` along the middle.
void bilinearGradientFill(QPainter& painter, const QPainterPath& path, const QColor& outer,
                          const QColor& inner);

}  // namespace QXBezierPath
