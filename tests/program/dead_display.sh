#!/usr/bin/env bash
# wavenest started with a display that cannot be opened (a stale DISPLAY, a
# display that went away) says so in one line and runs without a window:
# it logs that it started without one and exits 0 on SIGTERM, instead of
# Qt aborting the process. A platform that needs no display (offscreen)
# still opens the window whatever DISPLAY says.
#   case name | environment | the line expected first | the start line
set -u
exe=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config/wavenest" "$home/run"
chmod 700 "$home/run"
# Answered before: the updater's launch question is not what this checks.
echo '{"shouldCheckForUpdates": false}' >"$home/.config/wavenest/preferences.json"
# A display number whose socket nobody serves.
dead=77
while [ -e "/tmp/.X11-unix/X$dead" ] || [ -e "/tmp/.X$dead-lock" ]; do dead=$((dead + 1)); done
cases=(
  "unix socket|DISPLAY=:$dead|cannot open display :$dead|started without a window"
  "tcp port|DISPLAY=127.0.0.1:$dead|cannot open display 127.0.0.1:$dead|started without a window"
  "no DISPLAY, dead Wayland|DISPLAY= WAYLAND_DISPLAY=wayland-$dead|cannot open display wayland-$dead|started without a window"
  "no display at all|DISPLAY=|no display available|started without a window"
  "offscreen platform|DISPLAY=:$dead QT_QPA_PLATFORM=offscreen||started with a window"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name vars first started <<<"$c"
  log="$home/log"
  : >"$log"
  # shellcheck disable=SC2086 # the case's variables are words on purpose
  env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-bus $vars "$exe" 2>"$log" &
  pid=$!
  for _ in $(seq 100); do
    grep -q "$started" "$log" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  kill -s TERM $pid 2>/dev/null
  for _ in $(seq 40); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  kill -9 $pid 2>/dev/null
  wait $pid
  rc=$?
  why=""
  if [ $rc -ne 0 ]; then
    why="exit status $rc"
  elif ! grep -q "$started" "$log"; then
    why="no line \"$started\""
  elif [ -n "$first" ] && [ "$(grep -c "$first" "$log")" != 1 ]; then
    why="not one line \"$first\""
  elif [ -n "$first" ] && ! grep -m1 -e "$first" -e "$started" "$log" | grep -q "$first"; then
    why="\"$first\" does not come before \"$started\""
  elif [ -n "$first" ] && grep -q "qt\.qpa\|platform plugin" "$log"; then
    why="Qt tried to open the display"
  fi
  if [ -n "$why" ]; then
    echo "FAIL ($name): $why"
    cat "$log"
    failed=1
  else
    echo "ok ($name): ${first:+$first, then }$started, exit 0"
  fi
done
exit $failed
