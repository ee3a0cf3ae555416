/*
 * Builds closed outlines for rounded rectangles, capsules and triangles as QPainterPath values,
 * and fills paths with vertical gradients. Corner points are worked out with y growing upwards and
 * pass through Flip before they reach the path. The append functions add a subpath to the caller's
 * path, and their returning counterparts call them on an empty one. Two corner helpers exist: one
 * takes a centre and angles, the other finds both from the path's current position, so its calls
 * must follow the outline in order.
 */
#include "ui/QXBezierPath.h"

#include <QLinearGradient>
#include <algorithm>
#include <cmath>

namespace QXBezierPath {
namespace {

// The shapes are built as in a drawing whose y grows upwards inside the
// rectangle, then mirrored into Qt's rectangle, so bottom stays bottom.
struct Flip {
    QRectF rect;
    QPointF operator()(double x, double y) const {
        // With y 10 and height 20, an input y of 10 becomes 30, Qt's lower edge, and 30 becomes
        // 10.
        return QPointF(x, 2 * rect.y() + rect.height() - y);
    }
};

// Arc of `radius` about the y-up centre (cx, cy), counter-clockwise on
// screen from `from` to `to` degrees.
void arc(QPainterPath& path, const Flip& flip, double cx, double cy, double radius, double from,
         double to) {
    QPointF c = flip(cx, cy);
    // The added 720 keeps the dividend positive when the end angle is the smaller: 270 to 90 gives
    // 540, so a sweep of 180. A full turn comes out as 0 and is restored on the next line.
    double sweep = std::fmod(to - from + 720.0, 360.0);
    if (sweep == 0 && to != from) sweep = 360;
    // arcTo first joins the current point to the arc's start with a line, which is how callers get
    // straight edges between two arcs.
    path.arcTo(QRectF(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius), from, sweep);
}

// From the current point, a line towards `corner` and an arc of `radius`
// tangent to it and to the line from `corner` to `next`.
void tangentArc(QPainterPath& path, QPointF corner, QPointF next, double radius) {
    QPointF current = path.currentPosition();
    auto unit = [](QPointF v) {
        double length = std::hypot(v.x(), v.y());
        // With radius 0 the path already stands on the corner, so the zero vector avoids a
        // division by zero.
        return length > 0 ? v / length : QPointF();
    };
    QPointF d1 = unit(current - corner), d2 = unit(next - corner);
    QPointF t1 = corner + d1 * radius, t2 = corner + d2 * radius;
    // Holds only where the two edges meet at a right angle, as at a rectangle's corners.
    QPointF centre = corner + (d1 + d2) * radius;
    path.lineTo(t1);
    auto angle = [&](QPointF p) {
        // Qt's y grows downwards while arcTo counts angles counter-clockwise, hence the negated y.
        return std::atan2(-(p.y() - centre.y()), p.x() - centre.x()) * 180.0 / M_PI;
    };
    double start = angle(t1);
    // Wrapped below into (-180, 180] to take the short way round: from 90 to -180 is -270, which
    // becomes 90.
    double sweep = angle(t2) - start;
    while (sweep > 180) sweep -= 360;
    while (sweep <= -180) sweep += 360;
    path.arcTo(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), start,
               sweep);
}

}  // namespace

QPainterPath bezierPathWithRoundRectInRect(const QRectF& rect, float radius) {
    QPainterPath path;
    // A 100 by 30 rectangle limits a radius of 40 to 15. Neither side may be negative, since clamp
    // needs ordered bounds.
    double r = std::clamp(double(radius), 0.0, std::min(rect.width(), rect.height()) / 2);
    Flip f{rect};
    double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    path.moveTo(f(x, y + r));
    tangentArc(path, f(x, y), f(x + w, y), r);
    tangentArc(path, f(x + w, y), f(x + w, y + h), r);
    tangentArc(path, f(x + w, y + h), f(x, y + h), r);
    tangentArc(path, f(x, y + h), f(x, y), r);
    path.closeSubpath();
    return path;
}

QPainterPath bezierPathWithRoundedRect(const QRectF& rect, double radius) {
    QPainterPath path;
    appendBezierPathWithRoundedRect(path, rect, radius);
    return path;
}

