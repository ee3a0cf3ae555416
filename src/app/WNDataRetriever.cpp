/*
 * Answers library questions by reading view keys first and documents second. Names and song
 * proxies come from reduced rows, whose keys are used directly or decoded back into artist, album
 * and title. Real spellings and full songs come from unreduced rows, whose value is a document id
 * that is then loaded. The shared database reference is copied under the mutex and queried after
 * the lock is released. Lookups by artist or album lower-case the names first, because the views
 * hold lower-case keys; albumNamesForArtistName alone takes its name as given.
 */
#include "app/WNDataRetriever.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "OrvelDB/ODBDatabase.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNLibraryViews.h"
#include "platform/SystemLog.h"

namespace {

// The members of a JSON-text key when it decodes to an array of `count`
// strings; nothing otherwise.
std::optional<std::vector<std::string>> decodeKey(const std::string& key, size_t count) {
    auto parsed = ODBDatabase::objectFromSerializedData(key);
    // The length check lets callers index the result directly, for instance members[2] after
    // asking for 3. `["abba","gold"]` passes for a count of 2 and yields nothing for 3.
    if (!parsed || !parsed->is_array() || parsed->size() != count) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& m : *parsed) {
        if (!m.is_string()) return std::nullopt;
        out.push_back(m.get<std::string>());
    }
    return out;
}

// Works on unreduced rows of the artist, album and title views, which emit the document's `_id` as
// value. A document without an `_id` emits null, which gives nothing here.
std::optional<std::string> rowDocumentID(const ODBEmittedValue& row) {
    if (!row.value().is_string()) return std::nullopt;
    return row.value().get<std::string>();
}

ODBViewResult query(ODBDatabase& db, const char* view, const std::optional<std::string>& start,
                    const std::optional<std::string>& end, bool reduce) {
    // A view that cannot be read looks the same to callers as a view without matching rows.
    return db.resultForView(view, start, end, reduce).value_or(ODBViewResult());
}

ODBViewResult exact(ODBDatabase& db, const char* view, const std::string& key) {
    return WNLibraryViews::rowsWithExactKey(db, view, key);
}

// Needs three members in the order artist, album, title. All of them are lower-case key text, so
// the display title and the track number are still to be filled in by retrieveTitleForSong.
std::shared_ptr<Song> proxyFromKey(const std::vector<std::string>& members) {
    auto proxy = Song::song();
    proxy->setArtist(members[0]);
    proxy->setAlbum(members[1]);
    proxy->setLowercaseTitle(members[2]);
    return proxy;
}

}  // namespace

std::shared_ptr<ODBDatabase> WNDataRetriever::localMergeDatabase() const {
    std::lock_guard lock(mutex_);
    // The returned shared pointer keeps the database alive for the caller's whole query, even if
    // another thread sets a different one meanwhile.
    return database_;
}

void WNDataRetriever::setLocalMergeDatabase(std::shared_ptr<ODBDatabase> database) {
    std::lock_guard lock(mutex_);
    database_ = std::move(database);
}

std::shared_ptr<ODBDatabase> WNDataRetriever::requireDatabase() const {
    auto db = localMergeDatabase();
    if (!db) throw std::logic_error("no database set");
    return db;
}

std::vector<std::string> WNDataRetriever::artistNames() {
    auto db = requireDatabase();
    std::vector<std::string> names;
    for (const auto& row :
         query(*db, kWNSongByArtistLowercaseView, std::nullopt, std::nullopt, true)) {
        names.push_back(row.key());
    }
    return names;
}

std::vector<std::string> WNDataRetriever::albumNamesForArtistName(const std::string& artistName) {
    auto db = requireDatabase();
    std::vector<std::string> names;
    auto rows = query(*db, kWNSongByArtistAlbumView,
                      WNLibraryViews::jsonKey({artistName, kWNKeyRangeStart}),
                      WNLibraryViews::jsonKey({artistName, kWNKeyRangeEnd}), true);
    for (const auto& row : rows) {
        auto members = decodeKey(row.key(), 2);
        // The range can also return keys whose artist merely folds like the requested one, so the
        // decoded artist is compared exactly before the album is taken.
        if (members && (*members)[0] == artistName) names.push_back((*members)[1]);
    }
    return names;
}

