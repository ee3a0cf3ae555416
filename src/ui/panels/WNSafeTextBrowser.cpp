/*
 * Turns off the browser's own link handling and sends clicks through activate(), which checks the
 * scheme, opens or logs the link and reports the outcome by signal.
 */
#include "ui/panels/WNSafeTextBrowser.h"

#include "OrvelDB/QXKit/QXLogger.h"
#include "ui/WNUrlOpener.h"

WNSafeTextBrowser::WNSafeTextBrowser(QStringList allowedSchemes, QWidget* parent)
    : QTextBrowser(parent), allowedSchemes_(std::move(allowedSchemes)) {
    // With this off, a click only emits anchorClicked and the view keeps its present text.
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

void WNSafeTextBrowser::activate(const QUrl& url) {
    // The scheme is compared in lower case, so the allowed list must hold lower-case entries.
    bool allowed = url.isValid() && allowedSchemes_.contains(url.scheme().toLower());
    if (allowed) {
        WNUrlOpener::openUrl(url);
    } else {
        QXLogWithLevel(1, "text view: link not opened: %s", url.toString().toUtf8().constData());
    }
    emit linkActivated(url, allowed);
}
