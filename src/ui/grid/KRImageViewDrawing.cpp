// Drawing of the image grid view: background, cells (plate, image, name),
// the drop highlight, the insertion line and the rubber band.
#include <QAbstractItemModel>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <cmath>

#include "platform/SystemLog.h"
#include "ui/QXBezierPath.h"
#include "ui/QXImage.h"
#include "ui/QXStringDrawing.h"
#include "ui/WNShadowPainter.h"
#include "ui/WNUiFonts.h"
#include "ui/grid/KRImageView.h"
#include "ui/grid/KRPhotoFrame.h"

namespace {

// Paints the view in layers: background, the cells that meet the dirty rectangle, then the drop
// highlight, insertion line and rubber band on top. paintEvent hands each cell to drawObject,
// which draws the selection plate, the picture from composedImage and the name. With caching on,
// pictures and shortened names are kept in imageCache_ and nameCache_ under the item's identifier,
// and they are reused only while the item's cacheValidRole_ reads true in the model. drawObject
// sets that flag after both have been refreshed, so an item whose flag reads false is rebuilt at
// its next paint.
constexpr int kNamePixelSize = 11;
constexpr double kPlateRadius = 9;
// The shared image shadow: (3, -3) in y-up terms is (3, +3) on screen.
const QPointF kImageShadowOffset(3, 3);
constexpr double kImageShadowBlur = 3;
// An alpha of 85 out of 255 makes the shadow black at one third opacity.
const QColor kImageShadowColour(0, 0, 0, 85);

QImage imageFromVariant(const QVariant& value) {
    // The exact type is tested, so a value of another type, even one that could be converted,
    // counts as no image and leads to the delegate's replacement.
    if (value.typeId() == QMetaType::QImage) {
        return value.value<QImage>();
    }
    if (value.typeId() == QMetaType::QPixmap) return value.value<QPixmap>().toImage();
    return {};
}

}  // namespace

QString KRImageView::identifierOf(const QModelIndex& item) const {
    // An empty identifier means the item can be neither cached nor scrubbed; callers must check
    // for it before using it as a key.
    if (identifierRole_ < 0) return QString();
    QVariant id = item.data(identifierRole_);
    return id.isValid() ? id.toString() : QString();
}

QImage KRImageView::sourceImageOf(const QModelIndex& item) const {
    return imageFromVariant(item.data(imageRole_));
}

bool KRImageView::isSelected(const QModelIndex& item) const {
    return selection_ && selection_->isSelected(item);
}

