// A table cell with an image before its text: the image takes the leftmost
// (width + 1) points (drawn 1 point in, centred vertically or at the top),
// the text the rest. The image is the index's decoration (a QPixmap) or the
// delegate's own image. No focus rectangle. GUI thread only.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QStyledItemDelegate>

class WNImageAndTextDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit WNImageAndTextDelegate(QObject* parent = nullptr);

    const QPixmap& image() const { return image_; }
    void setImage(const QPixmap& image) { image_ = image; }
    bool valignTop() const { return valignTop_; }
    void setValignTop(bool top) { valignTop_ = top; }

    // Where an image of `imageSize` goes in `cell` (a null rectangle
    // without an image), and the part left for the text.
    QRect imageFrameForCellFrame(const QRect& cell, const QSize& imageSize) const;
    static QRect textFrameForCellFrame(const QRect& cell, const QSize& imageSize);

    // The image drawn for an index (its decoration, else the delegate's).
    QPixmap imageForIndex(const QModelIndex& index) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

  private:
    QPixmap image_;
    bool valignTop_ = false;
};
