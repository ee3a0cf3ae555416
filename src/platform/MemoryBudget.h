// A budget of memory that work on many threads shares: each piece of work
// holds a share that grows with what it is actually using, so that together
// they never hold more than the budget.
//
// A share that does not fit waits until it does, up to a deadline of its
// own, and is then refused: nothing waits in line behind it, so a large
// share waiting for room never holds up a small one that fits, and a share
// whose holder is slow holds up nobody but those that need its room. Part
// of the budget is kept for small shares: a share larger than the small
// size never takes it, so a few large shares, however long they are held,
// leave the small ones room. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace platform {

class MemoryBudget {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // What one piece of work holds; given back when it is destroyed (or
    // moved onto).
    class Share {
      public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();

        size_t bytes() const { return bytes_; }
        // Makes this share hold `bytes`: less at once; more once they fit
        // beside the other shares held, waiting until `deadline` at most.
        // False when they did not fit by then, or never can (more than the
        // budget gives one share); the share is unchanged then.
        bool resize(size_t bytes, Deadline deadline);

      private:
        friend class MemoryBudget;
        explicit Share(MemoryBudget* budget) : budget_(budget) {}
        void giveBack();

        MemoryBudget* budget_ = nullptr;
        size_t bytes_ = 0;
    };

    // `bytes` in all, of which `reserveBytes` only for shares of at most
    // `smallShareBytes`.
    explicit MemoryBudget(size_t bytes, size_t reserveBytes = 0, size_t smallShareBytes = 0);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // A share holding nothing yet. The budget must outlive its shares.
    Share emptyShare() { return Share(this); }
    // A share holding `bytes`, or nothing when they did not fit by
    // `deadline` (see Share::resize).
    std::optional<Share> claim(size_t bytes, Deadline deadline);

    size_t totalBytes() const { return total_; }
    size_t heldBytes() const;
    // Shares waiting to grow.
    size_t waitingClaims() const;

  private:
    // Under mutex_: whether a share may grow from `from` to `to` now.
    bool fits(size_t from, size_t to) const;
    void giveBack(size_t bytes);

    const size_t total_;
    const size_t reserve_;
    const size_t small_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t held_ = 0;     // guarded by mutex_
    size_t waiting_ = 0;  // guarded by mutex_
};

// Hands the memory that the allocator keeps free back to the system. The
// allocator keeps the pages of a large tree of small blocks after it is
// freed (in the arena of the thread that made it); this returns them.
void returnFreeMemoryToSystem();

// Lets every thread's arena give its free top back as it grows: glibc
// otherwise raises its trim threshold to twice the largest block freed so
// far (up to 64 MiB), and returnFreeMemoryToSystem leaves the top of other
// threads' arenas alone, so each thread that once held a large block keeps
// about its size for good. Fixes the threshold at glibc's default (128 KiB).
// Process-wide; call it once before large blocks come and go.
void keepFreeMemoryReturnable();

}  // namespace platform
