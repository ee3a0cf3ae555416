#include "platform/RepeatedFailureLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = platform::RepeatedFailureLog::Clock;

// A poll failing once a second for minutes: a line when the run starts,
// then one a minute counting what it stands for; a success closes the run
// with what no line counted, and the next failure is a line at once.
TEST(RepeatedFailureLog, ARunOfFailuresIsLoggedOnceThenOnceAnIntervalWithItsCount) {
    platform::RepeatedFailureLog failures(60s);
    const auto t0 = Clock::now();
    struct Step {
        std::chrono::seconds at;
        bool success;
        size_t expected;  // failed(): the line's count, 0 for none;
                          // succeeded(): the failures no line counted
    };
    const std::vector<Step> steps = {
        {0s, false, 1},   {1s, false, 0},   {2s, false, 0},   {59s, false, 0},  {60s, false, 4},
        {61s, false, 0},  {119s, false, 0}, {120s, false, 3}, {121s, false, 0}, {122s, false, 0},
        {123s, true, 2},  {124s, false, 1}, {125s, false, 0}, {126s, true, 1},  {127s, true, 0},
        {128s, false, 1}, {400s, false, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.at.count()) + " s");
        EXPECT_EQ(s.success ? failures.succeeded() : failures.failed(t0 + s.at), s.expected);
    }
}

TEST(RepeatedFailureLog, TenMinutesOfAFailureASecondMakeTenLinesThatCountEveryFailure) {
    platform::RepeatedFailureLog failures(60s);
    const auto t0 = Clock::now();
    size_t lines = 0, counted = 0;
    for (int second = 0; second < 600; ++second) {
        if (size_t n = failures.failed(t0 + std::chrono::seconds(second))) {
            ++lines;
            counted += n;
        }
    }
    EXPECT_EQ(lines, 10u);
    EXPECT_EQ(counted, 600u - failures.succeeded());
}

}  // namespace
