#!/usr/bin/env python3
"""Closed-form references for the local lights test (test_local_lights_closed_forms.cpp).

usage: local_lights_closed_forms.py CASE PIXELS W H FOV EXPOSURE ARGS...
  sphere  LX LY LZ RADIUS INTENSITY           unit sphere at the origin, eye (0, 0, 4)
  spot    LX LY LZ RADIUS INTENSITY OUTER INNER  plane z = 0 (6 x 6), eye (0, 0, 6), spot straight down
  rect    LX LY LZ RADIUS INTENSITY HALF_W HALF_H  the same plane, a rect light facing down (right = +x)

PIXELS holds the RGBA8 sRGB picture (rows from the top). The eye looks down -z with +y up; the
ray through pixel (x, y) is ((2x / W - 1) tan_x, (1 - 2y / H) tan_y, -1) with tan_y = tan(FOV / 2)
and tan_x = tan_y W / H. The light's colour is white; the surface white, not metal, roughness 1.

The formulas are the standard surface's (its opening comment): with d the distance to the light,
R its radius, window(d) = clamp(1 - (d / R)^4, 0, 1)^2, and scale = intensity x exposure / pi,
  point: (1 + pi D V F) x n.l x window(d) / max(d^2, 1e-4) x scale (GGX at roughness 1:
         D = 1 / pi, V = 0.5 / (n.l + n.v), F = 0.04 + 0.96 (1 - v.h)^5);
  spot:  the same times clamp((cos(angle) - cos(outer)) / (cos(inner) - cos(outer)), 0, 1)^2;
  rect (diffuse only): the cosine-weighted solid angle of the rectangle, the double integral of
         cos_surface cos_emitter / r^2 over it (scipy), x window(distance to the rectangle) x scale.
A pixel agrees when its green channel, decoded to linear, lies within 2 % of the reference plus
half a code step. Exit status 0 when every compared pixel agrees.
"""
import sys

import numpy as np
from scipy import integrate


def srgb_to_linear(c):
    s = np.asarray(c, dtype=np.float64) / 255.0
    return np.where(s <= 0.04045, s / 12.92, ((s + 0.055) / 1.055) ** 2.4)


def code_step(code):
    """Linear size of one code step at the given code."""
    lo = srgb_to_linear(np.maximum(code - 1, 0))
    hi = srgb_to_linear(np.minimum(code + 1, 255))
    return (hi - lo) / 2.0


def rays(w, h, fov, x, y):
    ty = np.tan(np.radians(fov) / 2.0)
    tx = ty * w / h
    return np.stack([(2.0 * x / w - 1.0) * tx, (1.0 - 2.0 * y / h) * ty, -np.ones_like(x)], axis=-1)


def window(d, radius):
    q = d / radius
    return np.clip(1.0 - q ** 4, 0.0, 1.0) ** 2


def point_shade(p, n, eye, light, radius, scale):
    to_light = light - p
    d = np.linalg.norm(to_light, axis=-1)
    l = to_light / d[..., None]
    v = eye - p
    v /= np.linalg.norm(v, axis=-1)[..., None]
    ndl = np.sum(n * l, axis=-1)
    ndv = np.maximum(np.sum(n * v, axis=-1), 1e-4)
    hv = l + v
    hv /= np.linalg.norm(hv, axis=-1)[..., None]
    vdh = np.maximum(np.sum(v * hv, axis=-1), 0.0)
    f = 0.04 + 0.96 * (1.0 - vdh) ** 5
    vis = 0.5 / (np.maximum(ndl, 1e-9) + ndv)
    brdf = 1.0 + vis * f
    out = brdf * ndl * window(d, radius) / np.maximum(d * d, 1e-4) * scale
    return np.where(ndl > 0.0, out, 0.0), d, l


def compare(name, got_code, want, mask):
    got = srgb_to_linear(got_code)
    tol = 0.02 * want + code_step(got_code)
    bad = mask & (np.abs(got - want) > tol)
    count = int(mask.sum())
    rel = np.abs(got - want)[mask] / np.maximum(want[mask], 1e-9)
    print(f"{name}: {count} pixels compared, worst relative error {rel.max() if count else 0:.4f}, {int(bad.sum())} off")
    for y, x in list(zip(*np.nonzero(bad)))[:10]:
        print(f"  pixel {x},{y}: got {got[y, x]:.5f} (code {got_code[y, x]}), want {want[y, x]:.5f}")
    return count, int(bad.sum())


