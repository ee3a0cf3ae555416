/*
 * Gathers the outlines of the visible children into one path and has the shadow painter draw them
 * in a single call.
 */
#include "ui/controls/WNSubviewShadowView.h"

#include <QPainter>
#include <QPainterPath>

#include "ui/WNShadowPainter.h"

WNSubviewShadowView::WNSubviewShadowView(QWidget* parent) : QWidget(parent) {}

void WNSubviewShadowView::paintEvent(QPaintEvent*) {
    QPainterPath frames;
    for (QObject* object : children()) {
        auto* child = qobject_cast<QWidget*>(object);
        // Children include objects that are not widgets, and dialogs, which are windows of their
        // own and do not lie inside this view.
        if (!child || !child->isVisibleTo(this) || child->isWindow()) continue;
        // A one-point frame along the child, so that only its outline casts.
        QRectF g(child->geometry());
        frames.addRect(g.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    if (frames.isEmpty()) return;
    QPainter p(this);
    WNShadowPainter::drawShadow(p, frames, 1.0, colour_, blur_, offset_);
}
