#include "ui/window/WNFrameText.h"

#include <QRegularExpression>
#include <cmath>
#include <limits>

namespace WNFrameText {

QString fromRect(const QRect& r) {
    return QString("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QRect toRect(const QString& text) {
    static const QRegularExpression number(R"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)");
    int values[4] = {0, 0, 0, 0};
    int count = 0;
    auto matches = number.globalMatch(text);
    while (matches.hasNext() && count < 4) {
        double v = matches.next().captured().toDouble();
        // Out of range or not finite: refused as 0 (the frame is then
        // unusable and replaced by a default).
        constexpr double kLimit = 1 << 24;
        values[count++] = std::isfinite(v) && std::fabs(v) < kLimit ? int(std::lround(v)) : 0;
    }
    return QRect(values[0], values[1], values[2], values[3]);
}

}  // namespace WNFrameText
