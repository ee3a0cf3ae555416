// Tells when the machine is about to sleep: logind's "PrepareForSleep"
// signal with true, taken only from the owner of "org.freedesktop.login1"
// on the bus given (the system bus in the program), so that no other client
// of the bus can pause the player. The wake-up (false) is ignored.
//
// GUI thread only; the callback runs there.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>

class WNSleepWatcher : public QObject {
    Q_OBJECT
  public:
    explicit WNSleepWatcher(std::function<void()> willSleep, QObject* parent = nullptr);

    // Starts listening on `bus`. False (logged) when the bus is not
    // connected or refuses the match; the machine's sleep then goes unseen.
    bool watch(const QDBusConnection& bus);

  private slots:
    void prepareForSleep(bool starting);

  private:
    std::function<void()> willSleep_;
};
