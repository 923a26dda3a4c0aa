"""Independent clip encoder and reference sampler (numpy, float64).

Usage: anim_clip_model.py OUT_DIR
Writes <case>.bin (a cooked AnimationBlobAsset blob) and <case>.txt with expectation lines:
  E time weight out_count with_curves n v1..vn tol1..toln
Values are joints (8 floats each: translation, rotation x y z w, scale) then curves.
"""
import math
import os
import struct
import sys

import numpy as np

MAGIC = b"\x00QASSET\x00"


def fnv32(s):
    h = 0x811C9DC5
    for c in s.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


class Blob:
    def __init__(self, root_size):
        self.buf = bytearray(root_size)

    def alloc(self, size, align):
        while len(self.buf) % align:
            self.buf.append(0)
        at = len(self.buf)
        self.buf.extend(bytes(size))
        return at

    def put(self, fmt, at, *v):
        struct.pack_into("<" + fmt, self.buf, at, *v)

    def array(self, at, name, esize, data, align=16):
        if len(data) == 0:
            self.put("iIII", at, 0, 0, esize, fnv32(name))
            return
        t = self.alloc(len(data), align)
        self.buf[t:t + len(data)] = data
        self.put("iIII", at, t - at, len(data), esize, fnv32(name))

    def strings(self, at, texts):
        if not texts:
            self.put("iIII", at, 0, 0, 8, fnv32("StringBlob"))
            return
        t = self.alloc(8 * len(texts), 8)
        self.put("iIII", at, t - at, 8 * len(texts), 8, fnv32("StringBlob"))
        for i, s in enumerate(texts):
            e = t + 8 * i
            if s:
                c = self.alloc(len(s) + 1, 1)
                self.buf[c:c + len(s)] = s.encode()
                self.put("iI", e, c - e, len(s))

    def finish(self):
        while len(self.buf) % 16:
            self.buf.append(0)
        self.buf[0:8] = MAGIC
        self.put("QQI", 8, len(self.buf), fnv32("AnimationBlobAsset"), 23)
        return bytes(self.buf)


F32 = np.float32


def f32(x):
    return float(np.float32(x))


class Track:
    """kind 0/1/2, comps 3 (translation), 4 (rotation, given as quats) or 1; values [N, comps]."""

    def __init__(self, kind, values=None, step=False, const_index=None):
        self.kind, self.values, self.step = kind, values, step
        self.const_index = const_index


def smallest_three(q, k):
    q = np.array(q, dtype=np.float64)
    if q[k] < 0:
        q = -q
    return [q[i] for i in range(4) if i != k]


