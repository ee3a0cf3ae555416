/*
 * Gives typed access to the updater's settings in one preference store. Values are read from the
 * store at each call and not cached here; the setters go through store(), which logs a failed
 * write and does not tell the caller. Where a getter returns an optional, an empty one means there
 * is no usable value.
 */
#include "VEDeduver/QXUpdaterPreferencesManager.h"

#include <atomic>
#include <cmath>

#include "platform/Preferences.h"
#include "platform/SystemLog.h"

namespace {
// Not owned: the object has to outlive its use here, and a null pointer brings back the standard
// store.
std::atomic<platform::Preferences*> testPreferences{nullptr};

void store(const char* key, nlohmann::json value) {
    if (!QXUpdaterPreferencesManager::preferences().set(key, std::move(value)))
        platform::systemLogf("could not store the preference %s", key);
}
}  // namespace

platform::Preferences& QXUpdaterPreferencesManager::preferences() {
    if (auto* p = testPreferences.load()) return *p;
    return platform::Preferences::standard();
}

void QXUpdaterPreferencesManager::setPreferencesForTesting(platform::Preferences* preferences) {
    testPreferences.store(preferences);
}

std::optional<bool> QXUpdaterPreferencesManager::checkForUpdates() {
    // Only the user's own answer counts; a fallback would presume consent.
    if (!preferences().hasUserValue(kShouldCheckForUpdatesKey)) return std::nullopt;
    return preferences().optionalBool(kShouldCheckForUpdatesKey);
}

void QXUpdaterPreferencesManager::setCheckForUpdates(bool check) {
    store(kShouldCheckForUpdatesKey, check);
}

std::optional<std::string> QXUpdaterPreferencesManager::updateURL() {
    auto url = preferences().optionalString(kUpdateURLKey);
    // An empty address counts as none, so callers need to test just the optional.
    if (url && url->empty()) return std::nullopt;
    return url;
}

bool QXUpdaterPreferencesManager::shouldIncludeSystemInformationForUpdates() {
    return preferences().boolForKey(kShouldIncludeSystemInformationForUpdatesKey);
}

bool QXUpdaterPreferencesManager::updaterDownloadInBackground() {
    return preferences().boolForKey(kUpdaterDownloadInBackgroundKey);
}

std::optional<std::string> QXUpdaterPreferencesManager::updaterSkippedReleaseVersion() {
    return preferences().optionalString(kUpdaterSkippedReleaseVersionKey);
}

void QXUpdaterPreferencesManager::setUpdaterSkippedReleaseVersion(
    const std::optional<std::string>& version) {
    store(kUpdaterSkippedReleaseVersionKey,
          version ? nlohmann::json(*version) : nlohmann::json(nullptr));
}

std::optional<QXUpdaterPreferencesManager::Date>
QXUpdaterPreferencesManager::lastVersionCheckDate() {
    auto value = preferences().object(kLastVersionCheckDateKey);
    // get<double>() throws on a value that is not a number, so the type is tested first.
    if (!value || !value->is_number()) return std::nullopt;
    double seconds = value->get<double>();
    // Beyond about +-292 years the clock's nanoseconds would overflow.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) return std::nullopt;
    auto since = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
    return Date(since);
}

void QXUpdaterPreferencesManager::setLastVersionCheckDate(Date date) {
    // A double near 1.7e9 seconds resolves about 0.24 microseconds, so finer parts of the date are
    // lost between storing and reading back.
    double seconds = std::chrono::duration<double>(date.time_since_epoch()).count();
    store(kLastVersionCheckDateKey, seconds);
}
