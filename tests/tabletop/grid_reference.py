#!/usr/bin/env python3
"""Square and hex snapping in single precision with numpy, for the grid tests.

Input lines: x z, after a header line "d s" (square cell / hex pitch, terrain hex size). Output per
point: square-snapped x z, hex-snapped x z, pointy cell q r, flat cell q r (all as the C code
computes them, float32 step by step, rounding halves away from zero)."""
import sys
import numpy as np

f = np.float32


def round_away(v):
    t = np.trunc(v)
    frac = v - t
    return np.where(np.abs(frac) >= f(0.5), t + np.sign(v), t).astype(np.float32)


def cube_round(a, b, c):
    ra, rb, rc = round_away(a), round_away(b), round_away(c)
    da, db, dc = np.abs(ra - a), np.abs(rb - b), np.abs(rc - c)
    fix_a = (da > db) & (da > dc)
    fix_b = ~fix_a & (db > dc)
    ra = np.where(fix_a, -rb - rc, ra).astype(np.float32)
    rb = np.where(fix_b, -ra - rc, rb).astype(np.float32)
    return ra, rb


def hex_cell(x, z, s, pointy):
    a, b = (z, x) if pointy else (x, z)
    u = a * (f(1.3333334) / s)
    v = b * (f(1.1547005) / s) - a * (f(0.6666667) / s)
    w = -a * (f(1.3333334) / s) - v
    iu, iv = cube_round(u, v, w)
    return (iv, iu) if pointy else (iu, iv)


def main():
    lines = open(sys.argv[1]).read().split("\n")
    d, s = (f(v) for v in lines[0].split())
    pts = np.array([[float(t) for t in l.split()] for l in lines[1:] if l.strip()], dtype=np.float32)
    x, z = pts[:, 0], pts[:, 1]
    sx = (np.floor(x / d) + f(0.5)) * d
    sz = (np.floor(z / d) + f(0.5)) * d
    q = x * (f(0.99543154) / d) - z * (f(0.5747127) / d)
    r = z * (f(1.1494254) / d)
    iq, ir = cube_round(q, r, -q - r)
    hx = (iq + ir / f(2)) * d * f(1.0045894)
    hz = f(0.87) * d * ir + f(0)  # no negative zero: the C code rounds through integers
    hx = hx + f(0)
    pq, pr = hex_cell(x, z, s, True)
    fq, fr = hex_cell(x, z, s, False)
    out = []
    for i in range(len(x)):
        out.append("%s %s %s %s %d %d %d %d" % (np.float32(sx[i]).view(np.uint32), np.float32(sz[i]).view(np.uint32),
                                              np.float32(hx[i]).view(np.uint32), np.float32(hz[i]).view(np.uint32),
                                              pq[i], pr[i], fq[i], fr[i]))
    print("\n".join(out))


if __name__ == "__main__":
    main()
