#!/usr/bin/python3
"""Writes the game's VOREL Terrain pack: the six tile bases as GLB models ("Single-Hex",
"Liquid-Tile", "15-Hex", "24-Hex", "Oak-Tree", "Pine-Tree"), a texture atlas painted for each
catalogue item's biome, a thumbnail of each item seen from above, manifest.json, catalog.json (with
the footprints of the tiles of several hexes), the demo table.json and the board mats' pictures
(mats/, seamless, with a small copy of each). Thumbnails and mats are also
given their cooked texture records, so that the asset system finds them beside the program.

  make_vorel_pack.py PACK_FOLDER [COOKED_FOLDER]

PACK_FOLDER receives the pack (the program reads it as assets/bundles/vorel_terrain); COOKED_FOLDER,
when given, receives the texture records of the thumbnails and mats (the program's
cooked/bundles/vorel_terrain).
The models are cooked afterwards by model_cook. Standard library only; every picture is drawn here
and the output is the same on every run.

Every model stands on y = 0 with its origin on the centre of a hex cell of the pack's grid (cell
size 0.04388 m corner to corner, pointy rows along z). The atlas layout is shared by all bases:
upward faces are mapped from above into u 0.02..0.98, v 0.02..0.78; side faces lie in the strip
v 0.82..0.98 (top edge first); downward faces in one corner of that strip. The atlas rows are
written bottom row first in v (image row 0 holds v = 1), as the pack's textures are flipped once
more when they are loaded."""
import json
import math
import os
import struct
import sys
import zlib

CELL = 0.04388                 # corner to corner
R_CELL = CELL / 2              # corner radius
W_CELL = CELL * 0.8660254      # centre-to-centre spacing along a row
Z_ROW = CELL * 0.75            # row spacing
YAW_HEX = -0.16057029          # the single tiles' base turn (the catalogue's dimension table)

# ----------------------------------------------------------------------------------------------
# Files


def png_bytes(w, h, rows):
    """rows: list of bytearrays of w * 4 bytes (RGBA)."""
    raw = b"".join(b"\0" + bytes(r) for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def texture_record(image, width, height):
    """A cooked TextureBlobAsset naming a picture that is read as it is ("<image>.png" under the
    assets folder): the blob header, the image reference and the texture fields."""
    fmt_bc7 = 5   # a block format: the loader then looks for the picture file itself
    path = image.encode() + b"\0"
    size = (160 + len(path) + 15) & ~15
    header = b"\0QASSET\0" + struct.pack("<QQIII", size, fnv1a32("TextureBlobAsset"), 23, 0, 0)
    header += b"\0" * (56 - len(header))
    ref = struct.pack("<iIIIQ", 160 - 56, len(image), 1, fnv1a32("u8"), 0)
    fields = struct.pack("<8I", fmt_bc7, width, height, 1, 0, 0, 0, 0) + b"\0" * 48
    blob = header + ref + fields + path
    return blob + b"\0" * (size - len(blob))


def glb_bytes(triangles, name):
    """triangles: list of ((p, n, uv), (p, n, uv), (p, n, uv)). One primitive, flat vertices."""
    pos, nrm, uvs = bytearray(), bytearray(), bytearray()
    lo, hi = [1e9] * 3, [-1e9] * 3
    count = 0
    for tri in triangles:
        for p, n, uv in tri:
            pos += struct.pack("<3f", *p)
            nrm += struct.pack("<3f", *n)
            uvs += struct.pack("<2f", *uv)
            for i in range(3):
                lo[i], hi[i] = min(lo[i], p[i]), max(hi[i], p[i])
            count += 1
    idx = bytearray(b"".join(struct.pack("<H", i) for i in range(count)))
    idx += b"\0" * (-len(idx) % 4)
    body = bytes(pos + nrm + uvs + idx)
    o_n, o_uv, o_i = len(pos), len(pos) + len(nrm), len(pos) + len(nrm) + len(uvs)
    doc = {
        "asset": {"version": "2.0", "generator": "make_vorel_pack.py"},
        "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0, "name": name}],
        "materials": [{"name": name, "pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 1], "metallicFactor": 0,
                                                              "roughnessFactor": 0.82}}],
        "meshes": [{"name": name, "primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2},
                                                  "indices": 3, "material": 0}]}],
        "buffers": [{"byteLength": len(body)}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(pos), "target": 34962},
                        {"buffer": 0, "byteOffset": o_n, "byteLength": len(nrm), "target": 34962},
                        {"buffer": 0, "byteOffset": o_uv, "byteLength": len(uvs), "target": 34962},
                        {"buffer": 0, "byteOffset": o_i, "byteLength": 2 * count, "target": 34963}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": count, "type": "VEC3", "min": lo, "max": hi},
                      {"bufferView": 1, "componentType": 5126, "count": count, "type": "VEC3"},
                      {"bufferView": 2, "componentType": 5126, "count": count, "type": "VEC2"},
                      {"bufferView": 3, "componentType": 5123, "count": count, "type": "SCALAR"}],
    }
    text = json.dumps(doc, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    out = struct.pack("<III", 0x46546C67, 2, 12 + 8 + len(text) + 8 + len(body))
    return out + struct.pack("<II", len(text), 0x4E4F534A) + text + struct.pack("<II", len(body), 0x004E4942) + body


# ----------------------------------------------------------------------------------------------
# Geometry


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(v):
    n = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) or 1.0
    return (v[0] / n, v[1] / n, v[2] / n)


