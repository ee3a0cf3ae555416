// Drags out of the image grid view and drops into it: pictures, image
// files, items of another image view and its own items (reordering).
#include <QAbstractItemModel>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include "platform/SystemLog.h"
#include "ui/QXImage.h"
#include "ui/grid/KRBadge.h"
#include "ui/grid/KRImageView.h"

// Shapes what leaves the view in a drag and decides what a drop into it means. startDrag records
// the selection in draggedObjects_, builds the picture held under the mouse and marks the data
// with a token naming this view. The enter and move events keep dragInsertionIndex_ and
// highlighted_ current for painting, and dropEvent works out the position, hands the data to
// performDrop and only then clears the hover state. performDrop uses the token to tell a reorder
// from items of another view, and otherwise looks for picture data and then for image files.
// Results go to the delegate, except a reorder, which moves rows in the model first.
QImage KRImageView::imageForDragging(const QImage& image) const {
    if (image.isNull()) return {};
    QSizeF size = QSizeF(image.size()) * 0.4;
    if (size.width() < 1 || size.height() < 1) {
        platform::systemLogf("-[KRImageView imageForDragging:] warning -- image size too small: %s",
                             QXImage::sizeText(size).toUtf8().constData());
        return {};
    }
    QImage result(int(size.width()), int(size.height()), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(0.5);
    painter.drawImage(QRectF(QPointF(0, 0), size), image);
    return result;
}

bool KRImageView::startDrag(const QModelIndex& item) {
    QImage source = sourceImageOf(item);
    QImage image;
    // A cached cell picture is used as it is; only the fallback below is shrunk to 40% and faded.
    // The cache never holds an entry for an empty identifier, so such items take the fallback too.
    if (useImageCaching_) image = imageCache_.value(identifierOf(item));
    if (image.isNull()) {
        QImage shown = source;
        if (shown.isNull() && delegate_) {
            shown = delegate_->imageViewReplacementImageOfSize(*this, imageAreaSize(), item)
                        .value_or(QImage());
        }
        image = imageForDragging(shown);
    }
    // The whole selection is dragged, not just the item under the mouse. Persistent indexes are
    // kept because the rows may shift before the drop reads them in performDrop or reorder.
    draggedObjects_.clear();
    QModelIndexList selected = selectedItems();
    for (const QModelIndex& index : selected) draggedObjects_ << QPersistentModelIndex(index);
    // An item without any picture gives nothing to hold under the mouse:
    // no drag.
    if (image.isNull()) {
        platform::systemLogf("image view: no drag image for the item in row %d", item.row());
        return false;
    }
    if (selected.size() >= 2) {
        QImage badge = KRBadge::badgeImage(int(selected.size()));
        // QImage is shared until written to, so painting the badge here makes a private copy and
        // leaves the picture in imageCache_ without a badge.
        QPainter painter(&image);
        painter.drawImage(QPointF(image.width() - badge.width(), 0), badge);
    }
    auto* data = new QMimeData;
    if (!source.isNull()) data->setImageData(source);
    if (pasteboardValueRole_ >= 0) {
        QVariant value = item.data(pasteboardValueRole_);
        if (value.isValid()) data->setData(kPasteboardType, value.toString().toUtf8());
    }
    // performDrop looks for this token before anything else, so it must be set even when the item
    // has no image or pasteboard value.
    data->setData(kSourceTokenType, dragSourceToken().toUtf8());
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(QPixmap::fromImage(image));
    drag->setHotSpot(QPoint(image.width() / 2, image.height() / 2));
    // The hook replaces exec(), which would block until the drag ends. The drag object lives until
    // control returns to the event loop, so the hook can inspect it but must not keep it.
    if (dragHook_) {
        dragHook_(*drag);
        drag->deleteLater();
    } else {
        drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
    }
    return true;
}

bool KRImageView::acceptsDrop() const {
    if (!allowsDragReception_) return false;
    // The delegate takes a non-const view, hence the cast. No delegate, or one that gives no
    // answer, means drops are accepted.
    auto* self = const_cast<KRImageView*>(this);
    return !delegate_ || delegate_->imageViewAccepsDrop(*self).value_or(true);
}

int KRImageView::insertionIndexForMouseLocation(const QPointF& viewPoint) {
    int count = model_ ? model_->rowCount() : 0;
    // A point outside all cells leaves the index at the row count, which means "after the last
    // item".
    int index = count;
    for (int i = 0; i < count; ++i) {
        if (rectForImageObjectWithIndex(i).contains(viewPoint)) {
            index = i;
            break;
        }
    }
    // On a refusal the position shown so far stays. On entering the view that is -1, for which
    // paintEvent draws no insertion line.
    if (delegate_ && !delegate_->imageViewCanDragToDropIndex(*this, index).value_or(true)) {
        return dragInsertionIndex_;
    }
    return index;
}

void KRImageView::endDropHover() {
    highlighted_ = false;
    dragInsertionIndex_ = -1;
    update();
}

void KRImageView::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptsDrop()) {
        event->ignore();
        return;
    }
    highlighted_ = true;
    dragInsertionIndex_ = insertionIndexForMouseLocation(event->position());
    update();
    event->acceptProposedAction();
}