def main():
    case, path = sys.argv[1], sys.argv[2]
    w, h = int(sys.argv[3]), int(sys.argv[4])
    fov, exposure = float(sys.argv[5]), float(sys.argv[6])
    args = [float(a) for a in sys.argv[7:]]
    light = np.array(args[0:3])
    radius, intensity = args[3], args[4]
    scale = intensity * exposure / np.pi
    img = np.fromfile(path, dtype=np.uint8).reshape(h, w, 4).astype(np.int64)
    green = img[..., 1]
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    failures = 0

    if case == "sphere":
        eye = np.array([0.0, 0.0, 4.0])

        def hit(x, y):
            d = rays(w, h, fov, x, y)
            d /= np.linalg.norm(d, axis=-1)[..., None]
            b = np.sum(eye * d, axis=-1)
            c = np.dot(eye, eye) - 1.0
            disc = b * b - c
            t = -b - np.sqrt(np.maximum(disc, 0.0))
            return disc > 0.0, eye + d * t[..., None]

        on, p = hit(xs + 0.5, ys + 0.5)
        edge = np.zeros_like(on)
        for cx, cy in ((0, 0), (1, 0), (0, 1), (1, 1)):
            edge |= hit(xs + cx, ys + cy)[0] != on
        n = p / np.linalg.norm(p, axis=-1)[..., None]
        want, _, _ = point_shade(p, n, eye, light, radius, scale)
        want = np.where(on, want, 0.0)
        # The silhouette excepted: pixels at grazing view (n.v below 0.35, the outer two pixels of
        # the disc), where the 64-segment mesh's facets part from the sphere.
        view = eye - p
        view /= np.linalg.norm(view, axis=-1)[..., None]
        facing = np.sum(n * view, axis=-1) > 0.35
        mask = on & ~edge & facing & (want > srgb_to_linear(40)) & (want < 0.95)
        count, bad = compare("point light on the sphere", green, want, mask)
        failures += bad + (count < 800)
        # Off the sphere nothing is lit.
        dark = int((img[~on & ~edge][..., :3] != 0).any(axis=-1).sum())
        print(f"sphere: {dark} pixels off the sphere not black")
        failures += dark
    else:
        eye = np.array([0.0, 0.0, 6.0])

        def hit(x, y):
            d = rays(w, h, fov, x, y)
            t = -eye[2] / d[..., 2]
            p = eye + d * t[..., None]
            return (np.abs(p[..., 0]) <= 3.0) & (np.abs(p[..., 1]) <= 3.0), p

        on, p = hit(xs + 0.5, ys + 0.5)
        edge = np.zeros_like(on)
        for cx, cy in ((0, 0), (1, 0), (0, 1), (1, 1)):
            edge |= hit(xs + cx, ys + cy)[0] != on
        n = np.zeros_like(p)
        n[..., 2] = 1.0
        inside = on & ~edge
        if case == "spot":
            outer, inner = args[5], args[6]
            want, d, l = point_shade(p, n, eye, light, radius, scale)
            cos_angle = l[..., 2]  # (-l) . (0, 0, -1)
            # Within the inner cone (a margin of 0.01 in the cosine): the point formula at full value.
            full = inside & (cos_angle > np.cos(inner) + 0.01) & (want > srgb_to_linear(40)) & (want < 0.95)
            count, bad = compare("spot inside its inner cone", green, want, full)
            failures += bad + (count < 200)
            outside = inside & (cos_angle < np.cos(outer) - 0.01)
            lit_outside = int((img[outside][..., :3] != 0).any(axis=-1).sum())
            beyond = inside & (d > radius + 0.05)
            lit_beyond = int((img[beyond][..., :3] != 0).any(axis=-1).sum())
            print(f"spot: {int(outside.sum())} pixels outside the outer cone, {lit_outside} not black; "
                  f"{int(beyond.sum())} beyond the radius, {lit_beyond} not black")
            failures += lit_outside + lit_beyond + (outside.sum() < 1000) + (beyond.sum() < 100)
        elif case == "rect":
            half_w, half_h = args[5], args[6]
            right, up, facing = np.array([1.0, 0.0, 0.0]), np.array([0.0, 1.0, 0.0]), np.array([0.0, 0.0, -1.0])

            def reference(q):
                def f(sv, su):
                    y = light + right * su + up * sv - q
                    r2 = float(np.dot(y, y))
                    r = np.sqrt(r2)
                    cs, ce = y[2] / r, -float(np.dot(facing, y)) / r
                    return cs * ce / r2 if cs > 0 and ce > 0 else 0.0

                solid, _ = integrate.dblquad(f, -half_w, half_w, -half_h, half_h, epsabs=1e-10, epsrel=1e-8)
                rel = q - light
                u = np.clip(np.dot(rel, right), -half_w, half_w)
                v = np.clip(np.dot(rel, up), -half_h, half_h)
                nearest = light + right * u + up * v - q
                return solid * window(np.linalg.norm(nearest), radius) * scale

            # Ten points along the picture's diagonal where the light is bright.
            picked = []
            for k in range(200):
                x, y = int(w * (0.15 + 0.7 * k / 199)), int(h * (0.15 + 0.7 * k / 199))
                if not inside[y, x] or green[y, x] < 60 or green[y, x] > 250:
                    continue
                if picked and abs(picked[-1][0] - x) < 4:
                    continue
                picked.append((x, y))
            picked = picked[:10]
            bad = 0
            for x, y in picked:
                want = reference(p[y, x])
                got = float(srgb_to_linear(green[y, x]))
                tol = 0.02 * want + float(code_step(green[y, x]))
                ok = abs(got - want) <= tol
                bad += not ok
                print(f"rect at pixel {x},{y} (plane {p[y, x][0]:.3f}, {p[y, x][1]:.3f}): got {got:.5f}, scipy {want:.5f}"
                      f" ({(got - want) / want * 100:+.2f} %){'' if ok else '  OFF'}")
            failures += bad + (len(picked) < 10)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
