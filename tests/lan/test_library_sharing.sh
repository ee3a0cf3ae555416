#!/usr/bin/env bash
# Library sharing on a real network: hosts each run wavenest --no-window
# with their own home folder and music. Every host's merged database ends
# up with every host's songs under identical revisions; a new file travels
# without a restart; a stopped instance's songs leave the others (SIGTERM
# and SIGKILL) and come back when it starts again.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
command -v curl >/dev/null || wn_skip "curl is not installed"

wn_music_fixtures
fixtures=$WN_FIXTURES
audio=(v23.mp3 v24.mp3 v1.mp3 two-artists.mp3 tagged.m4a untagged.mp3 untagged.m4a)

declare -A PID LOG PORT HOME_OF

# start_instance N: wavenest --no-window in host N with its own home and
# music (made on first start); waits for its first import pass.
start_instance() {
  local i=$1
  if [[ -z "${HOME_OF[$i]:-}" ]]; then
    HOME_OF[$i]=$(wn_host_home "$i")
    mkdir -p "${HOME_OF[$i]}/Music"
    for f in "${audio[@]}" not-audio.mp3; do cp "$fixtures/$f" "${HOME_OF[$i]}/Music/host$i-$f"; done
  fi
  local home=${HOME_OF[$i]}
  LOG[$i]=$(wn_file "wavenest$i-$RANDOM.log")
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    XDG_DATA_HOME=$home/.local/share wn_host_spawn "$i" "${LOG[$i]}" "$exe" --no-window
  PID[$i]=$WN_LAST_PID
  wn_wait_for_line "${LOG[$i]}" "import pass 1 done" 60 ||
    wn_fail "host $i: no first import pass: $(tail -5 "${LOG[$i]}")"
  PORT[$i]=$(sed -nE 's/.*database service on port ([0-9]+) as .*/\1/p' "${LOG[$i]}" | head -1)
  [[ -n "${PORT[$i]}" ]] || wn_fail "host $i: no database service port"
}

# revs N: "id rev serviceID" lines of host N's merged database, sorted, read
# over its database service from host N itself.
revs() {
  local i=$1
  wn_host_run "$i" curl -s --max-time 10 "http://10.77.0.$i:${PORT[$i]}/wavenest-merge/_all_docs" |
    python3 -c '
import json, sys
try:
    rows = json.load(sys.stdin)["rows"]
except Exception:
    sys.exit(0)
for r in rows:
    print(r["key"], r["value"]["_rev"])' | sort
}

count() { revs "$1" | grep -c . ; }

# wait_all COUNT HOSTS...: every host's merged database holds COUNT songs
# and all hosts hold the same revisions.
wait_all() {
  local want=$1 t h first ok
  shift
  for ((t = 0; t < 120; t++)); do
    ok=1
    first=$(revs "$1")
    for h in "$@"; do
      local mine
      mine=$(revs "$h")
      [[ $(grep -c . <<<"$mine") -eq $want && "$mine" == "$first" ]] || ok=0
    done
    ((ok)) && return 0
    sleep 0.5
  done
  for h in "$@"; do wn_log "host $h holds $(count "$h") songs"; done
  return 1
}

n=${#audio[@]}
wn_make_hosts 3

start_instance 1
start_instance 2

# Launch: host 1's database service answers over HTTP and is published under
# its service ID, as host 2's avahi-browse sees it.
id1=$(sed -nE 's/.*database service on port [0-9]+ as ([0-9A-F-]+).*/\1/p' "${LOG[1]}" | head -1)
welcome=$(wn_host_run 2 curl -s --max-time 10 "http://10.77.0.1:${PORT[1]}/")
[[ "$welcome" == *'"orveldb":"Welcome"'* ]] || wn_fail "host 1's database service answered: $welcome"
wn_host_run 2 timeout 10 avahi-browse -rtp _wavenestdb._tcp 2>/dev/null |
  grep -q "^=;eth0;IPv4;$id1;_wavenestdb._tcp;local;.*;10.77.0.1;${PORT[1]};" ||
  wn_fail "host 2 does not see host 1's database service $id1 on port ${PORT[1]}"
wn_log "host 1's database service answers and is published as $id1"
wait_all $((2 * n)) 1 2 || wn_fail "two hosts did not converge on $((2 * n)) songs"
wn_log "two hosts: each merged database holds both libraries under identical revisions"

start_instance 3
wait_all $((3 * n)) 1 2 3 || wn_fail "three hosts did not converge on $((3 * n)) songs"
wn_log "three hosts: every merged database holds all three libraries, identical revisions"

cp "$fixtures/v24.mp3" "${HOME_OF[1]}/Music/host1-added.mp3"
wait_all $((3 * n + 1)) 1 2 3 || wn_fail "a file added on host 1 did not reach the others"
wn_log "a file added on host 1 reached hosts 2 and 3 without a restart"

for sig in TERM KILL; do
  kill -"$sig" "${PID[1]}"
  wait "${PID[1]}" 2>/dev/null
  wait_all $((2 * n)) 2 3 || wn_fail "host 1's songs stayed after SIG$sig"
  wn_log "SIG$sig on host 1: its songs left hosts 2 and 3"

  start_instance 1
  wait_all $((3 * n + 1)) 1 2 3 || wn_fail "host 1's songs did not come back after SIG$sig"
  wn_log "host 1 started again after SIG$sig: its songs are back everywhere"
done
echo PASS
