// Draws the application's own image set (no artwork of any other program).
// The PNGs under resources/images are made from these drawings by
// `scripts/make-images`; the window reads the files, never this code.
// Any thread (QImage and QPainter on images only).
#pragma once

#include <QImage>
#include <QStringList>

namespace WNImageArt {

// Every image the set holds, as file names ("Play.png").
QStringList names();

// The drawing of one image of the set; a null image for another name.
QImage draw(const QString& fileName);

// Writes every image into `folder`; false when one could not be written.
bool writeAll(const QString& folder);

}  // namespace WNImageArt
