// The column browser's controller: fills the three columns from the data
// retriever (artists; the albums of the selected artist; the songs of the
// selected album), answers the selection questions of the window, and sends
// the playable songs to the playlist target on a double click.
//
// Rows keep their lower-case keys: every name handed back to the retriever
// is a key, never a shown text, so a row whose stored name is missing
// (shown with its fallback) still opens. A reload keeps the selection by
// those keys and clears only what no longer exists.
//
// GUI thread only, but for `allSongProxies`, which fans out to the global
// queue and waits. Neither the browser, the retriever nor the target is
// owned; each must outlive the controller.
#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "app/WNSongSelectionProtocol.h"
#include "ui/browser/WNBrowserColumnModel.h"

class WNBrowser;
class WNDataRetriever;
class WNPlaylistTarget;

class WNBrowserViewController : public QObject, public WNSongSelectionProtocol {
    Q_OBJECT
  public:
    WNBrowserViewController(WNBrowser& browser, WNPlaylistTarget& playlistTarget,
                            QObject* parent = nullptr);

    // Until a retriever is set every column is empty.
    void setDataRetriever(WNDataRetriever* retriever);
    WNDataRetriever* dataRetriever() const { return retriever_; }
    WNBrowser& browser() const { return browser_; }

    // The column titles, localised: "Artists", "Albums", "Songs".
    static QString titleOfColumn(int column);

    // Reads columns 0, 1 and 2 again, in that order, keeping the selected
    // artist, album and song where they still exist.
    void reloadBrowser();

    // Keys of the selected rows; none when that column has no selection.
    std::optional<std::string> selectedArtistName() const;
    std::optional<std::string> selectedAlbumName() const;
    // The selected song's proxy; null without one.
    std::shared_ptr<Song> songProxyOfExactSelectedSong() const;
    // 0 nothing, 1 an artist, 2 an album, 3 a song.
    int selectionIndexPathLength() const;

    // Every song of the library as a proxy, sorted.
    std::vector<std::shared_ptr<Song>> allSongProxies();

    // Selects `row` of `column` as a click would (clearing the columns after it).
    void selectRowInColumn(int row, int column);

    // WNSongSelectionProtocol.
    void selectSongsForSongProxy(const std::shared_ptr<Song>& proxy) override;
    std::shared_ptr<Song> songProxyForSelection() override;
    std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs() override;

    // Sends the playable songs to the playlist target.
    void browserReceivedDoubleClick();

  private:
    // A retriever over a database is set (the retriever refuses queries
    // without one).
    bool hasLibrary() const;
    WNBrowserColumnModel& model(int column) const { return *models_[column]; }
    int selectedRow(int column) const;
    void setSelectedRow(int column, int row);
    void fillArtists();
    void fillAlbums();
    void fillSongs();
    void columnSelectionChanged(int column);

    WNBrowser& browser_;
    WNPlaylistTarget& playlistTarget_;
    WNDataRetriever* retriever_ = nullptr;
    WNBrowserColumnModel* models_[3] = {};
    // Set while the controller itself changes the selection.
    bool filling_ = false;
};
