#pragma once
inline constexpr const char* kMusicLocationChangedNotification =
    "kMusicLocationChangedNotification";
inline constexpr const char* kServerNeedsRestartNotification = "kServerNeedsRestartNotification";
