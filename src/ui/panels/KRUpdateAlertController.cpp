/*
 * Presents one release in a dialog and reports the user's answer through a callback. The
 * constructor builds the widgets and then calls awakeFromNib, which fills in the title, places the
 * window and starts loading the notes. Loading is synchronous: each text passes through loadData
 * into its view, and didFinishLoad then takes the spinner away. The buttons and a plain close all
 * end in endWithSenderTag, where answered_ lets only the first answer through.
 */
#include "ui/panels/KRUpdateAlertController.h"

#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "VEDeduver/KRRelease.h"
#include "VEDeduver/VEDeduver.h"
#include "platform/Paths.h"
#include "ui/WNImages.h"
#include "ui/WNTr.h"
#include "ui/controls/WNSpinner.h"
#include "ui/panels/WNFrameAutosave.h"
#include "ui/panels/WNSafeTextBrowser.h"

namespace {

// The updater's texts come from its own strings table.
QString updaterText(const char* key) {
    return QString::fromStdString(VEDeduver::localizedString(key));
}

}  // namespace

KRUpdateAlertController::KRUpdateAlertController(KRReleaseRef release,
                                                 VEDeduverUserInterface::UpdateAlertChoice choice)
    : releaseItem_(std::move(release)), choice_(std::move(choice)) {
    setObjectName("UpdateAlertPanel");
    setWindowTitle(updaterText("Software Update"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 16, 20, 16);
    outer->setSpacing(16);
    auto* icon = new QLabel(this);
    icon->setPixmap(
        WNImages::named("AppIcon").scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setAlignment(Qt::AlignTop);
    outer->addWidget(icon);
    auto* column = new QVBoxLayout;
    outer->addLayout(column, 1);

    title_ = new QLabel(this);
    title_->setObjectName("titleText");
    // Plain text makes any markup in a release title appear literally instead of being rendered.
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    QFont bold = title_->font();
    bold.setBold(true);
    bold.setPixelSize(13);
    title_->setFont(bold);
    column->addWidget(title_);
    description_ = new QLabel(
        updaterText("A new version is available. Would you like to install it now?"), this);
    description_->setObjectName("description");
    description_->setTextFormat(Qt::PlainText);
    description_->setWordWrap(true);
    column->addWidget(description_);

    auto* notesLabel = new QLabel(updaterText("Release Notes:"), this);
    notesLabel->setFont(bold);
    column->addWidget(notesLabel);
    releaseNotesContainer_ = new QWidget(this);
    releaseNotesContainer_->setObjectName("releaseNotesContainer");
    releaseNotesContainer_->setMinimumSize(420, 200);
    auto* containerLayout = new QVBoxLayout(releaseNotesContainer_);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    releaseWebView_ = new WNSafeTextBrowser({"http", "https"}, releaseNotesContainer_);
    releaseWebView_->setObjectName("releaseWebView");
    containerLayout->addWidget(releaseWebView_);
    column->addWidget(releaseNotesContainer_, 1);
    updateConditionsWebView_ = new WNSafeTextBrowser({"http", "https"}, this);
    updateConditionsWebView_->setObjectName("updateConditionsWebView");
    updateConditionsWebView_->setFixedHeight(56);
    column->addWidget(updateConditionsWebView_);

    auto* buttons = new QHBoxLayout;
    struct Button {
        const char* text;
        const char* name;
        int tag;
    };
    const Button all[] = {{"Skip This Version", "skipButton", kSkip},
                          {"Remind Me Later", "laterButton", kLater},
                          {"Install Update", "installButton", kInstall}};
    for (const auto& b : all) {
        // The stretch before "later" pushes it and "install" to the right and leaves "skip" alone
        // on the left.
        if (b.tag == kLater) buttons->addStretch(1);
        auto* button = new QPushButton(updaterText(b.text), this);
        button->setObjectName(b.name);
        button->setProperty("tag", b.tag);
        // With auto-default off, moving the focus between buttons does not change the default one,
        // which stays "install".
        button->setAutoDefault(false);
        button->setDefault(b.tag == kInstall);
        // The tag is copied into the lambda, because the table it comes from is gone once the
        // constructor returns.
        connect(button, &QPushButton::clicked, this,
                [this, tag = b.tag] { endWithSenderTag(tag); });
        buttons->addWidget(button);
    }
    column->addLayout(buttons);
    // Must come last: it writes to the title label, the notes container and both text views made
    // above.
    awakeFromNib();
}

void KRUpdateAlertController::awakeFromNib() {
    titleText_ = releaseItem_ ? QString::fromStdString(releaseItem_->title) : QString();
    title_->setText(titleText_);
    // The size has to settle before centring, since rect() is used to work out the position.
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // The position the user left it at, kept under its frame-saving name.
    if (!findChild<WNFrameAutosave*>()) new WNFrameAutosave(this, "updaterAlertPanel");
    displayReleaseNotes();
}

// Can be called again: the spinner is reused and the finished flag goes back to false. The spinner
// must be running before loadData is called, because loading ends inside that call; started
// afterwards, it would never be stopped.
void KRUpdateAlertController::displayReleaseNotes() {
    // A 32 x 32 spinner at the centre of the notes' container.
    if (!releaseNotesSpinner_) releaseNotesSpinner_ = new WNSpinner(releaseNotesContainer_);
    releaseNotesSpinner_->setObjectName("releaseNotesSpinner");
    releaseNotesContainer_->adjustSize();
    QPoint centre = releaseNotesContainer_->rect().center();
    // Half of 32 is taken from the centre on each axis. In a 420 x 200 container the centre is
    // (209, 99), so the spinner's corner is at (193, 83).
    releaseNotesSpinner_->setGeometry(centre.x() - 16, centre.y() - 16, 32, 32);
    // The text view fills the same container, so the spinner has to be stacked above it to be
    // seen.
    releaseNotesSpinner_->raise();
    releaseNotesSpinner_->show();
    releaseNotesSpinner_->startAnimation();
    webViewFinishedLoading_ = false;
    if (!releaseItem_) return;
    loadData(releaseItem_->releaseNotes, releaseWebView_, "updaterReleaseNotes");
    loadData(releaseItem_->updateConditions, updateConditionsWebView_, "updaterReleaseNotes");
}

void KRUpdateAlertController::loadData(const std::string& data, WNSafeTextBrowser* view,
                                       const QString& wrapperName) {
    if (data.empty()) return;
    // The explicit size keeps text after an embedded zero byte, where a plain C string would end.
    QString text = QString::fromUtf8(data.data(), static_cast<qsizetype>(data.size()));
    QFile wrapper(
        QString::fromStdString(platform::resourcePath(wrapperName.toStdString() + ".html")));
    // With a wrapper of "<body>__RELEASE_NOTES__</body>" and data "<p>Hi</p>", the page is
    // "<body><p>Hi</p></body>". If the wrapper cannot be opened, the data is shown on its own.
    if (wrapper.open(QIODevice::ReadOnly)) {
        QString page = QString::fromUtf8(wrapper.readAll());
        page.replace("__RELEASE_NOTES__", text);
        text = page;
    }
    view->setHtml(text);
    // The text view shows the HTML at once: loading has finished.
    didFinishLoad(view);
}

// Both views report here, but only the release notes count as loading; the update conditions
// change neither the flag nor the spinner.
void KRUpdateAlertController::didFinishLoad(WNSafeTextBrowser* view) {
    if (view != releaseWebView_) return;
    webViewFinishedLoading_ = true;
    releaseNotesSpinner_->stopAnimation();
    releaseNotesSpinner_->hide();
    releaseWebView_->update();
}

// The flag is set before done(), whose signals could lead back here and give a second answer. The
// handler is called last, when the dialog is already hidden, and no member is used after it
// returns.
void KRUpdateAlertController::endWithSenderTag(int tag) {
    if (answered_) return;
    answered_ = true;
    QDialog::done(tag == kInstall ? QDialog::Accepted : QDialog::Rejected);
    if (choice_) choice_(*this, tag);
}

// Escape and closing the visible window arrive here. The first time counts as "later"; once an
// answer has been given, for example if the window is shown again, it just closes without calling
// the handler.
void KRUpdateAlertController::reject() {
    if (answered_) {
        QDialog::reject();
        return;
    }
    endWithSenderTag(kLater);
}

// Each call does a separate part: show() unhides the window, raise() puts it above its siblings
// and activateWindow() asks for the keyboard focus.
void KRUpdateAlertController::bringToFront() {
    show();
    raise();
    activateWindow();
}