class Mesh:
    def __init__(self):
        self.tris = []

    def tri(self, a, b, c, outward, uva, uvb, uvc):
        """A flat triangle wound so that its normal points along `outward`."""
        n = unit(cross(sub(b, a), sub(c, a)))
        if n[0] * outward[0] + n[1] * outward[1] + n[2] * outward[2] < 0:
            b, c, uvb, uvc = c, b, uvc, uvb
            n = (-n[0], -n[1], -n[2])
        self.tris.append(((a, n, uva), (b, n, uvb), (c, n, uvc)))


class TopMap:
    """Upward faces seen from above, a box of the model's extent mapped into the top region."""

    def __init__(self, x0, x1, z0, z1):
        self.x0, self.z0 = x0, z0
        self.sx, self.sz = 0.96 / (x1 - x0), 0.76 / (z1 - z0)

    def __call__(self, p):
        return (0.02 + (p[0] - self.x0) * self.sx, 0.02 + (p[2] - self.z0) * self.sz)


BOTTOM_UV = (0.01, 0.99)


def side_uv(fraction, y, height):
    return (0.02 + 0.96 * fraction, 0.82 + 0.16 * (1.0 - y / height))


def hex_corners(cx, cz, radius, offset):
    return [(cx + radius * math.cos(offset + math.radians(30 + 60 * k)), cz + radius * math.sin(offset + math.radians(30 + 60 * k)))
            for k in range(6)]


def add_hex_prism(mesh, cx, cz, radius, height, offset, top_map):
    corners = hex_corners(cx, cz, radius, offset)
    centre_top, centre_bottom = (cx, height, cz), (cx, 0.0, cz)
    for k in range(6):
        (ax, az), (bx, bz) = corners[k], corners[(k + 1) % 6]
        a_t, b_t, a_b, b_b = (ax, height, az), (bx, height, bz), (ax, 0.0, az), (bx, 0.0, bz)
        mesh.tri(centre_top, a_t, b_t, (0, 1, 0), top_map(centre_top), top_map(a_t), top_map(b_t))
        mesh.tri(centre_bottom, a_b, b_b, (0, -1, 0), BOTTOM_UV, BOTTOM_UV, BOTTOM_UV)
        out = ((ax + bx) * 0.5 - cx, 0.0, (az + bz) * 0.5 - cz)
        f0, f1 = k / 6.0, (k + 1) / 6.0
        mesh.tri(a_t, b_t, b_b, out, side_uv(f0, height, height), side_uv(f1, height, height), side_uv(f1, 0, height))
        mesh.tri(a_t, b_b, a_b, out, side_uv(f0, height, height), side_uv(f1, 0, height), side_uv(f0, 0, height))


def cell_centre(q, r):
    return ((q + r / 2.0) * W_CELL, r * Z_ROW)


def hex_tile(height):
    mesh = Mesh()
    radius = R_CELL
    add_hex_prism(mesh, 0.0, 0.0, radius, height, YAW_HEX, TopMap(-radius, radius, -radius, radius))
    return mesh


def multi_tile(cells, height):
    centres = [cell_centre(q, r) for q, r in cells]
    x0 = min(x for x, _ in centres) - W_CELL / 2
    x1 = max(x for x, _ in centres) + W_CELL / 2
    z0 = min(z for _, z in centres) - R_CELL
    z1 = max(z for _, z in centres) + R_CELL
    top = TopMap(x0, x1, z0, z1)
    mesh = Mesh()
    for cx, cz in centres:
        add_hex_prism(mesh, cx, cz, R_CELL, height, 0.0, top)
    return mesh


def add_cylinder(mesh, radius, y0, y1, segments):
    for k in range(segments):
        a0, a1 = 2 * math.pi * k / segments, 2 * math.pi * (k + 1) / segments
        p = [(radius * math.cos(a), radius * math.sin(a)) for a in (a0, a1)]
        out = (math.cos((a0 + a1) / 2), 0.0, math.sin((a0 + a1) / 2))
        t0, t1 = (p[0][0], y1, p[0][1]), (p[1][0], y1, p[1][1])
        b0, b1 = (p[0][0], y0, p[0][1]), (p[1][0], y0, p[1][1])
        f0, f1 = k / segments, (k + 1) / segments
        uv = lambda f, y: (0.02 + 0.96 * f, 0.82 + 0.16 * (y1 - y) / (y1 - y0))
        mesh.tri(t0, t1, b1, out, uv(f0, y1), uv(f1, y1), uv(f1, y0))
        mesh.tri(t0, b1, b0, out, uv(f0, y1), uv(f1, y0), uv(f0, y0))


