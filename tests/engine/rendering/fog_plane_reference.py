#!/usr/bin/env python3
"""Distance fog on a rendered plane in numpy: each pixel of a fogged picture against the unfogged
picture of the same plane mixed toward the fog colour by the mode's visibility f of the pixel's
view distance d, colour = mix(fog, surface, f) in linear light, coded as sRGB.

  fog_plane_reference.py PICTURES.bin -> exit 0 when every checked pixel of every mode is within
                                         2 codes; prints the worst per mode

PICTURES.bin (little-endian): u32 width, height, mode count; f32 fog colour (sRGB, 3); per mode
u32 mode, f32 density, start, end; f32 distance per pixel (negative: not on the plane); the
unfogged picture and one picture per mode, RGBA8 sRGB.
"""
import struct
import sys

import numpy as np


def srgb_to_linear(c):
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(c):
    c = np.clip(c, 0.0, 1.0)
    return np.where(c <= 0.0031308, 12.92 * c, 1.055 * c ** (1 / 2.4) - 0.055)


def visibility(mode, density, start, end, d):
    if mode == 1:
        return np.clip((end - d) / (end - start), 0.0, 1.0)
    if mode == 2:
        return np.exp(-density * d)
    if mode == 3:
        return np.exp(-(density * d) ** 2)
    return np.ones_like(d)


def main():
    raw = open(sys.argv[1], "rb").read()
    w, h, count = struct.unpack_from("<3I", raw, 0)
    off = 12
    fog_srgb = np.array(struct.unpack_from("<3f", raw, off), dtype=np.float64)
    off += 12
    modes = []
    for _ in range(count):
        mode, = struct.unpack_from("<I", raw, off)
        density, start, end = struct.unpack_from("<3f", raw, off + 4)
        modes.append((mode, density, start, end))
        off += 16
    d = np.frombuffer(raw, dtype="<f4", count=w * h, offset=off).astype(np.float64)
    off += 4 * w * h
    pics = np.frombuffer(raw, dtype=np.uint8, offset=off).reshape(count + 1, h * w, 4)[:, :, :3].astype(np.float64)
    on_plane = d >= 0.0
    surface = srgb_to_linear(pics[0][on_plane] / 255.0)
    fog = srgb_to_linear(fog_srgb)
    ok = True
    for i, (mode, density, start, end) in enumerate(modes):
        f = visibility(mode, density, start, end, d[on_plane])[:, None]
        want = np.round(linear_to_srgb(fog * (1.0 - f) + surface * f) * 255.0)
        err = np.abs(pics[i + 1][on_plane] - want)
        worst = err.max()
        print(f"fog mode {mode}: {on_plane.sum()} pixels, visibility {f.min():.3f}..{f.max():.3f}, worst {worst:.0f} codes, off by 1 / 2: {(err == 1).sum()} / {(err == 2).sum()} of {err.size} values")
        if worst > 2:
            bad = np.argwhere(err > 2)[:4]
            for p, c in bad:
                print(f"  pixel {np.flatnonzero(on_plane)[p]} channel {c}: {pics[i + 1][on_plane][p, c]:.0f}, want {want[p, c]:.0f}")
            ok = False
        if f.max() - f.min() < 0.5:
            print(f"  mode {mode}: the visibility spans too little of the range")
            ok = False
    sys.exit(0 if ok else 1)


main()
