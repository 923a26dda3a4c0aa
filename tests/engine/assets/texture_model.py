#!/usr/bin/env python3
# Independent model of the model import's textures: "make DIR" writes the test pictures with
# Pillow; "check DIR" reads the KTX 1.1 files the import wrote with struct and compares every mip
# with numpy (integer box average for linear data, a float linear-light average for colour, the
# 16.16 bilinear resampling of a packed occlusion map). Prints "OK" or the first differences.
import os
import struct
import sys

import numpy as np
from PIL import Image

KTX_ID = bytes([0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A])


def pattern(w, h, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(h, w, 4), dtype=np.uint8)


def make(d):
    def save(name, a):
        Image.fromarray(a, "RGBA").save(os.path.join(d, name + ".png"), compress_level=1)
    save("one", pattern(1, 1, 1))
    y, x = np.mgrid[0:1024, 0:4096]
    big = np.stack([(x ^ y) & 255, (x >> 4) & 255, (y >> 2) & 255, np.full_like(x, 255)], -1).astype(np.uint8)
    save("big", big)
    save("three", pattern(3, 3, 3))
    save("onetwo", pattern(1, 2, 4))
    save("colour", pattern(37, 20, 5))
    save("normal", pattern(16, 16, 6))
    save("mr", pattern(512, 512, 7))
    occ = pattern(256, 256, 8)
    save("occ", occ)
    a = pattern(8, 8, 9)
    a[..., 3] = 200
    save("alpha200", a)
    a[3, 5, 3] = 100
    save("alpha100", a)


def read_ktx(path):
    b = open(path, "rb").read()
    assert b[:12] == KTX_ID, "identifier"
    (endian, gl_type, type_size, fmt, internal, base, w, h, depth, arrays, faces, mips, kv) = struct.unpack_from(
        "<13I", b, 12)
    assert endian == 0x04030201 and gl_type == 0x1401 and type_size == 1 and fmt == 0x1908 and base == 0x1908
    assert depth == 0 and arrays == 0 and faces == 1 and kv == 0
    pos = 64
    levels = []
    lw, lh = w, h
    for _ in range(mips):
        (size,) = struct.unpack_from("<I", b, pos)
        assert size == lw * lh * 4, "imageSize %d for %dx%d" % (size, lw, lh)
        pos += 4
        levels.append(np.frombuffer(b, np.uint8, size, pos).reshape(lh, lw, 4))
        pos += size
        lw, lh = max(1, lw // 2), max(1, lh // 2)
    assert pos == len(b), "file size %d, expected %d" % (len(b), pos)
    return internal, w, h, levels, len(b)


def quad(a):
    h, w = a.shape[:2]
    ys0 = np.minimum(np.arange(max(1, h // 2)) * 2, h - 1)
    ys1 = np.minimum(ys0 + 1, h - 1)
    xs0 = np.minimum(np.arange(max(1, w // 2)) * 2, w - 1)
    xs1 = np.minimum(xs0 + 1, w - 1)
    a = a.astype(np.uint16)
    return a[ys0][:, xs0], a[ys0][:, xs1], a[ys1][:, xs0], a[ys1][:, xs1]


def box(a):
    p, q, r, s = quad(a)
    return ((p + q + r + s + 2) // 4).astype(np.uint8)


def to_lin(c):
    t = c / 255.0
    return np.where(t <= 0.04045, t / 12.92, ((t + 0.055) / 1.055) ** 2.4)


def to_srgb(t):
    t = np.where(t <= 0.0031308, 12.92 * t, 1.055 * t ** (1 / 2.4) - 0.055)
    return np.clip(np.floor(t * 255 + 0.5), 0, 255)


def box_srgb(a):
    p, q, r, s = quad(a)
    out = box(a).astype(np.float64)
    lin = [to_lin(c[..., :3].astype(np.float64)) for c in (p, q, r, s)]
    out[..., :3] = to_srgb((lin[0] + lin[1] + lin[2] + lin[3]) / 4)
    return out


def bilinear_red(src, w, h):
    sh, sw = src.shape[:2]

    def pos(i, dst, n):
        p = n * (2 * i + 1) * 65536 // (2 * dst) - 32768
        p = np.maximum(p, 0)
        ip = np.minimum(p >> 16, n - 1)
        return ip, np.minimum(ip + 1, n - 1), p & 0xFFFF
    y0, y1, fy = pos(np.arange(h, dtype=np.int64), h, sh)
    x0, x1, fx = pos(np.arange(w, dtype=np.int64), w, sw)
    r = src[..., 0].astype(np.int64)
    fx = fx[None, :]
    fy = fy[:, None]
    top = r[y0][:, x0] * (65536 - fx) + r[y0][:, x1] * fx
    bot = r[y1][:, x0] * (65536 - fx) + r[y1][:, x1] * fx
    v = ((65536 - fy) * top + fy * bot + (1 << 31)) >> 32
    return np.minimum(v, 255)


def check(d):
    errors = []

    def load(name):
        return np.asarray(Image.open(os.path.join(d, name + ".png")).convert("RGBA"))

    def expect(cond, what):
        if not cond:
            errors.append(what)

    def chain(name, src, srgb, skipped=0):
        internal, w, h, levels, size = read_ktx(os.path.join(d, name + ".ktx"))
        expect(internal == (0x8C43 if srgb else 0x8058), name + ": internal format %x" % internal)
        cur = src
        for _ in range(skipped):
            cur = box(cur)
        expect(np.array_equal(levels[0], cur), name + ": mip 0")
        for i in range(1, len(levels)):
            if srgb:
                want = box_srgb(levels[i - 1])
                diff = np.abs(levels[i].astype(np.int64) - want).max()
                expect(diff <= 1, "%s: mip %d differs by %d" % (name, i, diff))
                expect(np.array_equal(levels[i][..., 3], box(levels[i - 1])[..., 3]), "%s: mip %d alpha" % (name, i))
            else:
                expect(np.array_equal(levels[i], box(levels[i - 1])), "%s: mip %d" % (name, i))
        return w, h, levels, size

    w, h, levels, size = chain("one", load("one"), True)
    expect(size == 72 and len(levels) == 1, "one: size %d" % size)
    w, h, levels, size = chain("big", load("big"), False, 2)
    expect((w, h, len(levels)) == (1024, 256, 11), "big: %dx%d %d mips" % (w, h, len(levels)))
    w, h, levels, _ = chain("three", load("three"), False)
    expect(np.array_equal(levels[1][0, 0], box(load("three")[:2, :2])[0, 0]), "three: top-left")
    w, h, levels, _ = chain("onetwo", load("onetwo"), False)
    expect(len(levels) == 2, "onetwo: mips")
    chain("colour", load("colour"), True)
    chain("normal", load("normal"), False)
    mr = load("mr").copy()
    mr[..., 0] = bilinear_red(load("occ"), 512, 512)
    mr[..., 3] = 255
    chain("packed", mr, False)
    occ = load("occ").copy()
    occ[..., 1] = 0
    occ[..., 2] = 255
    occ[..., 3] = 255
    chain("occonly", occ, False)
    print("OK" if not errors else "\n".join(errors))


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]](sys.argv[2])
