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

# Windows: hosts 2 and 3 each get a display of their own, the window runs in
# its host, and a screenshot is the whole display with the window drawn on
# it (the bare display is one colour).
command -v pngtopnm >/dev/null || wn_skip "netpbm is not installed"
colours() { pngtopnm "$1" | ppmhist -noheader | grep -c .; }
wlog=$(wn_file window2.log)
wn_spawn_window 2 "$home" "$wlog" /dev/null "$exe"
wpid=$WN_LAST_PID
wn_start_display 3
[[ "${WN_DISPLAY[2]}" != "${WN_DISPLAY[3]}" ]] || wn_fail "hosts 2 and 3 share a display"
[[ -S "/tmp/.X11-unix/X${WN_DISPLAY[2]#:}" ]] || wn_fail "no X socket file for ${WN_DISPLAY[2]}"
wn_wait_for_line "$wlog" "started with a window" 30 || wn_fail "no window in host 2: $(tail -3 "$wlog")"
[[ $(ip netns identify "$wpid") == "$(wn_ns 2)" ]] || wn_fail "the window is not in host 2's namespace"
shot=$(wn_file host2.png)
for ((k = 0; k < 50; k++)); do
  wn_screenshot 2 "$shot" && (($(colours "$shot") > 10)) && break
  sleep 0.2
done
(($(colours "$shot") > 10)) || wn_fail "host 2's screenshot shows no window"
[[ "$(pngtopnm "$shot" | head -c 20 | sed -n 2p)" == "1280 800" ]] ||
  wn_fail "the screenshot is not the whole display"
empty=$(wn_file host3.png)
wn_screenshot 3 "$empty" || wn_fail "no screenshot of host 3's display"
(($(colours "$empty") == 1)) || wn_fail "host 3's display shows more than its background"
wn_stop "$wpid"
wn_log "windows: host 2 on ${WN_DISPLAY[2]}, host 3 on ${WN_DISPLAY[3]}; screenshots of each"

# A test that fails half-way: everything it made must be gone afterwards.
child=$(wn_file failing.sh)
cat >"$child" <<CHILD
. "$(dirname "$0")/harness.sh"
wn_harness_init
wn_make_hosts 2
echo "ID \$WN_ID TMP \$WN_TMP"
wn_host_spawn 1 /dev/null sleep 300
wn_start_display 1
echo "DISPLAY \${WN_DISPLAY[1]}"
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
child_display=$(awk '/^DISPLAY / {print $2}' <<<"$child_out")
[[ -n "$child_display" ]] || wn_fail "no display from the failing test: $child_out"
[[ ! -e "/tmp/.X${child_display#:}-lock" ]] || wn_fail "display $child_display of the failed test remains"
wn_log "a failed test cleaned up after itself"

[[ "$(leaks)" == "$leaks_before" ]] || wn_fail "harness links or addresses on the machine: $(leaks)"
echo "PASS"
exit 0
