/*
 * Lays out a fixed 420 by 132 dialog by absolute coordinates and drives its widgets from a few
 * stored values. Each text or progress setter stores its value and updates the display at once.
 * Both progress setters end in showProgress(), which redraws the bar from the two numbers
 * together, so they may be called in either order. The button keeps one connection for the panel's
 * whole life and runs whatever callback was stored last.
 */
#include "ui/panels/KRUpdateStatusController.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <cmath>

#include "ui/WNImages.h"
#include "ui/panels/WNFrameAutosave.h"

namespace {

// The bar's integer range for a known maximum (values are bytes, which
// overflow an int).
constexpr int kSteps = 10000;

}  // namespace

KRUpdateStatusController::KRUpdateStatusController() {
    setObjectName("UpdateStatusPanel");
    setFixedSize(420, 132);
    auto* icon = new QLabel(this);
    icon->setPixmap(
        WNImages::named("AppIcon").scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setGeometry(16, 16, 48, 48);
    titleLabel_ = new QLabel(this);
    titleLabel_->setObjectName("title");
    // Plain text shows a title containing "<" or "&" as it stands; a QLabel would otherwise guess
    // whether it is rich text.
    titleLabel_->setTextFormat(Qt::PlainText);
    QFont bold = titleLabel_->font();
    bold.setBold(true);
    titleLabel_->setFont(bold);
    titleLabel_->setGeometry(80, 14, 324, 20);
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName("progressBar");
    progressBar_->setTextVisible(false);
    progressBar_->setGeometry(80, 40, 324, 16);
    statusLabel_ = new QLabel(this);
    statusLabel_->setObjectName("statusText");
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setGeometry(80, 60, 324, 18);
    actionButton_ = new QPushButton(this);
    actionButton_->setObjectName("actionButton");
    // Push buttons in a QDialog are auto-default unless told otherwise, so Return could press this
    // one regardless of the isDefault given to setButtonTitle().
    actionButton_->setAutoDefault(false);
    actionButton_->setGeometry(width() - 15 - 80, 92, 80, 28);
    connect(actionButton_, &QPushButton::clicked, this, [this] {
        // Runs a copy, because the callback may itself call setButtonTitle() and replace action_
        // while it is still executing. An empty callback makes the click do nothing.
        if (auto action = action_) action();
    });
    showProgress();
    awakeFromNib();
}

void KRUpdateStatusController::awakeFromNib() {
    // Centring comes first, as the WNFrameAutosave made below may move the window on to its stored
    // position. A later call centres again but finds the existing saver, so the stored position is
    // not applied a second time.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // The position the user left it at, kept under its frame-saving name.
    if (!findChild<WNFrameAutosave*>()) new WNFrameAutosave(this, "updaterStatusPanel");
}

// The old progress value is measured against the new maximum: a value of 50 moves the bar from
// half to a quarter when the maximum goes from 100 to 200.
void KRUpdateStatusController::beginActionWithTitle(const QString& title, double maxProgressValue,
                                                    const QString& statusText) {
    setTitle(title);
    setMaxProgressValue(maxProgressValue);
    setStatusText(statusText);
}

void KRUpdateStatusController::setTitle(const QString& title) {
    title_ = title;
    titleLabel_->setText(title);
    setWindowTitle(title);
}

void KRUpdateStatusController::setStatusText(const QString& text) {
    statusText_ = text;
    statusLabel_->setText(text);
}

void KRUpdateStatusController::setProgressValue(double value) {
    progressValue_ = value;
    showProgress();
}

void KRUpdateStatusController::setMaxProgressValue(double value) {
    maxProgressValue_ = value;
    showProgress();
}

void KRUpdateStatusController::showProgress() {
    // Written as a negated comparison so that NaN, for which every comparison is false, also lands
    // in the busy state.
    if (!(maxProgressValue_ > 0) || !std::isfinite(maxProgressValue_)) {
        progressBar_->setRange(0, 0);  // busy: the size is not known
        return;
    }
    double fraction = std::isfinite(progressValue_) ? progressValue_ / maxProgressValue_ : 0.0;
    // A value past the maximum, or below zero, is held at the end of the bar. For example,
    // 2,500,000 of 10,000,000 bytes gives 0.25 and so step 2500 of 10000.
    fraction = std::clamp(fraction, 0.0, 1.0);
    progressBar_->setRange(0, kSteps);
    progressBar_->setValue(static_cast<int>(std::lround(fraction * kSteps)));
}

void KRUpdateStatusController::setButtonTitle(const QString& title, std::function<void()> action,
                                              bool isDefault) {
    buttonTitle_ = title;
    actionButton_->setText(title);
    QSize fitted = actionButton_->sizeHint();
    int buttonWidth = fitted.width() + static_cast<int>(kButtonPadding);
    // The right edge stays fixed and the button grows to the left: a size hint of 100 gives a
    // width of 115 and x = 420 - 15 - 115 = 290, ending at 405.
    int x = width() - static_cast<int>(kButtonPadding) - buttonWidth;
    actionButton_->setGeometry(x, actionButton_->y(), buttonWidth, actionButton_->height());
    update();
    action_ = std::move(action);
    actionButton_->setDefault(isDefault);
}

void KRUpdateStatusController::setButtonEnabled(bool enabled) {
    actionButton_->setEnabled(enabled);
}
