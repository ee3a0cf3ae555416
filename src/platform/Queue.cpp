/*
 * Runs tasks in three ways: one after another on a thread of the queue's own, on a pool that grows
 * and shrinks with the load, or on whichever thread drains the main queue. Work enters through
 * async(), on which sync() and asyncAfter() are built. A thread-local pointer tells which queue
 * the running code belongs to. Each queue's mutex guards its task list and is released while a
 * task runs.
 */
#include "platform/Queue.h"

#include <exception>
#include <future>
#include <stdexcept>

#include "platform/SystemLog.h"
#include "platform/TimerThread.h"

namespace platform {

namespace {
thread_local Queue* tCurrentQueue = nullptr;
}

Queue::CurrentScope::CurrentScope(Queue* q) : previous_(tCurrentQueue) { tCurrentQueue = q; }
Queue::CurrentScope::~CurrentScope() { tCurrentQueue = previous_; }

Queue* Queue::current() { return tCurrentQueue; }

bool Queue::ownsCallingThread() const { return tCurrentQueue == this; }

bool Queue::isCurrent() const { return ownsCallingThread(); }

void Queue::runBackgroundTask(const Task& task) const noexcept {
    const char* what = nullptr;
    try {
        task();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of unknown type";
    }
    // Logging allocates; when memory is still short the line is lost, the
    // process goes on all the same.
    try {
        systemLogf("a task of the queue %s failed: %s", label_.c_str(), what);
    } catch (...) {
    }
}

void Queue::sync(const Task& task) {
    // On a serial queue the task would stand behind the one that is waiting for it, so it runs in
    // place.
    if (ownsCallingThread()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The references stay valid because get() below blocks until the task has ended. An exception
    // travels through the promise to the caller instead of ending in the log.
    async([&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void Queue::asyncAfter(std::chrono::milliseconds delay, Task task) {
    // The queue is captured as a plain pointer, so it must still exist when the time comes.
    TimerThread::shared().schedule(
        std::chrono::steady_clock::now() + delay,
        [this, task = std::move(task)]() mutable { async(std::move(task)); });
}

// ---- SerialQueue ----

SerialQueue::SerialQueue(std::string label) : Queue(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep. Tasks already queued still run before the thread ends.
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // destroyed by its own last task
        } else {
            thread_.join();
        }
    }
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    CurrentScope scope(this);
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping and drained
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        runBackgroundTask(task);
    }
}

// ---- GlobalQueue ----

GlobalQueue::GlobalQueue(std::string label, size_t maxThreads)
    : Queue(std::move(label)), maxThreads_(maxThreads) {}

GlobalQueue::~GlobalQueue() {
    std::unique_lock lock(mutex_);
    // Workers look at stopping_ only when the list is empty, so queued tasks still run. Detached
    // threads cannot be joined; the count tells when the last one has left.
    stopping_ = true;
    wake_.notify_all();
    exited_.wait(lock, [this] { return threads_ == 0; });
}

bool GlobalQueue::ownsCallingThread() const { return Queue::current() == this; }

void GlobalQueue::async(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A worker that was woken but has not taken its task yet still counts as idle, so the whole
    // list is compared. With one idle worker, a first task gives 1 >= 1 and wakes it; a second one
    // right after gives 1 < 2 and starts a thread, unless the limit is reached.
    if (idleThreads_ >= tasks_.size() || threads_ >= maxThreads_) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker(); }).detach();
}

void GlobalQueue::worker() {
    CurrentScope scope(this);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idleThreads_;
            bool woke = wake_.wait_for(lock, std::chrono::seconds(10),
                                       [this] { return stopping_ || !tasks_.empty(); });
            --idleThreads_;
            if (!woke) break;  // idle for long: let the thread end
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        runBackgroundTask(task);
        // Frees what the task captured while the lock is off, since a destructor may queue more
        // work, and before waitIdle() can return.
        task = nullptr;
        lock.lock();
        --running_;
        if (running_ == 0 && tasks_.empty()) idle_.notify_all();
    }
    --threads_;
    exited_.notify_all();
}

void GlobalQueue::waitIdle() {
    // The calling task counts in running_, which could then never reach 0.
    if (ownsCallingThread()) throw std::logic_error("waitIdle called from a task of " + label());
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0 && tasks_.empty(); });
}

// ---- MainQueue ----

MainQueue::MainQueue() : Queue("com.wavenest.main"), mainThread_(std::this_thread::get_id()) {}

void MainQueue::async(Task task) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // Copied under the lock and called after it, so the hook may use the queue itself.
        hook = wakeHook_;
    }
    wake_.notify_all();
    if (hook) hook();
}

size_t MainQueue::drain() {
    adoptCallingThread();
    CurrentScope scope(this);
    // Only what is queued now: a stream of new tasks must not keep the loop
    // from looking at its stop request or its deadline.
    std::deque<Task> batch;
    {
        std::lock_guard lock(mutex_);
        // With three tasks queued and the second adding a fourth, this call runs three and returns
        // 3; the fourth waits for the next call.
        batch.swap(tasks_);
    }
    size_t count = 0;
    while (!batch.empty()) {
        Task task = std::move(batch.front());
        batch.pop_front();
        task();
        ++count;
    }
    return count;
}

void MainQueue::waitForWork(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [this] { return !tasks_.empty(); });
}

void MainQueue::setWakeHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    wakeHook_ = std::move(hook);
}

void MainQueue::adoptCallingThread() {
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
}

bool MainQueue::isMainThread() const {
    std::lock_guard lock(mutex_);
    return mainThread_ == std::this_thread::get_id();
}

// Goes by the thread id rather than the current queue, so sync() from the main thread runs in
// place outside drain() too.
bool MainQueue::ownsCallingThread() const { return isMainThread(); }

MainQueue& mainQueue() {
    static MainQueue* q = new MainQueue();  // never freed: outlives every user
    return *q;
}

GlobalQueue& globalQueue() {
    static GlobalQueue* q = new GlobalQueue("com.wavenest.global");
    return *q;
}

}  // namespace platform

namespace platform {
namespace {
// The process's first thread is the main thread until a loop adopts another.
const bool kMainQueueCreatedAtStart = (mainQueue(), true);
}  // namespace
}  // namespace platform
