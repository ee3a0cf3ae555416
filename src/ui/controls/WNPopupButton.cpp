/*
 * Replaces the whole painting of the combo box, while the list and the current item stay those of
 * QComboBox. The text's space is worked out from the triangle's, so the two cannot overlap.
 */
#include "ui/controls/WNPopupButton.h"

#include <QPainter>
#include <QStandardItemModel>
#include <cmath>

#include "ui/WNImages.h"
#include "ui/WNUiFonts.h"

WNPopupButton::WNPopupButton(QWidget* parent) : QComboBox(parent) {
    setFocusPolicy(Qt::NoFocus);
    setMinimumHeight(20);
}

void WNPopupButton::addDisabledItem(const QString& text) {
    addItem(text);
    if (auto* items = qobject_cast<QStandardItemModel*>(model())) {
        // Without flags the row is neither enabled nor selectable. A model of another type leaves
        // the new item an ordinary one.
        items->item(count() - 1)->setFlags(Qt::NoItemFlags);
    }
}

QRectF WNPopupButton::triangleRect() const {
    QPixmap triangle = WNImages::named("Speakers-PopupMenuTriangle.png");
    QRectF f = rect();
    // The margin that centres the triangle vertically also sets its distance from the right edge:
    // height 20 and a 12-high triangle give 4 on both.
    double m = std::floor((f.height() - triangle.height()) * 0.5f);
    QRectF inner = f.adjusted(m, m, -m, -m);
    return QRectF(inner.right() - triangle.width(), inner.y(), triangle.width(), inner.height());
}

QRectF WNPopupButton::textRect() const {
    QRectF triangle = triangleRect();
    // The text starts at 8 and stops 4 before the triangle: a triangle at x = 100 leaves 88. A
    // very narrow button gets width 0, not a negative one.
    return QRectF(8, 0, std::max(0.0, triangle.x() - 4 - 8), height());
}

void WNPopupButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPixmap background = WNImages::named("Speakers-PopupMenu.png");
    if (!background.isNull()) p.drawPixmap(QRectF(rect()), background, QRectF(background.rect()));
    QPixmap triangle = WNImages::named("Speakers-PopupMenuTriangle.png");
    if (!triangle.isNull()) p.drawPixmap(triangleRect(), triangle, QRectF(triangle.rect()));
    QFont font = WNUiFonts::font(11);
    p.setFont(font);
    p.setPen(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 128));
    QRectF text = textRect();
    QString shown = QFontMetrics(font).elidedText(currentText(), Qt::ElideRight, int(text.width()));
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}
