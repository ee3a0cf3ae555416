#!/usr/bin/env python3
"""A display server that accepts and never answers (a hung X server, a dead
forwarding, a compositor that stopped): it listens, takes every connection
and holds it without reading or writing.

Each argument is one listening address:

  x11-tcp:FIRST       127.0.0.1, port 6000+N, for the first free display
                      number N >= FIRST (as DISPLAY=127.0.0.1:N reaches it)
  x11-abstract:FIRST  the abstract unix socket "@/tmp/.X11-unix/XN" that
                      libxcb tries first for DISPLAY=:N, for the first N >=
                      FIRST that no X server holds (no socket file, no lock
                      file, the abstract name free)
  unix:PATH           a unix socket file at PATH
  x11-hush:FIRST      as x11-abstract, but an X server that completes the
                      connection setup (one screen) and then stays silent
  x11-stall:FIRST     as x11-hush, but answers every GetInputFocus request
                      (what a display check may ask), nothing else; prints
                      "held N" once a client of display N sent another
                      request, which it leaves unanswered

Binding reserves the address, so two runs never share one. Prints one line
per argument, "x11-tcp N", "x11-abstract N", "x11-hush N", "x11-stall N" or
"unix PATH", then "ready", and serves until killed or until --lifetime
seconds (default 300) passed.
"""
import os
import select
import socket
import struct
import sys
import time

GET_INPUT_FOCUS = 43


def pad(data):
    return data + bytes(-len(data) % 4)


def setup_reply(order):
    """A successful connection setup in the client's byte order: one
    24-bit TrueColor screen of 1024 x 768."""
    e = "<" if order == "l" else ">"
    vendor = pad(b"Wavenest test")
    formats = struct.pack(e + "BBB5x", 24, 32, 32)
    visual = struct.pack(e + "IBBHIII4x", 0x21, 4, 8, 256, 0xFF0000, 0x00FF00, 0x0000FF)
    depth = struct.pack(e + "BxH4x", 24, 1) + visual
    screen = struct.pack(e + "IIIIIHHHHHHIBBBB", 0x100, 0x20, 0xFFFFFF, 0, 0, 1024, 768, 270,
                         203, 1, 1, 0x21, 0, 0, 24, 1) + depth
    body = struct.pack(e + "IIIIHHBBBBBBBB4x", 0, 0x00400000, 0x001FFFFF, 256,
                       len(b"Wavenest test"), 0xFFFF, 1, 1, 0, 0, 32, 32, 8, 255)
    body += vendor + formats + screen
    return struct.pack(e + "BxHHH", 1, 11, 0, len(body) // 4) + body


class XClient:
    """One connection to a fake X server: the setup, then requests."""

    def __init__(self, sock, display, answers, held):
        self.sock, self.display, self.answers, self.held = sock, display, answers, held
        self.buf = b""
        self.order = None
        self.sequence = 0

    def feed(self, data):
        self.buf += data
        if self.order is None:
            if len(self.buf) < 12:
                return
            self.order = chr(self.buf[0])
            e = "<" if self.order == "l" else ">"
            name, value = struct.unpack(e + "HH", self.buf[6:10])
            need = 12 + len(pad(bytes(name))) + len(pad(bytes(value)))
            if len(self.buf) < need:
                self.order = None
                return
            self.buf = self.buf[need:]
            self.sock.sendall(setup_reply(self.order))
        e = "<" if self.order == "l" else ">"
        while len(self.buf) >= 4:
            opcode = self.buf[0]
            (length,) = struct.unpack(e + "H", self.buf[2:4])
            if length == 0:
                if len(self.buf) < 8:
                    return
                (length,) = struct.unpack(e + "I", self.buf[4:8])
            if len(self.buf) < length * 4:
                return
            self.buf = self.buf[length * 4:]
            self.sequence = (self.sequence + 1) & 0xFFFF
            if self.answers and opcode == GET_INPUT_FOCUS:
                self.sock.sendall(struct.pack(e + "BBHII20x", 1, 1, self.sequence, 0, 0x100))
            elif self.answers and not self.held[0]:
                self.held[0] = True
                print("held", self.display, flush=True)


def bind_first_free(first, family, address, taken=lambda n: False):
    """The first display number n >= first whose address(n) binds."""
    for n in range(first, first + 200):
        if taken(n):
            continue
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.bind(address(n))
        except OSError:
            s.close()
            continue
        return s, str(n)
    sys.exit("no free X11 display number")


def bind_x11_tcp(first):
    return bind_first_free(first, socket.AF_INET, lambda n: ("127.0.0.1", 6000 + n))


def bind_x11_abstract(first):
    # Not a number an X server holds: its lock file or socket file exists.
    return bind_first_free(
        first, socket.AF_UNIX, lambda n: f"\0/tmp/.X11-unix/X{n}".encode(),
        lambda n: os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"))


def bind_unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    return s, path


def main():
    args = sys.argv[1:]
    lifetime = 300.0
    if len(args) >= 2 and args[0] == "--lifetime":
        lifetime = float(args[1])
        args = args[2:]
    binders = {"x11-tcp": lambda v: bind_x11_tcp(int(v)),
               "x11-abstract": lambda v: bind_x11_abstract(int(v)),
               "x11-hush": lambda v: bind_x11_abstract(int(v)),
               "x11-stall": lambda v: bind_x11_abstract(int(v)),
               "unix": bind_unix}
    listeners = {}  # socket -> (kind, name)
    for arg in args:
        kind, _, value = arg.partition(":")
        if kind not in binders:
            sys.exit(f"unknown address {arg}")
        s, name = binders[kind](value)
        s.listen(16)
        listeners[s] = (kind, name)
        print(kind, name, flush=True)
    print("ready", flush=True)
    silent = []
    clients = {}  # socket -> XClient
    held = [False]
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        ready, _, _ = select.select(list(listeners) + list(clients), [], [], 1.0)
        for s in ready:
            if s in listeners:
                kind, name = listeners[s]
                conn = s.accept()[0]
                if kind in ("x11-hush", "x11-stall"):
                    clients[conn] = XClient(conn, name, kind == "x11-stall", held)
                else:
                    silent.append(conn)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                del clients[s]
                s.close()
                continue
            clients[s].feed(data)


if __name__ == "__main__":
    main()
