#!/usr/bin/python3
# Writes KTX 1.1 files with Python's struct module, independently of the reader under test.
# Usage: make_ktx.py <folder>. Every level's bytes are i*7+level (mod 256) so the test can check them.
import struct
import sys

IDENT = bytes([0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A])


def ktx(path, order, internal, width, height, faces, levels, image_sizes, kv=b"", gl_type=0, gl_format=0, depth=0,
        array_elements=0):
    e = "<" if order == "le" else ">"
    out = bytearray(IDENT)
    out += struct.pack(e + "I", 0x04030201)
    out += struct.pack(e + "12I", gl_type, 1 if gl_type else 0, gl_format, internal, gl_format or 0x1908, width, height,
                       depth, array_elements, faces, levels, len(kv))
    out += kv
    for level, size in enumerate(image_sizes):
        out += struct.pack(e + "I", size)
        for face in range(max(faces, 1)):
            data = bytes(((i * 7 + level + face * 13) & 0xFF) for i in range(size))
            out += data + bytes((4 - size % 4) % 4)
    with open(path, "wb") as f:
        f.write(out)


def kv_pair(key, value, e):
    body = key.encode() + b"\0" + value
    pair = struct.pack(e + "I", len(body)) + body
    return pair + bytes((4 - len(pair) % 4) % 4)


folder = sys.argv[1]
# RGBA8 8x4 with three levels and key-value data, little-endian.
ktx(folder + "/le_rgba8_mips.ktx", "le", 0x8058, 8, 4, 1, 3, [128, 32, 8], kv_pair("KTXorientation", b"S=r,T=d\0", "<"),
    gl_type=0x1401, gl_format=0x1908)
# The same, big-endian.
ktx(folder + "/be_rgba8_mips.ktx", "be", 0x8058, 8, 4, 1, 3, [128, 32, 8], kv_pair("KTXorientation", b"S=r,T=d\0", ">"),
    gl_type=0x1401, gl_format=0x1908)
# A BC1 cube map (6 faces) with two levels, big-endian, odd image sizes raised to 4.
ktx(folder + "/be_bc1_cube.ktx", "be", 0x83F1, 8, 8, 6, 2, [32, 10])
# BC7 with the level count stored as 0 and faces as 0.
ktx(folder + "/le_bc7_one.ktx", "le", 0x8E8C, 4, 4, 0, 0, [16])
