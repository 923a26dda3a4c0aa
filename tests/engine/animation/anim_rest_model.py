"""Rest poses from inverse bind matrices, computed independently with numpy.

Prints one line per joint: parent, the 16 floats of the inverse bind matrix (column-major), then the
expected local translation (3), rotation quaternion x y z w (4) and uniform scale. The quaternion
comes from the eigenvector of Bar-Itzhack's symmetric 4x4 matrix (not the trace method); the scale
carries the sign of the determinant.
"""
import numpy as np

rng = np.random.default_rng(11)


def rot(axis, ang):
    axis = np.asarray(axis, dtype=np.float64)
    axis = axis / np.linalg.norm(axis)
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(ang) * K + (1 - np.cos(ang)) * K @ K


def quat_of(R):
    Q = R
    K = np.array([
        [Q[0, 0] - Q[1, 1] - Q[2, 2], Q[1, 0] + Q[0, 1], Q[2, 0] + Q[0, 2], Q[2, 1] - Q[1, 2]],
        [Q[1, 0] + Q[0, 1], Q[1, 1] - Q[0, 0] - Q[2, 2], Q[2, 1] + Q[1, 2], Q[0, 2] - Q[2, 0]],
        [Q[2, 0] + Q[0, 2], Q[2, 1] + Q[1, 2], Q[2, 2] - Q[0, 0] - Q[1, 1], Q[1, 0] - Q[0, 1]],
        [Q[2, 1] - Q[1, 2], Q[0, 2] - Q[2, 0], Q[1, 0] - Q[0, 1], Q[0, 0] + Q[1, 1] + Q[2, 2]]]) / 3.0
    w, v = np.linalg.eigh(K)
    q = v[:, np.argmax(w)]  # x, y, z, w
    return q if q[3] >= 0 else -q


parents = [-1, 0, 1, 1, 3, -1, 5, 9]
n = len(parents)
world = []
for i, p in enumerate(parents):
    R = rot(rng.normal(size=3), rng.uniform(-3, 3))
    s = rng.uniform(0.5, 2.0)
    if i == 6:
        s = -s  # mirrored bind
    M = np.eye(4)
    M[:3, :3] = R * s
    M[:3, 3] = rng.uniform(-2, 2, size=3)
    world.append(M)
for i, p in enumerate(parents):
    ibm = np.linalg.inv(world[i])
    B = world[i]
    L = np.linalg.inv(world[p]) @ B if 0 <= p < n else B
    A = L[:3, :3]
    det = np.linalg.det(A)
    s = np.sign(det) * abs(det) ** (1.0 / 3.0)
    R = A / s
    q = quat_of(R)
    vals = [p] + list(ibm.T.flatten()) + list(L[:3, 3]) + list(q) + [s]
    print(" ".join(repr(float(v)) for v in vals))
