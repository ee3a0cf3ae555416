// The row storage of the in-memory view on its own, without the database
// or the map closures: 100,000 prepared rows (the song documents' keys of
// bench/BenchSongs.h, one row per document) stored on the view queue the way
// an indexing pass stores them (the document's old rows removed first),
// then the key list settled as the next query does. Also the same documents
// mapped again (every old row found and removed), and the queries that read
// the stored rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchSongs.h"
#include "OrvelDB/ODBInMemoryView.h"

using namespace benchsongs;

namespace {

struct PreparedRow {
    std::string documentID;
    std::string key;
    nlohmann::json value;
};

const std::vector<PreparedRow>& preparedRows() {
    static const std::vector<PreparedRow> rows = [] {
        std::vector<PreparedRow> all;
        all.reserve(kDocuments);
        for (const auto& doc : songs()) {
            const std::string id = doc["_id"];
            all.push_back(PreparedRow{id, keyFor(doc["artist"], doc["album"]), nlohmann::json(id)});
        }
        return all;
    }();
    return rows;
}

std::vector<ODBEmittedValue> emittedValues() {
    std::vector<ODBEmittedValue> values;
    values.reserve(kDocuments);
    for (const auto& row : preparedRows()) values.emplace_back(row.key, row.value);
    return values;
}

std::unique_ptr<ODBInMemoryView> emptyView() {
    return std::make_unique<ODBInMemoryView>(kViewName, nullptr, ODBView::standardReduceBlock());
}

// One pass as indexing makes it: the document's old rows removed, its new
// row stored; then the key list settled as a query settles it. Answers the
// seconds spent on the view queue.
double storeAll(ODBInMemoryView& view, std::vector<ODBEmittedValue>& values) {
    const auto& rows = preparedRows();
    double seconds = 0;
    view.viewQueue().sync([&] {
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < rows.size(); ++i) {
            view.removeValuesEmittedByDocumentWithID(rows[i].documentID);
            view.insertValue(std::move(values[i]), rows[i].documentID);
        }
        benchmark::DoNotOptimize(view.existingSortedKeysForStartKey(rows[0].key, rows[0].key));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    return seconds;
}

// One timed pass into a fresh view (a first index), or into a view that
// holds the same documents already (every document mapped again).
void BM_StoreRows(benchmark::State& state, bool again) {
    preparedRows();
    for (auto _ : state) {
        auto view = emptyView();
        auto values = emittedValues();
        if (again) {
            storeAll(*view, values);
            values = emittedValues();
        }
        state.SetIterationTime(storeAll(*view, values));
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

// The queries' work on the stored rows, on the view queue.
void BM_ReadRows(benchmark::State& state) {
    auto view = emptyView();
    auto values = emittedValues();
    storeAll(*view, values);
    const auto keys = exactKeys();
    for (auto _ : state) {
        view->viewQueue().sync([&] {
            size_t found = 0;
            for (const auto& key : keys) {
                found += view->emittedValuesForExistingKeys(
                                 view->existingSortedKeysForStartKey(key, key))
                             .size();
            }
            auto all = view->existingSortedKeysForStartKey(std::nullopt, std::nullopt);
            found += view->reducedEmittedValueForExistingKeys(all, view->reduceBlock()).size();
            benchmark::DoNotOptimize(found);
        });
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_StoreRows, FirstIndex, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_StoreRows, Again, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_ReadRows)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
