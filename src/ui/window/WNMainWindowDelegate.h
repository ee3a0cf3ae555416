// The main window's two sizes: the full window (top band, views, bottom
// bar) and the mini window (the top band's upper part only). The mode
// follows the width: mini at 440 or less. Zoom switches between them, and
// each mode's last frame is kept in the preferences
// ("kWNUserDefaultsMinimizedFrameKey", "kWNUserDefaultsNotMinimizedFrameKey")
// as "{{x, y}, {w, h}}" in screen coordinates of the window's client area.
// A stored frame that is absent, unreadable, too small or on no screen is
// replaced by a default. GUI thread only; owned by the window.
#pragma once

#include <QRect>

class WNWindow;

class WNMainWindowDelegate {
  public:
    static constexpr const char* kMinimizedFrameKey = "kWNUserDefaultsMinimizedFrameKey";
    static constexpr const char* kNotMinimizedFrameKey = "kWNUserDefaultsNotMinimizedFrameKey";
    static constexpr int kMiniWidth = 440;
    // Heights of the client area's parts (below any menu bar).
    static constexpr int kTopBandHeight = 128;
    static constexpr int kMiniBandHeight = 101;
    static constexpr int kBottomBarHeight = 23;
    static constexpr int kMinimumFullHeight = kTopBandHeight + kBottomBarHeight + 60;

    explicit WNMainWindowDelegate(WNWindow& window);

    static bool isMiniWidth(int width) { return width <= kMiniWidth; }
    bool isMini() const;

    // The frame a zoom goes to: from full, the mini size at the stored mini
    // origin; from mini, the stored full frame.
    QRect windowWillUseStandardFrame() const;
    // Stores the current frame under the current mode's key and shows or
    // hides the bottom bar for the other mode. Always true.
    bool windowShouldZoom();
    // Lays the window out for its mode (every resize).
    void windowDidResize();

    // The three steps in order.
    void zoom();

    // The frames that replace unusable stored ones.
    QRect defaultMiniFrame() const;
    QRect defaultFullFrame() const;
    // Whether a stored frame can be used for that mode.
    bool isUsableFrame(const QRect& frame, bool mini) const;

  private:
    QRect storedFrame(const char* key) const;
    void storeFrame(const char* key, const QRect& frame) const;

    WNWindow& window_;
};
