/*
 * Measures the number in the badge font, sizes a transparent image around it, then paints the
 * pill, its outline and the text in that order, so that the digits end up on top.
 */
#include "ui/grid/KRBadge.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "ui/QXBezierPath.h"
#include "ui/WNUiFonts.h"

namespace KRBadge {

QImage badgeImage(int count) {
    QFont font = WNUiFonts::font(11, true);
    QFontMetricsF metrics(font);
    QString text = QString::number(count);
    int height = int(std::ceil(metrics.height())) + 4;
    int width = std::max(height, int(std::ceil(metrics.horizontalAdvance(text))) + 10);
    QImage badge(width, height, QImage::Format_ARGB32_Premultiplied);
    badge.fill(Qt::transparent);
    QPainter painter(&badge);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel, so the 1 px outline covers whole pixels and stays inside the image.
    QRectF bounds(0.5, 0.5, width - 1, height - 1);
    QPainterPath pill = QXBezierPath::bezierPathWithPlateInRect(bounds);
    painter.fillPath(pill, QColor(220, 30, 30));
    painter.setPen(QPen(Qt::white, 1));
    painter.drawPath(pill);
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, width, height), Qt::AlignCenter, text);
    return badge;
}

}  // namespace KRBadge
