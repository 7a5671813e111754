#!/usr/bin/env python3
"""Draws logo.png, the Velkaro mark: a white V that doubles as a check mark on
a blue rounded square, with a green dot for the live link to the technician.

Shapes are signed distance functions, so edges are anti-aliased without
supersampling. Run from anywhere: python3 draw_logo.py [output]."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 192


def rounded_box(px, py, cx, cy, half, radius):
    qx = abs(px - cx) - (half - radius)
    qy = abs(py - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(px, py, ax, ay, bx, by, width):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - ax - t * vx, py - ay - t * vy) - width / 2


def circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def coverage(distance):
    return max(0.0, min(1.0, 0.5 - distance))


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def over(dst, color, alpha):
    """Paints an opaque colour with the given coverage over an RGBA pixel."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0.0, 0.0, 0.0, 0.0)
    blend = lambda c, d: (c * alpha + d * a * (1 - alpha)) / out_a
    return (blend(color[0], r), blend(color[1], g), blend(color[2], b), out_a)


TOP = (58, 178, 255)      # lighter accent blue
BOTTOM = (14, 92, 214)    # deep blue
WHITE = (255, 255, 255)
GREEN = (53, 208, 138)    # the page's success green
SHADOW = (7, 45, 120)


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    dst = (0.0, 0.0, 0.0, 0.0)
    # Badge with a diagonal gradient.
    t = max(0.0, min(1.0, (px + py) / (2 * SIZE)))
    dst = over(dst, mix(TOP, BOTTOM, t), coverage(rounded_box(px, py, 96, 96, 92, 42)))
    # The V: a short left arm and a long right arm, like a tick.
    left = segment(px, py, 50, 78, 86, 136, 26)
    right = segment(px, py, 86, 136, 130, 62, 26)
    mark = min(left, right)
    dst = over(dst, SHADOW, 0.35 * coverage(min(segment(px, py, 50, 82, 86, 140, 26),
                                                segment(px, py, 86, 140, 130, 66, 26))))
    dst = over(dst, WHITE, coverage(mark))
    # Live dot with a ring in the badge colour to set it apart.
    dst = over(dst, mix(TOP, BOTTOM, 0.35), coverage(circle(px, py, 148, 46, 18)))
    dst = over(dst, GREEN, coverage(circle(px, py, 148, 46, 12)))
    return dst


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("logo.png")
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            row += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(row))
    out.write_bytes(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
