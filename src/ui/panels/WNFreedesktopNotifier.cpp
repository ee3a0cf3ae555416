/*
 * Talks to the desktop's notification server over D-Bus. isServiceRunning() asks the bus daemon
 * with blocking calls and, on success, starts askCapabilities(), whose answer arrives later
 * through the event loop and settles how post() treats the body. Until then bodyMarkup_ keeps its
 * initial true. Each asynchronous call has a watcher that is a child of this object and deletes
 * itself after its answer.
 */
#include "ui/panels/WNFreedesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "OrvelDB/QXKit/QXLogger.h"
#include "platform/SystemLog.h"

namespace {

constexpr int kBusTimeoutMs = 2000;
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A call to the bus itself, answered by the daemon (never by this process).
QDBusMessage busCall(const char* method) {
    return QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", method);
}

}  // namespace

WNFreedesktopNotifier::WNFreedesktopNotifier(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {}

// The ellipsis counts towards the limit: a text of 300 becomes its first 255 characters plus "…",
// 256 in all. Lengths are in UTF-16 units, as QString counts them.
QString WNFreedesktopNotifier::capped(const QString& text) {
    if (text.size() <= kMaximumTextLength) return text;
    return text.left(kMaximumTextLength - 1) + QString::fromUtf8("\xe2\x80\xa6");
}

bool WNFreedesktopNotifier::isServiceRunning() {
    if (!connection_.isConnected()) return false;
    QDBusMessage owner = busCall("NameHasOwner");
    owner << QString(kServiceName);
    QDBusMessage reply = connection_.call(owner, QDBus::Block, kBusTimeoutMs);
    // An error or timeout gives a reply of another type, which counts as not running. The empty
    // check must precede first(), which needs at least one argument.
    bool running = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                   reply.arguments().first().toBool();
    if (!running) {
        // A server started on demand has no owner until the first call.
        reply = connection_.call(busCall("ListActivatableNames"), QDBus::Block, kBusTimeoutMs);
        running = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                  reply.arguments().first().toStringList().contains(kServiceName);
    }
    if (running) askCapabilities();
    return running;
}

void WNFreedesktopNotifier::askCapabilities() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kServiceName, kPath, kInterface, "GetCapabilities");
    // Asynchronous, so this adds nothing to the time isServiceRunning() blocks.
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call, kBusTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QStringList> reply = *w;
        if (reply.isValid()) {
            bodyMarkup_ = reply.value().contains("body-markup");
            capabilitiesKnown_ = true;
        } else {
            // On failure both flags keep their values, so escaping goes on as before.
            QXLogWithLevel(1, "notifications: no capabilities: %s",
                           reply.error().message().toUtf8().constData());
        }
        w->deleteLater();
    });
}

void WNFreedesktopNotifier::post(const QString& title, const QString& description,
                                 const QString& kind, const QString& category) {
    // Cut before escaping, so the cut cannot fall inside an entity such as "&amp;". The escaped
    // body may therefore be longer than 256.
    QString body = capped(description);
    if (bodyMarkup_) body = body.toHtmlEscaped();
    QVariantMap hints;
    // The notification specification defines urgency as a byte, with 1 for normal; a plain int
    // would travel as a different D-Bus type.
    hints.insert("urgency", QVariant::fromValue<uchar>(1));
    hints.insert("category", category);
    QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, kPath, kInterface, "Notify");
    // The argument order and types are fixed by the Notify method. The id 0 asks for a new
    // notification instead of replacing one, and -1 leaves the display time to the server.
    call << QString("Wavenest") << 0u << QString() << capped(title) << body << QStringList()
         << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    // The answer comes after post() has returned, so the callback holds its own copy of the name.
    QString what = kind;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [what](QDBusPendingCallWatcher* w) {
        if (w->isError()) {
            platform::systemLogf("notifications: %s not shown: %s", what.toUtf8().constData(),
                                 w->error().message().toUtf8().constData());
        }
        w->deleteLater();
    });
}
