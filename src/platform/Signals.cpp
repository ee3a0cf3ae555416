#include "platform/Signals.h"

#include <csignal>
#include <thread>

#include "platform/Queue.h"

namespace platform {

void handleTerminationSignals(std::function<void(int)> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler = std::move(handler)] {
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
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            mainQueue().async(handler);
        }
    }).detach();
}

}  // namespace platform
