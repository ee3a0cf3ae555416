// Names of the process-wide notifications shared by the core and the
// window (platform::NotificationCenter). Qt-free.
#pragma once

// Posted by the main window on the main thread when the space bar is hit
// outside a text field; the object is the window, no user info. The
// application delegate treats it like the play button.
inline constexpr const char* kWNSpaceBarHitNotification = "kWNSpaceBarHitNotification";
