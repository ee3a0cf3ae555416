// Text helpers: drawing a text centred in a rectangle, shortening it with
// an ellipsis to a width, and finding the font size at which it fits.
// Measured with QFontMetricsF (width = horizontal advance, height = line
// height). Any thread that owns the painter.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <optional>

namespace QXStringDrawing {

// Draws `text` at x = rect.x + (rect.w - text.w) / 2, y = rect.y +
// (rect.h - text.h) / 2 (y is the text's top), no rounding.
void drawCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                        const QFont& font, const QColor& color);
// The same at the rectangle's x, centred only vertically.
void drawVerticalCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                                const QFont& font, const QColor& color);

// `text` unchanged when it fits `width`, else shortened at the end by
// whole characters (a grapheme cluster is never split) and followed by
// "…" as soon as that fits; "" when not even "…" alone fits.
QString shortenedStringWithEllipsis(const QString& text, double width, const QFont& font);

// `text` shortened at the end, without an ellipsis, until it fits.
QString shortenedString(const QString& text, double width, const QFont& font);

// Shortened (without or with the ellipsis) and drawn centred; nothing when
// no character is left.
void drawShortCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                             const QFont& font, const QColor& color);
void drawShortWithEllipsisCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                                         const QFont& font, const QColor& color);

// The largest size, from `maxSize` down in steps of 0.5, at which `text` in
// the font family fits the rectangle (width and height); the size reached
// when it never fits (0 or just below).
float fontSizeForDrawingInRect(const QString& text, const QRectF& rect, const QString& family,
                               float maxSize);
// Draws the text centred at that size and answers it; draws nothing when
// the size is not above 0 (a font cannot be that small).
float drawCenteredInRect(QPainter& painter, const QString& text, const QRectF& rect,
                         const QString& family, float maxSize, const QColor& color);

}  // namespace QXStringDrawing
