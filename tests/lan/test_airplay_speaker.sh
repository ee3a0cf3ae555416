#!/usr/bin/env bash
# An AirPlay device as a speaker of an instance. Host 1 is an instance
# (wn_speaker_tool --instance) holding an album of three tones; host 2 runs
# the device simulator, published as "_airplay._tcp" under a name with
# reserved characters. Host 1 lists the device, selects it by name and plays
# the album on it: the device fetches each song from host 1's control
# service in turn (440, 660, 880 Hz), also after host 1 selected its own
# speaker again, and host 1's player reports the songs and then idle. When
# the device goes, it leaves host 1's speaker list.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
wn_find_speaker_tool "$exe"
for t in avahi-publish ffmpeg python3; do
  command -v "$t" >/dev/null || wn_skip "$t is not installed"
done

fixtures=$(wn_file fixtures)
wn_play_fixtures "$fixtures" 4

wn_make_hosts 2
device="Living Room & Co"
home=$(wn_host_home 1)
mkdir -p "$home/Music" "$home/.config/wavenest"
printf '{"logLevel": 1, "isAvailableAsSpeaker": true, "libraryName": "Host One"}\n' \
  >"$home/.config/wavenest/preferences.json"
cp "$fixtures/tone-440.mp3" "$fixtures/tone-660.m4a" "$fixtures/tone-880.mp3" "$home/Music/"

rec=$(wn_file device.jsonl)
wn_spawn_airplay_device 2 "$device" 7000 "$rec"
sim_pid=$WN_SIM_PID
pub_pid=$WN_PUBLISH_PID

# The instance with its driver, fed through a FIFO held open by this script.
fifo=$(wn_file tool.in)
mkfifo "$fifo"
exec 7<>"$fifo"
tlog=$(wn_file tool.log)
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share WAVENEST_AUDIO_SINK="fakesink sync=true" \
  wn_host_spawn 1 "$tlog" sh -c 'exec "$0" --instance <&7' "$tool"
t() {
  local IFS=$'\t'
  echo "$*" >&7
}
events() { grep '^{' "$tlog" || true; }
wait_event() {
  local k
  for ((k = 0; k < ${2:-300}; k++)); do
    events | grep -Eq -- "$1" && return 0
    sleep 0.1
  done
  wn_fail "the driver printed no line like $1: $(events | tail -3)"
}

wn_wait_instance 1 "$tlog"
wait_event '"event":"speakers","selected":"Host One","speakers":\["Host One","Living Room & Co"\]'
wait_event '"event":"peerFound","library":false,"name":"Living Room & Co","speaker":true'
wn_log "host 1 lists the device beside its own speaker"

t select "$device"
wait_event '"selected":"Living Room & Co"'
t play "Tone Artist" "Tone Album"
wait_event '"command":"play","event":"sent","songs":3'
wait_event '"event":"player","speaker":"Living Room & Co","state":\{.*"state":"play".*"title":"A440"'
# Another speaker selected: the device's playlist goes on all the same.
t select "Host One"
wait_event '"selected":"Host One"'

# fetches N: the device's fetches so far, "url frequency" a line.
fetches() {
  python3 - "$rec" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["kind"] == "fetch":
        print(r["url"], round(r.get("frequency") or 0), r["status"])
PY
}
for ((k = 0; k < 400; k++)); do
  (($(fetches | grep -c .) >= 3)) && break
  sleep 0.1
done
mapfile -t got < <(fetches)
((${#got[@]} == 3)) || wn_fail "the device fetched ${#got[@]} songs: ${got[*]}"
for i in 0 1 2; do
  want=(440 660 880)
  read -r url freq status <<<"${got[i]}"
  [[ "$url" == "http://$WN_SUBNET4.1:$WN_CTL_PORT?songID="*.mp3 && "$status" == 200 ]] ||
    wn_fail "fetch $((i + 1)) was not host 1's song address: ${got[i]}"
  ((freq > want[i] - 10 && freq < want[i] + 10)) ||
    wn_fail "fetch $((i + 1)) held $freq Hz, not ${want[i]} Hz"
done
wn_log "the device fetched the album from host 1 in turn: 440, 660, 880 Hz"

# The end of the last song: host 1's player is idle again, with its own ID.
wait_event '"event":"player","speaker":"Living Room & Co","state":\{"currentTime":0,"serviceID":"'"$WN_SERVICE_ID"'","state":"idle"\}' 200
wn_log "host 1's player went idle after the album"

wn_stop "$pub_pid"
wn_stop "$sim_pid"
wait_event '"event":"peerVanished","library":false,"name":"Living Room & Co","speaker":true'
wait_event '"event":"speakers","selected":"Host One","speakers":\["Host One"\]'
wn_log "the device left host 1's speaker list"
echo "PASS"
