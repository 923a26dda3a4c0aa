#!/usr/bin/env python3
"""Checks the quad records of ui_quad_driver against this file's own writer of the 160-byte
layout (struct-packed 32-bit floats), with colours decoded by numpy's IEC 61966-2-1 formula."""
import struct
import subprocess
import sys

import numpy as np

SCALE = 1.5


def srgb_decode(c):
    c = np.float64(c) / 255.0
    return float(np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4))


def quad(rect, colour, opacity=1.0, radii=(0, 0, 0, 0), borders=(0, 0, 0, 0), kind=0, shadow=(0, 0, 0, 0)):
    w = [0.0] * 40
    w[0:4] = [v * SCALE for v in rect]
    w[4:7] = [srgb_decode(c) for c in colour[:3]]
    w[7] = colour[3] / 255.0 * opacity
    rw, rh = rect[2], rect[3]
    sums = [(radii[0] + radii[1], rw), (radii[2] + radii[3], rw), (radii[0] + radii[2], rh), (radii[1] + radii[3], rh)]
    k = min([1.0] + [side / s for s, side in sums if s > 0])
    w[8:12] = [r * k * SCALE for r in radii]
    w[12:16] = [b * SCALE for b in borders]
    w[16] = kind
    w[20:24] = [shadow[0] * SCALE, shadow[1] * SCALE, shadow[2] * SCALE / 2, shadow[3] * SCALE]
    w[28:32] = [1, 0, 0, 1]
    w[32] = opacity
    return struct.pack("<40f", *w)


EXPECTED = [
    quad((0, 0, 100, 20), (200, 100, 7, 255), 0.5, radii=(50, 50, 50, 50)),
    quad((0, 0, 40, 30), (10, 20, 30, 128), radii=(4, 0, 8, 2)),
    quad((0, 0, 40, 30), (255, 0, 128, 255), radii=(4, 0, 8, 2), borders=(1, 2, 3, 4)),
    quad((0, 0, 50, 50), (0, 0, 0, 200), kind=1, shadow=(3, -4, 10, 2)),
    quad((0, 0, 50, 50), (0, 255, 0, 255)),
    quad((0, 0, 50, 50), (255, 0, 0, 128), kind=2, shadow=(1, 1, 6, -1)),
    quad((0, 0, 16, 16), (255, 255, 255, 255)),
]


def main():
    out = subprocess.run([sys.argv[1]], capture_output=True, text=True, check=True).stdout.split("\n")
    # Log lines (the UI opening its default font) are not records.
    got = [struct.pack("<40f", *[float(v) for v in line.split()]) for line in out if line.strip() and not line.startswith("[")]
    if len(got) != len(EXPECTED):
        print(f"quad count {len(got)}, expected {len(EXPECTED)}")
        return 1
    bad = 0
    for i, (g, e) in enumerate(zip(got, EXPECTED)):
        gw, ew = struct.unpack("<40f", g), struct.unpack("<40f", e)
        for j in range(40):
            if abs(gw[j] - ew[j]) > 2e-6 + 1e-5 * abs(ew[j]):
                print(f"quad {i} word {j}: {gw[j]!r}, expected {ew[j]!r}")
                bad += 1
    print("ok" if not bad else f"{bad} words differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
