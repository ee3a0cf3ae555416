// The about panel: the application's icon, name and version above the
// credits of the bundled "Credits.html", in which "__MAILTO_SUBJECT__" is
// replaced by "<name> <version> Feedback" (percent-encoded, as it stands in
// a mailto: address). GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

class WNSafeTextBrowser;

class WNAboutPanel : public QDialog {
    Q_OBJECT
  public:
    // The panel over the credits text (already filled in).
    explicit WNAboutPanel(const QString& creditsHtml, QWidget* parent = nullptr);

    // The credits HTML of the resource at `path` with the subject filled in;
    // a null QString when the file is missing, empty or unreadable.
    static QString creditsHtmlFromFile(const QString& path);

    WNSafeTextBrowser* creditsView() const { return credits_; }

  private:
    WNSafeTextBrowser* credits_ = nullptr;
};
