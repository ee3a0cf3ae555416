#!/usr/bin/env bash
# wavenest --no-window starts, logs that it started, and exits 0 within 2 s
# of SIGTERM (and of SIGINT).
set -u
exe=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for sig in TERM INT; do
  log="$home/log-$sig"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    "$exe" --no-window 2>"$log" &
  pid=$!
  for _ in $(seq 100); do
    grep -q "started without a window" "$log" && break
    sleep 0.1
  done
  if ! grep -q "started without a window" "$log"; then
    echo "FAIL: no start line"; cat "$log"; kill -9 $pid; exit 1
  fi
  kill -s $sig $pid
  start=$(date +%s%N)
  for _ in $(seq 40); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 $pid 2>/dev/null; then
    echo "FAIL: still running 2 s after SIG$sig"; kill -9 $pid; exit 1
  fi
  wait $pid; rc=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ $rc -ne 0 ]; then echo "FAIL: exit status $rc after SIG$sig"; cat "$log"; exit 1; fi
  echo "SIG$sig: exited 0 after ${ms} ms"
done
