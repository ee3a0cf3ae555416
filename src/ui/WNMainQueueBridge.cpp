#include "ui/WNMainQueueBridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>

#include "platform/Queue.h"

namespace WNMainQueueBridge {
namespace {
std::atomic<bool> drainPending{false};

void drainOnce() {
    // Cleared first: a task queued while these run posts a new call.
    drainPending.store(false);
    platform::mainQueue().drain();
}
}  // namespace

void install() {
    platform::mainQueue().adoptCallingThread();
    platform::mainQueue().setWakeHook([] {
        if (drainPending.exchange(true)) return;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            drainPending.store(false);
            return;
        }
        QMetaObject::invokeMethod(app, &drainOnce, Qt::QueuedConnection);
    });
    // Work queued before the hook existed.
    drainPending.store(true);
    QMetaObject::invokeMethod(QCoreApplication::instance(), &drainOnce, Qt::QueuedConnection);
}

void remove() { platform::mainQueue().setWakeHook(nullptr); }

}  // namespace WNMainQueueBridge
