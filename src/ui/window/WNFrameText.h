// A window frame as text, in the form "{{x, y}, {w, h}}". GUI thread (Qt
// value types only).
#pragma once

#include <QRect>
#include <QString>

namespace WNFrameText {

QString fromRect(const QRect& rect);

// Takes up to four numbers in order (integers or decimals, rounded), the
// missing ones 0: "" reads as the zero rectangle.
QRect toRect(const QString& text);

}  // namespace WNFrameText
