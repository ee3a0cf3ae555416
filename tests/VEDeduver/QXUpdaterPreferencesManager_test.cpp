#include "VEDeduver/QXUpdaterPreferencesManager.h"

#include <gtest/gtest.h>

#include "UpdaterTestSupport.h"
#include "platform/Paths.h"

namespace {

using Prefs = QXUpdaterPreferencesManager;

TEST(QXUpdaterPreferencesManager, AbsentFalseAndRemovedAreTold) {
    updatertest::PrivatePreferences p;
    EXPECT_EQ(Prefs::checkForUpdates(), std::nullopt);
    Prefs::setCheckForUpdates(false);
    EXPECT_EQ(Prefs::checkForUpdates(), std::optional<bool>(false));
    EXPECT_EQ(p.storedFile().value(kShouldCheckForUpdatesKey, true), false);

    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::nullopt);
    Prefs::setUpdaterSkippedReleaseVersion("0.2.0");
    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::optional<std::string>("0.2.0"));
    Prefs::setUpdaterSkippedReleaseVersion(std::nullopt);
    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::nullopt);
    EXPECT_FALSE(p.storedFile().contains(kUpdaterSkippedReleaseVersionKey));

    EXPECT_EQ(Prefs::updateURL(), std::nullopt);
    p.prefs().set(kUpdateURLKey, "");
    EXPECT_EQ(Prefs::updateURL(), std::nullopt);
    p.prefs().set(kUpdateURLKey, "https://example.org/feed.xml");
    EXPECT_EQ(Prefs::updateURL(), std::optional<std::string>("https://example.org/feed.xml"));
}

TEST(QXUpdaterPreferencesManager, TheCheckDateSurvivesARestartToTheSecond) {
    updatertest::PrivatePreferences p;
    EXPECT_EQ(Prefs::lastVersionCheckDate(), std::nullopt);
    auto when = std::chrono::system_clock::from_time_t(1800000000) + std::chrono::milliseconds(250);
    Prefs::setLastVersionCheckDate(when);
    p.prefs().reload();
    auto back = Prefs::lastVersionCheckDate();
    ASSERT_TRUE(back);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(back->time_since_epoch()).count(),
              1800000000);
    EXPECT_LT(std::chrono::abs(*back - when), std::chrono::milliseconds(1));

    for (nlohmann::json bad : {nlohmann::json("yesterday"), nlohmann::json(1e300),
                               nlohmann::json::array({1}), nlohmann::json(true)}) {
        p.prefs().set(kLastVersionCheckDateKey, bad);
        EXPECT_EQ(Prefs::lastVersionCheckDate(), std::nullopt) << bad.dump();
    }
}

TEST(QXUpdaterPreferencesManager, ShippedFallbacksPresumeNoConsent) {
    updatertest::PrivatePreferences p;
    ASSERT_TRUE(p.prefs().registerDefaultsFromFile(platform::resourcePath("defaults.plist")));
    EXPECT_EQ(Prefs::checkForUpdates(), std::nullopt);
    EXPECT_FALSE(Prefs::updaterDownloadInBackground());
    EXPECT_FALSE(Prefs::shouldIncludeSystemInformationForUpdates());
    EXPECT_EQ(Prefs::updaterSkippedReleaseVersion(), std::nullopt);
    EXPECT_EQ(Prefs::lastVersionCheckDate(), std::nullopt);

    // Even a fallback that says yes is no answer of the user's.
    p.prefs().registerDefaults({{kShouldCheckForUpdatesKey, true}});
    EXPECT_EQ(Prefs::checkForUpdates(), std::nullopt);
}

}  // namespace