def crown_uv(p, y0, y1):
    a = math.atan2(p[2], p[0]) % (2 * math.pi)
    return (0.02 + 0.96 * a / (2 * math.pi), 0.02 + 0.76 * (y1 - p[1]) / (y1 - y0))


def add_blob(mesh, centre, rx, ry, rz, segments, rings, wobble):
    """A faceted ellipsoid (latitude rings), slightly uneven so the crown reads as foliage."""
    y0, y1 = centre[1] - ry, centre[1] + ry

    def point(i, k):
        lat = math.pi * i / rings - math.pi / 2
        lon = 2 * math.pi * (k % segments) / segments
        s = 1.0 + (wobble * math.sin(3.1 * k + 1.7 * i) if 0 < i < rings else 0.0)
        return (centre[0] + rx * s * math.cos(lat) * math.cos(lon), centre[1] + ry * math.sin(lat),
                centre[2] + rz * s * math.cos(lat) * math.sin(lon))

    for i in range(rings):
        for k in range(segments):
            a, b, c, d = point(i, k), point(i, k + 1), point(i + 1, k + 1), point(i + 1, k)
            mid = unit(sub(((a[0] + c[0]) / 2, (a[1] + c[1]) / 2, (a[2] + c[2]) / 2), centre))
            uv = lambda p: crown_uv((p[0] - centre[0], p[1], p[2] - centre[2]), y0, y1)
            if i > 0:
                mesh.tri(a, b, c, mid, uv(a), uv(b), uv(c))
            if i < rings - 1:
                mesh.tri(a, c, d, mid, uv(a), uv(c), uv(d))


def add_cone(mesh, radius, y0, y1, segments, twist):
    apex = (0.0, y1, 0.0)
    centre = (0.0, y0, 0.0)
    for k in range(segments):
        a0 = twist + 2 * math.pi * k / segments
        a1 = twist + 2 * math.pi * (k + 1) / segments
        p0 = (radius * math.cos(a0), y0, radius * math.sin(a0))
        p1 = (radius * math.cos(a1), y0, radius * math.sin(a1))
        out = (math.cos((a0 + a1) / 2), radius / (y1 - y0), math.sin((a0 + a1) / 2))
        uv = lambda p: crown_uv(p, 0.0, 0.0797) if p is not apex else ((0.02 + 0.96 * ((k + 0.5) / segments)), 0.03)
        mesh.tri(apex, p0, p1, out, uv(apex), uv(p0), uv(p1))
        mesh.tri(centre, p0, p1, (0, -1, 0), BOTTOM_UV, BOTTOM_UV, BOTTOM_UV)


def oak_tree():
    mesh = Mesh()
    add_cylinder(mesh, 0.0042, 0.0, 0.034, 7)
    add_blob(mesh, (0.0, 0.051, 0.0), 0.0205, 0.021, 0.0205, 10, 6, 0.07)
    add_blob(mesh, (0.008, 0.041, 0.006), 0.011, 0.010, 0.011, 8, 4, 0.05)
    add_blob(mesh, (-0.009, 0.043, -0.005), 0.010, 0.009, 0.010, 8, 4, 0.05)
    return mesh


def pine_tree():
    mesh = Mesh()
    add_cylinder(mesh, 0.003, 0.0, 0.018, 6)
    add_cone(mesh, 0.0182, 0.012, 0.046, 9, 0.0)
    add_cone(mesh, 0.0142, 0.030, 0.064, 9, 0.35)
    add_cone(mesh, 0.0098, 0.049, 0.0797, 9, 0.7)
    return mesh


# The tiles of several hexes: axial cells relative to the model's origin cell.
CELLS_15 = [(q, 0) for q in range(-2, 3)] + [(q, -1) for q in range(-1, 4)] + [(q, 1) for q in range(-3, 2)]
CELLS_24 = ([(q, 0) for q in range(-3, 3)] + [(q, -1) for q in range(-2, 3)] + [(q, 1) for q in range(-3, 2)] +
            [(q, -2) for q in range(-1, 3)] + [(q, 2) for q in range(-3, 1)])

# ----------------------------------------------------------------------------------------------
# Painting