void KRImageView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    QRect dirty = event->rect();
    painter.fillRect(dirty, backgroundColor_);
    QSizeF cell = imageAreaSize();
    // The size check also protects the divisions by the cell height below.
    if (model_ && cell.width() > 0 && cell.height() > 0) {
        int n = effectiveColumnCount();
        int count = model_->rowCount();
        // Only the rows that meet the dirty rectangle.
        int firstRow = std::max(0, int(std::floor(dirty.top() / cell.height())));
        // QRect::bottom() is the last pixel inside, hence the + 1. With cells 100 high and a dirty
        // area from 150 to 249, the rows are 1 to 2; row 2 only touches the edge and is dropped by
        // the intersection test.
        int lastRow = int(std::floor((dirty.bottom() + 1) / cell.height()));
        for (int i = firstRow * n; i < count && i < (lastRow + 1) * n; ++i) {
            QRectF rect = rectForImageObjectWithIndex(i);
            if (!rect.intersects(QRectF(dirty))) continue;
            QModelIndex item = model_->index(i, 0);
            drawObject(painter, item, rect, isSelected(item));
        }
    }
    if (highlighted_) {
        painter.save();
        QColor highlight = selectionColor_.toRgb();
        // Each channel moves halfway to white: 0.2 becomes 0.6 and 1.0 stays 1.0. The alpha is
        // kept.
        highlight.setRgbF((highlight.redF() + 1) / 2, (highlight.greenF() + 1) / 2,
                          (highlight.blueF() + 1) / 2, highlight.alphaF());
        painter.setPen(QPen(highlight, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(2, 2, -2, -2));
        painter.restore();
    }
    if (dragInsertionIndex_ != -1) {
        QRectF rect = rectForImageObjectWithIndex(dragInsertionIndex_);
        if (!rect.isNull()) {
            painter.save();
            painter.setPen(QPen(Qt::red, 2, Qt::SolidLine, Qt::FlatCap));
            painter.drawLine(QPointF(rect.x() + 2, rect.top()),
                             QPointF(rect.x() + 2, rect.bottom()));
            painter.restore();
        }
    }
    if (!dragNetRect_.isNull()) {
        painter.save();
        QColor band = selectionColor_;
        band.setAlphaF(0.5);
        painter.setPen(QPen(band, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(dragNetRect_);
        painter.fillRect(dragNetRect_, band);
        painter.restore();
    }
}

void KRImageView::drawObject(QPainter& painter, const QModelIndex& item, const QRectF& cell,
                             bool selected) {
    // "First responder": the focus widget of its window, active or not.
    const bool focused = window() && window()->focusWidget() == this;
    if (selected && (focused || drawSelectionBorderWhenInactive_)) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        // The active colour needs both focus and an active window; a plate drawn in any other case
        // has the disabled colour.
        bool active = focused && window()->isActiveWindow();
        painter.fillPath(
            QXBezierPath::bezierPathWithRoundRectInRect(plateRectForObjectRect(cell), kPlateRadius),
            active ? selectionColor_ : disabledSelectionColor_);
        painter.restore();
    }
    QRectF area = imageRectForObjectRect(cell);
    QImage composed = composedImage(item, area);
    if (!composed.isNull()) {
        double opacity = 1.0;
        if (delegate_) {
            opacity =
                delegate_->imageViewOperationFractionForDrawingObject(*this, item).value_or(1.0);
        }
        painter.save();
        // The opacity is applied while drawing and is not part of the cached picture, so the
        // delegate can change it from one paint to the next without a rebuild.
        painter.setOpacity(opacity);
        painter.drawImage(area.topLeft(), composed);
        painter.restore();
    }
    if (drawName_) {
        QRectF nameArea = nameRectForObjectRect(cell);
        bool bold = delegate_ && delegate_->imageViewShouldBoldTypefaceItem(*this, item);
        QFont font = WNUiFonts::font(kNamePixelSize, bold);
        QColor colour = nameColor_.isValid() ? nameColor_ : QColor(Qt::black);
        // The condition is the same as for the plate, so the name turns white exactly when a plate
        // lies behind it. Change both together.
        if (selected && (focused || drawSelectionBorderWhenInactive_)) colour = Qt::white;
        QString id = useImageCaching_ ? identifierOf(item) : QString();
        bool valid =
            useImageCaching_ && cacheValidRole_ >= 0 && item.data(cacheValidRole_).toBool();
        QString text;
        auto cached = nameCache_.constFind(id);
        if (valid && !id.isEmpty() && cached != nameCache_.constEnd()) {
            // The text was shortened for the width and font in use when it was stored, and it is
            // reused here for as long as the flag reads true.
            text = *cached;
        } else {
            QVariant name = item.data(nameRole_);
            text = QXStringDrawing::shortenedStringWithEllipsis(name.toString(), nameArea.width(),
                                                                font);
            if (useImageCaching_ && !id.isEmpty()) {
                if (name.isValid()) {
                    nameCache_.insert(id, text);
                } else {
                    // An item that no longer has a name must not keep its old text in the cache.
                    nameCache_.remove(id);
                }
            }
        }
        QXStringDrawing::drawCenteredInRect(painter, text, nameArea, font, colour);
        if (delegate_ && delegate_->imageViewShouldStrikeTroughItem(*this, item)) {
            // The half pixel added to a whole number puts the 1-pixel pen on a single pixel row. A
            // name area at y 20 with height 15 gives 27, so the line runs at 27.5.
            double y = std::floor(nameArea.y() + nameArea.height() * 0.5);
            painter.save();
            painter.setPen(QPen(colour, 1));
            painter.drawLine(QPointF(std::floor(nameArea.x()), y + 0.5),
                             QPointF(std::floor(nameArea.right()), y + 0.5));
            painter.restore();
        }
    }
    // This comes last: set any earlier, the flag would make the name code above take an outdated
    // entry. It is written only when it reads false, so an ordinary repaint does not touch the
    // model.
    if (useImageCaching_ && cacheValidRole_ >= 0 && model_ &&
        !item.data(cacheValidRole_).toBool()) {
        model_->setData(item, true, cacheValidRole_);
    }
}

QImage KRImageView::composedImage(const QModelIndex& item, const QRectF& area) {
    QString id;
    if (useImageCaching_) {
        id = identifierOf(item);
        bool valid = cacheValidRole_ >= 0 && item.data(cacheValidRole_).toBool();
        auto cached = imageCache_.constFind(id);
        // The cached picture already contains frame, shadow, replacement and overlay, so the
        // delegate is not asked for them again until a rebuild.
        if (valid && !id.isEmpty() && cached != imageCache_.constEnd()) return *cached;
    }
    QImage source;
    // The identifier is filled in only when caching is on, so without caching the scrubbed image
    // is never chosen.
    auto scrub = scrubbingIndexes_.constFind(id);
    if (supportsImageScrubbing_ && !id.isEmpty() && scrub != scrubbingIndexes_.constEnd()) {
        if (delegate_) source = delegate_->imageViewItemImageAtIndex(*this, item, *scrub);
    } else {
        source = sourceImageOf(item);
    }
    // A side below 1 would be cut to 0 by the conversion to int and give a null image.
    if (area.width() < 1 || area.height() < 1) {
        platform::systemLogf(
            "-[KRImageView drawObject:inRect:isSelected] warning -- image size too small: %s",
            QXImage::sizeText(area.size()).toUtf8().constData());
        // Nothing can be drawn into an image of no pixels.
        return {};
    }
    QImage composed(int(area.width()), int(area.height()), QImage::Format_ARGB32_Premultiplied);
    composed.fill(Qt::transparent);
    {
        // The enclosing block ends the painter before the picture is cached and returned.
        QPainter painter(&composed);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QRectF whole(0, 0, composed.width(), composed.height());
        if (!source.isNull()) {
            if (usePhotoFrame_) {
                QImage framed = KRPhotoFrame::photoFrameForImage(
                    source, whole.size(), photoFrameShadowMargin_, photoFrameBorderMargin_);
                // When no frame can be made, the source is not drawn unframed; only an overlay can
                // still appear.
                if (!framed.isNull()) painter.drawImage(QPointF(0, 0), framed);
            } else {
                if (useShadow_) {
                    QPainterPath shape;
                    // The shadow takes the rectangle the image will fill, not the whole area, and
                    // is painted first so that the image covers its inner part.
                    shape.addRect(QXImage::centeredDrawRect(source.size(), whole));
                    WNShadowPainter::drawShadow(painter, shape, 0, kImageShadowColour,
                                                kImageShadowBlur, kImageShadowOffset);
                }
                QXImage::drawCenteredInRect(painter, source, whole);
            }
        } else if (delegate_) {
            // The replacement is drawn from the top left corner without scaling, which is why the
            // delegate is told the size.
            std::optional<QImage> replacement =
                delegate_->imageViewReplacementImageOfSize(*this, whole.size(), item);
            if (replacement && !replacement->isNull())
                painter.drawImage(QPointF(0, 0), *replacement);
        }
        if (delegate_) {
            QImage overlay = delegate_->imageViewOverlayImageForObject(*this, item, whole.size());
            if (!overlay.isNull()) painter.drawImage(QPointF(0, 0), overlay);
        }
    }
    // Items without an identifier are kept out, as they would all share one entry.
    if (useImageCaching_ && !id.isEmpty()) imageCache_.insert(id, composed);
    return composed;
}
