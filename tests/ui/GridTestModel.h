// A list model for the image grid view's tests and the gallery: items with
// a name, an image, an identifier, a cache-valid flag and a drag value, rows
// that can be removed and moved (unless switched off), and a count of the
// data() reads per role.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QString>
#include <vector>

// Keeps its items in a flat vector and serves them by role, turning missing values into invalid
// variants. Structural changes go through the begin and end calls of QAbstractItemModel, so an
// attached view and persistent indexes follow them, while edits through item() change the vector
// silently. The two switches make removal and moving fail, which lets a test see what a view does
// with a model that refuses. Each data() call is counted under its role until the counts are
// reset.
class GridTestModel : public QAbstractListModel {
  public:
    enum Role { kIdRole = Qt::UserRole + 1, kValidRole, kPasteRole };

    struct Item {
        QString name;
        QImage image;
        QString id;
        bool valid = false;
        QString pasteValue;
    };

    explicit GridTestModel(std::vector<Item> items = {}) : items_(std::move(items)) {}

    // Items "A", "B", ... each with a solid image of its own colour.
    static std::vector<Item> lettered(int count, QSize imageSize = {40, 30}) {
        std::vector<Item> items;
        for (int i = 0; i < count; ++i) {
            QImage image(imageSize, QImage::Format_ARGB32_Premultiplied);
            // 47 and 360 share no factor, so the first 360 items get different hues; item 8, for
            // example, gets 376 % 360 = 16.
            image.fill(QColor::fromHsv((i * 47) % 360, 200, 220));
            QString name = i < 26 ? QString(QChar('A' + i)) : QString("item %1").arg(i);
            // The drag value is the name in lower case, so item 4, "E", drags as "e".
            items.push_back({name, image, QString("id%1").arg(i), false, name.toLower()});
        }
        return items;
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(items_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        // Counted before the index is checked, so reads with an invalid index count too. The map
        // is mutable because data() is const.
        ++reads_[role];
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const Item& item = items_[size_t(index.row())];
        switch (role) {
            case Qt::DisplayRole:
                // Only a null name counts as missing here; an empty but non-null one is returned.
                // The identifier and drag value below count as missing when empty.
                return item.name.isNull() ? QVariant() : QVariant(item.name);
            case Qt::DecorationRole:
                return item.image.isNull() ? QVariant() : QVariant(item.image);
            case kIdRole:
                return item.id.isEmpty() ? QVariant() : QVariant(item.id);
            case kValidRole:
                return item.valid;
            case kPasteRole:
                return item.pasteValue.isEmpty() ? QVariant() : QVariant(item.pasteValue);
            default:
                return {};
        }
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        // The cache-valid flag is the one value that can be written this way; other roles are
        // turned down without a signal.
        if (!index.isValid() || role != kValidRole) return false;
        items_[size_t(index.row())].valid = value.toBool();
        emit dataChanged(index, index, {role});
        return true;
    }

    bool removeRows(int row, int count, const QModelIndex& parent = {}) override {
        // The whole range must lie within the list: with 12 items, row 8 and count 4 pass, count 5
        // does not.
        if (!removable_ || parent.isValid() || row < 0 || count < 1 || row + count > rowCount())
            return false;
        // Qt wants the last row inclusive, hence the - 1: row 8 with count 1 announces 8 to 8.
        beginRemoveRows(parent, row, row + count - 1);
        items_.erase(items_.begin() + row, items_.begin() + row + count);
        endRemoveRows();
        return true;
    }

    bool moveRows(const QModelIndex& from, int row, int count, const QModelIndex& to,
                  int destination) override {
        // Moves one row of the flat list per call; a caller with several rows has to call once for
        // each.
        if (!movable_ || count != 1 || from.isValid() || to.isValid()) return false;
        // Qt refuses a destination equal to row or row + 1, since the item would stay where it is.
        // The list is then untouched and the result is false.
        if (!beginMoveRows(from, row, row, to, destination)) return false;
        Item item = items_[size_t(row)];
        items_.erase(items_.begin() + row);
        // The destination counts rows before the move, so taking out an earlier row shifts it down
        // by one. Moving row 0 of A to E to destination 4 inserts at 3: B, C, D, A, E.
        items_.insert(items_.begin() + (destination > row ? destination - 1 : destination), item);
        endMoveRows();
        return true;
    }

    QStringList names() const {
        QStringList result;
        for (const Item& item : items_) result << item.name;
        return result;
    }
    // Gives direct access without dataChanged; an attached view isn't told of what is written
    // here.
    Item& item(int row) { return items_[size_t(row)]; }
    int reads(int role) const { return reads_.value(role); }
    void resetReads() { reads_.clear(); }
    void setRemovable(bool on) { removable_ = on; }
    void setMovable(bool on) { movable_ = on; }

  private:
    std::vector<Item> items_;
    mutable QHash<int, int> reads_;
    bool removable_ = true;
    bool movable_ = true;
};
