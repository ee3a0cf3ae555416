/*
 * Turns a path into a short display name, standardizing it first so that "/a/Music/" gives
 * "Music".
 */
#include "ui/panels/WNFilePathLastComponentTransformer.h"

#include <QDir>
#include <QFileInfo>

QString WNStandardizedPath(const QString& path) {
    if (path.isEmpty()) return path;
    QString expanded = path;
    // Only the user's own "~" is expanded; "~name/x" stays as it is.
    if (expanded == "~" || expanded.startsWith("~/")) expanded.replace(0, 1, QDir::homePath());
    return QDir::cleanPath(expanded);
}

QString WNFilePathLastComponentTransformer::transformedValue(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return QString();
    QString path = WNStandardizedPath(value.toString());
    // The root has no last component, so fileName() would give an empty name.
    if (path == "/") return path;
    return QFileInfo(path).fileName();
}
