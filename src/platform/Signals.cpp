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
            mainQueue().async([handler, sig] { handler(sig); });
        }
    }).detach();
}

void handleHangUpSignal(std::function<void()> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
        blockHandledSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            mainQueue().async(handler);
        }
    }).detach();
}

}  // namespace platform
