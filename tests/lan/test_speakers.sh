#!/usr/bin/env bash
# Speakers across hosts: host 1 holds an album of three tones, host 2 has no
# music and its audio output is a capture file, host 3 drives host 2 through
# wn_speaker_tool (the core's discovery, speaker list and transport model).
# Each instance's speaker menu is watched in its log ("speakers: ..." lines).
# Played on host 2 from host 3: the album, next, previous within and after
# 3 s, pause and resume (seen in the capture), position and volume (the
# capture's level), the end of the list. Host 2 with isAvailableAsSpeaker
# off refuses commands and leaves the others' menus; host 1 killed in the
# middle of the list leaves host 2 answering and polled.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
wn_find_speaker_tool "$exe"
command -v curl >/dev/null || wn_skip "curl is not installed"

fixtures=$(wn_file fixtures)
# Tones of 60 s: on a busy machine the checks of one song (each python3
# start takes seconds) can outlast a 30 s song.
wn_play_fixtures "$fixtures" 60
capture=$(wn_file capture.raw)
: >"$capture"

wn_make_hosts 3
declare -A LOG CTL DB ID PID NAME
NAME=([1]="Host One" [2]="Living Room" [3]="Host Three")
prefs() { # prefs N OFFERED: host N's preferences file
  printf '{"logLevel": 1, "isAvailableAsSpeaker": %s, "libraryName": "%s"}\n' "$2" "${NAME[$1]}" \
    >"$(wn_host_home "$1")/.config/wavenest/preferences.json"
}
for i in 1 2 3; do
  home=$(wn_host_home "$i")
  mkdir -p "$home/Music" "$home/.config/wavenest"
  prefs "$i" true
done
cp "$fixtures/tone-440.mp3" "$fixtures/tone-660.m4a" "$fixtures/tone-880.mp3" \
  "$(wn_host_home 1)/Music/"

for i in 1 2 3; do
  home=$(wn_host_home "$i")
  LOG[$i]=$(wn_file "wavenest$i.log")
  out=$(wn_file "capture$i.raw")
  ((i == 2)) && out=$capture
  wn_spawn_capturing "$i" "$home" "${LOG[$i]}" "$out" "$exe" --no-window
  PID[$i]=$WN_LAST_PID
done
for i in 1 2 3; do
  wn_wait_instance "$i" "${LOG[$i]}"
  CTL[$i]=$WN_CTL_PORT ID[$i]=$WN_SERVICE_ID DB[$i]=$WN_DB_PORT
done

# last_menu N: host N's latest speaker-menu line.
last_menu() {
  grep -E '(^|[] ])speakers: ' "${LOG[$1]}" | tail -1 | sed -E 's/.*speakers: /speakers: /'
}
menu_is() { [[ "$(last_menu "$1")" == "$2" ]]; }
# menu_has N LINE: host N's latest speaker-menu line is exactly LINE (60 s).
menu_has() {
  wn_until 60 menu_is "$1" "$2" || wn_fail "host $1's speaker menu is '$(last_menu "$1")', not '$2'"
}
# Every instance lists all three, its own selected.
menu_has 1 "speakers: Host One*, Host Three, Living Room"
menu_has 2 "speakers: Host One, Host Three, Living Room*"
menu_has 3 "speakers: Host One, Host Three*, Living Room"
wn_log "each instance lists the three speakers and selects its own"

# Host 2 must know host 1's songs before it can play them.
holds_three() { (($(wn_merge_revs 2 "${DB[2]}" | grep -c .) == 3)); }
wn_until 90 holds_three || wn_fail "host 2's merged database never held host 1's three songs"

