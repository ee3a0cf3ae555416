/*
 * Drives the main queue by hand: each round adopts no new state but drains the queued tasks, tests
 * an exit condition, then sleeps until work arrives or a short limit passes.
 */
#include "platform/RunLoop.h"

#include <algorithm>
#include <atomic>

#include "platform/Queue.h"

namespace platform {

namespace {
std::atomic<bool> gStop{false};
}  // namespace

void stopMainLoop() {
    gStop = true;
    // The flag is set first, so the loop woken by this empty task sees it.
    mainQueue().async([] {});  // wake the loop
}

void runMainLoop() {
    auto& q = mainQueue();
    q.adoptCallingThread();
    gStop = false;
    while (!gStop) {
        q.drain();
        if (gStop) break;
        q.waitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
    gStop = false;
}

bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto& q = mainQueue();
    q.adoptCallingThread();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        q.drain();
        if (condition()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // A 25 ms time-out with no work waits about 10, 10 and 5 ms.
        q.waitForWork(std::min(deadline, now + std::chrono::milliseconds(10)));
    }
}

void runMainLoopFor(std::chrono::milliseconds duration) {
    runMainLoopUntil([] { return false; }, duration);
}

}  // namespace platform
