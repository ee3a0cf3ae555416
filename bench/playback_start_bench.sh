#!/usr/bin/env bash
# Play command to first audio at the sink for a 10 MB MP3 (about 250 s at
# 320 kbit/s): the local audio player downloading it over loopback HTTP and
# playing it from memory, beside gst-launch-1.0 playing the same file from
# disk into the same kind of sink (a process start included: the floor any
# GStreamer player pays once). Medians of RUNS runs each (default 30).
# Usage: bench/playback_start_bench.sh [RUNS]
# Needs ffmpeg and gst-launch-1.0 (scripts/install-deps --test). Builds into
# build-bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-30}
# Whatever step fails says so: set -e alone would end the run in silence.
trap 'echo "playback_start_bench.sh: stopped: \"$BASH_COMMAND\" failed (exit status $?)" >&2' ERR

build=${WN_BENCH_BUILD_DIR:-$root/build-bench}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWN_BUILD_BENCH=ON \
    -DWN_BUILD_TESTS=OFF -DWN_BUILD_GUI=OFF >/dev/null
fi
if ! cmake --build "$build" --target playback_start_bench -j4 >"$build/bench-build.log" 2>&1; then
  tail -n 30 "$build/bench-build.log" >&2
  echo "playback_start_bench.sh: stopped: the benchmark did not build (log: $build/bench-build.log)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/fixtures/make-play-fixtures.sh" "$work/fixtures" --big 250
song="$work/fixtures/big.mp3"
echo "song: $(du -h "$song" | cut -f1), $(gst-launch-1.0 --version | head -1)"

echo "== wavenest: play command -> first audio at the sink (over loopback HTTP) =="
status=0
"$build/bench/playback_start_bench" "$song" "$runs" "$work" >"$work/ours.txt" 2>"$work/ours.err" ||
  status=$?
if ((status != 0)) || ! grep -q "median .* ms" "$work/ours.txt"; then
  why="exit status $status"
  ((status > 128)) && why+=" (signal $(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128))))"
  ((status == 0)) && why="no median line"
  {
    tail -n 5 "$work/ours.txt"
    cat "$work/ours.err"
    echo "playback_start_bench.sh: stopped: the benchmark program failed: $why"
  } >&2
  exit 1
fi
tail -1 "$work/ours.txt"

echo "== gst-launch-1.0: process start -> first audio at the sink (from disk) =="
python3 - "$song" "$runs" "$work" "$work/ours.txt" <<'PY'
import os, re, statistics, subprocess, sys, time
song, runs, work, ours = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
caps = "audio/x-raw,format=S16LE,layout=interleaved,rate=44100,channels=2"
times = []
for i in range(runs):
    out = os.path.join(work, "gst-%d.raw" % i)
    cmd = ["gst-launch-1.0", "-q", "filesrc", "location=" + song, "!", "decodebin", "!",
           "audioconvert", "!", "audioresample", "!", caps, "!", "filesink", "sync=true",
           "buffer-mode=2", "location=" + out]
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not (os.path.exists(out) and os.path.getsize(out) > 0):
        if p.poll() is not None:
            sys.exit("gst-launch-1.0 ended without audio")
        if time.monotonic() - start > 20:
            p.kill()
            sys.exit("gst-launch-1.0: no audio within 20 s")
        time.sleep(0.0005)
    times.append((time.monotonic() - start) * 1000)
    p.kill()
    p.wait()
    os.remove(out)
floor = statistics.median(times)
print("gst-launch-1.0: first %.1f ms, median %.1f ms, min %.1f ms, max %.1f ms (%d runs)"
      % (times[0], floor, min(times), max(times), runs))
median = float(re.search(r"median ([0-9.]+) ms", open(ours).read().splitlines()[-1]).group(1))
print("ratio wavenest / gst-launch-1.0 (medians): %.2f; target: wavenest median < 150 ms: %s"
      % (median / floor, "met" if median < 150 else "NOT met"))
PY
