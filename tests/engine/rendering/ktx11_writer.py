#!/usr/bin/env python3
"""Writes a KTX 1.1 file of one 2D level: ktx11_writer.py OUT rgba8|rgba16f WIDTH HEIGHT SEED.
Texel values follow the seed so that every file differs."""
import struct
import sys

import numpy as np

GL_UNSIGNED_BYTE, GL_HALF_FLOAT, GL_RGBA = 0x1401, 0x140B, 0x1908
GL_RGBA8, GL_RGBA16F = 0x8058, 0x881A


def main():
    out, kind, w, h, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    y, x, c = np.meshgrid(np.arange(h), np.arange(w), np.arange(4), indexing="ij")
    if kind == "rgba8":
        data = ((x * 7 + y * 13 + c * 3 + seed * 31) & 0xFF).astype(np.uint8).tobytes()
        gl_type, type_size, internal = GL_UNSIGNED_BYTE, 1, GL_RGBA8
    else:
        data = (((x * 5 + y * 3 + c + seed) % 97) / 8.0 - 4.0).astype(np.float16).tobytes()
        gl_type, type_size, internal = GL_HALF_FLOAT, 2, GL_RGBA16F
    header = b"\xabKTX 11\xbb\r\n\x1a\n" + struct.pack(
        "<13I", 0x04030201, gl_type, type_size, GL_RGBA, internal, GL_RGBA, w, h, 0, 0, 1, 1, 0)
    with open(out, "wb") as f:
        f.write(header + struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    main()
