/*
 * Chooses the background afresh at each paint: the tile for the window's active state if its image
 * loads, else the gradient, else nothing.
 */
#include "ui/window/WNBandView.h"

#include <QLinearGradient>
#include <QPainter>

#include "ui/WNImages.h"

WNBandView::WNBandView(QWidget* parent) : QWidget(parent) {}

void WNBandView::setTileImages(const QString& active, const QString& inactive) {
    activeTile_ = active;
    inactiveTile_ = inactive;
    update();
}

void WNBandView::setGradient(const QGradientStops& stops) {
    gradient_ = stops;
    update();
}

QString WNBandView::shownTileImage() const {
    // An inactive tile set without an active one is not used; an active tile alone serves both
    // states.
    if (activeTile_.isEmpty()) return {};
    QWidget* top = window();
    return top && !top->isActiveWindow() && !inactiveTile_.isEmpty() ? inactiveTile_ : activeTile_;
}

void WNBandView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QString tile = shownTileImage();
    if (!tile.isEmpty()) {
        QPixmap image = WNImages::named(tile);
        // An image that cannot be loaded falls through to the gradient.
        if (!image.isNull()) {
            p.drawTiledPixmap(rect(), image);
            return;
        }
    }
    if (!gradient_.isEmpty()) {
        QLinearGradient g(0, 0, 0, height());
        g.setStops(gradient_);
        p.fillRect(rect(), g);
    }
}
