/*
 * Counts failures under a lock and tells the caller how many of them its next log line stands for.
 */
#include "platform/RepeatedFailureLog.h"

namespace platform {

size_t RepeatedFailureLog::failed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (failing_ && now - lastLine_ < interval_) {
        ++notLogged_;
        return 0;
    }
    failing_ = true;
    lastLine_ = now;
    // With a 60 s interval, failures at 0, 10 and 60 s return 1, 0 and 2.
    const size_t count = notLogged_ + 1;
    notLogged_ = 0;
    return count;
}

size_t RepeatedFailureLog::succeeded() {
    std::lock_guard lock(mutex_);
    failing_ = false;
    const size_t count = notLogged_;
    notLogged_ = 0;
    return count;
}

}  // namespace platform
