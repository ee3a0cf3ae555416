/*
 * Walks the candidate folders in order, reads the metadata embedded in each library and loads the
 * first one that declares the wanted platform. The search ends at that match even when loading
 * fails, so a broken plugin in an early folder is reported instead of being passed over for a
 * working one further on.
 */
#include "ui/WNPlatformPlugin.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QStringList>

#include "platform/Paths.h"

namespace {

// The interface every platform plugin declares (Qt's private header
// qplatformintegrationplugin.h, which Debian does not ship; Qt 6 keeps the
// name of 5.3).
constexpr char kPlatformInterface[] =
    "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3";

// The order decides which copy wins. A folder that does not exist may be listed, since entryList()
// finds nothing in it.
QStringList pluginFolders() {
    QStringList folders;
    const QString direct = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!direct.isEmpty()) folders << direct;
    const QStringList paths =
        qEnvironmentVariable("QT_PLUGIN_PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString& path : paths) folders << path + "/platforms";
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
    const QString program = QString::fromStdString(platform::executablePath());
    // QCoreApplication::applicationDirPath() needs an application object, which does not exist
    // yet.
    folders << QFileInfo(program).absolutePath() + "/platforms";
    return folders;
}

bool namesPlatform(const QJsonObject& metaData, const QString& name) {
    if (metaData.value("IID").toString() != QLatin1String(kPlatformInterface)) return false;
    // Absent or wrongly typed entries read as empty, so such metadata gives false.
    const QJsonArray keys = metaData.value("MetaData").toObject().value("Keys").toArray();
    for (const auto& key : keys)
        if (key.toString().compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace

namespace WNPlatformPlugin {

State load(const std::string& name) {
    const QString platform = QString::fromStdString(name);
    for (const QString& folder : pluginFolders()) {
        const QDir dir(folder);
        for (const QString& file : dir.entryList(QDir::Files, QDir::Name)) {
            if (!QLibrary::isLibrary(file)) continue;
            // The metadata is read from the file without loading it.
            QPluginLoader loader(dir.absoluteFilePath(file));
            if (!namesPlatform(loader.metaData(), platform)) continue;
            // Destroying the QPluginLoader does not unload the library; only unload() would.
            return loader.load() ? State::loaded : State::doesNotLoad;
        }
    }
    return State::missing;
}

}  // namespace WNPlatformPlugin
