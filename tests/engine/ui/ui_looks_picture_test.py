#!/usr/bin/env python3
"""Draws the looks row of the UI test card with ui_looks_picture_driver on lavapipe at UI scale 1
and 1.5 and compares its paints with references built here: each gradient box filled by pycairo's
LinearGradient / RadialGradient of the same geometry (the CSS gradient line for linear gradients,
the size keyword's radii for radial ones, EXTEND_REPEAT for the repeating one); background layers
as pycairo tiles placed and repeated by a numpy tiler (the first layer on top, the element's colour
beneath); the gradient border and outline rings from their gradients over the element's and the
outline's box; stroked icons against cairo polylines of the same points and widths (round caps and
joins): coverage IoU at least 0.95 per icon (coverage read back from linear light). Opaque stops, so interpolation in premultiplied sRGB
equals cairo's. Pixels inside must match within 2 codes, pixels at an edge within 4.
Usage: ui_looks_picture_test.py DRIVER OUT_PREFIX"""
import json
import math
import subprocess
import sys

import cairo
import numpy as np


def geometry(g, hw, hh):
    """The gradient's terms for a box of half size (hw, hh): linear (dx, dy, half length), radial
    (centre offset x, y, radii x, y)."""
    if g["kind"] != 2:
        t = math.radians(g["angle"])
        length = max(abs(2 * hh * math.cos(t)) + abs(2 * hw * math.sin(t)), 1e-4)
        return (math.sin(t), -math.cos(t), length / 2)
    cx, cy = (g["cx"], g["cy"]) if g["has_center"] else (0.5, 0.5)
    ex, ey = (2 * cx - 1) * hw, (2 * cy - 1) * hh
    v_near, v_far = min(abs(ex + hw), abs(hw - ex)), max(abs(ex + hw), abs(hw - ex))
    r_near, r_far = min(abs(ey + hh), abs(hh - ey)), max(abs(ey + hh), abs(hh - ey))
    size = g["size"]
    if g["circle"]:
        r = {0: min(v_near, r_near), 2: max(v_far, r_far), 3: math.hypot(v_near, r_near)}.get(size, math.hypot(v_far, r_far))
        rx = ry = r
    else:
        rx, ry = {0: (v_near, r_near), 2: (v_far, r_far), 3: (v_near * 2 ** 0.5, r_near * 2 ** 0.5)}.get(
            size, (v_far * 2 ** 0.5, r_far * 2 ** 0.5))
    return (ex, ey, max(rx, 1e-4), max(ry, 1e-4))


def pattern(g, x, y, w, h):
    """A cairo pattern of gradient g over the box (x, y, w, h) in target pixels."""
    stops = g["stops"]
    cxb, cyb = x + w / 2, y + h / 2
    if g["kind"] != 2:
        dx, dy, half = geometry(g, w / 2, h / 2)
        sx, sy = cxb - dx * half, cyb - dy * half
        span = 2 * half
        if g["repeat"]:
            span = 2 * half * stops[-1][0]
        p = cairo.LinearGradient(sx, sy, sx + dx * span, sy + dy * span)
        scale = 2 * half / span
    else:
        ex, ey, rx, ry = geometry(g, w / 2, h / 2)
        p = cairo.RadialGradient(0, 0, 0, 0, 0, rx)
        p.set_matrix(cairo.Matrix(1, 0, 0, rx / ry, -(cxb + ex), -(cyb + ey) * rx / ry))
        scale = 1
    for pos, r, gr, b, a in stops:
        p.add_color_stop_rgba(pos * scale, r / 255, gr / 255, b / 255, a / 255)
    p.set_extend(cairo.EXTEND_REPEAT if g["repeat"] else cairo.EXTEND_PAD)
    return p


