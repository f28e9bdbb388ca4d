#!/usr/bin/env python3
"""Writes the bundled sample: examples/sample.mip, a 64 x 64 brick texture
with its three smaller images, and examples/sunny.pcx, a small reference
picture whose colour table is an earthy ramp. Both are ours, made here."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")


def brick(x, y, w, h):
    row = y * 8 // h
    shift = (w // 4) if row % 2 else 0
    mortar = (y % (h // 8 or 1) == 0) or ((x + shift) % (w // 2 or 1) == 0)
    return 16 if mortar else 96 + (x * 7 + y * 13) % 24


def mip():
    X, H, count = 64, 62, 4
    pixels = bytearray()
    w, y = X, H + 2
    for k in range(count):
        if k:
            w, y = w // 2, (y + 1) // 2 + 1
        pixels += bytes(brick(i, j, w, y) for j in range(y) for i in range(w))
    imgval, start = 100, 36
    header = b"BRICKS\0\0" + struct.pack("<iiiiiii", X, H, count, 0, imgval, 0, start + imgval - 3)
    return header + pixels


def rle(row):
    out, i = bytearray(), 0
    while i < len(row):
        j = i
        while j < len(row) and row[j] == row[i] and j - i < 63:
            j += 1
        n = j - i
        if n > 1 or row[i] >= 192:
            out.append(192 + n)
        out.append(row[i])
        i = j
    return out


def sunny():
    w, h = 16, 16
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])
    struct.pack_into("<HHHHHH", header, 4, 0, 0, w - 1, h - 1, 72, 72)
    header[65] = 1
    struct.pack_into("<HH", header, 66, w, 1)
    body = bytearray()
    for y in range(h):
        body += rle(bytes((x * 16 + y) & 255 for x in range(w)))
    table = bytearray()
    for n in range(256):
        table += bytes([min(255, n + 40), min(255, n * 3 // 4 + 20), n // 2])
    return bytes(header) + bytes(body) + b"\x0c" + bytes(table)


with open(os.path.join(here, "sample.mip"), "wb") as f:
    f.write(mip())
with open(os.path.join(here, "sunny.pcx"), "wb") as f:
    f.write(sunny())
