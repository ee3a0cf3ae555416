#include "platform/Signals.h"

#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "platform/Queue.h"
#include "platform/Semaphore.h"
#include "platform/SystemLog.h"

namespace platform {

namespace {
// Every signal handled here stays blocked in the waiting threads, so each
// one reaches only the thread that waits for it, never a default action.
void blockHandledSignals() {
    sigset_t all;
    sigemptyset(&all);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}
}  // namespace

namespace {

// Ends the process as `sig` would have without a handler.
[[noreturn]] void endBySignal(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    _exit(128 + sig);
}

// Blocks `signals` in the calling thread and starts a thread that queues
// `handler` on the main queue for each one that arrives. With `grace`, a
// signal that the main queue has not taken by then ends the process.
void waitForSignals(std::initializer_list<int> signals, std::function<void(int)> handler,
                    std::optional<std::chrono::seconds> grace = std::nullopt) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler), grace] {
        blockHandledSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            auto taken = std::make_shared<Semaphore>();
            mainQueue().async([handler, sig, taken] {
                taken->signal();
                handler(sig);
            });
            // No main loop takes it: the start has not reached its loop
            // (a display server that stopped answering holds Qt, a start
            // step waits) or the main queue is held.
            if (grace && !taken->waitFor(*grace)) {
                systemLogf("signal %d not taken by the main queue within %lld seconds; ending", sig,
                           static_cast<long long>(grace->count()));
                endBySignal(sig);
            }
        }
    }).detach();
}

}  // namespace

void handleTerminationSignals(std::function<void(int)> handler) {
    waitForSignals({SIGINT, SIGTERM}, std::move(handler), kTerminationGrace);
}

void handleHangUpSignal(std::function<void()> handler) {
    waitForSignals({SIGHUP}, [handler = std::move(handler)](int) { handler(); });
}

}  // namespace platform
