#!/usr/bin/env bash
# Peak memory of hostile AirPlay input in a Release build: binary property
# lists that share one long string (each read in a child under an
# address-space limit, 1.5 GB unless given), and a device flooding one
# connection with events while the main queue is held for 3 s.
# Usage: bench/hostile_airplay_memory.sh [LIMIT-MB]
# Builds into build-bench/ (or $WN_BENCH_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WN_BENCH_BUILD_DIR:-$root/build-bench}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWN_BUILD_BENCH=ON \
    -DWN_BUILD_TESTS=OFF -DWN_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target plist_expansion_bench airplay_event_flood_bench -j3 >/dev/null
echo "== binary property lists read as a device's reply"
"$build/bench/plist_expansion_bench" "${1:-1536}"
echo "== a device flooding events while the main queue is held"
"$build/bench/airplay_event_flood_bench" 3
