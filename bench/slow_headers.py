#!/usr/bin/env python3
"""A normal client's success rate while one address holds slow connections.

Starts tests' odb_serve (the database service on a free port), opens
SLOW connections from 127.0.0.2 that send a request header one byte every
two seconds (reopening any the server closes), and meanwhile lets a normal
client on 127.0.0.1 make one request every 0.2 s, each on a new connection
with a 5 s time-out. Prints the normal client's success rate, its median
and longest reply time, and how the slow connections fared.

    bench/slow_headers.py [build/tests/odb_serve] [--slow 300] [--seconds 60]
"""
import argparse
import socket
import statistics
import subprocess
import time

HEADER = b"GET /wavenest-merge HTTP/1.1\r\nHost: slow\r\nX-Filler: " + b"x" * 200 + b"\r\n\r\n"


def open_slow(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.2", 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return [s, 0]  # socket, bytes of HEADER sent


def normal_request(port):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /wavenest-merge HTTP/1.1\r\nHost: normal\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200 ")
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server", nargs="?", default="build/tests/odb_serve")
    ap.add_argument("--slow", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()

    server = subprocess.Popen([args.server, "--database", "wavenest-merge"],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        slow = [open_slow(port) for _ in range(args.slow)]
        closed_by_server = refused_503 = 0
        results = []
        end = time.monotonic() + args.seconds
        next_byte = time.monotonic()
        next_normal = time.monotonic() + 1
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_byte:
                next_byte = now + 2
                for entry in slow:
                    s, sent = entry
                    try:
                        peek = s.recv(4096, socket.MSG_DONTWAIT)
                        if peek.startswith(b"HTTP/1.1 503"):
                            refused_503 += 1
                        if peek == b"" or peek:
                            raise ConnectionError
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed_by_server += 1
                        s.close()
                        entry[:] = open_slow(port)
                        continue
                    try:
                        if sent < len(HEADER) - 1:
                            s.send(HEADER[sent:sent + 1])
                            entry[1] = sent + 1
                    except OSError:
                        pass
            if now >= next_normal:
                next_normal = now + 0.2
                results.append(normal_request(port))
            time.sleep(0.01)
        ok = [t for good, t in results if good]
        print(f"slow connections from one address: {args.slow}, for {args.seconds:.0f} s")
        print(f"normal client: {len(ok)}/{len(results)} requests answered "
              f"({100.0 * len(ok) / max(len(results), 1):.1f} %), "
              f"median {1000 * statistics.median(ok) if ok else 0:.1f} ms, "
              f"longest {1000 * max(ok) if ok else 0:.1f} ms")
        print(f"slow connections: {refused_503} answered 503, {closed_by_server} closed by the server "
              f"(each reopened)")
        for s, _ in slow:
            s.close()
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
