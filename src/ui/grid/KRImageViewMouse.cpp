// Clicks, modifier clicks, double clicks, the rubber band, scrubbing and
// wheel turns of the image grid view.
#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>

#include "ui/grid/KRImageView.h"

namespace {

// Turns mouse events into selections, drags, the rubber band and scrubbing. press() changes the
// selection at once, or puts the change in pendingSelection_ and starts the deferredSelection_
// timer when the item was already selected. Once the mouse has moved far enough with the left
// button down, mouseMoveEvent drops the waiting change and settles on a drag or a rubber band;
// leftDown_, gestureDecided_ and rubberBand_ carry that choice between events. Selection changes
// made here pass through changeSelectionAfterClickTo, which repaints the cells involved.
bool contains(const QModelIndexList& list, const QModelIndex& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

void KRImageView::changeSelectionAfterClickTo(const QModelIndexList& items) {
    if (!selection_ || !model_) return;
    // Read before the change, because the cells losing their selection need repainting as well.
    QModelIndexList previous = selectedItems();
    QItemSelection newSelection;
    for (const QModelIndex& item : items) {
        if (item.model() == model_) newSelection.select(item, item);
    }
    // Only the cells that change are redrawn, not the whole view.
    applyingSelection_ = true;
    // ClearAndSelect replaces the whole selection in one step. The selection model emits its
    // signals during this call, so applyingSelection_ is true while they are handled.
    selection_->select(newSelection, QItemSelectionModel::ClearAndSelect);
    applyingSelection_ = false;
    update(unionRectForObjects(previous).united(unionRectForObjects(items)).toAlignedRect());
}

void KRImageView::selectObjects(const QModelIndexList& items) {
    setFocus(Qt::OtherFocusReason);
    changeSelectionAfterClickTo(items);
}

void KRImageView::selectAll() {
    if (allowsMultipleSelection_) changeSelectionAfterClickTo(allItems());
}

void KRImageView::cancelDeferredSelection() {
    deferredSelection_.stop();
    pendingSelection_.clear();
}

QModelIndexList KRImageView::shiftExtendedSelection(const QModelIndex& item) const {
    QModelIndexList selected = selectedItems();
    const int k = item.row();
    int anchor = k;
    for (const QModelIndex& other : selected) {
        int p = other.row();
        // The anchor is the selected row nearest to the click, and anchor == k stands for "none
        // found yet". With rows 2 and 9 selected and a click on 5, the distances are 3 and 4, so
        // rows 2 to 5 are filled in and 9 stays. On a tie the earlier one in the list wins.
        if (anchor == k || std::abs(k - p) < std::abs(k - anchor)) anchor = p;
    }
    QModelIndexList result = selected;
    if (anchor == k) {
        if (!contains(result, item)) result << item;
        return result;
    }
    for (int row = std::min(k, anchor); row <= std::max(k, anchor); ++row) {
        QModelIndex index = model_->index(row, 0);
        if (!contains(result, index)) result << index;
    }
    return result;
}

void KRImageView::press(const QPointF& point, Qt::KeyboardModifiers modifiers) {
    QModelIndex item = itemAtPoint(point);
    if (!item.isValid()) {
        // A press on empty space clears the selection, whatever modifiers are held.
        changeSelectionAfterClickTo({});
        return;
    }
    if (delegate_) delegate_->imageViewReceivedClickOnObject(*this, item);
    QModelIndexList selected = selectedItems();
    QModelIndexList next{item};
    // Control is tested first, so it wins when Shift is held as well. Without multiple selection
    // both are ignored and the item alone is selected.
    if (allowsMultipleSelection_ && (modifiers & Qt::ControlModifier)) {
        next = selected;
        if (contains(next, item)) {
            next.removeAll(item);
        } else {
            next << item;
        }
    } else if (allowsMultipleSelection_ && (modifiers & Qt::ShiftModifier) && !selected.isEmpty()) {
        next = shiftExtendedSelection(item);
    }
    if (contains(selected, item)) {
        // A double click on, or a drag from, an item of a larger selection
        // acts on the whole selection: the change waits a moment.
        pendingSelection_.clear();
        // Persistent indexes, because the model may change while the selection waits.
        for (const QModelIndex& index : next) pendingSelection_ << QPersistentModelIndex(index);
        deferredSelection_.start();
    } else {
        changeSelectionAfterClickTo(next);
    }
}

void KRImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        removeCustomTooltip();
        press(event->position(), event->modifiers());
        return;
    }
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    leftDown_ = true;
    pressPoint_ = event->position();
    // Only the start is recorded here; whether this becomes a drag or a band is settled in
    // mouseMoveEvent.
    gestureDecided_ = false;
    rubberBand_ = false;
    press(event->position(), event->modifiers());
}

