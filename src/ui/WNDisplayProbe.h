// Whether the window can be shown: Qt ends the process (abort) when the
// platform it is told to use cannot open its display, so the program asks
// first and runs without a window instead.
#pragma once

#include <string>

namespace WNDisplayProbe {

// Why no window can be opened, as one line ("cannot open display :7", "no
// display available"), or "" when the platform Qt will pick can open its
// display. Follows Qt's choice: QT_QPA_PLATFORM (a list tried in order)
// when set, else Wayland when WAYLAND_DISPLAY is set, then X11. Platforms
// that need no display (offscreen, vnc, ...) always can. Connects to the
// display server and closes the connection again; call before Qt starts.
std::string whyNoWindowCanOpen();

}  // namespace WNDisplayProbe
