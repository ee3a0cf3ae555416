#!/usr/bin/env bash
# Compares, on one generated folder of audio files (20000 by default):
#   - the music index's first walk (folder walk, content check, tags),
#   - a bare TagLib loop over the same files (same run, same process),
#   - MPD 0.23's database update of the same folder (a full update into an
#     empty database, then a "rescan" that reads every file again).
# Usage: bench/music_index_bench.sh [FILE-COUNT]
# Needs the fixture tools (scripts/install-deps --test); installs mpd
# (Debian package) when it is missing. Builds into build-bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-20000}
per_folder=100

build=${WN_BENCH_BUILD_DIR:-$root/build-bench}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWN_BUILD_BENCH=ON \
    -DWN_BUILD_TESTS=OFF -DWN_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target music_index_bench -j4 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A few generated files, copied under different paths (tags repeat).
"$root/tests/fixtures/make-music-fixtures.sh" "$work/seed"
music="$work/music"
python3 - "$work/seed" "$music" "$count" "$per_folder" <<'PY'
import os, shutil, sys
seed, music, count, per = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
files = sorted(f for f in os.listdir(seed) if f != "not-audio.mp3")
for i in range(count):
    folder = os.path.join(music, "artist%03d" % (i // (per * 10)), "album%04d" % (i // per))
    os.makedirs(folder, exist_ok=True)
    src = files[i % len(files)]
    base, ext = os.path.splitext(src)
    shutil.copyfile(os.path.join(seed, src), os.path.join(folder, "%05d %s%s" % (i, base, ext)))
PY
echo "folder: $count audio files in $(find "$music" -type d | wc -l) folders, $(du -sh "$music" | cut -f1)"
find "$music" -type f -exec cat {} + >/dev/null  # warm the page cache for everyone

echo "== music index and bare TagLib loop (Google Benchmark) =="
WN_BENCH_MUSIC_DIR="$music" "$build/bench/music_index_bench" --benchmark_counters_tabular=true \
  --benchmark_out="$work/results.json" --benchmark_out_format=json
# The first import against the single-threaded TagLib loop, as a ratio of the
# two mean times of this run (below 1: the index is faster).
python3 - "$work/results.json" "$count" <<'PY2'
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ms(name):
    b = runs[name]
    return b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
index, loop = ms("BM_MusicIndexFirstWalk"), ms("BM_BareTagLibLoop")
print("first import of %s tagged files: music index %.0f ms, bare single-threaded TagLib loop "
      "%.0f ms, ratio %.2fx (%s)" % (sys.argv[2], index, loop, index / loop,
                                      "faster than the loop" if index < loop else "slower than the loop"))
PY2

echo "== MPD =="
if ! command -v mpd >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends mpd >/dev/null
fi
mpd --version | head -1
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/mpd"
cat >"$work/mpd/mpd.conf" <<CONF
music_directory "$music"
db_file "$work/mpd/database"
log_file "$work/mpd/log"
bind_to_address "127.0.0.1"
port "$port"
auto_update "no"
zeroconf_enabled "no"
audio_output {
  type "null"
  name "null"
}
CONF
python3 - "$port" "$work/mpd/mpd.conf" <<'PY'
import socket, subprocess, sys, time
port, conf = int(sys.argv[1]), sys.argv[2]

def command(sock_file, sock, line):
    sock.sendall((line + "\n").encode())
    out = {}
    while True:
        l = sock_file.readline().decode().rstrip("\n")
        if l == "OK":
            return out
        if l.startswith("ACK"):
            raise RuntimeError(l)
        k, _, v = l.partition(": ")
        out[k] = v

def connect(deadline):
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            f = s.makefile("rb")
            f.readline()  # greeting
            return s, f
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.005)

def wait_update(s, f):
    while "updating_db" in command(f, s, "status"):
        time.sleep(0.01)

# An empty database: MPD starts a full update at once.
t0 = time.perf_counter()
proc = subprocess.Popen(["mpd", "--no-daemon", "--stderr", conf],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    s, f = connect(time.time() + 30)
    while True:
        st = command(f, s, "status")
        stats = command(f, s, "stats")
        if "updating_db" not in st and int(stats.get("songs", "0")) > 0:
            break
        time.sleep(0.01)
    first = time.perf_counter() - t0
    print("MPD full update into an empty database (start-up included): %.0f ms, %s songs"
          % (first * 1000, stats["songs"]))
    times = []
    for _ in range(3):
        t = time.perf_counter()
        command(f, s, "rescan")
        wait_update(s, f)
        times.append(time.perf_counter() - t)
    print("MPD rescan (every file read again): %s ms, mean %.0f ms"
          % (", ".join("%.0f" % (x * 1000) for x in times), sum(times) / len(times) * 1000))
finally:
    proc.terminate()
    proc.wait()
PY
