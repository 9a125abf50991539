#!/usr/bin/env python3
"""Reads a PNG file on its own terms and prints what it holds, for tests of our PNG writer.

Checks the signature, every chunk's CRC, IHDR first and IEND last, inflates the IDAT data and
undoes the row filters (all five kinds). Supports 8-bit RGBA and RGB, not interlaced.
Prints "<width>x<height>", then one line per row of "RRGGBBAA" words. Exits 1 with a reason on
stderr when the file is not such a PNG.
"""
import struct
import sys
import zlib


def fail(reason):
    sys.stderr.write(reason + "\n")
    sys.exit(1)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def main(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("bad signature")
    at, chunks = 8, []
    while at < len(data):
        if at + 12 > len(data):
            fail("truncated chunk")
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            fail("bad CRC in " + kind.decode("latin-1"))
        chunks.append((kind, body))
        at += 12 + length
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        fail("IHDR must come first and IEND last")
    width, height, depth, colour, method, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if depth != 8 or colour not in (2, 6) or method or filtering or interlace:
        fail("unsupported header")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        fail("wrong inflated size")
    previous = bytearray(stride)
    print("%dx%d" % (width, height))
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + a) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + b) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                row[i] = (row[i] + paeth(a, b, c)) & 0xFF
            elif kind != 0:
                fail("bad filter type")
        words = []
        for x in range(width):
            pixel = row[x * channels:(x + 1) * channels] + (b"\xff" if channels == 3 else b"")
            words.append(pixel.hex().upper())
        print(" ".join(words))
        previous = row


if __name__ == "__main__":
    main(sys.argv[1])
