#!/usr/bin/env python3
"""Nine SH coefficients of a cube read back from the GPU, with numpy.

Input: a raw file of six faces, each size x size texels of RGBA float32, faces in the order
+X, -X, +Y, -Y, +Z, -Z, rows top to bottom. Each texel's direction goes through its centre
(u to the right, v downward, both in [-1, 1]); its weight is its solid angle
(2 / size)^2 / (1 + u^2 + v^2)^1.5, and the sums are scaled by 4 pi / the sum of the weights.
Prints 27 numbers: coefficient k's r, g, b for k = 0..8.
"""
import sys
import numpy as np


def face_dirs(face, u, v):
    one = np.ones_like(u)
    if face == 0:
        d = (one, -v, -u)
    elif face == 1:
        d = (-one, -v, u)
    elif face == 2:
        d = (u, one, v)
    elif face == 3:
        d = (u, -one, -v)
    elif face == 4:
        d = (u, -v, one)
    else:
        d = (-u, -v, -one)
    d = np.stack(d, axis=-1)
    return d / np.linalg.norm(d, axis=-1, keepdims=True)


def main():
    path, size = sys.argv[1], int(sys.argv[2])
    texels = np.fromfile(path, dtype=np.float32).reshape(6, size, size, 4)
    c = (np.arange(size) + 0.5) / size * 2.0 - 1.0
    u, v = np.meshgrid(c, c)  # u along a row, v down the rows
    w = (2.0 / size) ** 2 / (1.0 + u * u + v * v) ** 1.5
    total = np.zeros((9, 3))
    wsum = 0.0
    for f in range(6):
        d = face_dirs(f, u, v)
        x, y, z = d[..., 0], d[..., 1], d[..., 2]
        basis = [0.282095 * np.ones_like(x), 0.488603 * y, 0.488603 * z, 0.488603 * x, 1.092548 * x * y,
                 1.092548 * y * z, 0.315392 * (3 * z * z - 1), 1.092548 * x * z, 0.546274 * (x * x - y * y)]
        rgb = texels[f, :, :, :3]
        for k in range(9):
            total[k] += np.sum(rgb * (basis[k] * w)[..., None], axis=(0, 1))
        wsum += w.sum()
    total *= 4.0 * np.pi / wsum
    print(" ".join("%.9g" % t for t in total.reshape(-1)))


main()
