#!/usr/bin/env bash
# Two hosts: the device simulator (tests/tools/airplay_device_sim.py) on
# host 2, published as "_airplay._tcp" with avahi-publish; wn_airplay_tool on
# host 1 finds and resolves it over mDNS and plays a tone served from host 1
# by a small file server. The simulator's fetch must match the file's
# SHA-256 and tone; seek, pause and resume must reach it; the tool must
# survive the simulator being killed, reconnect when it is back on the same
# address, and find it again after it vanished from mDNS and returned.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
src=$(cd "$(dirname "$0")/../.." && pwd)
sim="$src/tests/tools/airplay_device_sim.py"
tool=${WN_AIRPLAY_TOOL:-$(dirname "$1")/tests/lan/wn_airplay_tool}
[[ -x "$tool" ]] || wn_fail "wn_airplay_tool not built ($tool)"
for t in avahi-publish ffmpeg python3 sha256sum; do
  command -v "$t" >/dev/null || wn_skip "$t is not installed"
done

wn_make_hosts 2
name="Salle à manger"

# The song: a 6 s 660 Hz tone, served from host 1's harness address.
songs=$(wn_file songs)
mkdir -p "$songs"
ffmpeg -v error -f lavfi -i "sine=frequency=660:duration=6" -c:a libmp3lame -b:a 128k \
  "$songs/tone 660.mp3" || wn_fail "ffmpeg could not make the tone"
sha=$(sha256sum "$songs/tone 660.mp3" | cut -d' ' -f1)
url="http://$WN_SUBNET4.1:8080/tone%20660.mp3"
wn_host_spawn 1 "$(wn_file files.log)" python3 -m http.server --bind "$WN_SUBNET4.1" \
  --directory "$songs" 8080
for _ in $(seq 50); do
  wn_host_run 1 curl -sf -o /dev/null "$url" && break
  sleep 0.1
done
wn_host_run 1 curl -sf -o /dev/null "$url" || wn_fail "host 1's file server does not answer"

# start_device N PORT: simulator run N on host 2 (record $(wn_file recN.jsonl)).
start_device() {
  local n=$1 port=$2
  wn_host_spawn 2 "$(wn_file "sim$n.log")" python3 "$sim" --port "$port" \
    --record "$(wn_file "rec$n.jsonl")" --status "$(wn_file "status$n.json")"
  sim_pid=$WN_LAST_PID
  wn_wait_for_line "$(wn_file "sim$n.log")" "^listening $port$" || wn_fail "simulator $n did not start"
}
publish_device() {
  local port=$1
  wn_host_spawn 2 "$(wn_file "publish$port.log")" avahi-publish -s "$name" _airplay._tcp "$port" \
    "deviceid=00:00:00:00:00:01" "model=SimDevice1,1"
  pub_pid=$WN_LAST_PID
}
# fetch_matches N: the simulator's fetch of run N matches the file and its tone.
fetch_matches() {
  local rec
  rec=$(wn_file "rec$1.jsonl")
  for _ in $(seq 150); do
    if grep -q '"kind": "fetch"' "$rec" 2>/dev/null; then break; fi
    sleep 0.1
  done
  python3 - "$rec" "$sha" "$url" <<'PY' || wn_fail "fetch of run $1 does not match: $(grep '"fetch"' "$rec")"
import json, sys
rec, sha, url = sys.argv[1:]
fetches = [json.loads(l) for l in open(rec) if '"kind": "fetch"' in l]
f = fetches[-1]
assert f["url"] == url, f
assert f["status"] == 200 and f["ok"], f
assert f["sha256"] == sha, f
assert abs(f["frequency"] - 660) <= 5, f
assert abs(f["duration"] - 6.0) < 0.2, f
PY
}
# request_seen N TARGET: the simulator of run N received a request to TARGET.
request_seen() {
  wn_wait_for_line "$(wn_file "rec$1.jsonl")" "\"kind\": \"request\".*\"target\": \"${2//\?/\\?}\"" 15
}

