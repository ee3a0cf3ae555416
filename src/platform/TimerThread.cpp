/*
 * Keeps callbacks sorted by deadline and runs them one after another on a single detached thread,
 * which sleeps until the earliest is due or schedule wakes it.
 */
#include "platform/TimerThread.h"

namespace platform {

TimerThread& TimerThread::shared() {
    static TimerThread* t = new TimerThread();  // never freed
    return *t;
}

TimerThread::TimerThread() {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
}

TimerThread::Id TimerThread::schedule(Clock::time_point when, std::function<void()> fn) {
    Id id;
    {
        std::lock_guard lock(mutex_);
        // Ids count up from 1, so callers can use 0 for "nothing pending".
        id = next_++;
        due_.emplace(when, std::make_pair(id, std::move(fn)));
    }
    wake_.notify_one();
    return id;
}

// False also covers a callback that is running right now; cancel does not wait for it to finish.
bool TimerThread::cancel(Id id) {
    std::lock_guard lock(mutex_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (it->second.first == id) {
            due_.erase(it);
            return true;
        }
    }
    return false;
}

void TimerThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = due_.begin();
        if (first->first > Clock::now()) {
            // A copy: the wait reads the deadline again after waking, when a
            // cancel may have erased the entry it belonged to.
            Clock::time_point deadline = first->first;
            wake_.wait_until(lock, deadline);
            continue;
        }
        auto fn = std::move(first->second.second);
        // Erased before unlocking, so cancel cannot claim an entry that is about to run. Unlocking
        // lets the callback call schedule or cancel.
        due_.erase(first);
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace platform
