// A private D-Bus session daemon for one test: its own address, optional
// service files for servers started on demand, and named connections to it
// (never the process's session bus, which Qt keeps for the whole run).
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateSessionBus {
  public:
    // `activatable`: a service name and the command line that serves it,
    // written as a service file the daemon starts on the first call.
    struct Activatable {
        QString name;
        QString exec;
    };
    explicit PrivateSessionBus(const std::vector<Activatable>& services = {});
    ~PrivateSessionBus();

    bool isRunning() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }
    // A new connection to the daemon under a name unique to this bus.
    QDBusConnection connect(const QString& name);

  private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    QStringList connections_;
};
