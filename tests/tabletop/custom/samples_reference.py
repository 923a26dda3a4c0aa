#!/usr/bin/python3
"""The sample token, standee and battlemap pictures drawn again with numpy from their recipes and the
canvas rules (blend, rectangle, disc, rounded rectangle, 5 x 7 label font), compared pixel for pixel
with the PNG files the game stored (read with Pillow).

Usage: samples_reference.py DIR; DIR holds token.png, standee.png and battlemap.png. Prints one line
per picture (size, largest difference, pixels that differ) and exits 1 when a picture differs from
the reference by more than one code anywhere or is not opaque.
"""
import sys

import numpy as np
from PIL import Image

F = np.float32

# Rows of the label font's glyphs (top first, bit 4 the leftmost column), the letters the samples use.
GLYPHS = {
    "E": [0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F],
    "H": [0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11],
    "I": [0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E],
    "N": [0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11],
    "O": [0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E],
    "P": [0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10],
    "R": [0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11],
    "V": [0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04],
}


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.rgb = np.zeros((h, w, 3), np.uint8)
        self.alpha = np.zeros((h, w), np.uint8)

    def _mix(self, y0, y1, x0, x1, k, colour):
        # The blend rule on rows y0..y1-1 and columns x0..x1-1 with weight k (an array or a number):
        # new = (c * 255 - o) * k + o, clamped to 0..255 and truncated; alpha becomes 255.
        y0, x0, y1, x1 = max(y0, 0), max(x0, 0), min(y1, self.h), min(x1, self.w)
        if y0 >= y1 or x0 >= x1:
            return
        o = self.rgb[y0:y1, x0:x1].astype(F)
        c = np.array(colour[:3], F) * F(255)
        k = np.asarray(k, F)
        if k.ndim == 2:
            k = k[y0 - self._oy:y1 - self._oy, x0 - self._ox:x1 - self._ox]
            mask = k > 0
            k = k[:, :, None]
        else:
            mask = np.ones((y1 - y0, x1 - x0), bool)
        new = np.clip((c - o) * k + o, 0, 255).astype(np.uint8)
        self.rgb[y0:y1, x0:x1][mask] = new[mask]
        self.alpha[y0:y1, x0:x1][mask] = 255

    def blend(self, y0, y1, x0, x1, coverage, colour):
        # Coverage over rows y0..y1 and columns x0..x1 (inclusive): k = min(coverage, 1) x A where
        # the coverage is above 0.
        a = colour[3] if len(colour) > 3 else 1.0
        self._oy, self._ox = y0, x0
        k = np.where(coverage > 0, np.minimum(coverage, F(1)) * F(a), F(0)).astype(F)
        self._mix(y0, y1 + 1, x0, x1 + 1, k, colour)

    def centres(self, y0, y1, x0, x1):
        ys = np.arange(y0, y1 + 1, dtype=F)[:, None] + F(0.5)
        xs = np.arange(x0, x1 + 1, dtype=F)[None, :] + F(0.5)
        return ys, xs

    def fill_rect(self, x0, y0, x1, y1, colour):
        a = colour[3] if len(colour) > 3 else 1.0
        self._mix(int(F(y0)), int(F(y1)), int(F(x0)), int(F(x1)), F(a), colour)

    def disc(self, cx, cy, r, colour):
        cx, cy, r = F(cx), F(cy), F(r)
        y0, y1, x0, x1 = int(cy - r - 2), int(cy + r + 2), int(cx - r - 2), int(cx + r + 2)
        ys, xs = self.centres(y0, y1, x0, x1)
        d = np.sqrt((xs - cx) ** 2 + (ys - cy) ** 2) - r
        self.blend(y0, y1, x0, x1, np.where(d >= 0.5, F(0), F(0.5) - d), colour)

    def round_rect(self, x0, y0, x1, y1, radius, stroke, colour):
        x0, y0, x1, y1, rho, s = (F(v) for v in (x0, y0, x1, y1, radius, stroke))
        m = s + F(1) if s > 0 else F(1)
        ry0, ry1, rx0, rx1 = int(y0 - m), int(y1 + m), int(x0 - m), int(x1 + m)
        ys, xs = self.centres(ry0, ry1, rx0, rx1)
        cx, cy = (x0 + x1) / F(2), (y0 + y1) / F(2)
        hx, hy = (x1 - x0) / F(2) - rho, (y1 - y0) / F(2) - rho
        qx, qy = np.abs(xs - cx) - hx, np.abs(ys - cy) - hy
        dist = (np.sqrt(np.maximum(qx, 0) ** 2 + np.maximum(qy, 0) ** 2) + np.minimum(np.maximum(qx, qy), 0) - rho)
        cov = F(0.5) - dist if s <= 0 else F(0.5) - (np.abs(dist) - s / F(2))
        self.blend(ry0, ry1, rx0, rx1, cov.astype(F), colour)

    def label(self, text, cx, cy, s, colour):
        s = F(s)
        n = len(text)
        left = F(cx) - (F(6) * s * F(n) - s) / F(2)
        top = F(cy) - F(3.5) * s
        for i, ch in enumerate(text):
            rows = GLYPHS.get(ch.upper())
            if rows is None:
                continue
            for r, bits in enumerate(rows):
                for c in range(5):
                    if bits & (0x10 >> c):
                        x0 = left + F(6) * s * F(i) + F(c) * s
                        y0 = top + F(r) * s
                        self.fill_rect(x0, y0, x0 + s + F(0.5), y0 + s + F(0.5), colour)

    def cover_blend(self, y0, y1, x0, x1, target, covered):
        # 4 x 4 sub-samples at 0.125 + 0.25k; each pixel moves toward `target` (0..255) by the
        # covered share.
        ys = np.arange(y0, y1 + 1, dtype=F)[:, None]
        xs = np.arange(x0, x1 + 1, dtype=F)[None, :]
        hits = np.zeros((y1 - y0 + 1, x1 - x0 + 1), F)
        for sy in range(4):
            for sx in range(4):
                hits += covered(xs + F(0.125 + 0.25 * sx), ys + F(0.125 + 0.25 * sy))
        t = (hits / F(16))[:, :, None]
        o = self.rgb[y0:y1 + 1, x0:x1 + 1].astype(F)
        new = np.rint(o + (np.array(target, F) - o) * t).astype(np.uint8)
        mask = hits > 0
        self.rgb[y0:y1 + 1, x0:x1 + 1][mask] = new[mask]
        self.alpha[y0:y1 + 1, x0:x1 + 1][mask] = 255


