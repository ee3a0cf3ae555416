// The updater's settings in the user's preferences. Class-level operations
// only; the values live in platform::Preferences (the user's value over the
// bundled fallback). Any thread (Preferences locks).
//
// Fallbacks come from defaults.plist, which must not hold
// "shouldCheckForUpdates": a fallback there would count as the user's
// answer and the launch question would never be asked.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform {
class Preferences;
}

inline constexpr const char* kShouldCheckForUpdatesKey = "shouldCheckForUpdates";
inline constexpr const char* kUpdateURLKey = "updateURL";
inline constexpr const char* kShouldIncludeSystemInformationForUpdatesKey =
    "shouldIncludeSystemInformationForUpdates";
inline constexpr const char* kUpdaterDownloadInBackgroundKey = "updaterDownloadInBackground";
inline constexpr const char* kUpdaterSkippedReleaseVersionKey = "updaterSkippedReleaseVersion";
inline constexpr const char* kLastVersionCheckDateKey = "lastVersionCheckNSDate";

class QXUpdaterPreferencesManager {
  public:
    using Date = std::chrono::system_clock::time_point;

    // The user's stored answer, or nothing when the user was never asked (a
    // stored false is an answer; a fallback value is not).
    static std::optional<bool> checkForUpdates();
    static void setCheckForUpdates(bool check);

    // The feed's base address; nothing when absent or empty.
    static std::optional<std::string> updateURL();
    static bool shouldIncludeSystemInformationForUpdates();
    static bool updaterDownloadInBackground();

    static std::optional<std::string> updaterSkippedReleaseVersion();
    // Nothing removes the stored value.
    static void setUpdaterSkippedReleaseVersion(const std::optional<std::string>& version);

    // Stored as a JSON number of seconds since 1970 (with fraction); a value
    // of another type, or not finite, reads as nothing.
    static std::optional<Date> lastVersionCheckDate();
    static void setLastVersionCheckDate(Date date);

    // The preferences used (platform::Preferences::standard() by default);
    // tests hand in their own. The caller keeps `preferences` alive.
    static platform::Preferences& preferences();
    static void setPreferencesForTesting(platform::Preferences* preferences);
};
