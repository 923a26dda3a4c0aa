#!/usr/bin/python3
# Independent references for the dice tests, computed with numpy, scipy and qhull.
#   hull <file>:   lines "x y z" of one point cloud per block, blocks split by "--"; prints the
#                  number of qhull facets of each on one line each: coplanar triangles merged, and
#                  facets within about 1 degree of each other merged by qhull itself (A-0.99985), as
#                  the engine folds a face's shallow bumps into it.
#   faces <file>:  "n" then n lines "nx ny nz value", then "m" then m lines "x y z w"; prints for
#                  each rotation the value of the face whose rotated normal has the largest y
#                  (numpy argmax: the first index on ties).
#   euler <file>: lines "x y z" of angles in degrees; prints scipy's rotation for intrinsic Y, X, Z
#                  as "x y z w" per line.
#   throw <seed> <sides> <px> <pz>: Mulberry32 draws and the throw velocities as "lx ly lz ax ay az"
#                  followed by the generator state after the throw.
import sys

import numpy as np
from scipy.spatial import ConvexHull
from scipy.spatial.transform import Rotation


def hull_facets(points):
    hull = ConvexHull(np.array(points, dtype=np.float64), qhull_options="Qt A-0.99985")
    planes = []
    for eq in hull.equations:
        for p in planes:
            if np.dot(p[:3], eq[:3]) > 1 - 1e-6 and abs(p[3] - eq[3]) < 1e-7:
                break
        else:
            planes.append(eq)
    return len(planes)


def cmd_hull(path):
    blocks, cur = [], []
    for line in open(path):
        line = line.strip()
        if line == "--":
            blocks.append(cur)
            cur = []
        elif line:
            cur.append([float(v) for v in line.split()])
    if cur:
        blocks.append(cur)
    print(" ".join(str(hull_facets(b)) for b in blocks))


def cmd_faces(path):
    lines = [l.split() for l in open(path) if l.strip()]
    n = int(lines[0][0])
    normals = np.array([[float(v) for v in l[:3]] for l in lines[1:1 + n]])
    values = [int(l[3]) for l in lines[1:1 + n]]
    m = int(lines[1 + n][0])
    quats = np.array([[float(v) for v in l] for l in lines[2 + n:2 + n + m]])
    rot = Rotation.from_quat(quats)  # scalar-last (x, y, z, w), normalised by scipy
    out = []
    for i in range(m):
        up = rot[i].apply(normals)[:, 1]
        out.append(str(values[int(np.argmax(up))]))
    print(" ".join(out))


def cmd_euler(path):
    for line in open(path):
        if not line.strip():
            continue
        x, y, z = (float(v) for v in line.split())
        q = Rotation.from_euler('YXZ', [y, x, z], degrees=True).as_quat()
        print("%.9g %.9g %.9g %.9g" % tuple(q))


def mulberry32(state):
    state = (state + 0x6D2B79F5) & 0xFFFFFFFF
    t = state
    t = ((t ^ (t >> 15)) * (t | 1)) & 0xFFFFFFFF
    t ^= (t + ((t ^ (t >> 7)) * (t | 61) & 0xFFFFFFFF)) & 0xFFFFFFFF
    return state, (t ^ (t >> 14)) & 0xFFFFFFFF


def cmd_throw(seed, sides, px, pz):
    state = seed
    draws = []
    for _ in range(10 if sides == 2 else 6):
        state, x = mulberry32(state)
        draws.append(float(np.float32(x / 4294967296.0)))
    r = draws
    lin = [(r[0] - 0.5) * 1.4 - px * 0.55, r[2] * 0.5 + 1.2, (r[1] - 0.5) * 1.4 - pz * 0.55]
    c = 2 * r[3] - 1
    s = np.sqrt(max(1 - c * c, 0.0))
    phi = r[4] * 2 * np.pi
    spin = r[5] * 16 + 18
    ang = [np.cos(phi) * s * spin, c * 0.35 * spin, np.sin(phi) * s * spin]
    if sides == 2:
        psi = r[6] * 2 * np.pi
        w = r[7] * 60 + 90
        lin[1] = r[8] * 0.5 + 1.6
        ang[1] = (r[9] - 0.5) * 4
        ang[0] = np.cos(psi) * w
        ang[2] = np.sin(psi) * w
    print(" ".join("%.9g" % v for v in lin + ang), state)


def cmd_shuffle(seed, count):
    """Fisher-Yates of the ids 0..count-1 with Mulberry32: for k = count down to 2, j = next % k."""
    state = seed
    ids = list(range(count))
    for k in range(count, 1, -1):
        state, x = mulberry32(state)
        j = x % k
        ids[k - 1], ids[j] = ids[j], ids[k - 1]
    print(" ".join(str(v) for v in ids + [state]))


if __name__ == "__main__":
    if sys.argv[1] == "hull":
        cmd_hull(sys.argv[2])
    elif sys.argv[1] == "faces":
        cmd_faces(sys.argv[2])
    elif sys.argv[1] == "euler":
        cmd_euler(sys.argv[2])
    elif sys.argv[1] == "shuffle":
        for pair in sys.argv[2:]:
            seed, count = pair.split(":")
            cmd_shuffle(int(seed, 0), int(count))
    elif sys.argv[1] == "throw":
        cmd_throw(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
