#!/usr/bin/env bash
# AirPlay devices as speakers across hosts. Hosts 1 to 3 run instances (host
# 3's is wn_speaker_tool --instance, which drives its own speaker list); the
# device simulator (tests/tools/airplay_device_sim.py) runs on host 4,
# published as "_airplay._tcp" "Living Room". Every instance lists the
# device. Host 3 selects it and plays host 1's tone album on it: the simulator fetches the three songs from host 1's control
# service in turn (440, 660, 880 Hz), host 3's "GET /airstate" shows the
# device playing, and host 2, which does not drive it, learns the "play"
# record through the once-a-second collection and the idle record about
# 3 s after the playlist ended (its log line of a change of the device's
# state), without flipping to the idle records that hosts 1 and 2 report
# every second while host 3 plays. Killing the simulator and its publication
# removes the device from every speaker list.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
wn_find_speaker_tool "$exe"
for t in avahi-publish curl ffmpeg python3; do
  command -v "$t" >/dev/null || wn_skip "$t is not installed"
done

fixtures=$(wn_file fixtures)
wn_play_fixtures "$fixtures" 6

wn_make_hosts 4
device="Living Room"
declare -A LOG CTL DB ID NAME
NAME=([1]="Host One" [2]="Host Two" [3]="Host Three")
for i in 1 2 3; do
  home=$(wn_host_home "$i")
  mkdir -p "$home/Music" "$home/.config/wavenest"
  printf '{"logLevel": 1, "isAvailableAsSpeaker": true, "libraryName": "%s"}\n' "${NAME[$i]}" \
    >"$home/.config/wavenest/preferences.json"
done
cp "$fixtures/tone-440.mp3" "$fixtures/tone-660.mp3" "$fixtures/tone-880.mp3" \
  "$(wn_host_home 1)/Music/"

# Host 3's instance is the driver, fed through a FIFO held open by this
# script; its log holds its JSON lines too.
fifo=$(wn_file tool.in)
mkfifo "$fifo"
exec 7<>"$fifo"
for i in 1 2 3; do
  LOG[$i]=$(wn_file "wavenest$i.log")
  cmd=("$exe" --no-window)
  ((i == 3)) && cmd=(sh -c 'exec "$0" --instance <&7' "$tool")
  wn_spawn_capturing "$i" "$(wn_host_home "$i")" "${LOG[$i]}" "$(wn_file "capture$i.raw")" \
    "${cmd[@]}"
done
tlog=${LOG[3]}
t() {
  local IFS=$'\t'
  echo "$*" >&7
}
for i in 1 2 3; do
  wn_wait_instance "$i" "${LOG[$i]}"
  CTL[$i]=$WN_CTL_PORT ID[$i]=$WN_SERVICE_ID DB[$i]=$WN_DB_PORT
done

# The device on host 4.
rec=$(wn_file sim.jsonl)
wn_spawn_airplay_device 4 "$device" 7000 "$rec"
sim_pid=$WN_SIM_PID
pub_pid=$WN_PUBLISH_PID

# last_menu N: host N's latest speaker menu (its "speakers: ..." log line,
# the driver's "speakers" event).
last_menu() {
  grep -E '(^|[] ])speakers: |"event":"speakers"' "${LOG[$1]}" | tail -1 |
    sed -E 's/.*speakers"?: ?//'
}
# menu_says N YES|NO: host N's latest speaker menu lists the device (or not).
menu_says() {
  case "$2,$(last_menu "$1")" in
    YES,*"$device"*) return 0 ;;
    NO,*"$device"*) return 1 ;;
    NO,*) return 0 ;;
  esac
  return 1
}
# menu_lists N YES|NO: menu_says within 60 s.
menu_lists() {
  wn_until 60 menu_says "$1" "$2" ||
    wn_fail "host $1's speaker menu is '$(last_menu "$1")' (device expected: $2)"
}
for i in 1 2 3; do menu_lists "$i" YES; done
wn_log "every instance lists \"$device\""

# Host 3 must know host 1's songs before it can play them.
revs() { wn_merge_revs "$1" "${DB[$1]}"; }
wn_wait_merges 60 3 3 || wn_fail "host 3's merged database never held host 1's three songs"

# airstate N: host N's answer to "GET /airstate".
airstate() {
  wn_host_run "$1" curl -s --max-time 5 "http://$WN_SUBNET4.$1:${CTL[$1]}/airstate"
}
# device_state N KEY...: those keys of the device's record in host N's air
# state ("" when absent); N "-": of the air state on standard input.
device_state() {
  local n=$1
  shift
  if [[ "$n" == - ]]; then cat; else airstate "$n"; fi | python3 -c '
import json, sys
try:
    rec = json.load(sys.stdin)[sys.argv[1]]
except Exception:
    rec = {}
for k in sys.argv[2:]:
    print(rec.get(k, ""))' "$device" "$@"
}

t select "$device"
t play "Tone Artist" "Tone Album"
wn_wait_for_line "$tlog" '"command":"play","event":"sent","songs":3' 60 ||
  wn_fail "the driver did not send the album: $(tail -3 "$tlog")"

