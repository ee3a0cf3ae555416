/*
 * Connects a search's songs to the table: model_ holds them in the order given, arranged_ sorts
 * them, and the table shows arranged_. Row numbers in this class are rows as shown, and
 * songAtShownRow() translates them to songs. The selection is carried over new results by
 * comparing names, since a new search may bring different Song objects. A double click or Return
 * sends the songs from the selected row down to the playlist target.
 */
#include "ui/songlist/WNListViewController.h"

#include <QHeaderView>

#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNDataRetriever.h"
#include "app/WNLibraryViews.h"
#include "app/WNPlaylistTarget.h"
#include "ui/WNUiFonts.h"
#include "ui/controls/WNImageAndTextDelegate.h"
#include "ui/controls/WNTableHeaderView.h"
#include "ui/songlist/WNTableView.h"

namespace {

std::string lowerOr(const std::optional<std::string>& value, const char* fallback) {
    return QXUnicode::lowercase(value ? *value : std::string(fallback));
}

// The row's song as a proxy: its names as stored, a missing one as the
// fallback the views key it under, so it can be found and played.
std::shared_ptr<Song> proxyOf(const Song& song) {
    auto proxy = Song::song();
    proxy->setArtist(song.artist().value_or(kWNUnknownArtistKey));
    proxy->setAlbum(song.album().value_or(kWNUnknownAlbumKey));
    proxy->setTitle(song.title().value_or(kWNUnknownTitleKey));
    proxy->setIndex(song.index());
    return proxy;
}

}  // namespace

WNListViewController::WNListViewController(WNTableView& table, WNPlaylistTarget& playlistTarget,
                                           QObject* parent)
    : QObject(parent), table_(table), playlistTarget_(playlistTarget) {
    arranged_.setSourceModel(&model_);
    // Sorting by the display text would put track "10" before "2"; the sort role supplies numbers
    // for such columns and lower-cased text for the others.
    arranged_.setSortRole(WNSongTableModel::kSortRole);
    table_.setModel(&arranged_);
    WNTableHeaderView::installOn(&table_)->setStretchLastSection(true);
    table_.setSortingEnabled(true);
    // Unsorted until a header is clicked: the search's own order.
    table_.horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // The table does not take ownership of a delegate set for a column, so the delegate is made
    // its child to be deleted with it.
    auto* delegate = new WNImageAndTextDelegate(&table_);
    table_.setItemDelegateForColumn(WNSongTableModel::kTitle, delegate);
    QPalette palette = table_.palette();
    palette.setColor(QPalette::Text, textColor());
    table_.setPalette(palette);
    table_.setFont(WNUiFonts::font(11));
    table_.setColumnWidth(WNSongTableModel::kTitle, 240);
    table_.setColumnWidth(WNSongTableModel::kArtist, 170);
    table_.setColumnWidth(WNSongTableModel::kAlbum, 190);
    table_.setColumnWidth(WNSongTableModel::kTrack, 50);
    table_.setColumnWidth(WNSongTableModel::kYear, 50);
    // The model asks this test whenever it is asked for a title's icon and keeps no result. That
    // is why refreshTableView() only needs to repaint.
    model_.setNowPlayingTest([this](const Song& song) {
        return playlistTarget_.songIsBeingPlayedOnSelectedSpeaker(song);
    });
    connect(&table_, &QAbstractItemView::doubleClicked, this,
            &WNListViewController::searchResultTableViewDoubleClicked);
    connect(&table_, &WNTableView::returnPressed, this,
            &WNListViewController::searchResultTableViewDoubleClicked);
}

std::shared_ptr<Song> WNListViewController::songAtShownRow(int row) const {
    // A row outside the table, such as -1, gives an invalid index here and so a null song.
    QModelIndex source = arranged_.mapToSource(arranged_.index(row, 0));
    if (!source.isValid()) return nullptr;
    return model_.songs()[static_cast<size_t>(source.row())];
}

int WNListViewController::selectedRow() const {
    auto* selection = table_.selectionModel();
    QModelIndex current = selection->currentIndex();
    // The current row counts only while it is selected: a Ctrl-click that deselects a row can
    // leave it current.
    if (current.isValid() && selection->isRowSelected(current.row(), QModelIndex()))
        return current.row();
    int row = -1;
    // Otherwise the lowest row on screen is taken: with rows 2 and 5 selected the answer is 5.
    for (const QModelIndex& index : selection->selectedRows()) row = std::max(row, index.row());
    return row;
}

