/*
 * Turns calls from the core into widget calls on the main window, its collection views, the
 * transport view and the cover controller. The last three are pointers set after construction, and
 * a call skips one that is unset. For the updater it builds message boxes, answered either within
 * the call (runAlert) or later through a callback (askAlert), and wraps the progress panel in an
 * object whose lifetime the updater holds. The panel shown last is remembered, so that
 * requestUserAttention can point at it.
 */
#include "ui/WNQtUserInterface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "OrvelDB/QXKit/QXLogger.h"
#include "platform/Queue.h"
#include "ui/cover/WNArtworkController.h"
#include "ui/panels/KRUpdateAlertController.h"
#include "ui/panels/KRUpdateStatusController.h"
#include "ui/songlist/WNListViewController.h"
#include "ui/views/WNCollectionViews.h"
#include "ui/window/WNTransportView.h"
#include "ui/window/WNWindow.h"

void WNQtUserInterface::reloadViewOfViewMode(long viewModeTag) {
    if (views_) views_->viewModes().reloadViewOfViewMode(viewModeTag);
}

void WNQtUserInterface::bottomBarStatusDidChange(const std::string& text, bool hasSongs) {
    (void)hasSongs;
    // The text alone decides the line; hasSongs plays no part.
    window_.setStatusLine(QString::fromStdString(text));
}

void WNQtUserInterface::showStartPage() { window_.showStartPage(); }

void WNQtUserInterface::showViewMode(long viewModeTag, const std::shared_ptr<Song>& proxy) {
    if (views_) views_->viewModes().switchToViewModeWithTag(viewModeTag, true, proxy);
}

void WNQtUserInterface::stopStartPageSpinner() { window_.stopStartPageSpinner(); }

std::vector<std::shared_ptr<Song>> WNQtUserInterface::songProxiesForSelectedPlayableSongs(
    long viewModeTag) {
    WNSongSelectionProtocol* view =
        views_ ? views_->collectionViewControllerForViewMode(viewModeTag) : nullptr;
    if (!view) return {};
    return view->songProxiesForSelectedPlayableSongs();
}

void WNQtUserInterface::speakerMenuDidChange(const std::vector<std::string>& titles,
                                             std::optional<size_t> selectedIndex,
                                             bool volumeSliderEnabled) {
    // Logged as without a window, so that a run can be watched from its log.
    std::string line = WNNoWindowPort::speakerMenuLine(titles, selectedIndex);
    // Compares the finished line, not the arguments: a change of volumeSliderEnabled alone logs
    // nothing but still reaches the transport view below.
    if (line != lastSpeakerMenuLine_) {
        lastSpeakerMenuLine_ = line;
        // Passed as an argument, not as the format, because a speaker's name may hold a percent
        // sign.
        QXLogWithLevel(1, "%s", line.c_str());
    }
    if (transportView_)
        transportView_->speakerMenuDidChange(titles, selectedIndex, volumeSliderEnabled);
}

void WNQtUserInterface::transportDidChange(const WNTransportViewState& state) {
    if (transportView_) transportView_->transportDidChange(state);
}

void WNQtUserInterface::speakerStateDidChange(const nlohmann::json& record) {
    if (views_) views_->listController().refreshTableView();
    if (artwork_) artwork_->updateState(record);
}

bool WNQtUserInterface::isMouseButtonDownWhileActive() {
    // A static query, so it answers even when no transport view is set.
    return WNTransportView::isMouseButtonDownWhileActive();
}

void WNQtUserInterface::showAlert(const std::string& title, const std::string& message,
                                  const std::string& button) {
    WNLogAlert(title, message);
    // Not exec(): the caller is a main-queue task; the alert must not run a
    // loop inside it.
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title), QString(),
                                QMessageBox::NoButton, &window_);
    box->setObjectName("alertPanel");
    // Nothing here keeps the pointer, so the box has to free itself once closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Plain text: the message names a file.
    box->setTextFormat(Qt::PlainText);
    // The constructor got an empty text so that the real one is set only after the format is
    // plain.
    box->setText(QString::fromStdString(title));
    box->setInformativeText(QString::fromStdString(message));
    box->addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
    box->open();
}

