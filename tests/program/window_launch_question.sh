#!/usr/bin/env bash
# The first launch with a window asks "Check for new versions on launch?";
# while the question waits, the start-up goes on: the import finishes and
# the window leaves its start page for the library (two songs, the status
# line counting them). The answer "Yes" is stored and goes on with the
# check (at a closed port here, so it fails and says so). The real program
# on a virtual display, worked through its window driver.
set -u
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/window_test.sh"
wt_need xvfb-run ffmpeg python3
wt_on_own_display WN_LAUNCH_QUESTION_DISPLAY "$0" "$@"
home=$(mktemp -d)
pid=""
trap '[[ -n $pid ]] && kill -9 $pid 2>/dev/null; rm -rf "$home"' EXIT
log=$home/log
fail() {
  echo "FAIL: $*"
  echo "--- log"
  cat "$log"
  exit 1
}

mkdir -p "$home/Music" "$home/.config/wavenest" "$home/run"
chmod 700 "$home/run"
for artist in Alpha Beta; do
  wt_song "$home/Music/$artist.mp3" "$artist" "Album" || fail "could not make a song"
done
# First launch: "shouldCheckForUpdates" was never answered. The feed's
# address is a closed port on this machine.
echo '{"updateURL": "http://127.0.0.1:9/feed.xml"}' >"$home/.config/wavenest/preferences.json"
fifo=$home/control
mkfifo "$fifo"
exec 7<>"$fifo"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$home/no-system-bus \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-session-bus \
  WAVENEST_WINDOW_CONTROL=stdin "$exe" <&7 >"$log" 2>&1 &
pid=$!

# ask COMMAND...: one command to the window; prints its answer (JSON).
ask() { wt_ask "$log" 7 "$@" || fail "the window did not answer '$*'"; }
# wait_window EXPR: the window's state `s` satisfies the Python EXPR within 30 s.
wait_window() {
  local k state
  for ((k = 0; k < 150; k++)); do
    state=$(ask state)
    python3 -c 'import json, sys; s = json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' \
      "$state" "$1" && return 0
    kill -0 $pid 2>/dev/null || fail "the program ended"
    sleep 0.2
  done
  fail "the window never showed $1; last state: $state"
}

for ((k = 0; k < 150; k++)); do
  grep -q "started with a window" "$log" && break
  kill -0 $pid 2>/dev/null || fail "the program ended"
  sleep 0.2
done
wait_window 's["alert"] == "Check for new versions on launch?"'
# The library is there while the question waits.
wait_window 's["alert"] != "" and s["page"] != "startPage" and s["status"] == "2 songs from 2 artists"'
grep -q "import pass 1 done" "$log" || fail "no import pass while the question waits"
grep -q "checking for updates" "$log" && fail "checked before the answer"

answer=$(ask answer-alert Yes)
[[ $answer == *'"ok":true'* ]] || fail "could not answer: $answer"
for ((k = 0; k < 100; k++)); do
  grep -q "could not check for updates" "$log" && break
  sleep 0.1
done
grep -q "checking for updates at http://127.0.0.1:9/feed.xml?" "$log" || fail "no check after Yes"
grep -q "could not check for updates" "$log" || fail "the check did not end"
python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1]))["shouldCheckForUpdates"] is True else 1)' \
  "$home/.config/wavenest/preferences.json" || fail "the answer was not stored"
kill -TERM $pid
wait $pid
rc=$?
pid=""
[[ $rc -eq 0 ]] || fail "exit status $rc"
echo "launch question: the library showed while it waited; Yes was stored and went on with the check"