WNDataRetriever::SongList WNDataRetriever::songProxiesForArtistName(
    const std::string& artistName, const std::optional<std::string>& albumName) {
    auto db = requireDatabase();
    std::string artist = QXUnicode::lowercase(artistName);
    std::string start, end;
    std::optional<std::string> albumLower;
    if (albumName) {
        albumLower = QXUnicode::lowercase(*albumName);
        const std::string& album = *albumLower;
        // With an album only the title member is left open: "abba" and "gold" give
        // `["abba","gold"," "]` up to `["abba","gold",U+10FFFF]`.
        start = WNLibraryViews::jsonKey({artist, album, kWNKeyRangeStart});
        end = WNLibraryViews::jsonKey({artist, album, kWNKeyRangeEnd});
    } else {
        // Without an album both remaining members are left open, so the range spans the titles of
        // all the artist's albums.
        start = WNLibraryViews::jsonKey({artist, kWNKeyRangeStart, kWNKeyRangeStart});
        end = WNLibraryViews::jsonKey({artist, kWNKeyRangeEnd, kWNKeyRangeEnd});
    }
    SongList proxies;
    for (const auto& row : query(*db, kWNSongByArtistAlbumTitleView, start, end, true)) {
        auto members = decodeKey(row.key(), 3);
        // Keys of another artist or album that only folds alike belong to
        // that one.
        if (!members || (*members)[0] != artist || (albumName && (*members)[1] != *albumLower)) {
            continue;
        }
        auto proxy = proxyFromKey(*members);
        // Has to happen before the sort below, which compares track numbers that the key does not
        // hold. It costs one more view query and one document read per proxy.
        retrieveTitleForSong(*proxy, (*members)[1], artistName);
        proxies.push_back(std::move(proxy));
    }
    // Being stable, the sort leaves proxies that compare equal in the order of their view keys.
    std::stable_sort(proxies.begin(), proxies.end(), [](const auto& a, const auto& b) {
        return a->compareSongByArtistAlbumAndIndex(*b) < 0;
    });
    return proxies;
}

// Rebuilds the three-member key from the names and the proxy's lower-case title, then copies title
// and index from the first matching document. The artist and album may come in any case, since
// both are lower-cased here.
void WNDataRetriever::retrieveTitleForSong(Song& proxy, const std::string& albumName,
                                           const std::string& artistName) {
    auto db = localMergeDatabase();
    if (!db || proxy.title()) return;
    std::string key =
        WNLibraryViews::jsonKey({QXUnicode::lowercase(artistName), QXUnicode::lowercase(albumName),
                                 proxy.lowercaseTitle().value_or("")});
    auto rows = exact(*db, kWNSongByArtistAlbumTitleView, key);
    // No matching row leaves the proxy untouched, whereas a row whose document cannot be loaded
    // resets title and index below.
    if (rows.empty()) return;
    std::optional<nlohmann::json> doc;
    if (auto id = rowDocumentID(rows.front())) doc = db->documentWithID(*id);
    if (!doc) {
        proxy.setTitle(std::nullopt);
        proxy.setIndex(0);
        return;
    }
    auto song = Song::songWithDictionary(*doc);
    proxy.setTitle(song->title());
    proxy.setIndex(song->index());
}

std::optional<std::string> WNDataRetriever::realNameForArtistName(const std::string& artistName) {
    auto db = localMergeDatabase();
    if (!db) return std::nullopt;
    // The artist view's key is plain text, so the lower-case name is passed without jsonKey,
    // unlike the album lookup below.
    auto rows = exact(*db, kWNSongByArtistLowercaseView, QXUnicode::lowercase(artistName));
    if (rows.empty()) return std::nullopt;
    auto id = rowDocumentID(rows.front());
    // The row is only a pointer to the document; when that was deleted after the query, the answer
    // is nothing and later rows are not tried.
    auto doc = id ? db->documentWithID(*id) : std::nullopt;
    if (!doc) return std::nullopt;
    return Song::songWithDictionary(*doc)->artist();
}

std::optional<std::string> WNDataRetriever::realNameForAlbumName(const std::string& albumName,
                                                                 const std::string& artistName) {
    auto db = localMergeDatabase();
    if (!db) return std::nullopt;
    auto rows = exact(*db, kWNSongByArtistAlbumView,
                      WNLibraryViews::jsonKey(
                          {QXUnicode::lowercase(artistName), QXUnicode::lowercase(albumName)}));
    if (rows.empty()) return std::nullopt;
    auto id = rowDocumentID(rows.front());
    auto doc = id ? db->documentWithID(*id) : std::nullopt;
    if (!doc) return std::nullopt;
    return Song::songWithDictionary(*doc)->album();
}

