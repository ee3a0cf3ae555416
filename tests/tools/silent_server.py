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

Binding reserves the address, so two runs never share one. Prints one line
per argument, "x11-tcp N", "x11-abstract N" or "unix PATH", then "ready",
and serves until killed or until --lifetime seconds (default 300) passed.
"""
import os
import select
import socket
import sys
import time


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
               "unix": bind_unix}
    listeners = []
    for arg in args:
        kind, _, value = arg.partition(":")
        if kind not in binders:
            sys.exit(f"unknown address {arg}")
        s, name = binders[kind](value)
        s.listen(16)
        listeners.append(s)
        print(kind, name, flush=True)
    print("ready", flush=True)
    held = []
    end = time.monotonic() + lifetime
    while time.monotonic() < end:
        ready, _, _ = select.select(listeners, [], [], 1.0)
        for s in ready:
            held.append(s.accept()[0])


if __name__ == "__main__":
    main()
