#!/usr/bin/env bash
# A link-local address is a machine's own only on the interface that holds
# it. Host 1 holds fe80::d0:1 on a second interface (eth1) and does not
# offer its speaker; host 2 takes the same address on its LAN interface and
# sends playback commands to host 1 from it: each is refused (403). Host 1
# itself, coming from fe80::d0:1 on eth1, still commands its own speaker.
set -u
. "$(dirname "$0")/harness.sh"
wn_harness_init
exe=$1
command -v python3 >/dev/null || wn_skip "python3 is not installed"

wn_make_hosts 2
ns1=$(wn_ns 1)
ns2=$(wn_ns 2)
# Host 1: a fixed link-local address on its LAN interface (eth0), and
# fe80::d0:1 on a second interface of its own.
ip -n "$ns1" addr add fe80::a:1/64 dev eth0 nodad || wn_fail "address on host 1's eth0"
# (a pair of its own: nothing else is on that link)
ip -n "$ns1" link add eth1 type veth peer name eth1peer || wn_fail "second interface on host 1"
ip -n "$ns1" link set eth1peer up
ip -n "$ns1" link set eth1 up
ip -n "$ns1" addr add fe80::d0:1/64 dev eth1 nodad || wn_fail "address on host 1's eth1"
# Host 2 takes the same address on its LAN interface.
ip -n "$ns2" addr add fe80::d0:1/64 dev eth0 nodad || wn_fail "address on host 2's eth0"

home=$(wn_host_home 1)
mkdir -p "$home/Music" "$home/.config/wavenest"
echo '{"logLevel": 1, "isAvailableAsSpeaker": false, "libraryName": "One"}' \
  >"$home/.config/wavenest/preferences.json"
log=$(wn_file wavenest1.log)
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_DATA_HOME=$home/.local/share wn_host_spawn 1 "$log" "$exe" --no-window
pid=$WN_LAST_PID
wn_wait_instance 1 "$log"
ctl=$WN_CTL_PORT

# send HOST IFACE TARGET METHOD PATH [BODY]: one request from fe80::d0:1 on
# IFACE of HOST to TARGET (a link-local address on that link) at host 1's
# control port; prints the reply's status code (000: no reply).
send() {
  wn_host_run "$1" python3 - "$2" "$3" "$ctl" "$4" "$5" "${6:-}" <<'PY'
import socket, sys
iface, target, port, method, path, body = sys.argv[1:7]
scope = socket.if_nametoindex(iface)
try:
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind(("fe80::d0:1", 0, 0, scope))
    s.connect((target, int(port), 0, scope))
    s.sendall((f"{method} {path} HTTP/1.1\r\nHost: h\r\nContent-Length: {len(body)}\r\n"
               f"Connection: close\r\n\r\n{body}").encode())
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    print(reply.split(b" ", 2)[1].decode())
except (OSError, IndexError) as e:
    print("000", e, file=sys.stderr)
    print("000")
PY
}

playlist='[{"artist":"a","album":"b"}]'
# From host 2's LAN interface: the same address, another link.
for request in "PAUSE /" "PUT /state {\"volume\":0.1}" "PUT /playlist?origin=Two $playlist"; do
  read -r method path body <<<"$request"
  code=$(send 2 eth0 fe80::a:1 "$method" "$path" "$body")
  [[ "$code" == 403 ]] || wn_fail "$method $path from host 2 as fe80::d0:1: $code, expected 403"
done
grep -q "control: refused PAUSE from fe80::d0:1%eth0" "$log" ||
  wn_fail "host 1 did not log the refusal with the peer's scope"
wn_log "host 2 as fe80::d0:1 on its LAN interface: PAUSE, PUT /state, PUT /playlist refused"

# Host 1 itself, from the address on the interface that holds it.
for request in "PAUSE /" "PUT /state {\"volume\":0.1}"; do
  read -r method path body <<<"$request"
  code=$(send 1 eth1 fe80::d0:1 "$method" "$path" "$body")
  [[ "$code" == 200 ]] || wn_fail "$method $path from host 1's own fe80::d0:1%eth1: $code"
done
kill -0 "$pid" || wn_fail "host 1's instance ended"
wn_log "host 1 from its own fe80::d0:1 on eth1: commands obeyed"
echo PASS
