// The shared memory budget: shares grow when they fit, wait a bounded time
// otherwise, and never hold more than the budget together.
#include "platform/MemoryBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Share = platform::MemoryBudget::Share;
using Clock = std::chrono::steady_clock;

// Long enough never to pass in a test that expects the share to be served.
Clock::time_point later() { return Clock::now() + 60s; }

// A share grown to `bytes` on a thread of its own; returns once it waits.
std::future<std::optional<Share>> claimLater(platform::MemoryBudget& budget, size_t bytes,
                                             Clock::time_point deadline = later()) {
    const size_t waiting = budget.waitingClaims();
    auto share = std::async(std::launch::async,
                            [&budget, bytes, deadline] { return budget.claim(bytes, deadline); });
    for (int i = 0; i < 5000 && budget.waitingClaims() == waiting; ++i)
        std::this_thread::sleep_for(1ms);
    return share;
}

// The tests declare their pending claims before the shares that keep them
// waiting: after a failed check the shares go first, the pending claims are
// served, and their futures can end.
bool served(std::future<std::optional<Share>>& share) {
    return share.wait_for(5s) == std::future_status::ready;
}
bool stillWaiting(std::future<std::optional<Share>>& share) {
    return share.wait_for(100ms) == std::future_status::timeout;
}

TEST(MemoryBudget, AShareWaitsUntilItFitsBesideTheSharesHeld) {
    platform::MemoryBudget budget(100);
    std::future<std::optional<Share>> third;
    auto first = budget.claim(60, later());
    auto second = budget.claim(40, later());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(budget.heldBytes(), 100u);

    third = claimLater(budget, 30);
    ASSERT_EQ(budget.waitingClaims(), 1u);
    EXPECT_TRUE(stillWaiting(third));
    second.reset();  // 40 back: 30 fit
    ASSERT_TRUE(served(third));
    auto share = third.get();
    ASSERT_TRUE(share);
    EXPECT_EQ(share->bytes(), 30u);
    EXPECT_EQ(budget.heldBytes(), 90u);
    EXPECT_EQ(budget.waitingClaims(), 0u);
}

TEST(MemoryBudget, AShareThatDoesNotFitByItsDeadlineIsRefusedAndKeepsWhatItHeld) {
    platform::MemoryBudget budget(100);
    auto other = budget.claim(70, later());
    auto share = budget.emptyShare();
    ASSERT_TRUE(share.resize(20, later()));
    EXPECT_FALSE(share.resize(40, Clock::now() + 50ms));
    EXPECT_EQ(share.bytes(), 20u);
    EXPECT_EQ(budget.heldBytes(), 90u);
    EXPECT_EQ(budget.waitingClaims(), 0u);
    // More than the whole is refused at once, whatever the deadline.
    auto start = Clock::now();
    EXPECT_FALSE(budget.claim(101, later()));
    EXPECT_LT(Clock::now() - start, 30s);
    // Shrinking never waits and gives the rest back.
    ASSERT_TRUE(share.resize(5, {}));
    EXPECT_EQ(budget.heldBytes(), 75u);
}

// A large share waiting for room holds up no share that fits: nothing waits
// in line behind it.
TEST(MemoryBudget, ASmallShareIsNotHeldBehindALargeOneThatWaits) {
    platform::MemoryBudget budget(100);
    std::future<std::optional<Share>> large;
    auto held50 = budget.claim(50, later());
    large = claimLater(budget, 80);
    ASSERT_EQ(budget.waitingClaims(), 1u);
    auto small = budget.claim(10, Clock::now() + 1s);
    ASSERT_TRUE(small) << "a small share waited behind a large one";
    EXPECT_TRUE(stillWaiting(large));
    held50.reset();
    small.reset();
    ASSERT_TRUE(served(large));
    EXPECT_TRUE(large.get());
    EXPECT_EQ(budget.heldBytes(), 0u);
}

// Large shares, however long they are held, leave the reserve to small ones.
TEST(MemoryBudget, LargeSharesLeaveTheReserveToSmallShares) {
    platform::MemoryBudget budget(100, 30, 10);
    auto large = budget.claim(60, later());
    ASSERT_TRUE(large);
    // 10 more would leave only 30: they would take the reserve.
    EXPECT_FALSE(budget.claim(11, Clock::now() + 50ms));
    EXPECT_FALSE(large->resize(71, Clock::now() + 50ms));
    ASSERT_TRUE(large->resize(70, {}));
    // The small ones take the rest, up to the whole.
    std::vector<Share> small;
    for (int i = 0; i < 3; ++i) {
        auto share = budget.claim(10, Clock::now() + 50ms);
        ASSERT_TRUE(share) << i;
        small.push_back(std::move(*share));
    }
    EXPECT_EQ(budget.heldBytes(), 100u);
    // A small share growing past the small size counts as large.
    small.pop_back();
    EXPECT_FALSE(small.front().resize(20, Clock::now() + 50ms));
    // More than the budget gives a large share is refused at once.
    EXPECT_FALSE(platform::MemoryBudget(100, 30, 10).claim(71, later()));
}

TEST(MemoryBudget, AMovedShareIsGivenBackOnce) {
    platform::MemoryBudget budget(100);
    {
        auto a = std::move(*budget.claim(30, later()));
        auto b = std::move(a);
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(budget.heldBytes(), 30u);
        auto c = std::move(*budget.claim(20, later()));
        c = std::move(b);  // c's 20 go back, b's 30 move on
        EXPECT_EQ(budget.heldBytes(), 30u);
    }
    EXPECT_EQ(budget.heldBytes(), 0u);
}

TEST(MemoryBudget, ManyThreadsNeverHoldMoreThanTheBudget) {
    platform::MemoryBudget budget(1000, 200, 100);
    std::atomic<size_t> inUse{0}, most{0}, claims{0}, mostClaims{0};
    auto raise = [](std::atomic<size_t>& peak, size_t now) {
        size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Small and large shares alike.
                const size_t bytes = 50 + 110 * ((t + i) % 6);
                auto share = budget.claim(bytes, later());
                ASSERT_TRUE(share);
                raise(most, inUse += bytes);
                raise(mostClaims, ++claims);
                std::this_thread::sleep_for(50us);
                --claims;
                inUse -= bytes;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most.load(), 1000u);
    EXPECT_GE(mostClaims.load(), 2u);  // shares were held side by side
    EXPECT_EQ(budget.heldBytes(), 0u);
}

}  // namespace
