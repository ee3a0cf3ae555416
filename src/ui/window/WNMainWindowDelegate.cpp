/*
 * Switches the window between its full and mini sizes and remembers a frame for each. The mode is
 * not stored but derived from the current width, so the steps of a zoom depend on their order.
 * Stored frames are checked against the present screens before use.
 */
#include "ui/window/WNMainWindowDelegate.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/Preferences.h"
#include "ui/window/WNFrameText.h"
#include "ui/window/WNWindow.h"

namespace {
const QSize kDefaultFullSize(960, 640);
}

WNMainWindowDelegate::WNMainWindowDelegate(WNWindow& window) : window_(window) {}

bool WNMainWindowDelegate::isMini() const { return isMiniWidth(window_.width()); }

QRect WNMainWindowDelegate::storedFrame(const char* key) const {
    return WNFrameText::toRect(
        QString::fromStdString(platform::Preferences::standard().stringForKey(key)));
}

void WNMainWindowDelegate::storeFrame(const char* key, const QRect& frame) const {
    platform::Preferences::standard().set(key, WNFrameText::fromRect(frame).toStdString());
}

bool WNMainWindowDelegate::isUsableFrame(const QRect& frame, bool mini) const {
    if (mini) {
        // Only a positive size is asked for, because the stored mini size is replaced by miniSize
        // anyway. A missing entry reads as the zero rectangle and fails here.
        if (frame.width() <= 0 || frame.height() <= 0) return false;
    } else if (isMiniWidth(frame.width()) || frame.height() < kMinimumFullHeight) {
        return false;
    }
    // On a screen that still exists: its title area must be reachable.
    QRect probe(frame.topLeft(), mini ? window_.miniSize() : frame.size());
    // Each screen is judged alone. With a screen starting at x = 0, a 960 wide frame at x = -920
    // still shows 40 pixels and passes; at x = -930 it shows 30 and is refused.
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersected(probe).width() >= 40) return true;
    }
    return false;
}

QRect WNMainWindowDelegate::defaultMiniFrame() const {
    return QRect(window_.geometry().topLeft(), window_.miniSize());
}

QRect WNMainWindowDelegate::defaultFullFrame() const {
    QScreen* screen = window_.screen() ? window_.screen() : QGuiApplication::primaryScreen();
    QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    QSize size = kDefaultFullSize.boundedTo(available.size());
    // Applied after the screen limit, so the minimum wins: an available area of 400 x 200 gives
    // 441 x 211. A default full frame is thus never narrow enough to count as mini.
    size = size.expandedTo(QSize(kMiniWidth + 1, kMinimumFullHeight));
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(available.center());
    return frame;
}

QRect WNMainWindowDelegate::windowWillUseStandardFrame() const {
    if (!isMini()) {
        QRect stored = storedFrame(kMinimizedFrameKey);
        QRect mini(stored.topLeft(), window_.miniSize());
        // A frame never stored, or one on a screen that is gone.
        return isUsableFrame(stored, true) ? mini : defaultMiniFrame();
    }
    QRect stored = storedFrame(kNotMinimizedFrameKey);
    return isUsableFrame(stored, false) ? stored : defaultFullFrame();
}

bool WNMainWindowDelegate::windowShouldZoom() {
    if (isMini()) {
        window_.bottomToolBarView()->show();
        // The key belongs to the mode being left, while the bar is set for the mode to come.
        storeFrame(kMinimizedFrameKey, window_.geometry());
    } else {
        window_.bottomToolBarView()->hide();
        storeFrame(kNotMinimizedFrameKey, window_.geometry());
    }
    return true;
}

void WNMainWindowDelegate::windowDidResize() { window_.layoutForMode(isMini()); }

void WNMainWindowDelegate::zoom() {
    QRect target = windowWillUseStandardFrame();
    if (!windowShouldZoom()) return;
    // Comes last because both steps above read the mode from the current width. Resized earlier,
    // the window would store its new frame under the other mode's key.
    window_.setGeometry(target);
}
