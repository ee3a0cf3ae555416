// The application's images by name, read from the "images" folder of the
// bundled resources (or a folder set by tests). "Play" and "Play.png" find
// the same file. Each image is read once and kept; a missing image is
// logged once and gives a null pixmap, which draws nothing. GUI thread only.
#pragma once

#include <QPixmap>
#include <QString>

namespace WNImages {

QPixmap named(const QString& name);

// Looks images up in `folder` first (tests: solid colours make pixel checks
// exact); an empty folder ends the override. Clears the cache.
void setOverrideFolder(const QString& folder);

// The folder of the bundled images.
QString imagesFolder();

}  // namespace WNImages
