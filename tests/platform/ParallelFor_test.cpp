// parallelFor: every index once, whatever the chunking; failures reach the
// caller.
#include "platform/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

TEST(ParallelFor, RunsEveryIndexExactlyOnce) {
    // The cases include no work, a chunk larger than the count, an uneven last chunk and no
    // helpers.
    struct Case {
        size_t count, chunk, helpers;
    } cases[] = {{0, 4, 3},       {1, 4, 3},       {7, 1, 3},    {1000, 7, 3},
                 {1000, 1000, 3}, {1000, 3000, 3}, {257, 16, 0}, {4096, 64, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.chunk) + "/" +
                     std::to_string(c.helpers));
        // Atomic because chunks may run on several threads at once.
        std::vector<std::atomic<int>> seen(c.count);
        std::atomic<size_t> calls{0};
        platform::parallelFor(c.count, c.chunk, c.helpers, [&](size_t begin, size_t end) {
            // A failed assertion here leaves only this callback; the indices it skipped then also
            // fail the check below.
            ASSERT_LT(begin, end);
            ASSERT_LE(end - begin, c.chunk);
            ++calls;
            for (size_t i = begin; i < end; ++i) ++seen[i];
        });
        for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i;
        // Division rounded up: 1000 indices in chunks of 7 take 1006 / 7 = 143 calls, and a count
        // of zero takes none.
        EXPECT_EQ(calls.load(), (c.count + c.chunk - 1) / c.chunk);
    }
}

TEST(ParallelFor, AFailingChunkReachesTheCaller) {
    for (size_t helpers : {0, 3}) {
        EXPECT_THROW(platform::parallelFor(10000, 10, helpers,
                                           [&](size_t begin, size_t) {
                                               // Chunks start at multiples of 10, so exactly one of
                                               // them begins at 500.
                                               if (begin == 500) throw std::runtime_error("bad");
                                           }),
                     std::runtime_error);
    }
    // A chunk size of zero is refused as a programming error.
    EXPECT_THROW(platform::parallelFor(1, 0, 3, [](size_t, size_t) {}), std::logic_error);
}

// The background form: every index once, the caller free meanwhile, the
// failure at wait(), and a destructor that waits for what it started.
TEST(ParallelFor, InTheBackground) {
    for (size_t helpers : {0, 1, 7}) {
        SCOPED_TRACE(helpers);
        // Both runs below add to these counters, which are declared outside the block so that they
        // outlive the runs.
        std::vector<std::atomic<int>> seen(5000);
        {
            platform::BackgroundParallelFor run(seen.size(), 64, helpers,
                                                [&](size_t begin, size_t end) {
                                                    for (size_t i = begin; i < end; ++i) ++seen[i];
                                                });
            // The counters are final only once this returns.
            run.wait();
            for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
        }
        {
            // Not waited for: the destructor waits, so `seen` is still there.
            platform::BackgroundParallelFor run(seen.size(), 7, helpers,
                                                [&](size_t begin, size_t end) {
                                                    // 5000 is not a multiple of 7, so the last chunk
                                                    // covers just 4998 and 4999.
                                                    for (size_t i = begin; i < end; ++i) ++seen[i];
                                                });
        }
        // One count from each run; a destructor that returned early could leave some at 1.
        for (const auto& s : seen) ASSERT_EQ(s.load(), 2);

        // Construction must not throw even with zero helpers, since nothing here would catch it;
        // the error is kept for wait().
        platform::BackgroundParallelFor failing(1000, 10, helpers, [](size_t begin, size_t) {
            if (begin == 500) throw std::runtime_error("bad");
        });
        EXPECT_THROW(failing.wait(), std::runtime_error);
    }
    // Unlike a failing chunk, a zero chunk size is reported by the constructor.
    EXPECT_THROW(platform::BackgroundParallelFor(1, 0, 3, [](size_t, size_t) {}), std::logic_error);
}

}  // namespace
