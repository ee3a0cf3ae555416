// The update alert ("UpdateAlertPanel"): one release's title, its release
// notes and update conditions as HTML, and three answers: install (0),
// later (1), skip this version (2). The HTML views load nothing from
// anywhere and never navigate; a clicked link opens in the web browser
// only when it is http or https. The answer goes to the choice handler
// once, after the window has closed. GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

#include "VEDeduver/VEDeduverUserInterface.h"

class QLabel;
class QPushButton;
class WNSafeTextBrowser;
class WNSpinner;

class KRUpdateAlertController : public QDialog, public VEDeduverUpdateAlert {
    Q_OBJECT
  public:
    enum Choice { kInstall = 0, kLater = 1, kSkip = 2 };

    // The window for `release`, filled (awakeFromNib); `choice` may be empty
    // (then nobody hears the answer, and the window still closes).
    KRUpdateAlertController(KRReleaseRef release, VEDeduverUserInterface::UpdateAlertChoice choice);

    const KRReleaseRef& releaseItem() const { return releaseItem_; }
    const QString& titleText() const { return titleText_; }
    bool webViewFinishedLoading() const { return webViewFinishedLoading_; }
    WNSafeTextBrowser* releaseWebView() const { return releaseWebView_; }
    WNSafeTextBrowser* updateConditionsWebView() const { return updateConditionsWebView_; }
    WNSpinner* releaseNotesSpinner() const { return releaseNotesSpinner_; }

    // Centres the window, shows the title and loads the notes.
    void awakeFromNib();
    void displayReleaseNotes();
    // Shows `data` (UTF-8 HTML; invalid bytes become replacement
    // characters) in `view`, inside the wrapper resource "<name>.html" at
    // every "__RELEASE_NOTES__" when that resource exists. Empty data shows
    // nothing.
    void loadData(const std::string& data, WNSafeTextBrowser* view, const QString& wrapperName);
    // The answer of the button with this tag.
    void endWithSenderTag(int tag);

    // VEDeduverUpdateAlert.
    bool isVisible() const override { return QDialog::isVisible(); }
    void bringToFront() override;
    void close() override { QDialog::close(); }

  protected:
    // Closing the window without a button answers "later".
    void reject() override;

  private:
    void didFinishLoad(WNSafeTextBrowser* view);

    KRReleaseRef releaseItem_;
    VEDeduverUserInterface::UpdateAlertChoice choice_;
    QString titleText_;
    bool webViewFinishedLoading_ = false;
    bool answered_ = false;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
    QWidget* releaseNotesContainer_ = nullptr;
    WNSafeTextBrowser* releaseWebView_ = nullptr;
    WNSafeTextBrowser* updateConditionsWebView_ = nullptr;
    WNSpinner* releaseNotesSpinner_ = nullptr;
};
