// The name shown for a folder in the preferences window: a path, with a
// leading "~" expanded and redundant parts removed, to its last component
// ("~/Music" -> "Music"). One-way. Any thread.
#pragma once

#include <QString>
#include <QVariant>

// "~" and "~/..." expanded to the home folder, "." and ".." and doubled or
// trailing slashes removed. An empty path stays empty.
QString WNStandardizedPath(const QString& path);

class WNFilePathLastComponentTransformer {
  public:
    // The last component of the standardized path; a null QString for a
    // value that is not a string.
    static QString transformedValue(const QVariant& value);
};
