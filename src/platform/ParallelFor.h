// Work split over several threads: the calling thread and a few tasks of
// the global queue share the indexes of a range, a chunk at a time.
#pragma once

#include <cstddef>
#include <functional>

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

}  // namespace platform
