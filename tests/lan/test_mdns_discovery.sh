#!/usr/bin/env bash
# Two hosts: our publisher and browser against each other and against
# avahi-publish / avahi-browse; withdrawal; a name collision is refused,
# not renamed.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
tool=${WN_MDNS_TOOL:-$(dirname "$1")/tests/lan/wn_mdns_tool}
[[ -x "$tool" ]] || wn_fail "wn_mdns_tool not built ($tool)"
command -v avahi-browse >/dev/null && command -v avahi-publish >/dev/null ||
  wn_skip "avahi-utils is not installed"

wn_make_hosts 2
type=_wntest._tcp
lib="Zoë's Library"
h2if=$(wn_host_run 2 cat /sys/class/net/eth0/ifindex)

pub=$(wn_file pub1.log)
wn_host_spawn 1 "$pub" "$tool" publish $type "Test Service" 4711 "libraryName=$lib" user=alice flag
pub_pid=$WN_LAST_PID
wn_wait_for_line "$pub" '^registered' || wn_fail "our publisher did not register"
wn_log "host 1 published with our publisher"

browse=$(wn_file browse2.log)
wn_host_spawn 2 "$browse" "$tool" browse $type 120
wn_wait_for_line "$browse" $'^address\tTest Service\t10\\.77\\.0\\.1\t'"$h2if"'$' ||
  wn_fail "host 2 did not resolve 10.77.0.1 on eth0 (ifindex $h2if)"
grep -q $'^resolved\tTest Service\t4711\twnhost1.local$' "$browse" || wn_fail "port/host name wrong"
grep -q $'^txt\tTest Service\tlibraryName\t'"$lib"'$' "$browse" || wn_fail "TXT libraryName wrong"
grep -q $'^txt\tTest Service\tuser\talice$' "$browse" || wn_fail "TXT user wrong"
grep -q $'^txt\tTest Service\tflag\t$' "$browse" || wn_fail "TXT key without value wrong"
[[ $(grep -c $'^found\tTest Service\t' "$browse") -eq 1 ]] ||
  wn_fail "one service reported more than once (one report per interface/protocol?)"
if wn_wait_for_line "$browse" $'^address\tTest Service\t[0-9a-f:]+:[0-9a-f:]*\t'"$h2if"'$' 10; then
  wn_log "host 2 also resolved an IPv6 address"
else
  wn_fail "host 2 resolved no IPv6 address"
fi
wn_log "host 2 found and resolved it with our browser"

ab=$(wn_file avahi-browse2.log)
wn_host_run 2 timeout 20 avahi-browse -rpt $type >"$ab" 2>&1
grep -q '^=;eth0;IPv4;Test\\032Service;_wntest._tcp;local;wnhost1.local;10.77.0.1;4711;' "$ab" ||
  { cat "$ab"; wn_fail "avahi-browse in host 2 did not see our service"; }
grep '^=;eth0;IPv4;Test\\032Service' "$ab" | grep -q "\"libraryName=Zo\\\\195\\\\171's Library\"" ||
  { cat "$ab"; wn_fail "avahi-browse saw a wrong TXT record"; }
wn_log "avahi-browse in host 2 sees what our publisher published"

# Host 2 loses IPv6: the report over IPv6 goes, the one over IPv4 stays, and
# the service stays found.
ip -n "$(wn_ns 2)" -6 addr flush dev eth0
gone6=""
for _ in $(seq 50); do
  wn_host_run 2 timeout 10 avahi-browse -pt $type >"$ab" 2>&1
  if ! grep -q '^+;eth0;IPv6;Test' "$ab" && grep -q '^+;eth0;IPv4;Test' "$ab"; then
    gone6=1
    break
  fi
  sleep 0.2
done
[[ -n "$gone6" ]] || { cat "$ab"; wn_fail "avahi in host 2 still reports the service over IPv6"; }
sleep 1
if grep -q $'^removed\tTest Service$' "$browse"; then
  wn_fail "the service was removed while its IPv4 report remained"
