// What the updater asks of the window. The application's UI port derives
// from it; the defaults are those of a run without a window: nobody can be
// asked, so the updater takes its answers from the updater preferences and
// logs each one. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VEDeduver/KRRelease.h"

struct VEDeduverAlert {
    enum class Style { informational, warning };
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // the first is the default
    Style style = Style::informational;
};

// The update alert shown for one release, owned by the updater until a
// later alert replaces it.
class VEDeduverUpdateAlert {
  public:
    virtual ~VEDeduverUpdateAlert() = default;
    virtual bool isVisible() const = 0;
    virtual void bringToFront() = 0;
    virtual void close() = 0;
};

// The progress panel of a running update (download, extraction, install).
// Owned by the updater until it closes it.
class VEDeduverStatusPanel {
  public:
    virtual ~VEDeduverStatusPanel() = default;
    // Title, maximum (0 or less: no known end) and status text, in this
    // order; the progress value stays.
    virtual void beginAction(const std::string& title, double maxProgress,
                             const std::string& status) = 0;
    virtual void setProgress(double value) = 0;
    virtual void setMaxProgress(double value) = 0;
    virtual void setStatusText(const std::string& text) = 0;
    // The button: its title, what it does, and whether Return presses it.
    virtual void setButton(const std::string& title, std::function<void()> action,
                           bool isDefault) = 0;
    virtual void setButtonEnabled(bool enabled) = 0;
    // Closing the panel (its close button, Escape) only hides it: the
    // update goes on and the updater can show it again.
    virtual bool isVisible() const = 0;
    // Shows it again, above the other windows, without the keyboard focus.
    virtual void show() = 0;
    // Shows it, above the other windows, with the keyboard focus.
    virtual void bringToFront() = 0;
    virtual void close() = 0;
};

class VEDeduverUserInterface {
  public:
    // The user's answer to the update alert: 0 install, 1 later, 2 skip.
    using UpdateAlertChoice = std::function<void(VEDeduverUpdateAlert& alert, int choice)>;

    virtual ~VEDeduverUserInterface() = default;

    // False without a window; the updater then calls none of the below
    // but beep().
    virtual bool canAskUser() const { return false; }
    // A modal alert; the index of the pressed button.
    virtual int runAlert(const VEDeduverAlert& alert) {
        (void)alert;
        return 0;
    }
    // The same alert without a loop of its own, for a caller that must not
    // hold the main queue until the user answers: `answered` runs once,
    // later, on the main queue, with the index of the pressed button. By
    // default runAlert asks and the answer comes at once.
    virtual void askAlert(const VEDeduverAlert& alert, std::function<void(int)> answered) {
        answered(runAlert(alert));
    }
    virtual void beep() {}
    // Shows the update alert for `release`; `choice` runs once, on the main
    // queue, with the answer. Nothing when no alert could be shown.
    virtual std::shared_ptr<VEDeduverUpdateAlert> showUpdateAlert(const KRReleaseRef& release,
                                                                  UpdateAlertChoice choice) {
        (void)release;
        (void)choice;
        return nullptr;
    }
    // Shows a new progress panel; nothing when no window can show one.
    virtual std::shared_ptr<VEDeduverStatusPanel> showStatusPanel() { return nullptr; }
    // Handles the user-interface events already pending, before a step that
    // blocks the main queue.
    virtual void processPendingEvents() {}
    virtual void requestUserAttention() {}
    // Ends the application the normal way (after an update, for the
    // relaunch): without a window, the main loop stops.
    virtual void terminateApplication();
};
