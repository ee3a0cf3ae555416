// Push replication of 100,000 song documents into a database service over
// loopback HTTP: the source's revisions query, one bulk POST of every
// chain, and the target storing them. bench/replication_vs_pouchdb.sh runs
// PouchDB replicating the same documents between two in-memory databases
// and prints the ratio.
//
// The documents must stay identical to
// bench/pouchdb/replication_vs_pouchdb.js.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>

#include "BenchSongs.h"
#include "OrvelDB/ODBInMemoryContext.h"
#include "OrvelDB/ODBInMemoryDatabase.h"
#include "OrvelDB/ODBRemoteContext.h"

using nlohmann::json;

namespace {

using namespace benchsongs;

std::shared_ptr<ODBInMemoryDatabase> filledSource() {
    auto source = ODBInMemoryDatabase::databaseWithName("wavenest-local");
    fill(*source);
    return source;
}

// One first push into an empty merged database served on loopback; the
// target service is made anew for each iteration outside the timing.
void BM_PushReplicationHTTP(benchmark::State& state) {
    auto source = filledSource();
    for (auto _ : state) {
        state.PauseTiming();
        auto service = std::make_unique<ODBInMemoryContext>();
        service->insertDatabaseWithName("wavenest-merge");
        service->setHTTPWritableDatabaseName("wavenest-merge");
        if (!service->startServerAtPort(0, "", ""))
            throw std::runtime_error("the service did not start");
        auto target = ODBRemoteContext::remoteContextWithURLString(
                          "http://127.0.0.1:" + std::to_string(service->serverPort()))
                          ->databaseWithName("wavenest-merge");
        state.ResumeTiming();

        if (!source->replicateToTargetDatabase(*target))
            throw std::runtime_error("the push failed");

        state.PauseTiming();
        if (service->localDatabaseWithName("wavenest-merge")->documentCount() != kDocuments) {
            throw std::runtime_error("the target lacks documents");
        }
        service.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PushReplicationHTTP)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same push into a database of this process: the cost without HTTP.
void BM_PushReplicationLocal(benchmark::State& state) {
    auto source = filledSource();
    for (auto _ : state) {
        state.PauseTiming();
        auto target = ODBInMemoryDatabase::databaseWithName("wavenest-merge");
        state.ResumeTiming();
        if (!source->replicateToTargetDatabase(*target))
            throw std::runtime_error("the push failed");
        state.PauseTiming();
        if (target->documentCount() != kDocuments)
            throw std::runtime_error("the target lacks documents");
        target.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PushReplicationLocal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