void KRImageView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    QModelIndex item = itemAtPoint(event->pos());
    // A press on an item that was already selected leaves its change waiting in the timer; the
    // check of the timer below keeps the menu from overriding it.
    if (!menu_ || !item.isValid()) return;
    // The right press has selected the item; a menu asked for without one
    // (the menu key) selects it here.
    if (!contains(selectedItems(), item) && !deferredSelection_.isActive()) {
        changeSelectionAfterClickTo({item});
    }
    menu_->popup(event->globalPos());
}

void KRImageView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    // The first press may have left a change waiting. Dropping it lets the delegate receive the
    // selection as it was, with all its items.
    cancelDeferredSelection();
    if (delegate_) delegate_->imageViewDidDoubleClickObjects(*this, selectedItems());
}

void KRImageView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF point = event->position();
    if (!(event->buttons() & Qt::LeftButton) || !leftDown_) {
        if (!displayToolTips_) {
            tooltipProvider_->mouseMoved(point);
            scrub(point);
        }
        return;
    }
    if (rubberBand_) {
        updateRubberBand(point);
        return;
    }
    if (gestureDecided_) return;
    // The distance is the sum of both axes: with a limit of 10, a move by (5, 4) is still a click
    // and one by (6, 4) starts a gesture.
    if ((point - pressPoint_).manhattanLength() < QApplication::startDragDistance()) return;
    // startDrag reads the selection, so the waiting change must go first or it could shrink the
    // selection under a drag of several items.
    cancelDeferredSelection();
    QModelIndex item = itemAtPoint(point);
    bool mayDrag =
        item.isValid() && allowsDragging_ &&
        (!delegate_ || delegate_->imageViewShouldStartDragForObject(*this, item).value_or(true));
    if (mayDrag) {
        gestureDecided_ = true;
        startDrag(item);
        // The drag takes over the mouse and the release may not arrive here, so the button state
        // is cleared by hand.
        leftDown_ = false;
    } else if (allowsMultipleSelection_) {
        // The band takes the rest of the gesture, from where the mouse
        // went down.
        gestureDecided_ = true;
        rubberBand_ = true;
        updateRubberBand(point);
    }
}

void KRImageView::updateRubberBand(const QPointF& point) {
    QRectF old = dragNetRect_;
    // Taking the smaller and larger coordinates keeps the width and height positive in every
    // direction: a press at (50, 80) and a mouse at (20, 100) give (20, 80) to (50, 100).
    dragNetRect_ =
        QRectF(QPointF(std::min(pressPoint_.x(), point.x()), std::min(pressPoint_.y(), point.y())),
               QPointF(std::max(pressPoint_.x(), point.x()), std::max(pressPoint_.y(), point.y())));
    QModelIndexList inside;
    if (model_) {
        for (int i = 0; i < model_->rowCount(); ++i) {
            if (rectForImageObjectWithIndex(i).intersects(dragNetRect_)) {
                inside << model_->index(i, 0);
            }
        }
    }
    // The selection is replaced on each move, so items the band no longer touches are deselected
    // again.
    changeSelectionAfterClickTo(inside);
    // The old band is included so that it is erased when the band shrinks; the margin of 2 covers
    // the pen, which reaches outside the rectangle.
    QRectF dirty = old.isNull() ? dragNetRect_ : old.united(dragNetRect_);
    update(dirty.adjusted(-2, -2, 2, 2).toAlignedRect());
}

void KRImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    leftDown_ = false;
    if (rubberBand_) {
        // The area must be taken before the rectangle is cleared; paintEvent stops drawing the
        // band once it is null.
        update(dragNetRect_.adjusted(-2, -2, 2, 2).toAlignedRect());
        dragNetRect_ = QRectF();
        rubberBand_ = false;
    }
}

void KRImageView::scrub(const QPointF& point) {
    if (!supportsImageScrubbing_ || !delegate_) return;
    QModelIndex item = itemAtPoint(point);
    if (!item.isValid()) return;
    std::optional<int> images = delegate_->imageViewNumberOfImagesForItem(*this, item);
    QString id = identifierOf(item);
    if (!images || id.isEmpty()) return;
    if (*images < 2) {
        scrubbingIndexes_.remove(id);
        return;
    }
    QRectF cell = rectForItem(item);
    // The cell is split into equal strips. With a width of 120 and 4 images each strip is 30 wide,
    // so 75 from the left gives image 2. The clamp covers the right edge, where the division gives
    // 4.
    int index = int((point.x() - cell.x()) / (cell.width() / *images));
    index = std::clamp(index, 0, *images - 1);
    // An item without an entry counts as showing image 0, so entering its first strip stores
    // nothing and repaints nothing.
    if (index == scrubbingIndexes_.value(id, 0)) return;
    scrubbingIndexes_.insert(id, index);
    // The item's valid flag may still read true, so without this composedImage would return the
    // picture of the previous index.
    imageCache_.remove(id);
    update(cell.toAlignedRect());
}

void KRImageView::wheelEvent(QWheelEvent* event) {
    tooltipProvider_->mouseMoved(event->position());
    // The scroll area scrolls.
    event->ignore();
}
