// Image helpers: drawing an image scaled to fit and centred, reducing and
// resampling, decoding outside bytes with a size limit, and the canvas,
// scaling and rotation helpers. Images are QImage, so everything here may
// run on any thread (the cover cache reduces on worker threads); the
// drawing operations paint with the painter they are given.
//
// Coordinates are Qt's (y grows downwards). Sizes below one point log the
// warning line of the operation and then draw nothing: a null QImage
// cannot be painted into.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

namespace QXImage {

// Decoding limits for pictures that come from outside (a peer, a dropped
// file or drag data): both sides and the pixel count are checked on the
// header, before any pixel is decoded.
inline constexpr int kMaximumSide = 8192;
inline constexpr qint64 kMaximumPixels = 16LL * 1024 * 1024;

// The picture in `bytes` (JPEG, PNG, GIF, BMP, ...), or a null image when
// the bytes are no picture or its header announces more than the limits
// (then it is logged and never decoded).
QImage imageWithData(const QByteArray& bytes);

// The rectangle in which `drawCenteredInRect` draws an image of
// `imageSize`: scaled to fit `rect` (scale and size in single precision,
// the size rounded down to whole points), centred, the origin rounded down.
// Empty when the scaled size rounds to nothing or either size is empty.
QRectF centeredDrawRect(const QSizeF& imageSize, const QRectF& rect);

// Draws `image` scaled to fit and centred in `rect` with the composition
// mode and opacity given, and strokes the drawn rectangle with
// `frameColor` when one is given. Nothing for a null image or an empty
// drawn rectangle. The painter's state is restored.
void drawCenteredInRect(QPainter& painter, const QImage& image, const QRectF& rect,
                        QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver,
                        double opacity = 1.0,
                        const std::optional<QColor>& frameColor = std::nullopt);

// A new image no larger than `maximum`, aspect kept, never enlarged, made
// by `resampledImageOfSize`. Null for a null image.
QImage reducedAndResampledImageOfMaximumSize(const QImage& image, const QSizeF& maximum);

// The image when it fits `maximum`, else a reduced copy (resampled: a
// QImage has no size apart from its pixels).
QImage reducedImageOfSize(const QImage& image, const QSizeF& maximum);

// A new 8-bit RGBA image of `size` (each side truncated) holding `image`
// scaled smoothly over the whole of it. Null for a null image or a size
// below one pixel.
QImage resampledImageOfSize(const QImage& image, const QSizeF& size);

// A new image of `size` filled with `background`, `image` drawn centred
// over it (high quality). Logs and answers null below one point.
QImage imageWithCanvasSize(const QImage& image, const QSizeF& size, const QColor& background);

// A new image of `size` with `image` drawn centred (transparent around).
QImage thumbnailOfSize(const QImage& image, const QSizeF& size);

// A new image of `size` with `image` stretched over the whole of it (copy
// composition), smooth when `smooth`.
QImage scaledImageWithSize(const QImage& image, const QSizeF& size, bool smooth = true);

// `image` turned by `degrees` counter-clockwise on screen about its centre.
// Exactly 90 or -90 swaps width and height; any other angle keeps the size
// (corners cut off); 0 gives a copy.
QImage rotateByAngle(const QImage& image, float degrees);

// Writes `image` as JPEG of quality 80, atomically. False on failure.
bool writeAsJPEGToPath(const QImage& image, const QString& path);

// ---- Application icons ---------------------------------------------------
// An application is identified by its desktop-file ID ("org.example.Player"
// or "org.example.Player.desktop"; a file applications/vendor/tool.desktop
// has the ID "vendor-tool.desktop"), looked up in the applications/ folder
// of $XDG_DATA_HOME and then of each of $XDG_DATA_DIRS; the first entry of
// an ID wins, and an entry marked Hidden hides it. Its "Icon" key names a
// file (absolute path) or an icon of the icon theme: the largest image of
// that name in the theme `iconTheme` (none: Qt's theme name on the GUI
// thread, else "hicolor"), the themes it inherits and "hicolor", in the
// icons/ folders of ~/.icons and the data folders, then in their pixmaps/
// folders. Icon files are decoded with the limits of `imageWithData`. A
// null image when the application, its icon or the file is missing. Any
// thread (pass the theme off the GUI thread).

QImage imageForApplicationBundleID(const QString& desktopFileID,
                                   const QString& iconTheme = QString());
// The same for the first application whose entry's "Name" is `name`.
QImage imageForApplicationName(const QString& name, const QString& iconTheme = QString());
// The path of the icon file an "Icon" value names (see above); empty when
// there is none.
QString pathForIconName(const QString& iconName, const QString& iconTheme = QString());

// A size in the log lines' notation: "{146, 129}".
QString sizeText(const QSizeF& size);

}  // namespace QXImage
