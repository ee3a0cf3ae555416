// Whether the window can be shown: Qt ends the process (abort) when no
// platform it is told to use can be loaded and open its display, and
// blocks for ever on a display server that accepts and never answers; so
// the program asks first and runs without a window instead.
#pragma once

#include <chrono>
#include <string>

namespace WNDisplayProbe {

// How long one display server has to answer the check.
inline constexpr std::chrono::seconds kAnswerLimit{5};

// Why no window can be opened, as one line ("cannot open display :7", "no
// display available"; the reasons of several platforms joined by "; "),
// or "" when a platform Qt will pick can open its display. Follows Qt's
// choice: QT_QPA_PLATFORM (a list tried in order) when set, else Wayland
// when WAYLAND_DISPLAY is set, then X11. A platform counts when Qt has a
// plugin for it that loads (found as Qt finds it: QT_QPA_PLATFORM_PLUGIN_PATH,
// QT_PLUGIN_PATH, Qt's plugin folder, the program's folder) and, for X11
// and Wayland, its display server answers within kAnswerLimit what Qt asks
// first: the handshake and a request with a reply (X11), a round trip
// (Wayland). A check
// that gives no answer (no answer in time, a crash) ends the search, as
// Qt would stop at that platform too.
// The plugin is loaded here (Qt takes the loaded library when it starts);
// the display is tried in a child process that ends with its check, so no
// connection to it stays here. Call before Qt or any other thread starts.
std::string whyNoWindowCanOpen();

}  // namespace WNDisplayProbe
