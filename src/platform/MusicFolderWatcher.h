// The change watch of the music index: one inotify instance watching the
// folders the index walked, and a wake descriptor that ends a wait at once.
//
// Threads: owned by the index's worker state; `add`, `keepOnly` and `wait`
// belong to the worker thread, `wake` may be called from any thread while
// the watcher lives. The descriptors are closed when it is destroyed.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <unordered_map>

namespace platform {

class MusicFolderWatcher {
  public:
    MusicFolderWatcher() = default;
    ~MusicFolderWatcher();
    MusicFolderWatcher(const MusicFolderWatcher&) = delete;
    MusicFolderWatcher& operator=(const MusicFolderWatcher&) = delete;

    // Creates the inotify instance and the wake descriptor; false, with a
    // log line, when the kernel refuses one.
    bool open();

    // Watches the folder for created, deleted, moved, written and changed
    // entries. The watch descriptor, or -1 with errno set (ENOSPC: the
    // kernel's watch limit is reached).
    int add(const std::string& path);
    // Removes every watch whose descriptor is not in `kept`.
    void keepOnly(const std::set<int>& kept);

    enum class Wait { Stopped, TimedOut, Changed, Nothing };
    // Waits up to `timeoutMs` (negative: without end) for inotify events
    // and reads all that are queued. Stopped once `stopping` is set and the
    // wait was woken; Nothing: only events that need no walk (a watch
    // removed) came. A kernel queue overflow counts as a change.
    Wait wait(int timeoutMs, const std::atomic<bool>& stopping);
    // Ends the current or next `wait`.
    void wake();

  private:
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    std::unordered_map<int, std::string> watches_;  // wd -> folder path
};

}  // namespace platform
