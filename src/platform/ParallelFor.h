// Work split over several threads: the calling thread and a few tasks of
// the global queue share the indexes of a range, a chunk at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

// Runs work(begin, end) over consecutive chunks of [0, count) (each at most
// `chunk` long, chunk > 0) and returns once every chunk has run. The calling
// thread takes chunks itself, so the call finishes even when the global
// queue starts none of its helpers (at most `helpers` of them, fewer for a
// short range or a machine with few cores). Chunks run in no set order, on
// any of those threads: `work` must be safe to run concurrently for
// different chunks. An exception thrown by `work` is rethrown here (the
// first one) once the other running chunks have finished; chunks not yet
// taken then do not run. Any thread; a task of the global queue may call it.
void parallelFor(size_t count, size_t chunk, size_t helpers,
                 const std::function<void(size_t begin, size_t end)>& work);

// parallelFor started on a task of the global queue, so that the caller
// can do other work meanwhile. wait() returns once it has run and rethrows
// its failure; when no thread of the global queue has started it by then,
// wait() runs it on the calling thread (so it never waits for a busy global
// queue). The destructor waits too: `work` may use what the caller holds.
// Owned and waited for by one thread.
class BackgroundParallelFor {
  public:
    BackgroundParallelFor(size_t count, size_t chunk, size_t helpers,
                          std::function<void(size_t begin, size_t end)> work);
    ~BackgroundParallelFor();
    BackgroundParallelFor(const BackgroundParallelFor&) = delete;
    BackgroundParallelFor& operator=(const BackgroundParallelFor&) = delete;

    void wait();

  private:
    struct Run;
    std::shared_ptr<Run> run_;
    bool waited_ = false;
};

}  // namespace platform
