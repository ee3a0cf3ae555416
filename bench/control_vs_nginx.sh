#!/usr/bin/env bash
# The control service beside nginx on the same machine, same bytes, same
# load (wrk, 16 connections): GET /state (nginx serves a file holding the
# same state record) and the download of a 10 MB song file. Prints each
# figure and the ratio ours / nginx (1: as fast as nginx).
#
#   bench/control_vs_nginx.sh [build-dir]      (default: build)
# Installs nginx-light and wrk with apt-get when they are missing (root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
exe=$build/src/wavenest
[[ -x "$exe" ]] || exe=$(find "$build" -name wavenest -type f -perm -u+x | head -1)
[[ -x "$exe" ]] || { echo "build wavenest first (cmake --build $build --target wavenest)" >&2; exit 2; }
seconds=${WN_BENCH_SECONDS:-5}

missing=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
if ((${#missing[@]})); then
  SUDO=""
  ((EUID == 0)) || SUDO=sudo
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
command -v ffmpeg >/dev/null || { echo "needs ffmpeg (scripts/install-deps --test)" >&2; exit 2; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# A real MP3 of about 10 MB (the importer only takes audio files).
mkdir -p "$tmp/home/Music" "$tmp/home/.config/wavenest" "$tmp/www"
ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=262 \
  -c:a libmp3lame -b:a 320k "$tmp/home/Music/song.mp3"
cp "$tmp/home/Music/song.mp3" "$tmp/www/song.mp3"
echo '{}' >"$tmp/home/.config/wavenest/preferences.json"

# No system bus: the instance is not published on this machine's network.
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache XDG_DATA_HOME=$tmp/home/.local/share \
  "$exe" --no-window >"$tmp/log" 2>&1 &
pid=$!
for ((t = 0; t < 300; t++)); do
  grep -q "import pass 1 done: 1 songs" "$tmp/log" && break
  sleep 0.1
done
grep -q "import pass 1 done: 1 songs" "$tmp/log" || { echo "no import: $(cat "$tmp/log")" >&2; exit 1; }
ctl=$(sed -nE 's/.*control service on port ([0-9]+) as .*/\1/p' "$tmp/log" | head -1)
db=$(sed -nE 's/.*database service on port ([0-9]+) as .*/\1/p' "$tmp/log" | head -1)
id=$(curl -s "http://127.0.0.1:$db/wavenest-local/_all_docs" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["rows"][0]["key"])')
curl -s "http://127.0.0.1:$ctl/state" >"$tmp/www/state"
curl -s -o "$tmp/got.mp3" "http://127.0.0.1:$ctl/?songID=$id.mp3"
cmp -s "$tmp/got.mp3" "$tmp/www/song.mp3" || { echo "the song does not come back whole" >&2; exit 1; }

nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp; proxy_temp_path $tmp; fastcgi_temp_path $tmp;
  uwsgi_temp_path $tmp; scgi_temp_path $tmp;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    default_type audio/mpeg;
  }
}
EOF
"$nginx_bin" -c "$tmp/nginx.conf"
for ((t = 0; t < 50; t++)); do curl -s -o /dev/null "http://127.0.0.1:$nport/state" && break; sleep 0.1; done

# rate URL: requests per second measured by wrk with 16 connections.
rate() {
  wrk -t4 -c16 -d"${seconds}s" "$1" | awk '/Requests\/sec/ { print $2 }'
}
ratio() { python3 -c "print(f'{float(\"$1\") / float(\"$2\"):.2f}')"; }

state_ours=$(rate "http://127.0.0.1:$ctl/state")
state_nginx=$(rate "http://127.0.0.1:$nport/state")
song_ours=$(rate "http://127.0.0.1:$ctl/?songID=$id.mp3")
song_nginx=$(rate "http://127.0.0.1:$nport/song.mp3")
size=$(stat -c %s "$tmp/www/song.mp3")
echo "GET /state: wavenest $state_ours req/s, nginx $state_nginx req/s, ratio $(ratio "$state_ours" "$state_nginx")"
echo "GET song ($size bytes): wavenest $song_ours req/s, nginx $song_nginx req/s, ratio $(ratio "$song_ours" "$song_nginx")"
kill -0 "$pid" || { echo "wavenest ended during the run" >&2; exit 1; }
