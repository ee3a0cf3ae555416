#!/usr/bin/env bash
# AirPlay devices as speakers across hosts. Hosts 1 to 3 run instances; the
# device simulator (tests/tools/airplay_device_sim.py) runs on host 4,
# published as "_airplay._tcp" "Living Room". Every instance lists the
# device. Host 3 selects it through wn_speaker_tool and plays host 1's tone
# album on it: the simulator fetches the three songs from host 1's control
# service in turn (440, 660, 880 Hz), host 3's "GET /airstate" shows the
# device playing, and host 2, which does not drive it, learns the "play"
# record through the once-a-second collection and the idle record about
# 3 s after the playlist ended, never idle in between (its log line of a
# change of the device's state). Killing the simulator and its publication
# removes the device from every speaker list.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
sim="$root/tests/tools/airplay_device_sim.py"
tool=${WN_SPEAKER_TOOL:-$(dirname "$exe")/tests/lan/wn_speaker_tool}
[[ -x "$tool" ]] || wn_skip "wn_speaker_tool is not built"
for t in avahi-publish curl ffmpeg python3; do
  command -v "$t" >/dev/null || wn_skip "$t is not installed"
done

fixtures=$(wn_file fixtures)
bash "$root/tests/fixtures/make-play-fixtures.sh" "$fixtures" --tone-seconds 4 >/dev/null 2>&1 ||
  wn_skip "fixture tools missing (scripts/install-deps --test)"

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

for i in 1 2 3; do
  LOG[$i]=$(wn_file "wavenest$i.log")
  wn_spawn_capturing "$i" "$(wn_host_home "$i")" "${LOG[$i]}" "$(wn_file "capture$i.raw")" \
    "$exe" --no-window
done
for i in 1 2 3; do
  wn_wait_instance "$i" "${LOG[$i]}"
  CTL[$i]=$WN_CTL_PORT ID[$i]=$WN_SERVICE_ID DB[$i]=$WN_DB_PORT
done

# The device on host 4.
rec=$(wn_file sim.jsonl)
wn_host_spawn 4 "$(wn_file sim.log)" python3 "$sim" --port 7000 --record "$rec" \
  --status "$(wn_file sim-status.json)"
sim_pid=$WN_LAST_PID
wn_wait_for_line "$(wn_file sim.log)" '^listening 7000$' || wn_fail "the simulator did not start"
wn_host_spawn 4 "$(wn_file publish.log)" avahi-publish -s "$device" _airplay._tcp 7000 \
  "deviceid=00:00:00:00:00:01" "model=SimDevice1,1"
pub_pid=$WN_LAST_PID

# menu_lists N YES|NO: host N's latest speaker-menu line lists the device
# (or not) within 30 s.
menu_lists() {
  local t last
  for ((t = 0; t < 300; t++)); do
    last=$(grep -E '(^|[] ])speakers: ' "${LOG[$1]}" | tail -1 | sed -E 's/.*speakers: //')
    case "$2,$last" in
      YES,*"$device"*) return 0 ;;
      NO,*"$device"*) ;;
      NO,*) return 0 ;;
    esac
    sleep 0.1
  done
  wn_fail "host $1's speaker menu is '$last' (device expected: $2)"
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
# state ("" when absent).
device_state() {
  local n=$1
  shift
  airstate "$n" | python3 -c '
import json, sys
try:
    rec = json.load(sys.stdin)[sys.argv[1]]
except Exception:
    rec = {}
for k in sys.argv[2:]:
    print(rec.get(k, ""))' "$device" "$@"
}

# The driver on host 3, fed through a FIFO held open by this script.
fifo=$(wn_file tool.in)
mkfifo "$fifo"
exec 7<>"$fifo"
tlog=$(wn_file tool.log)
wn_host_spawn 3 "$tlog" sh -c 'exec "$0" Carol <&7' "$tool"
t() {
  local IFS=$'\t'
  echo "$*" >&7
}
wn_wait_for_line "$tlog" '"event":"speakers".*"'"$device"'"' 30 ||
  wn_fail "the driver does not list the device: $(tail -3 "$tlog")"
t select "$device"
t play "Tone Artist" "Tone Album"
wn_wait_for_line "$tlog" '"command":"play","event":"sent","songs":3' 30 ||
  wn_fail "the driver did not send the album: $(tail -3 "$tlog")"

# The device fetches the songs from host 1 in turn.
# fetched N: the simulator's fetch N (1-based) has come and is host 1's
# song with the Nth tone.
tones=(440 660 880)
fetched() {
  wn_wait_for_line "$rec" "$(printf '("kind": "fetch".*){%d}' "$1")" 30 ||
    wn_fail "the device made no fetch $1: $(grep -c '"fetch"' "$rec") fetches"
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

# Host 3 drives the device: its air state shows the song.
for ((k = 0; k < 100; k++)); do
  [[ "$(device_state 3 state)" == play ]] && break
  sleep 0.1
done
state=$(device_state 3 state serviceID title)
[[ "$state" == "play"$'\n'"${ID[3]}"$'\n'"A440" ]] ||
  wn_fail "host 3's air state is not its A440 playing: $(airstate 3)"
wn_log "host 3's /airstate: $(airstate 3)"

# Host 2 holds the device idle itself but shows host 3's record.
[[ "$(device_state 2 state serviceID)" == "idle"$'\n'"${ID[2]}" ]] ||
  wn_fail "host 2's own air state is not idle: $(airstate 2)"
wn_wait_for_line "${LOG[2]}" "AirPlay device $device: play \\(${ID[3]}\\)" 10 ||
  wn_fail "host 2 never showed host 3's play record"
wn_log "host 2 shows the device playing for host 3"

fetched 2
fetched 3
wn_log "the device fetched E660 and A880 from host 1 in turn"

# The end of the list: host 3 reports the device idle; host 2 shows it idle
# about 3 s after host 3's last play report, and never idle before.
for ((k = 0; k < 300; k++)); do
  [[ "$(device_state 3 state)" == idle ]] && break
  sleep 0.1
done
[[ "$(device_state 3 state)" == idle ]] || wn_fail "host 3 never reported the device idle"
stopped=$(date +%s.%N)
wn_wait_for_line "${LOG[2]}" "AirPlay device $device: idle" 15 ||
  wn_fail "host 2 never showed the device idle"
shown=$(date +%s.%N)
# Host 2's changes of the device's state since it first showed it playing.
changes=$(grep -E "AirPlay device $device: " "${LOG[2]}" | sed -E 's/.*AirPlay device [^:]*: //' |
  sed -n '/^play/,$p')
[[ "$(tail -1 <<<"$changes")" == idle* && $(grep -c '^idle' <<<"$changes") -eq 1 ]] ||
  wn_fail "host 2 showed the device idle while host 3 played it: $changes"
wn_log "host 2 showed the device idle $(python3 -c "print(round($shown - $stopped, 1))") s after host 3 stopped it"

# The device goes: every speaker list drops it.
wn_stop "$pub_pid"
wn_stop "$sim_pid"
for i in 1 2 3; do menu_lists "$i" NO; done
wn_wait_for_line "$tlog" '"event":"peerVanished".*"name":"'"$device"'"' 30 ||
  wn_fail "the driver did not see the device go"
wn_log "the device left every speaker list"
echo "PASS"
exit 0
