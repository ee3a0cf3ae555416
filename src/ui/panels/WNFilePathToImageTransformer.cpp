#include "ui/panels/WNFilePathToImageTransformer.h"

#include <QFileIconProvider>
#include <QFileInfo>

#include "ui/panels/WNFilePathLastComponentTransformer.h"

QIcon WNFilePathToImageTransformer::transformedValue(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return QIcon();
    static QFileIconProvider provider;
    QIcon icon = provider.icon(QFileInfo(WNStandardizedPath(value.toString())));
    // A folder that is not there (an unmounted disk) still gets an icon.
    return icon.isNull() ? provider.icon(QFileIconProvider::Folder) : icon;
}
