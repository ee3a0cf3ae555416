#!/usr/bin/env python3
"""A stand-in AirPlay video device for tests, written from the wire formats.

It accepts any number of TCP connections, reads HTTP/1.1 requests framed by
Content-Length (keep-alive and pipelined), answers

  POST /reverse (Upgrade: PTTH/1.0)  101; the connection becomes the event
                                      channel of its X-Apple-Session-ID
  POST /play                          200; fetches Content-Location and plays it
  POST /rate?value=V                  200; rate V, event "paused"/"playing"
  POST /scrub?position=X              200; position X (clamped to [0, D])
  GET  /scrub                         200; "duration: D\r\nposition: P\r\n"
  POST /stop                          200; unloaded, event "stopped"
  GET  /server-info                   200; plist
  GET  /playback-info                 200; plist
  anything else                       404

and sends its events as "POST /event" requests on the reverse connection,
reading the client's replies there.

Every connection, request (byte for byte), reply, event, client reply and
fetch is written as one JSON line to --record (fields "t", "kind", ...;
raw bytes as "raw_hex" and, for reading, "raw" in Latin-1). The fetch of a
play address records its status, Content-Type, length, SHA-256, decoded
duration and dominant frequency (WAV read directly, anything else through
ffmpeg when it is installed).

Prints "listening <port>" once ready. Commands on standard input, one per
line: "event STATE", "event-body FILE" (an event whose body is the file's
bytes), "request PATH" (a request from the device on the reverse
connection), "close-reverse", "close-forward", "status", "quit".

Fault switches (see --help) make it misbehave in the ways a client must
survive.
"""

import argparse
import array
import asyncio
import email.utils
import hashlib
import io
import json
import math
import os
import plistlib
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import wave

FETCH_CAP = 64 << 20
FETCH_TIMEOUT = 10.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", help="address to listen on (default: every address, IPv4 and IPv6)")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", help="JSON-lines record file")
    p.add_argument("--status", help="JSON file rewritten on every change of the playback state")
    p.add_argument("--speed", type=float, default=1.0, help="the clock runs K times faster")
    p.add_argument("--binary-plist", action="store_true", help="binary instead of XML plists")
    p.add_argument("--ready-bool", action="store_true", help="readyToPlay as a boolean")
    p.add_argument("--split-bytes", action="store_true", help="write every reply and event in pieces: its head one byte at a time")
    p.add_argument("--coalesce-events", action="store_true", help="send 'loading' and 'playing' in one write")
    p.add_argument("--reverse-status", type=int, help="answer /reverse with this status and no upgrade")
    p.add_argument("--no-reverse-reply", action="store_true", help="never answer /reverse")
    p.add_argument("--close-forward-after", type=int, metavar="N",
                   help="close every forward connection after answering N requests")
    p.add_argument("--close-reverse-after", type=float, metavar="S",
                   help="close the reverse connection S seconds after the reversal")
    p.add_argument("--request-on-forward", action="store_true",
                   help="send a 'POST /event' on the forward connection before the first reply")
    p.add_argument("--garbage", action="store_true",
                   help="answer the first request of the first forward connection with non-HTTP bytes")
    p.add_argument("--content-length", choices=["huge", "negative", "abc"],
                   help="answer the first request of the first forward connection with this Content-Length")
    p.add_argument("--slow-info", type=float, default=0.0, metavar="S", help="answer playback-info after S seconds")
    p.add_argument("--info-status", type=int, default=200, help="status of playback-info replies (plist body kept)")
    p.add_argument("--server-info-body", metavar="FILE", help="answer server-info with the file's bytes")
    p.add_argument("--playback-info-body", metavar="FILE", help="answer playback-info with the file's bytes")
    p.add_argument("--loading-ready-zero-duration", action="store_true",
                   help="report readyToPlay 1 with duration 0 while loading")
    p.add_argument("--load-delay", type=float, default=0.0, metavar="S",
                   help="stay 'loading' S seconds after the fetch")
    p.add_argument("--fetch-fail", action="store_true",
                   help="do not fetch; the load fails as if the address were unreachable")
    return p.parse_args(argv)


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="ascii", buffering=1) if path else None

    def write(self, kind, **fields):
        entry = {"t": round(time.monotonic(), 6), "kind": kind}
        entry.update(fields)
        if self.file:
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()


