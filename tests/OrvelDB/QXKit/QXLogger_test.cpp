/*
 * Checks which messages are logged and how they are written. The level is read from a preference
 * or the environment and then kept for the process, so the fixture resets it around each test.
 * Most tests read the lines back through a LogCapture; the last one redirects standard error to
 * see complete lines with their time stamps. The formatting tests rest on one distinction: line
 * breaks in a format are folded into separators, while control characters in values are escaped,
 * so an entry stays on one line.
 */
#include "OrvelDB/QXKit/QXLogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "platform/Preferences.h"
#include "platform/SystemLog.h"
#include "support/TestSupport.h"

namespace {

class QXLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the kept level as well as both places it can be read from, so that neither an
        // earlier test nor the caller's environment decides the outcome.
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
        // Without this reset the level read in the first case would stay in force for all the
        // others.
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
    // A stored -1 logs nothing but also counts as not read yet, so the preference is consulted
    // again at the next test. Once 2 has been read, it is kept as usual.
    platform::Preferences::standard().set("logLevel", -1);
    EXPECT_FALSE(ShouldLog(1));
    // Still unread: a new value is seen at the next test.
    platform::Preferences::standard().set("logLevel", 2);
    EXPECT_TRUE(ShouldLog(2));
    EXPECT_FALSE(ShouldLog(3));
}

TEST_F(QXLoggerTest, EnvironmentIsTheSourceWhenNotAnApplication) {
    setIsNSApplication(false);
    // The preference says silent and the environment says 2, so a true answer for level 2 can only
    // come from the environment.
    platform::Preferences::standard().set("logLevel", 0);
    setenv("logLevel", "2", 1);
    EXPECT_TRUE(ShouldLog(2));
    EXPECT_FALSE(ShouldLog(3));
    QXLoggerResetForTesting();
    // Set again after the reset, so the second half does not depend on the flag surviving it.
    setIsNSApplication(false);
    setenv("logLevel", "abc", 1);
    // Text that is not a number lets nothing through, not even level 1.
    EXPECT_FALSE(ShouldLog(1));
    unsetenv("logLevel");
}

TEST_F(QXLoggerTest, MethodLogFollowsTheListPreference) {
    // Level 0 silences levelled messages, which shows that the method log depends on the list
    // alone. An entry has to match the class and method in the form "[WNPlayer play]".
    QXSetLogLevel(0);
    platform::Preferences::standard().set("QXLogMethods",
                                          nlohmann::json::array({"[WNPlayer play]"}));
    wntest::LogCapture log;
    QXLogMethodLong("WNPlayer", "play", "song %d", 7);
    QXLogMethodLong("WNPlayer", "pause", "not listed");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WNPlayer play] song 7"}));
    // TearDown removes only logLevel, so this preference has to be removed here or later tests
    // would see it.
    platform::Preferences::standard().remove("QXLogMethods");
}

TEST_F(QXLoggerTest, LoggedValuesCannotBreakALineOrSteerTheTerminal) {
    struct Case {
        std::string value;
        std::string written;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\x9b1m" in
    // one piece would read the 1 as part of the escape. A backslash already in a value is left
    // alone, as in "C:\dir", so the written form cannot always be turned back into the value.
    const Case cases[] = {
        // A release feed's version that would forge a second entry.
        {"1\n2026-12-17 10:00:00.000 wavenest[1] will relaunch",
         "1\\n2026-12-17 10:00:00.000 wavenest[1] will relaunch"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        {"del\x7f", "del\\x7f"},
        // C1 controls and the Unicode line separators, as UTF-8.
        {"next\xc2\x85line\xc2\x9b"
         "31m",
         "next\\u0085line\\u009b31m"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        // Bytes that are not UTF-8 (a lone CSI byte among them).
        {"x\x9b"
         "1m\xff",
         "x\\x9b1m\\xff"},
        // Ordinary text, letters of every script included, stays readable.
        {"Sigur Rós – Ágætis byrjun/01 Intro.mp3", "Sigur Rós – Ágætis byrjun/01 Intro.mp3"},
        {"東京事変 🎵 C:\\dir 100%", "東京事変 🎵 C:\\dir 100%"},
    };
    QXSetLogLevel(2);
    platform::Preferences::standard().set("QXLogMethods",
                                          nlohmann::json::array({"[WNPlayer play]"}));
    for (const auto& c : cases) {
        wntest::LogCapture log;
        QXLogWithLevel(1, "version %s found", c.value.c_str());
        // Covers a width and a length passed as an argument. All the values have at least three
        // bytes, so the width of 3 adds no padding and both halves must come out alike.
        QXLogError("[%-3s|%.*s]", c.value.c_str(), static_cast<int>(c.value.size()),
                   c.value.data());
        QXLogMethodLong("WNPlayer", "play", "song %s", c.value.c_str());
        platform::systemLogf("library %s at %d%%", c.value.c_str(), 7);
        platform::systemLog("file " + c.value);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "version " + c.written + " found",
                                   "[" + c.written + "|" + c.written + "]",
                                   "[WNPlayer play] song " + c.written,
                                   "library " + c.written + " at 7%",
                                   "file " + c.written,
                               }))
            << c.written;
        EXPECT_EQ(platform::escapeLogText(c.value), c.written);
    }
    // A zero byte inside a value that carries its length.
    wntest::LogCapture log;
    // The length is given because a string built from the literal alone would end at the zero
    // byte: 3 letters, the zero and 4 letters make 8.
    platform::systemLog(std::string("nul\0byte", 8));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"nul\\x00byte"});
    platform::Preferences::standard().remove("QXLogMethods");
}

