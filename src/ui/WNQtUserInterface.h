// The window's side of WNUserInterfacePort: forwards what the core reports
// to the main window. Called on the main queue, which Qt's loop drains on
// the GUI thread (WNMainQueueBridge), so it may touch widgets. Does not own
// the window; the window must outlive it.
#pragma once

#include "app/WNUserInterfacePort.h"

class WNWindow;

class WNQtUserInterface final : public WNUserInterfacePort {
  public:
    explicit WNQtUserInterface(WNWindow& window) : window_(window) {}

    void reloadViewOfViewMode(long viewModeTag) override;
    void bottomBarStatusDidChange(const std::string& text, bool hasSongs) override;
    void showStartPage() override;
    // Quits Qt's loop (the updater's relaunch waits for the process to end).
    void terminateApplication() override;

  private:
    WNWindow& window_;
};
