/*
 * Draws the shape in white on an off-screen mask, softens the mask's alpha, tints it and draws it
 * with the caller's painter. drawShadow calls blurAlpha, which copies the alpha into floats, runs
 * boxPass over rows and columns in turn and writes the result back. Staying in floats leaves
 * rounding to the last step.
 */
#include "ui/WNShadowPainter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace WNShadowPainter {
namespace {

// One box pass of radius r over each row (horizontal) or column.
void boxPass(std::vector<float>& a, int w, int h, int r, bool horizontal) {
    if (r <= 0) return;
    std::vector<float> line(horizontal ? w : h);
    int n = horizontal ? w : h;
    int lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> float& {
            return horizontal ? a[size_t(l) * w + i] : a[size_t(i) * w + l];
        };
        // A running sum over 2r + 1 cells; those outside the line count as 0, so alpha fades at
        // the edges. With r = 1, 0 0 90 0 0 becomes 0 30 30 30 0.
        double sum = 0;
        for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? at(i) : 0.0f;
        for (int i = 0; i < n; ++i) {
            line[i] = float(sum / (2 * r + 1));
            int out = i - r, in = i + r + 1;
            if (out >= 0) sum -= at(out);
            if (in < n) sum += at(in);
        }
        // Written back only now, since the sum still subtracts the old values.
        for (int i = 0; i < n; ++i) at(i) = line[i];
    }
}

}  // namespace

void blurAlpha(QImage& image, double blur) {
    if (image.isNull() || blur <= 0) return;
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int w = image.width(), h = image.height();
    std::vector<float> a(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) a[size_t(y) * w + x] = qAlpha(row[x]);
    }
    // Three box passes of this radius come close to a Gaussian of sigma
    // blur / 2.
    double sigma = blur / 2.0;
    // A blur of 6 gives sigma 3, sqrt(37) / 2 = 3.04 and r = 3.
    int r = std::max(1, int(std::lround(std::sqrt(4.0 * sigma * sigma + 1.0) / 2.0)));
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(a, w, h, r, true);
        boxPass(a, w, h, r, false);
    }
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int alpha = std::clamp(int(std::lround(a[size_t(y) * w + x])), 0, 255);
            row[x] = qPremultiply(qRgba(255, 255, 255, alpha));
        }
    }
}

void drawShadow(QPainter& painter, const QPainterPath& shape, double strokeWidth,
                const QColor& colour, double blur, const QPointF& offset) {
    // Room for the blur: at 6 the margin is 14, while three passes of radius 3 reach 9 pixels.
    int margin = int(std::ceil(blur * 2)) + 2;
    QRectF bounds = shape.boundingRect().adjusted(-margin, -margin, margin, margin);
    QRect area = bounds.toAlignedRect();
    if (area.isEmpty()) return;
    QImage mask(area.size(), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        // Ends with this block, before blurAlpha reads and replaces the mask.
        QPainter m(&mask);
        m.setRenderHint(QPainter::Antialiasing);
        m.translate(-area.topLeft());
        if (strokeWidth > 0) {
            m.strokePath(shape, QPen(Qt::white, strokeWidth));
        } else {
            m.fillPath(shape, Qt::white);
        }
    }
    blurAlpha(mask, blur);
    {
        QPainter tint(&mask);
        // Keeps the mask's alpha, multiplied by the colour's own.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(mask.rect(), colour);
    }
    painter.drawImage(QPointF(area.topLeft()) + offset, mask);
}

}  // namespace WNShadowPainter
