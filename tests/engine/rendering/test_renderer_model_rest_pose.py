#!/usr/bin/python3
"""Checks joint rest poses against numpy: reads the cooked model (armature at bytes 120, 132 and
148, the joints array at 168 of 88-byte joints: inverse bind matrix, then the parent index),
inverts each inverse bind matrix, expresses each joint relative to its parent (the armature for a
root or an out-of-range parent) and compares translation, uniform scale and the rotation matrix
of each pose (quaternions are compared as matrices, so q and -q agree).

usage: test_renderer_model_rest_pose.py model.bin poses.bin"""
import struct
import sys

import numpy as np


def quat_matrix(x, y, z, w):
    n = x * x + y * y + z * z + w * w
    s = 2.0 / n if n > 0 else 0.0
    return np.array([[1 - s * (y * y + z * z), s * (x * y - z * w), s * (x * z + y * w)],
                     [s * (x * y + z * w), 1 - s * (x * x + z * z), s * (y * z - x * w)],
                     [s * (x * z - y * w), s * (y * z + x * w), 1 - s * (x * x + y * y)]])


def main():
    blob = open(sys.argv[1], "rb").read()
    poses = np.frombuffer(open(sys.argv[2], "rb").read(), dtype="<f4").reshape(-1, 8).astype(np.float64)
    t = np.array(struct.unpack_from("<3f", blob, 120))
    q = struct.unpack_from("<4f", blob, 132)
    s = struct.unpack_from("<f", blob, 148)[0]
    offset, size, type_size, _ = struct.unpack_from("<iIII", blob, 168)
    n = size // type_size
    base = 168 + offset
    arm = np.eye(4)
    arm[:3, :3] = quat_matrix(*q) * s
    arm[:3, 3] = t
    world, parents = [], []
    for i in range(n):
        ibm = np.array(struct.unpack_from("<16f", blob, base + 88 * i), dtype=np.float64).reshape(4, 4).T  # column-major
        world.append(np.linalg.inv(ibm))
        parents.append(struct.unpack_from("<i", blob, base + 88 * i + 64)[0])
    worst = 0.0
    for i in range(n):
        p = parents[i]
        parent = world[p] if 0 <= p < n else arm
        local = np.linalg.inv(parent) @ world[i]
        u, r_, sv = np.linalg.svd(local[:3, :3])  # the decomposition: rotation times a uniform scale
        rot = u @ sv
        scale = r_.mean()
        if np.linalg.det(rot) < 0:
            rot, scale = -rot, -scale
        got = poses[i]
        worst = max(worst, abs(got[7] - scale), np.abs(quat_matrix(*got[3:7]) - rot).max(), np.abs(got[0:3] - local[:3, 3]).max())
    print("%d joints, worst difference %.3g" % (n, worst))
    return 0 if worst < 1e-3 else 1


if __name__ == "__main__":
    sys.exit(main())
