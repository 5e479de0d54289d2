#!/usr/bin/env python3
"""Draws the icon, a four-pointed glint on a dark disc, into two files:

    res/make_icon.py [DIR]          writes them into DIR (default: beside this script)

  glimlnch.ico       the launcher's own: 32 and 16 pixels at 16 colours, as its icon group
                     128 holds them; every Windows from 95 on draws them
  glimlnch-full.ico  every size Windows asks for: the setup's and the uninstaller's icon, the
                     MSI's Add/Remove icon, and installed beside the launcher for the Start
                     menu's shortcut and the setup's Add/Remove entry

Run it again after changing the drawing; the output is the same bytes every time (the PNG's
compression is zlib's at level 9, with a fixed choice of filters). The reproducible-build
check draws them again and compares.

The images of glimlnch-full.ico, in the order they are written:
  16 and 32 pixels, 16 colours        for Windows 95, 98, Me, NT 4.0 and 2000 on displays of
                                      256 colours or fewer
  16, 24, 32 and 48 pixels, 32 bits   with alpha (XP and later); 95 to 2000 draw them through
                                      their mask on displays of more colours
  256 pixels, 32 bits, PNG-compressed for Vista and later (Explorer's large views)

Which entry Windows takes: it looks for the size it needs, and among the entries of that size
the deepest colour the display can show (LookupIconIdFromDirectoryEx). Where no entry has the
size, Vista and later take the next size above and scale it down; 95 to XP take the nearest
size. So:
  - Windows 95 to 2000 ask for 16 and 32 (and 48 for 2000's large icons when chosen): at 256
    colours or fewer they take the 16-colour image at 16 and 32; at more colours the 32-bit one,
    drawn through its AND mask (hard edges, no alpha). They read no PNG, and never ask for 256.
  - XP asks for 16, 32 and 48 (and 20 or 40 at 120 DPI, taking the nearest: 16 or 24, 32 or
    48): the 32-bit images with alpha. Its 256 entry states a width of 0, which it reads as a
    size it never asks for, so it never picks the PNG.
  - Vista and later find 16, 24, 32, 48 and 256 as they are, and scale 20, 40 and 64 down from
    the next size above (24, 48 and 256).
No PNG stands at a size that 95 to XP pick.

Each size is drawn for its size, not scaled from another: the disc's rim and the glint's arms
are set in whole pixels for that size, so that the small images stay crisp, and the edges are
smoothed by coverage (8 x 8 samples a pixel; 4 x 4 at 256).
"""
import os
import struct
import sys
import zlib

# The colours (R, G, B).
NIGHT = (16, 28, 74)      # the disc, at its centre
DEEP = (8, 14, 44)        # the disc, at its rim's inner edge
RIM = (64, 200, 236)      # the rim
GOLD = (255, 214, 64)     # the glint's arms
WHITE = (255, 255, 255)   # the glint's heart

# For each size: the rim's width, the arms' half-width at the heart and the heart's radius, in
# pixels. Chosen by eye for each size, on whole and half pixels, so that edges fall on pixel edges.
SHAPES = {
    16: (1.0, 1.0, 2.0),
    24: (1.5, 1.0, 3.0),
    32: (2.0, 1.0, 4.0),
    48: (3.0, 4.0, 6.0),
    256: (12.0, 18.0, 30.0),
}
# Samples a pixel, each way. The 256-pixel image takes fewer: its edges stay smooth, and its
# PNG is 2.5 KB smaller.
SAMPLES = {16: 8, 24: 8, 32: 8, 48: 8, 256: 4}

# The standard 16-colour palette (R, G, B), which every Windows has.
PALETTE16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
# What each colour becomes at 16 colours.
LEGACY = {NIGHT: 4, DEEP: 4, RIM: 14, GOLD: 11, WHITE: 15}


def shade(size, x, y):
    """The colour at the point (x, y) of a size-pixel image, or None outside the icon."""
    rim, arm, heart = SHAPES[size]
    c = size / 2.0
    dx, dy = abs(x - c), abs(y - c)
    r = (dx * dx + dy * dy) ** 0.5
    outer = c if size < 256 else c - 2
    inner = outer - rim
    if r <= heart:
        return WHITE
    # The glint: four arms along the axes, ending short of the rim. Up to 32 pixels they keep
    # their width (a tapered arm turns to grey smudges there); above, they thin to a point.
    along, across = max(dx, dy), min(dx, dy)
    reach = inner - (1 if size < 256 else 6)
    if along < reach and across <= (arm if size <= 32 else arm * (1 - along / reach) ** 1.5):
        return GOLD
    if r <= inner:
        return NIGHT if r < inner * 0.6 else DEEP
    if r <= outer:
        return RIM
    return None


