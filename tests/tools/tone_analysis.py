#!/usr/bin/env python3
"""Dominant frequency and level per time window of a raw audio capture.

The capture is what the tests' audio sink writes: signed 16-bit
little-endian, interleaved, 44100 Hz, two channels, no header. Prints one
JSON object per window on standard output:

    {"start": 0.0, "freq": 440.1, "rms": 2896.3}

"start" is in seconds from the first byte read, "freq" in Hz (0 when the
window is silent or holds no whole period), "rms" in sample units of the
left channel. Standard library only.

usage: tone_analysis.py FILE [--window SECONDS] [--from-byte N]
"""
import argparse
import array
import json
import math
import sys

RATE = 44100
CHANNELS = 2
FRAME_BYTES = 2 * CHANNELS
SILENT_RMS = 50.0


def analyse(samples):
    """(frequency, rms) of one window of mono samples."""
    if not samples:
        return 0.0, 0.0
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    if rms < SILENT_RMS:
        return 0.0, rms
    # Rising zero crossings, placed between samples by linear
    # interpolation; the frequency is periods over the time they span.
    crossings = []
    prev = samples[0]
    for i in range(1, len(samples)):
        cur = samples[i]
        if prev < 0 <= cur:
            crossings.append(i - 1 + (-prev) / (cur - prev))
        prev = cur
    if len(crossings) < 2:
        return 0.0, rms
    periods = len(crossings) - 1
    return periods * RATE / (crossings[-1] - crossings[0]), rms


def windows(data, window_seconds):
    frames = len(data) // FRAME_BYTES
    pcm = array.array("h")
    pcm.frombytes(data[: frames * FRAME_BYTES])
    if sys.byteorder != "little":
        pcm.byteswap()
    left = pcm[0::CHANNELS]
    step = max(1, int(window_seconds * RATE))
    for start in range(0, len(left) - step + 1, step):
        freq, rms = analyse(left[start : start + step])
        yield {"start": round(start / RATE, 4), "freq": round(freq, 1), "rms": round(rms, 1)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--window", type=float, default=0.25)
    parser.add_argument("--from-byte", type=int, default=0)
    args = parser.parse_args()
    with open(args.file, "rb") as f:
        offset = args.from_byte - args.from_byte % FRAME_BYTES
        f.seek(max(0, offset))
        data = f.read()
    for w in windows(data, args.window):
        print(json.dumps(w))


if __name__ == "__main__":
    main()
