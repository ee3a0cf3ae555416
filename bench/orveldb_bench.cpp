// The in-memory document database on 100,000 song-like documents: bulk
// write, first index of an artist/album view, a reduced full-range query and
// 1,000 exact-key queries. bench/orveldb_vs_pouchdb.sh runs the same
// documents and queries through PouchDB and prints the ratios.
//
// The documents, keys and queries must stay identical to
// bench/pouchdb/orveldb_vs_pouchdb.js.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "OrvelDB/ODBInMemoryDatabase.h"
#include "platform/Queue.h"

using nlohmann::json;

namespace {

constexpr int kDocuments = 100000;
constexpr int kArtists = 2000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kExactQueries = 1000;
constexpr const char* kViewName = "song_by_artist-album";
const char* const kGenres[] = {"Rock", "Pop", "Jazz", "Classical", "Electronic"};

std::string padded(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06d", i);
    return buf;
}

std::string artistName(int a) { return "Artist " + std::to_string(a); }
std::string albumName(int a, int b) {
    return "Album " + std::to_string(a) + "-" + std::to_string(b);
}

json song(int i) {
    int a = i % kArtists;
    int b = (i / kArtists) % kAlbumsPerArtist;
    return json{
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

const std::vector<json>& songs() {
    static const std::vector<json> all = [] {
        std::vector<json> v;
        v.reserve(kDocuments);
        for (int i = 0; i < kDocuments; ++i) v.push_back(song(i));
        return v;
    }();
    return all;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The key: JSON text of [lower-case artist, lower-case album].
std::string keyFor(const std::string& artist, const std::string& album) {
    return *ODBDatabase::jsonStringForObject(json::array({lower(artist), lower(album)}));
}

std::vector<std::string> exactKeys() {
    std::vector<std::string> keys;
    for (int q = 0; q < kExactQueries; ++q) {
        int a = (q * 7) % kArtists;
        keys.push_back(keyFor(artistName(a), albumName(a, q % kAlbumsPerArtist)));
    }
    return keys;
}

std::shared_ptr<ODBInMemoryDatabase> filledDatabase() {
    auto db = ODBInMemoryDatabase::databaseWithName("bench");
    if (!db->updateDocuments(songs())) throw std::runtime_error("bulk write failed");
    return db;
}

void addView(const std::shared_ptr<ODBInMemoryDatabase>& db) {
    db->addViewWithName(
        kViewName,
        [](ODBView& view, const json& doc) {
            view.emitValue(doc["_id"], keyFor(doc.value("artist", "Unknown Artist"),
                                              doc.value("album", "Unknown Album")));
        },
        ODBView::standardReduceBlock());
}

// Drops a database outside the timed region (its notification holds it on
// the main queue until drained).
void discard(std::shared_ptr<ODBInMemoryDatabase>& db) {
    db.reset();
    platform::mainQueue().drain();
}

void BM_BulkWrite(benchmark::State& state) {
    songs();
    for (auto _ : state) {
        auto db = ODBInMemoryDatabase::databaseWithName("bench");
        bool ok = db->updateDocuments(songs());
        state.PauseTiming();
        if (!ok || db->documentCount() != kDocuments) state.SkipWithError("bulk write failed");
        discard(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_FirstIndex(benchmark::State& state) {
    const std::string key = exactKeys().front();
    for (auto _ : state) {
        state.PauseTiming();
        auto db = filledDatabase();
        addView(db);
        state.ResumeTiming();
        auto rows = db->resultForView(kViewName, key, key, false);
        state.PauseTiming();
        if (!rows || rows->size() != kDocuments / (kArtists * kAlbumsPerArtist)) {
            state.SkipWithError("wrong first-index result");
        }
        discard(db);
        state.ResumeTiming();
    }
}

void BM_ReducedFullRange(benchmark::State& state) {
    auto db = filledDatabase();
    addView(db);
    db->resultForView(kViewName, false);  // index first
    for (auto _ : state) {
        auto rows = db->resultForView(kViewName, true);
        if (!rows || rows->size() != kArtists * kAlbumsPerArtist)
            state.SkipWithError("wrong reduced result");
        benchmark::DoNotOptimize(rows);
    }
    discard(db);
}

void BM_ExactKeyQueries1000(benchmark::State& state) {
    auto db = filledDatabase();
    addView(db);
    db->resultForView(kViewName, false);
    const auto keys = exactKeys();
    for (auto _ : state) {
        size_t found = 0;
        for (const auto& key : keys) found += db->resultForView(kViewName, key, key, false)->size();
        if (found !=
            kExactQueries * static_cast<size_t>(kDocuments / (kArtists * kAlbumsPerArtist))) {
            state.SkipWithError("wrong exact-key result");
        }
    }
    discard(db);
}

}  // namespace

BENCHMARK(BM_BulkWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReducedFullRange)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ExactKeyQueries1000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
