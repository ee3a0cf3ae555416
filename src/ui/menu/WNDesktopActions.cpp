/*
 * Hands a song's file to other desktop programs, either to show it in its folder or to play it.
 * Both routes have a fallback through WNUrlOpener: revealing learns of a failure later, in a D-Bus
 * reply, while playing decides at once from the configured command.
 */
#include "ui/menu/WNDesktopActions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "platform/Preferences.h"
#include "platform/SystemLog.h"
#include "ui/WNUrlOpener.h"

namespace {

// Works on the path text alone, so the file itself need not exist: "/music/a.mp3" opens "/music".
void openFolderOf(const QString& path) {
    WNUrlOpener::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

}  // namespace

void WNDesktopActions::revealInFileManager(const std::string& path) {
    QString file = QString::fromStdString(path);
    QDBusConnection bus = busConnectionName_.isEmpty() ? QDBusConnection::sessionBus()
                                                       : QDBusConnection(busConnectionName_);
    if (!bus.isConnected()) {
        openFolderOf(file);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of URIs and a startup ID. Full encoding keeps the URI valid for names
    // with spaces: "a b.mp3" is sent as "a%20b.mp3".
    call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    // The reply arrives after this method has returned, so the lambda holds its own copy of the
    // path and does not capture this. The watcher has no parent and must free itself; deleteLater
    // is used because its own signal is still being delivered.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [file](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<> reply = *w;
                         if (reply.isError()) {
                             platform::systemLogf("could not reveal the file: %s",
                                                  reply.error().message().toUtf8().constData());
                             openFolderOf(file);
                         }
                         w->deleteLater();
                     });
}

QStringList WNDesktopActions::playerCommandForPath(const std::string& path) {
    QStringList command;
    for (const auto& part :
         platform::Preferences::standard().stringArrayForKey("musicPlayerCommand")) {
        command << QString::fromStdString(part);
    }
    // An empty program name counts as no command, which sends the caller to the default
    // application.
    if (command.isEmpty() || command.first().isEmpty()) return {};
    command << QString::fromStdString(path);
    return command;
}

void WNDesktopActions::openInMusicPlayer(const std::string& path) {
    QStringList command = playerCommandForPath(path);
    if (command.isEmpty()) {
        WNUrlOpener::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
        return;
    }
    QString program = command.takeFirst();
    // A failed start is only logged; the default application is not tried in this case.
    if (!QProcess::startDetached(program, command)) {
        platform::systemLogf("could not start the music player %s", program.toUtf8().constData());
    }
}
