/*
 * Checks when timers fire, on which queue, and how they stop. Timers on the main queue fire only
 * while the test runs the loop, whereas the serial queue needs no such help and the test merely
 * polls for the result.
 */
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/RunLoop.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

TEST(Timer, RepeatingTimerFiresOnMainQueueUntilInvalidated) {
    int fired = 0;
    bool onMain = true;
    auto timer = platform::Timer::scheduled(30ms, true, [&](platform::Timer& t) {
        onMain = onMain && platform::mainQueue().isCurrent();
        // Invalidated from within its own callback, so the stop has to take hold while a firing is
        // still in progress.
        if (++fired == 3) t.invalidate();
    });
    ASSERT_TRUE(wntest::runMainUntil([&] { return fired >= 3; }));
    // No firing after invalidation, even with time to spare.
    platform::runMainLoopFor(150ms);
    EXPECT_EQ(fired, 3);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(timer->isValid());
}

TEST(Timer, OneShotFiresOnceAndInvalidatesItself) {
    int fired = 0;
    auto timer = platform::Timer::scheduled(20ms, false, [&](platform::Timer&) { ++fired; });
    ASSERT_TRUE(wntest::runMainUntil([&] { return fired == 1; }));
    platform::runMainLoopFor(100ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isValid());
}

TEST(Timer, InvalidatedBeforeFiringNeverFires) {
    int fired = 0;
    auto timer = platform::Timer::scheduled(30ms, true, [&](platform::Timer&) { ++fired; });
    // The loop has not run since scheduling, so no firing can have come first; the 120 ms below
    // would leave time for about four.
    timer->invalidate();
    platform::runMainLoopFor(120ms);
    EXPECT_EQ(fired, 0);
}

TEST(Timer, RunsOnAGivenSerialQueue) {
    platform::SerialQueue q("test.timerqueue");
    std::atomic<bool> onQueue{false};
    std::atomic<bool> fired{false};
    auto timer = platform::Timer::scheduled(
        10ms, false,
        [&](platform::Timer&) {
            onQueue = q.isCurrent();
            fired = true;
        },
        q);
    // Waits for up to 200 times 5 ms, or 1 s. The callback stores onQueue before fired, so once
    // fired is seen, onQueue is settled.
    for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fired);
    EXPECT_TRUE(onQueue);
}

}  // namespace
