#!/usr/bin/env bash
# wavenest started with a display that cannot be opened (a stale DISPLAY, a
# display that went away, a server that accepts and never answers, an X
# server that completes the handshake and then stays silent, a Wayland
# socket that accepts and stays silent, a platform whose Qt plugin is
# missing or does not load) says so in one line and runs without a window:
# it logs that it started without one, its control service answers, and it
# exits 0 on SIGTERM, instead of Qt aborting the process or waiting for
# ever. A live X server and a platform that needs no display (offscreen)
# still open the window. SIGTERM ends the process within seconds at any
# moment of the start: while the display is checked (the check's child
# ends too), and while Qt waits on an X server that answered the check and
# then stopped answering.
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
# forwarding) and on the abstract unix socket of a display number, and a
# Wayland socket.
python3 "$tools/silent_server.py" x11-tcp:470 x11-abstract:470 "unix:$home/run/wayland-live" \
  x11-hush:470 x11-stall:470 >"$home/servers" &
server=$!
for _ in $(seq 100); do
  grep -q '^ready' "$home/servers" && break
  sleep 0.1
done
grep -q '^ready' "$home/servers" || { echo "FAIL: the silent servers did not start"; exit 1; }
hungTcp=$(awk '$1 == "x11-tcp" { print $2 }' "$home/servers")
hungUnix=$(awk '$1 == "x11-abstract" { print $2 }' "$home/servers")
hushed=$(awk '$1 == "x11-hush" { print $2 }' "$home/servers")
stalled=$(awk '$1 == "x11-stall" { print $2 }' "$home/servers")
noAnswer="no answer within 5 seconds"
noWayland='Qt has no plugin for platform "wayland"'
# A platform plugin that cannot be loaded: a copy of Qt's "minimal" plugin
# whose key reads "wnbroke" and which needs a library that does not exist.
qtPlugins=$(qtpaths6 --plugin-dir 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
# And a stand-in for Qt's Wayland plugin, where it is not installed: a copy
# of "minimal" whose key reads "wayland" (with the real plugin installed
# the check meets the same silent socket).
if [ -f "$qtPlugins/platforms/libqminimal.so" ]; then
  mkdir -p "$home/qt/platforms" "$home/qt-wayland/platforms"
  perl -0777 -pe 's/minimal/wnbroke/g; s/libstdc\+\+\.so\.6/libstdc++.so.0/g' \
    "$qtPlugins/platforms/libqminimal.so" >"$home/qt/platforms/libqwnbroke.so"
  perl -0777 -pe 's/minimal/wayland/g' \
    "$qtPlugins/platforms/libqminimal.so" >"$home/qt-wayland/platforms/libqwnwayland.so"
fi
cases=(
  "unix socket|DISPLAY=:$dead|cannot open display :$dead|started without a window"
  "tcp port|DISPLAY=127.0.0.1:$dead|cannot open display 127.0.0.1:$dead|started without a window"
  "no DISPLAY, dead Wayland|DISPLAY= WAYLAND_DISPLAY=wayland-$dead|cannot open display wayland-$dead|started without a window"
  "no display at all|DISPLAY=|no display available|started without a window"
  "offscreen platform|DISPLAY=:$dead QT_QPA_PLATFORM=offscreen||started with a window"
  "live X server|DISPLAY=$live||started with a window"
  "missing platform, then a live X server|DISPLAY=$live QT_QPA_PLATFORM=wnmissing;xcb||started with a window"
  "hung X server, tcp port|DISPLAY=127.0.0.1:$hungTcp|cannot open display 127.0.0.1:$hungTcp: $noAnswer|started without a window"
  "hung X server, unix socket|DISPLAY=:$hungUnix|cannot open display :$hungUnix: $noAnswer|started without a window"
  "missing platform, then a hung X server|DISPLAY=:$hungUnix QT_QPA_PLATFORM=wnmissing;xcb|Qt has no plugin for platform \"wnmissing\"; cannot open display :$hungUnix: $noAnswer|started without a window"
  "Wayland socket, no Wayland plugin, no X|DISPLAY= WAYLAND_DISPLAY=wayland-live|cannot open display wayland-live: $noWayland|started without a window"
  "Wayland socket, no Wayland plugin, dead X|DISPLAY=:$dead WAYLAND_DISPLAY=wayland-live|cannot open display wayland-live: $noWayland; cannot open display :$dead|started without a window"
  "X server silent after the handshake|DISPLAY=:$hushed|cannot open display :$hushed: $noAnswer|started without a window"
  "Wayland socket silent, with a Wayland plugin|QT_PLUGIN_PATH=$home/qt-wayland DISPLAY= WAYLAND_DISPLAY=wayland-live|cannot open display wayland-live: $noAnswer|started without a window"
  "platform without a plugin|QT_QPA_PLATFORM=wnmissing|Qt has no plugin for platform \"wnmissing\"|started without a window"
  "platform whose plugin does not load|QT_PLUGIN_PATH=$home/qt QT_QPA_PLATFORM=wnbroke|Qt's plugin for platform \"wnbroke\" does not load|started without a window"
)
# With a Wayland platform plugin installed, Qt would take the Wayland
# socket; those cases need a machine without one.
waylandPlugin=$(compgen -G "$qtPlugins/platforms/libqwayland*" | head -1)
# start VARS: wavenest in the background with the case's environment,
# logging into $log; its process in $pid.
start() {
  : >"$log"
  # shellcheck disable=SC2086 # the case's variables are words on purpose
  env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY -u QT_PLUGIN_PATH HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-bus $1 "$exe" 2>"$log" &
  pid=$!
}
# ends_after_sigterm: sends SIGTERM to $pid and waits up to 20 s for the
# process to end (killed after that); true when it ended by itself.
ends_after_sigterm() {
  kill -s TERM $pid 2>/dev/null
  for _ in $(seq 200); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null; then
    kill -9 $pid 2>/dev/null
    wait $pid 2>/dev/null
    return 1
  fi
  wait $pid 2>/dev/null
  return 0
}
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name vars first started <<<"$c"
  if [[ $name == *"no Wayland plugin"* && -n $waylandPlugin ]]; then
    echo "skip ($name): Qt's Wayland plugin is installed ($waylandPlugin)"
    continue
  fi
  if [[ $name == *"live X server"* && -z $live ]]; then
    echo "skip ($name): xvfb-run is not installed"
    continue
  fi
  if [[ ($name == *"does not load"* || $name == *"with a Wayland plugin"*) &&
    ! -f $home/qt/platforms/libqwnbroke.so ]]; then
    echo "skip ($name): Qt's minimal platform plugin is not installed"
    continue
  fi
  log="$home/log"
  start "$vars"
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

# SIGTERM while the display is checked: the process ends at once, and so
# does the check's child, which would otherwise wait on the silent server.
log="$home/log"
start "DISPLAY=:$hushed"
child=""
for _ in $(seq 300); do
  child=$(pgrep -P $pid | head -1)
  [ -n "$child" ] && break
  sleep 0.05
done
if [ -z "$child" ]; then
  echo "FAIL (SIGTERM during the check): no check under way"
  kill -9 $pid 2>/dev/null
  failed=1
elif ! ends_after_sigterm; then
  echo "FAIL (SIGTERM during the check): still running 20 s after SIGTERM"
  failed=1
else
  for _ in $(seq 50); do
    kill -0 "$child" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$child" 2>/dev/null; then
    echo "FAIL (SIGTERM during the check): the check's child $child is still there"
    kill -9 "$child"
    failed=1
  else
    echo "ok (SIGTERM during the check): the process and the check's child ended"
  fi
fi

# SIGTERM while Qt waits on an X server that answered the check and then
# stopped answering: Qt's loop never runs, the process ends all the same.
if [ -z "$(compgen -G "$qtPlugins/platforms/libqxcb*")" ]; then
  echo "skip (SIGTERM while Qt waits): Qt's xcb plugin is not installed"
else
  start "DISPLAY=:$stalled"
  for _ in $(seq 300); do
    grep -q "^held $stalled\$" "$home/servers" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "^held $stalled\$" "$home/servers"; then
    echo "FAIL (SIGTERM while Qt waits): Qt never asked the X server"
    cat "$log"
    kill -9 $pid 2>/dev/null
    failed=1
  elif ! ends_after_sigterm; then
    echo "FAIL (SIGTERM while Qt waits): still running 20 s after SIGTERM"
    cat "$log"
    failed=1
  elif ! grep -q "not taken by the main queue" "$log"; then
    echo "FAIL (SIGTERM while Qt waits): no line says why the process ended"
    cat "$log"
    failed=1
  else
    echo "ok (SIGTERM while Qt waits): ended with \"$(grep -o 'signal.*' "$log" | tail -1)\""
  fi
fi
exit $failed
