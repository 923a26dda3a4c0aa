#!/usr/bin/env python3
"""A cooked MaterialBlobAsset for the renderer's material asset tests, written field by field with
struct: test_renderer_material_asset_model.py OUT. Its property values: "color" as a COLOR4 in sRGB
(the shader declares a VEC4), "metallic" as a VEC2 (the shader declares a FLOAT), "smoothness" 0.75,
a property no shader has, a MAT4, "albedo" naming the texture asset
"cooked/t/c.qxa" by path, "normal_map" naming it with the type of a material, and a UINT.
"""
import struct
import sys

FLOAT, VEC2, VEC3, VEC4, MAT4, TEXTURE, COLOR3, COLOR4, RT, UINT = range(10)


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def main():
    props = [
        ("color", COLOR4, struct.pack("<4f", 0.5, 0.25, 1.0, 0.25)),
        ("metallic", VEC2, struct.pack("<2f", 0.5, 0.5)),
        ("smoothness", FLOAT, struct.pack("<f", 0.75)),
        ("nothing_here", FLOAT, struct.pack("<f", 9.0)),
        ("some_matrix", MAT4, b""),
        ("albedo", TEXTURE, ("cooked/t/c.qxa", "TextureBlobAsset")),
        ("normal_map", TEXTURE, ("cooked/t/c.qxa", "MaterialBlobAsset")),
        ("alpha_cutoff_offset", UINT, struct.pack("<I", 7)),
    ]
    root, prop_at = 256, 256
    text_at = prop_at + 36 * len(props)
    texts = bytearray()
    recs = bytearray()
    source = "shaders/std.glsl"

    def string(field, s):
        nonlocal texts
        off = text_at + len(texts) - field
        texts += s.encode() + b"\0"
        return struct.pack("<iI", off, len(s))

    src_ref = string(56, source) + struct.pack("<IIQ", 1, fnv1a32("u8"), 0)
    for i, (name, kind, value) in enumerate(props):
        rec = prop_at + 36 * i
        body = string(rec, name) + struct.pack("<I", kind)
        if kind == TEXTURE:
            path, type_name = value
            body += string(rec + 12, path) + struct.pack("<IIQ", 160, fnv1a32(type_name), 0)
        else:
            body += value + b"\0" * (24 - len(value))
        recs += body
    size = (text_at + len(texts) + 15) & ~15
    header = b"\0QASSET\0" + struct.pack("<QQIII", size, fnv1a32("MaterialBlobAsset"), 23, 0, 0)
    header += b"\0" * (56 - len(header))
    blob = bytearray(header + src_ref + b"\0" * (180 - 80))
    blob += struct.pack("<iIII", prop_at - 180, 36 * len(props), 36, fnv1a32("MaterialPropertyBlob"))
    blob += b"\0" * (root - len(blob))
    blob += recs + texts
    blob += b"\0" * (size - len(blob))
    with open(sys.argv[1], "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
