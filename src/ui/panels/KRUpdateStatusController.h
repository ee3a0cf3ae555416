// The progress panel of an interactive update ("UpdateStatusPanel"): a
// title, a progress bar, a status line and one action button whose title,
// action and default state change with the step. A maximum of 0 or less
// (size not known yet) shows a busy bar without a value. Closing it (its
// close button, Escape) only hides it; the updater shows it again. GUI
// thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

class KRUpdateStatusController : public QDialog {
    Q_OBJECT
  public:
    static constexpr double kButtonPadding = 15.0;

    KRUpdateStatusController();
    // A new panel (the caller owns it).
    static KRUpdateStatusController* updateStatusController() {
        return new KRUpdateStatusController;
    }

    // Centres the window.
    void awakeFromNib();
    // Title, maximum and status, in this order; the value stays.
    void beginActionWithTitle(const QString& title, double maxProgressValue,
                              const QString& statusText);
    // The button's title (fitted, 15 wider, its right edge 15 inside the
    // window's), what it does, and whether Return presses it.
    void setButtonTitle(const QString& title, std::function<void()> action, bool isDefault);
    void setButtonEnabled(bool enabled);

    QString title() const { return title_; }
    void setTitle(const QString& title);
    QString statusText() const { return statusText_; }
    void setStatusText(const QString& text);
    QString buttonTitle() const { return buttonTitle_; }
    double progressValue() const { return progressValue_; }
    void setProgressValue(double value);
    double maxProgressValue() const { return maxProgressValue_; }
    void setMaxProgressValue(double value);

    QPushButton* actionButton() const { return actionButton_; }
    QProgressBar* progressBar() const { return progressBar_; }

  private:
    void showProgress();

    QString title_, statusText_, buttonTitle_;
    double progressValue_ = 0;
    double maxProgressValue_ = 0;
    std::function<void()> action_;
    QLabel* titleLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton* actionButton_ = nullptr;
};
