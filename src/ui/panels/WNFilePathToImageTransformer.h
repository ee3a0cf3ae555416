// The icon shown for a folder in the preferences window: a path,
// standardized (WNStandardizedPath), to the desktop's icon for that file.
// One-way. GUI thread (icons need the application).
#pragma once

#include <QIcon>
#include <QVariant>

class WNFilePathToImageTransformer {
  public:
    // A null icon for a value that is not a string.
    static QIcon transformedValue(const QVariant& value);
};
