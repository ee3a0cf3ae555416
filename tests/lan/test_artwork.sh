#!/usr/bin/env bash
# Album art between hosts: host 1 runs wavenest --no-window with a song whose
# tag holds a cover; on host 2 a whole instance (wn_artwork_tool) holds the
# same album without one and retrieves the album's art: the bytes are the
# embedded cover's. With host 1 stopped, the same retrieval on host 2 falls
# back to the product search (a stub on host 2) and gets the stub's picture.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
tool=${WN_ARTWORK_TOOL:-}
[[ -x "$tool" ]] || wn_skip "WN_ARTWORK_TOOL does not name the driver"
command -v python3 >/dev/null || wn_skip "python3 is not installed"

wn_music_fixtures
fixtures=$WN_FIXTURES
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=96x64 -frames:v 1 "$fixtures/cover.jpg" &&
  ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=120x90 -frames:v 1 "$fixtures/search.jpg" ||
  wn_fail "could not make the pictures"
cp "$fixtures/v23.mp3" "$fixtures/covered.mp3"
eyeD3 --no-color --quiet --add-image "$fixtures/cover.jpg:FRONT_COVER" "$fixtures/covered.mp3" \
  >/dev/null || wn_fail "could not embed the cover"
cover_sha=$(sha256sum <"$fixtures/cover.jpg" | cut -d' ' -f1)
search_sha=$(sha256sum <"$fixtures/search.jpg" | cut -d' ' -f1)

# home N FILE: a home folder for host N whose music is that one file, and
# whose product search points at the stub on host 2.
home() {
  local h
  h=$(wn_host_home "$1")
  mkdir -p "$h/Music" "$h/.config/wavenest"
  cp "$2" "$h/Music/song.mp3"
  cat >"$h/.config/wavenest/preferences.json" <<JSON
{"awsEndpoint": "http://10.77.0.2:8099", "awsAccessKeyID": "AKIDEXAMPLE",
 "awsSecretAccessKey": "secret"}
JSON
  echo "$h"
}
in_home() {
  local h=$1
  shift
  HOME=$h XDG_CONFIG_HOME=$h/.config XDG_CACHE_HOME=$h/.cache XDG_DATA_HOME=$h/.local/share "$@"
}

wn_make_hosts 2

# The product-search stub: one item titled as the album, its medium image.
cat >"$(wn_file stub.py)" <<'PY'
import http.server, sys
picture = open(sys.argv[1], "rb").read()
class Stub(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/img/"):
            body, kind = picture, "image/jpeg"
        else:
            body = ("<ItemSearchResponse><Items><TotalPages>1</TotalPages><Item><MediumImage>"
                    "<URL>http://10.77.0.2:8099/img/medium.jpg</URL></MediumImage><ItemAttributes>"
                    "<Title>Album 23</Title></ItemAttributes></Item></Items>"
                    "</ItemSearchResponse>").encode()
            kind = "text/xml"
        print("stub:", self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("10.77.0.2", 8099), Stub).serve_forever()
PY
stub_log=$(wn_file stub.log)
wn_host_spawn 2 "$stub_log" python3 -u "$(wn_file stub.py)" "$fixtures/search.jpg"

home1=$(home 1 "$fixtures/covered.mp3")
log1=$(wn_file wavenest1.log)
in_home "$home1" wn_host_spawn 1 "$log1" "$exe" --no-window
pid1=$WN_LAST_PID
wn_wait_for_line "$log1" "import pass 1 done" 60 || wn_fail "host 1: no first import pass"

home2=$(home 2 "$fixtures/v23.mp3")
out=$(wn_file art1)
result=$(in_home "$home2" wn_host_run 2 "$tool" "artist 23" "album 23" 2 "$out" --try-amazon)
[[ "$result" == "artwork 96x64" ]] || wn_fail "host 2 retrieved: '$result'"
[[ $(sha256sum <"$out" | cut -d' ' -f1) == "$cover_sha" ]] ||
  wn_fail "host 2's artwork is not host 1's embedded cover"
grep -q "stub: /onca" "$stub_log" && wn_fail "the product search ran although a copy had art"
wn_log "host 2 retrieved host 1's embedded cover (SHA-256 $cover_sha)"

kill -TERM "$pid1"
wait "$pid1" 2>/dev/null
out=$(wn_file art2)
result=$(in_home "$home2" wn_host_run 2 "$tool" "artist 23" "album 23" 1 "$out" --try-amazon)
[[ "$result" == "artwork 120x90" ]] || wn_fail "host 2 retrieved with host 1 stopped: '$result'"
[[ $(sha256sum <"$out" | cut -d' ' -f1) == "$search_sha" ]] ||
  wn_fail "host 2's artwork is not the product-search stub's picture"
grep -q "stub: /onca/xml?.*Artist=artist%2023.*Title=album%2023" "$stub_log" ||
  wn_fail "the product search did not ask for the album: $(cat "$stub_log")"
wn_log "with host 1 stopped, host 2 got the product-search stub's picture"
echo PASS
