#include "OrvelDB/QXKit/QXLogger.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace {

class QXLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QXLoggerResetForTesting();
        platform::Preferences::standard().remove("logLevel");
        unsetenv("logLevel");
    }
    void TearDown() override {
        platform::Preferences::standard().remove("logLevel");
        QXLoggerResetForTesting();
    }
    // Logs one line at each level 1..3 and returns which were written.
    std::vector<int> writtenLevels() {
        wntest::LogCapture log;
        QXLogWithLevel(1, "line %d", 1);
        QXLogWithLevel(2, "line %d", 2);
        QXLogWithLevel(3, "line %d", 3);
        std::vector<int> levels;
        for (const auto& l : log.lines()) levels.push_back(l.back() - '0');
        return levels;
    }
};

TEST_F(QXLoggerTest, LevelRules) {
    struct Case {
        std::optional<int> pref;
        std::vector<int> written;
    };
    const Case cases[] = {
        {std::nullopt, {}},  // absent: silent
        {0, {}},
        {2, {1, 2}},
        {3, {1, 2, 3}},
        {-5, {}},  // negative: every level >= 1 is suppressed
    };
    for (const auto& c : cases) {
        QXLoggerResetForTesting();
        if (c.pref) {
            platform::Preferences::standard().set("logLevel", *c.pref);
        } else {
            platform::Preferences::standard().remove("logLevel");
        }
        EXPECT_EQ(writtenLevels(), c.written) << "logLevel " << c.pref.value_or(999);
    }
}

TEST_F(QXLoggerTest, LevelIsReadOnceUntilSetExplicitly) {
    platform::Preferences::standard().set("logLevel", 1);
    EXPECT_EQ(writtenLevels(), (std::vector<int>{1}));
    platform::Preferences::standard().set("logLevel", 3);
    EXPECT_EQ(writtenLevels(), (std::vector<int>{1})) << "a running program keeps its level";
    QXSetLogLevel(3);
    EXPECT_EQ(writtenLevels(), (std::vector<int>{1, 2, 3}));
}

TEST_F(QXLoggerTest, StoredMinusOneIsReadAgainAtEveryTest) {
    platform::Preferences::standard().set("logLevel", -1);
    EXPECT_FALSE(ShouldLog(1));
    // Still unread: a new value is seen at the next test.
    platform::Preferences::standard().set("logLevel", 2);
    EXPECT_TRUE(ShouldLog(2));
    EXPECT_FALSE(ShouldLog(3));
}

TEST_F(QXLoggerTest, EnvironmentIsTheSourceWhenNotAnApplication) {
    setIsNSApplication(false);
    platform::Preferences::standard().set("logLevel", 0);
    setenv("logLevel", "2", 1);
    EXPECT_TRUE(ShouldLog(2));
    EXPECT_FALSE(ShouldLog(3));
    QXLoggerResetForTesting();
    setIsNSApplication(false);
    setenv("logLevel", "abc", 1);
    EXPECT_FALSE(ShouldLog(1));
    unsetenv("logLevel");
}

TEST_F(QXLoggerTest, MethodLogFollowsTheListPreference) {
    QXSetLogLevel(0);
    platform::Preferences::standard().set("QXLogMethods",
                                          nlohmann::json::array({"[WNPlayer play]"}));
    wntest::LogCapture log;
    QXLogMethodLong("WNPlayer", "play", "song %d", 7);
    QXLogMethodLong("WNPlayer", "pause", "not listed");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WNPlayer play] song 7"}));
    platform::Preferences::standard().remove("QXLogMethods");
}

}  // namespace
