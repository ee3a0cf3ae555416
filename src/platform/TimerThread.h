// One background thread that runs callbacks at deadlines. Callbacks must be
// short: they only queue work onto a real queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class TimerThread {
  public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    static TimerThread& shared();

    // Returns an id that `cancel` takes.
    Id schedule(Clock::time_point when, std::function<void()> fn);
    // True when the callback had not started yet and will not run.
    bool cancel(Id id);

  private:
    TimerThread();
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> due_;
    Id next_ = 1;
    std::thread thread_;
};

}  // namespace platform
