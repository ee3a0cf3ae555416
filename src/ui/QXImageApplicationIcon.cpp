// Application icons from the desktop's .desktop entries and its icon
// themes, found where desktop environments put them.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QImageReader>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <functional>
#include <optional>

#include "OrvelDB/QXKit/QXFileManager.h"
#include "platform/Paths.h"
#include "ui/QXImage.h"

namespace QXImage {
namespace {

// Desktop entries and index.theme files are small; anything larger is no
// file of ours to read.
constexpr qint64 kMaximumKeyFileBytes = 1 << 20;
// Limits the encoded file before it is read into memory; imageWithData limits the decoded picture
// separately.
constexpr qint64 kMaximumIconFileBytes = 16 << 20;
// Folders below applications/ and themes inherited, at most.
constexpr int kMaximumDepth = 8;

using Group = QHash<QString, QString>;

// The groups of a key file ("[Group]" lines, "Key=Value" lines), without
// localised keys ("Name[de]") and comments. An unreadable file is empty.
QHash<QString, Group> readKeyFile(const QString& path) {
    QHash<QString, Group> groups;
    QFile file(path);
    // A missing file has size 0 and passes the first test, then fails to open.
    if (file.size() > kMaximumKeyFileBytes || !file.open(QIODevice::ReadOnly)) return groups;
    QString current;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            current = line.mid(1, line.size() - 2);
            continue;
        }
        qsizetype equals = line.indexOf('=');
        // Skips lines without '=', lines with an empty key and keys that stand before the first
        // group.
        if (equals <= 0 || current.isEmpty()) continue;
        QString key = line.left(equals).trimmed();
        if (key.contains('[')) continue;
        // The first value of a key wins, even when its group heading appears twice. Only the first
        // '=' splits the line, so "Exec=a --x=1" keeps the value "a --x=1".
        if (!groups[current].contains(key)) groups[current][key] = line.mid(equals + 1).trimmed();
    }
    return groups;
}

// The order of these folders is the order of precedence for entries, icons and pixmaps alike.
QStringList dataFolders() {
    QStringList folders;
    for (const auto& folder :
         QXFileManager::searchPathFolders(QXFileManager::SearchPath::ApplicationSupport))
        folders << QString::fromStdString(folder);
    return folders;
}

// Calls `visit` with the ID and the path of every desktop entry, in the
// order of precedence, until it answers true.
void forEachDesktopEntry(const std::function<bool(const QString&, const QString&)>& visit) {
    QSet<QString> seen;
    for (const QString& data : dataFolders()) {
        QDir applications(data + "/applications");
        if (!applications.exists()) continue;
        QDirIterator it(applications.path(), {"*.desktop"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QString path = it.next();
            QString relative = applications.relativeFilePath(path);
            if (relative.count('/') > kMaximumDepth) continue;
            // The file vendor/tool.desktop becomes "vendor-tool.desktop", the form in which
            // callers give an ID.
            QString id = relative.replace('/', '-');
            // The first entry of an ID hides the later ones.
            if (seen.contains(id)) continue;
            // The ID is recorded before the visit, whatever the entry contains, so a hidden entry
            // still blocks entries of the same ID in later folders.
            seen.insert(id);
            if (visit(id, path)) return;
        }
    }
}

// The "Desktop Entry" group of the entry, or none when it is hidden.
std::optional<Group> desktopEntry(const QString& path) {
    // A file that is unreadable or lacks this group gives an empty group, not nullopt. It then has
    // no "Icon" value and ends as a null image.
    Group entry = readKeyFile(path).value("Desktop Entry");
    if (entry.value("Hidden") == "true") return std::nullopt;
    return entry;
}

QImage imageForEntry(const std::optional<Group>& entry, const QString& iconTheme) {
    if (!entry) return {};
    QString path = pathForIconName(entry->value("Icon"), iconTheme);
    if (path.isEmpty()) return {};
    QFile file(path);
    if (file.size() > kMaximumIconFileBytes || !file.open(QIODevice::ReadOnly)) return {};
    return imageWithData(file.readAll());
}

// The order matters: between files of equal size in one folder, findInTheme keeps the first
// extension. SVG is offered only when Qt has a plugin that can decode it.
QStringList iconExtensions() {
    QStringList extensions{"png", "xpm"};
    if (QImageReader::supportedImageFormats().contains("svg")) extensions << "svg";
    return extensions;
}

// The largest image of `name` in `theme`, or in the themes it inherits.
QString findInTheme(const QString& name, const QString& theme, const QStringList& bases,
                    const QStringList& extensions, QSet<QString>& visited, int depth) {
    // The visited set ends cycles between themes that inherit each other, and a name with a slash
    // is refused because a theme is a single folder below a base.
    if (theme.isEmpty() || theme.contains('/') || visited.contains(theme) || depth > kMaximumDepth)
        return {};
    visited.insert(theme);
    QHash<QString, Group> index;
    // The first base with an index describes the theme, but its pictures are then looked for in
    // all the bases, so a user's folder can add files to an installed theme.
    for (const QString& base : bases) {
        QString file = base + "/" + theme + "/index.theme";
        if (QFileInfo::exists(file)) {
            index = readKeyFile(file);
            break;
        }
    }
    if (index.isEmpty()) return {};
    QString best;
    int bestSize = -1;
    for (const QString& folder :
         index.value("Icon Theme").value("Directories").split(',', Qt::SkipEmptyParts)) {
        Group group = index.value(folder.trimmed());
        // Compares real pixels: Size 128 with Scale 2 counts as 256, the same as Size 256 without
        // a Scale, which reads as 0 and is raised to 1. A folder without a group of its own counts
        // as 0 and is taken only if nothing larger turns up.
        int size = group.value("Size").toInt() * std::max(1, group.value("Scale").toInt());
        // A folder that cannot beat the best find is skipped before any file is tested.
        if (size <= bestSize && !best.isEmpty()) continue;
        for (const QString& base : bases) {
            for (const QString& extension : extensions) {
                QString candidate =
                    base + "/" + theme + "/" + folder.trimmed() + "/" + name + "." + extension;
                // Only a strictly larger size replaces a find, so among equals the earlier folder,
                // base and extension stay.
                if (QFileInfo(candidate).isFile() && (best.isEmpty() || size > bestSize)) {
                    best = candidate;
                    bestSize = size;
                }
            }
        }
    }
    // A picture in the theme itself wins over a larger one in a theme it inherits.
    if (!best.isEmpty()) return best;
    for (const QString& parent :
         index.value("Icon Theme").value("Inherits").split(',', Qt::SkipEmptyParts)) {
        // Parents are searched depth first in the order listed, sharing the visited set, so a
        // theme reached by two routes is read once.
        QString found = findInTheme(name, parent.trimmed(), bases, extensions, visited, depth + 1);
        if (!found.isEmpty()) return found;
    }
    return {};
}

QString currentTheme(const QString& given) {
    if (!given.isEmpty()) return given;
    auto* app = QCoreApplication::instance();
    // QIcon's theme name belongs to the GUI, so it is read only on the application's own thread;
    // other threads get "hicolor" unless they pass a theme.
    if (app && QThread::currentThread() == app->thread() && !QIcon::themeName().isEmpty())
        return QIcon::themeName();
    return "hicolor";
}

}  // namespace