def raw_fields(data):
    return {"raw_hex": data.hex(), "raw": data.decode("latin-1")}


# ---------------------------------------------------------------- audio

def decode_pcm(data):
    """Mono 16-bit samples and their rate, or None."""
    if data[:4] == b"RIFF" and data[8:12] == b"WAVE":
        try:
            with wave.open(io.BytesIO(data)) as w:
                if w.getsampwidth() != 2:
                    return None
                channels = w.getnchannels()
                samples = array.array("h", w.readframes(w.getnframes()))
                if sys.byteorder != "little":
                    samples.byteswap()
                return samples[::channels], w.getframerate()
        except (wave.Error, EOFError):
            return None
    if not shutil.which("ffmpeg"):
        return None
    try:
        out = subprocess.run(["ffmpeg", "-v", "error", "-i", "pipe:0", "-f", "s16le", "-ac", "1",
                              "-ar", "44100", "pipe:1"], input=data, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if out.returncode != 0 or len(out.stdout) < 2:
        return None
    samples = array.array("h")
    samples.frombytes(out.stdout[: len(out.stdout) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples, 44100


def goertzel_power(samples, rate, freq):
    w = 2.0 * math.pi * freq / rate
    coeff = 2.0 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + coeff * s1 - s2
        s2, s1 = s1, s0
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def dominant_frequency(samples, rate):
    """Zero-crossing estimate over up to 1 s, refined by Goertzel on 0.25 s."""
    skip = min(len(samples) // 10, rate // 10)
    segment = samples[skip: skip + rate]
    if len(segment) < rate // 50:
        return None
    crossings = sum(1 for a, b in zip(segment, segment[1:]) if (a < 0) != (b < 0))
    estimate = crossings * rate / (2.0 * len(segment))
    if estimate <= 0:
        return None
    short = segment[: rate // 4]
    low, high = max(1, int(estimate * 0.95)), int(estimate * 1.05) + 1
    best = max(range(low, high + 1), key=lambda f: goertzel_power(short, rate, f))
    return float(best)


def fetch(url):
    """The fetch record, plus the decoded duration (or None)."""
    record = {"url": url}
    parts = urllib.parse.urlsplit(url)
    if not parts.path:  # "http://h:p?x" is fetched as "GET /?x"
        url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/", parts.query, parts.fragment))
    try:
        with urllib.request.urlopen(url, timeout=FETCH_TIMEOUT) as reply:
            record["status"] = reply.status
            record["content_type"] = reply.headers.get("Content-Type")
            data = reply.read(FETCH_CAP + 1)
    except urllib.error.HTTPError as e:
        record.update(status=e.code, ok=False, error=str(e))
        return record, None
    except (urllib.error.URLError, OSError, ValueError) as e:
        record.update(status=None, ok=False, error=str(e))
        return record, None
    if len(data) > FETCH_CAP:
        record.update(ok=False, error="over the fetch cap")
        return record, None
    record["length"] = len(data)
    record["sha256"] = hashlib.sha256(data).hexdigest()
    pcm = decode_pcm(data)
    duration = None
    if pcm:
        samples, rate = pcm
        duration = len(samples) / rate
        record["duration"] = round(duration, 3)
        record["frequency"] = dominant_frequency(samples, rate)
    record["ok"] = duration is not None and duration > 0
    if not record["ok"]:
        record["error"] = "not decodable"
    return record, duration


# ---------------------------------------------------------------- device

class Connection:
    def __init__(self, cid, reader, writer):
        self.id = cid
        self.reader = reader
        self.writer = writer
        self.role = "forward"
        self.session = None
        self.answered = 0
        self.write_lock = asyncio.Lock()
        self.sent_requests = []  # device requests awaiting the client's reply
        self.closed = False


class Device:
    def __init__(self, args):
        self.args = args
        self.rec = Recorder(args.record)
        self.next_id = 1
        self.forward_count = 0
        self.connections = {}
        self.reverse = {}  # session -> Connection
        self.latest_reverse = None
        # Playback.
        self.url = None
        self.state = "idle"  # idle, loading, ready, failed
        self.duration = 0.0
        self.base_position = 0.0
        self.base_time = time.monotonic()
        self.rate = 0.0
        self.ended = False
        self.load_generation = 0
        self.play_session = None

    # ---- clock
    def position(self):
        if self.state != "ready":
            return 0.0
        p = self.base_position + (time.monotonic() - self.base_time) * self.rate * self.args.speed
        return max(0.0, min(self.duration, p))

    def set_rate(self, rate):
        self.base_position = self.position()
        self.base_time = time.monotonic()
        self.rate = rate

    def write_status(self):
        if not self.args.status:
            return
        status = {"sessionID": self.play_session, "url": self.url, "state": self.state,
                  "duration": self.duration, "position": self.position(), "rate": self.rate}
        tmp = self.args.status + ".tmp"
        with open(tmp, "w") as f:
            json.dump(status, f)
        os.replace(tmp, self.args.status)

    def plist(self, value):
        fmt = plistlib.FMT_BINARY if self.args.binary_plist else plistlib.FMT_XML
        return plistlib.dumps(value, fmt=fmt)

    def ready_value(self, ready):
        return bool(ready) if self.args.ready_bool else int(ready)

    def playback_info(self):
        if self.state == "loading":
            if self.args.loading_ready_zero_duration:
                return {"readyToPlay": self.ready_value(1), "duration": 0.0, "position": 0.0, "rate": 0.0}
            return {"readyToPlay": self.ready_value(0), "duration": 0.0, "position": 0.0, "rate": 0.0}
        if self.state != "ready":
            return {"readyToPlay": self.ready_value(0)}
        d = self.duration
        return {"readyToPlay": self.ready_value(1), "duration": d, "position": self.position(),
                "rate": self.rate, "playbackBufferEmpty": False, "playbackLikelyToKeepUp": True,
                "loadedTimeRanges": [{"start": 0.0, "duration": d}],
                "seekableTimeRanges": [{"start": 0.0, "duration": d}]}

    # ---- writing
    async def send(self, conn, data, kind, **fields):
        async with conn.write_lock:
            if conn.closed:
                return
            try:
                if self.args.split_bytes:
                    # The head (start line, fields, the first body bytes) one
                    # byte per write, the rest of a long body 16 at a time.
                    i = 0
                    while i < len(data):
                        n = 1 if i < 160 else 16
                        conn.writer.write(data[i:i + n])
                        await conn.writer.drain()
                        await asyncio.sleep(0.001)
                        i += n
                else:
                    conn.writer.write(data)
                    await conn.writer.drain()
            except (ConnectionError, OSError):
                return
        self.rec.write(kind, conn=conn.id, **fields, **raw_fields(data))

    def reply_bytes(self, status, reason, headers=(), body=b"", length=True):
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        lines += ["%s: %s" % h for h in headers]
        if length:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body

    def event_bytes(self, conn, state, path="/event", body=None):
        if body is None:
            body = self.plist({"category": "video", "sessionID": 1, "state": state})
        head = "POST %s HTTP/1.1\r\nContent-Type: application/x-plist\r\nContent-Length: %d\r\n" % (path, len(body))
        if conn.session:
            head += "X-Apple-Session-ID: %s\r\n" % conn.session
        return (head + "\r\n").encode("latin-1") + body

    def event_target(self):
        if self.play_session and self.play_session in self.reverse:
            return self.reverse[self.play_session]
        return self.latest_reverse

    async def send_events(self, states, conn=None, path="/event", body=None):
        conn = conn or self.event_target()
        if conn is None or conn.closed:
            self.rec.write("event_dropped", states=states)
            return
        if self.args.coalesce_events and len(states) > 1:
            data = b"".join(self.event_bytes(conn, s, path) for s in states)
            conn.sent_requests += [{"path": path, "state": s} for s in states]
            await self.send(conn, data, "event", path=path, states=states)
            return
        for s in states:
            conn.sent_requests.append({"path": path, "state": s})
            await self.send(conn, self.event_bytes(conn, s, path, body), "event", path=path, states=[s])

    async def close(self, conn, why):
        if conn.closed:
            return
        async with conn.write_lock:
            conn.closed = True
            try:
                conn.writer.close()
            except OSError:
                pass
        self.rec.write("conn_close", conn=conn.id, by="device", why=why, role=conn.role)

    # ---- reading
    async def read_message(self, conn):
        try:
            head = await conn.reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as e:
            if e.partial:
                self.rec.write("partial_message", conn=conn.id, **raw_fields(e.partial))
            return None
        except asyncio.LimitOverrunError:
            self.rec.write("bad_message", conn=conn.id, why="header too long")
            return None
        except (ConnectionError, OSError):
            return None
        lines = head[:-4].split(b"\r\n")
        start = lines[0].decode("latin-1")
        headers = []
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers.append([name, value.strip(" \t")])
        length = 0
        for name, value in headers:
            if name.strip().lower() == "content-length":
                if not value.isdigit():
                    self.rec.write("bad_message", conn=conn.id, why="bad Content-Length", **raw_fields(head))
                    return None
                length = int(value)
        try:
            body = await conn.reader.readexactly(length) if length else b""
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            return None
        return {"start": start, "headers": headers, "body": body, "raw": head + body}

    async def serve(self, reader, writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(self.next_id, reader, writer)
        self.next_id += 1
        self.connections[conn.id] = conn
        peer = writer.get_extra_info("peername")
        self.rec.write("conn_open", conn=conn.id, peer=str(peer[0]) if peer else None)
        queue = asyncio.Queue()
        handler = asyncio.ensure_future(self.answer_in_order(conn, queue))
        while True:
            msg = await self.read_message(conn)
            if msg is None:
                break
            if msg["start"].startswith("HTTP/"):
                answered = conn.sent_requests.pop(0) if conn.sent_requests else None
                self.rec.write("client_reply", conn=conn.id, role=conn.role, answers=answered,
                               start_line=msg["start"], **raw_fields(msg["raw"]))
                continue
            self.record_request(conn, msg)
            await queue.put(msg)
        await queue.put(None)
        await handler
        if not conn.closed:
            conn.closed = True
            self.rec.write("conn_close", conn=conn.id, by="client", role=conn.role)
            writer.close()
        if self.latest_reverse is conn:
            self.latest_reverse = None
        for key in [k for k, c in self.reverse.items() if c is conn]:
            del self.reverse[key]

    def record_request(self, conn, msg):
        parts = msg["start"].split(" ")
        method, target = (parts + ["", ""])[:2]
        split = urllib.parse.urlsplit(target)
        msg["method"], msg["path"], msg["query"] = method, split.path or "/", split.query
        self.rec.write("request", conn=conn.id, role=conn.role, start_line=msg["start"], method=method,
                       target=target, path=msg["path"], query=msg["query"], headers=msg["headers"],
                       body=msg["body"].decode("latin-1"), **raw_fields(msg["raw"]))

    async def answer_in_order(self, conn, queue):
        while True:
            msg = await queue.get()
            if msg is None:
                return
            if conn.closed:
                continue
            await self.answer(conn, msg)

    def header(self, msg, name):
        for k, v in msg["headers"]:
            if k.strip().lower() == name.lower():
                return v
        return None

    async def answer(self, conn, msg):
        a = self.args
        method, path = msg["method"], msg["path"]
        query = urllib.parse.parse_qs(msg["query"])
        first_forward = False
        if conn.role == "forward" and not (method == "POST" and path == "/reverse") and conn.answered == 0:
            self.forward_count += 1
            first_forward = self.forward_count == 1
        if first_forward and a.request_on_forward:
            conn.sent_requests.append({"path": "/event", "state": "playing"})
            await self.send(conn, self.event_bytes(conn, "playing"), "event", path="/event",
                            states=["playing"], on="forward")
        if first_forward and a.garbage:
            await self.send(conn, b"\x16\x03\x01\x00garbage \x01\x02\r\n\r\n", "reply", status=None, fault="garbage")
            conn.answered += 1
            return
        if first_forward and a.content_length:
            value = {"huge": "99999999999999", "negative": "-5", "abc": "abc"}[a.content_length]
            data = ("HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n" % value).encode() + b"x" * 64
            await self.send(conn, data, "reply", status=200, fault="content-length " + value)
            conn.answered += 1
            return

        status, reply = 404, self.reply_bytes(404, "Not Found")
        after = None
        if method == "POST" and path == "/reverse":
            if a.no_reverse_reply:
                self.rec.write("reply_withheld", conn=conn.id, path=path)
                return
            if a.reverse_status:
                status, reply = a.reverse_status, self.reply_bytes(a.reverse_status, "Status")
            else:
                status = 101
                reply = self.reply_bytes(101, "Switching Protocols",
                                         [("Date", email.utils.formatdate(usegmt=True)),
                                          ("Upgrade", "PTTH/1.0"), ("Connection", "Upgrade")], length=False)
                conn.role = "reverse"
                conn.session = self.header(msg, "X-Apple-Session-ID")
                self.reverse[conn.session] = conn
                self.latest_reverse = conn
                if a.close_reverse_after is not None:
                    after = self.close_later(conn, a.close_reverse_after, "close-reverse-after")
        elif method == "POST" and path == "/play":
            fields = {}
            for line in msg["body"].decode("utf-8", "replace").split("\r\n"):
                k, sep, v = line.partition(":")
                if sep:
                    fields[k.strip().lower()] = v.strip()
            url = fields.get("content-location")
            if url:
                status, reply = 200, self.reply_bytes(200, "OK")
                self.play_session = self.header(msg, "X-Apple-Session-ID")
                after = self.load(url)
            else:
                status, reply = 400, self.reply_bytes(400, "Bad Request")
        elif method == "GET" and path == "/server-info":
            body = self.plist({"deviceid": "00:00:00:00:00:01", "features": 0, "model": "SimDevice1,1",
                               "protovers": "1.0", "srcvers": "1.0"})
            if a.server_info_body:
                with open(a.server_info_body, "rb") as f:
                    body = f.read()
            status, reply = 200, self.reply_bytes(200, "OK", [("Content-Type", "application/x-plist")], body)
        elif method == "GET" and path == "/playback-info":
            if a.slow_info:
                await asyncio.sleep(a.slow_info)
            body = self.plist(self.playback_info())
            if a.playback_info_body:
                with open(a.playback_info_body, "rb") as f:
                    body = f.read()
            status = a.info_status
            reply = self.reply_bytes(status, "OK" if status == 200 else "Error",
                                     [("Content-Type", "application/x-plist")], body)
        elif method == "POST" and path == "/rate" and "value" in query:
            try:
                rate = float(query["value"][0])
            except ValueError:
                rate = None
            if rate is None or not math.isfinite(rate):
                status, reply = 400, self.reply_bytes(400, "Bad Request")
            else:
                self.set_rate(rate)
                status, reply = 200, self.reply_bytes(200, "OK")
                after = self.send_events(["paused" if rate == 0 else "playing"])
        elif method == "POST" and path == "/scrub" and "position" in query:
            try:
                pos = float(query["position"][0])
            except ValueError:
                pos = None
            if pos is None or not math.isfinite(pos):
                status, reply = 400, self.reply_bytes(400, "Bad Request")
            else:
                self.base_position = max(0.0, min(self.duration, pos))
                self.base_time = time.monotonic()
                self.ended = False
                status, reply = 200, self.reply_bytes(200, "OK")
        elif method == "GET" and path == "/scrub":
            body = ("duration: %f\r\nposition: %f\r\n" % (self.duration, self.position())).encode()
            status, reply = 200, self.reply_bytes(200, "OK", [("Content-Type", "text/parameters")], body)
        elif method == "POST" and path == "/stop":
            self.load_generation += 1
            self.state, self.url, self.rate, self.duration = "idle", None, 0.0, 0.0
            status, reply = 200, self.reply_bytes(200, "OK")
            after = self.send_events(["stopped"])
        await self.send(conn, reply, "reply", status=status, path=path)
        conn.answered += 1
        self.write_status()
        if after is not None:
            asyncio.ensure_future(after)
        if conn.role == "forward" and a.close_forward_after and conn.answered >= a.close_forward_after:
            await self.close(conn, "close-forward-after")

    async def close_later(self, conn, seconds, why):
        await asyncio.sleep(seconds)
        await self.close(conn, why)

    async def load(self, url):
        self.load_generation += 1
        generation = self.load_generation
        self.url, self.state, self.duration, self.rate, self.ended = url, "loading", 0.0, 0.0, False
        self.write_status()
        if not self.args.coalesce_events:
            await self.send_events(["loading"])
        if self.args.fetch_fail:
            record, duration = {"url": url, "ok": False, "error": "fetch disabled (--fetch-fail)"}, None
        else:
            record, duration = await asyncio.get_running_loop().run_in_executor(None, fetch, url)
        self.rec.write("fetch", **record)
        if self.args.load_delay:
            await asyncio.sleep(self.args.load_delay)
        if generation != self.load_generation:
            return
        if duration is None:
            self.state = "failed"
            self.write_status()
            await self.send_events(["stopped"])
            return
        self.state, self.duration, self.base_position, self.base_time = "ready", duration, 0.0, time.monotonic()
        self.rate = 1.0
        self.write_status()
        await self.send_events(["loading", "playing"] if self.args.coalesce_events else ["playing"])

    async def watch_end(self):
        while True:
            await asyncio.sleep(0.05)
            if self.state == "ready" and not self.ended and self.rate > 0 and self.position() >= self.duration:
                self.ended = True
                self.set_rate(0.0)
                self.base_position = self.duration
                self.write_status()
                self.rec.write("ended", url=self.url)
                await self.send_events(["stopped"])

    async def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "event" and len(words) == 2:
            await self.send_events([words[1]])
        elif words[0] == "event-body" and len(words) == 2:
            with open(words[1], "rb") as f:
                await self.send_events(["(file)"], body=f.read())
        elif words[0] == "request" and len(words) == 2:
            await self.send_events(["playing"], path=words[1])
        elif words[0] == "close-reverse":
            for conn in list(self.reverse.values()):
                await self.close(conn, "command")
        elif words[0] == "close-forward":
            for conn in list(self.connections.values()):
                if conn.role == "forward":
                    await self.close(conn, "command")
        elif words[0] == "status":
            print(json.dumps({"state": self.state, "url": self.url, "position": self.position(),
                              "rate": self.rate, "duration": self.duration}), flush=True)
        elif words[0] == "quit":
            sys.stdout.flush()
            os._exit(0)
        print("done " + line.strip(), flush=True)


async def main(argv):
    args = parse_args(argv)
    device = Device(args)
    server = await asyncio.start_server(device.serve, args.host, args.port, limit=1 << 20)
    port = server.sockets[0].getsockname()[1]
    device.rec.write("listening", port=port)
    print("listening %d" % port, flush=True)
    asyncio.ensure_future(device.watch_end())
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read_stdin, daemon=True).start()
    async with server:
        while True:
            line = await lines.get()
            if line is None:  # standard input closed: keep serving
                await asyncio.Event().wait()
            await device.command(line)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except (KeyboardInterrupt, SystemExit):
        pass
