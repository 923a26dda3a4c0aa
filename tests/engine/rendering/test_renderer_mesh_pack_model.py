#!/usr/bin/python3
# A numpy model of the vertex packer, written from the packed layout's rules: reads the cases the
# C++ test wrote (argv[1]) and writes the packed words of each (argv[2]). Single-precision
# arithmetic throughout, one rounding per operation, as the packer computes.
import sys

import numpy as np

f32 = np.float32


def fin(x):
    return x if np.isfinite(x) else f32(0)


def sat(t):
    return t if (t > 0 and t < 1) else (f32(1) if t >= 1 else f32(0))


def clamp1(t):
    return t if (t > -1 and t < 1) else (f32(1) if t >= 1 else f32(-1))


def unorm16(t):
    return int(sat(t) * f32(65535) + f32(0.5))


def unorm8(t):
    return int(sat(t) * f32(255) + f32(0.5))


def field10(t):
    return int(t * f32(511.5) + f32(512)) & 0x3FF


def octahedral(n):
    x, y, z = fin(n[0]), fin(n[1]), fin(n[2])
    s = abs(x) + abs(y) + abs(z)
    if s < f32(1e-7):
        s = f32(1e-7)
    u, v = x / s, y / s
    if not (z >= 0):
        fu = (f32(1) - abs(v)) * (f32(1) if u >= 0 else f32(-1))
        fv = (f32(1) - abs(u)) * (f32(1) if v >= 0 else f32(-1))
        u, v = fu, fv
    return u, v


def s16(v):
    return int(v) & 0xFFFF


def snorm16_round(t):
    s = clamp1(t) * f32(32767)
    return s16(int(s + f32(0.5)) if s >= 0 else int(s - f32(0.5)))


def half(v):
    # numpy's float16 of the value with its mantissa cut (not rounded) to 10 bits in the normal
    # range; zero below it, infinity above.
    bits = int(np.array([v], dtype=np.float32).view(np.uint32)[0])
    sign = (bits >> 16) & 0x8000
    e = (bits >> 23) & 0xFF
    if e <= 112:
        return sign
    if e >= 143:
        return sign | 0x7C00
    cut = np.array([bits & 0xFFFFE000], dtype=np.uint32).view(np.float32)[0]
    h = int(np.array([cut], dtype=np.float16).view(np.uint16)[0])
    return h


def weights_word(w):
    w = [x if (x >= 0 and np.isfinite(x)) else f32(0) for x in w]
    total = w[0] + w[1] + w[2] + w[3]
    if not (total > 0):
        return 0
    b = [int(min(x / total * f32(255) + f32(0.5), f32(256))) for x in w]
    big = 0
    for k in range(1, 4):
        if w[k] > w[big]:
            big = k
    b[big] += 255 - sum(b)
    return (b[0] & 0xFF) | (b[1] & 0xFF) << 8 | (b[2] & 0xFF) << 16 | (b[3] & 0xFF) << 24


def main():
    data = open(sys.argv[1], "rb").read()
    at = 0
    out = []

    def take(fmt, n):
        nonlocal at
        size = np.dtype(fmt).itemsize * n
        vals = np.frombuffer(data, dtype=fmt, count=n, offset=at)
        at += size
        return vals

    cases = int(take("<u4", 1)[0])
    for _ in range(cases):
        vc, flags = (int(x) for x in take("<u4", 2))
        box = take("<f4", 10)
        pos_min, pos_ext, uv_min, uv_ext = box[0:3], box[3:6], box[6:8], box[8:10]
        has = lambda bit: flags >> bit & 1
        pos = take("<f4", 3 * vc).reshape(vc, 3)
        nrm = take("<f4", 3 * vc).reshape(vc, 3)
        tan = take("<f4", 4 * vc).reshape(vc, 4) if has(0) else None
        uv = take("<f4", 2 * vc).reshape(vc, 2) if has(1) else None
        uv1 = take("<f4", 2 * vc).reshape(vc, 2) if has(2) else None
        col = take("<f4", 4 * vc).reshape(vc, 4) if has(3) else None
        aux = take("<u4", vc) if has(5) else None
        onr = take("<f4", 3 * vc).reshape(vc, 3) if has(6) else None
        jnt = take("<u2", 4 * vc).reshape(vc, 4) if has(7) else None
        wts = take("<f4", 4 * vc).reshape(vc, 4) if has(7) else None
        j16 = has(8)
        ipos = [f32(1) / pos_ext[k] for k in range(3)]
        iuv = [f32(1) / uv_ext[k] for k in range(2)]
        for i in range(vc):
            p = pos[i]
            nu, nv = octahedral(nrm[i])
            w = [unorm16((fin(p[0]) - pos_min[0]) * ipos[0]) | unorm16((fin(p[1]) - pos_min[1]) * ipos[1]) << 16,
                 unorm16((fin(p[2]) - pos_min[2]) * ipos[2]) | s16(int(clamp1(nu) * f32(32767))) << 16]
            tx, ty, tz, tw = f32(1), f32(0), f32(0), f32(1)
            if tan is not None:
                t = tan[i]
                tx, ty, tz, tw = clamp1(fin(t[0])), clamp1(fin(t[1])), fin(t[2]), fin(t[3])
            w.append(field10(nv) | field10(tx) << 10 | field10(ty) << 20 | (1 << 30 if tz >= 0 else 0) | (1 << 31 if tw >= 0 else 0))
            u = uv[i] if uv is not None else (f32(0), f32(0))
            w.append(unorm16((fin(u[0]) - uv_min[0]) * iuv[0]) | unorm16((fin(u[1]) - uv_min[1]) * iuv[1]) << 16)
            if uv1 is not None:
                w.append(unorm16(fin(uv1[i][0])) | unorm16(fin(uv1[i][1])) << 16)
            if col is not None:
                c = col[i]
                if has(4):
                    c = [fin(x) for x in c]
                    w.append(half(c[0]) | half(c[1]) << 16)
                    w.append(half(c[2]) | half(c[3]) << 16)
                else:
                    c = [fin(x) for x in c]
                    w.append(unorm8(c[0]) | unorm8(c[1]) << 8 | unorm8(c[2]) << 16 | unorm8(c[3]) << 24)
            if aux is not None:
                w.append(int(aux[i]))
            if onr is not None:
                ou, ov = octahedral(onr[i])
                w.append(snorm16_round(ou) | snorm16_round(ov) << 16)
            if jnt is not None:
                j = [int(x) for x in jnt[i]]
                if j16:
                    w.append(j[0] | j[1] << 16)
                    w.append(j[2] | j[3] << 16)
                else:
                    w.append((j[0] & 0xFF) | (j[1] & 0xFF) << 8 | (j[2] & 0xFF) << 16 | (j[3] & 0xFF) << 24)
                w.append(weights_word(list(wts[i])))
            out.extend(w)
    with open(sys.argv[2], "wb") as f:
        f.write(np.array(out, dtype=np.uint32).tobytes())


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        main()
