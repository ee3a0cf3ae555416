#!/usr/bin/env bash
# The memory of one wavenest --no-window that pushes to many hostile peers at
# once (needs root: it runs in the multi-host harness's namespaces). Host 1
# runs the program with three songs; host 2 holds VALUES fake database
# services whose view replies make just under 2,000,000 JSON values each
# (about 8 MB) and LONGID services whose database identifier is a 128 MiB
# string (tests/tools/hostile_db_peers.py). Prints the program's resident
# memory before, its peak (VmHWM) once it has pushed to all of them, and its
# resident memory 10 s and 55 s later. Run it with a build of another
# version to compare.
#   bench/hostile_peers_memory.sh [path/to/wavenest] [VALUES (8)] [LONGID (2)]
# WN_MDNS_TOOL names wn_mdns_tool when it is not beside the program.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/lan/harness.sh"
. "$root/tests/lan/hostile_peers.sh"
WAVENEST=${1:-$root/build/wavenest}
values=${2:-8}
longid=${3:-2}
[[ -x "$WAVENEST" ]] || { echo "build wavenest first" >&2; exit 2; }
export WN_MDNS_TOOL=${WN_MDNS_TOOL:-$root/build/tests/lan/wn_mdns_tool}
wn_harness_init
wn_music_fixtures
wn_make_hosts 2

log=$(wn_file wavenest.log)
wn_spawn_sharing_instance 1 one "$log"
pid=$WN_LAST_PID
mib() { echo $(($(wn_memory_kib "$pid" "$1") / 1024)); }
echo "program:              $WAVENEST"
echo "hostile peers:        $values with 2,000,000-value view replies, $longid with 128 MiB identifiers"
echo "resident before:      $(mib VmRSS) MiB"
start=$SECONDS
((values == 0)) || wn_spawn_hostile_peers 2 many-values "$values" values "$(wn_file values.log)"
((longid == 0)) || wn_spawn_hostile_peers 2 long-id "$longid" longid "$(wn_file longid.log)"
wn_wait_pushes "$log" values "$values" 600 && wn_wait_pushes "$log" longid "$longid" 600 ||
  wn_fail "the program did not push to every fake service"
echo "pushed to all in:     $((SECONDS - start)) s"
echo "peak (VmHWM):         $(mib VmHWM) MiB"
echo "failed pushes:        $(grep -c "push to .*: failed" "$log")"
echo "allocation failures:  $(grep -c "bad_alloc" "$log")"
sleep 10
echo "resident 10 s later:  $(mib VmRSS) MiB"
sleep 45
echo "resident 55 s later:  $(mib VmRSS) MiB"
