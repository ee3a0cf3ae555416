// A notification server that a private bus starts on demand (tests):
//   wn_fake_notification_server LOGFILE
// serves org.freedesktop.Notifications on the bus that started it and
// appends one line per notification: summary, a tab, the body (newlines
// as "\n"). Ends after 30 s without a call.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "../FakeNotificationServer.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::connectToBus(
        QString::fromLocal8Bit(qgetenv("DBUS_STARTER_ADDRESS")), "starter");
    FakeNotificationServer server({"body"});
    QTimer idle;
    idle.setSingleShot(true);
    QObject::connect(&idle, &QTimer::timeout, &app, &QCoreApplication::quit);
    idle.start(30000);
    QString log = QString::fromLocal8Bit(argv[1]);
    server.onNotice = [&](const FakeNotificationServer::Notice& n) {
        QFile file(log);
        if (file.open(QIODevice::Append)) {
            QString body = n.body;
            file.write((n.summary + "\t" + body.replace("\n", "\\n") + "\n").toUtf8());
        }
        idle.start(30000);
    };
    if (!bus.isConnected() || !server.serveOn(bus)) {
        std::fprintf(stderr, "fake notification server: no bus\n");
        return 1;
    }
    return app.exec();
}
