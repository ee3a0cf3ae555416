// Dispatch queues: the main queue (drained by the running loop), serial
// queues with one thread each, and a global pool for blocking work.
//
// Every queue runs tasks in submission order on its own thread(s).
// `sync` onto the queue the caller is already running on runs the task
// inline: it never deadlocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

using Task = std::function<void()>;

class Queue {
  public:
    explicit Queue(std::string label) : label_(std::move(label)) {}
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const { return label_; }

    // Queues the task and returns at once. Safe from any thread.
    virtual void async(Task task) = 0;

    // Runs the task on this queue and waits for it. Runs inline when the
    // caller is on this queue already. An exception thrown by the task is
    // rethrown to the caller.
    void sync(const Task& task);

    // Runs the task on this queue after the delay (a timer thread queues it).
    void asyncAfter(std::chrono::milliseconds delay, Task task);

    // True when the calling thread is running a task of this queue.
    bool isCurrent() const;

    // The queue whose task the calling thread runs, or nullptr.
    static Queue* current();

  protected:
    // Sets the thread-local current queue while a task runs.
    class CurrentScope {
      public:
        explicit CurrentScope(Queue* q);
        ~CurrentScope();

      private:
        Queue* previous_;
    };
    virtual bool ownsCallingThread() const;
    // Runs a task of a background queue: an exception that escapes it (bad
    // data, memory exhausted) is logged with the queue's label and ends
    // that task only, never the process.
    void runBackgroundTask(const Task& task) const noexcept;

  private:
    std::string label_;
};

// A queue with one worker thread of its own; FIFO. The destructor drains
// what is queued, then joins the thread.
class SerialQueue final : public Queue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

    void async(Task task) override;

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// A pool that keeps serving while its tasks block (on the network, on a
// semaphore): a new thread is started whenever every thread is busy, up to
// a hard limit; idle threads end after a while.
class GlobalQueue final : public Queue {
  public:
    explicit GlobalQueue(std::string label, size_t maxThreads = 64);
    ~GlobalQueue() override;

    void async(Task task) override;

    // Blocks until every queued and running task has finished, the tasks
    // they queue included. Shutdown calls it once it has stopped queueing new
    // work, before freeing what the tasks use; tests call it before reading
    // their results. Any thread but this queue's own workers: there it would
    // wait for itself, so it throws std::logic_error.
    void waitIdle();

  protected:
    bool ownsCallingThread() const override;

  private:
    void worker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    size_t maxThreads_;
    size_t threads_ = 0;
    size_t idleThreads_ = 0;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread::id> threadIds_;
    std::condition_variable exited_;
};

// The main queue. Tasks run on whichever thread drains it: the run loop's
// (`RunLoop`), or Qt's event loop through the wake hook.
class MainQueue final : public Queue {
  public:
    MainQueue();

    void async(Task task) override;

    // Runs the tasks queued so far (not those they queue) on the calling
    // thread, which becomes the main thread. Returns the number run.
    size_t drain();

    // Blocks until a task is queued or the deadline passes.
    void waitForWork(std::chrono::steady_clock::time_point deadline);

    // Called (from any thread) after a task is queued; Qt installs one
    // that posts an event to its loop. The default wakes `waitForWork`.
    void setWakeHook(std::function<void()> hook);

    // Marks the calling thread as the main thread (done by the loop).
    void adoptCallingThread();
    bool isMainThread() const;

  protected:
    bool ownsCallingThread() const override;

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::function<void()> wakeHook_;
    std::thread::id mainThread_;
};

// The process-wide queues; created on first use, never freed.
MainQueue& mainQueue();
GlobalQueue& globalQueue();

// Shorthands.
inline void dispatchMain(Task t) { mainQueue().async(std::move(t)); }
inline void dispatchGlobal(Task t) { globalQueue().async(std::move(t)); }

}  // namespace platform
