#!/usr/bin/env python3
# Reads a screenshot (binary PPM on standard input) for the cover tests: the
# bounding boxes of the test picture's red and green pixels and the number
# of the default cover's blue label pixels in the rows of the red box, right
# of the green box, printed as "rx0 ry0 rx1 ry1 gx0 gy0 gx1 gy1 blue" (zeros
# for a colour that is absent).
import sys

data = sys.stdin.buffer.read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    if data[pos:pos + 1] == b"#":
        pos = data.index(b"\n", pos)
        continue
    end = pos
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[pos:end])
    pos = end
pos += 1
assert fields[0] == b"P6" and fields[3] == b"255", fields
w, h = int(fields[1]), int(fields[2])
pixels = data[pos:pos + 3 * w * h]
boxes = {"red": [w, h, -1, -1], "green": [w, h, -1, -1]}


def grow(box, x, y):
    box[0] = min(box[0], x)
    box[1] = min(box[1], y)
    box[2] = max(box[2], x)
    box[3] = max(box[3], y)


blue_rows = {}
for y in range(h):
    row = pixels[3 * w * y:3 * w * (y + 1)]
    for x in range(w):
        r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
        if r > g + 70 and r > b + 70:
            grow(boxes["red"], x, y)
        elif g > r + 60 and g > b + 60:
            grow(boxes["green"], x, y)
        elif b > r + 70 and b > g + 30:
            blue_rows.setdefault(y, []).append(x)
out = []
for name in ("red", "green"):
    box = boxes[name]
    out += box if box[2] >= 0 else [0, 0, 0, 0]
red = boxes["red"]
blue = sum(1 for y, xs in blue_rows.items() if red[2] >= 0 and red[1] <= y <= red[3]
           for x in xs if x > boxes["green"][2])
print(*out, blue)
