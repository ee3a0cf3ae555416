#!/usr/bin/env bash
# Sends 2,000 malformed, oversized or ill-shaped requests to the control
# service of one wavenest --no-window and reports whether the process is
# still up and answering, and its resident memory after the first 200 and
# after all 2,000 requests (flat: the ratio stays near 1).
#   bench/control_garbage.sh [path/to/wavenest]
# Exit status 1 when the process ended or stopped answering.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$root/build/src/wavenest}
[[ -x "$exe" ]] || exe=$(find "$root/build" -name wavenest -type f -perm -u+x | head -1)
[[ -x "$exe" ]] || { echo "build wavenest first" >&2; exit 2; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home/.config/wavenest" "$tmp/home/Music"
# Commands are refused from other machines only; this runs on loopback and
# exercises the command paths too.
echo '{"isAvailableAsSpeaker": true}' >"$tmp/home/.config/wavenest/preferences.json"
# No system bus: the instance is not published on this machine's network.
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/no-bus HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_CACHE_HOME=$tmp/home/.cache \
  XDG_DATA_HOME=$tmp/home/.local/share "$exe" --no-window >"$tmp/log" 2>&1 &
pid=$!
for ((t = 0; t < 100; t++)); do
  port=$(sed -nE 's/.*control service on port ([0-9]+) as .*/\1/p' "$tmp/log" | head -1)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "no control service: $(cat "$tmp/log")" >&2; exit 1; }

python3 - "$port" "$pid" <<'PY'
import os, random, socket, sys

port, pid = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(14)

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def put(target, body, length=None):
    n = len(body) if length is None else length
    return f"PUT {target} HTTP/1.1\r\nHost: h\r\nContent-Length: {n}\r\n\r\n".encode() + body

deep = b"[" * 200000 + b"]" * 200000
big_list = b"[" + b",".join(b'{"artist":"a","album":"b"}' for _ in range(60000)) + b"]"
kinds = [
    lambda: bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 400))),
    lambda: b"GARBAGE\r\n\r\n",
    lambda: b"GET /state HTTP/1.1\r\nHost: h\r\nX: " + b"a" * 20000 + b"\r\n\r\n",
    lambda: put("/playlist?origin=x", b"[[[", 9 * 1024 * 1024),
    lambda: put("/playlist?origin=x", b"\xff\xfe" * 1000),
    lambda: put("/playlist?origin=x", deep),
    lambda: put("/playlist?origin=x", big_list),
    lambda: put("/playlist?origin=x", b'[{"artist":1},{},2,"x"]'),
    lambda: put("/state", b'{"volume":1e400,"currentTime":-1,"shuffle":"x"}'),
    lambda: put("/state", b'{"volume":NaN}'),
    lambda: put("/airplaymaster?airPlayServiceID=%ZZ&x=%", b""),
    lambda: b"GET /?songID=" + b"%2e%2e%2f" * 500 + b" HTTP/1.1\r\nHost: h\r\n\r\n",
    lambda: b"GET /artwork?songID=\x00\x01 HTTP/1.1\r\nHost: h\r\n\r\n",
    lambda: b"pause / HTTP/1.1\r\nHost: h\r\n\r\n",
    lambda: b"GET /state HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    lambda: b"PUT /state HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n{",  # cut short
]

def send(data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
        except OSError:
            pass  # the server may close on a refused request before reading it all

def state_ok():
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /state HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        return reply.startswith(b"HTTP/1.1 200") and b'"state"' in reply

after200 = None
for i in range(2000):
    send(kinds[i % len(kinds)]())
    if i == 199:
        after200 = rss_kib()
alive = os.path.exists(f"/proc/{pid}") and state_ok()
after2000 = rss_kib() if alive else 0
print(f"control_garbage: 2000 requests, process {'up and answering' if alive else 'GONE'}")
print(f"control_garbage: resident memory after 200: {after200} KiB, after 2000: {after2000} KiB,"
      f" ratio {after2000 / after200:.2f}")
sys.exit(0 if alive else 1)
PY
