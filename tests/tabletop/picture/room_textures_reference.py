#!/usr/bin/env python3
"""Float64 numpy model of the room's four painted textures. Usage: room_textures_reference.py DIR
DIR holds oak.rgba, wool.rgba (512 x 512), marquetry.rgba (256 x 256) and panel.rgba (1024 x 96)
as the game painted them. For each texture prints: name, bytes equal, most off, largest value before
truncation. Exits 1 when a texture differs by more than one code anywhere, matches on fewer than
99.9 % of its bytes, reaches 256 before truncation, or has an alpha other than 255."""
import sys
import numpy as np


def smooth(t):
    return t * t * (3 - 2 * t)


def oak():
    y, x = np.mgrid[0:512, 0:512].astype(np.int64)
    s = (x + y) % 512
    d = (y - x) % 512
    bi = (d // 64) % 8
    bj = (s // 64) % 8
    k = bi + bj
    flag = (k >> 2) & 1
    a = np.where(flag == 1, d % 64 + 64 * (k % 4), s % 64 + 64 * (k % 4))
    c = np.where(flag == 1, s % 64, d % 64)
    p = np.where(flag == 1, bj, (8 - bi) % 8)
    q = np.where(flag == 1, (bi - k % 4) % 8, bi)
    l = (5 * p + 7 * q) % 11
    a, c, l = a.astype(np.float64), c.astype(np.float64), l.astype(np.float64)
    u = np.sin(1.7 * np.sin(0.02453125 * a + l) + 1.140625 * c + a / 128)
    v = (3 * c / 64 - 1.56) ** 2 + 27 * (a / 256 - 0.25 - 0.03 * l) ** 2
    A = np.sqrt(v)
    w = 0.016 * l + np.where(flag == 1, 0.88, 0.99) + 0.046 * u
    knot = (v < 1) & ((p + 2 * q) % 3 == 0)
    w = np.where(knot, w + 0.06 * (np.cos(32 * A) - 1) * (1 - A), w)
    joint = (c == 0) | (a == 0)
    near = ~joint & ((c == 1) | (a == 1))
    w = np.where(joint, w * 0.65, np.where(near, w * 1.07, w))
    return w[..., None] * np.array([91.0, 72.0, 56.0])


def wool():
    y, x = np.mgrid[0:512, 0:512].astype(np.int64)
    fx = np.where(x < 256, x, 511 - x)
    fy = np.where(y < 256, y, 511 - y)
    m = np.minimum(fx, fy)
    t = np.where(fx < fy, y, x)
    Ca, Cb, Cc, Cd = (np.array(c, dtype=np.float64) for c in ([164, 136, 96], [118, 69, 56], [66, 72, 75], [139, 91, 69]))
    stripe = (m <= 3) | ((m >= 9) & (m <= 11)) | ((m >= 32) & (m <= 34))
    z = np.abs(t % 26 - 13).astype(np.float64) + 1.3 * np.abs(m - 20)
    band = np.where((z < 4)[..., None], Cb, np.where((z <= 7)[..., None], Cc, np.where((z < 11)[..., None], Ca, Cc)))
    dots = np.abs((x - 16 * ((y >> 5) % 2)) % 32 - 16) + np.abs(y % 32 - 16) < 3
    field = np.where(dots[..., None], Cd, Cb)
    col = np.where(stripe[..., None], Ca, np.where((m < 30)[..., None], band, field))
    gx = np.abs((x + 0.5) / 256 - 1)
    gy = np.abs((y + 0.5) / 256 - 1)
    c01 = lambda v: np.clip(v, 0, 1)
    ha, va = c01((gx - 0.43) / 0.39), c01((gy - 0.29) / 0.41)
    hb, vb = c01((np.abs(gx - 0.44) - 0.04) / 0.09), c01((gy - 0.34) / 0.09)
    F = 1 - 0.18 * (1 - smooth(va)) * (1 - smooth(ha)) - 0.18 * (1 - smooth(hb)) * (1 - smooth(vb))
    F = F * (0.93 + 0.05 * ((x + (y >> 1)) % 2) + 0.036 * (y % 2))
    return col * F[..., None]


def marquetry():
    y, x = np.mgrid[0:256, 0:256].astype(np.float64)
    cy = (y + 0.5) / 128 - 1
    gx = ((x + 0.5) / 128 - 1) * 1.55
    r = np.sqrt(gx * gx + cy * cy)
    e = np.minimum(1 - np.abs(cy), 1.55 - np.abs(gx))
    th = np.arctan2(cy, gx)
    q = th * 4 / np.pi
    n = np.sign(q) * np.floor(np.abs(q) + 0.5)
    tp = th - n * np.pi / 4
    odd = (n.astype(np.int64) % 2) != 0
    k1 = np.where(odd, 0.53, 0.74)
    k2 = np.where(odd, 0.054762, 0.07646016)
    at = np.abs(tp)
    with np.errstate(divide='ignore'):
        star = r < k2 / (0.27 * np.sin(np.pi / 8 - at) + k1 * np.sin(at))
    out = np.empty(r.shape + (3,))
    out[:] = [50, 78, 78]
    rules = [
        ((np.abs(np.abs(gx) - 1.1) + np.abs(cy)) < 0.105, None),
        (np.abs(r - 0.65) < 0.012, [127, 108, 78]),
    ]
    out[rules[0][0]] = [155, 125, 86]
    out[rules[1][0]] = [127, 108, 78]
    out[star & (tp >= 0)] = [188, 161, 111]
    out[star & (tp < 0)] = [134, 92, 63]
    out[r < 0.083] = [191, 151, 89]
    out[(e < 0.025) | ((e > 0.065) & (e < 0.08))] = [174, 139, 91]
    G = 0.96 + 0.04 * np.sin(0.7578125 * (y - 127.5) + 1.8 * np.sin((x - 127.5) / 32))
    return out * G[..., None]


def panel():
    y, x = np.mgrid[0:96, 0:1024].astype(np.float64)
    e = x * 0.012188489 - 6.240506
    f = np.floor(e)
    ef = e - f
    g = ((37 * (f.astype(np.int64) + 11)) % 19).astype(np.float64)
    l = np.sin(y / 16 - 1.7 * g)
    m = np.sin(y / 32 + g)
    t = 0.0234 * np.sin(0.04 * l + 0.14 * m + 199 * ef)
    u = np.sin((0.02 * l + 0.07 * m + ef) * (g + 84) + g)
    shade = 0.91 + 0.007 * g + 0.036 * u + t
    return shade[..., None] * np.array([106.0, 84.0, 71.0])


def main():
    folder = sys.argv[1]
    ok = True
    for name, model in (("oak", oak), ("wool", wool), ("marquetry", marquetry), ("panel", panel)):
        want = model()
        h, w = want.shape[:2]
        got = np.fromfile(f"{folder}/{name}.rgba", dtype=np.uint8).reshape(h, w, 4)
        truncated = np.floor(want).astype(np.int64)
        diff = np.abs(got[..., :3].astype(np.int64) - truncated)
        equal = float((diff == 0).mean())
        print(f"{name} equal={equal:.6f} max_off={int(diff.max())} max_before_truncation={want.max():.3f}")
        if diff.max() > 1 or equal < 0.999 or want.max() >= 256 or want.min() < 0 or (got[..., 3] != 255).any():
            ok = False
    sys.exit(0 if ok else 1)


main()