# The device fetches the songs from host 1 in turn.
# fetches_reach N: the simulator has made N fetches.
fetches_reach() { (($(grep -c '"kind": "fetch"' "$rec") >= $1)); }
# fetched N: the simulator's fetch N (1-based) has come (within 60 s: the
# device loads each song for seconds on a busy machine) and is host 1's
# song with the Nth tone.
tones=(440 660 880)
fetched() {
  wn_until 60 fetches_reach "$1" || wn_fail "the device made no fetch $1"
  python3 - "$rec" "$1" "${tones[$(($1 - 1))]}" "http://$WN_SUBNET4.1:${CTL[1]}" <<'PY' ||
import json, sys
rec, n, tone, base = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
f = [json.loads(l) for l in open(rec) if '"kind": "fetch"' in l][n - 1]
assert f["url"].startswith(base + "?songID=") or f["url"].startswith(base + "/?songID="), f
assert f["status"] == 200 and f["ok"], f
assert abs(f["frequency"] - tone) <= 5, f
PY
    wn_fail "fetch $1 is not host 1's ${tones[$(($1 - 1))]} Hz song: $(grep '"fetch"' "$rec" | tail -1)"
}
fetched 1
wn_log "the device fetched A440 from host 1"

# Host 3 drives the device: its air state shows a song of the album
# playing (which one depends on how long the device took to load; between
# two songs, for seconds on a busy machine, it is idle). The record checked
# is the one that showed it playing. (Polled without python3, which takes
# seconds to start on a busy machine; the record holds only this device.)
# air_playing: host 3's air state, kept in $air, shows the device playing.
air_playing() {
  air=$(airstate 3)
  [[ "$air" == *'"state":"play"'* ]]
}
wn_until 60 air_playing
state=$(device_state - state serviceID album <<<"$air")
[[ "$state" == "play"$'\n'"${ID[3]}"$'\n'"Tone Album" ]] ||
  wn_fail "host 3's air state is not its own record of the album playing: $air"
wn_log "host 3's /airstate: $air"

# Host 2 holds the device idle itself but shows host 3's record.
[[ "$(device_state 2 state serviceID)" == "idle"$'\n'"${ID[2]}" ]] ||
  wn_fail "host 2's own air state is not idle: $(airstate 2)"
wn_wait_for_line "${LOG[2]}" "AirPlay device $device: play \\(${ID[3]}\\)" 60 ||
  wn_fail "host 2 never showed host 3's play record"
wn_log "host 2 shows the device playing for host 3"

fetched 2
fetched 3
wn_log "the device fetched E660 and A880 from host 1 in turn"

# The end of the list: host 3 pauses the device after the last song and
# reports it idle; host 2 shows it idle about 3 s after host 3's last play
# report.
# stop_time: the simulator's clock when the last pause after the third
# fetch arrived ("" before).
stop_time() {
  python3 - "$rec" <<'PY'
import json, sys
fetches, stop = 0, ""
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["kind"] == "fetch":
        fetches += 1
    elif fetches >= 3 and e["kind"] == "request" and e["target"].startswith("/rate?value=0"):
        stop = e["t"]
print(stop)
PY
}
stopped() { [[ -n "$(stop_time)" ]]; }
wn_until 60 stopped || wn_fail "the device was not paused at the end of the list"
# air_idle: host 3's air state, kept in $air, shows the device idle.
air_idle() {
  air=$(airstate 3)
  [[ "$air" == *'"state":"idle"'* ]]
}
wn_until 30 air_idle
[[ "$(device_state - state serviceID <<<"$air")" == "idle"$'\n'"${ID[3]}" ]] ||
  wn_fail "host 3 did not report the device idle after the list: $air"
# The latest change host 2 logged for the device is to idle.
host2_shows_idle() {
  [[ "$(grep -E "AirPlay device $device: " "${LOG[2]}" | tail -1)" == *": idle ("* ]]
}
wn_until 30 host2_shows_idle || wn_fail "host 2 never showed the device idle after the list"
# Host 2's changes of the device's state since it first showed it playing:
# idle at the end, and at most once more between two songs (while the device
# loads the next one, host 3 too reports it idle, for over 3 s when the
# device is slow). Without the window host 2 would flip to hosts 1 and 2's
# idle records every second.
changes=$(grep -E "AirPlay device $device: " "${LOG[2]}" | sed -E 's/.*AirPlay device [^:]*: //' |
  sed -n '/^play/,$p')
[[ "$(tail -1 <<<"$changes")" == idle* && $(grep -c '^idle' <<<"$changes") -le 3 ]] ||
  wn_fail "host 2 showed the device idle while host 3 played it: $changes"
# How long host 2 took (for the log; no limit is checked): from the device's
# first "playing" to host 2's play line, from the final pause to its idle
# line. Log lines carry the local wall time, the record the monotonic clock.
delays=$(python3 - "$rec" "${LOG[2]}" "$device" <<'PY'
import datetime, json, sys, time
rec, log, device = sys.argv[1:]
offset = time.time() - time.monotonic()
events = [json.loads(l) for l in open(rec)]
playing = next(e["t"] for e in events if e["kind"] == "event" and "playing" in e["states"])
fetches, stop = 0, None
for e in events:
    fetches += e["kind"] == "fetch"
    if fetches >= 3 and e["kind"] == "request" and e["target"].startswith("/rate?value=0"):
        stop = e["t"]
def mono(line):
    stamp = datetime.datetime.strptime(" ".join(line.split()[:2]), "%Y-%m-%d %H:%M:%S.%f")
    return stamp.timestamp() - offset
lines = [l for l in open(log) if "AirPlay device " + device + ": " in l]
play = next(mono(l) for l in lines if ": play (" in l)
idle = mono(lines[-1])
print("%.1f s after the device started, idle %.1f s after the final pause" % (play - playing, idle - stop))
PY
)
wn_log "host 2 showed the device playing $delays"

# The device goes: every speaker list drops it.
wn_stop "$pub_pid"
wn_stop "$sim_pid"
for i in 1 2 3; do menu_lists "$i" NO; done
wn_wait_for_line "$tlog" '"event":"peerVanished".*"name":"'"$device"'"' 30 ||
  wn_fail "the driver did not see the device go"
wn_log "the device left every speaker list"
echo "PASS"
exit 0
