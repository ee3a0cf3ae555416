#!/usr/bin/env bash
# The own songs' covers without an mDNS daemon: the real program with its
# window on a virtual display, no avahi-daemon reachable (the system bus
# points nowhere), the cover grid as its view and two artists in its music:
# "Alpha Covered", whose file holds a picture (left half red, right half
# green), and "Beta Plain", whose file holds none (no product search
# answers). The grid shows Alpha's picture, red left of green, with Beta's
# default cover beside it. WN_SCREENSHOT_DIR, when set, receives the last
# screenshot as own-covers.png.
set -u
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/window_test.sh"
wt_need xvfb-run xwd xwdtopnm pnmdepth pnmtopng ffmpeg python3
wt_on_own_display WN_OWN_COVERS_DISPLAY "$0" "$@"
home=$(mktemp -d)
pid=""
trap '[[ -n $pid ]] && kill -9 $pid 2>/dev/null; rm -rf "$home"' EXIT
fail() {
  echo "FAIL: $*"
  echo "--- log"
  cat "$home/log"
  exit 1
}

mkdir -p "$home/Music" "$home/.config/wavenest" "$home/run"
chmod 700 "$home/run"
ffmpeg -nostdin -loglevel error -f lavfi -i "color=c=0xDC1414:s=150x300" \
  -f lavfi -i "color=c=0x14A014:s=150x300" -filter_complex hstack -frames:v 1 "$home/cover.png" ||
  fail "could not make the picture"
wt_song "$home/Music/alpha.mp3" "Alpha Covered" "Red Green" "$home/cover.png" ||
  fail "could not make a song"
wt_song "$home/Music/beta.mp3" "Beta Plain" "No Picture" || fail "could not make a song"
# A closed port for the product search; the updater's question answered.
cat >"$home/.config/wavenest/preferences.json" <<'JSON'
{"awsEndpoint": "http://127.0.0.1:9", "awsAccessKeyID": "AKIDEXAMPLE",
 "awsSecretAccessKey": "secret", "shouldCheckForUpdates": false,
 "mainWindowViewMode": 0, "logLevel": 1}
JSON
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$home/no-system-bus \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-session-bus "$exe" 2>"$home/log" &
pid=$!
for _ in $(seq 300); do
  grep -q "no service discovery" "$home/log" && break
  kill -0 $pid 2>/dev/null || fail "the program ended"
  sleep 0.1
done
grep -q "started with a window" "$home/log" || fail "no window"
grep -q "no service discovery" "$home/log" || fail "the run was not without mDNS"

shot=$home/shot.ppm
ok=""
for ((k = 0; k < 60; k++)); do
  if xwd -root -silent | xwdtopnm 2>/dev/null | pnmdepth 255 >"$shot" 2>/dev/null; then
    result=$(python3 "$here/../support/cover_colours.py" <"$shot")
    read -r rx0 ry0 rx1 ry1 gx0 gy0 gx1 gy1 blue <<<"$result"
    # A picture of at least 80 x 80 drawn, red left of green, the halves in
    # the same rows, and the default cover beside it.
    if ((rx1 - rx0 > 40 && ry1 - ry0 > 80 && gx1 - gx0 > 40 && gx0 > rx1 - 3 && \
      ry0 - gy0 < 4 && gy0 - ry0 < 4 && blue > 50)); then
      ok=1
      break
    fi
  fi
  sleep 0.5
done
if [[ -n "${WN_SCREENSHOT_DIR:-}" && -s "$shot" ]]; then
  mkdir -p "$WN_SCREENSHOT_DIR" && pnmtopng <"$shot" >"$WN_SCREENSHOT_DIR/own-covers.png"
fi
[[ -n $ok ]] || fail "the grid does not show Alpha's picture beside a default cover: $result"
kill -TERM $pid
wait $pid
rc=$?
pid=""
[[ $rc -eq 0 ]] || fail "exit status $rc"
echo "own covers without mDNS: the embedded picture ($result) beside a default cover"