def draw(size):
    """Rows (top first) of (R, G, B, A) for a size-pixel image, and of its main colour per pixel."""
    rows, mains = [], []
    for y in range(size):
        row, main = [], []
        for x in range(size):
            counts = {}
            n = SAMPLES[size]
            for sy in range(n):
                for sx in range(n):
                    colour = shade(size, x + (sx + 0.5) / n, y + (sy + 0.5) / n)
                    counts[colour] = counts.get(colour, 0) + 1
            covered = n * n - counts.get(None, 0)
            if covered == 0:
                row.append((0, 0, 0, 0))
                main.append(None)
                continue
            mix = [sum(colour[i] * n for colour, n in counts.items() if colour) / covered for i in range(3)]
            alpha = covered * 255 // (n * n)
            row.append(tuple(int(v + 0.5) for v in mix) + (alpha,))
            # Ties go to the brighter colour, so that thin arms survive at 16 colours.
            main.append(max((n, sum(colour)) + (colour,) for colour, n in counts.items() if colour)[2]
                        if covered * 2 >= n * n else None)
        rows.append(row)
        mains.append(main)
    return rows, mains


def mask_rows(transparent, size):
    """The AND mask, bottom-up, one bit a pixel (1: transparent), each row padded to 4 bytes."""
    out = []
    for flags in reversed(transparent):
        line = bytearray((size + 7) // 8)
        for i, t in enumerate(flags):
            if t:
                line[i // 8] |= 0x80 >> (i % 8)
        out.append(bytes(line) + b"\0" * (-len(line) % 4))
    return b"".join(out)


def dib32(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4, 0, 0, 0, 0)
    # Straight (not premultiplied) BGRA; fully transparent pixels black, so that a system that
    # draws through the mask alone leaves the screen as it was there.
    pixels = b"".join(struct.pack("<BBBB", b, g, r, a) if a else b"\0\0\0\0"
                      for row in reversed(rows) for (r, g, b, a) in row)
    return header + pixels + mask_rows([[a < 128 for (_, _, _, a) in row] for row in rows], size)


def dib4(mains):
    size = len(mains)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, size * size // 2, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE16)
    lines = []
    for main in reversed(mains):
        px = [0 if colour is None else LEGACY[colour] for colour in main]
        line = bytes((px[i] << 4) | px[i + 1] for i in range(0, size, 2))
        lines.append(line + b"\0" * (-len(line) % 4))
    return header + palette + b"".join(lines) + mask_rows([[c is None for c in main] for main in mains], size)


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    # Each row with the filter that gives the smallest sum of its bytes taken as signed (the
    # usual choice), so the same drawing gives the same bytes.
    raw = bytearray()
    previous = bytes(size * 4)
    for row in rows:
        line = bytes(v for pixel in row for v in pixel)
        candidates = []
        for kind in range(5):
            out = bytearray([kind])
            for i, v in enumerate(line):
                left = line[i - 4] if i >= 4 else 0
                up = previous[i]
                corner = previous[i - 4] if i >= 4 else 0
                if kind == 0:
                    p = 0
                elif kind == 1:
                    p = left
                elif kind == 2:
                    p = up
                elif kind == 3:
                    p = (left + up) // 2
                else:
                    e = left + up - corner
                    p = min((abs(e - left), 0, left), (abs(e - up), 1, up), (abs(e - corner), 2, corner))[2]
                out.append((v - p) & 0xFF)
            candidates.append((sum(b if b < 128 else 256 - b for b in out[1:]), kind, bytes(out)))
        raw += min(candidates)[2]
        previous = line
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def icons():
    """{file name: [(width, colours in the entry, bits per pixel, data)] in the order written}."""
    drawn = {size: draw(size) for size in SHAPES}
    legacy = {size: (size, 16, 4, dib4(drawn[size][1])) for size in (16, 32)}
    return {
        "glimlnch.ico": [legacy[32], legacy[16]],
        "glimlnch-full.ico": ([legacy[16], legacy[32]]
                              + [(size, 0, 32, dib32(drawn[size][0])) for size in (16, 24, 32, 48)]
                              + [(256, 0, 32, png(drawn[256][0]))]),
    }


def ico(entries):
    """The bytes of an .ico file holding entries."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for size, colours, bits, data in entries:
        # A width or height of 256 is written as 0.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, _, data in entries)


def main(folder):
    for name, entries in icons().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(ico(entries))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
