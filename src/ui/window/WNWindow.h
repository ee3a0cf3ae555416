// The main window: the top band (transport, texts, speaker pop-up; below
// them the view-mode buttons and the search field), the stack of collection
// views with the start page, and the bottom bar with the status line. Its
// children are placed by hand (WNMainWindowDelegate) so the window can
// shrink to the mini size. The space bar anywhere but in a text field posts
// kWNSpaceBarHitNotification. GUI thread only.
#pragma once

#include <QMainWindow>
#include <memory>

#include "ui/window/WNMainWindowDelegate.h"

class QLineEdit;
class QStackedWidget;
class QToolButton;
class WNImageButton;
class WNPopupButton;
class WNProgressSlider;
class WNShadowLabel;
class WNArtworkView;
class WNSpinner;
class WNVolumeSlider;

class WNWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Stack pages: the collection views by view mode, then the start page.
    enum Page { kCoverGridPage = 0, kBrowserPage = 1, kSongListPage = 2, kStartPage = 3 };

    explicit WNWindow(QWidget* parent = nullptr);
    ~WNWindow() override;

    WNMainWindowDelegate& windowDelegate() { return *delegate_; }

    QWidget* contentView() const { return content_; }
    QWidget* topBand() const { return topBand_; }
    QStackedWidget* tabView() const { return stack_; }
    QWidget* bottomToolBarView() const { return bottomBar_; }
    WNShadowLabel* statusLine() const { return status_; }
    WNSpinner* startPageSpinner() const { return spinner_; }
    WNPopupButton* controlServicesPopup() const { return popup_; }
    WNVolumeSlider* volumeSlider() const { return volume_; }
    WNProgressSlider* progressSlider() const { return progress_; }
    // The transport buttons and the texts of the selected speaker's song.
    WNImageButton* previousButton() const { return previous_; }
    WNImageButton* playPauseButton() const { return playPause_; }
    WNImageButton* nextButton() const { return next_; }
    WNImageButton* shuffleModeButton() const { return shuffle_; }
    WNShadowLabel* titleLabel() const { return title_; }
    WNShadowLabel* artistAndAlbumLabel() const { return artistAndAlbum_; }
    WNShadowLabel* timeInfoLabel() const { return timeInfo_; }
    QLineEdit* searchField() const { return search_; }
    // The now-playing cover (WNArtworkController draws into it).
    WNArtworkView* artworkView() const { return artwork_; }
    QAction* zoomAction() const { return zoomAction_; }
    // The cover grid's back control and viewed-artist line in the bottom
    // bar; hidden until setShowsBackButton(true).
    QToolButton* backButton() const { return back_; }
    WNShadowLabel* viewedArtistLabel() const { return viewedArtist_; }
    void setShowsBackButton(bool show);
    // The mode buttons by view-mode tag (0 grid, 1 browser, 2 list).
    WNImageButton* viewModeButton(int tag) const { return modeButtons_[tag]; }
    // The stack's page of a Page index.
    QWidget* page(Page index) const;

    // Height of the menu bar above the client area (0 without one).
    int menuBarHeight() const;
    // The client size of the mini window.
    QSize miniSize() const;

    // Start page with the spinner turning.
    void showStartPage();
    // The spinner stops (the start page gave way to a view).
    void stopStartPageSpinner();
    // The status line's text (always plain).
    void setStatusLine(const QString& text);
    // Empties the speaker pop-up and adds the disabled "Speakers:" heading.
    void setupControlServicesPopup();

    // Places every part for the current mode (called on every resize).
    void layoutForMode(bool mini);

  protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildTopBand();
    void buildStack();
    void buildBottomBar();
    void buildMenus();
    void layoutTopBand(int width);
    void spaceBarHit();

    std::unique_ptr<WNMainWindowDelegate> delegate_;
    QWidget* content_ = nullptr;
    QWidget* topBand_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* bottomBar_ = nullptr;
    WNShadowLabel* status_ = nullptr;
    WNSpinner* spinner_ = nullptr;
    WNImageButton* previous_ = nullptr;
    WNImageButton* playPause_ = nullptr;
    WNImageButton* next_ = nullptr;
    WNImageButton* shuffle_ = nullptr;
    WNImageButton* modeButtons_[3] = {nullptr, nullptr, nullptr};
    WNShadowLabel* title_ = nullptr;
    WNShadowLabel* artistAndAlbum_ = nullptr;
    WNShadowLabel* timeInfo_ = nullptr;
    WNPopupButton* popup_ = nullptr;
    WNVolumeSlider* volume_ = nullptr;
    WNProgressSlider* progress_ = nullptr;
    QLineEdit* search_ = nullptr;
    WNArtworkView* artwork_ = nullptr;
    QAction* zoomAction_ = nullptr;
    QToolButton* back_ = nullptr;
    WNShadowLabel* viewedArtist_ = nullptr;
};
