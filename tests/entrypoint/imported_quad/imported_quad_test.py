#!/usr/bin/python3
"""A model imported while the table runs is cooked, loaded and drawn: the test writes a glTF quad
with a Pillow checkerboard (4 x 4 squares, nearest filtering) half a metre wide and 15 cm above
the table, imports it into `pellimore --offscreen` from the top view and reads the screenshot.
The quad is found as the grey (unsaturated) very dark and very light pixels; over its bounding
box, the dark pixels must match the checkerboard's dark squares with an intersection over union of
at least 0.95 (pixels within a pixel of a square's edge left out).

usage: imported_quad_test.py PELLIMORE
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

SQUARES = 4
HALF = 0.25     # metres
HEIGHT = 0.15   # above the table's centre, over the pieces standing there


def write_quad(folder):
    px = 256
    cell = px // SQUARES
    yy, xx = np.mgrid[0:px, 0:px]
    dark = ((xx // cell) + (yy // cell)) % 2 == 0
    rgb = np.where(dark[..., None], np.uint8(20), np.uint8(235)).repeat(3, axis=2).astype(np.uint8)
    Image.fromarray(rgb, "RGB").save(os.path.join(folder, "checker.png"))
    h, y = HALF, HEIGHT
    positions = [(-h, y, -h), (h, y, -h), (h, y, h), (-h, y, h)]
    normals = [(0.0, 1.0, 0.0)] * 4
    uvs = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]
    indices = [0, 2, 1, 0, 3, 2]  # counter-clockwise seen from above
    data = (b"".join(struct.pack("<3f", *p) for p in positions) + b"".join(struct.pack("<3f", *n) for n in normals) +
            b"".join(struct.pack("<2f", *t) for t in uvs) + b"".join(struct.pack("<H", i) for i in indices))
    with open(os.path.join(folder, "quad.bin"), "wb") as f:
        f.write(data)
    views = [(0, 48), (48, 48), (96, 32), (128, 12)]
    doc = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3, "material": 0}]}],
        "materials": [{"name": "checker", "pbrMetallicRoughness": {"baseColorTexture": {"index": 0}, "metallicFactor": 0.0,
                                                                    "roughnessFactor": 1.0}}],
        "textures": [{"source": 0, "sampler": 0}], "samplers": [{"magFilter": 9728, "minFilter": 9728}],
        "images": [{"uri": "checker.png"}], "buffers": [{"uri": "quad.bin", "byteLength": len(data)}],
        "bufferViews": [{"buffer": 0, "byteOffset": o, "byteLength": n} for o, n in views],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3", "min": [-h, y, -h], "max": [h, y, h]},
                      {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC3"},
                      {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"},
                      {"bufferView": 3, "componentType": 5123, "count": 6, "type": "SCALAR"}],
    }
    with open(os.path.join(folder, "quad.gltf"), "w") as f:
        json.dump(doc, f)


def longest_run(indices):
    """(first, last) of the longest run of consecutive values."""
    best, start = (indices[0], indices[0]), indices[0]
    for a, b in zip(indices, indices[1:]):
        if b != a + 1:
            start = b
        elif b - start > best[1] - best[0]:
            best = (start, b)
    return best


def checker_iou(picture):
    rgb = picture.astype(np.int32)
    lum = rgb.mean(axis=2)
    grey = (rgb.max(axis=2) - rgb.min(axis=2)) < 24
    bright = grey & (lum > 215)
    quad = bright | ((rgb.max(axis=2) - rgb.min(axis=2) < 12) & (lum < 80))
    # The rows of the light squares (the cards beside the board are fewer), then the longest runs of
    # columns and of rows where the quad's greys cover at least 80 % of the fullest within those (the
    # table's dark rim is grey too, but narrow).
    counts = bright.sum(axis=1)
    y0, y1 = longest_run(np.flatnonzero(counts >= 0.5 * counts.max()))
    counts = quad[y0:y1 + 1].sum(axis=0)
    x0, x1 = longest_run(np.flatnonzero(counts >= 0.8 * counts.max()))
    counts = quad[:, x0:x1 + 1].sum(axis=1)
    y0, y1 = longest_run(np.flatnonzero(counts >= 0.8 * counts.max()))
    # The squares laid evenly over the box (the camera looks almost straight down: the rows nearer
    # to it are a pixel or two taller, which the bound allows for).
    x1, y1 = x1 + 1, y1 + 1
    yy, xx = np.mgrid[y0:y1, x0:x1]
    want = (((xx - x0) * SQUARES) // (x1 - x0) + ((yy - y0) * SQUARES) // (y1 - y0)) % 2 == 0
    seen = lum[y0:y1, x0:x1] < 128
    # Pixels within a pixel of a square's edge go either way (where the rasteriser puts an edge
    # between two pixel centres, and the rows nearer the camera): they are left out.
    def off_edge(v, v0, v1):
        pos = (v - v0) * SQUARES / (v1 - v0)
        return np.abs(pos - np.round(pos)) * (v1 - v0) / SQUARES > 1.0
    keep = off_edge(xx, x0, x1) & off_edge(yy, y0, y1)
    want, seen = want & keep, seen & keep
    return float((want & seen).sum()) / float((want | seen).sum()), (int(x0), int(y0), int(x1), int(y1))


def main():
    program = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="qx_quad_")
    write_quad(work)
    shot = os.path.join(work, "shot.png")
    commands = os.path.join(work, "commands.txt")
    with open(commands, "w") as f:
        # The table drawn without shadows or bloom (on lavapipe the shadow maps cost as much as the
        # rest of a frame): what is read is the quad's checkerboard, and the quad lies above every
        # piece that could shade it.
        f.write("rperf shadows=0\nrperf bloom=0\n")
        f.write("table_intent camera_top_toggle 1\n")
        f.write(f"import_model_file {work}/quad.gltf {work}/quad.bin {work}/checker.png\n")
        f.write(f"wait 40\nscreenshot {shot}\nwait 2\nquit\n")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), XDG_STATE_HOME=os.path.join(work, "state"), QX_AUDIO="null")
    done = subprocess.run([program, "--offscreen", "--fixed-dt", "--seed", "7", "--window-size", "640x360", "--commands", commands],
                          cwd=os.path.dirname(program), env=env, capture_output=True, text=True, timeout=600)
    log = done.stdout + done.stderr
    if done.returncode != 0 or "model import: quad.gltf done" not in log or not os.path.exists(shot):
        print("the run failed:\n" + log[-4000:])
        return 1
    iou, box = checker_iou(np.asarray(Image.open(shot).convert("RGB")))
    print(f"quad at {box}, dark squares IoU {iou:.3f}")
    if iou < 0.95:
        print("FAIL: the drawn checkerboard does not match")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