void KRImageView::dragMoveEvent(QDragMoveEvent* event) {
    if (!acceptsDrop()) {
        event->ignore();
        return;
    }
    int index = insertionIndexForMouseLocation(event->position());
    if (index != dragInsertionIndex_) {
        dragInsertionIndex_ = index;
        update();
    }
    event->acceptProposedAction();
}

void KRImageView::dragLeaveEvent(QDragLeaveEvent* event) {
    endDropHover();
    event->accept();
}

void KRImageView::dropEvent(QDropEvent* event) {
    bool done = false;
    if (acceptsDrop() && event->mimeData()) {
        int index = insertionIndexForMouseLocation(event->position());
        done = performDrop(*event->mimeData(), index, event->source());
    }
    // This must come after the position is worked out, because a refused position falls back on
    // dragInsertionIndex_, which is reset here.
    endDropHover();
    if (done) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

bool KRImageView::performDrop(const QMimeData& data, int dropIndex, QObject* source) {
    // The view is identified before the data is looked at: a drag started by startDrag usually
    // carries a picture as well, and would otherwise be taken for a new image instead of a
    // reorder.
    KRImageView* from = viewForDragSourceToken(data.data(kSourceTokenType));
    if (!from) from = qobject_cast<KRImageView*>(source);
    if (from == this) {
        reorder(dropIndex);
        return true;
    }
    if (from) {
        if (delegate_) {
            delegate_->imageViewReceivedDraggedObjects(*this, from->draggedObjects(), *from,
                                                       dropIndex);
        }
        return true;
    }
    // Picture bytes from another program are decoded within the limits.
    for (const QString& format : data.formats()) {
        if (!format.startsWith("image/")) continue;
        QImage image = QXImage::imageWithData(data.data(format));
        // A format that does not decode is skipped, and the first one that does ends the drop, so
        // one picture offered in several formats is delivered once.
        if (image.isNull()) continue;
        if (delegate_) delegate_->imageViewReceivedImageDrag(*this, image, dropIndex);
        return true;
    }
    // A picture handed over inside this process was made by our own code.
    if (source && data.hasImage()) {
        QImage image = qvariant_cast<QImage>(data.imageData());
        if (!image.isNull()) {
            if (delegate_) delegate_->imageViewReceivedImageDrag(*this, image, dropIndex);
            return true;
        }
    }
    if (data.hasUrls()) {
        const QList<QByteArray> formats = QImageReader::supportedImageFormats();
        for (const QUrl& url : data.urls()) {
            if (!url.isLocalFile()) continue;
            QFileInfo file(url.toLocalFile());
            // The suffix is lowered before the comparison, so "Photo.JPG" is looked up as "jpg".
            // Files that do not match are skipped without stopping the others.
            if (!file.isFile() || !formats.contains(file.suffix().toLower().toUtf8())) continue;
            if (delegate_) {
                delegate_->imageViewReceivedImageFileDrag(*this, file.absoluteFilePath(),
                                                          dropIndex);
            }
        }
        return true;
    }
    return false;
}

void KRImageView::reorder(int dropIndex) {
    if (!model_) return;
    QList<QPersistentModelIndex> dragged;
    for (const QPersistentModelIndex& item : draggedObjects_) {
        // Rows removed since the drag began have invalid indexes, and indexes of a model that has
        // since been replaced belong to another one; both are left out.
        if (item.isValid() && item.model() == model_) dragged << item;
    }
    std::sort(dragged.begin(), dragged.end(),
              [](const QPersistentModelIndex& a, const QPersistentModelIndex& b) {
                  return a.row() < b.row();
              });
    // The order the moves give: the dragged items together, in their
    // former order, before the drop position.
    QList<QPersistentModelIndex> order;
    for (const QModelIndex& item : allItems()) order << QPersistentModelIndex(item);
    int k = dropIndex;
    for (const QPersistentModelIndex& item : dragged) {
        int from = int(order.indexOf(item));
        // Taking out an item above the target shifts the target up by one. With A B C D E,
        // dragging B and D to 5: B goes from 1 to 4, giving A C D E B, then D from 2 to 4, giving
        // A C E B D.
        int to = from < k ? k - 1 : k;
        order.move(from, to);
        k = to + 1;
    }
    k = dropIndex;
    for (const QPersistentModelIndex& item : dragged) {
        // The row is read afresh for each item, since the persistent indexes follow the moves
        // already made.
        int from = item.row();
        int to = from < k ? k - 1 : k;
        // Qt counts the destination before the move.
        if (from != to &&
            !model_->moveRow(QModelIndex(), from, QModelIndex(), to > from ? to + 1 : to)) {
            // A model that cannot move rows (a sorted proxy): its owner
            // renumbers the items.
            if (!delegate_ || !delegate_->imageViewUpdateSortIndexInArrangedObjects(*this, order)) {
                platform::systemLogf("image view: the model cannot move rows; reorder dropped");
            }
            return;
        }
        k = to + 1;
    }
}
