// The program's entry with a window: Qt's loop drives the core's main
// queue; the start-up runs as without a window, with the main window as the
// user interface. A start-up failure shows the reason and exits 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

// `filesToOpen` are played once the library is there; when another
// instance already runs, they are handed to it and this one exits 0.
int wavenestGuiMain(int argc, char** argv, const std::vector<std::string>& filesToOpen = {});

class WNAppDelegate;
class WNCollectionViews;
class WNWindow;

// The start-up after the QApplication exists (tests run it with their own
// error display). On failure `showError` gets the reason and start() gives
// false; nothing is left on screen.
class WNGuiLauncher {
  public:
    using ErrorDisplay = std::function<void(const std::string& reason)>;
    explicit WNGuiLauncher(ErrorDisplay showError);
    ~WNGuiLauncher();

    // Steps before the loop: preferences, window, delegate, its set-up; the
    // window is shown and the launch is queued. The queued launch calls
    // `onLaunchFailure` (after showing the error) when it fails.
    bool start(std::function<void()> onLaunchFailure);

    WNWindow* window() const { return window_; }
    WNCollectionViews* collectionViews() const { return views_; }
    // Made by start(); none before or after a failure.
    WNAppDelegate* delegate() const { return delegate_; }

    // Hands files to the delegate (before or after start-up has ended).
    void openFiles(const std::vector<std::string>& paths);

  private:
    ErrorDisplay showError_;
    WNWindow* window_ = nullptr;
    WNCollectionViews* views_ = nullptr;
    WNAppDelegate* delegate_ = nullptr;
};
