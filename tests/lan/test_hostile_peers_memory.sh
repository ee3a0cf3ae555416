#!/usr/bin/env bash
# Many hostile peers at once: host 1 runs wavenest --no-window; host 2 holds
# eight fake database services whose view replies make just under
# 2,000,000 JSON values each (within the caps) and two whose database
# identifier is a 128 MiB string. Host 1 pushes to all of them as it finds
# them; its peak memory stays bounded (the pushes' replies share one
# budget, the identifier replies are refused) and the memory comes back
# afterwards. A real instance started on host 3 then shares songs with host
# 1 as usual, past the fake services.
set -u
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/hostile_peers.sh"
wn_harness_init
WAVENEST=$1
wn_music_fixtures

# Without the shared budget and the small caps the instance peaked at
# about 6 GB here, and kept gigabytes; with them about 200 MiB, and 33 MiB
# once the pushes were over.
# The bounds leave room for the program's own growth.
peak_limit_mib=1024
resident_limit_mib=128

wn_make_hosts 3
log1=$(wn_file wavenest1.log)
wn_spawn_sharing_instance 1 one "$log1"
pid1=$WN_LAST_PID
wn_log "host 1 up, resident $(($(wn_memory_kib "$pid1" VmRSS) / 1024)) MiB"

wn_spawn_hostile_peers 2 many-values 8 values "$(wn_file values.log)"
wn_spawn_hostile_peers 2 long-id 2 longid "$(wn_file longid.log)"
wn_wait_pushes "$log1" values 8 180 || wn_fail "host 1 did not push to the eight fake services"
wn_wait_pushes "$log1" longid 2 60 || wn_fail "host 1 did not try the two long-identifier services"
peak=$(($(wn_memory_kib "$pid1" VmHWM) / 1024))
wn_log "host 1's peak during the pushes: $peak MiB (limit $peak_limit_mib)"
((peak <= peak_limit_mib)) || wn_fail "host 1's peak reached $peak MiB"
# Polled for a minute: on a busy machine the last replies may still be read
# when every push has started. Without the memory given back the program
# kept gigabytes for minutes.
for ((t = 0; t < 60; t++)); do
  resident=$(($(wn_memory_kib "$pid1" VmRSS) / 1024))
  ((resident <= resident_limit_mib)) && break
  sleep 1
done
wn_log "host 1's resident memory $t s later: $resident MiB (limit $resident_limit_mib)"
((resident <= resident_limit_mib)) || wn_fail "host 1 kept $resident MiB"

# The pushes to the many-values services read their whole view replies and
# went on; the identifier replies were refused at the small cap.
(($(grep -c "/_views/_all_docs 7783010" "$(wn_file values.log)") >= 8)) ||
  wn_fail "the fake services did not send eight view replies: $(cat "$(wn_file values.log)")"
grep -q "push to values-[0-9]* at .*: done" "$log1" ||
  wn_fail "no push to a fake service with large view replies completed"
grep -Eq "refused the reply to GET http://[^ ]*/wavenest-merge: more than 65536 bytes" "$log1" ||
  wn_fail "the 128 MiB identifier replies were not refused"

# A real peer: both merged databases end up with both libraries.
log3=$(wn_file wavenest3.log)
wn_spawn_sharing_instance 3 three "$log3"
port() { sed -nE 's/.*database service on port ([0-9]+) as .*/\1/p' "$1" | head -1; }
declare -A PORT=([1]=$(port "$log1") [3]=$(port "$log3"))
revs() { wn_merge_revs "$1" "${PORT[$1]}"; }
wn_wait_merges 90 6 1 3 || wn_fail "hosts 1 and 3 did not share their songs beside the fake services"
wn_log "hosts 1 and 3 share their six songs"
echo PASS
