/*
 * Fills the browser's three columns from the data retriever and turns the selection into songs to
 * play. A selection in one column decides the rows of the next, so fillArtists, fillAlbums and
 * fillSongs run from left to right, each after the column before it has its selection. filling_ is
 * set while columns are rebuilt, so that columnSelectionChanged does not refill them a second
 * time. A double click gathers the songs for the selection and sends them to the playlist target.
 */
#include "ui/browser/WNBrowserViewController.h"

#include <QItemSelectionModel>
#include <QPointer>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "OrvelDB/QXKit/QXLogger.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNDataRetriever.h"
#include "app/WNLibraryViews.h"
#include "app/WNPlaylistTarget.h"
#include "platform/Queue.h"
#include "platform/SystemLog.h"
#include "ui/WNTr.h"
#include "ui/browser/WNBrowser.h"

namespace {

// The shown text for a row whose stored name is missing: the fallback the
// views key such a song under, else the key itself.
QString fallbackText(const std::string& key, const char* unknownKey) {
    // Keys are lower case, so the fallback is lowered before comparing.
    if (key == QXUnicode::lowercase(unknownKey)) return WNTr(unknownKey);
    return QString::fromStdString(key);
}

}  // namespace

WNBrowserViewController::WNBrowserViewController(WNBrowser& browser,
                                                 WNPlaylistTarget& playlistTarget, QObject* parent)
    : QObject(parent), browser_(browser), playlistTarget_(playlistTarget) {
    for (int column = 0; column < WNBrowser::kColumnCount; ++column) {
        models_[column] = new WNBrowserColumnModel(this);
        // Setting the model gives the view a new selection model, so the connection below must
        // come after it.
        browser_.column(column)->setModel(models_[column]);
        browser_.setColumnTitle(column, titleOfColumn(column));
        connect(browser_.column(column)->selectionModel(), &QItemSelectionModel::selectionChanged,
                this, [this, column] { columnSelectionChanged(column); });
    }
    connect(&browser_, &WNBrowser::doubleClicked, this,
            &WNBrowserViewController::browserReceivedDoubleClick);
    // The browser may outlive this controller.
    browser_.setRowSelector([self = QPointer<WNBrowserViewController>(this)](int row, int column) {
        if (self) self->selectRowInColumn(row, column);
    });
}

void WNBrowserViewController::setDataRetriever(WNDataRetriever* retriever) {
    // A null retriever is allowed: the columns then become empty.
    retriever_ = retriever;
    reloadBrowser();
}

bool WNBrowserViewController::hasLibrary() const {
    return retriever_ && retriever_->localMergeDatabase();
}

QString WNBrowserViewController::titleOfColumn(int column) {
    switch (column) {
        case 0:
            return WNTr("Artists");
        case 1:
            return WNTr("Albums");
        case 2:
            return WNTr("Songs");
        default:
            return {};
    }
}

int WNBrowserViewController::selectedRow(int column) const {
    auto* selection = browser_.column(column)->selectionModel();
    auto rows = selection->selectedRows();
    if (rows.isEmpty()) return -1;
    int row = rows.first().row();
    // -1 also stands for a selected row that the model does not have.
    return row < static_cast<int>(model(column).rows().size()) ? row : -1;
}

void WNBrowserViewController::setSelectedRow(int column, int row) {
    auto* view = browser_.column(column);
    if (row < 0) {
        // clear() emits selectionChanged when something was selected; unless filling_ is set,
        // columnSelectionChanged then refills the later columns.
        view->selectionModel()->clear();
        return;
    }
    QModelIndex index = model(column).index(row, 0);
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    view->scrollTo(index);
}

std::optional<std::string> WNBrowserViewController::selectedArtistName() const {
    int row = selectedRow(0);
    if (row < 0) return std::nullopt;
    return model(0).rows()[static_cast<size_t>(row)].key;
}

// An album counts only under a selected artist, and a song only under a selected album, so a
// deeper level is never reported without the ones above it.
std::optional<std::string> WNBrowserViewController::selectedAlbumName() const {
    if (!selectedArtistName()) return std::nullopt;
    int row = selectedRow(1);
    if (row < 0) return std::nullopt;
    return model(1).rows()[static_cast<size_t>(row)].key;
}

std::shared_ptr<Song> WNBrowserViewController::songProxyOfExactSelectedSong() const {
    if (!selectedAlbumName()) return nullptr;
    int row = selectedRow(2);
    if (row < 0) return nullptr;
    return model(2).rows()[static_cast<size_t>(row)].proxy;
}