WNDataRetriever::SongList WNDataRetriever::retrieveSongsForProxy(const Song& proxy) {
    auto db = requireDatabase();
    auto artist = proxy.artist();
    auto album = proxy.album();
    if (!artist) throw std::logic_error("Invalid parameter not satisfying: [inProxy artist]");
    if (!album) throw std::logic_error("Invalid parameter not satisfying: [inProxy album]");
    std::string a = QXUnicode::lowercase(*artist), b = QXUnicode::lowercase(*album);
    // Used as it stands, without lower-casing it again, so the proxy must already hold it in the
    // form the view keys have.
    auto title = proxy.lowercaseTitle();
    ODBViewResult rows;
    // A proxy for "abba", "gold", "waterloo" reads the key `["abba","gold","waterloo"]` and gets
    // the copies of one song. With a missing or empty title it reads `["abba","gold"]` and gets
    // the whole album.
    if (title && !title->empty()) {
        rows = exact(*db, kWNSongByArtistAlbumTitleView, WNLibraryViews::jsonKey({a, b, *title}));
    } else {
        rows = exact(*db, kWNSongByArtistAlbumView, WNLibraryViews::jsonKey({a, b}));
    }
    SongList songs;
    for (const auto& row : rows) {
        auto id = rowDocumentID(row);
        if (!id) continue;
        // A document that has gone since the view query is left out, so the list can be shorter
        // than the rows, or empty.
        if (auto doc = db->documentWithID(*id)) songs.push_back(Song::songWithDictionary(*doc));
    }
    return songs;
}

std::shared_ptr<Song> WNDataRetriever::concreteSongForSongProxy(
    const Song& proxy, const std::string& preferredServiceID) {
    auto copies = retrieveSongsForProxy(proxy);
    // Returning here also keeps the modulo below from dividing by zero.
    if (copies.empty()) {
        platform::systemLog("Couldn't find concrete songs for song proxy");
        return nullptr;
    }
    for (const auto& s : copies) {
        // The first copy in view order wins when the preferred instance holds several.
        if (s->serviceID() == preferredServiceID) return s;
    }
    return copies[static_cast<size_t>(random()) % copies.size()];
}

std::shared_ptr<Song> WNDataRetriever::retrieveSongWithID(const std::string& songID) {
    auto db = localMergeDatabase();
    if (!db) return nullptr;
    auto doc = db->documentWithID(songID);
    if (!doc) return nullptr;
    return Song::songWithDictionary(*doc);
}

std::shared_ptr<Song> WNDataRetriever::randomSongProxy() {
    auto db = localMergeDatabase();
    if (!db) return nullptr;
    // Reduced rows weigh distinct songs equally: a song with five copies is one row, as is a song
    // with a single copy.
    auto rows = query(*db, kWNSongByArtistAlbumTitleView, std::nullopt, std::nullopt, true);
    if (rows.empty()) return nullptr;
    const auto& row = rows[static_cast<size_t>(rand()) % rows.size()];
    auto members = decodeKey(row.key(), 3);
    if (!members) return nullptr;
    // The proxy carries only key text; no document is read for its title or track number.
    return proxyFromKey(*members);
}

std::shared_ptr<Song> WNDataRetriever::songProxyFollowingSong(const Song& song) {
    auto artist = song.artist();
    // Checked up front because songProxiesForArtistName throws without a database, while this
    // method answers nothing.
    if (!artist || !localMergeDatabase()) return nullptr;
    auto album = song.album();
    std::optional<std::string> lowerAlbum;
    if (album) lowerAlbum = QXUnicode::lowercase(*album);
    // Without an album the list covers all the artist's songs, so the successor may belong to
    // another album.
    auto list = songProxiesForArtistName(QXUnicode::lowercase(*artist), lowerAlbum);
    for (size_t i = 0; i < list.size(); ++i) {
        // The first equal title decides, compared with its case as stored. In a list A, B, C the
        // song B gives C, and C gives nothing.
        if (list[i]->title() == song.title()) {
            return i + 1 < list.size() ? list[i + 1] : nullptr;
        }
    }
    return nullptr;
}
