// Termination signals as main-queue events.
#pragma once

#include <functional>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread (call it in main before
// any other thread starts, so every thread inherits the mask) and starts a
// thread that waits for them and queues `handler` on the main queue.
void handleTerminationSignals(std::function<void(int signal)> handler);

// The same for SIGHUP (a daemon's "read your settings again"): blocked in
// the calling thread (call it in main before any other thread starts) and
// `handler` queued on the main queue for each one.
void handleHangUpSignal(std::function<void()> handler);

}  // namespace platform
