#include "VEDeduver/KRVersion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "VEDeduver/KRRelease.h"
#include "VEDeduver/KRReleaseController.h"

namespace {

struct VersionCase {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
};

TEST(KRVersion, ComparesComponentByComponentAsIntegers) {
    const VersionCase cases[] = {
        {"10.10", "10.6", 1},   // as decimals 10.1 < 10.6
        {"15.10", "15.5", 1},   // as decimals 15.1 < 15.5
        {"10.6.8", "10.6", 1},  //
        {"10.6", "10.6.0", 0},  // missing components are 0
        {"10.4.11", "10.5", -1},
        {"12", "10.6.8", 1},
        {"", "0", 0},
        {"1.2a", "1.2", 0},  // leading digits of a component only
        {" 7.1", "7.1", 0},
        {"99999999999999999999999", "18446744073709551615", 0},  // saturates
        {"99999999999999999999999", "18446744073709551614", 1},
    };
    for (const auto& c : cases) {
        int got = KRVersion::compare(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
        int back = KRVersion::compare(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(KRVersion, BuildNumbersParseSaturating) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const std::pair<const char*, int64_t> cases[] = {
        {"120", 120},
        {"  42abc", 42},
        {"+7", 7},
        {"-3", -3},
        {"", 0},
        {"abc", 0},
        {"1.5", 1},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"123456789012345678901234567890", kMax},
        {"-9223372036854775808", kMin},
        {"-99999999999999999999999", kMin},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(KRVersion::buildNumber(text), value) << text;
}

KRReleaseRef release(const std::string& version, const std::string& build, bool beta = false) {
    auto r = std::make_shared<KRRelease>();
    r->versionString = version;
    r->bundleVersion = build;
    r->isBeta = beta;
    return r;
}

std::vector<std::string> versionsOf(const std::vector<KRReleaseRef>& releases) {
    std::vector<std::string> out;
    for (const auto& r : releases) out.push_back(r->versionString);
    return out;
}

TEST(KRVersion, ReleasesSortHighestBuildFirstAndEqualBuildsKeepFeedOrder) {
    KRReleaseController controller;
    controller.setReleases({release("0.99", "99"), release("none", ""), release("1.20", "120"),
                            release("first", "105"), release("huge", "99999999999999999999"),
                            release("second", "105"), release("third", "0105")});
    EXPECT_EQ(
        versionsOf(controller.sortedReleases(true)),
        (std::vector<std::string>{"huge", "1.20", "first", "second", "third", "0.99", "none"}));
    EXPECT_EQ(release("a", "7")->compareByBundleVersion(*release("b", "007")), 0);
    EXPECT_LT(release("a", "8")->compareByBundleVersion(*release("b", "7")), 0);
    EXPECT_GT(release("a", "")->compareByBundleVersion(*release("b", "1")), 0);
}

TEST(KRVersion, BetasCountOnlyForARunningPreRelease) {
    KRReleaseController controller;
    controller.setReleases({release("2.0b1", "300", true), release("1.9", "200")});
    EXPECT_EQ(versionsOf(controller.sortedReleases(false)), (std::vector<std::string>{"1.9"}));
    EXPECT_EQ(versionsOf(controller.sortedReleases(true)),
              (std::vector<std::string>{"2.0b1", "1.9"}));
    const std::pair<const char*, bool> running[] = {
        {"1.0", false},   {"2.0.1", false}, {"1.1b2", true}, {"1.5A1", true},
        {"3.0pre", true}, {"3.0PRE", true}, {"", false}};
    for (const auto& [version, betas] : running)
        EXPECT_EQ(KRReleaseController::shouldCheckForBetaReleases(version), betas) << version;
}

}  // namespace
