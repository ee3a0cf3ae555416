#!/usr/bin/env bash
# Runs the OrvelDB benchmark of both stores (in memory and SQLite, measured
# in the same run) and the same documents and queries through PouchDB 9
# (in-memory adapter, bench/pouchdb/orveldb_vs_pouchdb.js), and prints each
# figure with the ratios SQLite / in-memory, PouchDB / in-memory and
# PouchDB / SQLite (above 1: ours is faster). OrvelDB writes the 100,000
# documents in one bulk call; PouchDB in bulk calls of 1,000 (its single
# call grows much faster than linearly, see the Node script).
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
cmake --build "$build" -j4 --target orveldb_sqlite_bench >/dev/null

if [[ ! -d "$pouch/node_modules/pouchdb-core" ]]; then
  (cd "$pouch" && npm install --no-save --no-package-lock --no-audit --no-fund --silent)
fi

ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$build/bench/sqlite/orveldb_sqlite_bench" --benchmark_format=json --benchmark_out="$ours" \
  --benchmark_out_format=json >/dev/null
theirs=$(node --max-old-space-size=4096 "$pouch/orveldb_vs_pouchdb.js" | tail -n 1)

node - "$ours" "$theirs" <<'JS'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const theirs = JSON.parse(process.argv[3]);
const names = {
  bulk_write: 'BM_BulkWrite',
  first_index: 'BM_FirstIndex',
  reduced_full_range: 'BM_ReducedFullRange',
  exact_key_queries_1000: 'BM_ExactKeyQueries1000',
};
const ms = (bm, store) => {
  const run = ours.benchmarks.find((b) => b.name.startsWith(`${bm}<${store}>`));
  if (!run) throw new Error(`missing ${bm}<${store}>`);
  return run.real_time;  // the benchmark reports milliseconds
};
const rows = [['measure (100k songs)', 'in-memory ms', 'SQLite ms', 'PouchDB ms', 'SQLite/in-memory',
               'PouchDB/in-memory', 'PouchDB/SQLite']];
for (const [key, bm] of Object.entries(names)) {
  const memory = ms(bm, 'InMemory');
  const sqlite = ms(bm, 'SQLite');
  rows.push([key, memory.toFixed(1), sqlite.toFixed(1), theirs[key].toFixed(1),
             (sqlite / memory).toFixed(1) + 'x', (theirs[key] / memory).toFixed(1) + 'x',
             (theirs[key] / sqlite).toFixed(1) + 'x']);
}
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join('  '));
JS
