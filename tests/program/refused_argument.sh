#!/usr/bin/env bash
# A file argument that wavenest refuses (another URI scheme, a file:// URI
# of another host) is named on standard error in one line, escaped as the
# log escapes values: its line breaks cannot forge a time-stamped line and
# its terminal controls never reach the terminal. Exit status 2, nothing
# started.
#   case name | the argument | the line expected on standard error
set -u
exe=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cases=(
  "line break forging a log line|"$'http://a/x.mp3\n2030-01-01 00:00:00.000 wavenest[1] update installed'"|wavenest: cannot open http://a/x.mp3\\n2030-01-01 00:00:00.000 wavenest[1] update installed"
  "carriage return over the line|"$'ftp://a/x.mp3\rwavenest: playing'"|wavenest: cannot open ftp://a/x.mp3\\rwavenest: playing"
  "terminal title and clear screen|"$'smb://a/\e]0;owned\a\e[2J'"|wavenest: cannot open smb://a/\\x1b]0;owned\\x07\\x1b[2J"
  "C1 control and a bad byte, other host|"$'file://peer/\xc2\x9b31m\xff.mp3'"|wavenest: cannot open file://peer/\\u009b31m\\xff.mp3"
  "plain text stays as written|file://peer/Motörhead – Ace.mp3|wavenest: cannot open file://peer/Motörhead – Ace.mp3"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' name argument expected <<<"$c"
  expected=${expected%$'\n'}
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    XDG_DATA_HOME=$home/.local/share "$exe" --no-window "$argument" 2>"$home/err" >/dev/null
  rc=$?
  why=""
  if [ $rc -ne 2 ]; then
    why="exit status $rc"
  elif [ "$(cat "$home/err")" != "$expected" ]; then
    why="standard error is not the one escaped line"
  elif [ "$(wc -l <"$home/err")" != 1 ]; then
    why="not one line"
  elif [ -e "$home/.config/wavenest" ] || [ -e "$home/.local/share/wavenest" ]; then
    why="something started"
  fi
  if [ -n "$why" ]; then
    echo "FAIL ($name): $why"
    od -c "$home/err" | head -8
    failed=1
  else
    echo "ok ($name): $(cat "$home/err")"
  fi
done
exit $failed
