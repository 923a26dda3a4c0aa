#!/usr/bin/env python3
"""Cooked MaterialBlobAssets of the standard surface with the alpha-cutout shadow pass of imported
"MASK" materials, written field by field with struct: cutout_material_writer.py OUTDIR. The base
shader is the build's cook "standard_static_m0_mono", the shadow pass "standard_shadow_cutout"
(depth bias -800, slope-scaled -8, no keywords, as the import writes it).

- solid.qxa: "color" alpha 1 (casts);
- cut.qxa: "color" alpha 0.3 (below the threshold 0.5: casts nothing);
- lowered.qxa: "color" alpha 0.3 and "alpha_cutoff_offset" -0.3 (threshold 0.2: casts).
"""
import os
import struct
import sys

SHADER = "shaders/standard_static_m0_mono.glsl"
CUTOUT = "shaders/standard_shadow_cutout.glsl"
PHASE_SHADOW = 0
PROP_FLOAT, PROP_VEC4 = 0, 3


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


class Blob:
    """A root record of fixed size followed by arrays and strings; fields point forward."""

    def __init__(self, size):
        self.b = bytearray(size)
        self.fixups = []

    def put(self, at, fmt, *values):
        struct.pack_into(fmt, self.b, at, *values)

    def string(self, field, text):
        self.fixups.append((field, text))

    def array(self, field, type_name, type_size, count):
        while len(self.b) % 8:
            self.b.append(0)
        at = len(self.b)
        self.b += bytes(type_size * count)
        self.put(field, "<iIII", (at - field) if count else 0, type_size * count, type_size, fnv1a32(type_name))
        return at

    def finish(self, type_name):
        for field, text in self.fixups:
            at = len(self.b)
            self.b += text.encode() + b"\0"
            self.put(field, "<iI", at - field if text else 0, len(text))
        size = (len(self.b) + 15) & ~15
        self.b += bytes(size - len(self.b))
        self.put(0, "<8sQQIII", b"\0QASSET\0", size, fnv1a32(type_name), 23, 0, 0)
        return bytes(self.b)


def material(alpha, cutoff_offset):
    m = Blob(256)
    m.string(56, SHADER)
    m.put(64, "<II", 1, fnv1a32("u8"))
    # depth test, depth write, compare, cull, transparent, alpha_cutoff, coverage, lod fade
    m.put(112, "<IIIIIIII", 1, 1, 0, 0, 0, 1, 0, 0)
    props = [("color", PROP_VEC4, (1.0, 1.0, 1.0, alpha)), ("alpha_cutoff_offset", PROP_FLOAT, (cutoff_offset,))]
    at = m.array(180, "MaterialPropertyBlob", 36, len(props))
    for i, (name, kind, values) in enumerate(props):
        rec = at + 36 * i
        m.string(rec, name)
        m.put(rec + 8, "<I", kind)
        m.put(rec + 12, "<%df" % len(values), *values)
    m.array(196, "MaterialKeywordBlob", 16, 0)
    m.array(228, "MaterialQualityDropBlob", 12, 0)
    at = m.array(212, "MaterialPassBlob", 100, 1)
    m.string(at, CUTOUT)
    m.put(at + 8, "<Ii", PHASE_SHADOW, 0)
    m.put(at + 32, "<ff", -800.0, -8.0)
    m.put(at + 84, "<iIII", 0, 0, 16, fnv1a32("MaterialKeywordBlob"))
    return m.finish("MaterialBlobAsset")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, blob in {"solid": material(1.0, 0.0), "cut": material(0.3, 0.0), "lowered": material(0.3, -0.3)}.items():
        with open(os.path.join(out, name + ".qxa"), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
