/*
 * Resolves an image name through a process-wide cache keyed by file name, and on a miss tries the
 * override folder before the bundled one. The outcome, found or not, is kept until
 * setOverrideFolder empties the cache.
 */
#include "ui/WNImages.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace WNImages {
namespace {

QHash<QString, QPixmap>& cache() {
    static QHash<QString, QPixmap> images;
    return images;
}
QSet<QString>& reportedMissing() {
    static QSet<QString> names;
    return names;
}
QString& overrideFolder() {
    static QString folder;
    return folder;
}

QString fileName(const QString& name) { return name.endsWith(".png") ? name : name + ".png"; }

}  // namespace

QString imagesFolder() { return QString::fromStdString(platform::resourcePath("images")); }

void setOverrideFolder(const QString& folder) {
    overrideFolder() = folder;
    // Without this, pixmaps and misses from the former folder would still answer.
    cache().clear();
    reportedMissing().clear();
}

QPixmap named(const QString& name) {
    const QString file = fileName(name);
    auto found = cache().constFind(file);
    if (found != cache().constEnd()) return *found;
    QPixmap pixmap;
    for (const QString& folder : {overrideFolder(), imagesFolder()}) {
        if (folder.isEmpty()) continue;
        QString path = QDir(folder).filePath(file);
        // A file that exists but cannot be decoded leaves the pixmap null, so the next folder gets
        // its turn.
        if (QFileInfo(path).isFile() && pixmap.load(path)) break;
    }
    if (pixmap.isNull() && !reportedMissing().contains(file)) {
        reportedMissing().insert(file);
        platform::systemLogf("image %s not found", file.toUtf8().constData());
    }
    // Null pixmaps are stored too, which spares a missing image a second disk search.
    cache().insert(file, pixmap);
    return pixmap;
}

}  // namespace WNImages
