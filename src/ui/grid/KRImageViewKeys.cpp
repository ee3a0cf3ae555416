// Keys of the image grid view: Delete, Return and the arrows; deleting.
#include <QAbstractItemModel>
#include <QKeyEvent>
#include <QTimer>

#include "ui/grid/KRImageView.h"

namespace {

// Turns keys into selection changes, deletions and calls to the delegate. The arrow keys work out
// a neighbour of the first selected item and select it, then scroll it into view; keys that find
// nothing to do go on to the parent widget. Both ways of deleting ask the delegate first and then
// remove rows through the same helper.
constexpr int kScrollAfterArrowMs = 10;

// Removes the rows of the items, from the last up so the rows still to
// remove keep their numbers. False when the model refused any.
bool removeRowsOf(QAbstractItemModel* model, const QModelIndexList& items) {
    if (!model) return false;
    QList<int> rows;
    for (const QModelIndex& item : items) {
        // Items of another model and rows below the top level are skipped; they do not count as a
        // refusal. An empty list therefore gives true.
        if (item.model() == model && !item.parent().isValid()) rows << item.row();
    }
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    bool ok = true;
    // removeRows stands before the && so that it still runs for the remaining rows after one was
    // refused.
    for (int row : rows) ok = model->removeRows(row, 1) && ok;
    return ok;
}

}  // namespace

void KRImageView::keyPressEvent(QKeyEvent* event) {
    removeCustomTooltip();
    QModelIndexList selected = selectedItems();
    const int count = model_ ? model_->rowCount() : 0;
    switch (event->key()) {
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            deleteSelected();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (!selected.isEmpty() && delegate_ &&
                delegate_->imageViewDidDoubleClickObjects(*this, selected)) {
                return;
            }
            break;
        case Qt::Key_Right:
        case Qt::Key_Left: {
            if (selected.isEmpty()) break;
            // With several items selected the step starts from the first: with rows 2 and 4, Right
            // selects row 3 alone.
            int row = selected.first().row() + (event->key() == Qt::Key_Right ? 1 : -1);
            if (row < 0 || row >= count) break;
            changeSelectionAfterClickTo({model_->index(row, 0)});
            // With this view as context object, the timer does nothing if the view is destroyed
            // before it fires.
            QTimer::singleShot(kScrollAfterArrowMs, this, [this] { scrollToSelectedItem(); });
            return;
        }
        case Qt::Key_Down:
        case Qt::Key_Up:
            if (selectNextVerticalItemUnderneath(event->key() == Qt::Key_Down)) return;
            break;
        default:
            break;
    }
    // Keys with no meaning here go to the parent.
    QWidget::keyPressEvent(event);
}

bool KRImageView::selectNextVerticalItemUnderneath(bool below) {
    QModelIndexList selected = selectedItems();
    if (selected.isEmpty()) return false;
    QRectF cell = rectForItem(selected.first());
    if (cell.isNull()) return false;
    // The probe lies one cell height from the centre: for a centre at y 150 and a height of 100 it
    // is 250 or 50. Where no item is found, as below a short last row, nothing changes.
    QPointF probe = cell.center() + QPointF(0, below ? cell.height() : -cell.height());
    QModelIndex item = itemAtPoint(probe);
    if (!item.isValid()) return false;
    changeSelectionAfterClickTo({item});
    scrollObjectToVisible(item);
    return true;
}

void KRImageView::deleteSelected() {
    QModelIndexList selected = selectedItems();
    // Three outcomes: false keeps the items silently, true tries the removal and leaves a refusal
    // by the model to the delegate, and no answer tries it and beeps on refusal. An empty optional
    // does not compare equal to false.
    std::optional<bool> answer;
    if (delegate_ && !selected.isEmpty()) {
        answer = delegate_->imageViewShouldDeleteObjects(*this, selected);
    }
    bool removed = answer == false || removeRowsOf(model_, selected);
    removeCustomTooltip();
    // The model cannot remove rows and no delegate takes the deletion.
    if (!removed && !answer) beep();
}

bool KRImageView::deleteImages(const QModelIndexList& items) {
    if (!model_) return false;
    if (!items.isEmpty() && delegate_ &&
        !delegate_->imageViewShouldDeleteObjects(*this, items).value_or(true)) {
        // A veto counts as handled; false is returned only when there is no model or it refused a
        // row.
        return true;
    }
    return removeRowsOf(model_, items);
}

void KRImageView::deleteAllImages() {
    deleteImages(allItems());
    removeCustomTooltip();
}
