// Window texts: the strings table's text for an English key, as a QString.
// "%@" in a format is filled in order by `WNFormat`; data (a peer's name, a
// file name) is only ever an argument, never the format. Any thread.
#pragma once

#include <QString>
#include <QStringList>

QString WNTr(const char* englishKey);
QString WNFormat(const QString& format, const QStringList& arguments);
