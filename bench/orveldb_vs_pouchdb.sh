#!/usr/bin/env bash
# Runs the OrvelDB benchmark and the same documents and queries through
# PouchDB 9 (in-memory adapter) in one go, and prints each figure and the
# ratio PouchDB / OrvelDB (above 1: OrvelDB is faster). OrvelDB writes the
# 100,000 documents in one bulk call; PouchDB in bulk calls of 1,000 (its
# single call grows much faster than linearly, see the Node script).
#
#   bench/orveldb_vs_pouchdb.sh [build-dir]
# The build dir (default build-bench) is configured with -DWN_BUILD_BENCH=ON
# in Release mode when it has no benchmark yet. PouchDB is installed from the
# npm registry into bench/pouchdb/node_modules (not committed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}

if [[ ! -x "$build/bench/orveldb_bench" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DWN_BUILD_BENCH=ON -DWN_BUILD_TESTS=OFF -DWN_BUILD_GUI=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target orveldb_bench >/dev/null

if [[ ! -d "$root/bench/pouchdb/node_modules/pouchdb-core" ]]; then
  (cd "$root/bench/pouchdb" && npm install --no-save --no-package-lock --no-audit --no-fund --silent)
fi

ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$build/bench/orveldb_bench" --benchmark_format=json --benchmark_out="$ours" --benchmark_out_format=json >/dev/null
theirs=$(node --max-old-space-size=4096 "$root/bench/pouchdb/orveldb_vs_pouchdb.js")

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
const rows = [['measure (100k songs)', 'OrvelDB ms', 'PouchDB ms', 'PouchDB/OrvelDB']];
for (const [key, bm] of Object.entries(names)) {
  const run = ours.benchmarks.find((b) => b.name.startsWith(bm + '/') || b.name === bm);
  if (!run) throw new Error('missing ' + bm);
  const ms = run.real_time;  // the benchmark reports milliseconds
  rows.push([key, ms.toFixed(1), theirs[key].toFixed(1), (theirs[key] / ms).toFixed(1) + 'x']);
}
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join('  '));
JS
