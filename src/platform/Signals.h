// Termination signals as main-queue events.
#pragma once

#include <chrono>
#include <functional>

namespace platform {

// How long a termination signal's handler may wait for the main queue.
inline constexpr std::chrono::seconds kTerminationGrace{3};

// Blocks SIGINT and SIGTERM in the calling thread (call it in main before
// any other thread starts, so every thread inherits the mask) and starts a
// thread that waits for them and queues `handler` on the main queue. When
// the main queue has not begun the handler within kTerminationGrace (the
// start has not reached the main loop, or the loop is held), a line is
// logged and the signal ends the process as it would without a handler:
// the signal ends the process within seconds at any moment.
void handleTerminationSignals(std::function<void(int signal)> handler);

// The same for SIGHUP (a daemon's "read your settings again"): blocked in
// the calling thread (call it in main before any other thread starts) and
// `handler` queued on the main queue for each one.
void handleHangUpSignal(std::function<void()> handler);

}  // namespace platform
