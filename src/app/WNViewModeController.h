// The main window's view modes and search, without drawing: which
// collection view is shown (0 cover grid, 1 column browser, 2 song list;
// stored in the preference "mainWindowViewMode"), the selection carried
// from the view left to the next, the search of the merged library with
// stale results dropped, and the reload after the merged database changed.
// The window implements WNViewModeDisplay and draws what this decides.
//
// Main queue only. Searches run on the global queue and come back to the
// main queue; a result arriving after this object went is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Song.h"
#include "app/WNSongSelectionProtocol.h"

class ODBDatabase;

inline constexpr long kWNCoverGridViewMode = 0;
inline constexpr long kWNBrowserViewMode = 1;
inline constexpr long kWNSongListViewMode = 2;

// The window's side of the view modes. Main queue only.
class WNViewModeDisplay {
  public:
    virtual ~WNViewModeDisplay() = default;
    // The controller of a mode's view; null when that view does not exist.
    virtual WNSongSelectionProtocol* collectionViewControllerForViewMode(long tag) = 0;
    // The mode whose view is visible; -1 while the start page is shown.
    virtual long visibleViewMode() const = 0;
    // Every mode button takes its plain image.
    virtual void showPlainViewModeButtons() = 0;
    // The mode's button takes its current image and its view is shown.
    virtual void showViewModePage(long tag) = 0;
    virtual std::string searchFieldText() const = 0;
    virtual void clearSearchField() = 0;
    // The song list shows these songs (in this order).
    virtual void setSongListSongs(const std::vector<std::shared_ptr<Song>>& songs) = 0;
    // Reloads the browser (1) or the cover grid (0) from the database.
    virtual void reloadCollectionView(long tag) = 0;
    virtual void setShouldShowBackButton(bool show) { (void)show; }
};

class WNViewModeController {
  public:
    using DatabaseSource = std::function<std::shared_ptr<ODBDatabase>()>;

    // `mergeDatabase` gives the merged database (null before it exists:
    // searches then find nothing). The display must outlive this object.
    WNViewModeController(WNViewModeDisplay& display, DatabaseSource mergeDatabase);
    ~WNViewModeController();

    // The stored mode, and whether it is `tag` (not the visible view).
    long currentViewMode() const;
    bool mainWindowShowsViewModeWithTag(long tag) const;
    // The controller of the visible view; null on the start page.
    WNSongSelectionProtocol* selectedCollectionViewController() const;

    // A mode button: carries the visible view's selection over and switches
    // with the search reset.
    void switchViewMode(long tag);
    void switchToViewModeWithTag(long tag, bool resetSearch, const std::shared_ptr<Song>& proxy);

    // The search field's text changed (typed or confirmed).
    void searchFieldAction();
    // Searches for a lower-case text in the background; the result is shown
    // only while the field still holds that text.
    void searchForString(const std::string& lowercaseText);

    // After the merged database changed: reloads the view of the stored
    // mode (the song list by searching again).
    void reloadViewOfViewMode(long tag);

    std::shared_ptr<Song> displaySelectionProxy() const { return displaySelectionProxy_; }
    bool shouldShowBackButton() const { return shouldShowBackButton_; }
    // Search results dropped as stale so far.
    uint64_t searchesDropped() const { return searchesDropped_; }

  private:
    void searchDidFinish(const std::string& text, std::vector<std::shared_ptr<Song>> songs);

    WNViewModeDisplay& display_;
    DatabaseSource mergeDatabase_;
    std::shared_ptr<Song> displaySelectionProxy_;
    bool shouldShowBackButton_ = false;
    // The song list was entered by a mode button; its search is running.
    bool selectProxyWithNextResult_ = false;
    uint64_t searchesDropped_ = 0;
    // Lives as long as this object; queued results hold it weakly.
    std::shared_ptr<WNViewModeController*> self_;
};
