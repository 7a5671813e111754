#!/usr/bin/env python3
"""Makes the executable's icon from the control page's logo: one .ico with the
logo scaled to each size and stored as PNG, which Windows Vista and later read
in every size.

    python3 make_icon.py logo.png out.ico 16 32 48 64 256

The standard library alone, so the output is the same on every build
machine and nothing beyond Python is needed."""
import math
import struct
import sys
import zlib
from pathlib import Path


def read_png(data):
    """RGBA rows of an 8-bit, non-interlaced RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (2, 6) or interlace:
        raise SystemExit("only 8-bit RGB or RGBA PNG without interlacing")
    channels = 4 if color == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = prev[i]
            corner = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 255
        prev = line
        if channels == 3:
            line = bytearray(b"".join(bytes(line[i:i + 3]) + b"\xff" for i in range(0, stride, 3)))
        rows.append(line)
    return width, height, rows


def catmull_rom(x):
    x = abs(x)
    if x < 1:
        return 1.5 * x ** 3 - 2.5 * x ** 2 + 1
    if x < 2:
        return -0.5 * x ** 3 + 2.5 * x ** 2 - 4 * x + 2
    return 0.0


def weights(src, dst):
    """For each output index, the (source index, weight) pairs; the kernel
    widens when shrinking so that every source pixel counts."""
    scale = src / dst
    stretch = max(scale, 1.0)
    table = []
    for i in range(dst):
        centre = (i + 0.5) * scale - 0.5
        lo, hi = math.floor(centre - 2 * stretch), math.ceil(centre + 2 * stretch)
        taps = [(j, catmull_rom((j - centre) / stretch)) for j in range(lo, hi + 1)]
        taps = [(min(max(j, 0), src - 1), w) for j, w in taps if w != 0.0]
        total = sum(w for _, w in taps)
        table.append([(j, w / total) for j, w in taps])
    return table


def resize(width, height, rows, size):
    """Square RGBA of the given size; filtered with premultiplied alpha so
    transparent pixels lend no colour to the edges."""
    pre = []
    for row in rows:
        line = []
        for x in range(width):
            r, g, b, a = row[4 * x:4 * x + 4]
            f = a / 255
            line.append((r * f, g * f, b * f, a))
        pre.append(line)
    across = weights(width, size)
    half = [[tuple(sum(line[j][c] * w for j, w in taps) for c in range(4)) for taps in across] for line in pre]
    down = weights(height, size)
    out = []
    for taps in down:
        row = bytearray()
        for x in range(size):
            r, g, b, a = (sum(half[j][x][c] * w for j, w in taps) for c in range(4))
            a = min(max(a, 0.0), 255.0)
            if a < 0.5:
                row += b"\0\0\0\0"
                continue
            un = [min(max(v * 255 / a, 0.0), 255.0) for v in (r, g, b)]
            row += bytes(round(v) for v in un) + bytes((round(a),))
        out.append(bytes(row))
    return out


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: (size, PNG bytes) pairs. A size of 256 is written as 0."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, bodies = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset + len(bodies))
        bodies += data
    return head + entries + bodies


def main():
    if len(sys.argv) < 4:
        raise SystemExit("usage: make_icon.py logo.png out.ico SIZE...")
    width, height, rows = read_png(Path(sys.argv[1]).read_bytes())
    sizes = [int(s) for s in sys.argv[3:]]
    if any(s < 1 or s > 256 for s in sizes):
        raise SystemExit("icon sizes run from 1 to 256")
    images = [(s, png(s, resize(width, height, rows, s))) for s in sizes]
    Path(sys.argv[2]).write_bytes(ico(images))


if __name__ == "__main__":
    main()
