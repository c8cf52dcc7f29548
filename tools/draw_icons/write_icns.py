#!/usr/bin/env python3
"""Writes an Apple icon file (.icns) from PNG images.

An .icns file is the magic "icns", the big-endian length of the whole file, then one element per
image: a four-character type, the big-endian length of the element (header included) and the
PNG bytes. The PNG-carrying types name the pixel size: ic11 32, ic12 64, ic07 128, ic13 256,
ic08 256, ic14 512, ic09 512, ic10 1024.

usage: write_icns.py OUT.icns TYPE=IMAGE.png [TYPE=IMAGE.png ...]
"""

import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
SIZES = {"ic11": 32, "ic12": 64, "ic07": 128, "ic13": 256, "ic08": 256, "ic14": 512, "ic09": 512, "ic10": 1024}


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise ValueError("not a PNG image")
    return struct.unpack(">II", data[16:24])


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    elements = []
    for item in argv[2:]:
        kind, _, path = item.partition("=")
        if kind not in SIZES or not path:
            print(f"write_icns: bad element {item!r}", file=sys.stderr)
            return 2
        with open(path, "rb") as image:
            data = image.read()
        width, height = png_size(data)
        if width != SIZES[kind] or height != SIZES[kind]:
            print(f"write_icns: {path} is {width}x{height}, {kind} needs {SIZES[kind]}", file=sys.stderr)
            return 1
        elements.append(kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data)
    body = b"".join(elements)
    with open(argv[1], "wb") as out:
        out.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
