#!/usr/bin/env python3
"""Fixtures of the board mat and style tests, written under DIR as the asset system finds them:
  board_style_fixtures.py DIR
- the "grass" mat: DIR/cooked/bundles/vorel_terrain/mats/grass.qxa (a TextureBlobAsset naming the
  picture) and DIR/assets/bundles/vorel_terrain/mats/grass.jpg (64 x 32, a JPEG by python3-pil);
- the Realistic "d6" thumbnail: DIR/cooked/tabletop/thumbs/real/d6.qxa and
  DIR/assets/tabletop/thumbs/real/d6.png (16 x 16).
The texture record is laid out field by field with struct (the asset callbacks' layout).
"""
import os
import struct
import sys

from PIL import Image

TEX_FORMAT_BC7 = 5


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def texture_blob(image, fmt, width, height, srgb=1):
    path = image.encode() + b"\0"
    size = (160 + len(path) + 15) & ~15
    header = b"\0QASSET\0" + struct.pack("<QQIII", size, fnv1a32("TextureBlobAsset"), 23, 0, 0)
    header += b"\0" * (56 - len(header))
    ref = struct.pack("<iIIIQ", 160 - 56, len(image), 1, fnv1a32("u8"), 0)
    fields = struct.pack("<8I", fmt, width, height, srgb, 0, 0, 0, 0) + b"\0" * 48
    blob = header + ref + fields + path
    return blob + b"\0" * (size - len(blob))


def put(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1]
    mat = Image.new("RGB", (64, 32))
    mat.putdata([(40 + x * 2, 120 + y * 3, 30 + (x ^ y) % 32) for y in range(32) for x in range(64)])
    os.makedirs(os.path.join(root, "assets/bundles/vorel_terrain/mats"), exist_ok=True)
    mat.save(os.path.join(root, "assets/bundles/vorel_terrain/mats/grass.jpg"), quality=90)
    put(root, "cooked/bundles/vorel_terrain/mats/grass.qxa",
        texture_blob("/bundles/vorel_terrain/mats/grass", TEX_FORMAT_BC7, 64, 32))
    thumb = Image.new("RGBA", (16, 16), (200, 60, 40, 255))
    os.makedirs(os.path.join(root, "assets/tabletop/thumbs/real"), exist_ok=True)
    thumb.save(os.path.join(root, "assets/tabletop/thumbs/real/d6.png"))
    put(root, "cooked/tabletop/thumbs/real/d6.qxa", texture_blob("/tabletop/thumbs/real/d6", TEX_FORMAT_BC7, 16, 16))


if __name__ == "__main__":
    main()
