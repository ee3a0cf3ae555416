// The machine's sleep as logind announces it, on a private bus: only the
// owner of logind's name is heard, and only the going to sleep.
#include "ui/WNSleepWatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusMessage>

#include "PrivateSessionBus.h"
#include "UiHarness.h"

namespace {

QDBusMessage prepareForSleep(bool starting) {
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    signal << starting;
    return signal;
}

// A round trip to the bus daemon: what the connection sent before has been
// routed once it returns.
void flush(QDBusConnection& connection) {
    connection.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId"));
}

TEST(WNSleepWatcher, OnlyLogindsGoingToSleepIsHeard) {
    PrivateSessionBus bus;
    if (!bus.isRunning()) GTEST_SKIP() << "dbus-daemon is missing";
    QDBusConnection logind = bus.connect("logind");
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    QDBusConnection other = bus.connect("other");
    QDBusConnection mine = bus.connect("mine");

    int sleeps = 0;
    WNSleepWatcher watcher([&] { ++sleeps; });
    ASSERT_TRUE(watcher.watch(mine));

    // Another client of the bus sends the same signal: not heard.
    ASSERT_TRUE(other.send(prepareForSleep(true)));
    flush(other);
    // The wake-up is not a sleep.
    ASSERT_TRUE(logind.send(prepareForSleep(false)));
    ASSERT_TRUE(logind.send(prepareForSleep(true)));
    flush(logind);
    ASSERT_TRUE(UiHarness::runQtUntil([&] { return sleeps > 0; }));
    // Everything sent before has arrived by now (the daemon keeps order).
    QCoreApplication::processEvents();
    EXPECT_EQ(sleeps, 1);

    WNSleepWatcher unconnected([&] { ++sleeps; });
    EXPECT_FALSE(unconnected.watch(QDBusConnection("no such connection")));
}

}  // namespace
