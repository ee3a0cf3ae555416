# Shared by the updater benchmarks (sourced): an installed wavenest without
# a window that fetches updates in the background from a loopback server.
#   bench_setup BUILD PROGRAM  - a temporary folder $T (removed at exit), the
#                                program installed as $P from the build
#                                folder (`cmake --install`) with PROGRAM as
#                                its executable; it must trust the key of
#                                the archives it is offered
#   bench_serve                - serves $T/www from the loopback; sets port
#   bench_offer ARCHIVE        - the feed offers build 2 at $T/www/ARCHIVE
#   bench_start NAME           - starts the program with a home of its own,
#                                waits for the log line "downloaded"; sets
#                                app, log and t0 (the time of that line)
#   bench_wait_refusal         - waits for the updater's refusal; sets t1
#   bench_peak_kib             - the program's peak resident memory (VmHWM)
#   bench_stop                 - ends the program
# fail MESSAGE ends the benchmark with the last lines of the log.
source_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
T=
P=
server=
app=
port=
bench_cleanup() {
  [ -n "$app" ] && kill -9 "$app" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  [ -n "$T" ] && rm -rf "$T"
}
trap bench_cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "${log:-}" ] && tail -20 "$log" >&2; exit 1; }
now() { date +%s.%N; }

bench_setup() {
  T=$(mktemp -d)
  P=$T/opt/wavenest
  mkdir -p "$T/www" "$T/work"
  cmake --install "$1" --prefix "$P" >/dev/null || fail "cmake --install"
  cp -- "$2" "$P/bin/wavenest" || fail "copy the program"
}

bench_serve() {
  python3 -u "$source_tree/tests/program/update_server.py" "$T/www" >"$T/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$T/server.log" | head -1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  fail "no server"
}

bench_offer() {
  cat >"$T/www/feed.xml" <<FEED
<?xml version="1.0" encoding="UTF-8"?>
<feed><AppName>Wavenest</AppName><Releases><Release>
  <Version>0.2.0</Version><BundleVersion>2</BundleVersion><IsBeta>NO</IsBeta>
  <DownloadLink>http://127.0.0.1:$port/$1</DownloadLink>
</Release></Releases></feed>
FEED
}

bench_start() {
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

bench_wait_refusal() {
  until grep -qE "ERROR (could not extract|the extracted|in installAndRestart)" "$log"; do
    kill -0 "$app" 2>/dev/null || fail "the program ended"
    sleep 0.01
  done
  t1=$(now)
}

bench_peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$app/status"; }

bench_stop() {
  kill -9 "$app" 2>/dev/null
  wait "$app" 2>/dev/null
  app=
}
