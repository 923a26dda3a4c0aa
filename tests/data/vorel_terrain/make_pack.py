#!/usr/bin/python3
"""Writes the tiny VOREL Terrain pack the terrain tests read: manifest.json, catalog.json, three GLB
models (a hex tile, a tree of two boxes, a two-hex plain) and four small PNG images.

Run from this folder: /usr/bin/python3 make_pack.py  (standard library only)."""
import json
import math
import struct
import zlib


def png(path, w, h, rgba):
    rows = b"".join(b"\0" + b"".join(bytes(rgba(x, y)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def glb(path, positions, triangles):
    pos = b"".join(struct.pack("<3f", *p) for p in positions)
    idx = b"".join(struct.pack("<3H", *t) for t in triangles)
    idx += b"\0" * (-len(idx) % 4)
    lo = [min(p[i] for p in positions) for i in range(3)]
    hi = [max(p[i] for p in positions) for i in range(3)]
    doc = {
        "asset": {"version": "2.0", "generator": "make_pack.py"},
        "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "buffers": [{"byteLength": len(pos) + len(idx)}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(pos), "target": 34962},
                        {"buffer": 0, "byteOffset": len(pos), "byteLength": 6 * len(triangles), "target": 34963}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": len(positions), "type": "VEC3",
                       "min": lo, "max": hi},
                      {"bufferView": 1, "componentType": 5123, "count": 3 * len(triangles), "type": "SCALAR"}],
    }
    text = json.dumps(doc, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    body = pos + idx
    out = struct.pack("<III", 0x46546C67, 2, 12 + 8 + len(text) + 8 + len(body))
    out += struct.pack("<II", len(text), 0x4E4F534A) + text + struct.pack("<II", len(body), 0x004E4942) + body
    with open(path, "wb") as f:
        f.write(out)


def prism(radius, height, cx=0.0, cz=0.0, base=0):
    """A hex prism with its corners at 30 + k x 60 degrees: 12 points, 20 triangles."""
    pts = [(cx + radius * math.cos(math.radians(30 + 60 * k)), y, cz + radius * math.sin(math.radians(30 + 60 * k)))
           for y in (0.0, height) for k in range(6)]
    tris = []
    for k in range(6):
        a, b = k, (k + 1) % 6
        tris += [(base + a, base + b, base + 6 + b), (base + a, base + 6 + b, base + 6 + a)]
    tris += [(base, base + 1 + k, base + 2 + k) for k in range(4)]
    tris += [(base + 6, base + 8 + k, base + 7 + k) for k in range(4)]
    return pts, tris


def box(lo, hi, base=0):
    pts = [(hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]) for i in range(8)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    tris = []
    for a, b, c, d in quads:
        tris += [(base + a, base + b, base + c), (base + a, base + c, base + d)]
    return pts, tris


def main():
    pts, tris = prism(0.02194, 0.0126)
    glb("hex_tile.glb", pts, tris)
    trunk = box((-0.004, 0.0, -0.004), (0.004, 0.03, 0.004))
    crown = box((-0.021, 0.03, -0.022), (0.021, 0.072, 0.022), 8)
    glb("oak.glb", trunk[0] + crown[0], trunk[1] + crown[1])
    cell = 0.04388
    a = prism(0.02194, 0.0126)
    b = prism(0.02194, 0.0126, cell * 0.8660254, 0.0, 12)
    glb("plain_two.glb", a[0] + b[0], a[1] + b[1])
    png("grass.png", 4, 4, lambda x, y: (60 + 20 * x, 160, 50 + 10 * y, 255))
    png("moss.png", 4, 4, lambda x, y: (40, 110 + 10 * x, 60, 255))
    png("thumb_desert.png", 2, 2, lambda x, y: (220, 190, 120, 255))
    png("thumb_forest.png", 2, 2, lambda x, y: (30, 120, 40, 255))
    with open("manifest.json", "w") as f:
        json.dump({"name": "VOREL Test Pack", "version": "1.2"}, f, indent=1)
    catalog = {
        "items": [
            {"id": "grass-hex", "name": "Grass Hex", "biome": "Desert", "baseMesh": "Single-Hex",
             "mesh": "hex_tile.glb", "texture": "grass.png", "thumbnail": "thumb_desert.png"},
            {"id": "moss-hex", "name": "Moss Hex", "biome": "Fantasy Forest", "baseMesh": "Single-Hex",
             "mesh": "hex_tile.glb", "texture": "moss.png", "thumbnail": "thumb_forest.png"},
            {"id": "oak", "name": "Oak", "biome": "Fantasy Forest", "baseMesh": "Oak-Tree", "mesh": "oak.glb"},
            {"id": "plain-two", "name": "Plain Two", "biome": "Highlands", "baseMesh": "Plain-Two",
             "mesh": "plain_two.glb", "footprintHexCount": 2},
        ],
        "footprints": {"plain_two.glb": [[0, 0], [1, 0]]},
    }
    with open("catalog.json", "w") as f:
        json.dump(catalog, f, indent=1)


if __name__ == "__main__":
    main()
