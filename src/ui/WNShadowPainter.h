// Soft shadows: the shape (filled, or stroked with a pen of `strokeWidth`
// when that is above 0) is painted into an alpha mask, blurred (Gaussian,
// sigma = blur / 2) and drawn in the colour at the offset. GUI thread (or
// any thread for image painters).
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

namespace WNShadowPainter {

void drawShadow(QPainter& painter, const QPainterPath& shape, double strokeWidth,
                const QColor& colour, double blur, const QPointF& offset);

// Blurs an image's alpha channel in place (three box passes).
void blurAlpha(QImage& image, double blur);

}  // namespace WNShadowPainter
