/*
 * Decodes, fits, resamples, rotates and saves QImages without keeping state between calls. The
 * canvas operations share one pattern: refuse and log a size below one point, create a
 * premultiplied canvas, then paint into it. Fitted drawing takes its geometry from
 * centeredDrawRect, while the reducing functions compute a size of their own and end in
 * resampledImageOfSize. Outside bytes pass the header checks before the decoder runs.
 */
#include "ui/QXImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QTransform>
#include <cmath>

#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace QXImage {
namespace {

// Sides are later truncated to int, so a side of at least 1 leaves at least one pixel.
bool tooSmall(const QSizeF& size) { return size.width() < 1 || size.height() < 1; }

void warnTooSmall(const char* operation, const QSizeF& size) {
    // The temporary byte array lives until the end of this statement, so its pointer stays valid
    // for the call.
    platform::systemLogf("%s %s", operation, sizeText(size).toUtf8().constData());
}

QImage newCanvas(const QSizeF& size, const QColor& fill = Qt::transparent) {
    QImage canvas(int(size.width()), int(size.height()), QImage::Format_ARGB32_Premultiplied);
    // A failed allocation gives a null image, which has nothing to fill.
    if (!canvas.isNull()) canvas.fill(fill);
    return canvas;
}

}  // namespace

QString sizeText(const QSizeF& size) {
    return QString("{%1, %2}").arg(size.width()).arg(size.height());
}

QImage imageWithData(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header only: a picture that would not fit the limits is refused
    // before its decoder allocates anything.
    QSize size = reader.size();
    // A format whose handler cannot report its size before decoding is refused here too.
    if (!size.isValid() || size.isEmpty()) {
        platform::systemLogf("image data refused: no picture of a known format (%lld bytes)",
                             static_cast<long long>(bytes.size()));
        return {};
    }
    // Both tests are needed: 8192 x 8192 passes the side limit but has four times the pixels
    // allowed, while 4096 x 4096 meets the pixel limit exactly and is accepted.
    if (size.width() > kMaximumSide || size.height() > kMaximumSide ||
        qint64(size.width()) * size.height() > kMaximumPixels) {
        platform::systemLogf("image data refused: %d x %d pixels is larger than allowed",
                             size.width(), size.height());
        return {};
    }
    // The limit is in megabytes: 16 Mi pixels at 4 bytes make 64, plus one to spare. It is a
    // static setting of QImageReader, so it applies to other readers in the process as well.
    reader.setAllocationLimit(int(kMaximumPixels * 4 / (1024 * 1024)) + 1);
    QImage image = reader.read();
    if (image.isNull()) {
        platform::systemLogf("image data refused: %s", reader.errorString().toUtf8().constData());
        return {};
    }
    // A decoder may disagree with its own header.
    if (image.width() > kMaximumSide || image.height() > kMaximumSide) return {};
    return image;
}

// The smaller ratio wins so that both sides fit, and it may exceed 1, which enlarges the image. A
// 400 x 200 image in a 100 x 75 rectangle at (10, 10) gets the scale 0.25 and the size 100 x 50; y
// is 12.5 + 10, rounded down to 22.
QRectF centeredDrawRect(const QSizeF& imageSize, const QRectF& rect) {
    if (imageSize.isEmpty() || rect.isEmpty()) return {};
    float scale = std::min(float(rect.width()) / float(imageSize.width()),
                           float(rect.height()) / float(imageSize.height()));
    float w = std::floor(float(imageSize.width()) * scale);
    float h = std::floor(float(imageSize.height()) * scale);
    // A very flat image can lose a side: 1000 x 1 scaled by 0.1 has a height of 0.
    if (w <= 0 || h <= 0) return {};
    // The origin is a whole point: half a pixel would blur a smoothly
    // scaled image under Qt's pixel grid.
    double x = std::floor(rect.x() + (rect.width() - w) * 0.5);
    double y = std::floor((rect.height() - h) * 0.5 + rect.y());
    return QRectF(x, y, w, h);
}

