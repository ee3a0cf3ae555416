/*
 * Paints itself with the header's own cell drawing and no text, at the same height of 17.
 */
#include "ui/controls/WNTableCornerView.h"

#include <QPainter>

#include "ui/controls/WNTableHeaderView.h"

WNTableCornerView::WNTableCornerView(QWidget* parent) : QWidget(parent) { setFixedHeight(17); }

void WNTableCornerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    WNDrawHeaderCell(p, rect(), "tableHeaderBG.png", QString());
}
