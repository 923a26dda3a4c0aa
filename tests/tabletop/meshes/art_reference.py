#!/usr/bin/python3
"""Reference computations for the piece art and mesh tests (numpy, python3-cairo).

Usage: art_reference.py MODE INPUT [OUTPUT]; MODE is one of cairo, suit, fog, mips, png, court,
backs, mesh, polymips, proc, mipfilter, chess, palette, coverage, blobs. Inputs and outputs are little-endian raw files laid out as each mode describes.
"""
import struct
import sys
import zlib

import math
import numpy as np

f32 = np.float32


def psnr(a, b):
    d = a.astype(np.float64) - b.astype(np.float64)
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 * 255.0 / mse)


def mode_cairo(path):
    # Lines: kind w h x0 y0 x1 y1 bytes_file  params...; each shape drawn white on black.
    import cairo
    import math
    for line in open(path):
        f = line.split()
        kind, w, h = f[0], int(f[1]), int(f[2])
        bx0, by0, bx1, by1 = (int(v) for v in f[3:7])
        ours = np.fromfile(f[7], dtype=np.uint8).reshape(h, w, 4)[:, :, 0]
        p = [float(v) for v in f[8:]]
        surf = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
        ctx = cairo.Context(surf)
        ctx.set_source_rgb(0, 0, 0)
        ctx.paint()
        ctx.set_source_rgb(1, 1, 1)
        if kind == "disc":
            ctx.arc(p[0], p[1], p[2], 0, 2 * math.pi)
            ctx.fill()
        elif kind in ("rrect", "rrect_outline"):
            x0, y0, x1, y1, r = p[:5]
            ctx.new_sub_path()
            ctx.arc(x1 - r, y0 + r, r, -math.pi / 2, 0)
            ctx.arc(x1 - r, y1 - r, r, 0, math.pi / 2)
            ctx.arc(x0 + r, y1 - r, r, math.pi / 2, math.pi)
            ctx.arc(x0 + r, y0 + r, r, math.pi, 3 * math.pi / 2)
            ctx.close_path()
            if kind == "rrect":
                ctx.fill()
            else:
                ctx.set_line_width(p[5])
                ctx.stroke()
        elif kind == "stroke":
            ctx.set_line_width(p[0])
            ctx.set_line_cap(cairo.LINE_CAP_ROUND)
            segs = p[1:]
            for i in range(0, len(segs), 4):
                ctx.move_to(segs[i], segs[i + 1])
                ctx.line_to(segs[i + 2], segs[i + 3])
                ctx.stroke()
        surf.flush()
        ref = np.ndarray((h, w, 4), dtype=np.uint8, buffer=surf.get_data())[:, :, 2]
        print("%s %.3f" % (kind, psnr(ours[by0:by1, bx0:bx1], ref[by0:by1, bx0:bx1])))


def suit_inside(suit, u, v):
    a = np.abs(u)
    if suit == 2:
        return np.abs(v) + 1.351351 * a <= 1
    if suit == 1:
        return ((v + 0.32) ** 2 + (a - 0.46) ** 2 <= 0.2704) | ((v >= -0.32) & (a <= 0.7424242 * (1 - v)))
    stem = (v >= 0.25) & (v <= 1) & (a <= 0.42 * (v - 0.25) + 0.07)
    if suit == 0:
        return ((v - 0.12) ** 2 + (a - 0.45) ** 2 <= 0.25) | ((v <= 0.12) & (a <= 0.8482143 * (v + 1))) | stem
    return (((v + 0.5) ** 2 + u * u <= 0.1369) | ((v - 0.08) ** 2 + (a - 0.47) ** 2 <= 0.1369) |
            (u * u + v * v <= 0.0484) | stem)


def suit_intervals(suit, v):
    """The intervals of |u| inside the suit on the row v (the same shapes as suit_inside)."""
    out = []

    def circle(cv, ca, r2):  # (v - cv)^2 + (|u| - ca)^2 <= r2
        s = r2 - (v - cv) ** 2
        if s >= 0:
            out.append((ca - math.sqrt(s), ca + math.sqrt(s)))

    def below(hi):  # |u| <= hi
        out.append((0.0, hi))

    if suit == 2:
        below((1 - abs(v)) / 1.351351)
        return out
    if suit == 1:
        circle(-0.32, 0.46, 0.2704)
        if v >= -0.32:
            below(0.7424242 * (1 - v))
        return out
    if 0.25 <= v <= 1:
        below(0.42 * (v - 0.25) + 0.07)  # the stem
    if suit == 0:
        circle(0.12, 0.45, 0.25)
        if v <= 0.12:
            below(0.8482143 * (v + 1))
        return out
    circle(-0.5, 0.0, 0.1369)
    circle(0.08, 0.47, 0.1369)
    circle(0.0, 0.0, 0.0484)
    return out