QString pathForIconName(const QString& iconName, const QString& iconTheme) {
    if (iconName.isEmpty()) return {};
    // An absolute path skips the theme search and needs only to be an existing file.
    if (iconName.startsWith('/')) return QFileInfo(iconName).isFile() ? iconName : QString();
    // A name is a file name without folder; some entries add the extension.
    QString name = iconName;
    if (name.contains('/') || name.startsWith('.')) return {};
    const QStringList extensions = iconExtensions();
    // Only known extensions are cut: "player.png" becomes "player", while "org.example.Player"
    // keeps its dots.
    for (const QString& extension : extensions)
        if (name.endsWith("." + extension)) name.chop(extension.size() + 1);
    QStringList data = dataFolders();
    // The user's own folder comes first and so wins over the data folders at equal size.
    QStringList bases{QString::fromStdString(platform::homeDirectory()) + "/.icons"};
    for (const QString& folder : data) bases << folder + "/icons";
    QSet<QString> visited;
    QString found = findInTheme(name, currentTheme(iconTheme), bases, extensions, visited, 0);
    // If the first search already reached "hicolor" by inheritance, the shared visited set makes
    // this call return at once.
    if (found.isEmpty()) found = findInTheme(name, "hicolor", bases, extensions, visited, 0);
    if (!found.isEmpty()) return found;
    // Pixmaps have no index and no sizes, so the first file found is taken.
    for (const QString& folder : data) {
        for (const QString& extension : extensions) {
            QString candidate = folder + "/pixmaps/" + name + "." + extension;
            if (QFileInfo(candidate).isFile()) return candidate;
        }
    }
    return {};
}

QImage imageForApplicationBundleID(const QString& desktopFileID, const QString& iconTheme) {
    QString id = desktopFileID;
    if (!id.endsWith(".desktop")) id += ".desktop";
    if (id.contains('/') || id.startsWith('.')) return {};
    std::optional<Group> entry;
    forEachDesktopEntry([&](const QString& entryID, const QString& path) {
        if (entryID != id) return false;
        // The search stops at the matching ID even when the entry is hidden; the result is then
        // nullopt and the image null.
        entry = desktopEntry(path);
        return true;
    });
    return imageForEntry(entry, iconTheme);
}

QImage imageForApplicationName(const QString& name, const QString& iconTheme) {
    if (name.isEmpty()) return {};
    std::optional<Group> entry;
    forEachDesktopEntry([&](const QString&, const QString& path) {
        auto candidate = desktopEntry(path);
        // A hidden entry does not end the search here, so a later entry with the same name can
        // still match. The comparison is exact and uses the unlocalised name.
        if (!candidate || candidate->value("Name") != name) return false;
        entry = candidate;
        return true;
    });
    return imageForEntry(entry, iconTheme);
}

}  // namespace QXImage
