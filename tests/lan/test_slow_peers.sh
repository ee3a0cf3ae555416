#!/usr/bin/env bash
# Slow, stalled and flapping peers delay only their own exchanges: host 1
# runs wavenest --no-window with three songs; host 2 holds two fake database
# services that send their view replies bit by bit over minutes, and one
# whose document reads never answer and which vanishes and returns every
# few seconds (host 1 holds a song of it, so each return asks for a fetch).
# A real instance started on host 3 once all that is under way gets host
# 1's songs within 30 s, as it does beside no hostile peer at all.
set -u
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/hostile_peers.sh"
wn_harness_init
WAVENEST=$1
wn_music_fixtures
tool=${WN_MDNS_TOOL:-$(dirname "$WAVENEST")/tests/lan/wn_mdns_tool}
[[ -x "$tool" ]] || wn_skip "wn_mdns_tool is not built"

wn_make_hosts 3
log1=$(wn_file wavenest1.log)
wn_spawn_sharing_instance 1 one "$log1"
pid1=$WN_LAST_PID
port() { sed -nE 's/.*database service on port ([0-9]+) as .*/\1/p' "$1" | head -1; }
port1=$(port "$log1")

# Two peers whose view replies (about 8 MB each) take four minutes.
wn_spawn_hostile_peers 2 slow-view 2 slow "$(wn_file slow.log)"
# The flapping peer: its listing names three songs it never serves.
flaplog=$(wn_file flap.log)
wn_host_spawn 2 "$flaplog" python3 "$wn_hostile_peers_root/tests/tools/hostile_db_peers.py" \
  --kind hang-reads --count 1 --name flap
wn_wait_for_line "$flaplog" "^ports " 60 || wn_fail "the flapping peer did not start: $(cat "$flaplog")"
flapport=$(sed -n 's/^ports //p' "$flaplog")
# Host 1 holds one of its songs, as if it had pushed it.
song='{"_id":"flap-1-1","path":"/f.mp3","serviceID":"flap-1","title":"f"}'
reply=$(wn_host_run 2 curl -s --max-time 10 -X POST -H 'Content-Type: application/json' \
  --data "{\"docs\":[$song]}" "http://$WN_SUBNET4.1:$port1/wavenest-merge")
wn_until 10 grep -q . <(wn_host_run 2 curl -s --max-time 10 \
  "http://$WN_SUBNET4.1:$port1/wavenest-merge/flap-1-1") ||
  wn_fail "host 1 did not take the flapping peer's song: $reply"
# Published for 2 s, gone for 1 s, for as long as the test runs.
wn_host_spawn 2 "$(wn_file flapping.log)" bash -c "
  while :; do
    '$tool' publish _wavenestdb._tcp flap-1 $flapport & p=\$!
    sleep 2; kill \$p; wait \$p; sleep 1
  done"
# (Both replies are under way, unless one waits for the other.)
slow_reading() { grep -q "^sending .*/_views/" "$(wn_file slow.log)"; }
wn_until 120 slow_reading || wn_fail "host 1 did not ask the slow peers for their views"
wn_wait_for_line "$flaplog" "^held " 60 ||
  wn_log "host 1 has not asked the flapping peer for a song yet"
wn_log "host 1 reads $(grep -c "^sending .*/_views/" "$(wn_file slow.log)") slow view replies"
sleep 10

# The honest host starts while all that goes on.
log3=$(wn_file wavenest3.log)
wn_spawn_sharing_instance 3 three "$log3"
port3=$(port "$log3")
start=$SECONDS
songs3() {
  wn_host_run 3 curl -s --max-time 5 "http://$WN_SUBNET4.3:$port3/wavenest-merge/_all_docs" |
    grep -o '"key"' | wc -l
}
shared() { (($(songs3) >= 6)); }
wn_until 30 shared ||
  wn_fail "host 1's songs did not reach host 3 within 30 s (host 3 holds $(songs3) songs)"
wn_log "host 1's songs reached host 3 in $((SECONDS - start)) s"
# Host 1 kept its threads: the flapping peer holds one worker at most.
threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$pid1/status")
wn_log "host 1 runs $threads threads"
((threads <= 60)) || wn_fail "host 1 runs $threads threads"
grep -q "push to slow-[0-9]* at .*: done" "$log1" &&
  wn_fail "a slow peer's four-minute reply ended already"
echo PASS
