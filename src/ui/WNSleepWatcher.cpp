/*
 * Passes logind's sleep signal on to a callback. The constructor only stores the callback; nothing
 * arrives until watch has connected prepareForSleep to the bus, and a failed watch leaves the
 * object idle.
 */
#include "ui/WNSleepWatcher.h"

#include "platform/SystemLog.h"

namespace {

const char* const kLogindService = "org.freedesktop.login1";
const char* const kLogindPath = "/org/freedesktop/login1";
const char* const kLogindManager = "org.freedesktop.login1.Manager";

}  // namespace

WNSleepWatcher::WNSleepWatcher(std::function<void()> willSleep, QObject* parent)
    : QObject(parent), willSleep_(std::move(willSleep)) {}

bool WNSleepWatcher::watch(const QDBusConnection& bus) {
    if (!bus.isConnected()) {
        platform::systemLog("no system bus: the machine's sleep goes unseen");
        return false;
    }
    // With the service named, Qt delivers the signal only when its sender
    // owns that name.
    QDBusConnection connection(bus);
    // Matched by name at run time through SLOT, so the slot's name and bool parameter must agree
    // with this text and the signal.
    if (!connection.connect(kLogindService, kLogindPath, kLogindManager, "PrepareForSleep", this,
                            SLOT(prepareForSleep(bool)))) {
        platform::systemLog("cannot listen for the machine's sleep");
        return false;
    }
    return true;
}

void WNSleepWatcher::prepareForSleep(bool starting) {
    if (!starting) return;
    platform::systemLog("the machine is going to sleep: pausing the player");
    // An empty callback is allowed; calling it would throw std::bad_function_call.
    if (willSleep_) willSleep_();
}
