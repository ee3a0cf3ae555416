// Looks at and reads the candidate files of one walk of the music index
// on a bounded set of threads while the walk goes on: each file is stat'ed,
// looked up among the files the previous walk read (`Known`) and, when new
// or changed, read (MusicTagReader::readItem). Each file queued gets a
// ticket; the walk takes the outcomes back by ticket, so it uses them in
// the order it found the files whatever order the threads finished in.
//
// Threads: `queue` and `take` belong to one thread (the index's worker);
// the pool's own threads only read files. The destructor stops them (files
// not started are not read) and waits for them. With one thread, or when
// no thread can be started, `queue` reads the file itself.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class MusicTagReadPool {
  public:
    // What a file's stat shows of it; a change in any of them means the
    // file may have changed.
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Outcome {
        std::string path;
        // False when the file was gone, or no longer a regular file, by
        // the time it was looked at: nothing else is set.
        bool found = false;
        Identity identity;
        // Unchanged since the previous walk: its item from then (null: not
        // audio); `item` is not set.
        bool known = false;
        std::shared_ptr<const nlohmann::json> knownItem;
        // Else what MusicTagReader::readItem gave.
        std::optional<nlohmann::json> item;
        std::string skipped;
        int error = 0;  // errno after the read, for a file that could not be opened
    };
    // Called on the reading threads (at the same time): whether the file,
    // as it is now, was read by the previous walk; then `item` is set to
    // what that walk found (null: not audio).
    using Known = std::function<bool(const std::string& path, const Identity& identity,
                                     std::shared_ptr<const nlohmann::json>& item)>;

    // At most `threads` threads read (0 counts as 1); they start as files
    // are queued.
    MusicTagReadPool(size_t threads, Known known);
    ~MusicTagReadPool();
    MusicTagReadPool(const MusicTagReadPool&) = delete;
    MusicTagReadPool& operator=(const MusicTagReadPool&) = delete;

    // Queues the file; the ticket is the number of files queued before it.
    size_t queue(std::string path);
    // Waits until the file of `ticket` is read and hands its outcome over
    // (once). Throws std::logic_error for a ticket never given out.
    Outcome take(size_t ticket);

    // The number of reading threads for `requested` (0: one per processor,
    // at most eight).
    static size_t threadCount(size_t requested);

  private:
    struct Job {
        std::string path;
        Outcome outcome;
        bool done = false;
    };
    Outcome read(std::string path) const;
    void work();

    const size_t maxThreads_;
    const Known known_;
    std::mutex mutex_;
    std::condition_variable queued_;  // a job was queued, or the pool stops
    std::condition_variable done_;    // a job was read
    std::deque<Job> jobs_;            // guarded by mutex_; never moved once queued
    size_t nextJob_ = 0;              // guarded by mutex_: the first job no thread took
    size_t idle_ = 0;                 // guarded by mutex_: threads waiting for a job
    bool waiting_ = false;            // guarded by mutex_: `take` waits for a job
    bool stopping_ = false;           // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace platform
