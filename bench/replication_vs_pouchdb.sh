#!/usr/bin/env bash
# Runs the push-replication benchmark (100,000 songs over loopback HTTP)
# and PouchDB 9 replicating the same documents between two in-memory
# databases, in one go, and prints each figure and the ratio PouchDB / ours
# (above 1: ours is faster) beside the target ratio.
#
#   bench/replication_vs_pouchdb.sh [build-dir]
# The build dir (default build-bench) is configured with -DWN_BUILD_BENCH=ON
# in Release mode when it has no benchmark yet. PouchDB is installed from the
# npm registry into bench/pouchdb/node_modules (not committed), the package
# bench/orveldb_vs_pouchdb.sh uses too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DWN_BUILD_BENCH=ON -DWN_BUILD_TESTS=OFF -DWN_BUILD_GUI=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target replication_bench >/dev/null

if [[ ! -d "$root/bench/pouchdb/node_modules/pouchdb-mapreduce" ||
  ! -d "$root/bench/pouchdb/node_modules/pouchdb-replication" ]]; then
  (cd "$root/bench/pouchdb" &&
    npm install --no-save --no-package-lock --no-audit --no-fund --silent)
fi

ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$build/bench/replication_bench" --benchmark_format=json --benchmark_out="$ours" \
  --benchmark_out_format=json >/dev/null
theirs=$(node --max-old-space-size=4096 "$root/bench/pouchdb/replication_vs_pouchdb.js")

node - "$ours" "$theirs" <<'JS'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const theirs = JSON.parse(process.argv[3]);
const find = (name) => {
  const run = ours.benchmarks.find((b) => b.name.startsWith(name + '/') || b.name === name);
  if (!run) throw new Error('missing ' + name);
  return run.real_time;  // milliseconds
};
const http = find('BM_PushReplicationHTTP');
const local = find('BM_PushReplicationLocal');
const pouch = theirs.push_replication;
const ratio = (r, target) => r.toFixed(2) + 'x' + (target ? (r >= target ? ' (>=' : ' (<') + target + 'x)' : '');
const rows = [
  ['measure (100k songs, first push)', 'ms', 'PouchDB ms', 'PouchDB/ours (target)'],
  ['OrvelDB push over loopback HTTP', http.toFixed(1), pouch.toFixed(1), ratio(pouch / http, 15)],
  ['OrvelDB push in process', local.toFixed(1), pouch.toFixed(1), ratio(pouch / local, null)],
];
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join('  '));
JS
