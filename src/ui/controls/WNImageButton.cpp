/*
 * Draws one of two named images centred in the button, at the image's own size. The names are kept
 * and looked up at each paint, so a change of state needs only a repaint.
 */
#include "ui/controls/WNImageButton.h"

#include <QPainter>

#include "ui/WNImages.h"

WNImageButton::WNImageButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void WNImageButton::setImages(const QString& normal, const QString& pressed) {
    normal_ = normal;
    pressed_ = pressed;
    // The size hint comes from the normal image, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QString WNImageButton::shownImageName() const {
    // A checkable button keeps the pressed image for as long as it stays checked.
    bool down = isDown() || (isCheckable() && isChecked());
    return down && !pressed_.isEmpty() ? pressed_ : normal_;
}

QSize WNImageButton::sizeHint() const {
    QPixmap image = WNImages::named(normal_);
    return image.isNull() ? QSize(16, 16) : image.deviceIndependentSize().toSize();
}

void WNImageButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!isEnabled()) p.setOpacity(0.5);
    QPixmap image = WNImages::named(shownImageName());
    if (image.isNull()) return;
    QSizeF size = image.deviceIndependentSize();
    QPointF origin((width() - size.width()) / 2.0, (height() - size.height()) / 2.0);
    p.drawPixmap(QRectF(origin, size), image, QRectF(image.rect()));
}
