/*
 * Copies the application's font and sets its pixel size and weight.
 */
#include "ui/WNUiFonts.h"

#include <QApplication>

namespace WNUiFonts {

QFont font(int pixelSize, bool bold) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

}  // namespace WNUiFonts
