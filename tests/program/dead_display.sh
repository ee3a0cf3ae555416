#!/usr/bin/env bash
# wavenest started with a display that cannot be opened (a stale DISPLAY, a
# display that went away, a server that accepts and never answers) says so
# in one line and runs without a window: it logs that it started without
# one, its control service answers, and it exits 0 on SIGTERM, instead of
# Qt aborting the process or waiting for ever. A live X server and a
# platform that needs no display (offscreen) still open the window.
#   case name | environment | the line expected first | the start line
set -u
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
tools=$here/../tools
. "$here/../support/window_test.sh"
# A live X server of its own (xvfb-run) for the cases that open the window.
command -v xvfb-run >/dev/null && wt_on_own_display WN_DEAD_DISPLAY_LIVE_X "$0" "$@"
live=""
[[ -n ${WN_DEAD_DISPLAY_LIVE_X:-} ]] && live=$DISPLAY
home=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$home"' EXIT
mkdir -p "$home/.config/wavenest" "$home/run"
chmod 700 "$home/run"
# Answered before: the updater's launch question is not what this checks.
echo '{"shouldCheckForUpdates": false}' >"$home/.config/wavenest/preferences.json"
# A display number whose socket nobody serves.
dead=77
while [ -e "/tmp/.X11-unix/X$dead" ] || [ -e "/tmp/.X$dead-lock" ]; do dead=$((dead + 1)); done
# Servers that accept and never answer: an X server on a TCP port (a dead
# forwarding) and on the abstract unix socket of a display number.
python3 "$tools/silent_server.py" x11-tcp:470 x11-abstract:470 >"$home/servers" &
server=$!
for _ in $(seq 100); do
  grep -q '^ready' "$home/servers" && break
  sleep 0.1
done
grep -q '^ready' "$home/servers" || { echo "FAIL: the silent servers did not start"; exit 1; }
hungTcp=$(awk '$1 == "x11-tcp" { print $2 }' "$home/servers")
hungUnix=$(awk '$1 == "x11-abstract" { print $2 }' "$home/servers")
noAnswer="no answer within 5 seconds"
cases=(
  "unix socket|DISPLAY=:$dead|cannot open display :$dead|started without a window"
  "tcp port|DISPLAY=127.0.0.1:$dead|cannot open display 127.0.0.1:$dead|started without a window"
  "no DISPLAY, dead Wayland|DISPLAY= WAYLAND_DISPLAY=wayland-$dead|cannot open display wayland-$dead|started without a window"
  "no display at all|DISPLAY=|no display available|started without a window"
  "offscreen platform|DISPLAY=:$dead QT_QPA_PLATFORM=offscreen||started with a window"
  "live X server|DISPLAY=$live||started with a window"
  "hung X server, tcp port|DISPLAY=127.0.0.1:$hungTcp|cannot open display 127.0.0.1:$hungTcp: $noAnswer|started without a window"
  "hung X server, unix socket|DISPLAY=:$hungUnix|cannot open display :$hungUnix: $noAnswer|started without a window"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name vars first started <<<"$c"
  if [[ $name == *"live X server"* && -z $live ]]; then
    echo "skip ($name): xvfb-run is not installed"
    continue
  fi
  log="$home/log"
  : >"$log"
  # shellcheck disable=SC2086 # the case's variables are words on purpose
  env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-bus $vars "$exe" 2>"$log" &
  pid=$!
  for _ in $(seq 300); do
    grep -q "$started" "$log" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  # Without a window the services still answer: the control service's state.
  answered="" port=""
  if [ "$started" = "started without a window" ] && grep -q "$started" "$log"; then
    for _ in $(seq 100); do
      port=$(sed -n 's/.* control service on port \([0-9]*\) .*/\1/p' "$log" | head -1)
      [ -n "$port" ] && break
      sleep 0.1
    done
    [ -n "$port" ] &&
      answered=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/state")
  fi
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
  elif [ "$started" = "started without a window" ] && [ "$answered" != 200 ]; then
    why="the control service did not answer (${answered:-no port})"
  fi
  if [ -n "$why" ]; then
    echo "FAIL ($name): $why"
    cat "$log"
    failed=1
  else
    echo "ok ($name): ${first:+$first, then }$started${answered:+, control service answered}, exit 0"
  fi
done
exit $failed
