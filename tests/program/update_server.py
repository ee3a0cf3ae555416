#!/usr/bin/env python3
"""Serves a folder on 127.0.0.1 for the update tests and logs each request.

  update_server.py FOLDER

Prints "port N" once listening. A path "/cut/NAME" serves NAME with its
full Content-Length but closes the connection after half of the bytes.
"""
import http.server
import os
import sys

folder = sys.argv[1]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def do_GET(self):
        if self.path.startswith("/cut/"):
            name = os.path.basename(self.path[len("/cut/"):])
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
