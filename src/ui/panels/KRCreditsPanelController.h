// The credits panel ("CreditsPanel"): a text file shown in a window of its
// own, one panel per file for the life of the process, so asking again for
// the same file brings back the same window. ".html" files are shown as
// HTML, ".md" as Markdown, anything else as plain text; a file that cannot
// be read (or is over 1 MiB) leaves the panel's own text. Closing hides the
// window. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

class WNSafeTextBrowser;

class KRCreditsPanelController : public QDialog {
    Q_OBJECT
  public:
    // The panel for `path`, made and filled on the first request; the
    // caller shows its window. Never freed.
    static KRCreditsPanelController* creditsPanelControllerForPath(const QString& path);

    const QString& path() const { return path_; }
    void setPath(const QString& path) { path_ = path; }
    WNSafeTextBrowser* creditsTextView() const { return creditsTextView_; }

    // Title, text, centred on the screen.
    void awakeFromNib();

  private:
    KRCreditsPanelController();
    WNSafeTextBrowser* creditsTextView_ = nullptr;
    QString path_;
};
