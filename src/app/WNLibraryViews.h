// The application's two databases and their five views. Every instance
// must key songs identically, so the keys are built here only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "OrvelDB/ODBDatabase.h"

class ODBLocalDatabase;

inline constexpr const char* kWNLocalDatabaseName = "wavenest-local";
inline constexpr const char* kWNMergeDatabaseName = "wavenest-merge";

inline constexpr const char* kWNSongByPathView = "song_by_path";
inline constexpr const char* kWNSongByArtistAlbumView = "song_by_artist-album";
inline constexpr const char* kWNSongByArtistLowercaseView = "song_by_artist_lowercase";
inline constexpr const char* kWNSongByArtistAlbumTitleView = "song_by_artist-album-title";
inline constexpr const char* kWNSongByServiceIDView = "song_by_serviceID";

// Never localised: a song without artist is keyed under "unknown artist"
// in every language, so instances agree.
inline constexpr const char* kWNUnknownArtistKey = "Unknown Artist";
inline constexpr const char* kWNUnknownAlbumKey = "Unknown Album";
inline constexpr const char* kWNUnknownTitleKey = "Unknown Title";

// The start member of a prefix range (a single blank) and the end member,
// which sorts after every real name. (A "zzz" end would drop every name
// that begins with a letter after z, such as "ärzte" or "élan".)
inline constexpr const char* kWNKeyRangeStart = " ";
inline constexpr const char* kWNKeyRangeEnd = "\xF4\x8F\xBF\xBF";  // U+10FFFF

namespace WNLibraryViews {

// The compact JSON text of an array of strings, as the views key it.
std::string jsonKey(const std::vector<std::string>& members);

// The rows of `view` whose key is exactly `key`, in the view's order. The
// in-memory views answer the range [key, key] with every key that folds
// alike ("Straße" and "Strasse", "/m/A.mp3" and "/m/a.mp3"); only the exact
// spelling is kept.
ODBViewResult rowsWithExactKey(ODBDatabase& database, const char* view, const std::string& key);

// Adds "song_by_path" to the local database.
void addLocalViews(ODBLocalDatabase& local);
// Adds the four library views to the merged database, in their order.
void addMergeViews(ODBLocalDatabase& merge);

}  // namespace WNLibraryViews
