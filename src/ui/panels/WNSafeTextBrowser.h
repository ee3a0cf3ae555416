// A read-only HTML view for texts that come with the application or from
// the release feed: it loads nothing (no images, no style sheets, no
// files), never follows a link inside itself, and hands a clicked link to
// the desktop (WNUrlOpener) only when its scheme is one of the allowed
// ones. GUI thread.
#pragma once

#include <QStringList>
#include <QTextBrowser>
#include <QUrl>

class WNSafeTextBrowser : public QTextBrowser {
    Q_OBJECT
  public:
    WNSafeTextBrowser(QStringList allowedSchemes, QWidget* parent = nullptr);

    // Every resource the HTML asks for is refused.
    QVariant loadResource(int type, const QUrl& name) override;

  signals:
    // A link was clicked; `opened` tells whether it went to the desktop.
    void linkActivated(const QUrl& url, bool opened);

  private:
    void activate(const QUrl& url);
    QStringList allowedSchemes_;
};
