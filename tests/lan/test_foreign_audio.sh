#!/usr/bin/env bash
# Songs of types the program does not import never play, whoever sends
# them. Host 1 runs the real program (no music of its own, audio into a
# capture file). Host 2 is a fake peer made here: a song server published
# as a control service under a service ID of its own, which writes one song
# document per file into host 1's merged database over host 1's database
# service and then sends host 1's control service PUT /playlist for each.
# Its MP3 and M4A songs play on host 1; FLAC, Ogg Opus, Matroska Vorbis,
# WavPack, TTA, AIFF, Sun AU, a FLAC file whose first bytes pass for MPEG
# audio and Opus in an MPEG-4 file are each fetched by host 1 and refused
# with "playSong failed", while the song that was playing stays current,
# stopped, as after any failed play (resumed before the next one), and the
# capture never holds the foreign songs' tone.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
for t in curl avahi-publish python3; do
  command -v "$t" >/dev/null || wn_skip "$t is not installed"
done

fixtures=$(wn_file fixtures)
# Long songs: the one playing outlasts every refusal below, also on a busy
# machine.
wn_play_fixtures "$fixtures" 150
capture=$(wn_file capture.raw)
: >"$capture"

wn_make_hosts 2
home=$(wn_host_home 1)
mkdir -p "$home/Music" "$home/.config/wavenest"
echo '{"logLevel": 1, "isAvailableAsSpeaker": true}' >"$home/.config/wavenest/preferences.json"
log=$(wn_file wavenest1.log)
wn_spawn_capturing 1 "$home" "$log" "$capture" "$exe" --no-window
pid=$WN_LAST_PID
wn_wait_instance 1 "$log"
db=http://10.77.0.1:$WN_DB_PORT
ctl=http://10.77.0.1:$WN_CTL_PORT

