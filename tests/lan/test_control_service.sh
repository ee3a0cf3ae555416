#!/usr/bin/env bash
# The control service seen from another host: host 1 runs wavenest
# --no-window; host 2 fetches its song files and cover with curl, is refused
# files that are not host 1's own songs, sees the service and its TXT
# record with avahi-browse, and loses the right to command host 1's speaker
# when host 1 stops offering it (preferences changed on disk, then SIGHUP).
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v curl >/dev/null || wn_skip "curl is not installed"
command -v avahi-browse >/dev/null || wn_skip "avahi-browse is not installed"

media=$(wn_file media)
bash "$root/tests/fixtures/make-media-fixtures.sh" "$media" >/dev/null 2>&1 ||
  wn_skip "fixture tools missing (scripts/install-deps --test)"

wn_make_hosts 2
home=$(wn_host_home 1)
music=$home/Music
mkdir -p "$music" "$home/.config/wavenest"
cp "$media/v23-eyed3.mp3" "$music/with cover.mp3"
cp "$media/m4a-moov-last.m4a" "$music/song.m4a"
cp "$media/base.mp3" "$music/plain.mp3"
prefs=$home/.config/wavenest/preferences.json
echo '{"logLevel": 1, "isAvailableAsSpeaker": true, "libraryName": "Lib & One"}' >"$prefs"

log=$(wn_file wavenest1.log)
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share wn_host_spawn 1 "$log" "$exe" --no-window
pid=$WN_LAST_PID
wn_wait_for_line "$log" "import pass 1 done" 60 || wn_fail "no first import pass: $(tail -5 "$log")"
wn_read_ports "$log"
dbport=$WN_DB_PORT ctl=$WN_CTL_PORT id1=$WN_SERVICE_ID
[[ -n "$dbport" && -n "$ctl" && -n "$id1" ]] || wn_fail "no service lines in the log"
base=http://10.77.0.1:$ctl

# from2 ARGS...: curl in host 2; prints the status code last.
from2() { wn_host_run 2 curl -s --path-as-is --max-time 10 -w '%{http_code}' "$@"; }

# The document id of a file of host 1's local database, read over its
# database service from host 2.
idForPath() {
  wn_host_run 2 python3 -c '
import json, sys, urllib.request
want, url = sys.argv[1], sys.argv[2]
rows = json.load(urllib.request.urlopen(url + "/_all_docs"))["rows"]
for row in rows:
    doc = json.load(urllib.request.urlopen(url + "/" + urllib.request.quote(row["key"])))
    if doc.get("path") == want:
        print(row["key"])' "$1" "http://10.77.0.1:$dbport/wavenest-local"
}

covered=$(idForPath "$music/with cover.mp3")
m4a=$(idForPath "$music/song.m4a")
[[ -n "$covered" && -n "$m4a" ]] || wn_fail "host 1's songs are not in its local database"