def encode(name, joints, curves, N, length, loop_wrap, starts, width_of, fixed_of, extra_stride=0,
           joint_names=None, curve_names=None):
    """joints: list of (t, r, s) Tracks; curves: list of Tracks. width_of(g, a) -> code, fixed_of(g, a) -> bool."""
    J, K = len(joints), len(curves)
    tracks = []
    for (t, r, s) in joints:
        tracks += [(t, 3, False), (r, 3, True), (s, 1, False)]
    tracks += [(c, 1, False) for c in curves]
    S = len(starts)
    seg_of = lambda smp: max(g for g in range(S) if starts[g] <= smp)
    seg_end = lambda g: starts[g + 1] if g + 1 < S else N
    classes, consts = [], []
    anim = []  # (track index, n, rot, stored [N, n], index per sample)
    for ti, (tr, n, rot) in enumerate(tracks):
        cls = tr.kind | (0x80 if tr.step else 0)
        if tr.kind == 1:
            v = tr.values[0]
            if rot:
                k = tr.const_index
                cls |= k << 4
                consts += smallest_three(v, k)
            else:
                consts += list(v)
        if tr.kind == 2:
            a = len(anim)
            stored = np.zeros((N, n))
            idx = np.zeros(N, dtype=int)
            for smp in range(N):
                v = np.array(tr.values[smp], dtype=np.float64)
                if rot:
                    g = seg_of(smp)
                    if fixed_of(g, a):
                        seg = np.array(tr.values[starts[g]:seg_end(g)])
                        k = int(np.argmax(np.min(np.abs(seg), axis=0)))
                    else:
                        k = int(np.argmax(np.abs(v)))
                    idx[smp] = k
                    stored[smp] = smallest_three(v, k)
                else:
                    stored[smp] = v
            anim.append((ti, n, rot, stored, idx))
        classes.append(cls)
    A = len(anim)
    C = sum(x[1] for x in anim)
    # Clip ranges per component, segment ranges, widths.
    clip_ranges = []
    comp_vals = []
    for (_, n, _, stored, _) in anim:
        for c in range(n):
            col = stored[:, c].astype(np.float32).astype(np.float64)
            mn = float(F32(col.min()))
            ext = float(F32(col.max() - mn))
            clip_ranges += [mn, ext]
            comp_vals.append(col)
    seg_ranges = np.zeros((S, C, 2), dtype=int)
    for g in range(S):
        for c in range(C):
            mn, ext = clip_ranges[2 * c], clip_ranges[2 * c + 1]
            seg = comp_vals[c][starts[g]:seg_end(g)]
            if ext > 0:
                m = int(math.floor((seg.min() - mn) / ext * 255))
                top = int(math.ceil((seg.max() - mn) / ext * 255))
                m = max(0, min(255, m))
                e = max(0, min(255 - 0, top - m))
                seg_ranges[g, c] = (m, e)
    rates = np.zeros((S, A), dtype=int)
    for g in range(S):
        c = 0
        for a, (_, n, rot, stored, idx) in enumerate(anim):
            w = width_of(g, a)
            flat = all(seg_ranges[g, c + i, 1] == 0 or
                       np.ptp(comp_vals[c + i][starts[g]:seg_end(g)]) == 0 for i in range(n))
            if w != 24 and flat:
                w = 0
            rate = w
            if rot and fixed_of(g, a):
                rate |= 0x80 | (int(idx[starts[g]]) << 5)
            rates[g, a] = rate
            c += n

    def wbits(code):
        return 32 if code == 24 else code

    # Quantize and pack.
    bits = []
    strides, offsets = [], []
    raw_of = {}
    for g in range(S):
        stride = 0
        for a, (_, n, rot, _, _) in enumerate(anim):
            stride += n * wbits(rates[g, a] & 31) + (2 if rot and not rates[g, a] & 0x80 else 0)
        stride += extra_stride
        strides.append(stride)
        offsets.append(len(bits))
        for smp in range(starts[g], seg_end(g)):
            frame = []
            c = 0
            for a, (_, n, rot, stored, idx) in enumerate(anim):
                code = rates[g, a] & 31
                for i in range(n):
                    v = stored[smp, i]
                    if code == 24:
                        r = struct.unpack("<I", struct.pack("<f", v))[0]
                    elif code == 0:
                        r = 0
                    else:
                        mn, ext = clip_ranges[2 * (c + i)], clip_ranges[2 * (c + i) + 1]
                        m, e = seg_ranges[g, c + i]
                        norm = (v - mn) / ext if ext > 0 else 0.0
                        q = (norm - m / 255) / (e / 255) if e > 0 else 0.0
                        top = (1 << code) - 1
                        r = int(min(top, max(0, round(q * top))))
                    raw_of[(smp, c + i)] = r
                    frame += [(r >> (wbits(code) - 1 - b)) & 1 for b in range(wbits(code))]
                if rot and not rates[g, a] & 0x80:
                    frame += [(idx[smp] >> 1) & 1, idx[smp] & 1]
                c += n
            frame += [0] * extra_stride
            bits += frame
    while len(bits) % 8:
        bits.append(0)
    sample_bytes = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))

    # Reference decode of every stored component (float64 from the quantized integers).
    def decode(smp, c, g, code):
        r = raw_of[(smp, c)]
        if code == 24:
            return struct.unpack("<f", struct.pack("<I", r))[0]
        q = r / ((1 << code) - 1) if code else 0.0
        m, e = seg_ranges[g, c]
        return clip_ranges[2 * c] + (m / 255 + q * e / 255) * clip_ranges[2 * c + 1]

    def step_of(smp, c, g, code):
        ext = clip_ranges[2 * c + 1]
        e = seg_ranges[g, c][1]
        if code == 24:
            return 0.0
        if code == 0:
            return ext / 255 * 1.01 + 1e-6
        return (e / 255 * ext) / ((1 << code) - 1) * 0.51 + ext * 1e-6 + 1e-6

    def sample_track(a, smp):
        """Decoded value of animated track a at sample smp: (values, quat or None, tolerance)."""
        g = seg_of(smp)
        c0 = sum(x[1] for x in anim[:a])
        _, n, rot, stored, idx = anim[a]
        code = rates[g, a] & 31
        vals = [decode(smp, c0 + i, g, code) for i in range(n)]
        tols = [step_of(smp, c0 + i, g, code) for i in range(n)]
        if rot:
            k = int(idx[smp])
            d = math.sqrt(abs(1 - sum(v * v for v in vals)))
            q = vals[:k] + [d] + vals[k:]
            return np.array(q), max(tols) * 4 + 1e-6
        return np.array(vals), np.array(tols)

    anim_index = {x[0]: a for a, x in enumerate(anim)}
    defaults = {3: [0, 0, 0], 4: [0, 0, 0, 1], 1: [1]}

    def ref_sample(T, weight, out_count, with_curves):
        if N > 1 and length > 0:
            M = N if loop_wrap else N - 1
            p = min(max(F32(T) / F32(length) * F32(M), 0), M)
            t = int(p)
            al = float(F32(p) - F32(t))
            if loop_wrap:
                t = t % N
                u = (t + 1) % N
            else:
                u = t + 1 if t + 1 < N else t
        else:
            t = u = 0
            al = 0.0
        out, tol = [], []
        ci = 0
        n_joints = min(J, out_count)
        for ti, (tr, n, rot) in enumerate(tracks):
            j = ti // 3
            is_curve = ti >= 3 * J
            if is_curve and not with_curves:
                break
            if not is_curve and j >= n_joints:
                continue
            width = 4 if rot else n
            if tr.kind == 0:
                v = np.array(defaults[width] if not is_curve else [0.0], dtype=np.float64)
                tv = np.zeros(len(v))
            elif tr.kind == 1:
                v = np.array(tr.values[0], dtype=np.float64)
                if rot:
                    v = v if v[tr.const_index] >= 0 else -v
                tv = np.full(len(v), 1e-6)
            else:
                a = anim_index[ti]
                vt, tt = sample_track(a, t)
                vu, tu = sample_track(a, u)
                if tr.step:
                    v, tv = (vu, tu) if al >= F32(0.999) else (vt, tt)
                elif rot:
                    if np.dot(vt, vu) < 0:
                        vu = -vu
                    q = (1 - al) * vt + al * vu
                    ln = np.linalg.norm(q)
                    v = q / ln if ln > 0 else np.array([0, 0, 0, 1.0])
                    tv = max(tt, tu)
                else:
                    v = vt + al * (vu - vt)
                    tv = np.maximum(tt, tu)
                tv = np.broadcast_to(np.asarray(tv, dtype=np.float64), v.shape)
            out += list(v * weight)
            tol += list(np.abs(tv * weight) + 2e-6)
        return out, tol

    # Source values at sample times (quantization check of the encoder itself).
    for smp in range(N):
        for a, (ti, n, rot, stored, idx) in enumerate(anim):
            v, tol = sample_track(a, smp)
            src = np.array(tracks[ti][0].values[smp], dtype=np.float64)
            if rot and np.dot(src, v) < 0:
                src = -src
            assert np.all(np.abs(v - src) <= tol + 1e-6), (name, smp, a, v, src, tol)

    b = Blob(288)
    b.put("ffIIIIII", 56, length, 30.0, J, N, A, C, S, loop_wrap)
    b.array(88, "u8", 1, bytes(classes))
    b.array(104, "f32", 4, struct.pack("<%df" % len(consts), *consts))
    b.array(120, "f32", 4, struct.pack("<%df" % len(clip_ranges), *clip_ranges))
    b.array(136, "u8", 1, bytes(int(x) for x in rates.flatten()))
    b.array(152, "u32", 4, struct.pack("<%dI" % S, *starts))
    b.array(168, "u32", 4, struct.pack("<%dI" % S, *strides))
    b.array(184, "u32", 4, struct.pack("<%dI" % S, *offsets))
    tbo = []
    for g in range(S):
        pos = 0
        for a, (_, n, rot, _, _) in enumerate(anim):
            tbo.append(pos)
            pos += n * wbits(rates[g, a] & 31) + (2 if rot and not rates[g, a] & 0x80 else 0)
    b.array(200, "u32", 4, struct.pack("<%dI" % len(tbo), *tbo))
    b.array(216, "u8", 1, bytes(int(x) for x in seg_ranges.flatten()))
    b.array(232, "u8", 1, sample_bytes)
    b.strings(248, joint_names or ["j%d" % i for i in range(J)])
    b.put("I", 264, K)
    b.strings(268, curve_names or [s for i in range(K) for s in ("Mesh", "c%d" % i)])
    return b.finish(), ref_sample


