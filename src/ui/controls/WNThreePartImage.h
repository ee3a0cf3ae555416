// Draws a horizontal three-part image: the end caps at their own width, the
// middle stretched between them. Clipped to the rectangle, so a part of the
// bar (a fill) never overdraws its neighbours. GUI thread.
#pragma once

#include <QPainter>
#include <QPixmap>
#include <QRectF>

namespace WNThreePartImage {

void draw(QPainter& painter, const QRectF& rect, const QPixmap& left, const QPixmap& middle,
          const QPixmap& right, double opacity = 1.0);

}  // namespace WNThreePartImage
