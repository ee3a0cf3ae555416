/*
 * Checks how QXBundle reads names, versions and the caches path out of a platform bundle. The
 * first two tests write property lists into a temporary folder and only then open it as a bundle
 * for "en". The last one reads the process's main bundle instead, so its result depends on the
 * resources and environment given to the test run.
 */
#include "OrvelDB/QXKit/QXBundle.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

const char* kPlistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";

// An empty localized string means that no en.lproj folder is made at all. Both strings are pasted
// into the dict unescaped, so they must already be valid key and value elements.
platform::Bundle makeBundle(const wntest::TempDir& dir, const std::string& info,
                            const std::string& localized) {
    wntest::writeFile(dir.file("Info.plist"), kPlistHead + info + "</dict></plist>");
    if (!localized.empty()) {
        std::system(("mkdir -p " + dir.file("en.lproj")).c_str());
        wntest::writeFile(dir.file("en.lproj/InfoPlist.plist"),
                          kPlistHead + localized + "</dict></plist>");
    }
    return platform::Bundle::atPath(dir.path(), "en");
}

TEST(QXBundle, VersionInfoAndLocalizedFirst) {
    wntest::TempDir dir;
    auto b = makeBundle(dir,
                        "<key>CFBundleShortVersionString</key><string>2.1</string>"
                        "<key>CFBundleVersion</key><string>310</string>"
                        "<key>CFBundleName</key><string>Wavenest</string>"
                        "<key>CFBundleDisplayName</key><string>Unlocalized</string>",
                        "<key>CFBundleName</key><string>Wellennest</string>"
                        "<key>CFBundleVersion</key><string>999</string>");
    // The localized 999 is a decoy: if the build number were looked up like the name, this would
    // read "2.1 (999)".
    EXPECT_EQ(QXBundle::versionInfo(b), "2.1 (310)") << "the version is never localized";
    EXPECT_EQ(QXBundle::bundleName(b), "Wellennest");
    // The unlocalized display name is not consulted.
    EXPECT_EQ(QXBundle::bundleDisplayName(b), "Wellennest");
}

TEST(QXBundle, MissingKeysAreAbsent) {
    wntest::TempDir dir;
    auto b = makeBundle(dir, "<key>CFBundleShortVersionString</key><string>1.0</string>", "");
    EXPECT_EQ(QXBundle::bundleVersion(b), std::nullopt);
    // A missing build number does not suppress the result; it is printed as "(null)" inside the
    // usual parentheses, hence the doubled pair.
    EXPECT_EQ(QXBundle::versionInfo(b), "1.0 ((null))");
    EXPECT_EQ(QXBundle::bundleDisplayName(b), std::nullopt);
}

TEST(QXBundle, MainBundleIsTheResourcesFolder) {
    const auto& main = platform::Bundle::mainBundle();
    EXPECT_EQ(QXBundle::bundleName(main), "Wavenest");
    EXPECT_TRUE(QXBundle::versionString(main).has_value());
    // XDG_CACHE_HOME must be set before this runs, because a std::string cannot be built from the
    // null pointer getenv returns otherwise.
    EXPECT_EQ(QXBundle::applicationCachesDirectory(main),
              std::string(getenv("XDG_CACHE_HOME")) + "/wavenest");
}

}  // namespace
