// Timers that fire on a queue (the main queue unless another is given).
// A repeating timer fires every interval until invalidated; invalidation
// from the target queue guarantees no later firing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Queue.h"

namespace platform {

class Timer : public std::enable_shared_from_this<Timer> {
  public:
    using Callback = std::function<void(Timer&)>;

    // Starts a timer. The returned handle keeps it alive; dropping the last
    // handle does not stop it, `invalidate` does.
    static std::shared_ptr<Timer> scheduled(std::chrono::milliseconds interval, bool repeats,
                                            Callback callback, Queue& queue = mainQueue());

    void invalidate();
    bool isValid() const;
    bool repeats() const { return repeats_; }
    std::chrono::milliseconds interval() const { return interval_; }

    Timer(std::chrono::milliseconds interval, bool repeats, Callback callback, Queue& queue);

  private:
    void arm(std::chrono::steady_clock::time_point when);
    void fire();

    std::chrono::milliseconds interval_;
    bool repeats_;
    Callback callback_;
    Queue& queue_;
    mutable std::mutex mutex_;
    bool valid_ = true;
    uint64_t pending_ = 0;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace platform
