# Multi-host harness: source it from a tests/lan/test_*.sh script.
#
#   . "$(dirname "$0")/harness.sh"
#   wn_harness_init            # exits 77 (skipped) without root or namespaces
#   wn_make_hosts 2            # hosts 1..2: 10.77.0.N/24 and fd77::N/64 on eth0
#   wn_host_run 1 CMD...       # runs CMD in host 1 with its system bus
#   wn_host_spawn 1 LOG CMD... # the same in the background; pid in $WN_LAST_PID
#   wn_wait_for_line FILE REGEX [SECONDS [SKIP]]  # SKIP: lines already read
#   wn_until SECONDS CMD...    # CMD again and again until true, or false
#   wn_restart_avahi N [SIG]   # stops host N's avahi-daemon, starts a new one
#   wn_music_fixtures          # audio fixtures in $WN_FIXTURES (curl needed too)
#   wn_play_fixtures DIR SECS  # the tone album and other play fixtures in DIR
#   wn_merge_revs N PORT       # "id rev" lines of host N's merged database
#   wn_capture_level FILE      # "FREQ RMS" of the next 1.25 s of a capture
#   wn_wait_merges SECS COUNT HOSTS...  # the hosts' merged databases agree
#   wn_host_home N, wn_file NAME, wn_stop PID, wn_skip/wn_fail TEXT
#   wn_spawn_window N HOME LOG OUT CMD...  # CMD (the real window) on host N's
#                              # own virtual display; see below
#   wn_screenshot N FILE       # PNG of host N's whole display
#   wn_spawn_airplay_device N NAME PORT RECORD  # a published AirPlay device
#   WN_KEEP_TMP=1 keeps the run folder (logs) after the test
#
# Every wait is bounded by the clock (seconds of wall time, bash's
# $SECONDS), never by a count of tries: on a busy machine one try (a
# python3 or curl start) may take seconds, and a count would stretch a wait
# many times over. The bounds are generous: a wait ends as soon as what it
# waits for is there.
#
# Each host is a network namespace with one veth ("eth0") whose peer sits on
# a bridge in a namespace of its own, a private D-Bus system bus and an
# avahi-daemon bound to eth0 only, with a private /run (so it never meets the
# machine's own daemon or bus). The machine's own interfaces are never
# touched: every link is made inside the namespaces. Everything the harness
# made (processes, namespaces, folders) goes at exit, also after a failure.
#
# Environment passes through to the commands, so per-instance settings go
# in front of the call:
#   HOME=$(wn_host_home 1) wn_host_spawn 1 "$(wn_file a.log)" "$WAVENEST" --no-window
#
# Windows: wn_spawn_window starts, once per host, an Xvfb (1280x800, 24 bit,
# no TCP) inside the host's namespace on a display number of its own (from
# 20 up, the first whose lock file it can take, so runs side by side never
# share one), and a private session bus; then it runs CMD like
# wn_spawn_capturing (HOME, XDG folders, audio to OUT) with DISPLAY set to
# that display and QT_QPA_PLATFORM=xcb. The X socket is a file under
# /tmp/.X11-unix (and an abstract socket of the host's namespace), so
# nothing leaves the machine. WN_DISPLAY[N] holds host N's display (":7").
# wn_screenshot grabs that display with xwd and converts it with netpbm
# (x11-apps, netpbm); it fails when the display is not there.
#
# Exit status 77 means skipped (ctest SKIP_RETURN_CODE); never passed.

WN_SUBNET4=10.77.0
WN_SUBNET6=fd77:
WN_ID=""
WN_TMP=""
WN_NAMESPACES=()
WN_PIDS=()
WN_AVAHI_PIDS=()
declare -A WN_DISPLAY=()
declare -A WN_SESSION_BUS=()

wn_skip() {
  echo "SKIPPED: $*"
  exit 77
}

# Sets $tool to the speaker tool built beside the program $1 (or to
# $WN_SPEAKER_TOOL); skips the test when it is not built.
wn_find_speaker_tool() {
  tool=${WN_SPEAKER_TOOL:-$(dirname "$1")/tests/lan/wn_speaker_tool}
  [[ -x "$tool" ]] || wn_skip "wn_speaker_tool is not built"
}