start_device 1 7000
publish_device 7000

tlog=$(wn_file tool.log)
fifo=$(wn_file tool.in)
mkfifo "$fifo"
exec 3<>"$fifo"
wn_host_spawn 1 "$tlog" bash -c 'exec "$0" control lan-session <"$1"' "$tool" "$fifo"
tool_pid=$WN_LAST_PID
wn_wait_for_line "$tlog" $'^found\t'"$name"$'\t'"$WN_SUBNET4.2:7000"'$' 30 ||
  wn_fail "the tool did not find and resolve the device"
wn_log "host 1 found \"$name\" at $WN_SUBNET4.2:7000"

echo "play $name $url" >&3
fetch_matches 1
wn_wait_for_line "$tlog" $'^server-info\t.*"model":"SimDevice1,1"' || wn_fail "no server info"
wn_wait_for_line "$tlog" $'^event\t.*"state":"playing".*\tlan-session$' ||
  wn_fail "no playing event with the session"
grep -q $'^playback-info\t{"duration":"0","position":"0","readyToPlay":"0"}$' "$tlog" ||
  wn_fail "no zero record after play"
grep -q '"kind": "request".*"target": "/reverse".*"X-Apple-Session-ID", "lan-session"' \
  "$(wn_file rec1.jsonl)" || wn_fail "the reversal did not carry the session"
wn_log "the device fetched the song: SHA-256 and 660 Hz match"

echo "seek 2.5" >&3
request_seen 1 "/scrub?position=02.500" || wn_fail "seek did not reach the device"
wn_wait_for_line "$tlog" $'^playback-info\t.*"position":(2\\.[5-9]|[3-5])' || wn_fail "no position after seek"
echo "pause" >&3
request_seen 1 "/rate?value=0.000" || wn_fail "pause did not reach the device"
wn_wait_for_line "$tlog" $'^event\t.*"state":"paused"' || wn_fail "no paused event"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); assert s["rate"] == 0, s' \
  "$(wn_file status1.json)" || wn_fail "device not paused"
echo "resume" >&3
request_seen 1 "/rate?value=1.000" || wn_fail "resume did not reach the device"
wn_wait_for_line "$tlog" $'^playback-info\t.*"rate":1\\.0' || wn_fail "no playback info after resume"
wn_log "seek, pause and resume reached the device"

# The simulator dies; its record stays published. The tool lives on and
# the next command reaches the simulator started again on the same port.
kill -9 "$sim_pid"
wait "$sim_pid" 2>/dev/null
sleep 0.5
kill -0 "$tool_pid" 2>/dev/null || wn_fail "the tool died with the device"
start_device 2 7000
echo "play $name $url" >&3
fetch_matches 2
request_seen 2 "/reverse" || wn_fail "no new reversal after the device came back"
wn_log "the tool reconnected to the restarted device"

# The device vanishes from the network and returns on another port.
wn_stop "$sim_pid"
wn_stop "$pub_pid"
wn_wait_for_line "$tlog" $'^removed\t'"$name"'$' 30 || wn_fail "the tool did not see the device go"
kill -0 "$tool_pid" 2>/dev/null || wn_fail "the tool died when the device went"
start_device 3 7001
publish_device 7001
wn_wait_for_line "$tlog" $'^found\t'"$name"$'\t'"$WN_SUBNET4.2:7001"'$' 30 ||
  wn_fail "the tool did not find the device again"
echo "play $name $url" >&3
fetch_matches 3
echo "info" >&3
wn_wait_for_line "$(wn_file rec3.jsonl)" '"target": "/playback-info"' || wn_fail "no info request"
wn_log "the tool found the returned device and played on it"

echo "quit" >&3
for _ in $(seq 50); do
  kill -0 "$tool_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$tool_pid" 2>/dev/null && wn_fail "the tool did not quit"
echo "PASS"
exit 0
