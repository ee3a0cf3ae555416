/*
 * Every function here measures the text with QFontMetricsF for the font it will draw with, works
 * out a top-left point or a shorter text from that, and hands the drawing to one shared routine.
 * The two shortening functions differ only in a flag to a common loop, and the size search
 * measures a new font at each step. Nothing is kept between calls, and the painter gets its own
 * font and pen back.
 */
#include "ui/QXStringDrawing.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>

namespace QXStringDrawing {
namespace {

constexpr QChar kEllipsis(0x2026);

// The text without its last grapheme cluster.
QString withoutLastCharacter(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype previous = finder.toPreviousBoundary();
    // At the start of the text the finder gives -1, which must not reach left(): a negative length
    // there would return the whole text and the caller's loop would not end.
    return text.left(previous < 0 ? 0 : previous);
}

QString shortened(const QString& text, double width, const QFont& font, bool ellipsis) {
    QFontMetricsF metrics(font);
    if (metrics.horizontalAdvance(text) <= width) return text;
    QString kept = text;
    QString candidate;
    do {
        // Tested before the cut, so the ellipsis alone still gets its turn. With 10 per character
        // and ellipsis, "abcde" in 35 tries "abcd…" (50), "abc…" (40) and returns "ab…" (30).
        if (kept.isEmpty()) return QString();
        kept = withoutLastCharacter(kept);
        candidate = ellipsis ? kept + kEllipsis : kept;
    } while (metrics.horizontalAdvance(candidate) > width);
    return candidate;
}

void drawAt(QPainter& painter, const QString& text, const QPointF& topLeft, const QFont& font,
            const QColor& color) {
    QFontMetricsF metrics(font);
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    // drawText takes a point on the baseline, so the ascent moves the given top down to it.
    painter.drawText(QPointF(topLeft.x(), topLeft.y() + metrics.ascent()), text);
    painter.restore();
}

QFont sizedFont(const QString& family, float size) {
    QFont font(family);
    font.setPointSizeF(size);
    return font;
}

}  // namespace

void drawCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                        const QFont& font, const QColor& color) {
    QFontMetricsF metrics(font);
    // A text larger than the rectangle gives a negative margin and sticks out equally on both
    // sides.
    double w = metrics.horizontalAdvance(text), h = metrics.height();
    drawAt(painter, text,
           QPointF(rect.x() + (rect.width() - w) * 0.5, rect.y() + (rect.height() - h) * 0.5), font,
           color);
}

void drawVerticalCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                                const QFont& font, const QColor& color) {
    QFontMetricsF metrics(font);
    drawAt(painter, text, QPointF(rect.x(), rect.y() + (rect.height() - metrics.height()) * 0.5),
           font, color);
}

QString shortenedStringWithEllipsis(const QString& text, double width, const QFont& font) {
    return shortened(text, width, font, true);
}

QString shortenedString(const QString& text, double width, const QFont& font) {
    return shortened(text, width, font, false);
}

void drawShortCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                             const QFont& font, const QColor& color) {
    QString shown = shortenedString(text, rect.width(), font);
    if (!shown.isEmpty()) drawCenteredInRect(painter, shown, rect, font, color);
}

void drawShortWithEllipsisCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                                         const QFont& font, const QColor& color) {
    QString shown = shortenedStringWithEllipsis(text, rect.width(), font);
    if (!shown.isEmpty()) drawCenteredInRect(painter, shown, rect, font, color);
}

float fontSizeForDrawingInRect(const QString& text, const QRectF& rect, const QString& family,
                               float maxSize) {
    float size = maxSize;
    auto tooBig = [&](float s) {
        // Keeps sizedFont from being asked for a size of 0 or less, which Qt does not accept.
        if (s <= 0) return false;
        QFontMetricsF metrics(sizedFont(family, s));
        return metrics.horizontalAdvance(text) > rect.width() || metrics.height() > rect.height();
    };
    while (size > 0.0001f && tooBig(size)) size -= 0.5f;
    // From 1.2, a text that never fits is tried at 1.2, 0.7 and 0.2, and about -0.3 is returned.
    return size;
}

float drawCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                         const QString& family, float maxSize, const QColor& color) {
    float size = fontSizeForDrawingInRect(text, rect, family, maxSize);
    if (size > 0) drawCenteredInRect(painter, text, rect, sizedFont(family, size), color);
    return size;
}

}  // namespace QXStringDrawing
