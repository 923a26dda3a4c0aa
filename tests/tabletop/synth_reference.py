#!/usr/bin/env python3
"""The table's procedural clips and ambience stems written with numpy from their recipes.

Usage: synth_reference.py RAW -- RAW holds clip 0..7 then stem 0..2, each a u32 sample count and
its int16 samples; prints per array "count reference_count max_difference"."""
import sys
import numpy as np

RATE = 44100.0
PI = np.pi
CLIPS = [(20286, 176, 1320, 0.18), (14112, 44, 880, 0.18), (11466, 132, 880, 0.16), (17640, 88, 880, 0.17),
         (8820, 48, 660, 0.17), (1852, 24, 264, 0.17), (11466, 40, 720, 0.17), (23814, 88, 660, 0.18)]


class Noise:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def u32(self):
        self.state = (self.state + 0x6D2B79F5) & 0xFFFFFFFF
        t = self.state
        t = ((t ^ (t >> 15)) * (t | 1)) & 0xFFFFFFFF
        t ^= (t + ((t ^ (t >> 7)) * (t | 61) & 0xFFFFFFFF)) & 0xFFFFFFFF
        return (t ^ (t >> 14)) & 0xFFFFFFFF

    def noise(self):
        return (self.u32() >> 8) * 2.0 ** -23 - 1.0


def s(f, t):
    return np.sin(2 * PI * f * t)


