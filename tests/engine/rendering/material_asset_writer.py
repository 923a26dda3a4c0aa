#!/usr/bin/env python3
"""Cooked MaterialBlobAssets for the tests of materials made from material assets, written field by
field with struct: material_asset_writer.py OUTDIR. Every asset's shader is "shaders/mat_asset.glsl".

- opaque.qxa: keywords A and B=2, "B" dropped below HIGH;
- transparent.qxa: transparent, extra passes of orders 5, -1 and 0 and a shadow pass (its
  slope-scaled depth bias left 0);
- five.qxa: five extra passes;
- many.qxa: thirty keywords K10..K39.

OUTDIR/hashes.txt lists the FNV-1a 64 of each keyword list joined by "|" ("label hex").
"""
import os
import struct
import sys

SHADER = "shaders/mat_asset.glsl"
PHASE_SHADOW, PHASE_HDR_OPAQUE, PHASE_HDR_TRANSPARENT = 0, 1, 3


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class Blob:
    """A root record of fixed size followed by arrays and strings; fields point forward."""

    def __init__(self, size):
        self.b = bytearray(size)
        self.fixups = []  # (field offset, text)

    def put(self, at, fmt, *values):
        struct.pack_into(fmt, self.b, at, *values)

    def string(self, field, text):
        self.fixups.append((field, text))

    def array(self, field, type_name, type_size, records):
        while len(self.b) % 8:
            self.b.append(0)
        at = len(self.b)
        for rec in records:
            self.b += bytes(type_size)
        self.put(field, "<iIII", (at - field) if records else 0, type_size * len(records), type_size, fnv1a32(type_name))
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


def material(keywords=(), drops=(), transparent=False, passes=()):
    m = Blob(256)
    m.string(56, SHADER)
    m.put(64, "<II", 1, fnv1a32("u8"))
    m.put(112, "<IIIIIIII", 1, 0 if transparent else 1, 0, 0, 1 if transparent else 0, 0, 0, 0)
    at = m.array(196, "MaterialKeywordBlob", 16, keywords)
    for i, (name, value) in enumerate(keywords):
        m.string(at + 16 * i, name)
        m.string(at + 16 * i + 8, value)
    at = m.array(228, "MaterialQualityDropBlob", 12, drops)
    for i, (name, below) in enumerate(drops):
        m.string(at + 12 * i, name)
        m.put(at + 12 * i + 8, "<I", below)
    at = m.array(212, "MaterialPassBlob", 100, passes)
    for i, (phase, order) in enumerate(passes):
        rec = at + 100 * i
        m.string(rec, SHADER)
        m.put(rec + 8, "<Ii", phase, order)
        m.put(rec + 84, "<iIII", 0, 0, 16, fnv1a32("MaterialKeywordBlob"))
    return m.finish("MaterialBlobAsset")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    HIGH = 2
    ab = [("A", ""), ("B", "2")]
    k30 = [("K%d" % i, "") for i in range(10, 40)]
    assets = {
        "opaque": material(ab, [("B", HIGH)]),
        "transparent": material(
            transparent=True,
            passes=[(PHASE_HDR_TRANSPARENT, 5), (PHASE_HDR_TRANSPARENT, -1), (PHASE_HDR_TRANSPARENT, 0), (PHASE_SHADOW, 0)]),
        "five": material(passes=[(PHASE_HDR_OPAQUE, i) for i in range(5)]),
        "many": material(k30),
    }
    for name, blob in assets.items():
        with open(os.path.join(out, name + ".qxa"), "wb") as f:
            f.write(blob)
    lists = {
        "ab": ["A", "B_2"],
        "a": ["A"],
        "ab_gbuffer": ["A", "B_2", "QX_RENDERER_GBUFFER"],
        "a_coverage": ["A", "QX_RENDERER_ALPHA_COVERAGE_HW"],
        "k30": sorted(k for k, _ in k30),
    }
    with open(os.path.join(out, "hashes.txt"), "w") as f:
        for label, words in lists.items():
            f.write("%s %x\n" % (label, fnv1a64("|".join(sorted(words)))))


if __name__ == "__main__":
    main()
