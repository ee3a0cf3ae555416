#!/usr/bin/env bash
# The harness itself: three hosts see each other by mDNS host name, each
# daemon answers only on its own bus, wavenest --no-window runs in a host
# with its own HOME, the machine's own interfaces are the same before and
# after, and a failing test leaves no namespace, process or folder behind.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
command -v avahi-resolve >/dev/null || wn_skip "avahi-utils is not installed"

# What the harness would leave on the machine if it touched it: its link
# names or its addresses. (Other programs may change other interfaces.)
leaks() {
  ip -o link show | awk -F': ' '{print $2}' | grep -E '^(p[0-9]+|br0)(@|$)'
  ip -o addr show | grep -E ' (10\.77\.0\.|fd77:)'
}
leaks_before=$(leaks)

wn_make_hosts 3
[[ "$(leaks)" == "$leaks_before" ]] || wn_fail "harness links or addresses on the machine: $(leaks)"
out=$(wn_host_run 1 timeout 10 avahi-resolve -4 -n wnhost3.local) ||
  wn_fail "host 1 cannot resolve wnhost3.local"
[[ "$out" == *"10.77.0.3"* ]] || wn_fail "wnhost3.local resolved to: $out"
name=$(wn_host_run 2 timeout 10 avahi-resolve -4 -a 10.77.0.2 | awk '{print $2}')
[[ "$name" == wnhost2.local ]] || wn_fail "host 2's own daemon answered as: $name"
wn_log "hosts resolve each other by mDNS"

home=$(wn_host_home 2)
log=$(wn_file wavenest2.log)
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share wn_host_spawn 2 "$log" "$exe" --no-window
pid=$WN_LAST_PID
wn_wait_for_line "$log" "started without a window" 20 || wn_fail "wavenest did not start in host 2"
[[ $(ip netns identify "$pid") == "$(wn_ns 2)" ]] || wn_fail "wavenest is not in host 2's namespace"
tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "HOME=$home" || wn_fail "HOME did not pass through"
wn_stop "$pid"
wn_log "wavenest --no-window ran in host 2 with its own HOME"

# A test that fails half-way: everything it made must be gone afterwards.
child=$(wn_file failing.sh)
cat >"$child" <<CHILD
. "$(dirname "$0")/harness.sh"
wn_harness_init
wn_make_hosts 2
echo "ID \$WN_ID TMP \$WN_TMP"
wn_host_spawn 1 /dev/null sleep 300
echo "PIDS \${WN_PIDS[*]}"
wn_fail "on purpose"
CHILD
child_out=$(bash "$child" 2>&1)
rc=$?
[[ $rc -eq 1 ]] || wn_fail "the failing test exited $rc"
child_id=$(awk '/^ID / {print $2}' <<<"$child_out")
child_tmp=$(awk '/^ID / {print $4}' <<<"$child_out")
[[ -n "$child_id" ]] || wn_fail "no id from the failing test: $child_out"
if ip netns list | grep -q "^$child_id-"; then wn_fail "namespaces of the failed test remain"; fi
[[ ! -e "$child_tmp" ]] || wn_fail "folder of the failed test remains"
for p in $(awk '/^PIDS / {$1=""; print}' <<<"$child_out"); do
  kill -0 "$p" 2>/dev/null && wn_fail "process $p of the failed test still runs"
done
wn_log "a failed test cleaned up after itself"

[[ "$(leaks)" == "$leaks_before" ]] || wn_fail "harness links or addresses on the machine: $(leaks)"
echo "PASS"
exit 0
