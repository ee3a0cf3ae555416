/*
 * Sets up a read-only table that selects by row, opens the attached menu on a right click and
 * reports Return or Enter as a signal.
 */
#include "ui/songlist/WNTableView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>

WNTableView::WNTableView(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(20);
}

void WNTableView::contextMenuEvent(QContextMenuEvent* event) {
    QModelIndex index = indexAt(event->pos());
    // Accepted before the row test, so a right click on empty space ends here too and is not
    // passed to the parent widget.
    event->accept();
    if (!index.isValid()) return;
    if (!selectionModel()->isRowSelected(index.row(), QModelIndex())) {
        setFocus(Qt::MouseFocusReason);
        selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    if (menu_) menu_->popup(event->globalPos());
}

void WNTableView::keyPressEvent(QKeyEvent* event) {
    // Key_Enter is the keypad's key. The base class sees neither of the two.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit returnPressed();
        return;
    }
    QTableView::keyPressEvent(event);
}