wn_fail() {
  echo "FAIL: $*"
  exit 1
}

wn_log() {
  echo "[lan $(date +%T)] $*"
}

wn_cleanup() {
  local rc=$?
  local pid ns k d
  # Newest first: instances before their daemons and buses. Anything else
  # still running inside our namespaces was started by this script too.
  for ((k = ${#WN_PIDS[@]} - 1; k >= 0; k--)); do
    kill "${WN_PIDS[k]}" 2>/dev/null
  done
  for ns in "${WN_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill "$pid" 2>/dev/null
    done
  done
  # Give them 3 s to end (a daemon says goodbye on the network), then force.
  local end=$((SECONDS + 3))
  while ((SECONDS <= end)); do
    local running=""
    for pid in "${WN_PIDS[@]}"; do
      kill -0 "$pid" 2>/dev/null && running=1
    done
    for ns in "${WN_NAMESPACES[@]}"; do
      [[ -n "$(ip netns pids "$ns" 2>/dev/null)" ]] && running=1
    done
    [[ -n "$running" ]] || break
    sleep 0.1
  done
  for pid in "${WN_PIDS[@]}"; do
    kill -9 "$pid" 2>/dev/null
  done
  for ns in "${WN_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -9 "$pid" 2>/dev/null
    done
  done
  # Reap our children, so none is left behind even as a zombie.
  for pid in "${WN_PIDS[@]}"; do
    wait "$pid" 2>/dev/null
  done
  for ns in "${WN_NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null
  done
  # A display server ended by force leaves its lock and socket files.
  for d in "${WN_DISPLAY[@]}"; do
    d=${d#:}
    if [[ -f "/tmp/.X$d-lock" ]] && ! kill -0 "$(tr -dc 0-9 <"/tmp/.X$d-lock")" 2>/dev/null; then
      rm -f "/tmp/.X$d-lock" "/tmp/.X11-unix/X$d"
    fi
  done
  if [[ -n "$WN_TMP" && -d "$WN_TMP" ]]; then
    if [[ $rc -ne 0 && $rc -ne 77 ]]; then
      local f
      for f in "$WN_TMP"/h*/avahi.log "$WN_TMP"/*.log; do
        [[ -s "$f" ]] || continue
        echo "---- ${f#$WN_TMP/}"
        tail -n 40 "$f"
      done
    fi
    [[ -n "${WN_KEEP_TMP:-}" ]] || rm -rf "$WN_TMP"
  fi
  exit "$rc"
}

wn_harness_init() {
  [[ $(id -u) -eq 0 ]] || wn_skip "needs root for network namespaces"
  local tool
  for tool in ip unshare mount dbus-daemon dbus-send avahi-daemon; do
    command -v "$tool" >/dev/null 2>&1 || wn_skip "$tool is not installed"
  done
  WN_ID="wn$$x$RANDOM"
  WN_TMP=$(mktemp -d "${TMPDIR:-/tmp}/wnlan-XXXXXX") || wn_fail "mktemp"
  trap wn_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # Probe: a namespace with a bridge, and a private mount namespace.
  local probe="$WN_ID-probe"
  if ! ip netns add "$probe" 2>/dev/null; then
    wn_skip "cannot create network namespaces"
  fi
  WN_NAMESPACES+=("$probe")
  ip -n "$probe" link add br0 type bridge 2>/dev/null || wn_skip "cannot create a bridge in a namespace"
  ip netns exec "$probe" unshare -m --propagation private \
    sh -c 'mount -t tmpfs tmpfs /run' 2>/dev/null || wn_skip "cannot mount a private /run"
  ip netns del "$probe"
  WN_NAMESPACES=()
}

wn_ns() { echo "$WN_ID-h$1"; }

wn_bus_address() { echo "unix:path=$WN_TMP/h$1/bus/system_bus_socket"; }

# wn_make_hosts N: makes hosts 1..N and starts their bus and avahi-daemon.
wn_make_hosts() {
  local n=$1 i
  local br="$WN_ID-br"
  ip netns add "$br" || wn_fail "ip netns add $br"
  WN_NAMESPACES+=("$br")
  ip -n "$br" link set lo up
  ip -n "$br" link add br0 type bridge mcast_snooping 0 || wn_fail "bridge"
  ip -n "$br" link set br0 up
  for ((i = 1; i <= n; i++)); do
    local ns
    ns=$(wn_ns "$i")
    ip netns add "$ns" || wn_fail "ip netns add $ns"
    WN_NAMESPACES+=("$ns")
    ip -n "$ns" link set lo up
    # The pair is made inside the bridge namespace; one end moves to the host.
    ip -n "$br" link add "p$i" type veth peer name eth0 netns "$ns" || wn_fail "veth $i"
    ip -n "$br" link set "p$i" master br0
    ip -n "$br" link set "p$i" up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.eth0.accept_dad=0 2>/dev/null
    ip -n "$ns" addr add "$WN_SUBNET4.$i/24" dev eth0
    ip -n "$ns" addr add "${WN_SUBNET6}:$i/64" dev eth0 nodad 2>/dev/null
    ip -n "$ns" link set eth0 up
    wn_start_bus "$i"
    wn_start_avahi "$i"
  done
  for ((i = 1; i <= n; i++)); do
    wn_wait_avahi "$i"
  done
  wn_log "$n hosts up ($WN_SUBNET4.1-$n)"
}

wn_start_bus() {
  local i=$1 dir="$WN_TMP/h$1"
  mkdir -p "$dir/bus"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  ip netns exec "$(wn_ns "$i")" dbus-daemon --config-file="$dir/bus.conf" --nofork \
    >"$dir/bus.log" 2>&1 &
  WN_PIDS+=($!)
  wn_until 30 test -S "$dir/bus/system_bus_socket" || wn_fail "host $i: no D-Bus socket"
}

wn_start_avahi() {
  local i=$1 dir="$WN_TMP/h$1"
  mkdir -p "$dir/services"
  cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=wnhost$i
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=eth0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=yes
publish-a-on-ipv6=no

[reflector]
enable-reflector=no
CONF
  # A private /run (pid file, socket) and an empty static-services folder,
  # in a mount namespace of the daemon's own.
  ip netns exec "$(wn_ns "$i")" env DBUS_SYSTEM_BUS_ADDRESS="$(wn_bus_address "$i")" \
    unshare -m --propagation private sh -c '
      mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
      { [ ! -d /etc/avahi/services ] || mount --bind "$1/services" /etc/avahi/services; } &&
      exec avahi-daemon -f "$1/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
    sh "$dir" >>"$dir/avahi.log" 2>&1 &
  WN_PIDS+=($!)
  WN_AVAHI_PIDS[i]=$!
}

# wn_restart_avahi N [SIGNAL]: ends host N's avahi-daemon, then starts a new
# one and waits until it runs. With TERM (the default) the daemon says
# goodbye on the network; with KILL it says nothing, and the other hosts keep
# its records.
wn_restart_avahi() {
  local i=$1 sig=${2:-TERM}
  kill -s "$sig" "${WN_AVAHI_PIDS[i]}" 2>/dev/null
  wait "${WN_AVAHI_PIDS[i]}" 2>/dev/null
  wn_start_avahi "$i"
  wn_wait_avahi "$i"
}

# wn_avahi_running N: host N's avahi-daemon answers on its bus and has
# established its host name (AVAHI_SERVER_RUNNING).
wn_avahi_running() {
  local state
  state=$(DBUS_SYSTEM_BUS_ADDRESS=$(wn_bus_address "$1") dbus-send --system --print-reply \
    --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
    awk '/int32/ {print $2}')
  [[ "$state" == 2 ]]
}

wn_wait_avahi() {
  wn_until 60 wn_avahi_running "$1" || wn_fail "host $1: avahi-daemon did not come up"
}

# wn_host_run N CMD...: runs CMD in host N with its system bus.
wn_host_run() {
  local i=$1
  shift
  ip netns exec "$(wn_ns "$i")" env DBUS_SYSTEM_BUS_ADDRESS="$(wn_bus_address "$i")" "$@"
}

# wn_host_spawn N LOGFILE CMD...: wn_host_run in the background, output to
# LOGFILE; sets WN_LAST_PID (stopped at cleanup, or by wn_stop PID). Not in
# a command substitution: the process must be a child of the test script.
wn_host_spawn() {
  local i=$1 log=$2
  shift 2
  # Started directly (not through the function), so the pid is the
  # command's own: ip and env exec it.
  ip netns exec "$(wn_ns "$i")" env DBUS_SYSTEM_BUS_ADDRESS="$(wn_bus_address "$i")" "$@" \
    >"$log" 2>&1 &
  WN_LAST_PID=$!
  WN_PIDS+=("$WN_LAST_PID")
}

# wn_stop PID: ends a process this script spawned and waits for it.
wn_stop() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# wn_host_home N [NAME]: a fresh home folder for an instance in host N,
# with XDG folders below it; prints its path.
wn_host_home() {
  local d="$WN_TMP/h$1/home${2:+-$2}"
  mkdir -p "$d/.config" "$d/.cache" "$d/.local/share"
  echo "$d"
}

# wn_file NAME: a path in the run's private folder.
wn_file() { echo "$WN_TMP/$1"; }

# wn_until SECONDS CMD...: runs CMD until it succeeds (true), about every
# 0.1 s, or until SECONDS of wall time have passed (false); CMD is tried
# once more at the deadline, however long each try took.
wn_until() {
  local wn_until_end=$((SECONDS + $1))
  shift
  while :; do
    "$@" && return 0
    ((SECONDS <= wn_until_end)) || return 1
    sleep 0.1
  done
}

# wn_has_line FILE REGEX [SKIP]: FILE has a line matching the extended
# REGEX after its first SKIP lines.
wn_has_line() {
  tail -n +$((${3:-0} + 1)) "$1" 2>/dev/null | grep -Eq -- "$2"
}

# wn_wait_for_line FILE REGEX [SECONDS [SKIP]]: true once FILE has a line
# matching the extended REGEX (after its first SKIP lines, default 0), false
# after SECONDS (default 60).
wn_wait_for_line() {
  wn_until "${3:-60}" wn_has_line "$1" "$2" "${4:-0}"
}

# wn_merge_revs N PORT: "id rev" lines of the merged database of the
# instance in host N whose database service listens on PORT, sorted, read
# over HTTP from host N itself; nothing when it does not answer.
wn_merge_revs() {
  wn_host_run "$1" curl -s --max-time 10 "http://$WN_SUBNET4.$1:$2/wavenest-merge/_all_docs" |
    python3 -c '
import json, sys
try:
    rows = json.load(sys.stdin)["rows"]
except Exception:
    sys.exit(0)
for r in rows:
    print(r["key"], r["value"]["_rev"])' | sort
}

# wn_merges_agree COUNT HOSTS...: every host's merged database holds COUNT
# songs under the same revisions as the first host's (read with the test's
# own "revs N").
wn_merges_agree() {
  local want=$1 h first mine
  shift
  first=$(revs "$1")
  for h in "$@"; do
    mine=$(revs "$h")
    [[ $(grep -c . <<<"$mine") -eq $want && "$mine" == "$first" ]] || return 1
  done
}

# wn_wait_merges SECONDS COUNT HOSTS...: true once, within SECONDS,
# every host's merged database holds COUNT songs under the same revisions as
# the first host's; read with the test's own "revs N" (wn_merge_revs with
# the host's port). Logs each host's count when they do not agree in time.
wn_wait_merges() {
  local secs=$1 h
  shift
  wn_until "$secs" wn_merges_agree "$@" && return 0
  shift
  for h in "$@"; do wn_log "host $h holds $(revs "$h" | grep -c .) songs"; done
  return 1
}

# wn_file_reaches FILE BYTES: FILE holds at least BYTES.
wn_file_reaches() { (($(stat -c %s "$1" 2>/dev/null || echo 0) >= $2)); }

# wn_capture_level FILE: the median dominant frequency (Hz) and level (RMS)
# of the next 1.25 s of audio written to the capture FILE (raw S16LE,
# 44.1 kHz stereo: the tests' audio sink), as "FREQ RMS" ("0 0" when none).
wn_capture_level() {
  local file=$1 from root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  from=$(stat -c %s "$file")
  wn_until 20 wn_file_reaches "$file" $((from + 176400 * 5 / 4))
  python3 "$root/tests/tools/tone_analysis.py" "$file" --from-byte "$from" | tail -n +2 |
    python3 -c '
import json, statistics, sys
w = [json.loads(l) for l in sys.stdin]
print(int(statistics.median([x["freq"] for x in w])) if w else 0,
      int(statistics.median([x["rms"] for x in w])) if w else 0)'
}

# wn_play_fixtures DIR SECONDS: the play fixtures
# (tests/fixtures/make-play-fixtures.sh, tones of SECONDS) made in DIR;
# skips the test when their tools are missing.
wn_play_fixtures() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  bash "$root/tests/fixtures/make-play-fixtures.sh" "$1" --tone-seconds "$2" >/dev/null 2>&1 ||
    wn_skip "fixture tools missing (scripts/install-deps --test)"
}

# wn_music_fixtures: makes the audio fixtures in a run folder named by
# WN_FIXTURES, for tests that share libraries over HTTP; skips without
# curl or the fixture tools.
wn_music_fixtures() {
  local root rc
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  command -v curl >/dev/null || wn_skip "curl is not installed"
  WN_FIXTURES=$(wn_file fixtures)
  bash "$root/tests/fixtures/make-music-fixtures.sh" "$WN_FIXTURES" >/dev/null 2>&1
  rc=$?
  [[ $rc -eq 77 ]] && wn_skip "fixture tools missing"
  [[ $rc -eq 0 ]] || wn_fail "could not make the music fixtures"
}

# wn_spawn_capturing N HOME LOGFILE OUT CMD...: wn_host_spawn of CMD with
# HOME and its XDG folders, its audio appended to OUT as the tests' capture
# (raw S16LE, 44.1 kHz stereo, in real time); sets WN_LAST_PID.
wn_spawn_capturing() {
  local i=$1 home=$2 log=$3 out=$4
  shift 4
  local sink="audioconvert ! audioresample"
  sink+=" ! audio/x-raw,format=S16LE,layout=interleaved,rate=44100,channels=2"
  sink+=" ! filesink sync=true append=true buffer-mode=2 location=$out"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
    XDG_DATA_HOME=$home/.local/share WAVENEST_AUDIO_SINK="$sink" \
    wn_host_spawn "$i" "$log" "$@"
}

# wn_spawn_airplay_device N NAME PORT RECORD: the AirPlay device simulator
# (tests/tools/airplay_device_sim.py) on host N at PORT, recording what it is
# asked to RECORD (JSON lines), waited for and published as NAME
# (_airplay._tcp); sets WN_SIM_PID and WN_PUBLISH_PID.
wn_spawn_airplay_device() {
  local i=$1 name=$2 port=$3 record=$4
  local sim log
  sim="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/tools/airplay_device_sim.py"
  log=$(wn_file "sim$port.log")
  wn_host_spawn "$i" "$log" python3 "$sim" --port "$port" --record "$record" \
    --status "$(wn_file "sim$port-status.json")"
  WN_SIM_PID=$WN_LAST_PID
  wn_wait_for_line "$log" "^listening $port$" || wn_fail "the device simulator did not start"
  wn_host_spawn "$i" "$(wn_file "publish$port.log")" avahi-publish -s "$name" _airplay._tcp \
    "$port" "deviceid=00:00:00:00:00:01" "model=SimDevice1,1"
  WN_PUBLISH_PID=$WN_LAST_PID
}

# wn_read_ports LOGFILE: sets WN_DB_PORT, WN_CTL_PORT and WN_SERVICE_ID from
# the service lines of an instance's log (empty when not logged yet).
wn_read_ports() {
  WN_DB_PORT=$(sed -nE 's/.*database service on port ([0-9]+) as .*/\1/p' "$1" | head -1)
  WN_CTL_PORT=$(sed -nE 's/.*control service on port ([0-9]+) as .*/\1/p' "$1" | head -1)
  WN_SERVICE_ID=$(sed -nE 's/.*control service on port [0-9]+ as ([0-9A-F-]+).*/\1/p' "$1" | head -1)
}

# wn_wait_instance N LOGFILE: waits for host N's instance to end its first
# import pass and start its control service (fails the test otherwise),
# then wn_read_ports.
wn_wait_instance() {
  local i=$1 log=$2
  wn_wait_for_line "$log" "import pass 1 done" 120 ||
    wn_fail "host $i: no first import pass: $(tail -5 "$log")"
  wn_wait_for_line "$log" "control service on port" 60 || wn_fail "host $i: no control service"
  wn_read_ports "$log"
}

# wn_start_display N: host N's Xvfb and session bus (once); sets
# WN_DISPLAY[N] and WN_SESSION_BUS[N].
wn_start_display() {
  local i=$1 dir="$WN_TMP/h$1" d pid end
  [[ -n "${WN_DISPLAY[$i]:-}" ]] && return 0
  command -v Xvfb >/dev/null || wn_skip "Xvfb is not installed"
  mkdir -p "$dir"
  # The display number is taken by the lock file /tmp/.X<d>-lock, which
  # Xvfb makes atomically before it listens; a number another server
  # holds (or wins meanwhile) ends that Xvfb at once and the next one is
  # tried. (-displayfd makes no lock file and looks only at sockets, whose
  # abstract half is per namespace: two hosts got one number with it.)
  rm -f "$dir/display"
  for ((d = 20; d < 400; d++)); do
    [[ -e "/tmp/.X$d-lock" || -e "/tmp/.X11-unix/X$d" ]] && continue
    ip netns exec "$(wn_ns "$i")" Xvfb ":$d" -screen 0 1280x800x24 -nolisten tcp -noreset \
      >"$dir/xvfb.log" 2>&1 &
    pid=$!
    # Ours once the lock names this process and the socket file is there.
    end=$((SECONDS + 30))
    while ((SECONDS <= end)); do
      if [[ "$(tr -dc 0-9 2>/dev/null <"/tmp/.X$d-lock")" == "$pid" && -S "/tmp/.X11-unix/X$d" ]]; then
        echo ":$d" >"$dir/display"
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -s "$dir/display" ]]; then
      WN_PIDS+=("$pid")
      break
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [[ -s "$dir/display" ]] || wn_fail "host $i: Xvfb did not start: $(tail -3 "$dir/xvfb.log")"
  WN_DISPLAY[$i]=":$d"
  mkdir -p "$dir/session"
  ip netns exec "$(wn_ns "$i")" dbus-daemon --session --nofork \
    --address="unix:path=$dir/session/bus" >"$dir/session.log" 2>&1 &
  WN_PIDS+=($!)
  wn_until 30 test -S "$dir/session/bus" || wn_fail "host $i: no session bus"
  WN_SESSION_BUS[$i]="unix:path=$dir/session/bus"
  wn_log "host $i: display ${WN_DISPLAY[$i]}"
}

# wn_spawn_window N HOME LOGFILE OUT CMD...: CMD (wavenest with its window)
# in host N on the host's display, with HOME, its XDG folders and audio
# captured to OUT as wn_spawn_capturing; sets WN_LAST_PID.
wn_spawn_window() {
  local i=$1 home=$2
  wn_start_display "$i"
  mkdir -p -m 700 "$home/run"
  DISPLAY=${WN_DISPLAY[$i]} QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$home/run \
    DBUS_SESSION_BUS_ADDRESS=${WN_SESSION_BUS[$i]} wn_spawn_capturing "$@"
}

# wn_screenshot N FILE: host N's whole display as a PNG.
wn_screenshot() {
  local i=$1 file=$2
  command -v xwd >/dev/null && command -v xwdtopnm >/dev/null ||
    wn_skip "xwd or netpbm is not installed"
  [[ -n "${WN_DISPLAY[$i]:-}" ]] || wn_fail "host $i has no display"
  wn_host_run "$i" xwd -root -silent -display "${WN_DISPLAY[$i]}" | xwdtopnm 2>/dev/null |
    pnmtopng >"$file" 2>/dev/null && [[ -s "$file" ]]
}