void appendBezierPathWithRoundedRect(QPainterPath& path, const QRectF& rect, double radius) {
    if (rect.height() <= 0) return;
    Flip f{rect};
    double x = float(rect.x()), y = float(rect.y()), w = rect.width(), h = rect.height();
    // Not clamped here, so the corners fit only up to half the shorter side.
    double r = radius;
    path.moveTo(f(x, y + r));
    arc(path, f, x + r, y + r, r, 180, 270);
    arc(path, f, x + w - r, y + r, r, 270, 360);
    arc(path, f, x + w - r, y + h - r, r, 0, 90);
    arc(path, f, x + r, y + h - r, r, 90, 180);
    path.closeSubpath();
}

QPainterPath bezierPathWithPlateInRect(const QRectF& rect) {
    QPainterPath path;
    appendBezierPathWithPlateInRect(path, rect);
    return path;
}

void appendBezierPathWithPlateInRect(QPainterPath& path, const QRectF& rect) {
    if (rect.height() <= 0) return;
    Flip f{rect};
    double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height(), r = h / 2;
    path.moveTo(f(x + r, y + h));
    arc(path, f, x + r, y + r, r, 90, 270);
    // Sweeps 180 degrees through the right side; closing the subpath then draws the top edge. The
    // width must be at least the height for the ends not to overlap.
    arc(path, f, x + w - r, y + r, r, 270, 90);
    path.closeSubpath();
}

QPainterPath bezierPathForRectWithRoundedTopCorners(const QRectF& rect, double radius) {
    QPainterPath path;
    Flip f{rect};
    double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height(), r = radius;
    path.moveTo(f(x, y));
    path.lineTo(f(x + w, y));
    arc(path, f, x + w - r, y + h - r, r, 0, 90);
    arc(path, f, x + r, y + h - r, r, 90, 180);
    path.lineTo(f(x, y));
    path.closeSubpath();
    return path;
}

QPainterPath bezierPathWithTriangleInRect(const QRectF& rect, int orientation) {
    QPainterPath path;
    appendBezierPathWithTriangleInRect(path, rect, orientation);
    return path;
}

void appendBezierPathWithTriangleInRect(QPainterPath& path, const QRectF& rect, int orientation) {
    Flip f{rect};
    double minX = rect.left(), maxX = rect.right(), midX = rect.center().x();
    double minY = rect.top(), maxY = rect.bottom(), midY = rect.center().y();
    QPointF a, b, c;
    switch (orientation) {
        case 0:
            // Points up; the cases after it point down, left and, for any other value, right.
            a = f(minX, minY), b = f(midX, maxY), c = f(maxX, minY);
            break;
        case 1:
            a = f(minX, maxY), b = f(midX, minY), c = f(maxX, maxY);
            break;
        case 2:
            a = f(maxX, maxY), b = f(maxX, minY), c = f(minX, midY);
            break;
        default:
            a = f(minX, minY), b = f(minX, maxY), c = f(maxX, midY);
            break;
    }
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(c);
    path.closeSubpath();
}

namespace {

void verticalFill(QPainter& painter, const QPainterPath& path, const QGradientStops& stops) {
    QRectF bounds = path.boundingRect();
    // Position 0 lies at the bottom of the bounds and 1 at the top.
    QLinearGradient gradient(QPointF(0, bounds.bottom()), QPointF(0, bounds.top()));
    gradient.setStops(stops);
    painter.save();
    // Intersecting keeps any clip the caller has set, and restore brings it back afterwards.
    painter.setClipPath(path, Qt::IntersectClip);
    painter.fillRect(bounds, gradient);
    painter.restore();
}

}  // namespace

void linearGradientFill(QPainter& painter, const QPainterPath& path, const QColor& start,
                        const QColor& end) {
    verticalFill(painter, path, {{0.0, start.toRgb()}, {1.0, end.toRgb()}});
}

void bilinearGradientFill(QPainter& painter, const QPainterPath& path, const QColor& outer,
                          const QColor& inner) {
    // The inner colour lands on the top and bottom edges, the outer one halfway between.
    verticalFill(painter, path, {{0.0, inner.toRgb()}, {0.5, outer.toRgb()}, {1.0, inner.toRgb()}});
}

}  // namespace QXBezierPath
