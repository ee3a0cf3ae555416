#include "platform/ParallelFor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/Queue.h"

namespace platform {

namespace {

// Shared by the caller and its helpers; a helper that starts after the
// caller returned finds no chunk left and touches nothing else.
struct Shared {
    size_t count;
    size_t chunk;
    const std::function<void(size_t, size_t)>* work;
    std::atomic<size_t> next{0};

    std::mutex mutex;
    std::condition_variable idle;
    size_t running = 0;        // guarded by mutex: helpers inside the loop
    std::exception_ptr error;  // guarded by mutex: the first failure

    // Takes and runs chunks until none is left or one failed.
    void runChunks() {
        for (;;) {
            size_t begin = next.fetch_add(chunk);
            if (begin >= count) return;
            try {
                (*work)(begin, std::min(count, begin + chunk));
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                next.store(count);  // no further chunks
                return;
            }
        }
    }
};

}  // namespace

void parallelFor(size_t count, size_t chunk, size_t helpers,
                 const std::function<void(size_t begin, size_t end)>& work) {
    if (chunk == 0) throw std::logic_error("Invalid parameter not satisfying: chunk > 0");
    if (count == 0) return;
    const size_t chunks = (count + chunk - 1) / chunk;
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    helpers = std::min({helpers, chunks - 1, cores - 1});
    if (helpers == 0) {
        for (size_t begin = 0; begin < count; begin += chunk)
            work(begin, std::min(count, begin + chunk));
        return;
    }
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    shared->chunk = chunk;
    shared->work = &work;
    for (size_t i = 0; i < helpers; ++i) {
        globalQueue().async([shared] {
            {
                std::lock_guard lock(shared->mutex);
                // Registered under the lock while chunks are left, so the
                // caller waits for this helper before it returns.
                if (shared->next.load() >= shared->count) return;
                ++shared->running;
            }
            shared->runChunks();
            std::lock_guard lock(shared->mutex);
            if (--shared->running == 0) shared->idle.notify_all();
        });
    }
    shared->runChunks();
    std::unique_lock lock(shared->mutex);
    shared->idle.wait(lock, [&] { return shared->running == 0; });
    if (shared->error) std::rethrow_exception(shared->error);
}

// Shared by the owner and the global-queue task; whichever claims it first
// runs the loop, the other finds it claimed.
struct BackgroundParallelFor::Run {
    size_t count;
    size_t chunk;
    size_t helpers;
    std::function<void(size_t, size_t)> work;
    std::atomic<bool> claimed{false};

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;         // guarded by mutex
    std::exception_ptr error;  // guarded by mutex

    void runIfUnclaimed() {
        if (claimed.exchange(true)) return;
        std::exception_ptr failure;
        try {
            parallelFor(count, chunk, helpers, work);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex);
        done = true;
        error = failure;
        finished.notify_all();
    }
};

BackgroundParallelFor::BackgroundParallelFor(size_t count, size_t chunk, size_t helpers,
                                             std::function<void(size_t begin, size_t end)> work)
    : run_(std::make_shared<Run>()) {
    if (chunk == 0) throw std::logic_error("Invalid parameter not satisfying: chunk > 0");
    run_->count = count;
    run_->chunk = chunk;
    // The global task itself takes chunks: one helper fewer.
    run_->helpers = helpers > 0 ? helpers - 1 : 0;
    run_->work = std::move(work);
    globalQueue().async([run = run_] { run->runIfUnclaimed(); });
}

BackgroundParallelFor::~BackgroundParallelFor() {
    if (waited_) return;
    try {
        wait();
    } catch (...) {
        // Failures are the business of wait(); destruction only finishes.
    }
}

void BackgroundParallelFor::wait() {
    waited_ = true;
    run_->runIfUnclaimed();  // nothing when the global task has it
    std::unique_lock lock(run_->mutex);
    run_->finished.wait(lock, [&] { return run_->done; });
    if (run_->error) std::rethrow_exception(run_->error);
}

}  // namespace platform
