#!/usr/bin/env python3
"""Draws the application icon from one description of its shapes and writes
it as kvr7-update.svg (the Linux desktop entry's, scalable) and kvr7-update.ico
(the Windows programs' and installer's: 16, 24, 32, 48 and 256 px, PNG
entries). Deterministic: the same script writes the same bytes, so the
checked-in files can be compared with a fresh run.

    packaging/icon/make-icon.py [OUTPUT_DIR]   (default: this script's folder)
"""
import os
import struct
import sys
import zlib

BACKGROUND = (0x1E, 0x5A, 0xA8)
FOREGROUND = (0xFF, 0xFF, 0xFF)

# The shapes in a unit square, y downwards: the background tile, then a
# firmware chip (a bar with pins) and the arrow that loads into it.
TILE = (0.04, 0.04, 0.96, 0.96, 0.18)  # left, top, right, bottom, corner radius
RECTS = [
    (0.42, 0.12, 0.58, 0.44),  # the arrow's shaft
    (0.22, 0.70, 0.78, 0.84),  # the chip
    (0.28, 0.84, 0.34, 0.90), (0.47, 0.84, 0.53, 0.90), (0.66, 0.84, 0.72, 0.90),  # pins
]
TRIANGLES = [((0.26, 0.42), (0.74, 0.42), (0.50, 0.64))]  # the arrow's head


def in_tile(x, y):
    left, top, right, bottom, r = TILE
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_foreground(x, y):
    for left, top, right, bottom in RECTS:
        if left <= x <= right and top <= y <= bottom:
            return True
    for (ax, ay), (bx, by), (cx, cy) in TRIANGLES:
        d1 = (x - bx) * (ay - by) - (ax - bx) * (y - by)
        d2 = (x - cx) * (by - cy) - (bx - cx) * (y - cy)
        d3 = (x - ax) * (cy - ay) - (cx - ax) * (y - ay)
        if not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0)):
            return True
    return False


def render(size, samples=4):
    """RGBA rows, each sample a point of a samples x samples grid."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            tile = fore = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    if in_tile(x, y):
                        tile += 1
                        if in_foreground(x, y):
                            fore += 1
            n = samples * samples
            if tile == 0:
                row += bytes(4)
                continue
            # Foreground over background, then the tile's coverage as alpha.
            colour = [round((f * fore + b * (tile - fore)) / tile)
                      for f, b in zip(FOREGROUND, BACKGROUND)]
            row += bytes(colour + [round(255 * tile / n)])
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\0" + row for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for s, image in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return header + entries + b"".join(images)


def svg():
    def hexcolour(c):
        return "#%02X%02X%02X" % c

    left, top, right, bottom, r = TILE
    u = 256
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" '
             'viewBox="0 0 256 256">',
             '  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>' %
             (left * u, top * u, (right - left) * u, (bottom - top) * u, r * u,
              hexcolour(BACKGROUND))]
    for l, t, rt, b in RECTS:
        parts.append('  <rect x="%g" y="%g" width="%g" height="%g" fill="%s"/>' %
                     (l * u, t * u, (rt - l) * u, (b - t) * u, hexcolour(FOREGROUND)))
    for triangle in TRIANGLES:
        points = " ".join("%g,%g" % (x * u, y * u) for x, y in triangle)
        parts.append('  <polygon points="%s" fill="%s"/>' % (points, hexcolour(FOREGROUND)))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(out, "kvr7-update.ico"), "wb") as f:
        f.write(ico([16, 24, 32, 48, 256]))
    with open(os.path.join(out, "kvr7-update.svg"), "w", encoding="utf-8") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
