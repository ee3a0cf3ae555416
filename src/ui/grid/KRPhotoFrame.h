// The photo frame: an image scaled to fit (enlarged or reduced) on a white
// frame that casts a soft shadow, in a new transparent image of exactly
// the size given. Stateless; any thread (it paints into QImages).
#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>

class KRPhotoFrame {
  public:
    // Where the picture and its white frame lie in a result of `maxSize`
    // for a source of `imageSize`; empty rectangles when nothing fits.
    struct Geometry {
        QRectF picture;
        QRectF frame;
    };
    static Geometry centredGeometry(const QSizeF& imageSize, const QSizeF& maxSize,
                                    double shadowMargin, double borderMargin);
    static Geometry topCentredGeometry(const QSizeF& imageSize, const QSizeF& maxSize,
                                       double shadowMargin, double borderMargin);

    // The framed image centred in a new image of `maxSize`. A size below
    // one point is logged; then, as for a null image, the result is null.
    static QImage photoFrameForImage(const QImage& image, const QSizeF& maxSize,
                                     double shadowMargin, double borderMargin);
    // The same with the picture shadowMargin + borderMargin below the top
    // edge, centred across.
    static QImage topCenteredPhotoFrameForImage(const QImage& image, const QSizeF& maxSize,
                                                double shadowMargin, double borderMargin);
};
