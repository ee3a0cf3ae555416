// Names of the process-wide notifications shared by the core and the
// window (platform::NotificationCenter). Qt-free.
#pragma once

// Posted when the shared folder or the exclusions change; the delegate
// restarts the import with the new scope.
inline constexpr const char* kMusicLocationChangedNotification =
    "kMusicLocationChangedNotification";
// Posted when the control service must be published again (its TXT record
// changed); the delegate withdraws it and publishes it anew.
inline constexpr const char* kServerNeedsRestartNotification = "kServerNeedsRestartNotification";
// Posted by the main window on the main thread when the space bar is hit
// outside a text field; the object is the window, no user info. The
// application delegate treats it like the play button.
inline constexpr const char* kWNSpaceBarHitNotification = "kWNSpaceBarHitNotification";
// Posted on the main queue when another instance or an AirPlay device was
// found, or vanished. No object; user info "name" (the peer's title),
// "library" (bool: an instance with a library, not an AirPlay device) and
// "speaker" (bool: usable as a speaker).
inline constexpr const char* kWNNewPeerFoundNotification = "WNNewPeerFound";
inline constexpr const char* kWNPeerVanishedNotification = "WNPeerVanished";
// Posted on the main queue when another library started a new title on the
// selected speaker. No object; user info: the speaker-state record.
inline constexpr const char* kWNNewTitleNotification = "WNNewTitle";
