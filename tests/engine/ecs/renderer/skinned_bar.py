"""The skinned bar test's outside half (numpy, float64).

  skinned_bar.py clip OUT    writes the bending clip: joint "bar0" at rest, joint "bar1" one unit
                             along x turning about z from 0 to 90 degrees over one second (five
                             samples), encoded by the animation tests' independent clip encoder.
  skinned_bar.py raster IN OUT
                             skins the bar's vertices with the palette in IN (linear blend of the
                             3 x 4 row-major matrices by the packed weights), projects them with
                             the view-projection matrix, snaps them to the rasteriser's 1/256 px
                             grid and writes one byte per pixel to OUT: 0 not covered, 1 covered,
                             2 left out (its centre within 1e-3 px of a front-facing triangle's
                             boundary); exits with 3 when a triangle faces away.

IN is whitespace-separated numbers: width height ndc_y_down, the 16 view-projection values
(column-major), the matrix count and 12 values per matrix, the vertex count and per vertex
x y z, four joint indices and four weight bytes, then the index count and the indices.
"""
import math
import os
import sys

import numpy as np

EDGE = 1e-3
SNAP = 256.0


def clip(out):
    here = os.path.dirname(os.path.abspath(__file__))
    model = os.path.join(here, "..", "..", "animation", "anim_clip_model.py")
    src = open(model).read()
    # The encoder module without its own run.
    src = src[: src.rindex("\nmain()")]
    env = {"__name__": "anim_clip_model"}
    exec(compile(src, model, "exec"), env)
    Track, rot_track, encode = env["Track"], env["rot_track"], env["encode"]
    n = 5
    joints = [
        (Track(0), Track(0), Track(0)),
        (Track(1, [[1.0, 0.0, 0.0]]), Track(2, rot_track(n, [0, 0, 1], 0.0, math.pi / 2)), Track(0)),
    ]
    blob, _ = encode("bar", joints, [], n, 1.0, 0, [0], lambda g, a: 16, lambda g, a: False,
                     joint_names=["bar0", "bar1"], curve_names=[])
    with open(out, "wb") as f:
        f.write(blob)


def raster(path_in, path_out):
    v = np.array(open(path_in).read().split(), dtype=np.float64)
    at = 0

    def take(k):
        nonlocal at
        r = v[at:at + k]
        at += k
        return r

    width, height, y_down = (int(x) for x in take(3))
    vp = take(16).reshape(4, 4).T  # column-major in
    m = int(take(1)[0])
    palette = take(12 * m).reshape(m, 3, 4)
    nv = int(take(1)[0])
    verts = take(11 * nv).reshape(nv, 11)
    pos, joints, weights = verts[:, 0:3], verts[:, 3:7].astype(int), verts[:, 7:11] / 255.0
    ni = int(take(1)[0])
    idx = take(ni).astype(int).reshape(-1, 3)

    # Linear blend skinning.
    ph = np.concatenate([pos, np.ones((nv, 1))], axis=1)
    skinned = np.zeros((nv, 3))
    for k in range(4):
        mats = palette[joints[:, k]]  # nv x 3 x 4
        skinned += weights[:, k:k + 1] * np.einsum("vij,vj->vi", mats, ph)
    clip_pos = (vp @ np.concatenate([skinned, np.ones((nv, 1))], axis=1).T).T
    sx = (clip_pos[:, 0] / (2 * clip_pos[:, 3]) + 0.5) * width
    sy_ndc = clip_pos[:, 1] if y_down else -clip_pos[:, 1]
    sy = (sy_ndc / (2 * clip_pos[:, 3]) + 0.5) * height
    screen = np.stack([sx, sy], axis=1)
    snapped = np.round(screen * SNAP) / SNAP

    px, py = np.meshgrid(np.arange(width) + 0.5, np.arange(height) + 0.5)
    covered = np.zeros((height, width), dtype=bool)
    edge = np.zeros((height, width), dtype=bool)
    back = 0
    for t in idx:
        p = snapped[t]
        area = (p[1, 0] - p[0, 0]) * (p[2, 1] - p[0, 1]) - (p[1, 1] - p[0, 1]) * (p[2, 0] - p[0, 0])
        # Counter-clockwise in the world is clockwise on a y-down screen: front-facing.
        if area >= 0:
            back += 1
            continue
        inside = np.ones_like(covered)
        near = np.zeros_like(covered)
        outside_far = np.zeros_like(covered)
        for e in range(3):
            a, b = p[e], p[(e + 1) % 3]
            ex, ey = b[0] - a[0], b[1] - a[1]
            w = -(ex * (py - a[1]) - ey * (px - a[0]))
            d = w / math.hypot(ex, ey)
            sxe, sye = -ex, -ey
            top_left = (sye == 0 and sxe > 0) or sye < 0
            inside &= (w > 0) | ((w == 0) & top_left)
            near |= np.abs(d) < EDGE
            outside_far |= d < -EDGE
        covered |= inside
        edge |= near & ~outside_far
    out = np.where(edge, 2, covered.astype(np.uint8)).astype(np.uint8)
    with open(path_out, "wb") as f:
        f.write(out.tobytes())
    if back:
        # The bar is drawn with back faces culled: a folded triangle would not be compared fairly.
        print("back-facing triangles: %d" % back)
        sys.exit(3)


if __name__ == "__main__":
    if sys.argv[1] == "clip":
        clip(sys.argv[2])
    else:
        raster(sys.argv[2], sys.argv[3])
