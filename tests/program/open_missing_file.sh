#!/usr/bin/env bash
# `wavenest missing.mp3` (with an offscreen display) shows "Open File Failed"
# naming the file once its library is there; the alert is also logged. A
# second `wavenest "other song.mp3"` on the same session bus hands its file
# to the first one and exits 0, and the first one reports that file too.
set -u
exe=$1
command -v dbus-run-session >/dev/null || { echo "SKIP: dbus-run-session missing"; exit 0; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/Music"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=offscreen
# Answered before: the updater's launch question would stand over the window.
mkdir -p "$XDG_CONFIG_HOME/wavenest"
echo '{"shouldCheckForUpdates": false}' >"$XDG_CONFIG_HOME/wavenest/preferences.json"
cd "$home"
dbus-run-session -- bash -c '
  exe=$1 home=$2
  "$exe" missing.mp3 2>"$home/first.log" &
  pid=$!
  for _ in $(seq 200); do
    grep -q "alert: Open File Failed" "$home/first.log" && break
    sleep 0.1
  done
  "$exe" "other song.mp3" 2>"$home/second.log"
  echo $? >"$home/second.rc"
  for _ in $(seq 100); do
    grep -q "other song.mp3" "$home/first.log" && break
    sleep 0.1
  done
  kill -TERM $pid
  wait $pid
' run "$exe" "$home"
fail() { echo "FAIL: $1"; echo "--- first"; cat "$home/first.log"; echo "--- second"; cat "$home/second.log"; exit 1; }
grep -qF "alert: Open File Failed: Wavenest could not find the file 'missing.mp3' in its database." \
  "$home/first.log" || fail "no alert for missing.mp3"
[ "$(cat "$home/second.rc")" = 0 ] || fail "the second instance exited $(cat "$home/second.rc")"
grep -q "files handed to the running instance" "$home/second.log" || fail "the second instance did not hand over"
grep -qF "could not find the file 'other song.mp3'" "$home/first.log" || fail "the first instance did not get the file"
[ "$(grep -c "alert: Open File Failed" "$home/first.log")" = 2 ] || fail "not one alert per file"
echo "opened files: missing file reported by name, a second start handed its file over"
