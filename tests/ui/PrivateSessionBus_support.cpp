/*
 * Writes a bus configuration and service files into a temporary directory, starts dbus-daemon with
 * them and reads the address it prints. A failed step leaves the address empty, which isRunning()
 * reports, so ask it before connect(). The destructor drops the named connections before it stops
 * the daemon.
 */
#include <QDir>
#include <QFile>
#include <QTextStream>

#include "PrivateSessionBus.h"

namespace {

// Counts across all buses, because Qt keeps connections by name for the whole process.
int nextBusNumber = 0;

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::vector<Activatable>& services) {
    QString serviceDir = dir_.filePath("services");
    QDir().mkpath(serviceDir);
    for (const auto& s : services) {
        QFile file(serviceDir + "/" + s.name + ".service");
        if (!file.open(QIODevice::WriteOnly)) return;
        QTextStream(&file) << "[D-BUS Service]\nName=" << s.name << "\nExec=" << s.exec << "\n";
    }
    QFile config(dir_.filePath("session.conf"));
    if (!config.open(QIODevice::WriteOnly)) return;
    QTextStream(&config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>\n"
        << "<listen>unix:dir=" << dir_.path() << "</listen>\n"
        << "<servicedir>" << serviceDir << "</servicedir>\n"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // Flushes the text to disk before the daemon reads it.
    config.close();
    // --nofork keeps the daemon as the direct child, so terminate() reaches it.
    daemon_.start("dbus-daemon",
                  {"--nofork", "--print-address=1", "--config-file=" + config.fileName()});
    if (!daemon_.waitForStarted(5000)) return;
    // Output may arrive in pieces; the loop ends at a whole line, a timeout or the daemon's exit.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() {
    for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
    if (daemon_.state() != QProcess::NotRunning) {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
}

QDBusConnection PrivateSessionBus::connect(const QString& name) {
    QString unique = QString("%1-%2").arg(name).arg(++nextBusNumber);
    connections_ << unique;
    return QDBusConnection::connectToBus(address_, unique);
}
