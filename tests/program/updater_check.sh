#!/usr/bin/env bash
# The update check of an installed wavenest: `cmake --install` into a fresh
# prefix, then `wavenest --no-window` pointed by preference at a loopback
# feed server. A newer release is found and chosen (logged) and the date of
# the check is stored; a feed of older releases is up to date; an
# unreachable server, a 404 and a garbage feed are logged as failures, and
# the program keeps running in every case (SIGTERM ends it with 0).
#   updater_check.sh <cmake> <build folder>
set -u
cmake_command=$1
build=$2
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
fail() { echo "FAIL: $*"; [ -f "$T/log" ] && cat "$T/log"; exit 1; }

# The bundle: P/bin/wavenest beside P/share/wavenest/resources.
P=$T/opt/wavenest
"$cmake_command" --install "$build" --prefix "$P" >/dev/null || fail "cmake --install"
[ -x "$P/bin/wavenest" ] || fail "no $P/bin/wavenest"
[ -f "$P/share/wavenest/resources/defaults.plist" ] || fail "no resources in the prefix"
# The installed copy says 0.1.5: the running version must come from the
# prefix, not from the source tree.
sed -i 's#<string>0.1.0</string>#<string>0.1.5</string>#' "$P/share/wavenest/resources/Info.plist"

feed() {  # version build, ...
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<feed><AppName>Wavenest</AppName><Releases>'
  while [ $# -gt 0 ]; do
    printf '<Release><Version>%s</Version><BundleVersion>%s</BundleVersion>' "$1" "$2"
    printf '<Date>2026-11-01 12:00:00 +0000</Date><IsBeta>NO</IsBeta>'
    printf '<DownloadLink>http://127.0.0.1:9/Wavenest-%s.tar.gz</DownloadLink>' "$1"
    printf '<Changes><![CDATA[<p>New build</p>]]></Changes></Release>'
    shift 2
  done
  printf '</Releases></feed>\n'
}
mkdir -p "$T/www"
feed 0.1.5 1 0.2.0 2 | gzip -c > "$T/www/newer.xml"
feed 0.1.5 1 0.1.0 0 > "$T/www/older.xml"
head -c 4096 /dev/urandom > "$T/www/garbage.xml"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$T/www" >"$T/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$T/server.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the feed server did not start: $(cat "$T/server.log")"
base=http://127.0.0.1:$port

query='?APPLICATION=Wavenest&APP_LANGUAGE=English&GZIP=1&'
cases=(
  "newer|$base/newer.xml|updater: chose Wavenest 0.2.0 (2), newer than the running Wavenest 0.1.5 (1)"
  "older|$base/older.xml|updater: Your Version of Wavenest is up to date. Wavenest 0.1.5 (1) is currently the newest version available."
  "unreachable|http://127.0.0.1:1/feed.xml|updater: could not check for updates: "
  "missing|$base/missing.xml|updater: could not check for updates: the server answered with status 404"
  "garbage|$base/garbage.xml|updater: could not check for updates: the feed "
)
for c in "${cases[@]}"; do
  IFS='|' read -r name url expected <<<"$c"
  home=$T/home-$name
  mkdir -p "$home/.config/wavenest"
  printf '{"shouldCheckForUpdates": true, "updateURL": "%s"}\n' "$url" \
    >"$home/.config/wavenest/preferences.json"
  before=$(date +%s)
  env -u WAVENEST_RESOURCES HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" TMPDIR="$T" \
    "$P/bin/wavenest" --no-window 2>"$T/log" &
  app=$!
  for _ in $(seq 200); do
    grep -qF -- "$expected" "$T/log" && break
    kill -0 $app 2>/dev/null || break
    sleep 0.1
  done
  grep -qF -- "$expected" "$T/log" || fail "$name: no line \"$expected\""
  grep -q "started without a window" "$T/log" || fail "$name: no start line"
  grep -qF "updater: checking for updates at $url$query" "$T/log" || fail "$name: request"
  kill -0 $app 2>/dev/null || fail "$name: the program ended"

  stored=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("lastVersionCheckNSDate", ""))' \
    "$home/.config/wavenest/preferences.json")
  python3 -c 'import sys; s, lo = sys.argv[1], int(sys.argv[2]); sys.exit(0 if s and lo - 1 <= float(s) <= lo + 120 else 1)' \
    "$stored" "$before" || fail "$name: the check date is \"$stored\""
  if [ "$name" = newer ]; then
    grep -qF 'no window to offer Wavenest 0.2.0 (2); answered "later"' "$T/log" ||
      fail "$name: the offer without a window"
    grep -qF "GET /newer.xml$query HTTP" "$T/server.log" || fail "$name: the server saw no request"
  fi

  kill -TERM $app
  for _ in $(seq 100); do
    kill -0 $app 2>/dev/null || break
    sleep 0.05
  done
  kill -0 $app 2>/dev/null && fail "$name: still running 5 s after SIGTERM"
  wait $app
  rc=$?
  app=
  [ $rc -eq 0 ] || fail "$name: exit status $rc"
  echo "$name: $(grep -F -- "$expected" "$T/log" | sed 's/^.*\] //')"
done