int WNBrowserViewController::selectionIndexPathLength() const {
    if (!selectedArtistName()) return 0;
    if (!selectedAlbumName()) return 1;
    return songProxyOfExactSelectedSong() ? 3 : 2;
}

void WNBrowserViewController::fillArtists() {
    std::vector<WNBrowserColumnModel::Row> rows;
    if (hasLibrary()) {
        for (const auto& key : retriever_->artistNames()) {
            auto name = retriever_->realNameForArtistName(key);
            if (!name) platform::systemLogf("could not get real name for artist %s", key.c_str());
            rows.push_back(
                {name ? QString::fromStdString(*name) : fallbackText(key, kWNUnknownArtistKey), key,
                 nullptr});
        }
    }
    model(0).setRows(std::move(rows));
}

void WNBrowserViewController::fillAlbums() {
    std::vector<WNBrowserColumnModel::Row> rows;
    auto artist = selectedArtistName();
    if (hasLibrary() && artist) {
        for (const auto& key : retriever_->albumNamesForArtistName(*artist)) {
            auto name = retriever_->realNameForAlbumName(key, *artist);
            rows.push_back(
                {name ? QString::fromStdString(*name) : fallbackText(key, kWNUnknownAlbumKey), key,
                 nullptr});
        }
    }
    model(1).setRows(std::move(rows));
}

void WNBrowserViewController::fillSongs() {
    std::vector<WNBrowserColumnModel::Row> rows;
    auto artist = selectedArtistName();
    auto album = selectedAlbumName();
    if (hasLibrary() && artist && album) {
        for (auto& proxy : retriever_->songProxiesForArtistName(*artist, *album)) {
            retriever_->retrieveTitleForSong(*proxy, *album, *artist);
            std::string key = proxy->lowercaseTitle().value_or("");
            // A document without a title is keyed (and played) as the
            // fallback; the proxy names it so.
            if (!proxy->title())
                proxy->setTitle(fallbackText(key, kWNUnknownTitleKey).toStdString());
            rows.push_back({QString::fromStdString(*proxy->title()), key, proxy});
        }
    }
    model(2).setRows(std::move(rows));
}

void WNBrowserViewController::columnSelectionChanged(int column) {
    if (filling_) return;
    filling_ = true;
    if (column == 0) {
        // Resetting the album rows drops their selection without a selectionChanged signal, so the
        // songs are refilled here too; with no album selected they become empty.
        fillAlbums();
        fillSongs();
    } else if (column == 1) {
        fillSongs();
    }
    filling_ = false;
}

void WNBrowserViewController::selectRowInColumn(int row, int column) {
    if (column < 0 || column >= WNBrowser::kColumnCount) return;
    // The columns after it open afresh, also when the row was selected.
    filling_ = true;
    // A row past the end, such as 5 in a column of 5, clears the selection, as a negative one
    // does.
    setSelectedRow(column, row < static_cast<int>(model(column).rows().size()) ? row : -1);
    if (column == 0) fillAlbums();
    if (column <= 1) fillSongs();
    filling_ = false;
}

void WNBrowserViewController::reloadBrowser() {
    // Remembered as keys, since refilling drops the selection and may move the rows.
    auto artist = selectedArtistName();
    auto album = selectedAlbumName();
    auto song = songProxyOfExactSelectedSong();
    std::optional<std::string> title = song ? song->lowercaseTitle() : std::nullopt;
    filling_ = true;
    fillArtists();
    // A key that is gone gives -1 and ends the selection there: with the artist kept but the album
    // gone, the artist's albums are listed and the songs are empty.
    setSelectedRow(0, artist ? model(0).rowForKey(*artist) : -1);
    fillAlbums();
    setSelectedRow(1, album && selectedArtistName() ? model(1).rowForKey(*album) : -1);
    fillSongs();
    // Songs are found by lower-case title, so of two with the same title the first is selected.
    setSelectedRow(2, title && selectedAlbumName() ? model(2).rowForKey(*title) : -1);
    filling_ = false;
}

