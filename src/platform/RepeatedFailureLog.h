// How often a failure that comes back on every round of a poll (a peer
// answering 404 once a second) reaches the system log: the first failure of
// a run is logged at once, then at most one line per `interval`, which
// counts the failures it stands for; a success ends the run (and tells how
// many of its failures no line counted), so the next failure is logged at
// once again. One object per poll (one peer, one
// request). Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace platform {

class RepeatedFailureLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kDefaultInterval{60};

    explicit RepeatedFailureLog(Clock::duration interval = kDefaultInterval)
        : interval_(interval) {}

    // One failure at `now`: 0 when it is not to be logged, else the number
    // of failures the line stands for (this one and those not logged since
    // the last line).
    size_t failed(Clock::time_point now = Clock::now());
    // The poll worked: the run of failures is over. The number of its
    // failures that no line counted yet (0 when none), for a closing line.
    size_t succeeded();

  private:
    const Clock::duration interval_;
    std::mutex mutex_;
    bool failing_ = false;          // guarded by mutex_
    Clock::time_point lastLine_{};  // guarded by mutex_
    size_t notLogged_ = 0;          // guarded by mutex_
};

}  // namespace platform
