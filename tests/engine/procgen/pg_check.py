#!/usr/bin/python3
# Checks of the procedural geometry tests, run with Debian's python3 (numpy, scipy, shapely,
# mapbox_earcut, qhull-bin).
#
#   pg_check.py solids FILE        meshes written by the test: one line per mesh,
#                                  "closed <0|1> volume <v> area <a> triangles <kept>"
#   pg_check.py polygons SEED N OUT  N random polygons with up to 20 holes (shapely)
#   pg_check.py triangles POLY TRI   checks the test's triangulation of each polygon: one line
#                                  "ok <triangles> <earcut triangles> <area rel err> <union rel err>"
#   pg_check.py areas POLY         shapely's area of each polygon, one a line
#   pg_check.py hull FILE          qhull FA of each point set: "hull <volume> <area> <facets>"
import struct
import subprocess
import sys

import numpy as np


def read_u32(f):
    return struct.unpack("<I", f.read(4))[0]


def read_meshes(path):
    out = []
    with open(path, "rb") as f:
        count = read_u32(f)
        for _ in range(count):
            nv = read_u32(f)
            ni = read_u32(f)
            pos = np.frombuffer(f.read(12 * nv), dtype="<f4").reshape(nv, 3).astype(np.float64)
            idx = np.frombuffer(f.read(4 * ni), dtype="<u4").reshape(-1, 3)
            out.append((pos, idx))
    return out


def weld(pos, tol=1e-7):
    from scipy.spatial import cKDTree

    parent = np.arange(len(pos))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for a, b in cKDTree(pos).query_pairs(tol):
        ra, rb = find(a), find(b)
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)
    return np.array([find(i) for i in range(len(pos))])


def solids(path):
    for pos, idx in read_meshes(path):
        w = weld(pos)
        tris = w[idx]
        keep = (tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])
        tris = tris[keep]
        edges = {}
        for t in tris:
            for k in range(3):
                e = (int(t[k]), int(t[(k + 1) % 3]))
                edges[e] = edges.get(e, 0) + 1
        closed = len(tris) > 0 and all(c == 1 and edges.get((b, a), 0) == 1 for (a, b), c in edges.items())
        p0, p1, p2 = pos[tris[:, 0]], pos[tris[:, 1]], pos[tris[:, 2]]
        vol = np.einsum("ij,ij->i", p0, np.cross(p1, p2)).sum() / 6.0
        area = 0.5 * np.linalg.norm(np.cross(p1 - p0, p2 - p0), axis=1).sum()
        print("closed %d volume %.9g area %.9g triangles %d" % (closed, vol, area, len(tris)))


def random_polygon(rng):
    from shapely.geometry import Point, Polygon

    n = int(rng.integers(3, 40))
    ang = np.sort(rng.uniform(0, 2 * np.pi, n))
    rad = rng.uniform(0.6, 1.0, n)
    outer = np.stack([rad * np.cos(ang), rad * np.sin(ang)], 1).astype(np.float32)
    shell = Polygon(outer)
    holes = []
    want = int(rng.integers(0, 21))
    tries = 0
    while len(holes) < want and tries < 400:
        tries += 1
        c = rng.uniform(-0.6, 0.6, 2)
        r = rng.uniform(0.02, 0.08)
        k = int(rng.integers(3, 8))
        a = np.sort(rng.uniform(0, 2 * np.pi, k))
        ring = np.stack([c[0] + r * np.cos(a), c[1] + r * np.sin(a)], 1).astype(np.float32)
        if rng.random() < 0.5:
            ring = ring[::-1]
        hp = Polygon(ring)
        if not hp.is_valid or not shell.contains(hp.buffer(0.01)):
            continue
        if any(hp.buffer(0.01).intersects(Polygon(h)) for h in holes):
            continue
        holes.append(ring)
    return outer, holes


def polygons(seed, count, out_path):
    rng = np.random.default_rng(seed)
    with open(out_path, "wb") as f:
        f.write(struct.pack("<I", count))
        for _ in range(count):
            outer, holes = random_polygon(rng)
            f.write(struct.pack("<II", len(outer), len(holes)))
            f.write(outer.astype("<f4").tobytes())
            for h in holes:
                f.write(struct.pack("<I", len(h)))
                f.write(h.astype("<f4").tobytes())


def triangles(poly_path, tri_path):
    import mapbox_earcut
    from shapely.geometry import Polygon
    from shapely.ops import unary_union

    with open(poly_path, "rb") as f, open(tri_path, "rb") as g:
        count = read_u32(f)
        for _ in range(count):
            n = read_u32(f)
            h = read_u32(f)
            rings = [np.frombuffer(f.read(8 * n), dtype="<f4").reshape(n, 2).astype(np.float64)]
            for _ in range(h):
                k = read_u32(f)
                rings.append(np.frombuffer(f.read(8 * k), dtype="<f4").reshape(k, 2).astype(np.float64))
            pts = np.concatenate(rings)
            ends = np.cumsum([len(r) for r in rings]).astype(np.uint32)
            theirs = len(mapbox_earcut.triangulate_float64(pts, ends)) // 3
            ni = read_u32(g)
            idx = np.frombuffer(g.read(4 * ni), dtype="<u4").reshape(-1, 3)
            poly = Polygon(rings[0], rings[1:])
            tri = pts[idx]
            areas = 0.5 * np.abs(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]))
            union = unary_union([Polygon(t) for t in tri]).area if len(tri) else 0.0
            print("ok %d %d %.3g %.3g" % (len(idx), theirs, abs(areas.sum() - poly.area) / poly.area,
                                          abs(union - poly.area) / poly.area))


def areas(poly_path):
    from shapely.geometry import Polygon

    with open(poly_path, "rb") as f:
        for _ in range(read_u32(f)):
            n = read_u32(f)
            h = read_u32(f)
            rings = [np.frombuffer(f.read(8 * n), dtype="<f4").reshape(n, 2).astype(np.float64)]
            for _ in range(h):
                k = read_u32(f)
                rings.append(np.frombuffer(f.read(8 * k), dtype="<f4").reshape(k, 2).astype(np.float64))
            print("%.12g" % Polygon(rings[0], rings[1:]).area)


def hull(path):
    for pos, _ in read_meshes(path):
        text = "3\n%d\n" % len(pos) + "".join("%.9g %.9g %.9g\n" % tuple(p) for p in pos)
        # The points are f32: C-1e-6 lets qhull merge facets that are coplanar within their rounding.
        res = subprocess.run(["qhull", "FA", "C-1e-6"], input=text, capture_output=True, text=True, check=True).stdout
        vals = {}
        for line in res.splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                vals[k.strip()] = v.strip()
        # qhull says "Total" or, once it merged coplanar facets, "Approximate".
        vol = next(v for k, v in vals.items() if k.endswith("volume"))
        area = next(v for k, v in vals.items() if k.endswith("facet area"))
        print("hull %s %s %s" % (vol, area, vals["Number of facets"]))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "solids":
        solids(sys.argv[2])
    elif mode == "polygons":
        polygons(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif mode == "triangles":
        triangles(sys.argv[2], sys.argv[3])
    elif mode == "areas":
        areas(sys.argv[2])
    elif mode == "hull":
        hull(sys.argv[2])