def mode_suit(path):
    # Lines: suit size; prints the area in pixels from 64 x 64 samples a pixel: the samples of the
    # square [-n, n)^2 around the suit's centre at (m + 0.5) / 64 pixels, m = -64 n .. 64 n - 1 on
    # each axis. A row's samples inside are counted from the intervals of |u| the suit covers on it
    # (the samples lie mirrored about u = 0).
    for line in open(path):
        suit, size = int(line.split()[0]), float(line.split()[1])
        n = int(np.ceil(size)) + 1
        g = 64.0 * size
        total = 0
        for row in range(-64 * n, 64 * n):
            v = (row + 0.5) / 64.0 / size
            # The samples |u| = (m + 0.5) / g, m = 0 .. 64 n - 1, in the union of the intervals.
            covered = []
            for lo, hi in suit_intervals(suit, v):
                first, last = max(0, math.ceil(lo * g - 0.5)), min(64 * n - 1, math.floor(hi * g - 0.5))
                if first <= last:
                    covered.append((first, last))
            covered.sort()
            end = -1
            for first, last in covered:
                if last > end:
                    total += 2 * (last - max(first, end + 1) + 1)
                    end = last
        print("%d %.4f" % (suit, total / 4096.0))


def noise(x, y, p, s):
    ix = x.astype(np.int64)
    iy = y.astype(np.int64)
    fx = (x - ix.astype(f32)).astype(f32)
    fy = (y - iy.astype(f32)).astype(f32)
    sx = (fx * fx * (f32(3) - f32(2) * fx)).astype(f32)
    sy = (fy * fy * (f32(3) - f32(2) * fy)).astype(f32)

    def h(i, j):
        n = ((i % p) * 374761393 + (j % p) * 668265263 - s * 2048144777) & 0xFFFFFFFF
        n ^= n >> 13
        n = (n * 1274126177) & 0xFFFFFFFF
        n ^= n >> 16
        return ((n & 0xFFFF).astype(f32) / f32(65535)).astype(f32)

    h00, h10, h01, h11 = h(ix, iy), h(ix + 1, iy), h(ix, iy + 1), h(ix + 1, iy + 1)
    top = h00 + (h10 - h00) * sx
    bot = h01 + (h11 - h01) * sx
    return (top + (bot - top) * sy).astype(f32)


def mode_fog(path):
    r, c = np.meshgrid(np.arange(256), np.arange(256), indexing="ij")
    total = np.zeros((256, 256), dtype=f32)
    amp = f32(0.55)
    for k in range(1, 5):
        f = 2 ** (k + 1)
        x = (f32(f) * c.astype(f32) / f32(256)).astype(f32)
        y = (f32(f) * r.astype(f32) / f32(256)).astype(f32)
        total = (total + amp * noise(x, y, f, k)).astype(f32)
        amp = f32(amp * f32(0.5))
    out = np.zeros((256, 256, 4), dtype=np.uint8)
    rg = (total * f32(56.1) + f32(198.9)).astype(np.int32)
    b = np.minimum(total * f32(59.4) + f32(210.6), f32(255)).astype(np.int32)
    a = (np.clip(total * f32(0.75) + f32(0.35), 0, 1) * f32(255)).astype(np.int32)
    out[:, :, 0] = rg
    out[:, :, 1] = rg
    out[:, :, 2] = b
    out[:, :, 3] = a
    out.tofile(sys.argv[3])


def mode_mips(path, w=2048, h=1024, levels=6):
    data = np.fromfile(path, dtype=np.uint8)
    level = data[: w * h * 4].reshape(h, w, 4).astype(np.uint32)
    off = w * h * 4
    bad = 0
    for _ in range(1, levels):
        nxt = (level[0::2, 0::2] + level[0::2, 1::2] + level[1::2, 0::2] + level[1::2, 1::2]) // 4
        w, h = w // 2, h // 2
        ours = data[off: off + w * h * 4].reshape(h, w, 4)
        bad += int(np.count_nonzero(ours != nxt))
        off += w * h * 4
        level = nxt
    print("size %d mismatches %d" % (data.size, bad))


