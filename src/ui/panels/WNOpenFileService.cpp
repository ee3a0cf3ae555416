/*
 * Lets one process hand files to another over D-Bus. The receiving side calls registerOn() to
 * export this object's slots and claim the service name; the sending side calls the static
 * forwardFiles(), which needs no instance. Paths travel as file URIs, and Open() turns them back
 * into paths for the handler.
 */
#include "ui/panels/WNOpenFileService.h"

#include <QDBusMessage>
#include <QDir>
#include <QUrl>

#include "platform/SystemLog.h"

WNOpenFileService::WNOpenFileService(Handler handler, Activation activation, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), activation_(std::move(activation)) {}

bool WNOpenFileService::registerOn(QDBusConnection connection) {
    if (!connection.isConnected()) return false;
    // The object first: calls may arrive as soon as the name is owned.
    if (!connection.registerObject(kObjectPath, this, QDBusConnection::ExportAllSlots))
        return false;
    if (!connection.registerService(kServiceName)) {
        // Undoes the export when the name cannot be claimed, so a failed registration leaves
        // nothing behind.
        connection.unregisterObject(kObjectPath);
        return false;
    }
    return true;
}

bool WNOpenFileService::forwardFiles(QDBusConnection connection,
                                     const std::vector<std::string>& paths) {
    if (!connection.isConnected()) return false;
    QStringList uris;
    for (const auto& path : paths) {
        uris << QUrl::fromLocalFile(QDir::current().absoluteFilePath(QString::fromStdString(path)))
                    .toString(QUrl::FullyEncoded);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kServiceName, kObjectPath,
                                                       "org.freedesktop.Application", "Open");
    call << uris << QVariantMap();
    // Waits up to 5 seconds while still processing events. An error or timeout gives false.
    QDBusMessage reply = connection.call(call, QDBus::BlockWithGui, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void WNOpenFileService::Open(const QStringList& uris, const QVariantMap& platformData) {
    (void)platformData;
    std::vector<std::string> paths;
    for (const QString& text : uris) {
        QUrl url(text);
        if (!url.isLocalFile() || (!url.host().isEmpty() && url.host() != "localhost")) {
            platform::systemLogf("open: refused %s (not a local file)", text.toUtf8().constData());
            continue;
        }
        paths.push_back(url.toLocalFile().toStdString());
    }
    if (!paths.empty() && handler_) handler_(paths);
    // Runs even when the list was empty or every URI was refused, and after the handler has
    // received the paths.
    if (activation_) activation_();
}

void WNOpenFileService::Activate(const QVariantMap& platformData) {
    (void)platformData;
    if (activation_) activation_();
}

void WNOpenFileService::ActivateAction(const QString& name, const QVariantList& parameter,
                                       const QVariantMap& platformData) {
    (void)name;
    (void)parameter;
    (void)platformData;
}
