// The window's side of WNUserInterfacePort: forwards what the core reports
// to the main window. Called on the main queue, which Qt's loop drains on
// the GUI thread (WNMainQueueBridge), so it may touch widgets. Does not own
// the window; the window must outlive it.
#pragma once

#include "app/WNUserInterfacePort.h"

class WNCollectionViews;
class WNWindow;

class WNQtUserInterface final : public WNUserInterfacePort {
  public:
    explicit WNQtUserInterface(WNWindow& window) : window_(window) {}

    void reloadViewOfViewMode(long viewModeTag) override;
    // The own speaker appeared: the view of the mode with the proxy's music
    // selected (the search reset), and the start page's spinner stops.
    void showViewMode(long viewModeTag, const std::shared_ptr<Song>& proxy) override;
    void stopStartPageSpinner() override;
    void bottomBarStatusDidChange(const std::string& text, bool hasSongs) override;
    void showStartPage() override;
    // A window-modal alert on the main window (plain text), also logged.
    void showAlert(const std::string& title, const std::string& message,
                   const std::string& button) override;

    // The updater's questions.
    bool canAskUser() const override { return true; }
    int runAlert(const VEDeduverAlert& alert) override;
    void beep() override;
    std::shared_ptr<VEDeduverUpdateAlert> showUpdateAlert(const KRReleaseRef& release,
                                                          UpdateAlertChoice choice) override;
    // The download's progress panel (KRUpdateStatusController).
    std::shared_ptr<VEDeduverStatusPanel> showStatusPanel() override;

    // Quits Qt's loop (the updater's relaunch waits for the process to end).
    void terminateApplication() override;

    // The views reloaded after a change of the merged database (not owned).
    void setCollectionViews(WNCollectionViews* views) { views_ = views; }

  private:
    WNWindow& window_;
    WNCollectionViews* views_ = nullptr;
};
