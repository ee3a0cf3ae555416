// The library search of the main window: which songs of the merged
// database match a lower-case text, and whether a finished search still
// matches what the search field holds. Pure functions over the database;
// `songsMatching` runs on any thread (the window runs it on the global
// queue), the rest anywhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/Song.h"

class ODBDatabase;

namespace WNLibrarySearch {

// The field's text as searched: lower case through the core's one helper
// (the same mapping the view keys use), so capitals typed find the keys.
std::string searchTextForFieldText(const std::string& fieldText);

// A result for `searchedText` is stale once the field holds another text.
bool isStale(const std::string& searchedText, const std::string& currentFieldText);

// Songs whose "song_by_artist-album-title" key text (the JSON text of the
// lower-case artist, album and title) contains `lowercaseText`; every song
// for an empty text. One song per distinct key (the last copy in the view's
// order), documents gone meanwhile skipped, sorted by artist, album, track
// number and title. Nothing when the view cannot be read.
std::vector<std::shared_ptr<Song>> songsMatching(ODBDatabase& merge,
                                                 const std::string& lowercaseText);

// Artist, album and title equal ignoring case (a missing one equals only a
// missing one).
bool sameSongIgnoringCase(const Song& a, const Song& b);

}  // namespace WNLibrarySearch
