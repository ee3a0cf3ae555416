/*
 * Keeps one column's rows and serves their text to the view.
 */
#include "ui/browser/WNBrowserColumnModel.h"

void WNBrowserColumnModel::setRows(std::vector<Row> rows) {
    // A reset makes the views drop their selection, so callers must select again afterwards.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int WNBrowserColumnModel::rowForKey(const std::string& key) const {
    // With duplicate keys the first row wins.
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].key == key) return static_cast<int>(i);
    }
    return -1;
}

int WNBrowserColumnModel::rowCount(const QModelIndex& parent) const {
    // Rows of a list have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant WNBrowserColumnModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return row.text;
    return {};
}
