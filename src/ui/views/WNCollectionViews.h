// The window's collection views and what ties them together: the column
// browser and the song list on their pages, the one song context menu, the
// view-mode buttons and the search field, driven by the core's view-mode
// controller. The cover grid's controller is added by its owner.
//
// GUI thread only. The window, the playlist target and everything in the
// menu's sources must outlive this object.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "app/WNViewModeController.h"
#include "ui/menu/WNSongContextMenuController.h"

class WNBrowser;
class WNBrowserViewController;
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

    // The cover grid's controller and its reload (its view lives on the
    // grid page); none until set.
    void setCoverGridController(WNSongSelectionProtocol* controller, std::function<void()> reload);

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

  private:
    WNWindow& window_;
    WNBrowser* browser_ = nullptr;
    WNTableView* table_ = nullptr;
    std::unique_ptr<WNBrowserViewController> browserController_;
    std::unique_ptr<WNListViewController> listController_;
    std::unique_ptr<WNSongContextMenuController> contextMenu_;
    std::unique_ptr<WNViewModeController> viewModes_;
    WNSongSelectionProtocol* gridController_ = nullptr;
    std::function<void()> gridReload_;
};
