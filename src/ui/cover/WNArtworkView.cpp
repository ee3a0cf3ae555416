/*
 * Keeps the image last given to setImage and schedules a repaint, in which paintEvent draws it
 * smoothly scaled, or nothing for a null image.
 */
#include "ui/cover/WNArtworkView.h"

#include <QPainter>

#include "ui/QXImage.h"

WNArtworkView::WNArtworkView(QWidget* parent) : QWidget(parent) {
    setObjectName("artworkImageView");
}

void WNArtworkView::setImage(const QImage& image) {
    image_ = image;
    update();
}

void WNArtworkView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QXImage::drawCenteredInRect(painter, image_, QRectF(rect()));
}
