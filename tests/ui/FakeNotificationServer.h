// A stand-in for the desktop's notification server: serves
// org.freedesktop.Notifications on a connection, answers its capabilities
// and records every Notify call. Used in-process by the tests and by the
// server program that a private bus starts on demand.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <vector>

class FakeNotificationServer : public QDBusVirtualObject {
  public:
    struct Notice {
        QString appName;
        uint replacesID = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };

    explicit FakeNotificationServer(QStringList capabilities)
        : capabilities_(std::move(capabilities)) {}

    // Takes the name and serves the object on `connection`.
    bool serveOn(QDBusConnection connection) {
        // The object first: calls may arrive as soon as the name is owned.
        return connection.registerVirtualObject("/org/freedesktop/Notifications", this) &&
               connection.registerService("org.freedesktop.Notifications");
    }

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.Notifications") return false;
        QDBusMessage reply;
        if (message.member() == "GetCapabilities") {
            reply = message.createReply(QVariant(capabilities_));
        } else if (message.member() == "GetServerInformation") {
            reply = message.createReply(QVariantList{"fake", "wavenest tests", "1", "1.2"});
        } else if (message.member() == "Notify" && message.signature() == "susssasa{sv}i") {
            const auto a = message.arguments();
            Notice n;
            n.appName = a[0].toString();
            n.replacesID = a[1].toUInt();
            n.icon = a[2].toString();
            n.summary = a[3].toString();
            n.body = a[4].toString();
            n.actions = a[5].toStringList();
            n.hints = qdbus_cast<QVariantMap>(a[6]);
            n.timeout = a[7].toInt();
            notices.push_back(n);
            if (onNotice) onNotice(n);
            reply = message.createReply(QVariant(uint(notices.size())));
        } else {
            reply = message.createErrorReply(QDBusError::UnknownMethod, message.member());
        }
        return connection.send(reply);
    }

    std::vector<Notice> notices;
    std::function<void(const Notice&)> onNotice;

  private:
    QStringList capabilities_;
};