def hash2(x, y, seed):
    h = (x * 374761393 + y * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((h ^ (h >> 16)) & 0xFFFF) / 65535.0


def value_noise(x, y, seed):
    xi, yi = math.floor(x), math.floor(y)
    fx, fy = x - xi, y - yi
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a, b = hash2(xi, yi, seed), hash2(xi + 1, yi, seed)
    c, d = hash2(xi, yi + 1, seed), hash2(xi + 1, yi + 1, seed)
    return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy


def fbm(x, y, seed, octaves=3):
    total, amp, norm = 0.0, 1.0, 0.0
    for o in range(octaves):
        total += amp * value_noise(x, y, seed + o * 17)
        norm += amp
        x, y, amp = x * 2.03, y * 2.03, amp * 0.5
    return total / norm


def mix(a, b, t):
    t = 0.0 if t < 0 else 1.0 if t > 1 else t
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def shade(c, k):
    return tuple(c[i] * k for i in range(3))


def top_desert(u, v):
    n = fbm(u * 6, v * 6, 11)
    dune = 0.5 + 0.5 * math.sin((u * 1.3 + v) * 22 + n * 5)
    c = mix((206, 170, 112), (236, 208, 150), dune * 0.8 + n * 0.2)
    if hash2(int(u * 90), int(v * 90), 5) > 0.985:
        c = (150, 120, 80)
    return c


def top_highlands(u, v):
    n = fbm(u * 7, v * 7, 21)
    grass = mix((74, 112, 52), (118, 146, 70), fbm(u * 20, v * 20, 22))
    rock = mix((118, 114, 106), (158, 154, 146), fbm(u * 24, v * 24, 23))
    return mix(grass, rock, (n - 0.52) * 7)


PIXEL_PALETTE = [(64, 168, 72), (92, 196, 84), (48, 136, 64), (120, 200, 96), (72, 180, 120)]


def top_8bit(u, v):
    cx, cy = int(u * 16), int(v * 16)
    if hash2(cx, cy, 31) > 0.9:
        return (232, 208, 80) if hash2(cx, cy, 32) > 0.5 else (200, 80, 64)
    return PIXEL_PALETTE[int(hash2(cx, cy, 33) * len(PIXEL_PALETTE)) % len(PIXEL_PALETTE)]


def top_forest(u, v):
    n = fbm(u * 9, v * 9, 41)
    c = mix((34, 84, 48), (70, 130, 60), n)
    fx, fy = u * 40, v * 40
    ix, iy = int(fx), int(fy)
    if hash2(ix, iy, 42) > 0.93 and (fx - ix - 0.5) ** 2 + (fy - iy - 0.5) ** 2 < 0.12:
        c = (196, 120, 220) if hash2(ix, iy, 43) > 0.5 else (240, 236, 150)
    return c


def top_tundra(u, v):
    n = fbm(u * 8, v * 8, 51)
    c = mix((206, 218, 232), (246, 250, 255), n)
    crack = abs(fbm(u * 5, v * 5, 52) - 0.5)
    if crack < 0.018:
        c = (150, 182, 210)
    return c


def top_mud(u, v):
    n = fbm(u * 8, v * 8, 61)
    c = mix((74, 54, 38), (120, 92, 62), n)
    if fbm(u * 4, v * 4, 62) < 0.36:
        c = mix((60, 58, 50), (84, 82, 72), fbm(u * 30, v * 30, 63))
    ruts = 0.5 + 0.5 * math.sin(u * 60 + fbm(u * 3, v * 3, 64) * 6)
    return shade(c, 0.9 + 0.1 * ruts)


def top_common(u, v):
    n = fbm(u * 10, v * 10, 71)
    c = mix((82, 134, 60), (128, 172, 84), n)
    if fbm(u * 5, v * 5, 72) > 0.68:
        c = mix(c, (150, 126, 90), 0.6)
    return c


def top_water(u, v):
    n = fbm(u * 6, v * 6, 81)
    wave = 0.5 + 0.5 * math.sin((u + n * 0.3) * 40)
    return mix((30, 86, 150), (70, 150, 200), 0.3 * n + 0.35 * wave)


def top_lava(u, v):
    n = fbm(u * 7, v * 7, 91)
    hot = mix((140, 30, 10), (255, 160, 40), n * 1.4 - 0.2)
    crust = fbm(u * 14, v * 14, 92)
    return mix(hot, (44, 30, 26), (crust - 0.55) * 6)


def top_swamp(u, v):
    n = fbm(u * 8, v * 8, 101)
    c = mix((52, 70, 40), (92, 104, 56), n)
    if hash2(int(u * 30), int(v * 30), 102) > 0.94:
        c = (70, 120, 50)
    return c


def top_ice(u, v):
    n = fbm(u * 6, v * 6, 111)
    c = mix((150, 200, 226), (210, 236, 250), n)
    if abs(fbm(u * 4, v * 4, 112) - 0.5) < 0.015:
        c = (245, 250, 255)
    return c


def foliage(base, light, seed):
    def paint(u, v):
        n = fbm(u * 14, v * 10, seed)
        return shade(mix(base, light, n), 0.8 + 0.25 * (1 - v))
    return paint


def snowy_pine(u, v):
    c = foliage((26, 70, 46), (52, 110, 64), 121)(u, v)
    if fbm(u * 12, v * 12, 122) > 0.58:
        c = (236, 242, 248)
    return c


def side_earth(dark, light):
    def paint(u, v):
        t = (v - 0.82) / 0.16
        band = 0.5 + 0.5 * math.sin(t * 18 + fbm(u * 8, t * 2, 131) * 4)
        return shade(mix(dark, light, band * 0.6 + 0.2 * fbm(u * 30, t * 6, 132)), 1.0 - 0.25 * t)
    return paint


def bark(u, v):
    return mix((70, 48, 30), (110, 80, 52), fbm(u * 40, v * 6, 141))


def paint_atlas(size, top, side):
    """The atlas, image rows top to bottom; row y holds v = 1 - (y + 0.5) / size."""
    rows = []
    for y in range(size):
        v = 1.0 - (y + 0.5) / size
        row = bytearray(size * 4)
        for x in range(size):
            u = (x + 0.5) / size
            c = top(u, v) if v < 0.8 else side(u, v)
            row[x * 4:x * 4 + 4] = bytes((max(0, min(255, int(c[0] + 0.5))), max(0, min(255, int(c[1] + 0.5))),
                                          max(0, min(255, int(c[2] + 0.5))), 255))
        rows.append(row)
    return rows


def sample(rows, size, u, v):
    x = min(size - 1, max(0, int(u * size)))
    y = min(size - 1, max(0, int((1.0 - v) * size)))
    return rows[y][x * 4:x * 4 + 3]


def point_in_hex(px, pz, cx, cz, radius, offset):
    corners = hex_corners(cx, cz, radius, offset)
    inside = True
    for k in range(6):
        (ax, az), (bx, bz) = corners[k], corners[(k + 1) % 6]
        if (bx - ax) * (pz - az) - (bz - az) * (px - ax) < 0:
            inside = False
            break
    return inside


def thumbnail(kind, rows, size, cells=None):
    """A 64 x 64 picture of the item seen from above: the tile's top faces with its atlas, or the
    tree's crown; transparent around it."""
    n = 64
    out = [bytearray(n * 4) for _ in range(n)]
    if kind == "tree":
        for y in range(n):
            for x in range(n):
                dx, dz = (x + 0.5) / n - 0.5, (y + 0.5) / n - 0.5
                d = math.sqrt(dx * dx + dz * dz)
                if d < 0.42:
                    a = math.atan2(dz, dx) % (2 * math.pi)
                    c = sample(rows, size, 0.02 + 0.96 * a / (2 * math.pi), 0.02 + 0.76 * (d / 0.42) * 0.5)
                    k = 1.1 - 0.5 * d
                    out[y][x * 4:x * 4 + 4] = bytes((min(255, int(c[0] * k)), min(255, int(c[1] * k)), min(255, int(c[2] * k)), 255))
        return out
    centres = [cell_centre(q, r) for q, r in (cells or [(0, 0)])]
    offset = YAW_HEX if not cells else 0.0
    x0 = min(x for x, _ in centres) - W_CELL / 2
    x1 = max(x for x, _ in centres) + W_CELL / 2
    z0 = min(z for _, z in centres) - R_CELL
    z1 = max(z for _, z in centres) + R_CELL
    span = max(x1 - x0, z1 - z0) * 1.04
    mx, mz = (x0 + x1) / 2, (z0 + z1) / 2
    top = TopMap(x0, x1, z0, z1)
    for y in range(n):
        for x in range(n):
            px, pz = mx + ((x + 0.5) / n - 0.5) * span, mz + ((y + 0.5) / n - 0.5) * span
            if any(point_in_hex(px, pz, cx, cz, R_CELL * 0.97, offset) for cx, cz in centres):
                u, v = top((px, 0.0, pz))
                c = sample(rows, size, u, v)
                out[y][x * 4:x * 4 + 4] = bytes((c[0], c[1], c[2], 255))
    return out


# ----------------------------------------------------------------------------------------------
# The pack

EARTH = side_earth((92, 66, 44), (140, 104, 70))
SAND = side_earth((170, 132, 86), (206, 168, 112))
ROCK = side_earth((90, 88, 84), (130, 126, 118))
ICE_SIDE = side_earth((140, 170, 196), (200, 220, 236))
MUD_SIDE = side_earth((60, 44, 32), (96, 72, 50))
PIXEL_SIDE = lambda u, v: (120, 84, 48) if (int(u * 32) + int((v - 0.82) * 100)) % 2 else (100, 68, 40)

# id, name, biome, base, atlas painter (top, side), atlas size
ITEMS = [
    ("hex-desert", "Desert Sand", "Desert", "Single-Hex", top_desert, SAND, 128),
    ("hex-highlands", "Highland Grass", "Highlands", "Single-Hex", top_highlands, ROCK, 128),
    ("hex-8bit", "Pixel Meadow", "8-Bit", "Single-Hex", top_8bit, PIXEL_SIDE, 128),
    ("hex-forest", "Forest Floor", "Fantasy Forest", "Single-Hex", top_forest, EARTH, 128),
    ("hex-tundra", "Tundra Snow", "Frozen Tundra", "Single-Hex", top_tundra, ICE_SIDE, 128),
    ("hex-mud", "Battlefield Mud", "Muddy Battlefield", "Single-Hex", top_mud, MUD_SIDE, 128),
    ("hex-meadow", "Meadow", "Common", "Single-Hex", top_common, EARTH, 128),
    ("liquid-water", "Water", "Common", "Liquid-Tile", top_water, EARTH, 64),
    ("liquid-lava", "Lava", "Highlands", "Liquid-Tile", top_lava, ROCK, 64),
    ("liquid-swamp", "Swamp Water", "Muddy Battlefield", "Liquid-Tile", top_swamp, MUD_SIDE, 64),
    ("liquid-ice", "Frozen Pond", "Frozen Tundra", "Liquid-Tile", top_ice, ICE_SIDE, 64),
    ("plain15-desert", "Desert Dunes", "Desert", "15-Hex", top_desert, SAND, 192),
    ("plain15-forest", "Forest Glade", "Fantasy Forest", "15-Hex", top_forest, EARTH, 192),
    ("plain15-highlands", "Highland Plateau", "Highlands", "15-Hex", top_highlands, ROCK, 192),
    ("plain24-meadow", "Meadow Field", "Common", "24-Hex", top_common, EARTH, 192),
    ("plain24-tundra", "Snow Field", "Frozen Tundra", "24-Hex", top_tundra, ICE_SIDE, 192),
    ("plain24-mud", "No Man's Land", "Muddy Battlefield", "24-Hex", top_mud, MUD_SIDE, 192),
    ("oak-green", "Oak", "Fantasy Forest", "Oak-Tree", foliage((46, 104, 40), (104, 160, 64), 151), bark, 64),
    ("oak-autumn", "Autumn Oak", "Common", "Oak-Tree", foliage((150, 70, 24), (226, 150, 48), 152), bark, 64),
    ("pine-green", "Pine", "Highlands", "Pine-Tree", foliage((22, 64, 40), (48, 104, 60), 153), bark, 64),
    ("pine-snow", "Snowy Pine", "Frozen Tundra", "Pine-Tree", snowy_pine, bark, 64),
]

# ----------------------------------------------------------------------------------------------
# Board mats: one picture per preset key, repeated over the board at the chosen tile size, so each
# is painted seamless (noise on a lattice that wraps), and a small copy for the settings panel.

MAT_SIZE, MAT_THUMB = 128, 32


def wrap_noise(u, v, cells, seed):
    """Value noise on a lattice of cells x cells that wraps at u, v = 1."""
    x, y = u * cells, v * cells
    xi, yi = int(math.floor(x)), int(math.floor(y))
    fx, fy = x - xi, y - yi
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    x0, x1, y0, y1 = xi % cells, (xi + 1) % cells, yi % cells, (yi + 1) % cells
    a, b = hash2(x0, y0, seed), hash2(x1, y0, seed)
    c, d = hash2(x0, y1, seed), hash2(x1, y1, seed)
    return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy


def wrap_fbm(u, v, cells, seed, octaves=3):
    total, amp, norm = 0.0, 1.0, 0.0
    for o in range(octaves):
        total += amp * wrap_noise(u, v, cells << o, seed + o * 17)
        norm += amp
        amp *= 0.5
    return total / norm


def mat_water(u, v):
    n = wrap_fbm(u, v, 4, 201)
    wave = 0.5 + 0.5 * math.sin(2 * math.pi * (3 * u + 2 * v) + n * 5)
    return mix((22, 70, 128), (96, 164, 206), 0.35 * n + 0.45 * wave)


def mat_dunes(u, v):
    n = wrap_fbm(u, v, 4, 211)
    ripple = 0.5 + 0.5 * math.sin(2 * math.pi * (5 * u + 3 * v) + n * 6)
    return mix((196, 158, 100), (240, 212, 156), 0.7 * ripple + 0.3 * n)


def mat_grass(u, v):
    c = mix((60, 108, 44), (122, 164, 72), wrap_fbm(u, v, 8, 221))
    if wrap_noise(u, v, 32, 222) > 0.8:
        c = shade(c, 1.18)
    return c


def mat_magma(u, v):
    crust = wrap_fbm(u, v, 4, 231)
    glow = mix((160, 36, 10), (255, 176, 52), wrap_fbm(u, v, 8, 232))
    return mix(glow, (40, 28, 26), (abs(crust - 0.5) - 0.04) * 14)


def mat_koi(u, v):
    c = mix((24, 96, 104), (70, 150, 140), wrap_fbm(u, v, 4, 241))
    ix, iy = int(u * 4), int(v * 4)
    fx, fy = u * 4 - ix - 0.5, v * 4 - iy - 0.5
    if hash2(ix, iy, 242) > 0.5 and (fx * 1.6) ** 2 + fy ** 2 < 0.05:
        c = (240, 120, 40) if hash2(ix, iy, 243) > 0.4 else (246, 240, 230)
    return c


def mat_forest(u, v):
    c = mix((62, 44, 26), (112, 82, 48), wrap_fbm(u, v, 8, 251))
    leaf = wrap_noise(u, v, 24, 252)
    if leaf > 0.72:
        c = mix(c, (150, 96, 36), (leaf - 0.72) * 4)
    elif leaf < 0.2:
        c = mix(c, (58, 92, 40), (0.2 - leaf) * 4)
    return c


def mat_ice(u, v):
    c = mix((150, 198, 224), (214, 238, 250), wrap_fbm(u, v, 4, 261))
    if abs(wrap_fbm(u, v, 4, 262, 2) - 0.5) < 0.02:
        c = (246, 250, 255)
    return c


def mat_snow(u, v):
    return mix((214, 224, 236), (252, 252, 255), wrap_fbm(u, v, 8, 271))


def mat_pixel(u, v):
    cx, cy = int(u * 16), int(v * 16)
    n = hash2(cx, cy, 281)
    if n > 0.92:
        return (220, 240, 255)
    return (40, 96, 200) if n > 0.45 else (56, 120, 224)


def mat_plague(u, v):
    c = mix((58, 72, 34), (104, 120, 52), wrap_fbm(u, v, 4, 291))
    if wrap_noise(u, v, 16, 292) > 0.78:
        c = (150, 176, 60)
    return c


def mat_mud(u, v):
    c = mix((70, 50, 34), (118, 90, 60), wrap_fbm(u, v, 8, 301))
    tread = 0.5 + 0.5 * math.sin(2 * math.pi * 12 * v)
    if abs(u - 0.3) < 0.08 or abs(u - 0.7) < 0.08:
        c = shade(c, 0.78 + 0.22 * tread)
    return c


# The board mat presets by key, in the game's preset order.
MATS = [("water", mat_water), ("dunes", mat_dunes), ("grass", mat_grass), ("magma", mat_magma), ("koi", mat_koi),
        ("forest", mat_forest), ("ice", mat_ice), ("snow", mat_snow), ("pixel", mat_pixel),
        ("plague", mat_plague), ("mud", mat_mud)]


def paint_mat(paint, size):
    rows = []
    for y in range(size):
        row = bytearray(size * 4)
        for x in range(size):
            c = paint((x + 0.5) / size, (y + 0.5) / size)
            row[x * 4:x * 4 + 4] = bytes((max(0, min(255, int(c[0] + 0.5))), max(0, min(255, int(c[1] + 0.5))),
                                          max(0, min(255, int(c[2] + 0.5))), 255))
        rows.append(row)
    return rows


def shrink(rows, size, to):
    """A box filter down to `to` x `to`."""
    k = size // to
    out = []
    for y in range(to):
        row = bytearray(to * 4)
        for x in range(to):
            for ch in range(4):
                total = sum(rows[y * k + j][(x * k + i) * 4 + ch] for j in range(k) for i in range(k))
                row[x * 4 + ch] = (total + k * k // 2) // (k * k)
        out.append(row)
    return out


def write_mats(pack, cooked):
    """mats/<key>.png and mats/<key>-thumb.png; the game asks for "mats/<key>.jpg" and
    "mats/<key>-thumb.jpg", whose cooked texture records name these pictures."""
    for key, paint in MATS:
        rows = paint_mat(paint, MAT_SIZE)
        for stem, size, picture in ((key, MAT_SIZE, rows), (key + "-thumb", MAT_THUMB, shrink(rows, MAT_SIZE, MAT_THUMB))):
            write(os.path.join(pack, "mats", stem + ".png"), png_bytes(size, size, picture))
            if cooked:
                write(os.path.join(cooked, "mats", stem + ".qxa"),
                      texture_record("/bundles/vorel_terrain/mats/" + stem, size, size))


MESHES = {"Single-Hex": "hex_single.glb", "Liquid-Tile": "hex_liquid.glb", "15-Hex": "plain_15.glb",
          "24-Hex": "plain_24.glb", "Oak-Tree": "tree_oak.glb", "Pine-Tree": "tree_pine.glb"}


def demo_table():
    """A hex map of radius 4: biomes by sector around a meadow, two ponds, trees on the forest,
    highland and tundra tiles. Positions are laid out on cells of
    0.045 m corner to corner (centre spacing 0.038971 m), as the "table" block says."""
    s = 0.045
    pieces = []

    def put(item, q, r, y=0.0, locked=True):
        x, z = (q + r / 2.0) * s * 0.8660254, r * s * 0.75
        p = {"catalogId": item, "pos": [round(x, 5), round(y, 5), round(z, 5)]}
        if not locked:
            p["locked"] = False
        pieces.append(p)

    # Eight items in all: each textured item takes a texture slot of the device, and a software
    # device (lavapipe) has few left beside the table's own.
    sectors = ["hex-forest", "hex-highlands", "hex-desert", "hex-tundra", "hex-forest", "hex-highlands"]
    pond = {(1, 1), (2, 0), (2, 1), (1, 2), (-3, -1)}
    trees = []
    for r in range(-4, 5):
        for q in range(-4, 5):
            if abs(q + r) > 4:
                continue
            dist = max(abs(q), abs(r), abs(q + r))
            if (q, r) in pond:
                put("liquid-water", q, r)
                continue
            if dist <= 1:
                tile = "hex-meadow"
            else:
                x, z = (q + r / 2.0), r * 0.8660254
                sector = int(((math.atan2(z, x) + math.pi) / (2 * math.pi)) * 6) % 6
                tile = sectors[sector]
            put(tile, q, r)
            if tile == "hex-forest" and (q * 7 + r * 3) % 3 != 0:
                trees.append(("oak-green", q, r))
            elif tile == "hex-tundra" and (q * 5 + r) % 2 == 0:
                trees.append(("pine-snow", q, r))
            elif tile == "hex-highlands" and (q + 2 * r) % 4 == 0:
                trees.append(("pine-snow", q, r))
    for item, q, r in trees:
        # A tile placed on the full map lands on the first free cell around the camera's target,
        # (0, -5) just behind the back row: the oaks standing between it and the demo's camera
        # stay off, a lane through the forest the placed tile is seen along.
        if (q, r) in ((-1, -3), (-1, -2), (-1, -1), (-2, -1)):
            continue
        put(item, q, r, 0.0126)  # locked: the crowns of neighbouring trees overlap
    return {"name": "VOREL Terrain demo", "table": {"cellSize": 0.038971}, "pieces": pieces}


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: make_vorel_pack.py PACK_FOLDER [COOKED_FOLDER]\n")
        return 2
    pack = sys.argv[1]
    cooked = sys.argv[2] if len(sys.argv) > 2 else None
    os.makedirs(pack, exist_ok=True)
    models = {
        "Single-Hex": hex_tile(0.0126), "Liquid-Tile": hex_tile(0.0058), "15-Hex": multi_tile(CELLS_15, 0.0126),
        "24-Hex": multi_tile(CELLS_24, 0.0126), "Oak-Tree": oak_tree(), "Pine-Tree": pine_tree(),
    }
    for base, mesh in models.items():
        write(os.path.join(pack, MESHES[base]), glb_bytes(mesh.tris, base))
    cells = {"15-Hex": CELLS_15, "24-Hex": CELLS_24}
    catalog = []
    for item_id, name, biome, base, top, side, size in ITEMS:
        rows = paint_atlas(size, top, side)
        write(os.path.join(pack, item_id + ".png"), png_bytes(size, size, rows))
        kind = "tree" if base.endswith("-Tree") else "tile"
        thumb = thumbnail(kind, rows, size, cells.get(base))
        stem = item_id + "-thumb"
        write(os.path.join(pack, stem + ".png"), png_bytes(64, 64, thumb))
        if cooked:
            write(os.path.join(cooked, stem + ".qxa"), texture_record("/bundles/vorel_terrain/" + stem, 64, 64))
        entry = {"id": item_id, "name": name, "biome": biome, "baseMesh": base, "mesh": MESHES[base],
                 "texture": item_id + ".png", "thumbnail": stem + ".png"}
        if base in cells:
            entry["footprintHexCount"] = len(cells[base])
        catalog.append(entry)
    footprints = {MESHES[b]: [list(c) for c in cells[b]] for b in ("15-Hex", "24-Hex")}
    write(os.path.join(pack, "catalog.json"), json.dumps({"items": catalog, "footprints": footprints}, indent=1).encode())
    write(os.path.join(pack, "manifest.json"),
          json.dumps({"name": "VOREL Terrain", "version": "1.0", "generator": "make_vorel_pack.py"}, indent=1).encode())
    write(os.path.join(pack, "table.json"), json.dumps(demo_table(), indent=1).encode())
    write_mats(pack, cooked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