def paint(width, height, g, box):
    """RGB codes (height x width x 3) of the gradient filling the whole surface."""
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, width, height)
    ctx = cairo.Context(surface)
    ctx.set_source(pattern(g, *box))
    ctx.paint()
    surface.flush()
    bgra = np.ndarray((height, surface.get_stride() // 4, 4), np.uint8, surface.get_data())[:, :width]
    return bgra[..., 2::-1].astype(np.int32)


def region(width, height, box, inset):
    """Pixels whose centre lies at least `inset` pixels inside the box."""
    ys, xs = np.mgrid[0:height, 0:width] + 0.5
    x, y, w, h = box
    return (xs >= x + inset) & (xs <= x + w - inset) & (ys >= y + inset) & (ys <= y + h - inset)


class Check:
    def __init__(self, picture, scale):
        self.picture, self.scale, self.failures = picture, scale, []

    def compare(self, name, expected, inner, edge):
        got = self.picture[..., :3].astype(np.int32)
        for mask, tolerance in ((inner, 2), (edge, 4)):
            if mask is None or not mask.any():
                continue
            diff = np.abs(got[mask] - expected[mask]).max()
            if diff > tolerance:
                ys, xs = np.nonzero(mask & (np.abs(got - expected).max(axis=2) > tolerance))
                self.failures.append(f"scale {self.scale}: {name}: {diff} codes off (limit {tolerance}) at "
                                     f"{len(xs)} pixels, first ({xs[0]}, {ys[0]}) got {got[ys[0], xs[0]]} "
                                     f"expected {expected[ys[0], xs[0]]}")


def check_gradients(card, check):
    W, H = card["width"], card["height"]
    integer = check.scale == 1
    for i, item in enumerate(card["gradients"]):
        box = item["box"]
        expected = paint(W, H, item["fill"], box)
        inner = region(W, H, box, 1.5)
        edge = (region(W, H, box, 0.5) & ~inner) if integer else None
        check.compare(f"gradient box {i}", expected, inner, edge)


def check_layers(card, check):
    W, H = card["width"], card["height"]
    ys, xs = np.mgrid[0:H, 0:W] + 0.5
    for i, item in enumerate(card["layers"]):
        X, Y, BW, BH = item["box"]
        expected = np.zeros((H, W, 3), np.int32)
        expected[:] = item["background"][:3]
        for layer in reversed(item["layers"]):
            w = layer["size"][0] if layer["size"][0] > 0 else BW
            h = layer["size"][1] if layer["size"][1] > 0 else BH
            px = (BW - w) * layer["anchor"][0] + layer["offset"][0]
            py = (BH - h) * layer["anchor"][1] + layer["offset"][1]
            tile = paint(int(w), int(h), layer["paint"], (0, 0, w, h))
            qx, qy = xs - X - px, ys - Y - py
            mode = layer["repeat"]
            on = np.ones((H, W), bool)
            if mode in (0, 2):
                qx = np.mod(qx, w)
            else:
                on &= (qx >= 0) & (qx < w)
            if mode in (0, 3):
                qy = np.mod(qy, h)
            else:
                on &= (qy >= 0) & (qy < h)
            ix = np.clip(np.floor(qx).astype(int), 0, int(w) - 1)
            iy = np.clip(np.floor(qy).astype(int), 0, int(h) - 1)
            expected[on] = tile[iy[on], ix[on]]
        inner = region(W, H, item["box"], 1.5)
        check.compare(f"layer box {i}", expected, inner, region(W, H, item["box"], 0.5) & ~inner)


def check_border(card, check):
    W, H = card["width"], card["height"]
    b = card["border"]
    x, y, w, h = b["box"]
    bw, ow, off = b["border_width"], b["outline_width"], b["outline_offset"]
    grow = ow + off
    outer = (x - grow, y - grow, w + 2 * grow, h + 2 * grow)
    expected = np.zeros((H, W, 3), np.int32)
    expected[:] = card["card_color"]
    ring = region(W, H, outer, 0.5) & ~region(W, H, (outer[0] + ow, outer[1] + ow, outer[2] - 2 * ow, outer[3] - 2 * ow), 0.5)
    expected[ring] = paint(W, H, b["outline"], outer)[ring]
    inside = region(W, H, b["box"], 0.5)
    expected[inside] = b["fill"]
    border_ring = inside & ~region(W, H, (x + bw, y + bw, w - 2 * bw, h - 2 * bw), 0.5)
    expected[border_ring] = paint(W, H, b["border"], b["box"])[border_ring]
    near = region(W, H, outer, -1.5)
    check.compare("border and outline", expected, near, None)


def srgb_decode(c):
    c = np.asarray(c, dtype=np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def check_icons(card, check):
    W, H = card["width"], card["height"]
    vw, vh = card["view"]
    bg, fg = srgb_decode(card["card_color"]), srgb_decode(card["icon_color"])
    got_linear = srgb_decode(check.picture[..., :3])
    coverage = ((got_linear - bg) / (fg - bg)).mean(axis=2)
    for i, icon in enumerate(card["icons"]):
        x, y, w, h = icon["box"]
        kx, ky = w / vw, h / vh
        surface = cairo.ImageSurface(cairo.FORMAT_A8, W, H)
        ctx = cairo.Context(surface)
        ctx.set_line_cap(cairo.LINE_CAP_ROUND)
        ctx.set_line_join(cairo.LINE_JOIN_ROUND)
        for s in icon["strokes"]:
            ctx.set_line_width(s["width"] * 0.5 * (kx + ky))
            ctx.new_path()
            for k, (px, py) in enumerate(s["points"]):
                (ctx.line_to if k else ctx.move_to)(x + kx * px, y + ky * py)
            ctx.stroke()
        surface.flush()
        ref = np.ndarray((H, surface.get_stride()), np.uint8, surface.get_data())[:, :W] / 255.0
        inside = region(W, H, icon["box"], -2)
        # The coverages' IoU (sum of minima over sum of maxima): edge pixels count by their share,
        # so half-covered pixels on either side of 0.5 do not swing it.
        a, b = np.clip(coverage, 0, 1) * inside, ref * inside
        iou = np.minimum(a, b).sum() / max(np.maximum(a, b).sum(), 1e-9)
        print(f"scale {check.scale}: icon {i}: coverage IoU {iou:.3f}")
        if iou < 0.95 or b.sum() < 20:
            check.failures.append(f"scale {check.scale}: icon {i}: coverage IoU {iou:.3f} against cairo's polylines "
                                  f"({a.sum():.1f} pixels drawn, {b.sum():.1f} expected)")


def main():
    driver, prefix = sys.argv[1], sys.argv[2]
    scales = ["1", "1.5"]
    run = subprocess.run([driver, prefix] + scales, capture_output=True, text=True, timeout=100)
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        print(f"driver failed with {run.returncode}")
        return 1
    failures = []
    for s in scales:
        card = json.load(open(f"{prefix}_{s}.json"))
        W, H = card["width"], card["height"]
        picture = np.fromfile(f"{prefix}_{s}.rgba", np.uint8).reshape(H, W, 4)
        check = Check(picture, float(s))
        check_gradients(card, check)
        check_icons(card, check)
        if s == "1":  # whole-pixel tiles and rings
            check_layers(card, check)
            check_border(card, check)
        failures += check.failures
    for f in failures:
        print(f)
    print("looks picture:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