TEST_F(QXLoggerTest, TheFormatsOwnTextAndNumbersAreWrittenAsGiven) {
    QXSetLogLevel(1);
    wntest::LogCapture log;
    // Line breaks of the program's own format are folded into " | " (one
    // entry, one line); the values' are escaped.
    platform::systemLogf("got %s\n\nwhile parsing:\n%s", "a\nb", "c");
    // The '\n' passed to %c is a value and is escaped, unlike a break in the format. 2.25 is exact
    // in binary and rounds to the even digit, so %05.1f gives 002.2.
    QXLog("%d %5u %-4ld| %lld %zu %x %05.1f %c%c %p", -3, 42u, 7L, -9LL, size_t{12}, 255u, 2.25,
          'Z', '\n', static_cast<void*>(nullptr));
    int width = 6;
    // Precision counts bytes of the raw value before escaping: %.2s takes the escape byte and the
    // x, and the first then grows to "\x1b". A negative width argument means left-justified, so -4
    // gives "5   ".
    QXLog("[%*s][%-*s][%.2s][%*d]", width, "ab", width, "cd",
          "\x1b"
          "xyz",
          -4, 5);
    platform::systemLogLines("stack trace:", {"frame 0", "frame\n1"});
    // Two breaks in a row in the format make a single separator. The text for a null %p differs
    // between C libraries, so it is computed rather than spelled out.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "got a\\nb | while parsing: | c",
                               "-3    42 7   | -9 12 ff 002.2 Z\\n " +
                                   platform::format("%p", static_cast<void*>(nullptr)),
                               "[    ab][cd    ][\\x1bx][5   ]",
                               "stack trace: | frame 0 | frame\\n1",
                           }));
}

// Entries of several lines written to the real standard error (no test
// sink): each is one line of the log, which starts with its time stamp.
TEST_F(QXLoggerTest, EveryLineOfTheLogHasItsTimeStampAndHoldsOneEntry) {
    QXSetLogLevel(1);
    wntest::TempDir dir;
    const std::string path = dir.file("stderr");
    // Flushed before the switch so that text already buffered goes to the old target and not into
    // the file.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Descriptor 2 now refers to the file on its own, so the first descriptor can be closed. The
    // saved duplicate is what restores standard error afterwards.
    dup2(file, STDERR_FILENO);
    close(file);
    platform::systemLogf("got exception: %s\n\nwhile parsing returned data:\n%s", "status 404",
                         "<html>\n<body>not found</body>\n</html>");
    platform::systemLogLines("stack trace:", {"frame 0", "frame 1"});
    QXLog("%s\n", "a diagnostic ending in a line break");
    platform::systemLog("plain");
    // Has to come before the restore, or buffered entries would miss the file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::istringstream written(wntest::readFile(path));
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+\] .+)");
    std::vector<std::string> lines;
    for (std::string line; std::getline(written, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        lines.push_back(line);
    }
    // Four calls make four lines, although two of them carry breaks in the format and one ends in
    // a break. Stops here on a mismatch, since the checks below index into the list.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("got exception: status 404 | while parsing returned data: | "
                            "<html>\\n<body>not found</body>\\n</html>"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("stack trace: | frame 0 | frame 1"), std::string::npos) << lines[1];
}

}  // namespace
