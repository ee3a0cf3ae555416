/*
 * Lays out three titled lists and turns their input into the browser's own signals. Each column
 * reports Return, arrow keys and right clicks by signal; WNBrowser answers by emitting
 * doubleClicked, moving the focus, or selecting the row and opening the menu. A selection made
 * through selectRowInColumn goes to the row selector when one is set, so that its owner can refill
 * the later columns.
 */
#include "ui/browser/WNBrowser.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>

#include "ui/WNUiFonts.h"

namespace {

constexpr int kTitleHeight = 20;
constexpr int kGap = 1;

}  // namespace

WNBrowserColumn::WNBrowserColumn(int column, QWidget* parent) : QListView(parent), column_(column) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row for all, which keeps long lists quick; rows must therefore
    // share one height.
    setUniformItemSizes(true);
    setTextElideMode(Qt::ElideRight);
    setFrameShape(QFrame::NoFrame);
}

void WNBrowserColumn::contextMenuEvent(QContextMenuEvent* event) {
    QModelIndex index = indexAt(event->pos());
    // No cell under the mouse: no menu.
    if (!index.isValid()) {
        // Accepted, so that the event does not go on to the parent widget.
        event->accept();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    event->accept();
    emit contextMenuRequestedForRow(index.row(), event->globalPos());
}

void WNBrowserColumn::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            emit returnPressed();
            return;
        case Qt::Key_Right:
            // Sent without a range check: the browser drops -1 and 3.
            emit moveToColumn(column_ + 1);
            return;
        case Qt::Key_Left:
            emit moveToColumn(column_ - 1);
            return;
        default:
            QListView::keyPressEvent(event);
    }
}

WNBrowser::WNBrowser(QWidget* parent) : QWidget(parent) {
    setObjectName("browser");
    for (int i = 0; i < kColumnCount; ++i) {
        titles_[i] = new QLabel(this);
        titles_[i]->setTextFormat(Qt::PlainText);
        titles_[i]->setFont(WNUiFonts::font(11, true));
        titles_[i]->setContentsMargins(6, 0, 0, 0);
        titles_[i]->setAutoFillBackground(true);
        columns_[i] = new WNBrowserColumn(i, this);
        columns_[i]->setObjectName(QString("browserColumn%1").arg(i));
        columns_[i]->setFont(WNUiFonts::font(12));
        connect(columns_[i], &QAbstractItemView::doubleClicked, this, &WNBrowser::doubleClicked);
        connect(columns_[i], &WNBrowserColumn::returnPressed, this, &WNBrowser::doubleClicked);
        connect(columns_[i], &WNBrowserColumn::contextMenuRequestedForRow, this,
                [this, i](int row, QPoint globalPos) {
                    // Selects first, so that menu actions find the clicked row selected.
                    selectRowInColumn(row, i);
                    if (menu_) menu_->popup(globalPos);
                });
        connect(columns_[i], &WNBrowserColumn::moveToColumn, this, [this](int target) {
            if (target < 0 || target >= kColumnCount) return;
            WNBrowserColumn* next = columns_[target];
            next->setFocus(Qt::TabFocusReason);
            auto* model = next->model();
            // Entering a later column without a selection picks its first row, so the arrow keys
            // have a place to start. An empty column only takes the focus, and the first column is
            // left as it is.
            if (target > 0 && model && model->rowCount() > 0 &&
                !next->selectionModel()->hasSelection()) {
                next->selectionModel()->setCurrentIndex(model->index(0, 0),
                                                        QItemSelectionModel::ClearAndSelect);
            }
        });
    }
}

void WNBrowser::selectRowInColumn(int row, int column) {
    if (column < 0 || column >= kColumnCount) return;
    // The selector gets the row unchecked and does all the selecting.
    if (rowSelector_) {
        rowSelector_(row, column);
        return;
    }
    WNBrowserColumn* view = columns_[column];
    if (!view->model() || row < 0 || row >= view->model()->rowCount()) return;
    view->selectionModel()->setCurrentIndex(view->model()->index(row, 0),
                                            QItemSelectionModel::ClearAndSelect);
    for (int later = column + 1; later < kColumnCount; ++later)
        columns_[later]->selectionModel()->clear();
}

void WNBrowser::setColumnTitle(int index, const QString& title) { titles_[index]->setText(title); }

void WNBrowser::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutColumns();
}

void WNBrowser::layoutColumns() {
    const int w = width();
    const int h = height();
    int x = 0;
    for (int i = 0; i < kColumnCount; ++i) {
        // Equal widths; the last takes what rounding leaves.
        int right = i + 1 == kColumnCount ? w : (w * (i + 1)) / kColumnCount;
        // At a width of 100 the right edges are 33, 66 and 100, and the widths 32, 32 and 34 once
        // the gaps are taken off.
        int cw = std::max(0, right - x - (i + 1 < kColumnCount ? kGap : 0));
        titles_[i]->setGeometry(x, 0, cw, kTitleHeight);
        // A window lower than the title gives height 0, not a negative one.
        columns_[i]->setGeometry(x, kTitleHeight + kGap, cw, std::max(0, h - kTitleHeight - kGap));
        x = right;
    }
}
