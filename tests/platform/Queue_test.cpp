/*
 * Pins down what callers may rely on when they hand work to serial queues, the global queue, or
 * the main queue with its run loop, and how the semaphore counts. Serial queue tests often end
 * with an empty sync as a barrier: when it returns, the work queued before it has run. Global
 * queue tests wait by semaphore, waitIdle or polling with a limit. Main queue tests run the loop
 * on the test's own thread, or adopt that thread so that sync can run inline.
 */
#include "platform/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Semaphore.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

TEST(SerialQueue, RunsTasksInSubmissionOrderFromManyThreads) {
    platform::SerialQueue q("test.fifo");
    std::vector<int> seen;
    // Each producer's tasks must come out in its own order; the queue's
    // single thread means no locking is needed on `seen`.
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&q, &seen, p] {
            // Producer and index share one number: 2017 is task 17 of producer 2. Indexes stay
            // below 1000, so the two parts never mix.
            for (int i = 0; i < 500; ++i) q.async([&seen, p, i] { seen.push_back(p * 1000 + i); });
        });
    }
    for (auto& t : producers) t.join();
    // The producers have been joined, so all 2000 tasks are already queued ahead of this empty
    // one; once it returns, `seen` is complete and this thread may read it.
    q.sync([] {});
    ASSERT_EQ(seen.size(), 2000u);
    // Order is checked for each producer by itself, as the interleaving of the four is left open.
    // Starting at -1 makes 0 the first index expected.
    int last[4] = {-1, -1, -1, -1};
    for (int v : seen) {
        int p = v / 1000, i = v % 1000;
        EXPECT_EQ(i, last[p] + 1) << "producer " << p << " out of order";
        last[p] = i;
    }
}

TEST(SerialQueue, SyncOntoOwnQueueRunsInline) {
    platform::SerialQueue q("test.inline");
    bool innerRan = false;
    bool wasCurrent = false;
    q.sync([&] {
        wasCurrent = q.isCurrent() && platform::Queue::current() == &q;
        q.sync([&] { innerRan = true; });  // would deadlock if not inline
    });
    EXPECT_TRUE(innerRan);
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(q.isCurrent());
    EXPECT_EQ(platform::Queue::current(), nullptr);
}

TEST(SerialQueue, SyncAcrossQueuesAndBack) {
    platform::SerialQueue a("test.a"), b("test.b");
    std::vector<std::string> order;
    a.sync([&] {
        order.push_back("a");
        b.sync([&] {
            EXPECT_TRUE(b.isCurrent());
            EXPECT_FALSE(a.isCurrent());
            order.push_back("b");
            // The task on a is still running, blocked in b.sync, so this one has to wait until
            // that task ends and therefore comes after "a-after-b".
            a.async([&] { order.push_back("a-later"); });
        });
        order.push_back("a-after-b");
    });
    // The first sync does not cover "a-later", so this one waits for it before `order` is read.
    a.sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a-after-b", "a-later"}));
}

TEST(SerialQueue, SyncRethrowsTheTaskException) {
    platform::SerialQueue q("test.throw");
    // With sync a caller is waiting, so the exception is handed to it; a task given to async has
    // no such caller, and its exception is logged instead.
    EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    int v = 0;
    q.sync([&] { v = 1; });  // the queue survives
    EXPECT_EQ(v, 1);
}

