// The song list's controller: shows the songs of each search (sorted by
// artist, album, track and title until the user sorts by a header), keeps
// the selected song selected across new results when it is still there,
// marks the song the selected speaker plays, answers the selection
// questions of the window and sends the playable songs to the playlist
// target on a double click or Return.
//
// GUI thread only. The table, the target and the retriever are not owned
// and must outlive the controller.
#pragma once

#include <QColor>
#include <QObject>
#include <QSortFilterProxyModel>
#include <optional>
#include <string>

#include "app/WNSongSelectionProtocol.h"
#include "ui/songlist/WNSongTableModel.h"

class WNDataRetriever;
class WNPlaylistTarget;
class WNTableView;

class WNListViewController : public QObject, public WNSongSelectionProtocol {
    Q_OBJECT
  public:
    WNListViewController(WNTableView& table, WNPlaylistTarget& playlistTarget,
                         QObject* parent = nullptr);

    void setDataRetriever(WNDataRetriever* retriever) { retriever_ = retriever; }
    WNTableView& table() const { return table_; }
    WNSongTableModel& songModel() { return model_; }
    // The rows in the order shown.
    const QSortFilterProxyModel& arrangedObjects() const { return arranged_; }

    // Text colour of unselected rows (device grey 15/255).
    static QColor textColor() { return QColor(15, 15, 15); }

    // Replaces the rows; the selected song stays selected when it is among
    // them, else nothing is selected.
    void setSongs(std::vector<std::shared_ptr<Song>> songs);
    void selectSong(const Song& song);
    // Selects the first row (in the order shown) whose artist, album and
    // title equal these ignoring case (a missing one stands for its
    // "Unknown ..." fallback); clears the selection when none does.
    void selectArtist(const std::optional<std::string>& artist,
                      const std::optional<std::string>& album,
                      const std::optional<std::string>& title);
    // The row of the selection that counts (the one selected last); -1.
    int selectedRow() const;
    // Redraws the now-playing marks (after a state of the selected speaker).
    void refreshTableView();

    // WNSongSelectionProtocol.
    void selectSongsForSongProxy(const std::shared_ptr<Song>& proxy) override;
    std::shared_ptr<Song> songProxyForSelection() override;
    std::vector<std::shared_ptr<Song>> songProxiesForSelectedPlayableSongs() override;

    // Sends the playable songs to the playlist target.
    void searchResultTableViewDoubleClicked();

  private:
    std::shared_ptr<Song> songAtShownRow(int row) const;

    WNTableView& table_;
    WNPlaylistTarget& playlistTarget_;
    WNDataRetriever* retriever_ = nullptr;
    WNSongTableModel model_;
    QSortFilterProxyModel arranged_;
};
