#!/usr/bin/env bash
# A restarted avahi-daemon: hosts each run wavenest --no-window with their
# own music. When one host's avahi-daemon restarts, its instance and the
# others lose sight of each other's database services and drop each other's
# songs; once the daemon is back, every instance publishes and browses
# again, and within 30 s every merged database again holds every library
# under identical revisions. Then another host's daemon is killed, so that
# it says no goodbye: only that host's instance drops the others' songs (the
# others never see it go, and push nothing again), and it fetches them back
# when it finds them again.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
wn_music_fixtures
fixtures=$WN_FIXTURES
audio=(v23.mp3 v24.mp3 v1.mp3 two-artists.mp3 tagged.m4a)

declare -A LOG PORT ID

# start_instance N: wavenest --no-window in host N with its own home and
# music; waits for its first import pass.
start_instance() {
  local i=$1 home
  home=$(wn_host_home "$i")
  mkdir -p "$home/Music"
  for f in "${audio[@]}"; do cp "$fixtures/$f" "$home/Music/host$i-$f"; done
  LOG[$i]=$(wn_file "wavenest$i.log")
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    XDG_DATA_HOME=$home/.local/share wn_host_spawn "$i" "${LOG[$i]}" "$exe" --no-window
  wn_wait_for_line "${LOG[$i]}" "import pass 1 done" 60 ||
    wn_fail "host $i: no first import pass: $(tail -5 "${LOG[$i]}")"
  PORT[$i]=$(sed -nE 's/.*database service on port ([0-9]+) as .*/\1/p' "${LOG[$i]}" | head -1)
  ID[$i]=$(sed -nE 's/.*database service on port [0-9]+ as ([0-9A-F-]+).*/\1/p' "${LOG[$i]}" | head -1)
  [[ -n "${PORT[$i]}" && -n "${ID[$i]}" ]] || wn_fail "host $i: no database service port"
}

# revs N: "id rev" lines of host N's merged database, sorted.
revs() { wn_merge_revs "$1" "${PORT[$1]}"; }

n=${#audio[@]}
wn_make_hosts 3
for h in 1 2 3; do start_instance "$h"; done
wn_wait_merges 60 $((3 * n)) 1 2 3 || wn_fail "three hosts did not converge on $((3 * n)) songs"
wn_log "three hosts: every merged database holds all three libraries"

wn_restart_avahi 2
wn_log "host 2's avahi-daemon restarted"
wn_wait_for_line "${LOG[2]}" "lost the avahi-daemon .*waiting for it to return" 10 ||
  wn_fail "host 2 did not notice its avahi-daemon going: $(tail -5 "${LOG[2]}")"
# Host 2 dropped the others' songs: the return has to bring them back.
wn_wait_for_line "${LOG[2]}" "vanished: [1-9][0-9]* songs removed" 10 ||
  wn_fail "host 2 kept the other hosts' songs: $(tail -5 "${LOG[2]}")"
wn_wait_for_line "${LOG[2]}" "the avahi-daemon is back" 10 ||
  wn_fail "host 2 did not reconnect to its avahi-daemon: $(tail -5 "${LOG[2]}")"
wn_wait_merges 30 $((3 * n)) 1 2 3 ||
  wn_fail "the libraries were not whole again within 30 s of the restart"
wn_log "within 30 s of the restart every host holds all libraries, identical revisions"

seen=$(wc -l <"${LOG[3]}")
wn_restart_avahi 3 KILL
wn_log "host 3's avahi-daemon killed and started again"
for i in 1 2; do
  wn_wait_for_line "${LOG[3]}" "peer ${ID[$i]} vanished: [1-9]" 10 "$seen" ||
    wn_fail "host 3 kept host $i's songs: $(tail -5 "${LOG[3]}")"
done
wn_wait_merges 30 $((3 * n)) 1 2 3 ||
  wn_fail "the libraries were not whole again within 30 s of the kill"
wn_log "within 30 s of the kill every host holds all libraries, identical revisions"
echo PASS