# The driver on host 3, fed through a FIFO held open by this script.
fifo=$(wn_file tool.in)
mkfifo "$fifo"
exec 7<>"$fifo"
tlog=$(wn_file tool.log)
# (A background command's input is /dev/null unless the command itself
# redirects it.)
wn_host_spawn 3 "$tlog" sh -c 'exec "$0" Carol <&7' "$tool"
# t FIELDS...: one command line to the driver.
t() {
  local IFS=$'\t'
  echo "$*" >&7
}
# events [FROM]: the driver's JSON lines after line FROM.
events() { tail -n +"$((${1:-0} + 1))" "$tlog" | grep '^{' || true; }
mark() { wc -l <"$tlog"; }
# last_state KEY...: those keys of the latest polled record ("" when absent).
last_state() {
  events | python3 -c '
import json, sys
rec = {}
for line in sys.stdin:
    try: e = json.loads(line)
    except ValueError: continue
    if e.get("event") == "state": rec = e["state"]
for k in sys.argv[1:]:
    v = rec.get(k, "")
    print(str(v).lower() if isinstance(v, bool) else v)' "$@"
}
# in_state STATE [TITLE]: the latest polled record has that state (and
# title); checked with grep, quick enough to act within a second of a change.
in_state() {
  local line
  line=$(grep '"event":"state"' "$tlog" | tail -1)
  [[ "$line" == *"\"state\":\"$1\""* && ($# -lt 2 || "$line" == *"\"title\":\"$2\""*) ]]
}
# wait_state STATE [TITLE]: in_state within 30 s.
wait_state() {
  wn_until 30 in_state "$@" || wn_fail "host 3 never saw state '$1' ${2:-}: $(events | tail -3)"
}
has_event() { events "${2:-0}" | grep -Eq -- "$1"; }
# wait_event REGEX [FROM]: a driver line matching REGEX after line FROM (30 s).
wait_event() {
  wn_until 30 has_event "$1" "${2:-0}" ||
    wn_fail "the driver printed no line like $1: $(events | tail -3)"
}

wait_event '"event":"speakers".*"Living Room"'
t select "Living Room"
wait_event '"event":"state","speaker":"Living Room"'
wn_log "host 3's driver lists host 2 and polls it"

size() { stat -c %s "$capture"; }
near() { (($1 > $2 - 10 && $1 < $2 + 10)); }

# The whole album, as host 2's merged database lists it.
t play "Tone Artist" "Tone Album"
wait_event '"command":"play","event":"sent","songs":3'
wait_state play A440
[[ "$(last_state serviceID origin)" == "${ID[1]}"$'\n'"Carol" ]] ||
  wn_fail "serviceID and origin are not host 1's and the driver's: $(events | tail -1)"
read -r f rms <<<"$(wn_capture_level "$capture")"
near "$f" 440 || wn_fail "host 2 played $f Hz for A440"
wn_log "play: host 2 plays host 1's A440 ($f Hz captured), sent by Carol"

# Previous early in a song goes to the song before.
t next
wait_state play E660
t previous
wait_state play A440
wn_log "next: E660; previous within 2 s: A440"
# Later than 3 s into the song, previous starts the same song again.
# latest_state: the latest polled record's line (read without python3, which
# takes seconds to start on a busy machine, while the song plays on).
latest_state() { grep '"event":"state"' "$tlog" | tail -1; }
# past_4: the latest record is at 4 s or more into the song.
past_4() {
  local s
  s=$(latest_state | sed -nE 's/.*"currentTime":([0-9]+).*/\1/p')
  [[ -n "$s" ]] && ((s >= 4))
}
wn_until 20 past_4
m=$(mark)
t previous
wait_event '"currentTime":[01]\.' "$m"
[[ "$(last_state title)" == A440 ]] || wn_fail "previous after 3 s left the song"
wn_log "previous after 3 s: A440 again from the start"
t next
wait_state play E660
read -r f rms <<<"$(wn_capture_level "$capture")"
near "$f" 660 || wn_fail "host 2 played $f Hz for E660"
wn_log "next: E660 (M4A) at $f Hz"

t pause
wait_state pause E660
sleep 0.3
before=$(size)
sleep 1
[[ $(size) == "$before" ]] || wn_fail "the capture grew while paused"
t resume
wait_state play E660
sleep 1
(($(size) > before)) || wn_fail "the capture did not grow after resume"
wn_log "pause stops the capture, resume restarts it"

# The last song: position, volume and the end of the list (its 60 s leave
# time for the slow level measurements).
t next
wait_state play A880
[[ "$(last_state hasNextSong)" == false ]] || wn_fail "the last song has a next song"
m=$(mark)
t position 10
wait_event '"currentTime":1[0-9]\.' "$m"
for ((k = 0; k < 3; k++)); do
  read -r f rms_before <<<"$(wn_capture_level "$capture")"
  ((rms_before > 0)) && break
done
vol_before=$(latest_state | sed -nE 's/.*"volume":([0-9.]+).*/\1/p')
# Back to 5 s into the song (the same tone) before the volume changes: on a
# busy machine the measurement above takes much of the rest of the song,
# and its end is silence.
m=$(mark)
t position 5
wait_event '"currentTime":[5-9]\.' "$m"
t volume 0.25
volume_is() { latest_state | grep -Eq "\"volume\":$1[,}]"; }
wn_until 20 volume_is 0.25 || wn_fail "the volume was not 0.25: $(events | tail -1)"
# Measured again while a busy machine leaves a window without sound.
for ((k = 0; k < 3; k++)); do
  sleep 0.5
  read -r f rms_after <<<"$(wn_capture_level "$capture")"
  ((rms_after > 0)) && break
done
python3 - "$rms_before" "$rms_after" "$vol_before" <<'EOF' || wn_fail "the level did not follow the volume: $rms_before -> $rms_after (volume $vol_before -> 0.25)"
import sys
before, after, vol = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
want = 0.25 / vol
sys.exit(0 if before > 0 and abs(after / before - want) < 0.25 * want else 1)
EOF
wn_log "position 10 s, then 5 s; volume $vol_before -> 0.25: level $rms_before -> $rms_after"

t position 59.5
wait_state idle
wn_log "the end of the last song leaves host 2 idle"

# Host 2 stops offering its speaker: it is published again without it.
prefs 2 false
kill -HUP "${PID[2]}"
menu_has 1 "speakers: Host One*, Host Three"
menu_has 3 "speakers: Host One, Host Three*"
wait_event '"event":"speakers",.*"speakers":\["Host One","Host Three"\]'
m=$(mark)
t select "Living Room"
wait_event '"command":"select","event":"error"' "$m"
playlist='[{"artist":"tone artist","album":"tone album","title":"a440"}]'
code=$(wn_host_run 3 curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X PUT \
  "http://10.77.0.2:${CTL[2]}/playlist?origin=Carol" --data-binary "$playlist")
[[ "$code" == 403 ]] || wn_fail "host 2 answered $code to a playlist while not offered"
sleep 1
[[ "$(wn_host_run 2 curl -s --max-time 5 "http://10.77.0.2:${CTL[2]}/state" |
  python3 -c 'import json,sys; print(json.load(sys.stdin).get("state"))')" == idle ]] ||
  wn_fail "host 2 played while not offered"
wn_log "host 2 not offered: refused (403), gone from host 1's and host 3's menus"

# Offered again; host 1 goes away in the middle of the list.
prefs 2 true
kill -HUP "${PID[2]}"
menu_has 1 "speakers: Host One*, Host Three, Living Room"
wait_event '"event":"speakers",.*"speakers":\["Host One","Host Three","Living Room"\]' "$m"
t select "Living Room"
t play "Tone Artist" "Tone Album" A440 E660 A880
wait_state play A440
kill -9 "${PID[1]}"
t next
wn_wait_for_line "${LOG[2]}" "playSong failed" 30 ||
  wn_fail "host 2 logged no failed download: $(tail -5 "${LOG[2]}")"
m=$(mark)
wait_event '"event":"state","speaker":"Living Room"' "$m"
kill -0 "${PID[2]}" || wn_fail "host 2's instance ended"
wn_log "host 1 killed: host 2 logged the failed download and is still polled"
echo PASS
