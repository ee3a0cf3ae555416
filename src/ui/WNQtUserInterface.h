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
    void bottomBarStatusDidChange(const std::string& text, bool hasSongs) override;
    void showStartPage() override;

    // The views reloaded after a change of the merged database (not owned).
    void setCollectionViews(WNCollectionViews* views) { views_ = views; }

  private:
    WNWindow& window_;
    WNCollectionViews* views_ = nullptr;
};