def mode_png(path):
    # Level 0 of the atlas, or an image of the width and height given after the output path.
    w, h = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else (2048, 1024)
    data = np.fromfile(path, dtype=np.uint8)[: w * h * 4].reshape(h, w * 4)
    raw = b"".join(b"\x00" + data[y].tobytes() for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    open(sys.argv[3], "wb").write(png)
    print("written")


def blend(pix, col, k):
    # The canvas blend rule in float32 on RGB; pix uint8 HxWx4, col 3 floats, k float array.
    for ch in range(3):
        o = pix[..., ch].astype(f32)
        v = (f32(col[ch]) * f32(255) - o) * k + o
        v = np.where(k > 0, np.clip(v, 0, 255), o)
        pix[..., ch] = v.astype(np.int32)
    pix[..., 3] = np.where(k > 0, 255, pix[..., 3])


def mode_court(path):
    # Input: 360x146 RGBA portrait; output: the 120x146 and 60x73 blits of rank 10 over opaque grey 128.
    img = np.fromfile(path, dtype=np.uint8).reshape(146, 360, 4)[:, :120].astype(np.float64)
    outs = []
    for step in (1, 2):
        h, w = (146 + step - 1) // step, 120 // step
        pix = np.full((h, w, 4), 128, dtype=np.uint8)
        pix[..., 3] = 255
        pad = np.zeros((h * step, w * step, 4))
        pad[:146, :120] = img
        blk = pad.reshape(h, step, w, step, 4)
        a = blk[..., 3]
        A = a.sum(axis=(1, 3))
        cols = [(blk[..., ch] * a).sum(axis=(1, 3)) / np.where(A > 0, 255.0 * A, 1) for ch in range(3)]
        cov = (A / (step * step * 255.0)).astype(f32)
        for ch in range(3):
            o = pix[..., ch].astype(f32)
            c = cols[ch].astype(f32)
            k = np.minimum(cov, f32(1))
            v = np.clip((c * f32(255) - o) * k + o, 0, 255)
            pix[..., ch] = np.where(A > 0, v, o).astype(np.int32)
        outs.append(pix)
    with open(sys.argv[3], "wb") as f:
        for p in outs:
            f.write(p.tobytes())


def mode_backs(path):
    # Output: the 128x180 back cells of designs 0..3 painted on a zeroed canvas, pattern area only.
    bases = [(0.11, 0.17, 0.40), (0.48, 0.08, 0.12), (0.08, 0.34, 0.22), (0.11, 0.12, 0.16)]
    pats = [(0.24, 0.36, 0.70), (0.68, 0.18, 0.22), (0.16, 0.50, 0.32), (0.32, 0.28, 0.18)]
    out = []
    for d in range(4):
        x0 = 0 if d == 0 else 256 + 128 * d
        cx = f32(x0 + 64)
        pix = np.zeros((180, 128, 4), dtype=np.uint8)
        one = np.ones((180, 128), dtype=f32)
        blend(pix, (0.86, 0.84, 0.78), one)
        blend(pix, (0.97, 0.96, 0.92), one)
        blend(pix, bases[d], one)
        ys, xs = np.meshgrid(np.arange(720, 900), np.arange(x0, x0 + 128), indexing="ij")
        x = xs.astype(f32)
        y = ys.astype(f32)
        if d == 0:
            s = (x + y) / f32(14)
            t = (x - y) / f32(14)
            cov = f32(1.1) - f32(9.8994) * np.minimum(np.abs(s - np.trunc(s + np.copysign(f32(0.5), s))),
                                                     np.abs(t - np.trunc(t + np.copysign(f32(0.5), t))))
        elif d == 1:
            r = np.sqrt((x - cx) ** 2 + (y - f32(810)) ** 2).astype(f32) / f32(12)
            cov = f32(1.2) - f32(12) * np.abs(r - np.trunc(r + f32(0.5)))
        elif d == 2:
            m = (np.abs(x - cx) + y) / f32(14)
            cov = f32(1.5) - f32(14) * np.abs(m - np.trunc(m + f32(0.5)))
        else:
            a = (np.arctan2(y - f32(810), x - cx).astype(f32) * f32(3.183099)).astype(f32)
            cov = f32(0.3) - np.abs(a - np.trunc(a + np.copysign(f32(0.5), a)))
        k = np.minimum(cov.astype(f32), f32(1))
        blend(pix, pats[d], np.where(k > 0, k, f32(0)))
        out.append(pix)
    with open(sys.argv[3], "wb") as f:
        for p in out:
            f.write(p.tobytes())


def mode_mesh(path):
    # Input: u32 vertex count, u32 index count, positions, normals, uvs (f32), u16 indices.
    # Prints: open edge count, misdirected edge count, volume, and the card's prismatoid volume.
    raw = open(path, "rb").read()
    nv, ni = struct.unpack_from("<II", raw, 0)
    off = 8
    pos = np.frombuffer(raw, dtype=np.float32, count=nv * 3, offset=off).reshape(nv, 3).astype(np.float64)
    off += nv * 12 * 2 + nv * 8
    idx = np.frombuffer(raw, dtype=np.uint16, count=ni, offset=off).astype(np.int64).reshape(-1, 3)
    # Weld positions within 1e-7 m.
    key = np.round(pos / 1e-7).astype(np.int64)
    _, weld = np.unique(key, axis=0, return_inverse=True)
    weld = weld.reshape(-1)
    t = weld[idx]
    edges = {}
    for a, b, c in t:
        for u, v in ((a, b), (b, c), (c, a)):
            if u == v:
                continue
            edges[(u, v)] = edges.get((u, v), 0) + 1
    open_edges = sum(1 for (u, v), n in edges.items() if edges.get((v, u), 0) != n)
    dup = sum(1 for n in edges.values() if n > 1)
    p0, p1, p2 = pos[idx[:, 0]], pos[idx[:, 1]], pos[idx[:, 2]]
    vol = float(np.sum(np.einsum("ij,ij->i", p0, np.cross(p1, p2)))) / 6.0
    print("open %d repeated %d volume %.9e" % (open_edges, dup, vol))
    if nv == 136:
        def area(ring):
            x, z = ring[:, 0], ring[:, 2]
            return 0.5 * abs(np.sum(x * np.roll(z, -1) - np.roll(x, -1) * z))
        inner = pos[1:17]
        outer = pos[68:100:2]
        ey = pos[0, 1]
        s = ey - outer[0, 1]
        mid = (inner + outer) / 2
        a_out, a_in, a_mid = area(outer), area(inner), area(mid)
        print("prismatoid %.9e" % (a_out * 2 * (ey - s) + s / 3 * (a_out + 4 * a_mid + a_in)))


def proc_model(kind, photo):
    """The set painter's formulas in float64 over the float32 noise; returns H, albedo, orm floats."""
    y, x = np.mgrid[0:512, 0:512]
    X, Y = x.astype(f32), y.astype(f32)
    pi = np.pi

    def N(a, b, p, s):
        return noise(np.asarray(a, dtype=f32), np.asarray(b, dtype=f32), p, s).astype(np.float64)

    def S(t):
        return t * t * (3 - 2 * t)

    c01 = lambda v: np.clip(v, 0, 1)
    m = np.zeros((512, 512))
    if kind == 0:
        u = X / f32(128)
        k = np.floor(u).astype(np.int64)
        fr = u.astype(np.float64) - k
        e = c01(50 * np.minimum(fr, 1 - fr))
        g = np.sin(1.8 * pi * N(X / f32(64), Y / f32(64), 8, 12) + 4.05 * pi * N(u, Y / f32(128), 4, 11)
                   + 5 * pi * Y / 128.0 + 1.3 * pi * k)
        n = N(f32(3) * X / f32(256), f32(3) * Y / f32(32), 48, 7 * k + 13)
        q = c01((N(X / f32(16), f32(3) * Y / f32(16), 96, 5 * k + 17) - 0.74) / 0.2)
        b = (0.76 + 0.12 * g + 0.1 * n) * (0.72 + 0.28 * S(e))
        t = 0.93 + 0.03 * ((4 - k) % 4)
        alb = np.stack([c01(b * t * 1.02), c01(b * t * 0.99), c01(b * t * 0.94)], -1)
        ro = np.clip(0.44 - 0.08 * g - 0.25 * S(e) + 0.18 * S(q), 0.06, 0.78)
        o = np.clip((0.58 + 0.4 * S(e)) * (0.94 + 0.06 * g) - 0.16 * S(q), 0.4, 1)
        H = (0.7 + 0.14 * (g + n) - 0.14 * S(q)) * S(e)
    elif kind == 1:
        H = (0.32 * N(X / f32(8), Y / f32(8), 64, 22) + 0.3 * N(X / f32(16), Y / f32(16), 32, 21)
             + 0.24 * N(X / f32(4), Y / f32(4), 128, 23) + 0.14 * N(f32(3) * X / f32(32), f32(3) * Y / f32(64), 48, 24))
        grey = 0.69 + 0.16 * H + 0.28 * N(X / f32(64), Y / f32(32), 8, 25)
        alb = np.stack([grey] * 3, -1)
        ro, o = 0.54 + 0.32 * (1 - H), 0.72 + 0.26 * H
    elif kind == 2:
        mm = 0.175 * np.cos(pi * X / 16.0) * np.cos(pi * Y / 16.0)
        warp = (0.5 + 0.5 * np.cos(pi * X / 8.0)) * (0.825 + mm)
        weft = (0.5 + 0.5 * np.cos(pi * Y / 8.0)) * (0.825 - mm)
        w = np.maximum(warp, weft)
        n = N(X / f32(16), Y / f32(128), 32, 32) + N(X / f32(128), Y / f32(16), 32, 31)
        H = 0.14 * n + 0.72 * w
        grey = 0.79 + 0.1152 * w + 0.0224 * n + 0.05 * N(X / f32(64), Y / f32(64), 8, 33)
        alb = np.stack([grey] * 3, -1)
        ro, o = 0.26 + 0.44 * (1 - w), 0.66 + 0.32 * w
    elif kind == 3:
        D = N(f32(3) * X / f32(256), f32(3) * Y / f32(256), 6, 41)
        B = N(X / f32(32), Y / f32(32), 16, 42)
        A = N(f32(3) * X / f32(32), f32(3) * Y / f32(32), 48, 43)
        E = N(f32(3) * X / f32(16), f32(3) * Y / f32(16), 96, 44)
        v = (1 - np.abs(np.sin(pi * Y / 256.0 + pi * X / 128.0 + 2.8 * pi * D + 0.8 * pi * B))) ** 4
        c = c01((np.abs(np.sin(pi * X / 256.0 - pi * Y / 128.0 + 2.2 * pi * D + 0.7 * pi * B)) - 0.02) / 0.09)
        ob = c01((0.62 + 0.24 * D + 0.1 * A + 0.16 * v) * (0.76 + 0.24 * S(c)))
        alb = np.stack([c01(0.99 * ob), ob, c01(1.02 * ob)], -1)
        ro = np.clip(0.5 + 0.28 * (1 - B) - 0.36 * S(c) - 0.08 * v, 0.08, 0.85)
        H = (0.12 * E + 0.44 * D + 0.28 * B + 0.16 * A) * S(c) + 0.06 * v
        o = np.clip((0.66 + 0.32 * H) * (0.5 + 0.5 * S(c)), 0.38, 1)
    elif kind == 4:
        a = N(X / f32(128), f32(3) * Y / f32(16), 96, 51)
        b = N(X / f32(128), Y / f32(128), 4, 53)
        c = N(X / f32(64), f32(3) * Y / f32(8), 192, 52)
        grey = 0.78 + 0.16 * a + 0.06 * b
        alb = np.stack([grey] * 3, -1)
        ro, H = 0.1 + 0.26 * (1 - a), 0.3 * c + 0.55 * a + 0.15 * b
        o, m = 0.8 + 0.18 * H, 0.88 + 0.12 * b
    else:
        k = (photo[:, :, 0].astype(np.float64) - 212) / 255 if photo is not None else np.zeros((512, 512))
        xf, yf = x.astype(np.float64), y.astype(np.float64)
        ty = np.minimum(yf, 512 - yf) / 512
        tx = np.minimum(xf, 512 - xf) / 512 / 0.7
        m2 = np.minimum(tx, ty)
        dd = (tx + ty - 0.11) * 0.7071
        inner = np.minimum(dd, m2 - 0.033)
        K = N(f32(3) * X / f32(256), f32(3) * Y / f32(16), 96, 13)
        a = N(f32(3) * X / f32(512), f32(5) * Y / f32(512), 5, 7)
        d = X / f32(512) - f32(0.35)
        G = N(X / f32(128), (f32(1.6) * a.astype(f32) + f32(3) * Y / f32(64) + f32(2.2) - f32(5) * d * d), 24, 11)
        base = 0.46 + 0.09 * G + 0.055 * K
        border = np.stack([base, base * 0.82, base * 0.67], -1)
        hd = np.abs(tx - 0.027) + np.abs(ty - 0.027)
        sv = np.where(tx >= ty, 0.5 / 0.7 - tx, 0.5 - ty)
        I = np.minimum.reduce([np.abs(m2 - 0.0075) - 0.0021, np.abs(inner) - 0.0025, hd - 0.005,
                               np.abs(hd - 0.016) - 0.003, np.abs(m2 - 0.018) + 0.43 * sv - 0.0065])
        F = 1 - S(c01((I + 0.0013) / 0.0026))
        inlay = np.array([0.91, 0.78, 0.57])
        alb_b = border + F[..., None] * (inlay - border)
        field = (0.925 + 1.45 * k)[..., None] * np.array([1, 0.985, 0.95])
        centre = inner >= 0.005
        alb = np.where(centre[..., None], field, alb_b)
        ro = np.where(centre, 0.34 - 0.24 * k, 0.32 - 0.05 * F)
        o = np.full((512, 512), 0.96)
        H = np.where(centre, 0.58 + 0.1 * k, 0.52 + 0.05 * K + F * (0.05 - 0.05 * K))
    return H, alb, np.stack([o, ro, m], -1)


def unit_bytes(v):
    return np.trunc(np.clip(v * 255 + 0.5, 0, 255)).astype(np.int32)


def mode_proc(paths):
    """Inputs separated by commas, a line of results each: u32 kind, u32 photo flag, H (512 x 512
    f32), albedo, normal, ORM (RGBA8), [photo RGBA8], then the normal map's unscaled gradients
    (dx, dy f32 per pixel)."""
    for path in paths.split(","):
        proc_one(path)


def proc_one(path):
    import scipy.ndimage as ndi
    raw = np.fromfile(path, dtype=np.uint8)
    kind, has_photo = (int(v) for v in np.frombuffer(raw[:8].tobytes(), dtype=np.uint32))
    n = 512 * 512
    off = 8
    H_ours = np.frombuffer(raw[off: off + 4 * n].tobytes(), dtype=np.float32).reshape(512, 512).astype(np.float64)
    off += 4 * n
    imgs = []
    for _ in range(3):
        imgs.append(raw[off: off + 4 * n].reshape(512, 512, 4).astype(np.int32))
        off += 4 * n
    photo = raw[off: off + 4 * n].reshape(512, 512, 4) if has_photo else None
    off += 4 * n if has_photo else 0
    grads = np.frombuffer(raw[off: off + 8 * n].tobytes(), dtype=np.float32).reshape(512, 512, 2).astype(np.float64)
    H, alb, orm = proc_model(kind, photo)
    strength = [-2.6, -3.2, -3.6, -4.0, -2.0, -2.0][kind]
    out = []
    total = worst = equal = 0
    # Albedo and ORM against the model; the height field (float) to 1e-4.
    for ours, model in ((imgs[0][:, :, :3], unit_bytes(alb)), (imgs[2][:, :, :3], unit_bytes(orm))):
        diff = np.abs(ours - model)
        total += diff.size
        equal += int(np.count_nonzero(diff == 0))
        worst = max(worst, int(diff.max()))
    sx = ndi.sobel(H_ours, axis=1, mode="wrap")
    sy = ndi.sobel(H_ours, axis=0, mode="wrap")
    gradient = max(np.abs(grads[..., 0] - sx).max(), np.abs(grads[..., 1] - sy).max())
    dx, dy = sx * strength, sy * strength
    ln = np.sqrt(dx * dx + dy * dy + 1)
    nrm = np.stack([np.trunc(np.clip(dx / ln * 127.5 + 128, 0, 255)), np.trunc(np.clip(dy / ln * 127.5 + 128, 0, 255))], -1)
    ndiff = np.abs(imgs[1][:, :, :2] - nrm)
    Hm = np.abs(H - H_ours).max()
    alpha_ok = bool(np.all(imgs[0][:, :, 3] == 255) and np.all(imgs[1][:, :, 2:] == 255) and np.all(imgs[2][:, :, 3] == 255))
    print("equal %.6f worst %d height %.3e normal_worst %d normal_equal %.6f alpha %d gradient %.3e" % (
        equal / total, worst, Hm, int(ndiff.max()), np.count_nonzero(ndiff == 0) / ndiff.size, int(alpha_ok), gradient))


def mode_mipfilter(path):
    """u32 width, height, levels, srgb, normal; then the whole chain: levels against numpy."""
    raw = np.fromfile(path, dtype=np.uint8)
    w, h, levels, srgb, normal = (int(v) for v in np.frombuffer(raw[:20].tobytes(), dtype=np.uint32))
    off = 20
    prev = raw[off: off + w * h * 4].reshape(h, w, 4).astype(np.int64)
    off += w * h * 4
    worst = 0
    for i in range(1, levels):
        lw, lh = max(w >> i, 1), max(h >> i, 1)
        ph, pw = prev.shape[:2]
        r0 = (2 * np.arange(lh)) % ph
        r1 = (2 * np.arange(lh) + 1) % ph
        c0 = (2 * np.arange(lw)) % pw
        c1 = (2 * np.arange(lw) + 1) % pw
        q = [prev[np.ix_(r, c)] for r in (r0, r1) for c in (c0, c1)]
        if normal:
            vx = [t[..., 0] * 2 / 255 - 1 for t in q]
            vy = [t[..., 1] * 2 / 255 - 1 for t in q]
            vz = [np.sqrt(np.maximum(1 - a * a - b * b, 0)) for a, b in zip(vx, vy)]
            sx, sy, sz = sum(vx), sum(vy), sum(vz)
            ln = np.sqrt(sx * sx + sy * sy + sz * sz)
            nx = np.where(ln > 1e-6, sx / np.where(ln > 1e-6, ln, 1), 0)
            ny = np.where(ln > 1e-6, sy / np.where(ln > 1e-6, ln, 1), 0)
            want = np.stack([np.trunc(np.clip(nx * 127.5 + 128, 0, 255)), np.trunc(np.clip(ny * 127.5 + 128, 0, 255)),
                             np.full(nx.shape, 255), np.full(nx.shape, 255)], -1).astype(np.int64)
        else:
            want = (q[0] + q[1] + q[2] + q[3] + 2) >> 2
            if srgb:
                sq = sum(t[..., :3].astype(np.float64) ** 2 for t in q)
                want[..., :3] = np.trunc(np.clip(np.sqrt(sq / (4 * 255.0 * 255.0)) * 255 + 0.5, 0, 255)).astype(np.int64)
        ours = raw[off: off + lw * lh * 4].reshape(lh, lw, 4).astype(np.int64)
        worst = max(worst, int(np.abs(ours - want).max()))
        off += lw * lh * 4
        prev = ours
    print("levels %d worst %d size %d" % (levels, worst, off))


def mode_chess(path):
    """u32 n, positions, normals (n x 3 f32), colours before, after ivory, after black (n x 4 f32)."""
    raw = np.fromfile(path, dtype=np.uint8)
    n = int(np.frombuffer(raw[:4].tobytes(), dtype=np.uint32)[0])
    vals = np.frombuffer(raw[4:].tobytes(), dtype=np.float32).astype(np.float64)
    pos = vals[: 3 * n].reshape(n, 3)
    nrm = vals[3 * n: 6 * n].reshape(n, 3)
    before, ivory, black = (vals[6 * n + 4 * n * k: 6 * n + 4 * n * (k + 1)].reshape(n, 4) for k in range(3))
    y0, y1 = pos[:, 1].min(), pos[:, 1].max()
    t = (pos[:, 1] - y0) / (y1 - y0)
    band = np.clip(1 - np.abs(t - 0.145) * 11.764706, 0, 1)
    up = np.maximum(nrm[:, 1], 0)
    w = up * 0.63 + 0.27 + t * 0.16 + band * 0.12
    want_i = before * np.stack([w * 0.92 + 0.14, w, w * 1.03 - 0.15, np.ones(n)], -1)
    wb = t * 0.32 + 0.68 + up * 0.77
    want_b = np.stack([wb + band * 0.77, wb + band * 0.69, wb + band * 0.65, np.ones(n)], -1)
    print("ivory %.3e black %.3e collar %.4f" % (np.abs(ivory - want_i).max(), np.abs(black - want_b).max(),
                                                 float(t[np.argmax(band)])))


def mode_palette(_):
    """The palette's sRGB colours made linear, one entry a line."""
    pal = [(0.24, 0.14, 0.08), (0.09, 0.28, 0.20), (0.76, 0.69, 0.54), (0.17, 0.10, 0.06), (0.76, 0.17, 0.18),
           (0.16, 0.39, 0.78), (0.14, 0.62, 0.36), (0.86, 0.67, 0.20), (0.94, 0.91, 0.84), (0.22, 0.24, 0.30),
           (1, 1, 1), (1, 1, 1), (1, 1, 1), (0.78, 0.43, 0.22), (0.20, 0.22, 0.28), (0.45, 0.27, 0.14),
           (0.31, 0.39, 0.46)]
    for c in pal:
        lin = [v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4 for v in np.float32(c).astype(np.float64)]
        print("%.9f %.9f %.9f" % tuple(lin))


def mode_polymips(path):
    # The dice atlas chain: 1024 x 1024 and four smaller levels.
    mode_mips(path, 1024, 1024, 5)



def mode_coverage(path):
    """u32 width, height, point count; the points' screen positions (f64 x, y); the drawn mask (u8 a
    pixel, rows top down). Pixel centres inside the points' convex hull (scipy.spatial.ConvexHull)
    against the mask, centres within 1e-3 px of the hull's outline left out."""
    from scipy.spatial import ConvexHull
    raw = open(path, "rb").read()
    w, h, n = np.frombuffer(raw[:12], dtype=np.uint32)
    pts = np.frombuffer(raw[12:12 + 16 * n], dtype=np.float64).reshape(n, 2)
    mask = np.frombuffer(raw[12 + 16 * n:12 + 16 * n + w * h], dtype=np.uint8).reshape(h, w) != 0
    hull = ConvexHull(pts)
    ys, xs = np.mgrid[0:h, 0:w]
    centres = np.stack([xs.ravel() + 0.5, ys.ravel() + 0.5], axis=1)
    # Unit outward normals: the largest signed distance to the facet lines is the distance to the
    # outline outside and minus it inside.
    d = (centres @ hull.equations[:, :2].T + hull.equations[:, 2]).max(axis=1)
    kept = np.abs(d) > 1e-3
    inside = (d < 0).reshape(h, w)
    kept = kept.reshape(h, w)
    wrong = (inside != mask) & kept
    print("compared %d inside %d drawn %d wrong %d hull %d" % (kept.sum(), (inside & kept).sum(), mask.sum(), wrong.sum(), len(hull.vertices)))


def mode_blobs(path):
    """u32 width, height; one luminance byte a pixel (rows top down). The dark blobs on the lit face:
    pixels darker than half the median of the lit pixels, 8-connected (scipy.ndimage.label), that
    touch no image border (the background does) and hold at least 3 pixels."""
    from scipy import ndimage
    raw = open(path, "rb").read()
    w, h = np.frombuffer(raw[:8], dtype=np.uint32)
    lum = np.frombuffer(raw[8:8 + w * h], dtype=np.uint8).reshape(h, w).astype(np.float64)
    lit = lum[lum > 40]
    dark = lum < 0.5 * np.median(lit)
    labels, n = ndimage.label(dark, structure=np.ones((3, 3)))
    border = set(np.unique(np.concatenate([labels[0], labels[-1], labels[:, 0], labels[:, -1]]))) - {0}
    sizes = ndimage.sum(np.ones_like(lum), labels, index=np.arange(1, n + 1))
    blobs = [i + 1 for i in range(n) if i + 1 not in border and sizes[i] >= 3]
    print("blobs %d" % len(blobs))

if __name__ == "__main__":
    {"polymips": mode_polymips, "proc": mode_proc, "chess": mode_chess, "palette": mode_palette, "coverage": mode_coverage, "blobs": mode_blobs, "mipfilter": mode_mipfilter, "cairo": mode_cairo, "suit": mode_suit, "fog": mode_fog, "mips": mode_mips, "png": mode_png,
     "court": mode_court, "backs": mode_backs, "mesh": mode_mesh}[sys.argv[1]](sys.argv[2])
