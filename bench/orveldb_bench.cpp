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

#include "BenchSongs.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "platform/Queue.h"

using nlohmann::json;

namespace {

using namespace benchsongs;

std::shared_ptr<ODBInMemoryDatabase> filledDatabase() {
    auto db = ODBInMemoryDatabase::databaseWithName("bench");
    fill(*db);
    return db;
}

void addView(const std::shared_ptr<ODBInMemoryDatabase>& db) { benchsongs::addView(*db); }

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
