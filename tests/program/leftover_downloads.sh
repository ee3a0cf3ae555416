#!/usr/bin/env bash
# What an earlier run left in this user's download folder (here: a run
# killed during its extraction, a stray file and a link to a folder
# outside) is removed when wavenest --no-window starts, the link itself and
# not what it leads to.
set -u
exe=$1
home=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$home"' EXIT
fail() { echo "FAIL: $*"; [ -f "$home/log" ] && cat "$home/log"; exit 1; }

downloads=$home/tmp/HalvorixDownloads-$(id -u)
mkdir -p "$downloads/killed-run/Wavenest/share/wavenest" "$home/outside/keep"
chmod 700 "$downloads"
for i in $(seq 200); do echo "$i" >"$downloads/killed-run/Wavenest/share/wavenest/f-$i"; done
echo archive >"$downloads/killed-run/Wavenest-0.2.0.tar.gz"
echo canary >"$home/outside/canary"
ln -s "$home/outside" "$downloads/killed-run/Wavenest/out"
ln -s "$home/outside" "$downloads/link"
echo x >"$downloads/stray"

HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache TMPDIR=$home/tmp \
  "$exe" --no-window 2>"$home/log" &
pid=$!
for _ in $(seq 100); do
  [ -z "$(ls -A "$downloads")" ] && break
  sleep 0.1
done
[ -z "$(ls -A "$downloads")" ] || fail "left after 10 s: $(ls -A "$downloads" | tr '\n' ' ')"
[ "$(cat "$home/outside/canary")" = canary ] && [ -d "$home/outside/keep" ] ||
  fail "what the links lead to is gone"
grep -q "updater: removed 3 leftovers of earlier runs from $downloads" "$home/log" ||
  fail "no log line of the removal"
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ $rc -eq 0 ] || fail "exit status $rc"
echo "the leftovers of an earlier run are removed at start"