void drawCenteredInRect(QPainter& painter, const QImage& image, const QRectF& rect,
                        QPainter::CompositionMode mode, double opacity,
                        const std::optional<QColor>& frameColor) {
    if (image.isNull()) return;
    QRectF target = centeredDrawRect(image.size(), rect);
    if (target.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(mode);
    painter.setOpacity(opacity);
    painter.drawImage(target, image);
    if (frameColor) {
        // The frame is drawn opaque and over the image, whatever mode and opacity the image used.
        painter.setOpacity(1.0);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setPen(QPen(*frameColor, 1));
        painter.setBrush(Qt::NoBrush);
        // A pen one point wide straddles its path, so moving the path in by half a point keeps the
        // stroke inside the drawn rectangle.
        painter.drawRect(target.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    painter.restore();
}

// The first step handles an image that is too wide and already respects both limits; the second
// catches one that is only too tall. For 100 x 400 and a maximum of 200 x 100, only the second
// runs, with the factor 0.25, giving 25 x 100. An image that fits still goes through the
// resampling at its own size.
QImage reducedAndResampledImageOfMaximumSize(const QImage& image, const QSizeF& maximum) {
    if (image.isNull()) return {};
    float w = float(image.width()), h = float(image.height());
    float maxW = float(maximum.width()), maxH = float(maximum.height());
    if (w > maxW) {
        float factor = std::min(maxW / w, maxH / h);
        w *= factor;
        h *= factor;
    }
    if (h > maxH) {
        float factor = std::min(maxW / w, maxH / h);
        w *= factor;
        h *= factor;
    }
    return resampledImageOfSize(image, QSizeF(w, h));
}

QImage reducedImageOfSize(const QImage& image, const QSizeF& maximum) {
    if (image.isNull()) return {};
    if (image.width() <= maximum.width() && image.height() <= maximum.height()) return image;
    return reducedAndResampledImageOfMaximumSize(image, maximum);
}

QImage resampledImageOfSize(const QImage& image, const QSizeF& size) {
    QSize pixels(int(size.width()), int(size.height()));
    if (image.isNull() || pixels.isEmpty()) return {};
    // Premultiplying before the smooth scaling keeps the colour of transparent pixels from
    // bleeding into the edges.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage imageWithCanvasSize(const QImage& image, const QSizeF& size, const QColor& background) {
    if (tooSmall(size)) {
        warnTooSmall(
            "-[NSImage (QXExtensions_Private) imageWithCanvasSize:backgroundColor:] warning -- "
            "image size too small:",
            size);
        return {};
    }
    QImage canvas = newCanvas(size, background);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    drawCenteredInRect(painter, image, QRectF(QPointF(0, 0), size));
    return canvas;
}

QImage thumbnailOfSize(const QImage& image, const QSizeF& size) {
    if (tooSmall(size)) {
        warnTooSmall(
            "-[NSImage (QXExtensions_Private) thumbnailOfSize:]warning: image size too small:",
            size);
        return {};
    }
    QImage canvas = newCanvas(size);
    QPainter painter(&canvas);
    drawCenteredInRect(painter, image, QRectF(QPointF(0, 0), size));
    return canvas;
}

QImage scaledImageWithSize(const QImage& image, const QSizeF& size, bool smooth) {
    if (tooSmall(size)) {
        warnTooSmall(
            "-[NSImage (QXExtensions_Private) scaledImageWithSize:useInterpolation:] warning -- "
            "image size too small:",
            size);
        return {};
    }
    QImage canvas = newCanvas(size);
    // A null image still yields a transparent canvas here, unlike a size that is too small.
    if (image.isNull()) return canvas;
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRectF(QPointF(0, 0), size), image);
    return canvas;
}

QImage rotateByAngle(const QImage& image, float degrees) {
    if (degrees == 0) return image.copy();
    QSizeF size = image.size();
    // The canvas must take the turned shape before it is created, or a quarter turn would cut off
    // the long side.
    if (degrees == 90 || degrees == -90) size.transpose();
    if (tooSmall(size)) {
        warnTooSmall(
            "-[NSImage (QXExtensions_Private) rotateByAngle:] warning -- image size too "
            "small:",
            size);
        return {};
    }
    QImage canvas = newCanvas(size);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // The transforms apply to the image in reverse order of these calls: its centre moves to the
    // origin, it turns, and the origin moves to the canvas centre. A 200 x 100 image turned by 90
    // gets a 100 x 200 canvas, and its top left corner lands at the bottom left.
    painter.translate(size.width() / 2, size.height() / 2);
    // Counter-clockwise on screen, as in a y-up drawing.
    painter.rotate(-degrees);
    painter.translate(-image.width() / 2.0, -image.height() / 2.0);
    painter.drawImage(QPointF(0, 0), image);
    return canvas;
}

bool writeAsJPEGToPath(const QImage& image, const QString& path) {
    if (image.isNull()) return false;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // JPEG holds no alpha, hence RGB32. Encoding into memory first means that a failed encoding
    // never touches the file at the path.
    if (!image.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 80)) return false;
    return platform::writeFileAtomically(path.toStdString(), bytes.toStdString());
}

}  // namespace QXImage
