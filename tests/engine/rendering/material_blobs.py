#!/usr/bin/env python3
"""Writes cooked shader blobs with faults into a folder (little-endian, the cooked layouts):

past_size.qxa    a MaterialShaderBlobAsset of 8 words whose property "tint" (vec4 at word 6) runs past it
many_props.qxa   a MaterialShaderBlobAsset of 65 float properties (p0..p64) in 65 words
many_blocks.qxa  a ShaderVariantBlobAsset with 40 uniform blocks and buffers at bindings 3, 1, 2

With "seeds" as the second argument it writes the fuzz target's seeds instead: u32 n, a variant of
n bytes, a material shader.
"""
import os
import struct
import sys


def fnv1a32(s):
    h = 0x811C9DC5
    for b in s.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def header(type_name, size):
    # magic, asset size, root type hash, version 23, flags, layout hash, then zero padding to 56 bytes
    return struct.pack("<8sQQIII", b"\0QASSET\0", size, fnv1a32(type_name), 23, 0, 0).ljust(56, b"\0")


def material_shader(words, props):
    """props: (name, type, offset, array_count)"""
    root = 80
    elems = b""
    names = []
    for i, (name, ptype, offset, count) in enumerate(props):
        names.append(name)
    table_at = root
    strings_at = table_at + 20 * len(props)
    strings = b""
    for i, (name, ptype, offset, count) in enumerate(props):
        text_at = strings_at + len(strings)
        strings += name.encode() + b"\0"
        field_at = table_at + 20 * i
        elems += struct.pack("<iIBBHBBHBBH", text_at - field_at, len(name), ptype, 0, offset, 0, 0, count, 0, 0, 0)
    total = strings_at + len(strings)
    out = header("MaterialShaderBlobAsset", total)
    out += struct.pack("<I", words)
    out += struct.pack("<iIII", table_at - 60, 20 * len(props), 20, fnv1a32("MaterialShaderPropertyBlob"))
    out += b"\0" * 4
    assert len(out) == 80
    return out + elems + strings


def variant_with_blocks(block_count):
    root = 280
    blocks = b"".join(struct.pack("<IIIII", 3, 16, i, 0, fnv1a32("block%d" % i)) for i in range(block_count))
    buffers = b"".join(struct.pack("<IIIII", 2, b, 1, 4, fnv1a32("buf%d" % b)) for b in (3, 1, 2))
    blocks_at = root
    buffers_at = blocks_at + len(blocks)
    names_at = buffers_at + len(buffers)
    texts_at = names_at + 3 * 8
    texts = b""
    name_table = b""
    for i, b in enumerate((3, 1, 2)):
        t = "buf%d" % b
        name_table += struct.pack("<iI", texts_at + len(texts) - (names_at + 8 * i), len(t))
        texts += t.encode() + b"\0"
    total = texts_at + len(texts)
    v = bytearray(280)
    v[0:56] = header("ShaderVariantBlobAsset", total)

    def ptr(field, at, size, elem, type_name):
        struct.pack_into("<iIII", v, field, at - field if size else 0, size, elem, fnv1a32(type_name))

    ptr(104, blocks_at, len(blocks), 20, "GpuUniformBlockDesc")
    ptr(120, buffers_at, len(buffers), 20, "GpuStructuredBufferDesc")
    ptr(260, names_at, len(name_table), 8, "StringBlob")
    return bytes(v) + blocks + buffers + name_table + texts


def seeds(folder):
    shaders = [
        material_shader(17, [("color", 3, 0, 0), ("metallic", 0, 4, 0), ("albedo", 5, 11, 0), ("u", 9, 12, 0), ("arr", 5, 13, 3)]),
        material_shader(8, [("base", 0, 0, 0), ("tint", 3, 6, 0), ("last", 0, 7, 0)]),
        material_shader(0, []),
    ]
    variants = [variant_with_blocks(2), variant_with_blocks(40), variant_with_blocks(0)]
    n = 0
    for v in variants:
        for sh in shaders:
            with open(os.path.join(folder, "seed_%02d" % n), "wb") as f:
                f.write(struct.pack("<I", len(v)) + v + sh)
            n += 1


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    if len(sys.argv) > 2 and sys.argv[2] == "seeds":
        seeds(folder)
        return
    with open(os.path.join(folder, "past_size.qxa"), "wb") as f:
        f.write(material_shader(8, [("base", 0, 0, 0), ("tint", 3, 6, 0), ("last", 0, 7, 0)]))
    with open(os.path.join(folder, "many_props.qxa"), "wb") as f:
        f.write(material_shader(65, [("p%d" % i, 0, i, 0) for i in range(65)]))
    with open(os.path.join(folder, "many_blocks.qxa"), "wb") as f:
        f.write(variant_with_blocks(40))


main()
