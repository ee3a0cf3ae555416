// The SQLite-backed document database against the in-memory one, measured
// in the same run, on 100,000 song-like documents: bulk write, first index
// of an artist/album view, a reduced full-range query and 1,000 exact-key
// queries. bench/orveldb_vs_pouchdb.sh prints the ratios and
// adds PouchDB's figures for the same documents and queries.
//
// The documents, keys and queries must stay identical to
// bench/pouchdb/orveldb_vs_pouchdb.js.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "BenchSongs.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "OrvelDB/ODBPersistentDatabase.h"
#include "platform/Queue.h"

using nlohmann::json;

namespace {

using namespace benchsongs;

// ---- The two stores ----

struct InMemory {
    static std::shared_ptr<ODBLocalDatabase> make() {
        return ODBInMemoryDatabase::databaseWithName("bench");
    }
};

// Each database gets fresh files in a folder of its own below the
// temporary folder, removed when the database is discarded.
struct SQLite {
    static std::filesystem::path folder() {
        static const std::filesystem::path path = [] {
            std::string tmpl =
                (std::filesystem::temp_directory_path() / "orveldb-bench-XXXXXX").string();
            if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            return std::filesystem::path(tmpl);
        }();
        return path;
    }
    static std::shared_ptr<ODBLocalDatabase> make() {
        static int counter = 0;
        auto dir = folder() / std::to_string(counter++);
        std::filesystem::create_directories(dir);
        auto db = ODBPersistentDatabase::databaseWithName("bench", (dir / "bench.sqlite").string());
        if (!db) throw std::runtime_error("cannot open an SQLite database in " + dir.string());
        return db;
    }
};

template <class Store>
std::shared_ptr<ODBLocalDatabase> filledDatabase() {
    auto db = Store::make();
    fill(*db);
    return db;
}

void addView(const std::shared_ptr<ODBLocalDatabase>& db) { benchsongs::addView(*db); }

// Drops a database outside the timed region (its notification holds it on
// the main queue until drained), and its files with it.
void discard(std::shared_ptr<ODBLocalDatabase>& db) {
    std::filesystem::path files;
    if (auto* persistent = dynamic_cast<ODBPersistentDatabase*>(db.get())) {
        files = std::filesystem::path(persistent->databasePath()).parent_path();
    }
    db.reset();
    platform::mainQueue().drain();
    if (!files.empty()) std::filesystem::remove_all(files);
}

template <class Store>
void BM_BulkWrite(benchmark::State& state) {
    songs();
    for (auto _ : state) {
        auto db = Store::make();
        bool ok = db->updateDocuments(songs());
        state.PauseTiming();
        if (!ok || db->documentCount() != kDocuments) state.SkipWithError("bulk write failed");
        discard(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

template <class Store>
void BM_FirstIndex(benchmark::State& state) {
    const std::string key = exactKeys().front();
    for (auto _ : state) {
        state.PauseTiming();
        auto db = filledDatabase<Store>();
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

template <class Store>
void BM_ReducedFullRange(benchmark::State& state) {
    auto db = filledDatabase<Store>();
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

template <class Store>
void BM_ExactKeyQueries1000(benchmark::State& state) {
    auto db = filledDatabase<Store>();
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

BENCHMARK_TEMPLATE(BM_BulkWrite, InMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_TEMPLATE(BM_BulkWrite, SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_TEMPLATE(BM_FirstIndex, InMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_TEMPLATE(BM_FirstIndex, SQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_TEMPLATE(BM_ReducedFullRange, InMemory)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_ReducedFullRange, SQLite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_TEMPLATE(BM_ExactKeyQueries1000, InMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_TEMPLATE(BM_ExactKeyQueries1000, SQLite)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(SQLite::folder(), ec);
    return 0;
}
