#!/usr/bin/env python3
"""References for the inspector tests, one mode per first input line.

"closest": lines "px py pz dx dy dz qx qy qz ux uy uz" (ray origin and direction, line point and
direction); output per line: the line parameter t and the squared distance, from numpy's least
squares with the ray parameter clamped to s >= 0 (t kept), as the closest-approach rule states.

"capture": lines of hex bytes (276 each); output per line the fields read by struct: id, position,
rotation, scale, tint, flags, value, then name, tags and notes (each up to its NUL).

"euler": lines "x y z w"; output per line scipy's Rotation.as_euler('YXZ', degrees) as rx ry rz
(x about X, y about Y, z about Z)."""
import struct
import sys

import numpy as np


def closest(lines):
    data = np.array([[float(v) for v in ln.split()] for ln in lines], dtype=np.float64)
    p, d, q, u = data[:, 0:3], data[:, 3:6], data[:, 6:9], data[:, 9:12]
    a = np.stack([d, -u], axis=2)  # (n, 3, 2): p + s d = q + t u in the least-squares sense
    st = (np.linalg.pinv(a) @ (q - p)[:, :, None])[:, :, 0]
    s = np.maximum(st[:, 0], 0.0)
    t = st[:, 1]
    diff = p + s[:, None] * d - (q + t[:, None] * u)
    dist = np.einsum("ij,ij->i", diff, diff)
    for ti, di in zip(t, dist):
        print(f"{ti:.9g} {di:.9g}")


def capture(lines):
    fmt = "<II3f4ffIIi32s64s128s"
    assert struct.calcsize(fmt) == 276
    for ln in lines:
        raw = bytes.fromhex(ln.strip())
        f = struct.unpack(fmt, raw)
        pid = f[0] | (f[1] << 32)
        texts = [b.split(b"\0", 1)[0].decode() for b in f[13:16]]
        nums = " ".join(f"{v:.6g}" for v in f[2:10])
        print(f"{pid} {nums} {f[10]} {f[11]} {f[12]}|{texts[0]}|{texts[1]}|{texts[2]}")


def euler(lines):
    from scipy.spatial.transform import Rotation

    q = np.array([[float(v) for v in ln.split()] for ln in lines], dtype=np.float64)
    e = Rotation.from_quat(q).as_euler("YXZ", degrees=True)
    for y, x, z in e:
        print(f"{x:.9g} {y:.9g} {z:.9g}")


def main():
    with open(sys.argv[1]) as f:
        lines = [ln for ln in f.read().splitlines() if ln.strip()]
    mode, rest = lines[0].strip(), lines[1:]
    {"closest": closest, "capture": capture, "euler": euler}[mode](rest)


if __name__ == "__main__":
    main()
