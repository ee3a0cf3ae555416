/*
 * Switches between the three collection views, carries the selection along and fills the song list
 * from background searches. A mode button takes the visible view's selection, stores the new mode
 * and shows its page; for the song list it also starts a search. The search runs on the global
 * queue and its result comes back on the main queue, where it is either dropped as stale or put
 * into the list. The kept proxy and the flag beside it link a switch to the result that arrives
 * later.
 */
#include "app/WNViewModeController.h"

#include <utility>

#include "OrvelDB/QXKit/QXLogger.h"
#include "app/WNLibrarySearch.h"
#include "platform/Preferences.h"
#include "platform/Queue.h"

namespace {

constexpr const char* kViewModeKey = "mainWindowViewMode";

}  // namespace

// self_ holds a pointer to this object without owning it: queued results can tell whether the
// controller still exists, yet do not keep it alive.
WNViewModeController::WNViewModeController(WNViewModeDisplay& display, DatabaseSource mergeDatabase)
    : display_(display),
      mergeDatabase_(std::move(mergeDatabase)),
      self_(std::make_shared<WNViewModeController*>(this)) {}

WNViewModeController::~WNViewModeController() = default;

long WNViewModeController::currentViewMode() const {
    return static_cast<long>(platform::Preferences::standard().integerForKey(kViewModeKey));
}

bool WNViewModeController::mainWindowShowsViewModeWithTag(long tag) const {
    return currentViewMode() == tag;
}

WNSongSelectionProtocol* WNViewModeController::selectedCollectionViewController() const {
    long visible = display_.visibleViewMode();
    return visible < 0 ? nullptr : display_.collectionViewControllerForViewMode(visible);
}

void WNViewModeController::switchViewMode(long tag) {
    auto* shown = selectedCollectionViewController();
    // Read before the switch, while the old view is still the visible one. On the start page there
    // is no view, so a proxy kept from an earlier switch is cleared.
    displaySelectionProxy_ = shown ? shown->songProxyForSelection() : nullptr;
    switchToViewModeWithTag(tag, true, displaySelectionProxy_);
}

void WNViewModeController::switchToViewModeWithTag(long tag, bool resetSearch,
                                                   const std::shared_ptr<Song>& proxy) {
    display_.showPlainViewModeButtons();
    platform::Preferences::standard().set(kViewModeKey, tag);
    if (resetSearch) display_.clearSearchField();
    auto* controller = display_.collectionViewControllerForViewMode(tag);
    switch (tag) {
        case kWNSongListViewMode:
            // The empty field lists every song; its result selects the proxy.
            if (resetSearch) {
                // Only a switch that resets the search starts one here. When searchDidFinish makes
                // the switch, the list already has its songs and the field must keep its text.
                selectProxyWithNextResult_ = true;
                searchFieldAction();
            }
            display_.showViewModePage(tag);
            if (controller) controller->selectSongsForSongProxy(proxy);
            shouldShowBackButton_ = false;
            break;
        case kWNBrowserViewMode:
            display_.showViewModePage(tag);
            if (controller) controller->selectSongsForSongProxy(proxy);
            display_.reloadCollectionView(tag);
            shouldShowBackButton_ = false;
            break;
        case kWNCoverGridViewMode:
            // The grid is reloaded before it gets the selection, the reverse of the browser's
            // order above.
            display_.showViewModePage(tag);
            display_.reloadCollectionView(tag);
            if (controller) controller->selectSongsForSongProxy(proxy);
            shouldShowBackButton_ = true;
            break;
        default:
            return;
    }
    display_.setShouldShowBackButton(shouldShowBackButton_);
}

void WNViewModeController::searchFieldAction() {
    searchForString(WNLibrarySearch::searchTextForFieldText(display_.searchFieldText()));
}

void WNViewModeController::searchForString(const std::string& lowercaseText) {
    auto database = mergeDatabase_ ? mergeDatabase_() : nullptr;
    // The job captures shared ownership of the database, so it stays alive until the search is
    // done, but holds this controller only weakly.
    std::weak_ptr<WNViewModeController*> weak = self_;
    platform::dispatchGlobal([database, lowercaseText, weak] {
        std::vector<std::shared_ptr<Song>> songs;
        try {
            if (database) songs = WNLibrarySearch::songsMatching(*database, lowercaseText);
        } catch (const std::exception& e) {
            // songs stays empty after a failure and is still delivered, so the list then shows
            // nothing rather than the songs of an earlier text.
            QXLogWithLevel(1, "search for \"%s\" failed: %s", lowercaseText.c_str(), e.what());
        }
        platform::dispatchMain([weak, lowercaseText, songs = std::move(songs)]() mutable {
            if (auto self = weak.lock()) (*self)->searchDidFinish(lowercaseText, std::move(songs));
        });
    });
}

void WNViewModeController::searchDidFinish(const std::string& text,
                                           std::vector<std::shared_ptr<Song>> songs) {
    // A later search for the field's newer text delivers instead.
    if (WNLibrarySearch::isStale(text, display_.searchFieldText())) {
        // If "ab" is typed while the search for "a" runs, the result for "a" ends here. The flag
        // for selecting the proxy is left set, so the next result that reaches the list uses it.
        ++searchesDropped_;
        return;
    }
    long visible = display_.visibleViewMode();
    display_.setSongListSongs(songs);
    // Behind the start page the list is filled and the start page stays.
    if (visible < 0) return;
    if (visible == kWNSongListViewMode) {
        // Entering the list selects the music of the view left once its
        // songs are there; later results (typing, a database change) keep
        // the list's own selection by name.
        if (std::exchange(selectProxyWithNextResult_, false)) {
            if (auto* list = display_.collectionViewControllerForViewMode(kWNSongListViewMode))
                list->selectSongsForSongProxy(displaySelectionProxy_);
        }
        return;
    }
    switchToViewModeWithTag(kWNSongListViewMode, false, displaySelectionProxy_);
}

void WNViewModeController::reloadViewOfViewMode(long tag) {
    // Other views can be passed over, because switching to one loads its content anew.
    if (!mainWindowShowsViewModeWithTag(tag)) return;
    if (tag == kWNSongListViewMode) {
        searchFieldAction();
    } else if (tag == kWNBrowserViewMode || tag == kWNCoverGridViewMode) {
        display_.reloadCollectionView(tag);
    }
}
