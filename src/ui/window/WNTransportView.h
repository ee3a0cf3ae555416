// The window's side of the speaker menu and the transport: fills the
// speaker pop-up from the core's speaker list and hands the user's choice
// back to it; shows what the selected speaker reports (play/pause, next,
// previous and shuffle images and enabled states, the volume and position
// sliders, the title, "artist - album" and position texts, who started the
// song) and turns the buttons, sliders, the "Controls" menu and a click on
// the song's texts into the transport model's actions.
//
// The widgets are the window's; this object adds the "Controls" menu to the
// window's menu bar. GUI thread (the main queue) only. The window must
// outlive it; the core (speaker list and transport model) is not owned and
// must outlive it once set.
#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class WNSpeakerList;
class WNTransportController;
class WNWindow;
struct WNTransportViewState;

class WNTransportView : public QObject {
    Q_OBJECT
  public:
    explicit WNTransportView(WNWindow& window, QObject* parent = nullptr);

    // The core the widgets drive; until it is set they do nothing.
    void setCore(WNSpeakerList* speakers, WNTransportController* transport);

    // The speaker menu: `titles` with the header first (it cannot be
    // chosen), the selected entry (none: the header shows), and whether the
    // selected speaker takes volume requests. The volume slider works only
    // while a speaker is selected that takes them.
    void speakerMenuDidChange(const std::vector<std::string>& titles,
                              std::optional<size_t> selectedIndex, bool volumeSliderEnabled);
    // Buttons, sliders (unless the user holds a mouse button) and texts.
    void transportDidChange(const WNTransportViewState& state);

    // A mouse button is held while the application is active: the user may
    // be dragging a slider, which a record must not move under the mouse.
    static bool isMouseButtonDownWhileActive();

    // "Controls": Play/Pause, Next, Previous, Show Current Song; their
    // enabled states are brought up to date each time the menu opens.
    QMenu* controlsMenu() const { return controls_; }
    // Brings the menu items' enabled states up to date (the menu does it
    // when it opens).
    void validateMenuItems();

  private:
    void speakerChosen(int index);
    void jumpToPlayedSong();
    bool eventFilter(QObject* watched, QEvent* event) override;

    WNWindow& window_;
    WNSpeakerList* speakers_ = nullptr;
    WNTransportController* transport_ = nullptr;
    QMenu* controls_ = nullptr;
    QAction* playPauseItem_ = nullptr;
    QAction* nextItem_ = nullptr;
    QAction* previousItem_ = nullptr;
    QAction* showCurrentSongItem_ = nullptr;
    // Whether a speaker is selected (the volume slider needs one).
    bool hasSelectedSpeaker_ = false;
};
