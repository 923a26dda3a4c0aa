#!/usr/bin/python3
"""Reads 64-byte draw-data records by the table of their layout (little-endian) and checks them
against the source values the renderer was given: the geometry offsets, the box as minimum and
extent, the UV range as two half floats cut toward zero (numpy's float16 gives the value of each
half, and the cut must be the largest half not above the float's magnitude, down to the smallest
normal), the blendshape words, the flags word and the transform offset.

usage: test_renderer_instance_draw_data.py records.bin expected.json"""
import json
import struct
import sys

import numpy as np

RECORD = struct.Struct("<4I3f3f2I2I2I")
assert RECORD.size == 64


def cut_half(v):
    """The half of a float32 by the renderer's rule, computed on the float's bits."""
    bits = int(np.float32(v).view(np.uint32))
    sign = (bits >> 16) & 0x8000
    e = (bits >> 23) & 0xFF
    if e <= 112:
        return sign
    if e >= 143:
        return sign | 0x7C00
    return sign | ((e - 112) << 10) | ((bits >> 13) & 0x3FF)


def check_half(h, v):
    """numpy's view of the half: same sign, not above the float, and the next half above it."""
    f = float(np.uint16(h).view(np.float16))
    av = abs(float(np.float32(v)))
    if av < 2.0 ** -14:
        return f == 0.0
    if av >= 65536.0:
        return np.isinf(f)
    nxt = float((np.uint16(h & 0x7FFF) + np.uint16(1)).view(np.float16))
    return abs(f) <= av < nxt and (f == 0 or np.signbit(f) == np.signbit(np.float32(v)))


def main():
    data = open(sys.argv[1], "rb").read()
    expected = json.load(open(sys.argv[2]))
    if len(data) != 64 * len(expected):
        print("record count %d, expected %d" % (len(data) // 64, len(expected)))
        return 1
    bad = 0
    for i, e in enumerate(expected):
        (vb, stride, mat, pal, mnx, mny, mnz, exx, exy, exz, uvmin, uvext, bsd, bsw, flags, xf) = RECORD.unpack_from(data, 64 * i)
        want_min = np.array(e["box_min"], dtype=np.float32)
        want_ext = np.array(e["box_max"], dtype=np.float32) - want_min
        checks = {
            "vertex base": vb == e["vertex_base"],
            "stride": stride == e["stride"],
            "material": mat == e["material"],
            "palette": pal == e["palette"],
            "box min": np.array_equal(np.array([mnx, mny, mnz], dtype=np.float32), want_min),
            "box extent": np.array_equal(np.array([exx, exy, exz], dtype=np.float32), want_ext),
            "blendshape data": bsd == e["bs_data"],
            "blendshape weights": bsw == e["bs_weights"],
            "flags": flags == (e["layout"] | (min(e["lod"], 7) << 8) | (e["override"] << 23) | 0xFF000000),
            "transform": xf == e["transform"],
        }
        for name, word, values in (("uv min", uvmin, e["uv_min"]), ("uv extent", uvext, e["uv_extent"])):
            halves = (word & 0xFFFF, word >> 16)
            checks[name] = all(h == cut_half(v) and check_half(h, v) for h, v in zip(halves, values))
        for name, ok in checks.items():
            if not ok:
                bad += 1
                print("record %d: %s differs" % (i, name))
    print("%d records read, %d differences" % (len(expected), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
