#!/usr/bin/python3
"""A small QOA encoder written from the published format description, used to make the QOA test
files in tests/data/audio/. For each file it prints the FNV-1a 64 hash of the samples a decoder
must produce (the encoder's own reconstruction), which the decoder tests compare against.

usage: make_test_qoa.py OUT_DIR
"""
import math
import random
import struct
import sys

SF = [int(math.floor((s + 1) ** 2.75 + 0.5)) for s in range(16)]


def rnd(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


DEQ = [[rnd(sf * b) for b in (0.75, -0.75, 2.5, -2.5, 4.5, -4.5, 7, -7)] for sf in SF]


def clamp16(v):
    return -32768 if v < -32768 else (32767 if v > 32767 else v)


def clamp_weight(w):
    return -32768 if w < -32768 else (32767 if w > 32767 else w)


def encode(channels, rate, pcm):
    """pcm: list of per-channel sample lists of equal length. Returns (bytes, reconstruction)."""
    n = len(pcm[0])
    out = bytearray(b"qoaf" + struct.pack(">I", n))
    recon = [[0] * n for _ in range(channels)]
    lms = [([0, 0, 0, 0], [0, 0, -(1 << 13), 1 << 14]) for _ in range(channels)]
    for start in range(0, n, 5120):
        fl = min(5120, n - start)
        slices = (fl + 19) // 20
        fsize = 8 + 16 * channels + slices * channels * 8
        out += bytes([channels]) + struct.pack(">I", rate)[1:] + struct.pack(">HH", fl, fsize)
        for c in range(channels):
            h, w = lms[c]
            w[:] = [clamp_weight(x) for x in w]
            out += struct.pack(">4h", *h) + struct.pack(">4h", *w)
        for si in range(start, start + fl, 20):
            sl = min(20, start + fl - si)
            for c in range(channels):
                best = None
                for sf in range(16):
                    h, w = list(lms[c][0]), list(lms[c][1])
                    err, qs, rec = 0, [], []
                    dq = DEQ[sf]
                    for k in range(sl):
                        pred = (w[0] * h[0] + w[1] * h[1] + w[2] * h[2] + w[3] * h[3]) >> 13
                        res = pcm[c][si + k] - pred
                        q = min(range(8), key=lambda i: abs(res - dq[i]))
                        r = dq[q]
                        s = clamp16(pred + r)
                        d = r >> 4
                        w = [w[i] + (-d if h[i] < 0 else d) for i in range(4)]
                        h = h[1:] + [s]
                        err += (pcm[c][si + k] - s) ** 2
                        qs.append(q)
                        rec.append(s)
                        if best is not None and err >= best[0]:
                            break
                    if len(qs) == sl and (best is None or err < best[0]):
                        best = (err, sf, qs, rec, h, w)
                _, sf, qs, rec, h, w = best
                word = sf << 60
                for k, q in enumerate(qs):
                    word |= q << (57 - 3 * k)
                out += struct.pack(">Q", word)
                for k in range(sl):
                    recon[c][si + k] = rec[k]
                lms[c] = (h, w)
    inter = []
    for i in range(n):
        for c in range(channels):
            inter.append(recon[c][i])
    return bytes(out), inter


def fnv64(samples):
    h = 0xCBF29CE484222325
    for b in struct.pack("<%dh" % len(samples), *samples):
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    out_dir = sys.argv[1]
    rng = random.Random(0x5EED)
    cases = []
    # Mono sweep, three frames (the last one short).
    n = 12000
    sweep = [clamp16(int(20000 * math.sin(2 * math.pi * (100 + 4000 * i / n) * i / 44100))) for i in range(n)]
    cases.append(("sweep_mono.qoa", 1, 44100, [sweep]))
    # Stereo: a tone and noise.
    n = 6000
    left = [clamp16(int(12000 * math.sin(2 * math.pi * 440 * i / 48000))) for i in range(n)]
    right = [clamp16(int(rng.gauss(0, 6000))) for _ in range(n)]
    cases.append(("tone_noise_stereo.qoa", 2, 48000, [left, right]))
    # Eight channels, two frames, a different tone and level on each.
    n = 5200
    chans = [[clamp16(int((3000 + 3000 * c) * math.sin(2 * math.pi * (200 + 150 * c) * i / 22050) +
                          rng.gauss(0, 300))) for i in range(n)] for c in range(8)]
    cases.append(("tones_8ch.qoa", 8, 22050, chans))
    for name, ch, rate, pcm in cases:
        data, rec = encode(ch, rate, pcm)
        with open(out_dir + "/" + name, "wb") as f:
            f.write(data)
        print("%s %d frames, hash 0x%016X" % (name, len(pcm[0]), fnv64(rec)))


if __name__ == "__main__":
    main()