# The fake peer's song server: "GET /?songID=<file>.mp3" answers the
# fixture file's bytes as an owner's control service does, and logs the
# request line.
peer=0A1B2C3D-4E5F-4061-8272-FA4E5E4FEED0
requests=$(wn_file peer-requests.log)
: >"$requests"
wn_host_spawn 2 "$(wn_file peer.log)" python3 -c '
import http.server, os, sys, urllib.parse
folder, port, record = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Songs(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(record, "a") as f:
            f.write(self.path + "\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        name = query.get("songID", [""])[0].removesuffix(".mp3")
        path = os.path.join(folder, os.path.basename(name))
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("", port), Songs)
print("listening", port, flush=True)
server.serve_forever()' "$fixtures" 7100 "$requests"
wn_wait_for_line "$(wn_file peer.log)" "^listening 7100$" || wn_fail "the fake peer's song server did not start"
wn_host_spawn 2 "$(wn_file publish.log)" avahi-publish -s "$peer" _wavenestctrl._tcp 7100 \
  user=fake host=wnhost2 "libraryName=Fake Peer" isAvailableAsSpeaker=0

# The peer's songs: file, title (lower-cased in the playlist), what host 1
# logs when it refuses it ("" when it plays).
songs=(
  "tone-440.mp3|MP3 Song|"
  "tone-660.m4a|M4A Song|"
  "foreign.flac|FLAC|not MPEG audio or an MPEG-4 file"
  "foreign.opus|Ogg Opus|not MPEG audio or an MPEG-4 file"
  "foreign.mka|Matroska Vorbis|not MPEG audio or an MPEG-4 file"
  "foreign.wv|WavPack|not MPEG audio or an MPEG-4 file"
  "foreign.tta|TTA|not MPEG audio or an MPEG-4 file"
  "foreign.aiff|AIFF|not MPEG audio or an MPEG-4 file"
  "foreign.au|Sun AU|not MPEG audio or an MPEG-4 file"
  "foreign-mpeg-head.flac|FLAC after MPEG frame headers|holds audio/x-flac"
  "foreign-opus.m4a|Opus in MPEG-4|holds audio/x-opus"
)
declare -A PLAYLIST
for entry in "${songs[@]}"; do
  IFS='|' read -r file title _ <<<"$entry"
  doc=$(python3 -c 'import json, sys
print(json.dumps({"title": sys.argv[1], "artist": "Fake Artist", "album": "Fake Album",
                  "path": "/music/" + sys.argv[2], "serviceID": sys.argv[3]}))' "$title" "$file" "$peer")
  PLAYLIST[$title]=$(python3 -c 'import json, sys
print(json.dumps([{"artist": "fake artist", "album": "fake album", "title": sys.argv[1].lower()}]))' "$title")
  code=$(wn_host_run 2 curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X PUT \
    "$db/wavenest-merge/$file" --data-binary "$doc")
  [[ "$code" == 201 || "$code" == 200 ]] || wn_fail "host 1 refused the peer's document $file: $code"
done
wn_log "the fake peer wrote ${#songs[@]} song documents into host 1's merged database"

# play TITLE: the peer asks host 1 to play its song of that title.
play() {
  wn_host_run 2 curl -s --max-time 10 -o /dev/null -X PUT "$ctl/playlist?origin=Fake%20Peer" \
    --data-binary "${PLAYLIST[$1]}"
}
# state: host 1's "state" and "title", one line each.
state() {
  wn_host_run 2 curl -s --max-time 10 "$ctl/state" | python3 -c 'import json, sys
try: d = json.load(sys.stdin)
except Exception: d = {}
print(d.get("state", "")); print(d.get("title", ""))'
}
# playing TITLE [SECONDS]: host 1 plays that song within SECONDS (10).
playing() {
  local t
  for ((t = 0; t < ${2:-10} * 5; t++)); do
    [[ "$(state)" == "play"$'\n'"$1" ]] && return 0
    sleep 0.2
  done
  return 1
}
tone() { wn_capture_level "$capture" | cut -d' ' -f1; }
near() { (($1 > $2 - 10 && $1 < $2 + 10)); }
failures() { grep -c "playSong failed" "$log"; }

# Host 1 can fetch the peer's songs once it has seen its control service.
ok=""
for ((t = 0; t < 15; t++)); do
  play "MP3 Song"
  if playing "MP3 Song" 3; then
    ok=1
    break
  fi
done
[[ -n "$ok" ]] || wn_fail "host 1 never played the peer's MP3: $(state | tr '\n' ' ') $(tail -3 "$log")"
f=$(tone)
near "$f" 440 || wn_fail "host 1 played $f Hz for the peer's MP3"
play "M4A Song"
playing "M4A Song" || wn_fail "host 1 did not play the peer's M4A: $(state | tr '\n' ' ')"
f=$(tone)
near "$f" 660 || wn_fail "host 1 played $f Hz for the peer's M4A"
wn_log "the peer's MP3 (440 Hz) and M4A (660 Hz) play on host 1"

from=$(stat -c %s "$capture")
for entry in "${songs[@]:2}"; do
  IFS='|' read -r file title refusal <<<"$entry"
  before=$(failures)
  play "$title"
  for ((t = 0; t < 100; t++)); do
    (($(failures) > before)) && break
    [[ "$(state)" == "play"$'\n'"$title" ]] && wn_fail "$title: host 1 plays it"
    sleep 0.1
  done
  line=$(grep "playSong failed" "$log" | tail -1)
  (($(failures) > before)) || wn_fail "$title: no \"playSong failed\": $(state | tr '\n' ' ')"
  [[ "$line" == *"$refusal"* ]] || wn_fail "$title: refused for another reason: $line"
  grep -qxF "/?songID=$file.mp3" "$requests" || wn_fail "$title: host 1 never fetched it"
  [[ "$(state)" == "pause"$'\n'"M4A Song" ]] ||
    wn_fail "$title: the old song is not current and stopped: $(state | tr '\n' ' ')"
  wn_host_run 2 curl -s --max-time 10 -o /dev/null -X RESUME "$ctl/"
  playing "M4A Song" || wn_fail "$title: the M4A does not play again: $(state | tr '\n' ' ')"
  wn_log "$title: fetched, refused (${line#*playSong failed: }); the M4A stopped, resumed"
done
f=$(tone)
near "$f" 660 || wn_fail "after the refusals host 1 plays $f Hz, not the M4A's 660 Hz"
heard=$(python3 "$root/tests/tools/tone_analysis.py" "$capture" --from-byte "$from" |
  python3 -c 'import json, sys
print(sum(1 for l in sys.stdin if abs(json.loads(l)["freq"] - 550) < 20))')
[[ "$heard" == 0 ]] || wn_fail "the capture holds $heard windows of the foreign songs' 550 Hz"
kill -0 "$pid" || wn_fail "host 1's instance ended"
wn_log "no foreign song was heard; host 1 still plays the M4A at $f Hz"
echo PASS
