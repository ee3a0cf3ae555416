// The cover grid's items as a list model for the image grid view: the
// display role is the item's name, the decoration role its cover, asked of
// the cover function only when the view draws the cell. Rows cannot be
// removed (the Delete key then beeps): the items always show the library.
// GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <functional>
#include <vector>

#include "ui/cover/WNCoverImage.h"

class WNCoverImageListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    using CoverFunction = std::function<QImage(const WNCoverImage&)>;

    explicit WNCoverImageListModel(CoverFunction cover, QObject* parent = nullptr);

    // Replaces every item (a model reset).
    void setItems(std::vector<WNCoverImage> items);
    const std::vector<WNCoverImage>& items() const { return items_; }
    // The item of a row of this model; programming error for another.
    const WNCoverImage& item(const QModelIndex& index) const;
    // The first row holding the same item, or -1.
    int rowOf(const WNCoverImage& item) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    CoverFunction cover_;
    std::vector<WNCoverImage> items_;
};
