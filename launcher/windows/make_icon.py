#!/usr/bin/env python3
"""Draws the Quenwold icon, writes it as a Windows .ico file, and draws the
installer's side panel as a .bmp.

    make_icon.py ICON.ico PANEL.bmp

The picture: an accent-coloured Q on a dark rounded square with a thin
rim, in the launcher's own colours (launcher/src/ui/palette.hpp). Every size
is drawn from the same shapes, with the edges antialiased from their
distance to each pixel centre, so small sizes stay sharp without hinting.
16, 32 and 48 px are stored as 32-bit bitmaps, which every Windows reads;
256 px as PNG, which is how Windows expects its largest size. The panel
(164x314, the side of the installer's first and last pages) is the same Q
over the same hill on the launcher's dark fill. The output depends on
nothing but this file.
"""

import math
import struct
import sys
import zlib

# From launcher/src/ui/palette.hpp.
ACCENT = (181, 83, 42)
WIDGET = (42, 39, 34)
WINDOW_FILL = (16, 15, 13)

SIZES = (16, 32, 48, 256)


# --- shapes: signed distances in units of the icon's side (negative inside) ---

def rounded_square(x, y, inset, radius):
    qx = abs(x - 0.5) - (0.5 - inset - radius)
    qy = abs(y - 0.5) - (0.5 - inset - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def ring(x, y, cx, cy, radius, width):
    return abs(math.hypot(x - cx, y - cy) - radius) - width / 2


def segment(x, y, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) - width / 2


def coverage(distance, size):
    """The part of a pixel a shape covers, from its distance to the pixel centre."""
    return max(0.0, min(1.0, 0.5 - distance * size))


def over(dst, colour, alpha):
    """Paints colour with alpha over dst (premultiplied r, g, b, a)."""
    r, g, b, a = dst
    k = 1.0 - alpha
    return (colour[0] * alpha + r * k, colour[1] * alpha + g * k, colour[2] * alpha + b * k, alpha + a * k)


def draw(size):
    """Rows of (r, g, b, a) bytes, top row first."""
    # Strokes no thinner than a pixel and a half, so the Q reads at 16 px.
    stroke = max(0.12, 1.6 / size)
    rim = max(0.035, 1.0 / size)
    inset = 0.5 / size if size < 32 else 0.03
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            x, y = (i + 0.5) / size, (j + 0.5) / size
            px = (0.0, 0.0, 0.0, 0.0)
            square = rounded_square(x, y, inset, 0.2)
            px = over(px, WIDGET, coverage(square, size))
            px = over(px, WINDOW_FILL, coverage(square + rim, size))
            # A faint horizon across the square's lower part: the wold.
            hill = math.hypot(x - 0.5, y - 1.55) - 0.82
            px = over(px, WIDGET, coverage(max(hill, square + rim), size) * 0.9)
            q = min(ring(x, y, 0.5, 0.46, 0.245, stroke),
                    segment(x, y, 0.57, 0.60, 0.75, 0.79, stroke))
            px = over(px, ACCENT, coverage(q, size))
            r, g, b, a = px
            if a > 0:
                r, g, b = r / a, g / a, b / a
            row += bytes(round(max(0.0, min(255.0, v))) for v in (r, g, b, a * 255))
        rows.append(bytes(row))
    return rows


def panel(width=164, height=314):
    """Rows of (r, g, b) bytes, top row first."""
    rows = []
    for j in range(height):
        row = bytearray()
        for i in range(width):
            x, y = i + 0.5, j + 0.5
            px = (*WINDOW_FILL, 1.0)
            hill = math.hypot(x - width / 2, y - height * 1.9) - height * 1.15
            px = over(px, WIDGET, coverage(hill, 1) * 0.9)
            cx, cy, radius, stroke = width / 2, height * 0.36, width * 0.25, width * 0.085
            q = min(ring(x, y, cx, cy, radius, stroke),
                    segment(x, y, cx + radius * 0.29, cy + radius * 0.57, cx + radius * 1.02, cy + radius * 1.35,
                            stroke))
            px = over(px, ACCENT, coverage(q, 1))
            row += bytes(round(max(0.0, min(255.0, v))) for v in px[:3])
        rows.append(bytes(row))
    return rows


def bmp(width, rows):
    """A 24-bit bottom-up BMP file."""
    stride = (width * 3 + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for k in range(0, len(row), 3):
            r, g, b = row[k:k + 3]
            line += bytes((b, g, r))
        pixels += line + bytes(stride - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, width, len(rows), 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) + info + bytes(pixels)


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    """A 32-bit bottom-up bitmap with its (all clear) AND mask, as icons store it."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for k in range(0, len(row), 4):
            r, g, b, a = row[k:k + 4]
            pixels += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_row * size)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    images = []
    for size in SIZES:
        rows = draw(size)
        images.append((size, png(size, rows) if size >= 256 else dib(size, rows)))
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))
    with open(sys.argv[2], "wb") as f:
        f.write(bmp(164, panel()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
