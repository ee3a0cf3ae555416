// Whether the window can be shown: Qt ends the process (abort) when the
// platform it is told to use cannot open its display, and blocks for ever
// on a display server that accepts and never answers; so the program asks
// first and runs without a window instead.
#pragma once

#include <chrono>
#include <string>

namespace WNDisplayProbe {

// How long one display server has to answer the check.
inline constexpr std::chrono::seconds kAnswerLimit{5};

// Why no window can be opened, as one line ("cannot open display :7", "no
// display available"; the reasons of several displays joined by "; "), or
// "" when the platform Qt will pick can open its display. Follows Qt's
// choice: QT_QPA_PLATFORM (a list tried in order) when set, else Wayland
// when WAYLAND_DISPLAY is set, then X11. Platforms that need no display
// (offscreen, vnc, ...) always can. An X11 or Wayland display counts when
// its server answers within kAnswerLimit; a check that gives no answer (no
// answer in time, a crash) ends the search, as Qt would stop at that
// display too. The display is tried in a child process that ends with its
// check, so no connection to it stays here. Call before Qt or any other
// thread starts.
std::string whyNoWindowCanOpen();

}  // namespace WNDisplayProbe