namespace {

// The updater's alert over `parent`, plain text; `buttons` gets its buttons
// in the alert's order (the first is the default, the last answers Escape).
QMessageBox* makeUpdaterAlert(const VEDeduverAlert& alert, QWidget* parent,
                              std::vector<QAbstractButton*>& buttons) {
    auto* box = new QMessageBox(
        alert.style == VEDeduverAlert::Style::warning ? QMessageBox::Warning
                                                      : QMessageBox::Information,
        QString::fromStdString(alert.title), QString(), QMessageBox::NoButton, parent);
    box->setObjectName("updaterAlert");
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.title));
    box->setInformativeText(QString::fromStdString(alert.message));
    for (const auto& title : alert.buttons) {
        QString text = QString::fromStdString(title);
        // A single "&" would mark a shortcut key: "A & B" is passed as "A && B" and shows as "A &
        // B". The buttons share one role, so the role cannot tell the answers apart and answerOf
        // compares pointers instead.
        buttons.push_back(box->addButton(text.replace("&", "&&"), QMessageBox::AcceptRole));
    }
    // With no buttons listed, Qt adds an OK of its own when the box is shown. That one is not in
    // `buttons`, so answerOf falls back to closedWithout.
    if (!buttons.empty()) {
        // The cast holds because addButton() with a text and a role creates a QPushButton.
        box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
        // Escape answers with the last button ("No", "Later"), never the default.
        box->setEscapeButton(buttons.back());
    }
    return box;
}

// The index of the button that closed `box`; `closedWithout` when none did.
int answerOf(const QMessageBox& box, const std::vector<QAbstractButton*>& buttons,
             int closedWithout) {
    for (size_t i = 0; i < buttons.size(); ++i) {
        // Escape counts as a click on the escape button, so with three buttons it gives 2.
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return closedWithout;
}

}  // namespace

int WNQtUserInterface::runAlert(const VEDeduverAlert& alert) {
    std::vector<QAbstractButton*> buttons;
    std::unique_ptr<QMessageBox> box(makeUpdaterAlert(alert, &window_, buttons));
    // Runs a nested event loop until the user answers, so the caller is held here while other
    // events are still handled. Use askAlert where the caller must not wait.
    box->exec();
    return answerOf(*box, buttons, 0);
}

