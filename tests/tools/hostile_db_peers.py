#!/usr/bin/env python3
"""Stand-ins for other instances' database services that answer a push with
replies as large as the client's caps allow, for the memory tests.

Serves COUNT services on consecutive ports from --first-port (0: any free
ports), each answering

  GET  /wavenest-merge                 database information; its "db_id" is
                                       a UUID, or with --kind long-id a
                                       string that makes the reply --id-mib
                                       MiB
  GET  /wavenest-merge/_views/...      with --kind many-values: rows within
                                       the row cap that together make just
                                       under 2,000,000 JSON values (about
                                       8 MB); with --kind slow-view the same
                                       rows, sent bit by bit over --seconds;
                                       otherwise no rows
  GET  /wavenest-local/_views/...      with --kind hang-reads: a listing of
                                       the documents "<NAME>-1".."-3" (NAME:
                                       --name, the service's published name
                                       followed by its number)
  GET  /wavenest-local/ID              with --kind hang-reads: no answer
                                       until the client goes
  POST /wavenest-merge                 {"ok":true} (the body is read and
                                       dropped)
  anything else                        {"error":"not_found"}

Every reply is status 200 with Content-Length. Prints "ports P1 P2 ..." once
every service listens, then one line "served PORT PATH BYTES TIME" per reply
it finished sending ("sending PORT PATH BYTES TIME" as a slow one begins, and
"held PORT PATH TIME" for each read it holds).
Runs until SIGTERM.
"""

import argparse
import http.server
import json
import signal
import socket
import socketserver
import sys
import threading
import time
import uuid

# Each row makes 11 values as the client counts them (every value but the
# first follows "[", "," or ":"), so 181,000 rows stay under 2,000,000 and
# under the 200,000 rows a view reply may hold.
ROW = b'{"key":"a","value":[{},{},{},{},{},{},{}]}'
ROWS = 181000


def many_values_reply():
    return b'{"rows":[' + b",".join([ROW] * ROWS) + b"]}"


def info_reply(db_id):
    return json.dumps({"db_name": "wavenest-merge", "doc_count": 0, "db_id": db_id}).encode()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Listens on IPv6 and IPv4 alike (peers are reached on either)."""
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def handler_for(info, view, out_lock, args, number):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, body, seconds=0):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if seconds:
                with out_lock:
                    print("sending", self.server.server_address[1], self.path.split("?")[0],
                          len(body), time.strftime("%H:%M:%S"), flush=True)
            try:
                # Sent in about ten pieces a second over `seconds`.
                steps = max(1, int(seconds * 10))
                piece = -(-len(body) // steps)
                for start in range(0, len(body), piece):
                    self.wfile.write(body[start:start + piece])
                    self.wfile.flush()
                    if seconds:
                        time.sleep(seconds / steps)
            except OSError:
                return  # the client gave up on it (over its cap, or too slow)
            with out_lock:
                print("served", self.server.server_address[1], self.path.split("?")[0],
                      len(body), time.strftime("%H:%M:%S"), flush=True)

        def do_GET(self):
            path = self.path.split("?")[0]
            songs = ["%s-%d-%d" % (args.name, number, i) for i in (1, 2, 3)]
            if path == "/wavenest-merge":
                self.reply(info)
            elif path.startswith("/wavenest-merge/_views/"):
                self.reply(view, args.seconds if args.kind == "slow-view" else 0)
            elif args.kind == "hang-reads" and path.startswith("/wavenest-local/_views/"):
                rows = [{"key": song, "value": 1} for song in songs]
                self.reply(json.dumps({"rows": rows}).encode())
            elif args.kind == "hang-reads" and path.startswith("/wavenest-local/"):
                with out_lock:
                    print("held", self.server.server_address[1], path, time.strftime("%H:%M:%S"),
                          flush=True)
                # Until the client gives up on it.
                self.connection.settimeout(None)
                while self.connection.recv(1024):
                    pass
            else:
                self.reply(b'{"error":"not_found","reason":"missing"}')

        def do_POST(self):
            remaining = int(self.headers.get("Content-Length", "0"))
            while remaining > 0:
                chunk = self.rfile.read(min(remaining, 1 << 20))
                if not chunk:
                    break
                remaining -= len(chunk)
            self.reply(b'{"ok":true}')

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="::")
    parser.add_argument("--first-port", type=int, default=0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--kind", choices=["many-values", "long-id", "slow-view", "hang-reads"],
                        required=True)
    parser.add_argument("--id-mib", type=int, default=128)
    parser.add_argument("--seconds", type=float, default=240,
                        help="how long a slow-view reply takes")
    parser.add_argument("--name", default="peer", help="the published names' prefix")
    args = parser.parse_args()

    view = many_values_reply() if args.kind in ("many-values", "slow-view") else b'{"rows":[]}'
    # The long identifier fills the reply to --id-mib MiB (the client's
    # reply cap at 128); it is made once and shared by every service.
    long_info = None
    if args.kind == "long-id":
        long_info = info_reply("i" * ((args.id_mib << 20) - len(info_reply(""))))
    out_lock = threading.Lock()
    servers = []
    for i in range(args.count):
        port = args.first_port + i if args.first_port else 0
        info = long_info or info_reply(str(uuid.uuid4()).upper())
        server = Server((args.host, port), handler_for(info, view, out_lock, args, i + 1))
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ports", *[s.server_address[1] for s in servers], flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    for server in servers:
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
