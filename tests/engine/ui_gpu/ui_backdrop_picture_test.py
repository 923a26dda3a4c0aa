"""A frosted panel drawn on lavapipe against scipy's Gaussian of the frame captured without it.

The driver draws a checker of coloured squares, once alone and once under a panel with a
backdrop blur and no fill of its own (one pass split). Inside the panel, away from its edges by
more than three sigma (the blur clamps at the copied region's border), the picture must be
scipy.ndimage.gaussian_filter of the plain frame within TOLERANCE codes; outside it, unchanged.
On an sRGB output (the window's) the blur works in linear light: the codes are decoded before the
Gaussian and encoded after it.
With "window" after the prefix the frame goes to the window's output (the back buffer the split
copies from) instead of a render target of the test's own.
Usage: ui_backdrop_picture_test.py DRIVER OUT_PREFIX [window]
"""
import json
import os
import subprocess
import sys

import numpy as np
from scipy import ndimage

TOLERANCE = 3


def srgb_decode(c):
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def srgb_encode(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def main():
    driver, out = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run([driver, out] + sys.argv[3:4], check=True)
    with open(out + ".json") as f:
        info = json.load(f)
    w, h = info["width"], info["height"]
    plain = np.fromfile(info["plain"], np.uint8).reshape(h, w, 4)[..., :3].astype(np.float64)
    x, y, pw, ph = [int(v) for v in info["panel"]]
    failures = []
    for case in info["cases"]:
        frosted = np.fromfile(case["frosted"], np.uint8).reshape(h, w, 4)[..., :3].astype(np.float64)
        sigma = case["sigma"]
        # Away from the panel's edges (the blur clamps at the copied region) and, when shrunk, by
        # one more atlas pixel.
        m = int(np.ceil(3 * sigma)) + 1 + (case["downsample"] if case["downsample"] > 1 else 0)
        source = srgb_decode(plain / 255.0) if info.get("srgb") else plain
        want = np.stack([ndimage.gaussian_filter(source[..., c], sigma, mode="nearest", truncate=4.0) for c in range(3)], -1)
        if info.get("srgb"):
            want = srgb_encode(want) * 255.0
        inner = (slice(y + m, y + ph - m), slice(x + m, x + pw - m))
        diff = np.abs(frosted[inner] - want[inner])
        outside = np.ones((h, w), bool)
        outside[y:y + ph, x:x + pw] = False
        moved = np.abs(frosted - plain)[outside].max()
        spread = np.abs(plain[inner] - want[inner]).max()
        print("sigma %g (shrunk by %d): inside worst %.2f codes, mean %.3f (the blur moves the plain frame by up to %.1f); "
              "outside %.0f; splits %d" % (sigma, case["downsample"], diff.max(), diff.mean(), spread, moved, case["splits"]))
        if diff.max() > TOLERANCE:
            failures.append("sigma %g: the frosted panel is %.2f codes from the Gaussian" % (sigma, diff.max()))
        if spread < 30:
            failures.append("sigma %g: the checker is too smooth to tell a blur (%.1f)" % (sigma, spread))
        if moved > 0:
            failures.append("sigma %g: pixels outside the panel changed by %.0f" % (sigma, moved))
    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
