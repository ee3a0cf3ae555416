// What the application core tells the window. The window implements it
// (as a thin adapter to Qt); runs without a window use WNNoWindowPort,
// which does nothing. It is also the updater's port (the questions of the
// updater; without a window nobody is asked). Called on the main queue only.
#pragma once

#include <string>

#include "VEDeduver/VEDeduverUserInterface.h"

class WNUserInterfacePort : public VEDeduverUserInterface {
  public:
    ~WNUserInterfacePort() override = default;

    // Reload the collection view of a view mode (0 cover grid, 1 column
    // browser, 2 song list) after the merged database changed.
    virtual void reloadViewOfViewMode(long viewModeTag) { (void)viewModeTag; }
    // The status line under the views and whether there is any song.
    virtual void bottomBarStatusDidChange(const std::string& text, bool hasSongs) {
        (void)text;
        (void)hasSongs;
    }
    // Show the start page (spinner) until the own control service is seen.
    virtual void showStartPage() {}
    // A user-visible failure: an alert with a title, a message and one
    // button. Without a window it only goes to the system log.
    virtual void showAlert(const std::string& title, const std::string& message,
                           const std::string& button);
};

class WNNoWindowPort final : public WNUserInterfacePort {};

// Logs the alert (both the default and the window log it, so a run can be
// checked from its log).
void WNLogAlert(const std::string& title, const std::string& message);
