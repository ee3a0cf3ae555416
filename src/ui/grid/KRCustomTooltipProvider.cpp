/*
 * With a delegate set, a mouse move drops the current tip and, over an item, restarts a
 * single-shot timer; when it fires, the delegate is asked for a window. The candidate is a
 * persistent index, so it follows its item while waiting, and the row noted on firing lets a later
 * model change tell whether the item has moved.
 */
#include "ui/grid/KRCustomTooltipProvider.h"

#include <QApplication>

#include "ui/grid/KRImageView.h"

KRCustomTooltipProvider::KRCustomTooltipProvider(KRImageView& view) : QObject(&view), view_(view) {
    timer_.setSingleShot(true);
    timer_.setInterval(kRestMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Not while the mouse is tracked or a modal dialog runs: wait again.
        if (QApplication::mouseButtons() != Qt::NoButton || QApplication::activeModalWidget()) {
            timer_.start();
            return;
        }
        handleDisplayCustomTooltipTimer();
    });
}

void KRCustomTooltipProvider::mouseMoved(const QPointF& viewPoint) {
    if (!view_.supportsCustomTooltipWindows()) return;
    // Must come before candidate_ is set, because it clears candidate_ and stops the timer.
    removeCustomTooltip();
    QModelIndex item = view_.itemAtPoint(viewPoint);
    if (!item.isValid()) return;
    candidate_ = item;
    timer_.start();
}

void KRCustomTooltipProvider::handleDisplayCustomTooltipTimer() {
    timer_.stop();
    indexOfLastTooltippedItem_ = candidate_.isValid() ? candidate_.row() : -1;
    KRCustomTooltipDelegate* delegate = view_.customTooltipDelegate();
    if (delegate && candidate_.isValid() && view_.window() && view_.window()->isVisible()) {
        QRectF cell = view_.rectForItem(candidate_);
        // A cell scrolled out of sight, or showing 1 px or less, gets no window.
        QRectF visible = cell.intersected(QRectF(view_.visibleRegion().boundingRect()));
        if (visible.width() > 1 && visible.height() > 1) {
            delegate->viewDisplayCustomTooltipForItem(view_, candidate_, cell);
        }
    }
    shown_ = true;
}

void KRCustomTooltipProvider::removeCustomTooltip() {
    candidate_ = QPersistentModelIndex();
    timer_.stop();
    if (KRCustomTooltipDelegate* delegate = view_.customTooltipDelegate()) {
        delegate->removeCustomTooltipForView(view_);
    }
    shown_ = false;
}

void KRCustomTooltipProvider::objectsChanged() {
    if (!shown_) return;
    // The candidate follows its item through moves; a reset forgets it.
    bool samePlace = candidate_.isValid() && candidate_.row() == indexOfLastTooltippedItem_;
    // For example, a row inserted above a tip at row 3 moves the candidate to row 4, so the tip
    // goes.
    if (!samePlace) removeCustomTooltip();
}
