#!/usr/bin/env python3
"""Cooked texture assets for the renderer's texture tests, written field by field with struct:
  test_renderer_texture_model.py DIR
writes DIR/cooked/t/<name>.qxa (TextureBlobAsset) with its data file as the asset system finds it
(KTX and raw 16-bit data zstd-compressed under cooked/, pictures plain under assets/), and DIR/<name>.ktx,
a plain copy of each KTX file for the tests to compare texels with.
"""
import os
import struct
import subprocess
import sys
import zlib

TEX_FORMAT_RAW_R16, TEX_FORMAT_BC7, TEX_FORMAT_RGBA8 = 1, 5, 8


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def texture_blob(image, fmt, width, height, srgb=0):
    path = image.encode() + b"\0"
    size = (160 + len(path) + 15) & ~15
    header = b"\0QASSET\0" + struct.pack("<QQIII", size, fnv1a32("TextureBlobAsset"), 23, 0, 0)
    header += b"\0" * (56 - len(header))
    ref = struct.pack("<iIIIQ", 160 - 56, len(image), 1, fnv1a32("u8"), 0)
    fields = struct.pack("<8I", fmt, width, height, srgb, 0, 0, 0, 0) + b"\0" * 48
    blob = header + ref + fields + path
    return blob + b"\0" * (size - len(blob))


def ktx_rgba8(w, h, seed):
    data = bytes(((x * 7 + y * 13 + c * 3 + seed * 31) & 0xFF) for y in range(h) for x in range(w) for c in range(4))
    header = b"\xabKTX 11\xbb\r\n\x1a\n" + struct.pack("<13I", 0x04030201, 0x1401, 1, 0x1908, 0x8058, 0x1908, w, h, 0, 0, 1, 1, 0)
    return header + struct.pack("<I", len(data)) + data


def png_rgba(w, h, seed):
    rows = b"".join(b"\0" + bytes(((x * 40 + y * 90 + c * 17 + seed) & 0xFF) for x in range(w) for c in range(4)) for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def put(root, rel, data, compress):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if compress:
        subprocess.run(["zstd", "-q", "-f", "--rm", path, "-o", path + ".zst"], check=True)


def main():
    root = sys.argv[1]
    ktx = {"a": ktx_rgba8(16, 8, 1), "b": ktx_rgba8(8, 8, 2), "c": ktx_rgba8(4, 4, 3)}
    for name, data in ktx.items():
        put(root, "cooked/t/%s.qxa" % name, texture_blob("/t/" + name, TEX_FORMAT_RGBA8, 16, 8), False)
        put(root, "cooked/t/%s_rgba8.ktx" % name, data, True)
        put(root, name + ".ktx", data, False)
    r16 = {"h": (64, 32, 4096), "bad": (64, 32, 4000), "wrap": (0x80000001, 1, 2)}
    for name, (w, h, n) in r16.items():
        put(root, "cooked/t/%s.qxa" % name, texture_blob("/t/" + name, TEX_FORMAT_RAW_R16, w, h), False)
        put(root, "cooked/t/%s.r16" % name, bytes((i * 37) & 0xFF for i in range(n)), True)
    put(root, "cooked/t/p.qxa", texture_blob("/t/p", TEX_FORMAT_BC7, 4, 2, 1), False)
    put(root, "assets/t/p.png", png_rgba(4, 2, 5), False)


if __name__ == "__main__":
    main()
