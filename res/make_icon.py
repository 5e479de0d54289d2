#!/usr/bin/env python3
"""Draws glimlnch.ico: a four-pointed glint on a dark disc, 32x32 and 16x16, 16 colours.

Run it again after changing the drawing; the output is the same bytes every time.
"""
import struct
import sys

# The standard 16-colour palette, as BGRX.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
NAVY, CYAN, YELLOW, WHITE = 4, 14, 11, 15


def draw(size):
    """Returns rows (top first) of palette indices, or None where the icon is transparent."""
    c = (size - 1) / 2.0
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            dx, dy = abs(x - c), abs(y - c)
            r = (dx * dx + dy * dy) ** 0.5
            # The glint: a star whose arms thin out as they leave the centre.
            arm = min(dx, dy) <= max(0.6, size / 10.0 * (1 - max(dx, dy) / (size / 2.0)) ** 2 * 2)
            if r <= size * 0.12:
                row.append(WHITE)
            elif arm and max(dx, dy) <= size / 2.0 - 1:
                row.append(YELLOW if r > size * 0.22 else WHITE)
            elif r <= size / 2.0 - 0.5:
                row.append(NAVY if r < size * 0.42 else CYAN)
            else:
                row.append(None)
        rows.append(row)
    return rows


def dib(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", r_b[2], r_b[1], r_b[0], 0) for r_b in PALETTE)
    xor_rows, and_rows = [], []
    for row in reversed(rows):  # bottom-up
        px = [0 if p is None else p for p in row]
        line = bytes((px[i] << 4) | px[i + 1] for i in range(0, size, 2))
        xor_rows.append(line + b"\0" * (-len(line) % 4))
        bits = 0
        mask = bytearray()
        for i, p in enumerate(row):
            bits = (bits << 1) | (1 if p is None else 0)
            if i % 8 == 7:
                mask.append(bits)
                bits = 0
        and_rows.append(bytes(mask) + b"\0" * (-len(mask) % 4))
    return header + palette + b"".join(xor_rows) + b"".join(and_rows)


def main(path):
    images = [dib(draw(32)), dib(draw(16))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip((32, 16), images):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "glimlnch.ico")
