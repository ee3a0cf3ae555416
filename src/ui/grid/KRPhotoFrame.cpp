/*
 * Scales an image to fit inside a margin, then paints it on a white frame with a drop shadow. The
 * public functions are thin wrappers over two helpers, differing in the top flag and, for the two
 * that paint, in the name written to the log. Painting uses the same geometry helper that callers
 * can query, so equal arguments give the rectangles actually painted.
 */
#include "ui/grid/KRPhotoFrame.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "platform/SystemLog.h"
#include "ui/QXImage.h"
#include "ui/WNShadowPainter.h"

namespace {

// The frame's shadow: two points right and below, (2, -2) in y-up terms, is
// (2, +2) on screen; black at a third, the usual shadow colour.
const QPointF kShadowOffset(2, 2);
constexpr double kShadowBlur = 4;
const QColor kShadowColour(0, 0, 0, 85);

// Reserves 2 * (s + b) on each side and takes the smaller of the two scales, so neither dimension
// overflows. For a 200 x 100 image, a 100 x 100 maximum, s = 4 and b = 2, the inset is 12, the
// room 76 x 76 and the scale 0.38. The picture is 76 x 38 at x = 12 and y = 31, or y = 6 with top
// set; the frame reaches 4 further on each side.
KRPhotoFrame::Geometry geometry(const QSizeF& imageSize, const QSizeF& maxSize, double s, double b,
                                bool top) {
    // A zero width or height would be a divisor in the scales below.
    if (imageSize.isEmpty()) return {};
    double inset = 2 * (s + b);
    QRectF inner = QRectF(QPointF(0, 0), maxSize).adjusted(inset, inset, -inset, -inset);
    if (inner.width() <= 0 || inner.height() <= 0) return {};
    double scale = std::min(inner.width() / imageSize.width(), inner.height() / imageSize.height());
    double w = imageSize.width() * scale, h = imageSize.height() * scale;
    double x = (maxSize.width() - w) * 0.5;
    double y = top ? s + b : (maxSize.height() - h) * 0.5;
    QRectF picture(x, y, w, h);
    return {picture, picture.adjusted(-2 * b, -2 * b, 2 * b, 2 * b)};
}

QImage render(const QImage& image, const QSizeF& maxSize, double s, double b, bool top,
              const char* operation) {
    // Tested before the null image, so a bad size is logged even when there is nothing to draw.
    // From 1 upwards, the int() casts below keep at least one pixel each way.
    if (maxSize.width() < 1 || maxSize.height() < 1) {
        platform::systemLogf("-[KRPhotoFrame %s] warning -- image size too small: %s", operation,
                             QXImage::sizeText(maxSize).toUtf8().constData());
        return {};
    }
    if (image.isNull()) return {};
    KRPhotoFrame::Geometry g = geometry(image.size(), maxSize, s, b, top);
    QImage result(int(maxSize.width()), int(maxSize.height()), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    // Margins that use up all the room give a fully transparent image, not a null one.
    if (g.picture.isEmpty()) return result;
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath frame;
    frame.addRect(g.frame);
    // The order is back to front: shadow, white frame, then picture, which leaves a white border 2
    // * b wide.
    WNShadowPainter::drawShadow(painter, frame, 0, kShadowColour, kShadowBlur, kShadowOffset);
    painter.fillPath(frame, Qt::white);
    painter.drawImage(g.picture, image);
    return result;
}

}  // namespace

KRPhotoFrame::Geometry KRPhotoFrame::centredGeometry(const QSizeF& imageSize, const QSizeF& maxSize,
                                                     double shadowMargin, double borderMargin) {
    return geometry(imageSize, maxSize, shadowMargin, borderMargin, false);
}

KRPhotoFrame::Geometry KRPhotoFrame::topCentredGeometry(const QSizeF& imageSize,
                                                        const QSizeF& maxSize, double shadowMargin,
                                                        double borderMargin) {
    return geometry(imageSize, maxSize, shadowMargin, borderMargin, true);
}

QImage KRPhotoFrame::photoFrameForImage(const QImage& image, const QSizeF& maxSize,
                                        double shadowMargin, double borderMargin) {
    return render(image, maxSize, shadowMargin, borderMargin, false,
                  "photoFrameForImage:maxSize:shadowMargin:photoFrameBorderMargin:");
}

QImage KRPhotoFrame::topCenteredPhotoFrameForImage(const QImage& image, const QSizeF& maxSize,
                                                   double shadowMargin, double borderMargin) {
    return render(image, maxSize, shadowMargin, borderMargin, true,
                  "topCenteredPhotoFrameForImage:maxSize:shadowMargin:photoFrameBorderMargin:");
}
