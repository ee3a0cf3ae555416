/*
 * Checks what QXException::logStackTrace writes to the log for errors that carry a stack trace and
 * for those that don't. The tests feed it a hand-filled carrier or a really thrown error, then
 * compare the lines held by a LogCapture. The capture is created before the logging call, so that
 * it sees the entries.
 */
#include "OrvelDB/QXKit/QXException.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/SystemLog.h"
#include "support/TestSupport.h"

namespace {

// Each test fills one field and leaves the others empty, which selects the form of trace that gets
// logged.
struct Carrier : QXStackTraceCarrier {
    std::vector<std::string> symbols;
    std::vector<void*> addresses;
    std::string text;
    std::vector<std::string> callStackSymbols() const override { return symbols; }
    std::vector<void*> callStackReturnAddresses() const override { return addresses; }
    std::string stackTraceString() const override { return text; }
};

// Kept out of line so that the function has an address and a frame of its own for the tests to
// look up.
__attribute__((noinline)) void throwTraced() { throw QXTracedError("broken feed"); }

TEST(QXException, SymbolsAreWrittenOnePerFrame) {
    wntest::LogCapture log;
    Carrier c;
    c.symbols = {"frame0", "frame1"};
    QXException::logStackTrace(c);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"stack trace (10.6):", "stack: frame0", "stack: frame1"}));
}

TEST(QXException, NothingToShow) {
    wntest::LogCapture log;
    QXException::logStackTrace(std::runtime_error("plain"));
    QXException::logStackTrace(Carrier{});
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"No stack trace available.", "No stack trace available."}));
}

TEST(QXException, AddressesAreSymbolisedWithAddr2line) {
    wntest::LogCapture log;
    Carrier c;
    // A return address points inside the caller; use one byte into the body.
    c.addresses = {reinterpret_cast<char*>(&throwTraced) + 1};
    QXException::logStackTrace(c);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("stack trace: | ", 0), 0u);
    EXPECT_NE(log.lines()[0].find("throwTraced"), std::string::npos) << log.lines()[0];
}

TEST(QXException, StackTraceStringSplitsAtTwoSpacesOnly) {
    // The entry's lines are folded into one: "header | piece | piece".
    auto countLines = [](const std::string& entry) {
        int pieces = 0;
        // Stepping by 3 skips the separator just found; "header | p | q" counts 2.
        for (size_t at = entry.find(" | "); at != std::string::npos; at = entry.find(" | ", at + 3))
            ++pieces;
        return pieces;
    };
    std::string a = platform::format("%p", reinterpret_cast<char*>(&throwTraced) + 1);
    // Two spaces give two pieces; with a single space the whole text stays one piece.
    for (auto [text, pieces] : {std::pair{a + "  " + a, 2}, std::pair{a + " " + a, 1}}) {
        wntest::LogCapture log;
        Carrier c;
        c.text = text;
        QXException::logStackTrace(c);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(countLines(log.lines()[0]), pieces) << text;
    }
}

TEST(QXException, TracedErrorCarriesItsThrowSite) {
    wntest::LogCapture log;
    try {
        throwTraced();
    } catch (const std::exception& e) {
        // The static type here is std::exception, so the trace has to be found through the
        // object's runtime type.
        QXException::logStackTrace(e);
    }
    auto lines = log.lines();
    // The header and at least two frames; their exact number and names depend on the build, so
    // only the prefix is compared.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "stack trace (10.6):");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("stack: ", 0), 0u);
}

}  // namespace