void WNListViewController::setSongs(std::vector<std::shared_ptr<Song>> songs) {
    int row = selectedRow();
    // Must be read before the model is replaced, because the row number refers to the old rows.
    // The shared_ptr keeps the song alive after the model has dropped it.
    auto remembered = row >= 0 ? songAtShownRow(row) : nullptr;
    model_.setSongs(std::move(songs));
    if (remembered) {
        selectSong(*remembered);
    } else {
        table_.selectionModel()->clear();
    }
}

void WNListViewController::selectSong(const Song& song) {
    selectArtist(song.artist(), song.album(), song.title());
}

void WNListViewController::selectArtist(const std::optional<std::string>& artist,
                                        const std::optional<std::string>& album,
                                        const std::optional<std::string>& title) {
    std::string a = lowerOr(artist, kWNUnknownArtistKey);
    std::string b = lowerOr(album, kWNUnknownAlbumKey);
    std::string t = lowerOr(title, kWNUnknownTitleKey);
    for (int row = 0; row < arranged_.rowCount(); ++row) {
        auto song = songAtShownRow(row);
        if (lowerOr(song->artist(), kWNUnknownArtistKey) != a ||
            lowerOr(song->album(), kWNUnknownAlbumKey) != b ||
            lowerOr(song->title(), kWNUnknownTitleKey) != t) {
            continue;
        }
        // Worked out before the selection is set, as it would be false afterwards. Selecting the
        // row that is already the only selected one does not scroll the view away from where the
        // user has it.
        bool changed = selectedRow() != row || table_.selectionModel()->selectedRows().size() != 1;
        QModelIndex index = arranged_.index(row, 0);
        table_.selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        if (changed) table_.scrollTo(index);
        return;
    }
    table_.selectionModel()->clear();
}

void WNListViewController::refreshTableView() { table_.viewport()->update(); }

void WNListViewController::selectSongsForSongProxy(const std::shared_ptr<Song>& proxy) {
    auto artist = proxy ? proxy->artist() : std::nullopt;
    // Without an artist, a retriever or a local merge database there is nothing to look up, and
    // the selection stays as it is.
    if (!artist || !retriever_ || !retriever_->localMergeDatabase()) return;
    auto album = proxy->album();
    auto answer = retriever_->songProxiesForArtistName(
        QXUnicode::lowercase(*artist),
        album ? std::optional<std::string>(QXUnicode::lowercase(*album)) : std::nullopt);
    if (answer.empty()) {
        table_.selectionModel()->clear();
        return;
    }
    auto title = proxy->title();
    // With both album and title given, the answer is searched for the title exactly as stored,
    // case included; when no candidate has it, the selection is left alone. With either one
    // missing, the first song of the answer is selected.
    if (album && title) {
        for (const auto& candidate : answer) {
            if (candidate->title() == title) {
                selectArtist(candidate->artist(), candidate->album(), candidate->title());
                return;
            }
        }
        return;
    }
    selectArtist(answer.front()->artist(), answer.front()->album(), answer.front()->title());
}

std::vector<std::shared_ptr<Song>> WNListViewController::songProxiesForSelectedPlayableSongs() {
    std::vector<std::shared_ptr<Song>> songs;
    // With nothing selected, selectedRow() is -1 and the list starts at row 0. With row 3 of 10
    // selected it holds the seven songs from row 3 to row 9, in the order shown.
    int from = std::max(0, selectedRow());
    for (int row = from; row < arranged_.rowCount(); ++row)
        songs.push_back(proxyOf(*songAtShownRow(row)));
    return songs;
}

std::shared_ptr<Song> WNListViewController::songProxyForSelection() {
    auto songs = songProxiesForSelectedPlayableSongs();
    // Without a selection this is the first song shown; null is returned only when the table is
    // empty.
    return songs.empty() ? nullptr : songs.front();
}

void WNListViewController::searchResultTableViewDoubleClicked() {
    playlistTarget_.sendPutPlaylistRequestForSongProxies(songProxiesForSelectedPlayableSongs());
}
