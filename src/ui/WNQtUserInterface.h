// The window's side of WNUserInterfacePort: forwards what the core reports
// to the main window. Called on the main queue, which Qt's loop drains on
// the GUI thread (WNMainQueueBridge), so it may touch widgets. Does not own
// the window; the window must outlive it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/WNUserInterfacePort.h"

class WNArtworkController;
class WNCollectionViews;
class WNTransportView;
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
    // The selection of the view of a view mode (none without that view).
    std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs(
        long viewModeTag) override;
    // A window-modal alert on the main window (plain text), also logged.
    void showAlert(const std::string& title, const std::string& message,
                   const std::string& button) override;

    // The updater's questions.
    bool canAskUser() const override { return true; }
    int runAlert(const VEDeduverAlert& alert) override;
    void askAlert(const VEDeduverAlert& alert, std::function<void(int)> answered) override;
    void beep() override;
    std::shared_ptr<VEDeduverUpdateAlert> showUpdateAlert(const KRReleaseRef& release,
                                                          UpdateAlertChoice choice) override;
    // The download's progress panel (KRUpdateStatusController).
    std::shared_ptr<VEDeduverStatusPanel> showStatusPanel() override;
    // Handles the events already pending (a repaint of the panel's new
    // step) before the updater blocks the main queue.
    void processPendingEvents() override;
    // The progress panel when shown, else the main window, asks for the
    // user's attention.
    void requestUserAttention() override;
    // Tests: told the window that asked for attention (the offscreen
    // platform shows no such state).
    void setAttentionRequestedForTesting(std::function<void(QWidget*)> told) {
        attentionRequested_ = std::move(told);
    }

    // Quits Qt's loop (the updater's relaunch waits for the process to end).
    void terminateApplication() override;

    // The now-playing cover (not owned).
    void setArtworkController(WNArtworkController* controller) { artwork_ = controller; }

    // The views reloaded after a change of the merged database (not owned).
    void setCollectionViews(WNCollectionViews* views) { views_ = views; }

    // ---- Speakers and transport (WNTransportView) ----
    // Also logs the menu at level 1 when it changed ("speakers: Me*, Office").
    void speakerMenuDidChange(const std::vector<std::string>& titles,
                              std::optional<size_t> selectedIndex,
                              bool volumeSliderEnabled) override;
    void transportDidChange(const WNTransportViewState& state) override;
    // The song list's now-playing mark and the now-playing cover follow
    // the selected speaker's record.
    void speakerStateDidChange(const nlohmann::json& record) override;
    bool isMouseButtonDownWhileActive() override;
    // The speaker pop-up and transport widgets (not owned); none: the
    // reports above change nothing.
    void setTransportView(WNTransportView* view) { transportView_ = view; }

  private:
    WNWindow& window_;
    WNCollectionViews* views_ = nullptr;
    WNTransportView* transportView_ = nullptr;
    std::string lastSpeakerMenuLine_;
    WNArtworkController* artwork_ = nullptr;
    QPointer<QWidget> statusWindow_;  // the progress panel shown last
    std::function<void(QWidget*)> attentionRequested_;
};
