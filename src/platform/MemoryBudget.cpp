#include "platform/MemoryBudget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace platform {

MemoryBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        giveBack();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Share::~Share() { giveBack(); }

void MemoryBudget::Share::giveBack() {
    if (budget_) budget_->giveBack(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

MemoryBudget::Share MemoryBudget::claim(size_t bytes) {
    bytes = std::min(bytes, total_);
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    changed_.wait(lock, [&] { return ticket == servingTicket_ && bytes <= total_ - held_; });
    ++servingTicket_;
    held_ += bytes;
    // The next in line may fit beside this one.
    changed_.notify_all();
    return Share(this, bytes);
}

size_t MemoryBudget::heldBytes() const {
    std::lock_guard lock(mutex_);
    return held_;
}

size_t MemoryBudget::waitingClaims() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(nextTicket_ - servingTicket_);
}

void MemoryBudget::giveBack(size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    changed_.notify_all();
}

void returnFreeMemoryToSystem() { malloc_trim(0); }

void keepFreeMemoryReturnable() { mallopt(M_TRIM_THRESHOLD, 128 * 1024); }

}  // namespace platform
