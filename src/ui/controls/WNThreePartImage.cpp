/*
 * Draws the caps at their own width and stretches all three parts to the rectangle's height. A
 * null image is left out and takes no width.
 */
#include "ui/controls/WNThreePartImage.h"

namespace WNThreePartImage {

void draw(QPainter& painter, const QRectF& rect, const QPixmap& left, const QPixmap& middle,
          const QPixmap& right, double opacity) {
    if (rect.width() <= 0 || rect.height() <= 0) return;
    painter.save();
    painter.setOpacity(opacity);
    // Intersecting keeps a clip the caller has already set.
    painter.setClipRect(rect, Qt::IntersectClip);
    double leftWidth = left.isNull() ? 0 : left.width();
    double rightWidth = right.isNull() ? 0 : right.width();
    if (!left.isNull())
        painter.drawPixmap(QRectF(rect.x(), rect.y(), leftWidth, rect.height()), left, left.rect());
    // A width of 100 with caps of 4 leaves 92; a width of 6 gives -2, so the middle is skipped and
    // the caps overlap.
    double middleWidth = rect.width() - leftWidth - rightWidth;
    if (!middle.isNull() && middleWidth > 0) {
        painter.drawPixmap(QRectF(rect.x() + leftWidth, rect.y(), middleWidth, rect.height()),
                           middle, middle.rect());
    }
    if (!right.isNull()) {
        painter.drawPixmap(QRectF(rect.right() - rightWidth, rect.y(), rightWidth, rect.height()),
                           right, right.rect());
    }
    painter.restore();
}

}  // namespace WNThreePartImage
