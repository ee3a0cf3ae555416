// The window's fonts: the application font's family at a size in pixels
// (the design's points are pixels here). GUI thread.
#pragma once

#include <QFont>

namespace WNUiFonts {

QFont font(int pixelSize, bool bold = false);

}  // namespace WNUiFonts