def battlemap():
    c = Canvas(1024, 768)
    c.fill_rect(0, 0, 1024, 768, (0.24, 0.16, 0.10))
    c.fill_rect(24, 24, 1000, 744, (0.74, 0.68, 0.55))
    for r in range(12):
        for col in range(16):
            even = (r + col) % 2 == 0
            middle = 6 <= col <= 9 and 4 <= r <= 7
            if middle:
                colour = (0.48, 0.54, 0.60) if even else (0.42, 0.48, 0.54)
            else:
                colour = (0.72, 0.66, 0.54) if even else (0.6768, 0.6204, 0.5076)
            c.fill_rect(F(33 + 60 * col), F(33) + F(58.6) * F(r), F(91 + 60 * col), F(89.6) + F(58.6) * F(r), colour)
    c.round_rect(24, 24, 1000, 744, 8, 5, (0.86, 0.70, 0.26))
    c.disc(112, 112, 46, (0.18, 0.22, 0.28, 0.85))
    c.disc(112, 112, 38, (0.90, 0.78, 0.36, 0.9))
    c.disc(112, 112, 30, (0.18, 0.22, 0.28, 0.95))
    c.label("N", 112, 112, 5, (0.96, 0.86, 0.42))
    return c


def standee():
    c = Canvas(256, 384)
    c.fill_rect(0, 0, 256, 384, (0.16, 0.20, 0.28))
    c.round_rect(10, 10, 246, 374, 16, 5, (0.90, 0.74, 0.28))
    c.round_rect(56, 170, 200, 354, 24, 0, (0.74, 0.16, 0.20))
    c.round_rect(78, 182, 178, 344, 18, 0, (0.62, 0.67, 0.74))
    c.disc(128, 124, 46, (0.74, 0.78, 0.84))
    c.round_rect(96, 114, 160, 134, 4, 0, (0.12, 0.14, 0.18))

    def emblem(x, y):
        d = y - F(250)
        e = d / F(26)
        f = np.abs(x - F(128)) / F(26)
        return (((e - F(0.12)) ** 2 + (f - F(0.45)) ** 2 <= F(0.25))
                | ((e <= F(0.12)) & (f <= F(0.032623626) * d + F(0.84821427)))
                | ((e >= F(0.25)) & (e <= F(1)) & (f <= F(0.016153846) * d - F(0.035))))

    c.cover_blend(223, 277, 101, 155, (234.6, 193.8, 71.4), emblem)
    c.label("HERO", 128, 342, 4.2, (0.98, 0.94, 0.80))
    return c


def token():
    c = Canvas(256, 256)
    c.fill_rect(0, 0, 256, 256, (0.14, 0.16, 0.22))
    c.disc(128, 128, 118, (0.74, 0.16, 0.18))
    c.disc(128, 128, 102, (0.92, 0.76, 0.28))
    c.disc(128, 128, 92, (0.16, 0.24, 0.44))

    def diamond(x, y):
        return np.abs(x - F(128)) / F(46) * F(1.3513514) + np.abs(y - F(128)) / F(46) <= F(1)

    c.cover_blend(81, 175, 81, 175, (244.8, 214.2, 91.8), diamond)
    c.label("VIP", 128, 128, 4, (0.12, 0.14, 0.20))
    return c


def main():
    folder = sys.argv[1]
    ok = True
    for name, make in (("token", token), ("standee", standee), ("battlemap", battlemap)):
        ref = make()
        img = np.asarray(Image.open("%s/%s.png" % (folder, name)).convert("RGBA"))
        if img.shape[:2] != (ref.h, ref.w):
            print("%s: size %dx%d, expected %dx%d" % (name, img.shape[1], img.shape[0], ref.w, ref.h))
            ok = False
            continue
        diff = np.abs(img[:, :, :3].astype(np.int32) - ref.rgb.astype(np.int32))
        worst = int(diff.max())
        differing = int(np.count_nonzero(diff.max(axis=2)))
        opaque = bool((img[:, :, 3] == 255).all()) and bool((ref.alpha == 255).all())
        print("%s: %dx%d max %d differing %d opaque %d" % (name, ref.w, ref.h, worst, differing, opaque))
        if worst > 1 or not opaque:
            y, x = np.unravel_index(int(np.argmax(diff.max(axis=2))), diff.shape[:2])
            print("  worst at (%d, %d): ours %s reference %s" % (x, y, img[y, x, :3].tolist(), ref.rgb[y, x].tolist()))
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
