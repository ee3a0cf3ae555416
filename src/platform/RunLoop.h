// The main run loop for runs without Qt (--no-window and tests): drains the
// main queue on the calling thread until stopped.
#pragma once

#include <chrono>
#include <functional>

namespace platform {

// Runs until `stopMainLoop` is called (from any thread).
void runMainLoop();

// Asks the running loop to return once the tasks it has taken are done.
void stopMainLoop();

// Runs the loop until the condition holds (checked after every task and at
// least every 10 ms) or the time-out passes. True when the condition held.
bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Runs the loop for the given time.
void runMainLoopFor(std::chrono::milliseconds duration);

}  // namespace platform
