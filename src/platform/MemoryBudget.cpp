/*
 * Keeps one total of the bytes held, held_, under mutex_, and lets shares raise or lower it.
 * Growing goes through Share::resize, which takes the lock, asks fits and, if needed, sleeps on
 * changed_. Shrinking, destruction and move assignment end in giveBack, which lowers the total and
 * wakes the sleepers. A claim is a resize from zero. The last two functions tune glibc's
 * allocator.
 */
#include "platform/MemoryBudget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace platform {

MemoryBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The old bytes go back first; overwritten, they would stay counted in held_.
        giveBack();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Share::~Share() { giveBack(); }

void MemoryBudget::Share::giveBack() {
    if (budget_ && bytes_) budget_->giveBack(bytes_);
    bytes_ = 0;
}

bool MemoryBudget::Share::resize(size_t bytes, Deadline deadline) {
    if (!budget_) return bytes == 0;
    MemoryBudget& budget = *budget_;
    if (bytes > bytes_) {
        std::unique_lock lock(budget.mutex_);
        const size_t most =
            bytes <= budget.small_ ? budget.total_ : budget.total_ - budget.reserve_;
        // Refused at once, since no amount of freed room would let it fit.
        if (bytes > most) return false;
        if (!budget.fits(bytes_, bytes)) {
            ++budget.waiting_;
            const bool fitted = budget.changed_.wait_until(
                lock, deadline, [&] { return budget.fits(bytes_, bytes); });
            --budget.waiting_;
            if (!fitted) return false;
        }
        // Still under the lock that fits was checked with, so no other share can take the same
        // room in between.
        budget.held_ += bytes - bytes_;
        bytes_ = bytes;
        return true;
    }
    if (bytes < bytes_) budget.giveBack(bytes_ - bytes);
    bytes_ = bytes;
    return true;
}

MemoryBudget::MemoryBudget(size_t bytes, size_t reserveBytes, size_t smallShareBytes)
    : total_(bytes),
      reserve_(std::min(reserveBytes, bytes)),
      small_(std::min(smallShareBytes, bytes)) {}

std::optional<MemoryBudget::Share> MemoryBudget::claim(size_t bytes, Deadline deadline) {
    Share share(this);
    if (!share.resize(bytes, deadline)) return std::nullopt;
    return share;
}

// Takes off the share's own bytes, already counted in held_. With total 100, reserve 20, small 10
// and 75 held by others, growing to 10 fits (25 left) but growing to 30 does not (5 left).
bool MemoryBudget::fits(size_t from, size_t to) const {
    const size_t others = held_ - from;
    if (to <= small_) return to <= total_ - others;
    // A large share leaves the reserve to the small ones.
    return others + reserve_ <= total_ && to <= total_ - reserve_ - others;
}

void MemoryBudget::giveBack(size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    // Whoever waits may fit now.
    changed_.notify_all();
}

size_t MemoryBudget::heldBytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

size_t MemoryBudget::waitingClaims() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void returnFreeMemoryToSystem() { malloc_trim(0); }

void keepFreeMemoryReturnable() { mallopt(M_TRIM_THRESHOLD, 128 * 1024); }

}  // namespace platform
