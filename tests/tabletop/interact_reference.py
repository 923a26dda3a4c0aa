#!/usr/bin/env python3
"""Reference models for the table interaction tests (numpy, scipy), in double precision.

Modes, each reading its input file and printing one line per case:
  carry   header "px py pz vx vy vz cx cy cz" then lines "dt tx ty tz": the eased position and
          the throw velocity after each frame (rates 22 and 18).
  slerp   lines "ax ay az aw bx by bz bw t": scipy's Slerp between the two rotations at t, as a
          quaternion with w >= 0.
  camera  lines "fx fy fz yaw pitch dist width height": the eye position, the look-at view matrix
          (16 numbers, columns) and the projection's y scale for a 42-degree field of view.
  frame   lines "width height": the framed board distance max(1.1 / aspect + 0.2, 1.17)."""
import sys
import numpy as np
from scipy.spatial.transform import Rotation, Slerp


def carry(lines):
    p = np.array(list(map(float, lines[0].split()))[0:3])
    v = np.array(list(map(float, lines[0].split()))[3:6])
    c = np.array(list(map(float, lines[0].split()))[6:9])
    for line in lines[1:]:
        dt, tx, ty, tz = map(float, line.split())
        k = 1.0 - np.exp(-22.0 * dt)
        p = p + (np.array([tx, ty, tz]) - p) * k
        if dt > 0.0001:
            k2 = 1.0 - np.exp(-18.0 * dt)
            v = v + ((p - c) / dt - v) * k2
            c = p.copy()
        print(" ".join("%.9g" % x for x in list(p) + list(v)))


def slerp(lines):
    for line in lines:
        vals = list(map(float, line.split()))
        a, b, t = vals[0:4], vals[4:8], vals[8]
        r = Slerp([0.0, 1.0], Rotation.from_quat([a, b]))([t])
        q = r.as_quat()[0]
        if q[3] < 0:
            q = -q
        print(" ".join("%.9g" % x for x in q))


def camera(lines):
    for line in lines:
        fx, fy, fz, yaw, pitch, dist, width, height = map(float, line.split())
        focus = np.array([fx, fy, fz])
        eye = focus + dist * np.array([np.sin(yaw) * np.cos(pitch), np.sin(pitch), np.cos(yaw) * np.cos(pitch)])
        back = (eye - focus) / np.linalg.norm(eye - focus)
        right = np.array([back[2], 0.0, -back[0]])
        right /= np.linalg.norm(right)
        up = np.cross(back, right)
        rot = np.stack([right, up, back], axis=1)  # columns
        view = np.eye(4)
        view[:3, :3] = rot.T
        view[:3, 3] = -rot.T @ eye
        ys = 1.0 / np.tan(np.radians(42.0) / 2)
        print(" ".join("%.9g" % x for x in list(eye) + list(view.T.reshape(-1)) + [ys]))


def frame(lines):
    for line in lines:
        w, h = map(float, line.split())
        aspect = max(w / max(h, 1.0), 0.1)
        print("%.9g" % max(1.1 / aspect + 0.2, 1.17))


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        lines = [l for l in f.read().splitlines() if l.strip()]
    {"carry": carry, "slerp": slerp, "camera": camera, "frame": frame}[mode](lines)
