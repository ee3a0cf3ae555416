#include "ui/panels/WNSafeTextBrowser.h"

#include <QDesktopServices>

#include "OrvelDB/QXKit/QXLogger.h"

namespace {

WNSafeTextBrowser::UrlOpener& opener() {
    static WNSafeTextBrowser::UrlOpener o = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return o;
}

}  // namespace

WNSafeTextBrowser::WNSafeTextBrowser(QStringList allowedSchemes, QWidget* parent)
    : QTextBrowser(parent), allowedSchemes_(std::move(allowedSchemes)) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    connect(this, &QTextBrowser::anchorClicked, this, &WNSafeTextBrowser::activate);
}

QVariant WNSafeTextBrowser::loadResource(int type, const QUrl& name) {
    (void)type;
    QXLogWithLevel(3, "text view: not loading %s", name.toString().toUtf8().constData());
    return QVariant();
}

void WNSafeTextBrowser::setUrlOpener(UrlOpener o) { opener() = std::move(o); }

void WNSafeTextBrowser::activate(const QUrl& url) {
    bool allowed = url.isValid() && allowedSchemes_.contains(url.scheme().toLower());
    if (allowed) {
        opener()(url);
    } else {
        QXLogWithLevel(1, "text view: link not opened: %s", url.toString().toUtf8().constData());
    }
    emit linkActivated(url, allowed);
}
