/*
 * Converts Qt's strings to the UTF-8 std::string that the lookup and the format filling take, then
 * turns their result back into a QString.
 */
#include "ui/WNTr.h"

#include "app/WNLocalizedString.h"

QString WNTr(const char* englishKey) {
    return QString::fromStdString(WNLocalizedString(englishKey));
}

QString WNFormat(const QString& format, const QStringList& arguments) {
    std::vector<std::string> texts;
    texts.reserve(arguments.size());
    for (const QString& argument : arguments) texts.push_back(argument.toStdString());
    return QString::fromStdString(WNFillFormat(format.toStdString(), texts));
}
