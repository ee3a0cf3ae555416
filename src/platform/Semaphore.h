// A counting semaphore with an optional time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// Keeps a count under a mutex: `signal` raises it and wakes one waiter, and each successful wait
// takes one back. Signals sent before a wait are kept, so that wait returns at once.
class Semaphore {
  public:
    explicit Semaphore(long initial = 0) : count_(initial) {}

    void signal() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_one();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return count_ > 0; });
        --count_;
    }

    // False when the time-out passed first.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The predicate is tested again after each wake-up; on a time-out the count stays
        // untouched.
        if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace platform
