#include "platform/Timer.h"

#include "platform/TimerThread.h"

namespace platform {

Timer::Timer(std::chrono::milliseconds interval, bool repeats, Callback callback, Queue& queue)
    : interval_(interval), repeats_(repeats), callback_(std::move(callback)), queue_(queue) {}

std::shared_ptr<Timer> Timer::scheduled(std::chrono::milliseconds interval, bool repeats,
                                        Callback callback, Queue& queue) {
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(callback), queue);
    timer->arm(std::chrono::steady_clock::now() + interval);
    return timer;
}

void Timer::arm(std::chrono::steady_clock::time_point when) {
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    next_ = when;
    // The timer thread only hops onto the target queue; the strong reference
    // keeps the timer alive until it has fired or been invalidated.
    auto self = shared_from_this();
    pending_ = TimerThread::shared().schedule(
        when, [self] { self->queue_.async([self] { self->fire(); }); });
}

void Timer::fire() {
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        if (!repeats_) valid_ = false;
    }
    callback_(*this);
    if (repeats_) {
        // Keep the cadence: the next deadline follows the previous one, or
        // now when the queue fell behind by more than an interval.
        auto now = std::chrono::steady_clock::now();
        auto when = next_ + interval_;
        if (when < now) when = now + interval_;
        arm(when);
    }
}

void Timer::invalidate() {
    uint64_t pending;
    {
        std::lock_guard lock(mutex_);
        valid_ = false;
        pending = pending_;
        pending_ = 0;
    }
    if (pending) TimerThread::shared().cancel(pending);
}

bool Timer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

}  // namespace platform
