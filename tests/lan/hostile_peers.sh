# Hostile database peers and memory readings, for test_hostile_peers_memory.sh
# and bench/hostile_peers_memory.sh. Source it after harness.sh.
#
#   wn_spawn_sharing_instance N NAME LOG   # wavenest --no-window in host N
#                              # with three songs and logLevel 2; waits for
#                              # its first import pass; pid in $WN_LAST_PID
#   wn_spawn_hostile_peers N KIND COUNT PREFIX LOG
#                              # COUNT fake database services in host N
#                              # (tests/tools/hostile_db_peers.py --kind
#                              # KIND), published as PREFIX-1..COUNT
#   wn_wait_pushes LOG PREFIX COUNT SECONDS
#                              # LOG has a push line for COUNT services named
#                              # PREFIX-*
#   wn_memory_kib PID FIELD    # FIELD (VmHWM, VmRSS) of PID in KiB
#
# Needs $WN_FIXTURES (wn_music_fixtures) for the songs and $WN_MDNS_TOOL
# (default: beside the program in tests/lan/).

wn_hostile_peers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

wn_spawn_sharing_instance() {
  local i=$1 name=$2 log=$3 home f
  home=$(wn_host_home "$i" "$name")
  mkdir -p "$home/Music" "$home/.config/wavenest"
  for f in v23.mp3 v24.mp3 tagged.m4a; do cp "$WN_FIXTURES/$f" "$home/Music/$name-$f"; done
  echo '{"logLevel": 2}' >"$home/.config/wavenest/preferences.json"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    XDG_DATA_HOME=$home/.local/share wn_host_spawn "$i" "$log" "$WAVENEST" --no-window
  wn_wait_for_line "$log" "import pass 1 done" 60 ||
    wn_fail "host $i: no first import pass: $(tail -5 "$log")"
}

wn_spawn_hostile_peers() {
  local i=$1 kind=$2 count=$3 prefix=$4 log=$5 tool port k=0
  tool=${WN_MDNS_TOOL:-$(dirname "$WAVENEST")/tests/lan/wn_mdns_tool}
  [[ -x "$tool" ]] || wn_skip "wn_mdns_tool is not built"
  wn_host_spawn "$i" "$log" python3 "$wn_hostile_peers_root/tests/tools/hostile_db_peers.py" \
    --kind "$kind" --count "$count"
  wn_wait_for_line "$log" "^ports " 60 || wn_fail "the $kind peers did not start: $(cat "$log")"
  for port in $(sed -n 's/^ports //p' "$log"); do
    k=$((k + 1))
    wn_host_spawn "$i" "$(wn_file "$prefix-$k.mdns")" "$tool" publish _wavenestdb._tcp \
      "$prefix-$k" "$port"
  done
  for ((k = 1; k <= count; k++)); do
    wn_wait_for_line "$(wn_file "$prefix-$k.mdns")" "^registered" 20 ||
      wn_fail "$prefix-$k was not published"
  done
}

wn_wait_pushes() {
  local log=$1 prefix=$2 count=$3 secs=$4 t
  for ((t = 0; t < secs * 2; t++)); do
    (($(grep -oE "push to $prefix-[0-9]+ at" "$log" | sort -u | wc -l) >= count)) && return 0
    sleep 0.5
  done
  return 1
}

wn_memory_kib() {
  awk -v field="$2:" '$1 == field {print $2}' "/proc/$1/status"
}
