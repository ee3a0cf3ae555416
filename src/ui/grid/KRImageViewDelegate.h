// What the owner of an image grid view may answer: every operation is
// optional, and its default stands for "does not answer" (nothing, false
// or std::nullopt). Items are indexes of column 0 of the view's model; lists
// of items are in row order. Called on the GUI thread by the view.
#pragma once

#include <QImage>
#include <QList>
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QSizeF>
#include <QString>
#include <optional>

class KRImageView;

class KRImageViewDelegate {
  public:
    virtual ~KRImageViewDelegate() = default;

    // After every change of the selection.
    virtual void imageViewSelectionChangedTo(KRImageView& view, const QModelIndexList& selected) {}
    // The image of `index` among the item's images; must be answered by an
    // owner that makes items scrubbable (the default shows nothing).
    virtual QImage imageViewItemImageAtIndex(KRImageView& view, const QModelIndex& item,
                                             int index) {
        return {};
    }
    // The opacity of the item's image (1.0 when not answered).
    virtual std::optional<double> imageViewOperationFractionForDrawingObject(
        KRImageView& view, const QModelIndex& item) {
        return std::nullopt;
    }
    // Drawn over the item's image (none: nothing).
    virtual QImage imageViewOverlayImageForObject(KRImageView& view, const QModelIndex& item,
                                                  const QSizeF& size) {
        return {};
    }
    // Stands in for an item without an image, of the size given.
    virtual std::optional<QImage> imageViewReplacementImageOfSize(KRImageView& view,
                                                                  const QSizeF& size,
                                                                  const QModelIndex& item) {
        return std::nullopt;
    }
    virtual bool imageViewShouldBoldTypefaceItem(KRImageView& view, const QModelIndex& item) {
        return false;
    }
    virtual bool imageViewShouldStrikeTroughItem(KRImageView& view, const QModelIndex& item) {
        return false;
    }
    // Double click, and Return with a selection. True when handled (a
    // delegate that does not answer lets Return go to the parent).
    virtual bool imageViewDidDoubleClickObjects(KRImageView& view,
                                                const QModelIndexList& selected) {
        return false;
    }
    // A single click on an item, before the selection changes.
    virtual void imageViewReceivedClickOnObject(KRImageView& view, const QModelIndex& item) {}
    // False refuses drops.
    virtual std::optional<bool> imageViewAccepsDrop(KRImageView& view) { return std::nullopt; }
    // Items of another image view dropped before position `dropIndex`.
    virtual void imageViewReceivedDraggedObjects(KRImageView& view,
                                                 const QList<QPersistentModelIndex>& objects,
                                                 KRImageView& otherView, int dropIndex) {}
    // A picture dropped (decoded within the size limits).
    virtual void imageViewReceivedImageDrag(KRImageView& view, const QImage& image, int dropIndex) {
    }
    // Once per dropped image file (a local regular file with an image
    // suffix; not opened by the view).
    virtual void imageViewReceivedImageFileDrag(KRImageView& view, const QString& path,
                                                int dropIndex) {}
    // Own items reordered by a drop in a model that cannot move rows (a
    // sorted proxy): the items in their new order. True when handled.
    virtual bool imageViewUpdateSortIndexInArrangedObjects(
        KRImageView& view, const QList<QPersistentModelIndex>& newOrder) {
        return false;
    }
    // False prevents a drag from the item.
    virtual std::optional<bool> imageViewShouldStartDragForObject(KRImageView& view,
                                                                  const QModelIndex& item) {
        return std::nullopt;
    }
    // False keeps the previous insertion position.
    virtual std::optional<bool> imageViewCanDragToDropIndex(KRImageView& view, int dropIndex) {
        return std::nullopt;
    }
    // Before items are removed: false keeps them. When the model cannot
    // remove rows the answer is ignored (the owner deletes as it sees fit).
    virtual std::optional<bool> imageViewShouldDeleteObjects(KRImageView& view,
                                                             const QModelIndexList& objects) {
        return std::nullopt;
    }
    // The standard tool tip of an item (shown as plain text).
    virtual std::optional<QString> imageViewToolTipStringForObject(KRImageView& view,
                                                                   const QModelIndex& item) {
        return std::nullopt;
    }
    // How many images the mouse scrubs through over the item.
    virtual std::optional<int> imageViewNumberOfImagesForItem(KRImageView& view,
                                                              const QModelIndex& item) {
        return std::nullopt;
    }
};
