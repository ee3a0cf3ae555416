// The one context menu of the song views (browser columns, song list,
// cover grid), rebuilt each time it opens: a title line naming the shown
// view's selection ("artist - album - title"), and, when this instance
// holds that song, whether the music library holds it too, "Reveal Song in
// File Manager" and "Open Song in iTunes".
//
// This instance's copy is taken from its own database only: a copy in the
// merged database that claims this instance's service ID is accepted when
// `localSongForID` (the own-database check of the application) gives a
// song for its identifier, and the actions use that song's path, never a
// path from the merged database.
//
// GUI thread only. Nothing given is owned; each must outlive the controller.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "app/Song.h"

class QAction;
class QMenu;
class WNDataRetriever;
class WNITunesLibraryAdapter;
class WNSongFileActions;
class WNSongSelectionProtocol;

class WNSongContextMenuController : public QObject {
    Q_OBJECT
  public:
    struct Sources {
        // The controller of the shown view; null on the start page.
        std::function<WNSongSelectionProtocol*()> shownCollectionView;
        WNDataRetriever* dataRetriever = nullptr;
        std::function<std::string()> localServiceID;
        // This instance's own song of that identifier, checked; null else.
        std::function<std::shared_ptr<Song>(const std::string& songID)> localSongForID;
        WNITunesLibraryAdapter* musicLibrary = nullptr;
        WNSongFileActions* fileActions = nullptr;
    };

    explicit WNSongContextMenuController(Sources sources, QObject* parent = nullptr);
    ~WNSongContextMenuController() override;

    QMenu* menu() const { return menu_; }
    // The checked copy of this instance found at the last opening; null.
    std::shared_ptr<Song> localSong() const { return localSong_; }

    // Rebuilds the menu (run just before it opens).
    void menuNeedsUpdate();
    // The title line's text (as shown; "&" is literal).
    static QString titleLineForProxy(const Song* proxy);

    void revealInFinder();
    void openInITunes();

  private:
    void addMenuItems();

    Sources sources_;
    QMenu* menu_;
    std::shared_ptr<Song> localSong_;
};
