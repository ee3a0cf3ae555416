// The shared memory budget: claims wait until they fit, in the order made.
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

// A claim made on a thread of its own; returns once it waits in line.
std::future<Share> claimLater(platform::MemoryBudget& budget, size_t bytes) {
    const size_t waiting = budget.waitingClaims();
    auto share = std::async(std::launch::async, [&budget, bytes] { return budget.claim(bytes); });
    for (int i = 0; i < 5000 && budget.waitingClaims() == waiting; ++i)
        std::this_thread::sleep_for(1ms);
    return share;
}

// The tests declare their pending claims before the shares that keep them
// waiting: after a failed check the shares go first, the pending claims are
// served, and their futures can end.
bool held(std::future<Share>& share) { return share.wait_for(5s) == std::future_status::ready; }
bool stillWaiting(std::future<Share>& share) {
    return share.wait_for(100ms) == std::future_status::timeout;
}

TEST(MemoryBudget, AClaimWaitsUntilItFitsBesideTheSharesHeld) {
    platform::MemoryBudget budget(100);
    std::future<Share> third;
    auto first = budget.claim(60);
    auto second = budget.claim(40);
    EXPECT_EQ(budget.heldBytes(), 100u);

    third = claimLater(budget, 30);
    ASSERT_EQ(budget.waitingClaims(), 1u);
    EXPECT_TRUE(stillWaiting(third));
    second = {};  // 40 back: 30 fit
    ASSERT_TRUE(held(third));
    auto share = third.get();
    EXPECT_EQ(share.bytes(), 30u);
    EXPECT_EQ(budget.heldBytes(), 90u);
    EXPECT_EQ(budget.waitingClaims(), 0u);
}

TEST(MemoryBudget, ClaimsAreServedInTheOrderMade) {
    platform::MemoryBudget budget(100);
    std::future<Share> large, small;
    auto held50 = budget.claim(50);
    large = claimLater(budget, 80);
    // A small claim would fit beside the 50 held, but the large one came
    // first: it is not passed over.
    small = claimLater(budget, 10);
    ASSERT_EQ(budget.waitingClaims(), 2u);
    EXPECT_TRUE(stillWaiting(large));
    EXPECT_TRUE(stillWaiting(small));
    held50 = {};
    ASSERT_TRUE(held(large));
    ASSERT_TRUE(held(small));
    EXPECT_EQ(budget.heldBytes(), 90u);
}

TEST(MemoryBudget, AClaimOverTheWholeHoldsTheWholeOnceNothingElseIs) {
    platform::MemoryBudget budget(100);
    std::future<Share> huge;
    auto small = budget.claim(1);
    huge = claimLater(budget, 1000);
    EXPECT_TRUE(stillWaiting(huge));
    small = {};
    ASSERT_TRUE(held(huge));
    auto share = huge.get();
    EXPECT_EQ(share.bytes(), 100u);
    EXPECT_EQ(budget.heldBytes(), 100u);
}

TEST(MemoryBudget, AMovedShareIsGivenBackOnce) {
    platform::MemoryBudget budget(100);
    {
        auto a = budget.claim(30);
        auto b = std::move(a);
        EXPECT_EQ(a.bytes(), 0u);
        EXPECT_EQ(budget.heldBytes(), 30u);
        auto c = budget.claim(20);
        c = std::move(b);  // c's 20 go back, b's 30 move on
        EXPECT_EQ(budget.heldBytes(), 30u);
    }
    EXPECT_EQ(budget.heldBytes(), 0u);
}

TEST(MemoryBudget, ManyThreadsNeverHoldMoreThanTheBudget) {
    platform::MemoryBudget budget(1000);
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
                const size_t bytes = 100 + 150 * ((t + i) % 6);
                auto share = budget.claim(bytes);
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
    EXPECT_GE(mostClaims.load(), 2u);  // claims did run side by side
    EXPECT_EQ(budget.heldBytes(), 0u);
}

}  // namespace
