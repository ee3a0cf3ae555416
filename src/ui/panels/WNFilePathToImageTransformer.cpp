#include "ui/panels/WNFilePathToImageTransformer.h"

#include <QFileIconProvider>
#include <QFileInfo>

#include "ui/panels/WNFilePathLastComponentTransformer.h"

QIcon WNFilePathToImageTransformer::transformedValue(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return QIcon();
    static QFileIconProvider provider;
    return provider.icon(QFileInfo(WNStandardizedPath(value.toString())));
}
