/*
 * Draws one line of text twice, first in the shadow colour and then in the text colour. The
 * setters store a value and ask for a repaint; the shortened text is worked out afresh from the
 * current width and font.
 */
#include "ui/controls/WNShadowLabel.h"

#include <QPainter>

#include "ui/WNUiFonts.h"

WNShadowLabel::WNShadowLabel(QWidget* parent) : QWidget(parent) { setFont(WNUiFonts::font(11)); }

void WNShadowLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    update();
}
void WNShadowLabel::setTextColour(const QColor& colour) {
    colour_ = colour;
    update();
}
void WNShadowLabel::setShadowColour(const QColor& colour) {
    shadow_ = colour;
    update();
}
void WNShadowLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}
void WNShadowLabel::setElideMode(Qt::TextElideMode mode) {
    elide_ = mode;
    update();
}
void WNShadowLabel::setPixelSize(int pixels, bool bold) {
    setFont(WNUiFonts::font(pixels, bold));
    update();
}

QString WNShadowLabel::shownText() const {
    // The shadow takes one point below; the width is the whole label.
    return fontMetrics().elidedText(text_, elide_, width());
}

QSize WNShadowLabel::sizeHint() const {
    // Measures the full text, not the shortened one; the extra point of height is for the shadow.
    return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height() + 1};
}

void WNShadowLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QString shown = shownText();
    // One row is kept free at the bottom: in a label 16 high the text uses rows 0 to 14 and the
    // shadow rows 1 to 15.
    QRect area = rect().adjusted(0, 0, 0, -1);
    int flags = int(alignment_) | Qt::TextSingleLine;
    p.setPen(shadow_);
    p.drawText(area.translated(0, 1), flags, shown);
    p.setPen(colour_);
    p.drawText(area, flags, shown);
}