def finish(x, fade_in, fade_out, rms_target, shape):
    x = np.array(x, dtype=np.float64)
    x[np.isnan(x) | (x < -1e6) | (x > 1e6)] = 0
    d = len(x)
    if shape:
        x = x - x.mean()
        F, G = min(fade_in, d // 3), min(fade_out, d // 2)
        j = np.arange(F)
        x[:F] *= (1 - np.cos(PI * j / F)) / 2 if F else 1
        j = np.arange(G)
        if G:
            x[d - 1 - j] *= (1 - np.cos(PI * j / G)) / 2
    peak = np.abs(x).max()
    rms = np.sqrt(np.sum(x * x) / d)
    g = rms_target / rms
    if g * peak > 0.92:
        g = 0.92 / peak
    v = g * x * 32767.0
    v = np.where(v >= 0, np.floor(v + 0.5), -np.floor(-v + 0.5))
    return np.clip(v, -32767, 32767).astype(np.int16)


def clip(c):
    n = CLIPS[c][0]
    t = np.arange(n) / RATE
    rng = Noise((c * 0x9E3779B9) ^ 0x54544300)
    if c == 0:
        a = (s(523.25, t) + 0.28 * s(1046.5, t) + 0.15 * s(261.63, t) + 0.16 * s(783.99, t)) * (np.exp(-7.5 * t) - np.exp(-147.5 * t))
        u = t - 0.105
        b = np.where(t >= 0.105, (s(783.99, u) + 0.14 * s(1174.66, u) + 0.24 * s(1567.98, u)) * (np.exp(-6.8 * u) - np.exp(-166.8 * u)), 0)
        x = 0.65 * a + 0.72 * b
    elif c == 1:
        phi = np.cumsum(2 * PI * (880 + 22 * np.exp(-180 * t)) / RATE)
        tone = np.sin(phi) + 0.2 * np.sin(2 * phi) + 0.08 * np.sin(3.01 * phi)
        x = tone * (np.exp(-8.5 * t) - np.exp(-388.5 * t)) + 0.25 * np.exp(-140 * t) * s(2640, t)
    elif c == 2:
        x = np.zeros(n)
        prev = h = l = phi = 0.0
        for i in range(n):
            u = t[i] / 0.26
            nz = rng.noise()
            h = 0.92 * (nz - prev + h)
            prev = nz
            k = np.sin(PI * u)
            l += (0.12 + 0.26 * k) * (h - l)
            phi += 2 * PI * (195 - 65 * min(max(2.2 * u, 0.0), 1.0)) / RATE
            x[i] = (0.65 + 0.35 * np.sin(3.6 * PI * u)) * k * l + 0.2 * np.exp(-26 * t[i]) * np.sin(phi)
    elif c == 3:
        x = np.zeros(n)
        m = e = 0.0
        for a in range(11):
            r = rng.u32()
            onset = 551.25 + 1323.0 * a + (r >> 8) * 220.5 / 16777216.0
            o = int(min(max(onset, 0.0), n - 1))
            f = 950 + (173 * a) % 420
            loud = 0.55 + 0.45 * np.sin(PI * (2 * a + 1) / 22.0)
            for h in range(1058):
                if o + h >= n:
                    break
                nz = rng.noise()
                d = nz - m + e
                e = 0.8 * d
                m = nz
                value = 0.576 * d + 0.35 * np.sin(2 * PI * f * h / RATE)
                tau = h / RATE
                x[o + h] += value * loud * (np.exp(-115 * tau) - np.exp(-535 * tau))
    elif c == 4:
        x = 0.55 * (0.3 * s(990, t) + s(660, t)) * (np.exp(-14 * t) - np.exp(-234 * t)) + (0.32 * s(1050, t) + s(420, t)) * np.exp(-28 * t)
    elif c == 5:
        phi = np.cumsum(2 * PI * (360 + 1120 * np.exp(-210 * t)) / RATE)
        x = (np.exp(-85 * t) - np.exp(-685 * t)) * np.sin(phi) + 0.22 * np.exp(-320 * t) * s(2850, t)
    elif c == 6:
        u = t - 0.062
        x = (0.35 * s(1260, t) + s(540, t)) * np.exp(-46 * t) + np.where(
            t >= 0.062,
            0.85 * (0.28 * s(1410, u) + s(620, u)) * np.exp(-42 * u) + 0.42 * (s(1046.5, u) + 0.3 * s(1567.98, u)) * (np.exp(-13 * u) - np.exp(-233 * u)),
            0)
    else:
        env = np.zeros(n)
        for k, length in enumerate((0.125, 0.125, 0.17)):
            start = 0.175 * k
            inside = (t >= start) & (t <= start + length) & (env == 0)
            xx = t - start
            e = 0.25 * (1 - np.cos(PI * np.clip(125 * xx, 0, 1))) * (1 - np.cos(PI * np.clip(62.5 * (length - xx), 0, 1)))
            env = np.where(inside, e, env)
        x = env * (0.35 * s(1480, t) + s(740, t) + 0.18 * s(2220, t) + 0.25 * s(748, t))
    n_, fi, fo, rms = CLIPS[c]
    return finish(x, fi, fo, rms, True)


def stem(k):
    total = 94815
    t = np.arange(total) / RATE
    rng = Noise((k * 0x85EBCA6B) ^ 0x414D4200)
    g = np.zeros(total)
    lo = mid = prev = h = 0.0
    for i in range(total):
        nz = rng.noise()
        if k == 0:
            c = (rng.u32() >> 8) / 16777216.0
            crackle = 0.35 * nz if c > 0.9994 else 0.0
            lo += 0.012 * (nz - lo)
            mid += 0.06 * (nz - mid)
            g[i] = 0.3 * (mid - lo) + 0.85 * lo + crackle
        elif k == 1:
            h = 0.96 * (nz - prev + h)
            prev = nz
            lo += 0.045 * (h - lo)
            g[i] = lo
        else:
            lo += 0.02 * (nz - lo)
            g[i] = 0.22 * lo
    swell = 0.85 + 0.15 * s(0.5, t)
    if k == 0:
        g = 0.08 * s(82.5, t) + 0.14 * s(55, t) + g
    elif k == 1:
        g = swell * g + 0.04 * s(110, t)
    else:
        g = swell * (0.24 * s(196, t) + 0.32 * s(130.5, t) + 0.14 * s(261.5, t)) + g
    loop = g[:88200].copy()
    kk = np.arange(6615)
    th = (PI / 2) * kk / 6615.0
    loop[:6615] = np.cos(th) * g[88200 + kk] + np.sin(th) * g[kk]
    loop -= loop.mean()
    return finish(loop, 0, 0, 0.1, False)


if __name__ == "__main__":
    data = open(sys.argv[1], "rb").read()
    pos = 0
    for ref in [clip(c) for c in range(8)] + [stem(k) for k in range(3)]:
        count = int(np.frombuffer(data, np.uint32, 1, pos)[0])
        mine = np.frombuffer(data, np.int16, count, pos + 4)
        pos += 4 + 2 * count
        diff = int(np.abs(mine.astype(np.int32) - ref.astype(np.int32)).max()) if count == len(ref) else -1
        print(count, len(ref), diff)
