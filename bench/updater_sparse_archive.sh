#!/usr/bin/env bash
# How long a hostile but signed update holds the program: an installed
# wavenest (no window, automatic updates) is offered a genuine signed
# release with N extra files of 1 GiB that are a hole but for their last
# byte (a small archive).
# Measured from the log line "downloaded" on:
#   refusal  - until the update is refused (any "ERROR" line of the updater)
#   sigterm  - SIGTERM sent D seconds after "downloaded" (a second run),
#              until the process has ended
# Run it against two builds (e.g. main's and a branch's) to compare.
#   bench/updater_sparse_archive.sh <build folder> <test-key wavenest> <test key PEM> [N] [D]
# The build folder gives `cmake --install`; the program must trust the key.
set -u
build=$1
program=$2
key=$3
count=${4:-40}
delay=${5:-3}
source_tree=$(cd "$(dirname "$0")/.." && pwd)
T=$(mktemp -d)
server=
app=
cleanup() {
  [ -n "$app" ] && kill -9 "$app" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "${log:-}" ] && tail -20 "$log" >&2; exit 1; }
now() { date +%s.%N; }

P=$T/opt/wavenest
cmake --install "$build" --prefix "$P" >/dev/null || fail "cmake --install"
cp -- "$program" "$P/bin/wavenest" || fail "copy the program"

# The release: build 2 of the same tree, signed, then N sparse files added.
mkdir -p "$T/www" "$T/work"
cp -R -- "$P" "$T/work/v2"
python3 - "$T/work/v2/share/wavenest/resources/Info.plist" <<'EOF' || fail "Info.plist"
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
info["CFBundleShortVersionString"], info["CFBundleVersion"] = "0.2.0", "2"
with open(sys.argv[1], "wb") as f:
    plistlib.dump(info, f)
EOF
"$source_tree/scripts/make-update-archive" "$T/work/v2" "$key" "$T/work/signed.tar.gz" \
  http://127.0.0.1:9/ >/dev/null || fail "packing"
mkdir -p "$T/work/x" && tar -C "$T/work/x" -xzf "$T/work/signed.tar.gz" || fail "unpacking"
# A hole and one last byte each, so that an extraction that skips the hole
# still makes the file 1 GiB long.
for i in $(seq "$count"); do
  f=$T/work/x/Wavenest/bin/sparse-$i
  truncate -s $(((1 << 30) - 1)) "$f" && printf x >>"$f"
done
"$source_tree/tests/tools/pack_bundle.sh" "$T/work/x" "$T/www/sparse.tar.gz" Wavenest || fail "tar"

python3 -u "$source_tree/tests/program/update_server.py" "$T/www" >"$T/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$T/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "no server"
cat >"$T/www/feed.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<feed><AppName>Wavenest</AppName><Releases><Release>
  <Version>0.2.0</Version><BundleVersion>2</BundleVersion><IsBeta>NO</IsBeta>
  <DownloadLink>http://127.0.0.1:$port/sparse.tar.gz</DownloadLink>
</Release></Releases></feed>
EOF

run() {  # name: starts the program; waits for "downloaded"; sets t0
  local home=$T/home-$1
  mkdir -p "$home/.config/wavenest" "$home/tmp"
  printf '{"shouldCheckForUpdates": true, "updaterDownloadInBackground": true, "updateURL": "%s"}\n' \
    "http://127.0.0.1:$port/feed.xml" >"$home/.config/wavenest/preferences.json"
  log=$T/log-$1
  env -u WAVENEST_RESOURCES HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" TMPDIR="$home/tmp" \
    "$P/bin/wavenest" --no-window 2>"$log" &
  app=$!
  for _ in $(seq 3000); do
    grep -q "updater: downloaded " "$log" && break
    sleep 0.01
  done
  t0=$(now)
  grep -q "updater: downloaded " "$log" || fail "no download"
}

run refusal
until grep -qE "ERROR (could not extract|the extracted|in installAndRestart)" "$log"; do
  kill -0 "$app" 2>/dev/null || fail "the program ended"
  sleep 0.01
done
t1=$(now)
echo "refusal: $(echo "$t1 - $t0" | bc) s  ($(grep -m1 -oE 'ERROR .*' "$log"))"
kill -9 "$app"
wait "$app" 2>/dev/null
app=

run sigterm
sleep "$delay"
t1=$(now)
kill -TERM "$app"
wait "$app"
t2=$(now)
app=
echo "sigterm: ended $(echo "$t2 - $t1" | bc) s after SIGTERM sent ${delay} s after the download"
echo "archive: $(stat -c %s "$T/www/sparse.tar.gz") bytes, $count sparse files of 1 GiB"