void WNQtUserInterface::askAlert(const VEDeduverAlert& alert, std::function<void(int)> answered) {
    std::vector<QAbstractButton*> buttons;
    QMessageBox* box = makeUpdaterAlert(alert, &window_, buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box is still alive when finished() arrives, since WA_DeleteOnClose defers the deletion
    // to the event loop; reading its clicked button in the handler is therefore valid.
    QObject::connect(
        box, &QMessageBox::finished, box, [box, buttons, answered = std::move(answered)](int) {
            // Closed without a button: the Escape answer.
            int answer =
                answerOf(*box, buttons, buttons.empty() ? 0 : static_cast<int>(buttons.size()) - 1);
            // The task carries its own copies of the callback and the answer, because the box, and
            // with it this connection and its captures, may be gone by the time it runs.
            platform::dispatchMain([answered, answer] { answered(answer); });
        });
    // Not exec(): the caller is a main-queue task, which must not wait.
    box->open();
}

void WNQtUserInterface::beep() { QApplication::beep(); }

std::shared_ptr<VEDeduverUpdateAlert> WNQtUserInterface::showUpdateAlert(
    const KRReleaseRef& release, UpdateAlertChoice choice) {
    auto alert = std::make_shared<KRUpdateAlertController>(release, std::move(choice));
    alert->show();
    alert->raise();
    // No reference is kept here; the alert's lifetime rests with the returned pointer.
    return alert;
}

// Only asks the loop to end: the call returns and the caller's task still runs to its end.
void WNQtUserInterface::terminateApplication() { QCoreApplication::quit(); }

namespace {

// The updater's progress panel as a window; the updater owns it and calls it
// on the main queue. The window goes with the last reference.
class WNQtStatusPanel final : public VEDeduverStatusPanel {
  public:
    WNQtStatusPanel() : panel_(KRUpdateStatusController::updateStatusController()) {
        panel_->awakeFromNib();
        panel_->show();
        panel_->raise();
    }
    ~WNQtStatusPanel() override {
        // The last reference may be dropped from within the panel's own button action, where
        // deleting at once would destroy an object whose handler is still running.
        if (panel_) panel_->deleteLater();
    }
    void beginAction(const std::string& title, double maxProgress,
                     const std::string& status) override {
        if (panel_)
            panel_->beginActionWithTitle(QString::fromStdString(title), maxProgress,
                                         QString::fromStdString(status));
    }
    void setProgress(double value) override {
        if (panel_) panel_->setProgressValue(value);
    }
    void setMaxProgress(double value) override {
        if (panel_) panel_->setMaxProgressValue(value);
    }
    void setStatusText(const std::string& text) override {
        if (panel_) panel_->setStatusText(QString::fromStdString(text));
    }
    void setButton(const std::string& title, std::function<void()> action,
                   bool isDefault) override {
        if (panel_)
            panel_->setButtonTitle(QString::fromStdString(title), std::move(action), isDefault);
    }
    void setButtonEnabled(bool enabled) override {
        if (panel_) panel_->setButtonEnabled(enabled);
    }
    bool isVisible() const override { return panel_ && panel_->isVisible(); }
    void show() override {
        if (!panel_) return;
        // A hidden panel reappears without taking the keyboard focus from the window in use. The
        // attribute is set around this one show() and then taken back, so that a later show() in
        // bringToFront activates as usual.
        if (!panel_->isVisible()) {
            panel_->setAttribute(Qt::WA_ShowWithoutActivating, true);
            panel_->show();
            panel_->setAttribute(Qt::WA_ShowWithoutActivating, false);
        }
        panel_->raise();
    }
    void bringToFront() override {
        if (!panel_) return;
        panel_->show();
        panel_->raise();
        // The difference from show(): here the panel also asks for the focus.
        panel_->activateWindow();
    }
    void close() override {
        if (panel_) panel_->close();
    }
    QWidget* window() const { return panel_; }

  private:
    // Becomes null by itself if the widget is destroyed elsewhere. The updater may still hold this
    // wrapper then, so the methods test the pointer first and do nothing without a panel.
    QPointer<KRUpdateStatusController> panel_;
};

}  // namespace

std::shared_ptr<VEDeduverStatusPanel> WNQtUserInterface::showStatusPanel() {
    auto panel = std::make_shared<WNQtStatusPanel>();
    // Remembered without ownership: the pointer clears itself when the panel is deleted, and a
    // newer panel replaces it.
    statusWindow_ = panel->window();
    return panel;
}

// Handlers, user input included, run inside this call, so the caller must expect its state to have
// changed on return.
void WNQtUserInterface::processPendingEvents() {
    // Only what is pending now: no wait for new events.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void WNQtUserInterface::requestUserAttention() {
    // A panel that is closed or already deleted cannot draw attention, so the main window stands
    // in for it.
    QWidget* target = statusWindow_ && statusWindow_->isVisible() ? statusWindow_.data() : &window_;
    // Marks the window as wanting attention (the taskbar entry) until it is
    // next activated; nothing when it is the active window already.
    if (attentionRequested_) attentionRequested_(target);
    // Zero sets no time limit. The test hook above has been told even when the target is active
    // and this call has no effect.
    QApplication::alert(target, 0);
}
