"""A wide text shadow drawn on lavapipe against scipy's Gaussian of the text's own coverage.

The driver draws a white line over black in a linear RGBA8 target, once alone and once over its
wide white shadow (offset (6, 10)). The line alone gives its coverage c; the shadow of standard
deviation blur / 2 is then G = gaussian_filter(c shifted by the offset), and the text drawn over
it gives c + G x (1 - c). The picture must agree within TOLERANCE codes everywhere. A second,
unchanged frame re-renders no tile.
Usage: ui_text_shadow_picture_test.py DRIVER OUT_PREFIX
"""
import json
import os
import subprocess
import sys

import numpy as np
from scipy import ndimage

TOLERANCE = 3


def main():
    driver, out = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run([driver, out], check=True)
    with open(out + ".json") as f:
        info = json.load(f)
    w, h = info["width"], info["height"]
    failures = []
    for case in info["cases"]:
        blur = case["blur"]
        text = np.fromfile(case["text"], np.uint8).reshape(h, w, 4)[..., 0].astype(np.float64) / 255.0
        shadow = np.fromfile(case["shadow"], np.uint8).reshape(h, w, 4)[..., 0].astype(np.float64)
        if case["jobs"] != 1 or text.max() < 0.99:
            failures.append("blur %g: %d jobs, text peak %.3f" % (blur, case["jobs"], text.max()))
            continue
        dx, dy = case["offset"]
        moved = np.zeros_like(text)
        moved[dy:, dx:] = text[:h - dy, :w - dx]
        g = ndimage.gaussian_filter(moved, sigma=blur / 2.0, mode="constant", truncate=4.0)
        model = (text + g * (1.0 - text)) * 255.0
        diff = np.abs(shadow - model)
        worst = diff.max()
        at = np.unravel_index(diff.argmax(), diff.shape)
        print("blur %g (k %g): worst %.2f codes at %s, mean %.3f; shadow ink %.1f; still frame re-rendered %d tiles"
              % (blur, case["k"], worst, at, diff.mean(), (g * 255).sum() / 255.0, case["still_dirty"]))
        if worst > TOLERANCE:
            failures.append("blur %g: %.2f codes off at %s (picture %.1f, model %.1f)" % (blur, worst, at, shadow[at], model[at]))
        if g.max() < 0.2:
            failures.append("blur %g: the model's shadow is too faint to tell (%.3f)" % (blur, g.max()))
        if case["still_dirty"] != 0:
            failures.append("blur %g: an unchanged frame re-rendered %d tiles" % (blur, case["still_dirty"]))
    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
