#!/usr/bin/env python3
"""Draws the UI test card with ui_picture_driver on lavapipe at UI scale 1 and 1.5 and compares
it with a reference built here from the same geometry: pycairo coverage masks of each quad (its
rounded box mapped through the quad's transform and perspective terms), borders as even-odd rings,
box shadows as cairo's mask blurred by scipy.ndimage.gaussian_filter with sigma = blur / 2, clip
paths as cairo polygons and rounded boxes (gradient masks by numpy), the image quad's checker
sampled bilinearly in linear light, all composited "over" in linear light with numpy and sRGB
encoded. Interior pixels must match within 1 code; pixels on or next to an edge, in a shadow or
in the image: mean difference at most 2 codes and none above 12.
Usage: ui_picture_test.py DRIVER OUT_PREFIX"""
import json
import math
import subprocess
import sys

import cairo
import numpy as np
from scipy.ndimage import binary_dilation, gaussian_filter


def srgb_decode(c):
    c = np.asarray(c, dtype=np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def srgb_encode(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def rounded_box(ctx, x, y, w, h, radii):
    tl, tr, bl, br = [max(0.0, min(r, w / 2, h / 2)) for r in radii]
    ctx.new_sub_path()
    ctx.move_to(x + tl, y)
    ctx.line_to(x + w - tr, y)
    if tr > 0:
        ctx.arc(x + w - tr, y + tr, tr, -math.pi / 2, 0)
    ctx.line_to(x + w, y + h - br)
    if br > 0:
        ctx.arc(x + w - br, y + h - br, br, 0, math.pi / 2)
    ctx.line_to(x + bl, y + h)
    if bl > 0:
        ctx.arc(x + bl, y + h - bl, bl, math.pi / 2, math.pi)
    ctx.line_to(x, y + tl)
    if tl > 0:
        ctx.arc(x + tl, y + tl, tl, math.pi, 1.5 * math.pi)
    ctx.close_path()


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height

    def mask(self, shapes, mapping=None, even_odd=False):
        """Coverage (0..1 floats) of rounded boxes [(x, y, w, h, radii)] or polygons [[(x, y)...]],
        each point sent through mapping."""
        scratch = cairo.Context(cairo.ImageSurface(cairo.FORMAT_A8, 1, 1))
        scratch.set_tolerance(0.005)
        for s in shapes:
            if isinstance(s, tuple):
                rounded_box(scratch, *s)
            else:
                scratch.move_to(*s[0])
                for p in s[1:]:
                    scratch.line_to(*p)
                scratch.close_path()
        path = scratch.copy_path_flat()
        surface = cairo.ImageSurface(cairo.FORMAT_A8, self.width, self.height)
        ctx = cairo.Context(surface)
        ctx.set_antialias(cairo.ANTIALIAS_BEST)
        ctx.set_fill_rule(cairo.FILL_RULE_EVEN_ODD if even_odd else cairo.FILL_RULE_WINDING)
        for kind, pts in path:
            if kind == cairo.PATH_CLOSE_PATH:
                ctx.close_path()
                continue
            x, y = mapping(*pts) if mapping else pts
            (ctx.move_to if kind == cairo.PATH_MOVE_TO else ctx.line_to)(x, y)
        ctx.fill()
        surface.flush()
        data = np.frombuffer(surface.get_data(), dtype=np.uint8).reshape(self.height, surface.get_stride())
        return data[:, : self.width].astype(np.float64) / 255.0


def quad_mapping(w):
    m0, m1, m2, m3 = w[28:32]
    p0, p1, p2 = w[36:39]

    def f(x, y):
        q = x * p0 + y * p1 + 1 + p2
        return ((x * m0 + y * m2) / q, (x * m1 + y * m3) / q)

    return f


def clip_coverage(canvas, clips, clip, xs, ys):
    cover = np.ones((canvas.height, canvas.width))
    for _ in range(16):
        if clip < 0.5:
            break
        r = clips[int(clip + 0.5) - 1]
        kind = int(r[18] + 0.5)
        n = int(r[16] + 0.5)
        pts = [(r[2 * i], r[2 * i + 1]) for i in range(n)]
        if kind == 1:
            assert r[19] < 0.5, "projected rounded clips are not in the card"
            x0, y0 = min(p[0] for p in pts[:4]), min(p[1] for p in pts[:4])
            x1, y1 = max(p[0] for p in pts[:4]), max(p[1] for p in pts[:4])
            cover *= canvas.mask([(x0, y0, x1 - x0, y1 - y0, r[8:12])])
        else:
            cover *= canvas.mask([pts])
            if kind == 2:
                num = r[28] * xs + r[29] * ys + r[30]
                den = r[32] * xs + r[33] * ys + r[34]
                pos = num / den
                conts = int(r[19] + 0.5) if r[19] > 0.5 else 0
                here = clips.index(r)
                count = min(max(int(clips[here + conts][16] + 0.5) if conts else 4, 4), 16)
                stops = [(clips[here if i < 4 else here + conts + i // 4 - 1][36 + i % 4],
                          clips[here if i < 4 else here + conts + i // 4 - 1][40 + i % 4]) for i in range(count)]
                cover *= np.clip(np.interp(pos, [s[0] for s in stops], [s[1] for s in stops]), 0, 1)
        up = r[17]
        if up < 0.5:
            break
        clip -= math.floor(up + 0.5)
    return cover


def sample_checker(texels, u, v):
    size = int(math.sqrt(len(texels) // 4))
    lin = srgb_decode(np.array(texels, dtype=np.float64).reshape(size, size, 4)[:, :, :3])
    tx, ty = u * size - 0.5, v * size - 0.5
    x0, y0 = np.floor(tx), np.floor(ty)
    fx, fy = (tx - x0)[..., None], (ty - y0)[..., None]
    def at(ix, iy):
        return lin[np.clip(iy, 0, size - 1).astype(int), np.clip(ix, 0, size - 1).astype(int)]
    return (at(x0, y0) * (1 - fx) * (1 - fy) + at(x0 + 1, y0) * fx * (1 - fy) + at(x0, y0 + 1) * (1 - fx) * fy +
            at(x0 + 1, y0 + 1) * fx * fy)


def reference(scene):
    W, H = scene["width"], scene["height"]
    canvas = Canvas(W, H)
    ys, xs = np.mgrid[0:H, 0:W].astype(np.float64) + 0.5
    dst = np.zeros((H, W, 3))
    soft = np.zeros((H, W), dtype=bool)
    quads, clips = scene["quads"], scene["clips"]
    for b in scene["batches"]:
        assert b["kind"] == 0 and not b["dropped"], b
        sx0, sy0 = math.floor(b["scissor"][0]), math.floor(b["scissor"][1])
        sx1, sy1 = math.ceil(b["scissor"][0] + b["scissor"][2]), math.ceil(b["scissor"][1] + b["scissor"][3])
        scissor = (xs >= sx0) & (xs < sx1) & (ys >= sy0) & (ys < sy1)
        for q in quads[b["first"]: b["first"] + b["count"]]:
            clip = math.floor(q[16] * 0.25 + 0.01)
            kind = q[16] - 4 * clip
            x, y, w, h = q[0:4]
            rgb, a = np.array(q[4:7]), q[7]
            radii, border = q[8:12], q[12:16]
            f = quad_mapping(q)
            box = canvas.mask([(x, y, w, h, radii)], f)
            ix0, iy0 = x + border[0], y + border[2]
            iw, ih = w - border[0] - border[1], h - border[2] - border[3]
            iradii = [max(radii[0] - max(border[0], border[2]), 0), max(radii[1] - max(border[1], border[2]), 0),
                      max(radii[2] - max(border[0], border[3]), 0), max(radii[3] - max(border[1], border[3]), 0)]
            # The pixels the quad can touch: its mapped corners, grown by a shadow's reach.
            reach = 2.0
            if kind > 0.5 and kind < 1.5:
                reach += 3 * q[22] + max(q[23], 0) + max(abs(q[20]), abs(q[21]))
            corners = [f(cx, cy) for cx in (x - reach, x + w + reach) for cy in (y - reach, y + h + reach)]
            bx0 = max(int(min(c[0] for c in corners)) - 2, 0)
            by0 = max(int(min(c[1] for c in corners)) - 2, 0)
            bx1 = min(int(max(c[0] for c in corners)) + 3, W)
            by1 = min(int(max(c[1] for c in corners)) + 3, H)
            if bx1 <= bx0 or by1 <= by0:
                continue
            sl = (slice(by0, by1), slice(bx0, bx1))
            colour = rgb
            if kind < 0.5:
                if any(v > 0 for v in border) and iw > 0 and ih > 0:
                    geom = canvas.mask([(x, y, w, h, radii), (ix0, iy0, iw, ih, iradii)], f, even_odd=True)
                else:
                    geom = box
                if b["textured"]:
                    assert q[28:32] == [1, 0, 0, 1] and q[36:39] == [0, 0, 0]
                    colour = colour * sample_checker(scene["checker"], (xs[sl] - x) / w, (ys[sl] - y) / h)
                    soft |= geom > 0.002
                soft |= (geom > 0.002) & (geom < 0.998)
            else:
                ox, oy, sigma, spread = q[20:24]
                if kind < 1.5:
                    sr = [r + spread if r > 0 else 0 for r in radii]
                    shape = canvas.mask([(x + ox - spread, y + oy - spread, w + 2 * spread, h + 2 * spread, sr)], f)
                    geom = gaussian_filter(shape, sigma, mode="constant") * (1 - box)
                else:
                    inside = canvas.mask([(ix0, iy0, iw, ih, iradii)], f)
                    hr = [max(r - spread, 0) for r in iradii]
                    hole = canvas.mask([(ix0 + ox + spread, iy0 + oy + spread, iw - 2 * spread, ih - 2 * spread, hr)], f)
                    geom = inside * (1 - gaussian_filter(hole, sigma, mode="constant"))
                soft |= geom > 0.002
            if clip >= 1:
                cover = clip_coverage(canvas, clips, clip, xs, ys)
                soft |= (cover > 0.002) & (cover < 0.998) & (geom > 0.002)
                geom = geom * cover
            alpha = (geom[sl] * a * scissor[sl])[..., None]
            dst[sl] = colour * alpha + dst[sl] * (1 - alpha)
    return np.round(srgb_encode(dst) * 255).astype(np.int32), binary_dilation(soft, iterations=1)


def check(prefix, scale):
    out = f"{prefix}_{scale}"
    scene = json.load(open(out + ".json"))
    W, H = scene["width"], scene["height"]
    got = np.fromfile(out + ".rgba", dtype=np.uint8).reshape(H, W, 4)[:, :, :3].astype(np.int32)
    want, soft = reference(scene)
    # The compared region: the card's opaque panel (its first quad).
    px, py, pw, ph = scene["quads"][0][0:4]
    region = np.zeros((H, W), dtype=bool)
    region[int(py): int(py + ph), int(px): int(px + pw)] = True
    diff = np.abs(got - want).max(axis=2)
    interior = diff[region & ~soft]
    edge = diff[region & soft]
    print(f"scale {scale}: {interior.size} interior pixels, max difference {interior.max()}; "
          f"{edge.size} edge pixels, mean {edge.mean():.3f}, max {edge.max()}")
    ok = interior.max() <= 1 and edge.mean() <= 2 and edge.max() <= 12
    if not ok:
        worst = np.unravel_index(np.argmax(np.where(region, diff, 0)), diff.shape)
        print(f"  worst at x={worst[1]} y={worst[0]}: got {got[worst]}, want {want[worst]}")
    return ok


def main():
    driver, prefix = sys.argv[1], sys.argv[2]
    subprocess.run([driver, prefix, "1", "1.5"], check=True, stdout=subprocess.DEVNULL)
    ok = all([check(prefix, 1), check(prefix, 1.5)])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