def rot_track(N, axis, a0, a1, phase=0.0):
    axis = np.array(axis, dtype=np.float64)
    axis /= np.linalg.norm(axis)
    out = []
    for i in range(N):
        ang = a0 + (a1 - a0) * i / max(N - 1, 1) + phase
        out.append(list(np.append(axis * math.sin(ang / 2), math.cos(ang / 2))))
    return out


def main():
    out_dir = sys.argv[1]
    rng = np.random.default_rng(7)
    N = 33
    starts = [0, 8, 16, 24]
    seg_widths = [16, 5, 24, 16]
    ramp = np.linspace(0, 1, N)

    def width_of(g, a):
        return seg_widths[g] if (a + g) % 5 else [24, 16, 5, 24][g]

    def fixed_of(g, a):
        return (g + a) % 2 == 0

    trans0 = [[math.sin(3 * x), 2 * x - 1, 0.5] for x in ramp]
    scale2 = [[1.5] if i < 8 else [1.5 + 0.5 * math.sin(ramp[i] * 4)] for i in range(N)]
    trans2 = [[float(i // 4), 0.0, -float(i % 3)] for i in range(N)]
    trans3 = [[x * 10, -x * 3, x * x] for x in ramp]
    curve0 = [[0.25] if 8 <= i < 16 else [ramp[i]] for i in range(N)]
    curve3 = [[float(i % 2)] for i in range(N)]
    joints = [
        (Track(2, trans0), Track(2, rot_track(N, [0, 1, 0], 0.0, 2.5)), Track(1, [[1.25]])),
        (Track(1, [[1.0, 2.0, 3.0]]), Track(1, [rot_track(1, [1, 0, 0], 0.7, 0.7)[0]], const_index=3), Track(0)),
        (Track(2, trans2, step=True), Track(2, rot_track(N, [1, 1, 0], -1.0, 1.0)), Track(2, scale2)),
        (Track(2, trans3), Track(2, rot_track(N, [0.3, -0.2, 1], 0.5, 5.5), step=True), Track(0)),
        (Track(0), Track(1, [[0.0, 0.0, -0.6, 0.8]], const_index=2), Track(0)),
    ]
    curves = [Track(2, curve0), Track(1, [[0.75]]), Track(0), Track(2, curve3, step=True)]

    def write(name, blob, ref, times, extra=()):
        with open(os.path.join(out_dir, name + ".bin"), "wb") as f:
            f.write(blob)
        with open(os.path.join(out_dir, name + ".txt"), "w") as f:
            for (T, w, oc, wc) in list(times) + list(extra):
                v, t = ref(T, w, oc, wc)
                f.write("E %r %r %d %d %d %s %s\n" % (f32(T), f32(w), oc, wc, len(v), " ".join(repr(f32(x)) for x in v),
                                                     " ".join(repr(float(x)) for x in t)))

    for loop in (0, 1):
        length = 2.0
        blob, ref = encode("main", joints, curves, N, length, loop, starts, width_of, fixed_of, extra_stride=3 * loop)
        M = N if loop else N - 1
        times = [(s * length / M, 1.0, 5, 1) for s in range(N)]
        times += [(float(x), 1.0, 5, 1) for x in rng.uniform(-0.5, 2.5, 40)]
        times += [(length, 1.0, 5, 1), (-1.0, 1.0, 5, 1), (9.0, 1.0, 5, 1), (1.37, 0.5, 5, 1), (0.61, 1.0, 2, 1),
                  (0.61, 1.0, 0, 1), (1.93, 1.0, 5, 0)]
        # alpha just below and at 0.999 for the step tracks (sample 10 -> 11)
        for al in (0.998, 0.9995):
            times.append(((10 + al) * length / M, 1.0, 5, 1))
        write("main_loop%d" % loop, blob, ref, times)

    # One sample; length 0.
    one = [(Track(2, [[1.0, 2.0, 3.0]]), Track(2, rot_track(1, [0, 0, 1], 1.0, 1.0)), Track(2, [[2.0]]))]
    blob, ref = encode("one", one, [], 1, 1.0, 0, [0], lambda g, a: 16, lambda g, a: False)
    write("one_sample", blob, ref, [(t, 1.0, 1, 1) for t in (0.0, 0.5, 1.0, 7.0)])
    two = [(Track(2, [[0.0, 0, 0], [1.0, 1, 1], [2.0, 0, 0]]), Track(0), Track(0))]
    blob, ref = encode("zero", two, [], 3, 0.0, 0, [0], lambda g, a: 12, lambda g, a: False)
    write("length_zero", blob, ref, [(t, 1.0, 1, 1) for t in (0.0, 0.5, 3.0)])


main()
