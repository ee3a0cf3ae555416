#include "platform/Signals.h"

#include <csignal>
#include <thread>

#include "platform/Queue.h"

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
// Blocks `signals` in the calling thread and starts a thread that queues
// `handler` on the main queue for each one that arrives.
void waitForSignals(std::initializer_list<int> signals, std::function<void(int)> handler) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        blockHandledSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            mainQueue().async([handler, sig] { handler(sig); });
        }
    }).detach();
}
}  // namespace

void handleTerminationSignals(std::function<void(int)> handler) {
    waitForSignals({SIGINT, SIGTERM}, std::move(handler));
}

void handleHangUpSignal(std::function<void()> handler) {
    waitForSignals({SIGHUP}, [handler = std::move(handler)](int) { handler(); });
}

}  // namespace platform
