#!/usr/bin/env bash
# wavenest with a (virtual, offscreen) display opens its window, logs that
# it started with one, and exits 0 within 2 s of SIGTERM: Qt's loop drains
# the main queue, where the signal's quit request arrives.
set -u
exe=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
log="$home/log"
# Answered before: the updater's launch question would stand over the window.
mkdir -p "$home/.config/wavenest"
echo '{"shouldCheckForUpdates": false}' >"$home/.config/wavenest/preferences.json"
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache XDG_DATA_HOME=$home/.local/share \
  XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=offscreen "$exe" 2>"$log" &
pid=$!
for _ in $(seq 100); do
  grep -q "import pass 1 done" "$log" && break
  sleep 0.1
done
if ! grep -q "started with a window" "$log" || ! grep -q "import pass 1 done" "$log"; then
  echo "FAIL: no start or import line"; cat "$log"; kill -9 $pid; exit 1
fi
kill -s TERM $pid
for _ in $(seq 40); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
done
if kill -0 $pid 2>/dev/null; then
  echo "FAIL: still running 2 s after SIGTERM"; kill -9 $pid; exit 1
fi
wait $pid; rc=$?
if [ $rc -ne 0 ]; then echo "FAIL: exit status $rc"; cat "$log"; exit 1; fi
echo "window run: started, imported, exited 0 after SIGTERM"
