// What the application core tells the window. The window implements it
// (as a thin adapter to Qt); runs without a window use WNNoWindowPort,
// which does nothing. It is also the updater's port (the questions of the
// updater; without a window nobody is asked). Called on the main queue only.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "VEDeduver/VEDeduverUserInterface.h"

class Song;
struct WNTransportViewState;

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

    // ---- Speakers and transport ----
    // The speaker menu changed: its titles (the header "Speakers:" first),
    // the selected entry (none: nothing selected) and whether the volume
    // slider works for the selected speaker.
    virtual void speakerMenuDidChange(const std::vector<std::string>& titles,
                                      std::optional<size_t> selectedIndex,
                                      bool volumeSliderEnabled) {
        (void)titles;
        (void)selectedIndex;
        (void)volumeSliderEnabled;
    }
    // Show a view mode (0 cover grid, 1 column browser, 2 song list) with
    // the proxy's song selected when one is given.
    virtual void showViewMode(long viewModeTag, const std::shared_ptr<Song>& proxy) {
        (void)viewModeTag;
        (void)proxy;
    }
    // The own control service appeared: the start page gives way.
    virtual void stopStartPageSpinner() {}
    // Buttons, sliders and texts for the selected speaker's new record.
    virtual void transportDidChange(const WNTransportViewState& state) { (void)state; }
    // The selected speaker's new record (artwork view, now-playing mark).
    virtual void speakerStateDidChange(const nlohmann::json& record) { (void)record; }
    // True while the user holds a mouse button in the active window (a
    // slider may be dragged): incoming records leave the sliders alone.
    virtual bool isMouseButtonDownWhileActive() { return false; }
    // The playable selection of the view of a view mode, as song proxies.
    virtual std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs(
        long viewModeTag) {
        (void)viewModeTag;
        return {};
    }
    // A user-visible failure: an alert with a title, a message and one
    // button. Without a window it only goes to the system log.
    virtual void showAlert(const std::string& title, const std::string& message,
                           const std::string& button);
};

// Without a window: the speaker menu is logged at level 1 as one line per
// change ("speakers: <title>[*], ...", the selected entry marked; a report
// that changes nothing logs nothing), so that runs without a window can be
// watched; everything else does nothing.
class WNNoWindowPort final : public WNUserInterfacePort {
  public:
    void speakerMenuDidChange(const std::vector<std::string>& titles,
                              std::optional<size_t> selectedIndex,
                              bool volumeSliderEnabled) override;
    // The logged line for a menu.
    static std::string speakerMenuLine(const std::vector<std::string>& titles,
                                       std::optional<size_t> selectedIndex);

  private:
    std::string lastSpeakerMenuLine_;
};

// Logs the alert (both the default and the window log it, so a run can be
// checked from its log).
void WNLogAlert(const std::string& title, const std::string& message);
