#!/usr/bin/env bash
# Reads a generated 100,000-track music library of the other player (XML
# property list) with the lookup's streaming reader and, as the reference
# in the same run, with libplist; prints the time and peak memory growth of
# each and their ratios. The target for the reader: under 100 MB growth.
# Usage: bench/itunes_library_bench.sh [TRACK-COUNT]
# Builds into build-bench/ (or $WN_BENCH_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WN_BENCH_BUILD_DIR:-$root/build-bench}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWN_BUILD_BENCH=ON \
    -DWN_BUILD_TESTS=OFF -DWN_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target itunes_library_bench -j4 >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
WN_BENCH_ITUNES_TRACKS=${1:-100000} "$build/bench/itunes_library_bench" \
  --benchmark_counters_tabular=true --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ours, ref = runs["BM_StreamingReader"], runs["BM_LibplistWholeTree"]
print("streaming reader: %.0f ms, peak growth %.1f MB (file %.0f MB)"
      % (ours["real_time"], ours["peak_growth_MB"], ours["file_MB"]))
print("libplist tree:    %.0f ms, peak growth %.1f MB"
      % (ref["real_time"], ref["peak_growth_MB"]))
print("ratios (reader / libplist): time %.2f, peak memory growth %.3f"
      % (ours["real_time"] / ref["real_time"], ours["peak_growth_MB"] / ref["peak_growth_MB"]))
print("peak growth under 100 MB: %s" % ("yes" if ours["peak_growth_MB"] < 100 else "NO"))
PY
