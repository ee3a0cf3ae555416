// The window's collection views and what ties them together: the column
// browser and the song list on their pages, the one song context menu (on
// all three views, the cover grid's included), the view-mode buttons and
// the search field, driven by the core's view-mode controller. The cover
// grid is added by its owner, which gives its covers.
//
// GUI thread only. The window, the playlist target and everything in the
// menu's sources must outlive this object.
#pragma once

#include <QObject>
#include <memory>

#include "app/WNViewModeController.h"
#include "ui/menu/WNSongContextMenuController.h"

class WNBrowser;
class WNBrowserViewController;
class WNCoverImageViewController;
class WNCoverSource;
class WNDataRetriever;
class WNListViewController;
class WNPlaylistTarget;
class WNTableView;
class WNWindow;

class WNCollectionViews : public QObject, public WNViewModeDisplay {
    Q_OBJECT
  public:
    // `menuSources` without `shownCollectionView` (this object fills it).
    WNCollectionViews(WNWindow& window, WNPlaylistTarget& playlistTarget,
                      WNViewModeController::DatabaseSource mergeDatabase,
                      WNSongContextMenuController::Sources menuSources, QObject* parent = nullptr);
    ~WNCollectionViews() override;

    // Once the merged database exists: every view reads from `retriever`.
    void setDataRetriever(WNDataRetriever* retriever);

    // Builds the cover grid on its page, over `covers` (referenced, must
    // outlive this object), with the window's back control and
    // viewed-artist line; none until then. Once only.
    WNCoverImageViewController& addCoverGrid(WNCoverSource& covers);
    // Null until addCoverGrid.
    WNCoverImageViewController* coverGridController() { return gridController_.get(); }

    WNViewModeController& viewModes() { return *viewModes_; }
    WNBrowserViewController& browserController() { return *browserController_; }
    WNListViewController& listController() { return *listController_; }
    WNSongContextMenuController& contextMenu() { return *contextMenu_; }
    WNBrowser& browser() { return *browser_; }
    WNTableView& songTable() { return *table_; }

    // WNViewModeDisplay.
    WNSongSelectionProtocol* collectionViewControllerForViewMode(long tag) override;
    long visibleViewMode() const override;
    void showPlainViewModeButtons() override;
    void showViewModePage(long tag) override;
    std::string searchFieldText() const override;
    void clearSearchField() override;
    void setSongListSongs(const std::vector<std::shared_ptr<Song>>& songs) override;
    void reloadCollectionView(long tag) override;
    void setShouldShowBackButton(bool show) override;

  private:
    WNWindow& window_;
    WNPlaylistTarget& playlistTarget_;
    WNDataRetriever* retriever_ = nullptr;
    WNBrowser* browser_ = nullptr;
    WNTableView* table_ = nullptr;
    std::unique_ptr<WNBrowserViewController> browserController_;
    std::unique_ptr<WNListViewController> listController_;
    std::unique_ptr<WNSongContextMenuController> contextMenu_;
    std::unique_ptr<WNViewModeController> viewModes_;
    std::unique_ptr<WNCoverImageViewController> gridController_;
};
