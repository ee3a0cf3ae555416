#!/usr/bin/env bash
# Runs the OrvelDB benchmark of both stores (in memory and SQLite, measured
# in the same run) and the same documents and queries through PouchDB 9
# (in-memory adapter, bench/pouchdb/orveldb_vs_pouchdb.js), and prints each
# figure with the ratios SQLite / in-memory, PouchDB / in-memory and
# PouchDB / SQLite (above 1: ours is faster) beside the target ratios.
# OrvelDB writes the 100,000 documents in one bulk call; PouchDB in bulk
# calls of 1,000 (its single call grows much faster than linearly, see the
# Node script). The first index is compared with PouchDB's view given as a
# plain JavaScript function (the fair comparison: OrvelDB maps with a C++
# closure) and as the map text of a design document. Then both hold the
# 100,000 songs with the view indexed, each in a process of its own
# (bench/orveldb_memory_bench.cpp, the Node script with --memory), and the
# peak RSS of both is printed.
#
#   bench/orveldb_vs_pouchdb.sh [build-dir]
# The build dir (default build-bench) is configured with -DWN_BUILD_BENCH=ON
# in Release mode when it has no benchmark yet. PouchDB is installed from
# the npm registry into bench/pouchdb/node_modules (not committed) when
# missing; POUCHDB_DIR names another folder holding the PouchDB script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
pouch=${POUCHDB_DIR:-$root/bench/pouchdb}

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DWN_BUILD_BENCH=ON -DWN_BUILD_TESTS=OFF -DWN_BUILD_GUI=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target orveldb_sqlite_bench orveldb_memory_bench >/dev/null

if [[ ! -d "$pouch/node_modules/pouchdb-mapreduce" || ! -d "$pouch/node_modules/pouchdb-replication" ]]; then
  (cd "$pouch" && npm install --no-save --no-package-lock --no-audit --no-fund --silent)
fi

ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$build/bench/orveldb_sqlite_bench" --benchmark_format=json --benchmark_out="$ours" \
  --benchmark_out_format=json >/dev/null
theirs=$(node --max-old-space-size=4096 "$pouch/orveldb_vs_pouchdb.js" | tail -n 1)
ourMemory=$("$build/bench/orveldb_memory_bench" | tail -n 1)
theirMemory=$(node --max-old-space-size=4096 "$pouch/orveldb_vs_pouchdb.js" --memory | tail -n 1)

node - "$ours" "$theirs" "$ourMemory" "$theirMemory" <<'JS'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const theirs = JSON.parse(process.argv[3]);
const ourMemory = JSON.parse(process.argv[4]);
const theirMemory = JSON.parse(process.argv[5]);
// measure, benchmark, PouchDB figure, target PouchDB/in-memory, PouchDB/SQLite
const measures = [
  ['bulk_write', 'BM_BulkWrite', 'bulk_write', 20, 8],
  ['first_index (PouchDB plain function)', 'BM_FirstIndex', 'first_index_function', 30, 10],
  ['first_index (PouchDB map text)', 'BM_FirstIndex', 'first_index', null, null],
  ['reduced_full_range', 'BM_ReducedFullRange', 'reduced_full_range', null, null],
  ['exact_key_queries_1000', 'BM_ExactKeyQueries1000', 'exact_key_queries_1000', 80, 20],
];
const ms = (bm, store) => {
  const run = ours.benchmarks.find((b) => b.name.startsWith(`${bm}<${store}>`));
  if (!run) throw new Error(`missing ${bm}<${store}>`);
  return run.real_time;  // the benchmark reports milliseconds
};
const ratio = (r, target) => r.toFixed(1) + 'x' + (target ? (r >= target ? ' (>=' : ' (<') + target + 'x)' : '');
const rows = [['measure (100k songs)', 'in-memory ms', 'SQLite ms', 'PouchDB ms', 'SQLite/in-memory',
               'PouchDB/in-memory (target)', 'PouchDB/SQLite (target)']];
for (const [label, bm, key, memoryTarget, sqliteTarget] of measures) {
  const memory = ms(bm, 'InMemory');
  const sqlite = ms(bm, 'SQLite');
  rows.push([label, memory.toFixed(1), sqlite.toFixed(1), theirs[key].toFixed(1),
             (sqlite / memory).toFixed(1) + 'x', ratio(theirs[key] / memory, memoryTarget),
             ratio(theirs[key] / sqlite, sqliteTarget)]);
}
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join('  '));
console.log();
const mine = ourMemory.peak_rss_mib;
const pouch = theirMemory.peak_rss_mib;
const memoryRows = [
  ['peak RSS holding 100k songs, view indexed', 'OrvelDB in-memory MiB', 'PouchDB MiB',
   'OrvelDB/PouchDB (target <=0.20)'],
  ['', mine.toFixed(1), pouch.toFixed(1), (mine / pouch).toFixed(2)],
];
const memoryWidths = memoryRows[0].map((_, i) => Math.max(...memoryRows.map((r) => r[i].length)));
for (const r of memoryRows) console.log(r.map((c, i) => c.padEnd(memoryWidths[i])).join('  '));
JS