fi
wn_log "one report gone, the service stays"

wn_stop "$pub_pid"
wn_wait_for_line "$browse" $'^removed\tTest Service$' 20 ||
  wn_fail "host 2 did not see the withdrawal"
wn_log "withdrawal seen in host 2"

# start_peer_two N: host 1 publishes "Peer Two" with avahi-publish (log in
# $apub, pid in $apub_pid).
start_peer_two() {
  apub=$(wn_file "avahi-publish1-$1.log")
  wn_host_spawn 1 "$apub" avahi-publish -s "Peer Two" $type 4712 "libraryName=Other" "isAvailableAsSpeaker=1"
  apub_pid=$WN_LAST_PID
}
start_peer_two 1
wn_wait_for_line "$browse" $'^resolved\tPeer Two\t4712\twnhost1.local$' ||
  wn_fail "our browser did not resolve what avahi-publish published"
grep -q $'^address\tPeer Two\t10\\.77\\.0\\.1\t' "$browse" || wn_fail "wrong address for Peer Two"
grep -q $'^txt\tPeer Two\tisAvailableAsSpeaker\t1$' "$browse" || wn_fail "wrong TXT for Peer Two"
wn_log "our browser found what avahi-publish published"

# The same name from host 2: refused, never renamed ("Peer Two #2").
# Host 1 must be past its announcements first: a responder does not answer a
# probe with a record it multicast less than a second ago, and two fresh
# publications can then both pass probing (the older one is renamed).
# The network decides two things in this step that say nothing about our
# collision handling, and each makes the step start again (three tries):
# - host 2's avahi-daemon drops its clients now and then (the tool logs
#   that it lost the daemon): the daemon is started again;
# - on a loaded machine host 1's daemon may answer host 2's probes too
#   late; both then probe again and the tie-break (host 2's records sort
#   later) renames host 1's publication: host 1 publishes afresh.
attempts=3
for ((attempt = 1; attempt <= attempts; attempt++)); do
  wn_wait_for_line "$apub" "^Established under name 'Peer Two'" || wn_fail "avahi-publish failed"
  sleep 3
  seen=$(wc -l <"$browse")
  dup=$(wn_file "pub2-$attempt.log")
  wn_host_spawn 2 "$dup" "$tool" publish $type "Peer Two" 4713
  dup_pid=$WN_LAST_PID
  refused=""
  wn_wait_for_line "$dup" '^failed' 30 && refused=1
  [[ -n "$refused" ]] && sleep 2
  again=""
  if [[ -z "$refused" ]] && grep -q "lost the avahi-daemon" "$dup"; then
    again="host 2's avahi-daemon went away during the collision check (log: $(tail -2 "$WN_TMP/h2/avahi.log" | tr '\n' ' '))"
    wn_stop "$dup_pid"
    pkill -f "avahi-daemon -f $WN_TMP/h2/" 2>/dev/null
    sleep 0.5
    wn_start_avahi 2
    wn_wait_avahi 2
  elif grep -q -i collision "$apub"; then
    again="host 1's daemon defended its name too late and lost the tie-break ($(grep -i -m1 collision "$apub"))"
    wn_stop "$dup_pid"
    wn_stop "$apub_pid"
    start_peer_two $((attempt + 1))
  fi
  if [[ -n "$again" ]]; then
    ((attempt < attempts)) || wn_fail "collision step: $again, $attempts times"
    wn_log "$again; again"
    continue
  fi
  [[ -n "$refused" ]] || wn_fail "a colliding name was not reported as failed"
  if tail -n +$((seen + 1)) "$browse" | grep -qE $'^(found|resolved)\tPeer Two #'; then
    wn_fail "the colliding service was renamed"
  fi
  break
done
wn_log "name collision reported, no rename"

echo "PASS"
exit 0
