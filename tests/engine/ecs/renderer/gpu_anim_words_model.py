"""Independent model of the GPU animation word records of a rig and a clip.

Usage: gpu_anim_words_model.py MODEL.bin CLIP.bin RIG_BASE CLIP_BASE
Reads a cooked ModelBlobAsset and AnimationBlobAsset and prints two lines, "rig ..." and
"clip ...", one token per word: "u<int>" for an integer word, "f<float>" for a float word
(compared with a tolerance) and "x" for a word the model leaves to the caller (rest poses).
"""
import math
import struct
import sys


def arr(buf, at, fmt):
    off, size, esize, _ = struct.unpack_from("<iIII", buf, at)
    if size == 0:
        return []
    base = at + off
    n = size // esize
    if fmt is None:
        return [base + i * esize for i in range(n)]
    return [struct.unpack_from("<" + fmt, buf, base + i * esize)[0] for i in range(n)]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def rows34(m):
    # column-major 4x4 -> first three rows, row by row
    return [m[4 * c + r] for r in range(3) for c in range(4)]


def rig_words(buf, base):
    joints = arr(buf, 168, None)
    J = len(joints)
    order = arr(buf, 200, "I")
    binds = arr(buf, 216, None)
    B = len(binds)
    meshes = arr(buf, 152, None)
    T = sum(len(arr(buf, m + 24, None)) for m in meshes)
    ibm = [struct.unpack_from("<16f", buf, j) for j in joints]
    parent_of = [struct.unpack_from("<i", buf, j + 64)[0] for j in joints]
    parent = [None] * J
    depth = [0] * J
    for j in order:
        if j >= J:
            continue
        p = parent_of[j]
        if 0 <= p < J:
            parent[j] = p
            depth[j] = depth[p] + 1
        else:
            depth[j] = 0
    at = struct.unpack_from("<3f", buf, 120)
    q = struct.unpack_from("<4f", buf, 132)
    k = struct.unpack_from("<f", buf, 148)[0]
    x, y, z, w = q
    n2 = x * x + y * y + z * z + w * w
    s = 2.0 / n2 if n2 > 0 else 0.0
    arm = [k * (1 - s * (y * y + z * z)), k * s * (x * y - w * z), k * s * (x * z + w * y), at[0],
           k * s * (x * y + w * z), k * (1 - s * (x * x + z * z)), k * s * (y * z - w * x), at[1],
           k * s * (x * z - w * y), k * s * (y * z + w * x), k * (1 - s * (x * x + y * y)), at[2]]
    parents_at = base + 22
    depth_at = parents_at + J
    ibm_at = depth_at + J
    skin_at = ibm_at + 12 * J
    skin_ibm_at = skin_at + B
    rest_at = skin_ibm_at + 12 * B
    words = ["u%d" % J, "u%d" % (J + B), "u%d" % max(depth), "u%d" % parents_at, "u%d" % depth_at,
             "u%d" % ibm_at, "u%d" % skin_at, "u%d" % skin_ibm_at, "u%d" % rest_at]
    words += ["f%r" % v for v in arm]
    words.append("u%d" % T)
    words += ["u%d" % (parent[j] if parent[j] is not None else 0xFFFFFFFF) for j in range(J)]
    words += ["u%d" % d for d in depth]
    for j in range(J):
        words += ["f%r" % v for v in rows34(ibm[j])]
    bind_joint = [struct.unpack_from("<I", buf, b + 64)[0] for b in binds]
    words += ["u%d" % j for j in bind_joint]
    for b in binds:
        words += ["f%r" % v for v in rows34(struct.unpack_from("<16f", buf, b))]
    words += ["x"] * (8 * J)
    assert len(words) == 22 + 22 * J + 13 * B
    return words


def pack(data, big):
    out = []
    for i in range(0, len(data), 4):
        chunk = list(data[i:i + 4]) + [0] * (4 - len(data[i:i + 4]))
        v = 0
        for kk, b in enumerate(chunk):
            v |= b << ((24 - 8 * kk) if big else 8 * kk)
        out.append(v)
    return out


def clip_words(buf, base):
    length, _rate, J, samples, Z, e, P, wrap = struct.unpack_from("<ffIIIIII", buf, 56)
    K = struct.unpack_from("<I", buf, 264)[0]
    cls = arr(buf, 88, "B")
    consts = arr(buf, 104, "f")
    ranges = arr(buf, 120, "f")
    rates = arr(buf, 136, "B")
    starts = arr(buf, 152, "I")
    stride = arr(buf, 168, "I")
    bitoff = arr(buf, 184, "I")
    trackbits = arr(buf, 200, "I")
    segr = arr(buf, 216, "B")
    bits = arr(buf, 232, "B")
    d = 3 * J + K
    desc = []
    ci = ai = ti = 0
    for i in range(d):
        c = cls[i]
        kind = c & 15
        width = 3 if (i < 3 * J and i % 3 != 2) else 1
        if kind == 1:
            desc.append((1 << 30) | (((c >> 4) & 3) << 16) | ci)
            ci += width
        elif kind == 2:
            desc.append((1 << 31) | (((c >> 7) & 1) << 30) | (ai << 16) | ti)
            ai += width
            ti += 1
        else:
            desc.append(0)
    tables = [
        ["u%d" % v for v in desc],
        ["f%r" % v for v in consts],
        ["f%r" % v for v in ranges],
        ["u%d" % v for v in pack(rates, False)],
        ["u%d" % v for v in starts],
        ["u%d" % v for v in stride],
        ["u%d" % v for v in bitoff],
        ["u%d" % v for v in pack(segr, False)],
        ["u%d" % v for v in pack(bits, True)] + ["u0", "u0"],
        ["u%d" % v for v in trackbits],
    ]
    header = ["f%r" % length, "u%d" % samples, "u%d" % wrap, "u%d" % J, "u%d" % P, "u%d" % Z, "u%d" % e]
    at = base + 17
    for t in tables:
        header.append("u%d" % at)
        at += len(t)
    words = header
    for t in tables:
        words += t
    return words


def main():
    model = open(sys.argv[1], "rb").read()
    clip = open(sys.argv[2], "rb").read()
    print("rig " + " ".join(rig_words(model, int(sys.argv[3]))))
    print("clip " + " ".join(clip_words(clip, int(sys.argv[4]))))


if __name__ == "__main__":
    main()
