#!/usr/bin/env python3
"""Writes zerofill.ico from the pixel map icon.txt beside it.

The icon is 32x32 in 16 colours (4 bits a pixel, the standard Windows
16-colour palette in its standard order) with an AND mask for transparency.
With --check, it only compares the result with the committed zerofill.ico.
"""
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 32

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

# Pixel map letters: palette index, or None for transparent.
LEGEND = {
    ".": None,  # transparent
    "B": 4,     # title bar: blue
    "m": 7,     # menu strip: grey
    "g": 7,     # frame: grey
    "d": 8,     # right and bottom edge: dark grey
    "W": 15,    # client area: white
}


def pixel_rows(text):
    rows = text.splitlines()
    if len(rows) != SIZE or any(len(r) != SIZE for r in rows):
        sys.exit(f"icon.txt must be {SIZE} rows of {SIZE} letters")
    try:
        return [[LEGEND[c] for c in r] for r in rows]
    except KeyError as e:
        sys.exit(f"icon.txt: unknown letter {e}")


def icon_bytes(rows):
    # Bitmaps are stored bottom row first.
    colours = b""
    mask = b""
    for row in reversed(rows):
        indices = [0 if p is None else p for p in row]
        colours += bytes((indices[i] << 4) | indices[i + 1] for i in range(0, SIZE, 2))
        bits = "".join("1" if p is None else "0" for p in row)
        mask += int(bits, 2).to_bytes(SIZE // 8, "big")
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0,
                         len(colours) + len(mask), 0, 0, 16, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    image = header + palette + colours + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    wanted = icon_bytes(pixel_rows((HERE / "icon.txt").read_text()))
    target = HERE / "zerofill.ico"
    if "--check" in sys.argv[1:]:
        if not target.exists() or target.read_bytes() != wanted:
            sys.exit("zerofill.ico is not what icon.txt gives: run make_icon.py")
        return
    target.write_bytes(wanted)


if __name__ == "__main__":
    main()
