#!/usr/bin/env python3
"""Writes the gizmo system's five primitive models as GLB files: a unit cube, sphere, hemisphere
(flat side down, from 0 to 0.5 in y), cylinder and cone, all within -0.5..0.5, counter-clockwise
seen from outside. Usage: make_gizmo_primitives.py OUT_FOLDER (writes cube.glb, sphere.glb,
hemisphere.glb, cylinder.glb and cone.glb there)."""
import json
import math
import os
import struct
import sys

SEGMENTS = 32
RINGS = 16


def glb_bytes(vertices, indices, name):
    """vertices: list of (position, normal); indices: triangles, counter-clockwise from outside."""
    pos = b"".join(struct.pack("<3f", *p) for p, _ in vertices)
    nrm = b"".join(struct.pack("<3f", *n) for _, n in vertices)
    idx = b"".join(struct.pack("<H", i) for i in indices)
    idx += b"\0" * (-len(idx) % 4)
    body = pos + nrm + idx
    lo = [min(p[i] for p, _ in vertices) for i in range(3)]
    hi = [max(p[i] for p, _ in vertices) for i in range(3)]
    doc = {
        "asset": {"version": "2.0", "generator": "make_gizmo_primitives.py"},
        "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0, "name": name}],
        "meshes": [{"name": name, "primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2}]}],
        "buffers": [{"byteLength": len(body)}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(pos), "target": 34962},
                        {"buffer": 0, "byteOffset": len(pos), "byteLength": len(nrm), "target": 34962},
                        {"buffer": 0, "byteOffset": len(pos) + len(nrm), "byteLength": 2 * len(indices),
                         "target": 34963}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": len(vertices), "type": "VEC3", "min": lo,
                       "max": hi},
                      {"bufferView": 1, "componentType": 5126, "count": len(vertices), "type": "VEC3"},
                      {"bufferView": 2, "componentType": 5123, "count": len(indices), "type": "SCALAR"}],
    }
    text = json.dumps(doc, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    out = struct.pack("<III", 0x46546C67, 2, 12 + 8 + len(text) + 8 + len(body))
    return out + struct.pack("<II", len(text), 0x4E4F534A) + text + struct.pack("<II", len(body), 0x004E4942) + body


class Mesh:
    def __init__(self):
        self.vertices, self.indices = [], []

    def vertex(self, p, n):
        self.vertices.append((tuple(p), tuple(n)))
        return len(self.vertices) - 1

    def quad(self, a, b, c, d):  # counter-clockwise a, b, c, d
        self.indices += [a, b, c, a, c, d]


def cube():
    m = Mesh()
    for axis in range(3):
        for sign in (-1.0, 1.0):
            n = [0.0, 0.0, 0.0]
            n[axis] = sign
            u, v = (axis + 1) % 3, (axis + 2) % 3
            if sign < 0:
                u, v = v, u
            corners = []
            for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
                p = [0.0, 0.0, 0.0]
                p[axis], p[u], p[v] = 0.5 * sign, 0.5 * su, 0.5 * sv
                corners.append(m.vertex(p, n))
            m.quad(*corners)
    return m


def sphere(theta_end):
    """Rings from the top pole (theta 0) down to theta_end; radius 0.5 about the origin."""
    m = Mesh()
    rings = RINGS if theta_end > 2 else RINGS // 2
    rows = []
    for r in range(rings + 1):
        t = theta_end * r / rings
        row = []
        for s in range(SEGMENTS + 1):
            ph = 2 * math.pi * s / SEGMENTS
            n = (math.sin(t) * math.cos(ph), math.cos(t), -math.sin(t) * math.sin(ph))
            row.append(m.vertex([0.5 * c for c in n], n))
        rows.append(row)
    for r in range(rings):
        for s in range(SEGMENTS):
            a, b, c, d = rows[r][s], rows[r + 1][s], rows[r + 1][s + 1], rows[r][s + 1]
            if r == 0:
                m.indices += [a, b, c]
            elif r == rings - 1 and theta_end > 2:
                m.indices += [a, b, d]
            else:
                m.quad(a, b, c, d)
    return m


def disc(m, y, radius, facing):
    centre = m.vertex((0.0, y, 0.0), (0.0, facing, 0.0))
    ring = []
    for s in range(SEGMENTS):
        ph = 2 * math.pi * s / SEGMENTS
        ring.append(m.vertex((radius * math.cos(ph), y, -radius * math.sin(ph)), (0.0, facing, 0.0)))
    for s in range(SEGMENTS):
        a, b = ring[s], ring[(s + 1) % SEGMENTS]
        m.indices += [centre, a, b] if facing > 0 else [centre, b, a]


def hemisphere():
    m = sphere(math.pi / 2)
    disc(m, 0.0, 0.5, -1.0)
    return m


def frustum(top_radius):
    """A cylinder (top radius 0.5) or cone (top radius 0) from y -0.5 to 0.5, with its caps."""
    m = Mesh()
    slope = (0.5 - top_radius) / 1.0
    for s in range(SEGMENTS):
        p0, p1 = 2 * math.pi * s / SEGMENTS, 2 * math.pi * (s + 1) / SEGMENTS
        quad = []
        for ph, y, r in ((p0, -0.5, 0.5), (p1, -0.5, 0.5), (p1, 0.5, top_radius), (p0, 0.5, top_radius)):
            n = (math.cos(ph), slope, -math.sin(ph))
            k = math.sqrt(n[0] ** 2 + n[1] ** 2 + n[2] ** 2)
            quad.append(m.vertex((r * math.cos(ph), y, -r * math.sin(ph)), tuple(c / k for c in n)))
        if top_radius > 0:
            m.quad(*quad)
        else:
            m.indices += quad[:3]
    if top_radius > 0:
        disc(m, 0.5, top_radius, 1.0)
    disc(m, -0.5, 0.5, -1.0)
    return m


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, mesh in (("cube", cube()), ("sphere", sphere(math.pi)), ("hemisphere", hemisphere()),
                       ("cylinder", frustum(0.5)), ("cone", frustum(0.0))):
        with open(os.path.join(out, name + ".glb"), "wb") as f:
            f.write(glb_bytes(mesh.vertices, mesh.indices, name))


if __name__ == "__main__":
    main()