TEST(BackgroundQueues, ATaskThatThrowsIsLoggedAndTheQueueGoesOn) {
    // Memory exhausted while parsing what a peer sent, or any other
    // exception: that task fails, the process and its queue go on.
    wntest::LogCapture log;
    platform::SerialQueue serial("test.serial-throw");
    platform::GlobalQueue global("test.global-throw");
    struct Case {
        platform::Queue& queue;
        std::function<void()> fail;
        std::string logged;
    } cases[] = {
        {global, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {platform::globalQueue(), [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {serial, [] { throw std::runtime_error("boom"); }, "boom"},
        {global, [] { throw 7; }, "an exception of unknown type"},
    };
    for (auto& c : cases) {
        // The line ends with the exception's what() text; a thrown int has none and gets a fixed
        // wording.
        const std::string line = "a task of the queue " + c.queue.label() + " failed: " + c.logged;
        c.queue.async(c.fail);
        // The task fails on another thread, after async has returned, so the log is polled for up
        // to 500 times 10 ms, or 5 s.
        for (int i = 0; i < 500 && !log.contains(line); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(log.contains(line)) << line;
        platform::Semaphore after;
        c.queue.async([&] { after.signal(); });
        EXPECT_TRUE(after.waitFor(5s)) << c.queue.label();
    }
}

TEST(GlobalQueue, KeepsServingWhileTasksBlock) {
    // Eight tasks block until a ninth signals them: a fixed-size pool smaller
    // than nine would hang here.
    platform::Semaphore release;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        platform::globalQueue().async([&] {
            release.wait();
            ++finished;
        });
    }
    // Each wait uses up one signal, so eight are needed to free the eight blocked tasks.
    platform::globalQueue().async([&] {
        for (int i = 0; i < 8; ++i) release.signal();
    });
    for (int i = 0; i < 500 && finished < 8; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(finished.load(), 8);
    // The signalling task may still be inside signal(): let it leave before
    // the semaphore goes.
    platform::globalQueue().waitIdle();
}

TEST(GlobalQueue, WaitIdleWaitsForTheTasksAndWhatTheyQueue) {
    platform::GlobalQueue q("test.idle");
    platform::Semaphore release;
    std::atomic<int> finished{0};
    q.async([&] {
        release.wait();
        // Queued while the outer task is still running, so the queue is at no moment idle between
        // the two; waitIdle has to see both through, which gives the count of 2.
        q.async([&] { ++finished; });
        ++finished;
    });
    // The delay makes it likely that waitIdle is already waiting while the outer task is still
    // blocked.
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release.signal();
    });
    q.waitIdle();
    EXPECT_EQ(finished.load(), 2);
    releaser.join();
}

TEST(GlobalQueue, WaitIdleFromItsOwnTaskIsAProgrammingError) {
    platform::GlobalQueue q("test.idle.self");
    std::atomic<bool> threw{false};
    q.async([&] {
        try {
            q.waitIdle();  // would wait for itself
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    // Called from outside the queue the wait is allowed, and it ensures that the task has finished
    // before `threw` is read.
    q.waitIdle();
    EXPECT_TRUE(threw.load());
}

TEST(MainQueue, AsyncFromWorkerRunsOnTheLoopThread) {
    std::thread::id ranOn;
    bool wasMain = false;
    std::thread worker([&] {
        platform::mainQueue().async([&] {
            ranOn = std::this_thread::get_id();
            wasMain = platform::mainQueue().isCurrent();
        });
    });
    worker.join();
    // The worker has been joined, so the task is already queued and runs once the loop is served
    // here. A default thread id belongs to no running thread and so means "not run yet".
    ASSERT_TRUE(wntest::runMainUntil([&] { return ranOn != std::thread::id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasMain);
}

TEST(MainQueue, SyncFromMainThreadRunsInline) {
    // Makes this thread the main queue's own, so that sync runs the task on the spot; nothing else
    // is serving the loop in this test.
    platform::mainQueue().adoptCallingThread();
    bool ran = false;
    platform::mainQueue().sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(MainQueue, AsyncAfterWaitsForTheDelay) {
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    platform::mainQueue().asyncAfter(150ms, [&] { ranAt = std::chrono::steady_clock::now(); });
    ASSERT_TRUE(wntest::runMainUntil([&] { return ranAt.time_since_epoch().count() != 0; }));
    // The bound is 10 ms below the delay, to leave room for timer inaccuracy. There is no upper
    // bound, since a busy machine may run the task late.
    EXPECT_GE(ranAt - start, 140ms);
}

TEST(RunLoop, StopFromAnotherThreadEndsRunMainLoop) {
    // The other thread stops the loop only once the loop has run one of its
    // tasks, so the loop must serve the main queue on this thread and return
    // only after the stop.
    platform::Semaphore taskRan;
    std::thread::id ranOn;
    std::atomic<bool> stopRequested{false};
    std::thread stopper([&] {
        platform::mainQueue().async([&] {
            ranOn = std::this_thread::get_id();
            taskRan.signal();
        });
        taskRan.wait();
        // Set before the stop is asked for, so a loop that ends because of the stop finds it true,
        // while one that returns too early finds it false.
        stopRequested = true;
        platform::stopMainLoop();
    });
    platform::runMainLoop();
    EXPECT_TRUE(stopRequested.load()) << "the loop returned without being stopped";
    stopper.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Semaphore, WaitForTimesOutAndCounts) {
    // Two units to begin with: the first two waits succeed, the third finds none and times out,
    // and one signal allows one wait more.
    platform::Semaphore s(2);
    EXPECT_TRUE(s.waitFor(1ms));
    EXPECT_TRUE(s.waitFor(1ms));
    EXPECT_FALSE(s.waitFor(20ms));
    s.signal();
    EXPECT_TRUE(s.waitFor(1ms));
}

}  // namespace
