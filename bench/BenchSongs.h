// The 100,000 song-like documents, keys and exact-key queries that every
// document-database benchmark uses. They must stay identical to the
// documents of the PouchDB scripts (bench/pouchdb/orveldb_vs_pouchdb.js,
// bench/pouchdb/replication_vs_pouchdb.js), so that the ratios
// compare like with like.
#pragma once

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelDB/ODBLocalDatabase.h"

namespace benchsongs {

constexpr int kDocuments = 100000;
constexpr int kArtists = 2000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kExactQueries = 1000;
constexpr const char* kViewName = "song_by_artist-album";
inline const char* const kGenres[] = {"Rock", "Pop", "Jazz", "Classical", "Electronic"};

inline std::string padded(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06d", i);
    return buf;
}

inline std::string artistName(int a) { return "Artist " + std::to_string(a); }
inline std::string albumName(int a, int b) {
    return "Album " + std::to_string(a) + "-" + std::to_string(b);
}

inline nlohmann::json song(int i) {
    int a = i % kArtists;
    int b = (i / kArtists) % kAlbumsPerArtist;
    return nlohmann::json{
        {"_id", "song-" + padded(i)},
        {"title", "Title " + std::to_string(i)},
        {"album", albumName(a, b)},
        {"artist", artistName(a)},
        {"year", 1960 + i % 60},
        {"genre", kGenres[i % 5]},
        {"path", "/music/" + artistName(a) + "/" + albumName(a, b) + "/" + padded(i) + ".mp3"},
        {"index", i % 20 + 1},
        {"serviceID", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}};
}

// All documents, made once.
inline const std::vector<nlohmann::json>& songs() {
    static const std::vector<nlohmann::json> all = [] {
        std::vector<nlohmann::json> v;
        v.reserve(kDocuments);
        for (int i = 0; i < kDocuments; ++i) v.push_back(song(i));
        return v;
    }();
    return all;
}

inline std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The key: JSON text of [lower-case artist, lower-case album].
inline std::string keyFor(const std::string& artist, const std::string& album) {
    return *ODBDatabase::jsonStringForObject(nlohmann::json::array({lower(artist), lower(album)}));
}

inline std::vector<std::string> exactKeys() {
    std::vector<std::string> keys;
    for (int q = 0; q < kExactQueries; ++q) {
        int a = (q * 7) % kArtists;
        keys.push_back(keyFor(artistName(a), albumName(a, q % kAlbumsPerArtist)));
    }
    return keys;
}

// Stores every document in one bulk write.
inline void fill(ODBLocalDatabase& db) {
    if (!db.updateDocuments(songs())) throw std::runtime_error("bulk write failed");
}

// The artist/album view the queries read, with the standard reduce.
inline void addView(ODBLocalDatabase& db) {
    db.addViewWithName(
        kViewName,
        [](ODBView& view, const nlohmann::json& doc) {
            view.emitValue(doc["_id"], keyFor(doc.value("artist", "Unknown Artist"),
                                              doc.value("album", "Unknown Album")));
        },
        ODBView::standardReduceBlock());
}

}  // namespace benchsongs
