/*
 * Keeps the grid's items in one vector that is only ever replaced whole, inside a model reset, so
 * no index taken before setItems may be used after it. Covers are not kept here: each decoration
 * request calls the cover function again, so a redraw is enough to show a newly stored cover.
 */
#include "ui/cover/WNCoverImageListModel.h"

#include <stdexcept>

WNCoverImageListModel::WNCoverImageListModel(CoverFunction cover, QObject* parent)
    : QAbstractListModel(parent), cover_(std::move(cover)) {}

void WNCoverImageListModel::setItems(std::vector<WNCoverImage> items) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
}

const WNCoverImage& WNCoverImageListModel::item(const QModelIndex& index) const {
    // The row is checked as well as the model, since an index kept across a reset can lie beyond a
    // shorter list.
    if (!index.isValid() || index.model() != this || index.row() >= rowCount())
        throw std::logic_error("Invalid parameter not satisfying: index of this model");
    return items_[static_cast<size_t>(index.row())];
}

int WNCoverImageListModel::rowOf(const WNCoverImage& item) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].sameItem(item)) return static_cast<int>(i);
    }
    return -1;
}

int WNCoverImageListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is an item, and items have no children in a flat list.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant WNCoverImageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const WNCoverImage& item = items_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return item.displayString();
        case Qt::DecorationRole:
            return cover_ ? cover_(item) : QImage();
        default:
            return {};
    }
}