void WNBrowserViewController::selectSongsForSongProxy(const std::shared_ptr<Song>& proxy) {
    auto artist = proxy ? proxy->artist() : std::nullopt;
    if (!artist) {
        // filling_ is not set here, so clearing the artist empties the albums and songs through
        // columnSelectionChanged.
        setSelectedRow(0, -1);
        return;
    }
    // Each level is matched in rows read afresh (the library may have
    // changed while another view was shown); the selection stops at the
    // last level that matched.
    filling_ = true;
    fillArtists();
    int artistRow = model(0).rowForKey(QXUnicode::lowercase(*artist));
    setSelectedRow(0, artistRow);
    fillAlbums();
    auto album = proxy->album();
    // A missed artist rules out the album, and a missed album the song.
    int albumRow = artistRow >= 0 && album ? model(1).rowForKey(QXUnicode::lowercase(*album)) : -1;
    setSelectedRow(1, albumRow);
    fillSongs();
    int songRow = -1;
    if (auto title = proxy->title(); albumRow >= 0 && title) {
        std::string lowerTitle = QXUnicode::lowercase(*title);
        const auto& songs = model(2).rows();
        for (size_t i = 0; i < songs.size(); ++i) {
            // Compares the proxy's title, not the row's key: the key was taken before an untitled
            // song got its fallback title.
            if (QXUnicode::lowercase(songs[i].proxy->title().value_or("")) == lowerTitle) {
                songRow = static_cast<int>(i);
                break;
            }
        }
    }
    setSelectedRow(2, songRow);
    filling_ = false;
}

// Builds a new proxy filled down to the level selected; artist and album are the lower-case keys,
// while the title is the one held by the row's proxy.
std::shared_ptr<Song> WNBrowserViewController::songProxyForSelection() {
    auto proxy = Song::song();
    proxy->setArtist(selectedArtistName());
    proxy->setAlbum(selectedAlbumName());
    if (auto song = songProxyOfExactSelectedSong()) proxy->setTitle(song->title());
    return proxy;
}

std::vector<std::shared_ptr<Song>> WNBrowserViewController::songProxiesForSelectedPlayableSongs() {
    std::vector<std::shared_ptr<Song>> songs;
    if (!hasLibrary()) return songs;
    switch (selectionIndexPathLength()) {
        case 3: {
            const auto& rows = model(2).rows();
            // The selected song and those after it: the third of ten gives eight.
            for (size_t i = static_cast<size_t>(selectedRow(2)); i < rows.size(); ++i)
                songs.push_back(rows[i].proxy);
            break;
        }
        case 2:
            for (const auto& row : model(2).rows()) songs.push_back(row.proxy);
            break;
        case 1:
            songs = retriever_->songProxiesForArtistName(*selectedArtistName(), std::nullopt);
            break;
        default:
            // With nothing selected the whole library is returned.
            songs = allSongProxies();
    }
    return songs;
}

// Reads each artist's songs in a job of its own and waits for all of them, blocking the caller.
// The jobs may run at once, so the retriever must bear calls from several threads.
std::vector<std::shared_ptr<Song>> WNBrowserViewController::allSongProxies() {
    std::vector<std::shared_ptr<Song>> all;
    if (!hasLibrary()) return all;
    auto artists = retriever_->artistNames();
    std::mutex mutex;
    std::condition_variable done;
    size_t left = artists.size();
    for (const auto& artist : artists) {
        // The jobs hold references to locals of this function, which must not return before the
        // last one is done.
        platform::dispatchGlobal([&, artist] {
            WNDataRetriever::SongList songs;
            try {
                songs = retriever_->songProxiesForArtistName(artist, std::nullopt);
            } catch (const std::exception& e) {
                // A failed artist adds no songs but still counts down; otherwise the wait below
                // would not end.
                QXLogWithLevel(1, "could not read the songs of %s: %s", artist.c_str(), e.what());
            }
            std::lock_guard lock(mutex);
            all.insert(all.end(), songs.begin(), songs.end());
            // Notified under the lock, so the waiter cannot return and destroy `done` while it is
            // in use.
            if (--left == 0) done.notify_one();
        });
    }
    std::unique_lock lock(mutex);
    // With no artists, left is 0 and the wait ends at once.
    done.wait(lock, [&] { return left == 0; });
    // Jobs finish in no fixed order, so sorting restores one.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a->compareSongByArtistAlbumAndIndex(*b) < 0;
    });
    return all;
}

void WNBrowserViewController::browserReceivedDoubleClick() {
    // Without a library the list is empty and is still sent.
    playlistTarget_.sendPutPlaylistRequestForSongProxies(songProxiesForSelectedPlayableSongs());
}
