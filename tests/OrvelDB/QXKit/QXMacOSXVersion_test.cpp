/*
 * Checks how a packed system version is turned into text and compared, and how version ids are
 * packed. The query is replaced for each case, so the results do not depend on the machine.
 */
#include "OrvelDB/QXKit/QXMacOSXVersion.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

struct VersionCase {
    std::optional<unsigned> value;
    std::string text;
    bool atLeast10_6, atLeast10_7, atLeast10_5_7;
};

TEST(QXMacOSXVersion, DigitsAndTests) {
    // The high byte reads as two decimal digits and each lower hex digit is one part: 0x1068 is
    // 10, 6, 8.
    const VersionCase cases[] = {
        {0x1068, "10.6.8", true, false, true},        {0x1057, "10.5.7", false, false, true},
        {0x1056, "10.5.6", false, false, false},      {0x0120, "1.2.0", false, false, false},
        {std::nullopt, "0.0.0", false, false, false},
    };
    for (const auto& c : cases) {
        wntest::LogCapture log;
        QXMacOSXVersion::setQueryForTesting([v = c.value] { return v; });
        EXPECT_EQ(QXMacOSXVersion::systemVersion(), c.text);
        EXPECT_EQ(QXMacOSXVersion::OSVersionIsHigherOrEqual_10_6(), c.atLeast10_6) << c.text;
        EXPECT_EQ(QXMacOSXVersion::OSVersionIsHigherOrEqual_10_7(), c.atLeast10_7) << c.text;
        EXPECT_EQ(QXMacOSXVersion::OSVersionIsHigherOrEqual_10_5_7(), c.atLeast10_5_7) << c.text;
        // A failed query is logged and counts as 0.0.0, so every "at least" test is false.
        EXPECT_EQ(log.contains("Could not get getSystemVersion"), !c.value.has_value());
    }
    // Keeps the last case's query from reaching later tests.
    QXMacOSXVersion::setQueryForTesting(nullptr);
}

TEST(QXMacOSXVersion, OsReleaseVersionIds) {
    // The minor part is read as a number, so "04" gives 4 and 22.04 packs to 0x2240. It has one
    // hex digit, hence 19 becomes F.
    EXPECT_EQ(QXMacOSXVersion::valueFromVersionID("12"), 0x1200u);
    EXPECT_EQ(QXMacOSXVersion::valueFromVersionID("22.04"), 0x2240u);
    EXPECT_EQ(QXMacOSXVersion::valueFromVersionID("10.6.8"), 0x1068u);
    EXPECT_EQ(QXMacOSXVersion::valueFromVersionID("3.19.1"), 0x03F1u) << "minor capped at 15";
    EXPECT_EQ(QXMacOSXVersion::valueFromVersionID("rolling"), std::nullopt);
    EXPECT_EQ(QXMacOSXVersion::valueFromVersionID(""), std::nullopt);
}

}  // namespace
