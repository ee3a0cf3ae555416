/*
 * Prepares the credits text and shows it below the application's icon, name and version. The work
 * is in two steps: creditsHtmlFromFile() needs no panel and reports failure as a null string, so a
 * caller can decide before building a window, and the constructor then takes the finished HTML.
 * Both use the same name and version helpers, so the mail subject agrees with the labels.
 */
#include "ui/panels/WNAboutPanel.h"

#include <QFile>
#include <QLabel>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include "OrvelDB/QXKit/QXBundle.h"
#include "platform/Bundle.h"
#include "ui/WNImages.h"
#include "ui/WNTr.h"
#include "ui/panels/WNSafeTextBrowser.h"

namespace {

QString bundleName() {
    return QString::fromStdString(
        QXBundle::bundleName(platform::Bundle::mainBundle()).value_or("Wavenest"));
}

QString versionInfo() {
    return QString::fromStdString(QXBundle::versionInfo(platform::Bundle::mainBundle()));
}

}  // namespace

QString WNAboutPanel::creditsHtmlFromFile(const QString& path) {
    if (path.isEmpty()) return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    // Reads at most 1,048,576 bytes; the rest of a longer file is left out.
    QString html = QString::fromUtf8(file.read(1 << 20));
    if (html.isEmpty()) return QString();
    QString subject = WNFormat("%@ %@ Feedback", {bundleName(), versionInfo()});
    // Percent-encoding leaves only ASCII, so the Latin-1 conversion loses nothing. Spaces become
    // "%20", which keeps the subject in one piece inside the link.
    html.replace("__MAILTO_SUBJECT__", QString::fromLatin1(QUrl::toPercentEncoding(subject)));
    return html;
}

WNAboutPanel::WNAboutPanel(const QString& creditsHtml, QWidget* parent) : QDialog(parent) {
    setObjectName("AboutPanel");
    setWindowTitle(WNFormat(WNTr("About %@"), {bundleName()}));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    auto* icon = new QLabel(this);
    icon->setPixmap(
        WNImages::named("AppIcon").scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(icon);
    auto* name = new QLabel(bundleName(), this);
    name->setTextFormat(Qt::PlainText);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPixelSize(14);
    name->setFont(bold);
    name->setAlignment(Qt::AlignHCenter);
    layout->addWidget(name);
    auto* version = new QLabel(WNFormat(WNTr("Version %@"), {versionInfo()}), this);
    version->setTextFormat(Qt::PlainText);
    version->setObjectName("versionLabel");
    version->setAlignment(Qt::AlignHCenter);
    layout->addWidget(version);
    credits_ = new WNSafeTextBrowser({"http", "https", "mailto"}, this);
    credits_->setObjectName("credits");
    credits_->document()->setDocumentMargin(10);
    credits_->setHtml(creditsHtml);
    // The stretch of 1 gives the credits the extra height when the dialog is enlarged.
    layout->addWidget(credits_, 1);
    resize(380, 340);
}
