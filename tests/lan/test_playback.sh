#!/usr/bin/env bash
# Playback across hosts: host 1 holds an album of three tones (440 Hz MP3,
# 660 Hz M4A, 880 Hz MP3); host 2 has no music and its audio output is a
# capture file. A playlist of host 1's album sent to host 2's control
# service from outside makes host 2 download each song from host 1 and play
# it: the capture holds the song's tone, host 2's state names the song, its
# owner and the sender. NEXT, PAUSE, RESUME and the end of the list act as
# a listener expects; host 1 killed mid-list leaves host 2 logging the
# failed download and answering.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
command -v curl >/dev/null || wn_skip "curl is not installed"

fixtures=$(wn_file fixtures)
# Long songs: each check below has time before the song ends by itself.
wn_play_fixtures "$fixtures" 30
capture=$(wn_file capture.raw)
: >"$capture"

wn_make_hosts 2
declare -A LOG CTL DB ID PID
for i in 1 2; do
  home=$(wn_host_home "$i")
  mkdir -p "$home/Music" "$home/.config/wavenest"
  echo '{"logLevel": 1, "isAvailableAsSpeaker": true}' >"$home/.config/wavenest/preferences.json"
done
music1=$(wn_host_home 1)/Music
cp "$fixtures/tone-440.mp3" "$fixtures/tone-660.m4a" "$fixtures/tone-880.mp3" "$music1/"

for i in 1 2; do
  home=$(wn_host_home "$i")
  LOG[$i]=$(wn_file "wavenest$i.log")
  out=$capture
  ((i == 1)) && out=$(wn_file capture1.raw)
  wn_spawn_capturing "$i" "$home" "${LOG[$i]}" "$out" "$exe" --no-window
  PID[$i]=$WN_LAST_PID
done
for i in 1 2; do
  wn_wait_instance "$i" "${LOG[$i]}"
  CTL[$i]=$WN_CTL_PORT ID[$i]=$WN_SERVICE_ID DB[$i]=$WN_DB_PORT
done
base2=http://10.77.0.2:${CTL[2]}

# Host 2 must know host 1's songs before it can play them.
ok=""
for ((t = 0; t < 120; t++)); do
  n=$(wn_host_run 2 curl -s --max-time 5 "http://10.77.0.2:${DB[2]}/wavenest-merge/_all_docs" |
    python3 -c 'import json,sys
try: print(len(json.load(sys.stdin)["rows"]))
except Exception: print(0)')
  if [[ "$n" == 3 ]]; then
    ok=1
    break
  fi
  sleep 0.5
done
[[ -n "$ok" ]] || wn_fail "host 2's merged database never held host 1's three songs"

# cmd2 METHOD PATH [BODY]: a request to host 2's control service from host
# 1 (another machine for host 2); prints the reply body.
cmd2() {
  if (($# == 3)); then
    wn_host_run 1 curl -s --max-time 10 -X "$1" "$base2$2" --data-binary "$3"
  else
    wn_host_run 1 curl -s --max-time 10 -X "$1" "$base2$2"
  fi
}
# fields NAME...: those keys of host 2's state record, one line each ("" when
# absent, booleans as true/false).
fields() {
  cmd2 GET /state | python3 -c 'import json,sys
try: d = json.load(sys.stdin)
except Exception: d = {}
for k in sys.argv[1:]:
    v = d.get(k, "")
    print(str(v).lower() if isinstance(v, bool) else v)' "$@"
}
# wait_state STATE [TITLE]: host 2 reports that state (and title) within 15 s.
wait_state() {
  local t want
  want=$(printf '%s\n%s' "$1" "${2:-}")
  for ((t = 0; t < 50; t++)); do
    [[ "$(fields state title)" == "$want" || ($# -lt 2 && "$(fields state)" == "$1") ]] && return 0
    sleep 0.2
  done
  wn_fail "host 2 never reported state '$1' ${2:-}: $(cmd2 GET /state)"
}
size() { stat -c %s "$capture"; }
# tone: the median dominant frequency of the next second of captured audio.
tone() { wn_capture_level "$capture" | cut -d' ' -f1; }
near() { (($1 > $2 - 10 && $1 < $2 + 10)); }

playlist='[{"artist":"tone artist","album":"tone album","title":"a440"},
           {"artist":"tone artist","album":"tone album","title":"e660"},
           {"artist":"tone artist","album":"tone album","title":"a880"}]'
cmd2 PUT "/playlist?origin=Far%20%26%20Away" "$playlist" >/dev/null
wait_state play A440
[[ "$(fields serviceID origin)" == "${ID[1]}"$'\n'"Far & Away" ]] ||
  wn_fail "serviceID and origin are not host 1's and the sender's: $(cmd2 GET /state)"
f=$(tone)
near "$f" 440 || wn_fail "host 2 played $f Hz for A440"
wn_log "host 2 plays host 1's A440: $f Hz captured; state names host 1 and the sender"

cmd2 NEXT / >/dev/null
wait_state play E660
f=$(tone)
near "$f" 660 || wn_fail "host 2 played $f Hz for E660 (M4A)"
wn_log "NEXT: E660 (M4A) at $f Hz"

cmd2 PAUSE / >/dev/null
wait_state pause E660
sleep 0.3
before=$(size)
sleep 1
[[ $(size) == "$before" ]] || wn_fail "the capture grew while paused"
cmd2 RESUME / >/dev/null
wait_state play E660
sleep 1
(($(size) > before)) || wn_fail "the capture did not grow after RESUME"
wn_log "PAUSE stops the capture, RESUME restarts it"

cmd2 NEXT / >/dev/null
wait_state play A880
[[ "$(fields hasNextSong)" == false ]] || wn_fail "the last song has a next song: $(cmd2 GET /state)"
cmd2 PUT /state '{"currentTime":29.5}' >/dev/null
wait_state idle
wn_log "the end of the last song leaves host 2 idle"

# Host 1 goes away in the middle of the list.
cmd2 PUT "/playlist?origin=Far%20%26%20Away" "$playlist" >/dev/null
wait_state play A440
kill -9 "${PID[1]}"
cmd2 NEXT / >/dev/null
ok=""
for ((t = 0; t < 100; t++)); do
  if grep -q "playSong failed" "${LOG[2]}"; then
    ok=1
    break
  fi
  sleep 0.1
done
[[ -n "$ok" ]] || wn_fail "host 2 logged no failed download: $(tail -5 "${LOG[2]}")"
code=$(wn_host_run 2 curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$base2/state")
[[ "$code" == 200 ]] || wn_fail "host 2 stopped answering: $code"
kill -0 "${PID[2]}" || wn_fail "host 2's instance ended"
wn_log "host 1 killed: host 2 logged '$(grep -m1 -o 'playSong failed.*' "${LOG[2]}")' and answers"
echo PASS
