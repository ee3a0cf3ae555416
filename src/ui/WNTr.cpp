#include "ui/WNTr.h"

#include "app/WNLocalizedString.h"

QString WNTr(const char* englishKey) {
    return QString::fromStdString(WNLocalizedString(englishKey));
}

QString WNFormat(const QString& format, const QStringList& arguments) {
    QString out;
    int next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
            if (next < arguments.size()) out += arguments[next];
            ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}
