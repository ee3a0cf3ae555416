#include "platform/Signals.h"

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Queue.h"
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

namespace {

// Set by the main queue when it takes a quit request.
struct Taken {
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;

    void set() {
        std::lock_guard lock(mutex);
        taken = true;
        changed.notify_all();
    }
    bool waitFor(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return taken; });
    }
};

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

}  // namespace

void handleTerminationSignals(std::function<void(int)> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        blockHandledSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            auto taken = std::make_shared<Taken>();
            mainQueue().async([handler, sig, taken] {
                taken->set();
                handler(sig);
            });
            // No main loop takes it: the start has not reached its loop
            // (a display server that stopped answering holds Qt, a start
            // step waits) or the main queue is held.
            if (!taken->waitFor(kTerminationGrace)) {
                systemLogf("signal %d not taken by the main queue within %lld seconds; ending", sig,
                           static_cast<long long>(kTerminationGrace.count()));
                endBySignal(sig);
            }
        }
    }).detach();
}

void handleHangUpSignal(std::function<void()> handler) {
    waitForSignals({SIGHUP}, [handler = std::move(handler)](int) { handler(); });
}

}  // namespace platform
