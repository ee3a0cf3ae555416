// The count badge drawn into the top right corner of a drag image when
// several items are dragged: a red pill with the number in white bold
// text. GUI thread (text measuring uses the application font).
#pragma once

#include <QImage>

namespace KRBadge {

// A badge showing `count`; at least as wide as it is high.
QImage badgeImage(int count);

}  // namespace KRBadge