# Song files, byte for byte, as "audio/mpeg" whatever the container.
for pair in "$covered:$music/with cover.mp3" "$m4a:$music/song.m4a"; do
  id=${pair%%:*}
  file=${pair#*:}
  got=$(wn_file "got-$id")
  headers=$(wn_host_run 2 curl -s --max-time 10 -D - -o "$got" "$base/?songID=$id.mp3")
  [[ "$headers" == "HTTP/1.1 200"* ]] || wn_fail "song $id: $headers"
  grep -qi '^Content-Type: audio/mpeg' <<<"$headers" || wn_fail "song $id: no audio/mpeg: $headers"
  cmp -s "$got" "$file" || wn_fail "song $id: the bytes differ from $file"
  rm -f "$got"
done
wn_log "host 2 fetched host 1's MP3 and M4A files, byte-equal, as audio/mpeg"

# The embedded cover, as an independent tool extracts it.
cover=$(wn_file cover)
code=$(wn_host_run 2 curl -s --max-time 10 -o "$cover" -w '%{http_code}' "$base/artwork?songID=$covered")
[[ "$code" == 200 ]] || wn_fail "artwork: status $code"
cmp -s "$cover" "$media/v23-eyed3.cover.jpg" || wn_fail "artwork: not the embedded cover"
wn_log "host 2 got the embedded cover of a song of host 1"

# A peer writes a song with a path of its choosing into host 1's merged
# database (which peers may write); host 1 serves no such path.
doc='{"path":"/etc/passwd","serviceID":"'$id1'","title":"t","artist":"a","album":"b"}'
code=$(from2 -o /dev/null -X PUT "http://10.77.0.1:$dbport/wavenest-merge/EVIL" -d "$doc")
[[ "$code" == 201 || "$code" == 200 ]] || wn_fail "the peer's write was refused ($code): test setup"
stored=$(from2 "http://10.77.0.1:$dbport/wavenest-merge/EVIL")
[[ "$stored" == *'/etc/passwd'*200 ]] || wn_fail "the peer's document is not there: $stored"
doc2='{"path":"'$music'/../../../../etc/passwd","serviceID":"'$id1'","artist":"a","album":"b"}'
from2 -o /dev/null -X PUT "http://10.77.0.1:$dbport/wavenest-merge/EVIL2" -d "$doc2" >/dev/null
for target in "/?songID=EVIL.mp3" "/?songID=EVIL" "/?songID=EVIL2.mp3" "/?songID=NO-SUCH-ID.mp3" \
  "/?songID=..%2F..%2F..%2Fetc%2Fpasswd" "/?songID=%2Fetc%2Fpasswd" "/?songID=$covered/../../../../etc/passwd"; do
  reply=$(from2 "$base$target")
  [[ "$reply" == 404 ]] || wn_fail "$target: expected an empty 404, got: ${reply:0:200}"
done
art=$(from2 "$base/artwork?songID=EVIL")
[[ "$art" == 200 ]] || wn_fail "artwork of the peer's document: ${art:0:200}"
wn_log "404 with no body for a merged-only document with /etc/passwd, an unknown id, traversals"

# browsed: host 2's view of host 1's control service, one resolved line.
browsed() {
  wn_host_run 2 timeout 10 avahi-browse -rtp _wavenestctrl._tcp 2>/dev/null |
    grep "^=;eth0;IPv4;$id1;_wavenestctrl._tcp;local;" | head -1
}
line=$(browsed)
[[ "$line" == *";10.77.0.1;$ctl;"* ]] || wn_fail "host 2 does not see the control service: $line"
for key in '"user=' '"host=' '"libraryName=Lib & One"' '"isAvailableAsSpeaker=1"'; do
  [[ "$line" == *"$key"* ]] || wn_fail "TXT record lacks $key: $line"
done
wn_log "host 2 sees the control service with user, host, libraryName, isAvailableAsSpeaker=1"

code=$(from2 -o /dev/null -X PAUSE "$base/")
[[ "$code" == 200 ]] || wn_fail "PAUSE from host 2 while offered: $code"

# No longer offered as a speaker: changed on disk, then SIGHUP.
python3 - "$prefs" <<'PY'
import json, sys
p = sys.argv[1]
d = json.load(open(p))
d["isAvailableAsSpeaker"] = False
json.dump(d, open(p, "w"))
PY
kill -HUP "$pid"
ok=""
for ((t = 0; t < 40; t++)); do
  line=$(browsed)
  if [[ "$line" == *'"isAvailableAsSpeaker=0"'* ]]; then
    ok=1
    break
  fi
  sleep 0.5
done
[[ -n "$ok" ]] || wn_fail "host 2 did not see the TXT record change: $line"
[[ "$line" == *";10.77.0.1;$ctl;"* ]] || wn_fail "republished on another port: $line"
wn_log "after SIGHUP host 2 sees isAvailableAsSpeaker=0 on the same port"

for m in PAUSE RESUME NEXT PREV; do
  reply=$(from2 -X "$m" "$base/")
  [[ "$reply" == 403 ]] || wn_fail "$m from host 2 while not offered: ${reply:0:200}"
done
reply=$(from2 -X PUT "$base/state" -d '{"volume":0.1}')
[[ "$reply" == 403 ]] || wn_fail "PUT /state from host 2 while not offered: $reply"
code=$(from2 -o /dev/null "$base/state")
[[ "$code" == 200 ]] || wn_fail "GET /state from host 2: $code"
code=$(wn_host_run 1 curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X PAUSE "$base/")
[[ "$code" == 200 ]] || wn_fail "host 1's own PAUSE: $code"
kill -0 "$pid" || wn_fail "host 1's instance ended"
wn_log "host 2's commands get 403, its GETs 200; host 1's own PAUSE gets 200"
echo PASS
