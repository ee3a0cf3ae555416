// A budget of memory that work on many threads shares: each piece of work
// claims the most it may need before it starts and gives it back when it is
// done, so that together they never hold more than the budget.
//
// Claims are served in the order they were made: a claim waits until every
// earlier one is served and it fits beside the shares held, so a large claim
// is never passed over for ever by a stream of small ones. Any thread. A
// thread holds at most one share at a time: a second claim made while it
// holds one may wait for ever (its own share never comes back).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

class MemoryBudget {
  public:
    // What one claim holds; given back when it is destroyed (or moved onto).
    class Share {
      public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();

        size_t bytes() const { return bytes_; }

      private:
        friend class MemoryBudget;
        Share(MemoryBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
        void giveBack();

        MemoryBudget* budget_ = nullptr;
        size_t bytes_ = 0;
    };

    explicit MemoryBudget(size_t bytes) : total_(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Waits for its turn and for `bytes` to fit beside the shares held, then
    // holds them. A claim of more than the whole budget holds the whole (it
    // waits until no other share is held). The budget must outlive its
    // shares.
    Share claim(size_t bytes);

    size_t totalBytes() const { return total_; }
    size_t heldBytes() const;
    // Claims made and not yet served.
    size_t waitingClaims() const;

  private:
    void giveBack(size_t bytes);

    const size_t total_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t held_ = 0;             // guarded by mutex_
    uint64_t nextTicket_ = 0;     // guarded by mutex_
    uint64_t servingTicket_ = 0;  // guarded by mutex_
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
