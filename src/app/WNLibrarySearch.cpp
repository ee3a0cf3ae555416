/*
 * Finds songs by looking for lower-case text inside the JSON keys of the artist-album-title view,
 * then loads one document per distinct key and sorts the songs. The field text goes through
 * searchTextForFieldText before the search, and isStale applies the same mapping afterwards to
 * decide whether the result still fits the field.
 */
#include "app/WNLibrarySearch.h"

#include <algorithm>
#include <map>

#include "OrvelDB/ODBDatabase.h"
#include "OrvelDB/QXKit/QXUnicode.h"
#include "app/WNLibraryViews.h"

namespace WNLibrarySearch {

std::string searchTextForFieldText(const std::string& fieldText) {
    return QXUnicode::lowercase(fieldText);
}

bool isStale(const std::string& searchedText, const std::string& currentFieldText) {
    // Typing "ABBA" over "abba" does not make a result stale, as both map to the same text.
    // `searchedText` must already be lower-cased, because only the field's text is mapped here.
    return searchTextForFieldText(currentFieldText) != searchedText;
}

std::vector<std::shared_ptr<Song>> songsMatching(ODBDatabase& merge,
                                                 const std::string& lowercaseText) {
    std::vector<std::shared_ptr<Song>> songs;
    auto rows = merge.resultForView(kWNSongByArtistAlbumTitleView, false);
    if (!rows) return songs;
    // One identifier per distinct key: the last row of that key wins (keys
    // that only fold alike may sort between each other's rows).
    std::vector<std::string> keys;
    // With rows k1→a, k2→b, k1→c, `keys` holds k1, k2 and the map holds c for k1: the order comes
    // from the first row of a key, the identifier from the last.
    std::map<std::string, std::string> idForKey;
    for (const auto& row : *rows) {
        if (!row.value().is_string()) continue;
        if (!lowercaseText.empty() && row.key().find(lowercaseText) == std::string::npos) continue;
        auto [it, inserted] = idForKey.insert_or_assign(row.key(), row.value().get<std::string>());
        if (inserted) keys.push_back(row.key());
    }
    for (const auto& key : keys) {
        auto document = merge.documentWithID(idForKey[key]);
        // One document is read per key that matched, so a key with many copies costs a single
        // read.
        if (document && document->is_object()) songs.push_back(Song::songWithDictionary(*document));
    }
    std::stable_sort(songs.begin(), songs.end(), [](const auto& a, const auto& b) {
        return a->compareSongByArtistAlbumAndIndex(*b) < 0;
    });
    return songs;
}

bool sameSongIgnoringCase(const Song& a, const Song& b) {
    auto equal = [](const std::optional<std::string>& x, const std::optional<std::string>& y) {
        if (!x || !y) return !x && !y;
        return QXUnicode::compareCaseInsensitive(*x, *y) == 0;
    };
    return equal(a.artist(), b.artist()) && equal(a.album(), b.album()) &&
           equal(a.title(), b.title());
}

}  // namespace WNLibrarySearch
