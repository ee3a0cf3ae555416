/*
 * Paints an item view cell in three layers: the item background over the full cell, the image at
 * its left, then the text through the widget's style in what remains. imageForIndex picks the
 * image for painting, measuring and placing the editor, and the two frame methods split the cell
 * between image and text.
 */
#include "ui/controls/WNImageAndTextDelegate.h"

#include <QApplication>
#include <QPainter>
#include <cmath>

WNImageAndTextDelegate::WNImageAndTextDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QRect WNImageAndTextDelegate::imageFrameForCellFrame(const QRect& cell,
                                                     const QSize& imageSize) const {
    if (imageSize.isEmpty()) return {};
    // Half the spare height is rounded up: a 15-high image in a 20-high cell starts ceil(2.5) = 3
    // below its top. An image taller than the cell gets a negative offset and starts above it.
    int y = valignTop_ ? cell.y()
                       : cell.y() + int(std::ceil((cell.height() - imageSize.height()) * 0.5));
    return QRect(cell.x() + 1, y, imageSize.width(), imageSize.height());
}

QRect WNImageAndTextDelegate::textFrameForCellFrame(const QRect& cell, const QSize& imageSize) {
    // A 16-wide image covers x + 1 to x + 16, so the text starts at x + 17. Only the left edge
    // moves.
    int reserved = imageSize.isEmpty() ? 0 : imageSize.width() + 1;
    return cell.adjusted(reserved, 0, 0, 0);
}

QPixmap WNImageAndTextDelegate::imageForIndex(const QModelIndex& index) const {
    QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.canConvert<QPixmap>()) {
        QPixmap pixmap = decoration.value<QPixmap>();
        // A null pixmap in the decoration counts as no decoration, so the delegate's own image is
        // used.
        if (!pixmap.isNull()) return pixmap;
    }
    return image_;
}

void WNImageAndTextDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.state &= ~QStyle::State_HasFocus;
    // This has to follow initStyleOption, which sets the decoration again from the index; with it
    // left on, the style would draw the image a second time beside the text.
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    opt.icon = QIcon();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    QPixmap image = imageForIndex(index);
    QSize imageSize = image.isNull() ? QSize() : image.deviceIndependentSize().toSize();
    // The background runs under the image too.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);
    if (!image.isNull()) painter->drawPixmap(imageFrameForCellFrame(option.rect, imageSize), image);
    // Narrowed only after the background is drawn, which needs the full cell.
    opt.rect = textFrameForCellFrame(option.rect, imageSize);
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
}

QSize WNImageAndTextDelegate::sizeHint(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    QPixmap image = imageForIndex(index);
    int extra = 1 + (image.isNull() ? 0 : image.width());
    return {size.width() + extra, std::max(size.height(), image.isNull() ? 0 : image.height())};
}

void WNImageAndTextDelegate::updateEditorGeometry(QWidget* editor,
                                                  const QStyleOptionViewItem& option,
                                                  const QModelIndex& index) const {
    QPixmap image = imageForIndex(index);
    int reserved = image.isNull() ? 1 : image.width() + 1;
    QStyleOptionViewItem opt(option);
    // The editor opens beside the image: for a 16-wide image its left edge moves 17 to the right.
    opt.rect = option.rect.adjusted(reserved, 0, 0, 0);
    QStyledItemDelegate::updateEditorGeometry(editor, opt, index);
}
