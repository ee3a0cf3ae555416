/*
 * Spreads file reading over worker threads started on demand and gives the results back by ticket.
 * A ticket is an index into `jobs_`: `queue` appends a job, a worker in `work` claims the one at
 * `nextJob_`, runs `read` with the mutex released and stores the outcome, and `take` sleeps until
 * that job is done. `idle_` and `waiting_` let either side skip a wake-up nobody needs.
 */
#include "platform/MusicTagReadPool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/MusicTagReader.h"

namespace platform {

namespace {

constexpr size_t kMaxThreads = 8;
// Waiting threads are woken once this many files wait (or the walk waits
// for one), not for each file.
constexpr size_t kWakeBatch = 16;

}  // namespace

size_t MusicTagReadPool::threadCount(size_t requested) {
    if (requested != 0) return requested;
    size_t cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell, which the clamp raises to 1; 64 cores
    // come down to 8. An explicit request is not capped.
    return std::clamp<size_t>(cores, 1, kMaxThreads);
}

MusicTagReadPool::MusicTagReadPool(size_t threads, Known known)
    : maxThreads_(std::max<size_t>(threads, 1)), known_(std::move(known)) {}

MusicTagReadPool::~MusicTagReadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_) t.join();
}

MusicTagReadPool::Outcome MusicTagReadPool::read(std::string path) const {
    Outcome outcome;
    outcome.path = std::move(path);
    struct stat st;
    // Gone, or raced away, since the walk listed it: skipped silently.
    if (stat(outcome.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return outcome;
    outcome.found = true;
    outcome.identity = {st.st_dev, st.st_ino, st.st_size,
                        int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (known_ && known_(outcome.path, outcome.identity, outcome.knownItem)) {
        outcome.known = true;
        return outcome;
    }
    errno = 0;
    outcome.item = MusicTagReader::readItem(outcome.path, outcome.skipped);
    outcome.error = errno;
    return outcome;
}

size_t MusicTagReadPool::queue(std::string path) {
    std::unique_lock lock(mutex_);
    size_t ticket = jobs_.size();
    Job& job = jobs_.emplace_back();
    job.path = std::move(path);
    if (maxThreads_ > 1 && idle_ == 0 && threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads read; with none, this thread reads below.
        }
    }
    if (threads_.empty()) {
        // Claims the job just appended, so a thread that a later call manages to start begins
        // after it.
        ++nextJob_;
        lock.unlock();
        Outcome outcome = read(std::move(job.path));
        lock.lock();
        job.outcome = std::move(outcome);
        job.done = true;
        return ticket;
    }
    // With 40 jobs queued and 24 claimed, 16 wait and the sleepers are woken; at 15 they sleep on.
    bool wake = idle_ > 0 && jobs_.size() - nextJob_ >= kWakeBatch;
    lock.unlock();
    if (wake) queued_.notify_all();
    return ticket;
}

MusicTagReadPool::Outcome MusicTagReadPool::take(size_t ticket) {
    std::unique_lock lock(mutex_);
    if (ticket >= jobs_.size()) throw std::logic_error("MusicTagReadPool::take: unknown ticket");
    Job& job = jobs_[ticket];
    // Fewer than kWakeBatch waiting jobs may have woken nobody, so without this the wait below
    // might never end.
    if (!job.done && idle_ > 0) queued_.notify_all();
    waiting_ = true;
    done_.wait(lock, [&] { return job.done; });
    waiting_ = false;
    return std::move(job.outcome);
}

void MusicTagReadPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(lock, [&] { return stopping_ || nextJob_ < jobs_.size(); });
        --idle_;
        if (stopping_) return;
        // Claimed under the lock, so no two threads get the same job. The reference stays valid
        // while unlocked because appending to a deque does not move its elements.
        Job& job = jobs_[nextJob_++];
        lock.unlock();
        Outcome outcome = read(std::move(job.path));
        lock.lock();
        job.outcome = std::move(outcome);
        job.done = true;
        if (waiting_) done_.notify_one();
    }
}

}  // namespace platform
