#!/usr/bin/python3
"""A model of the sound mixer written from its rules with numpy: per block the fade and volume
ramps on the audio clock, the distance laws, spatial placement and pan, gains moving linearly
across the block from the last block's values (accumulated in 32-bit floats, as the mixer does),
32.32 fixed-point stepping, Catmull-Rom taps that wrap at a loop or hold at the ends, the decaying
tail of a clip that ends, bus and master gains and the soft clip.

usage: mixer_reference.py SCENE.json MIXED.f32
SCENE.json holds the mix rate, the clips and the blocks (each with the calls made before it);
MIXED.f32 the stereo frames the mixer produced for those blocks, one after another. Exit status 0
when every sample is within 1e-6 of the model.
"""
import json
import math
import sys

import numpy as np

F = np.float32
TOLERANCE = 1e-6


def cubic(x, frames, w, f, loop):
    def at(i):
        if loop:
            i %= frames
        else:
            i = min(max(i, 0), frames - 1)
        return float(x[i]) / 32768.0

    if f == 0.0:
        return at(w)
    p0, p1, p2, p3 = at(w - 1), at(w), at(w + 1), at(w + 2)
    return p1 + f * (0.5 * (p2 - p0) + f * ((p0 - 2.5 * p1 + 2 * p2 - 0.5 * p3) + f * (1.5 * (p1 - p2) + 0.5 * (p3 - p0))))


class Voice:
    pass


def ramp_value(r, time):
    span = r["end"] - r["start"]
    if span <= 0:
        return r["from"] + r["delta"]
    return r["from"] + r["delta"] * (time - r["start"]) / span


def step_of(source, pitch, rate):
    ratio = float(source["rate"]) * float(F(pitch)) / float(rate)
    return int(ratio * 4294967296.0)


def play(ev, sources, rate, time):
    p = ev["params"]
    s = sources[ev["source"]]
    v = Voice()
    v.source = s
    v.alive = True
    v.loop = bool(p["loop"])
    v.bus = p["bus"]
    v.volume = float(F(p["volume"])) if p["volume"] > 0 else 1.0
    v.pitch = p["pitch"] if p["pitch"] > 0 else 1.0
    v.pan = float(F(p["pan"]))
    v.spatial = bool(p["spatial"])
    v.pos = np.array(p["position"], dtype=np.float64)
    v.atten = p["atten"]
    v.min_d = float(F(p["min_distance"])) if p["min_distance"] > 0 else 5.0
    v.max_d = float(F(p["max_distance"])) if p["max_distance"] > 0 else 100.0
    v.step = step_of(s, v.pitch, rate)
    v.position = 0
    v.ramp_mode = 0
    v.gain = [F(0), F(0)]
    v.target = [F(0), F(0)]
    v.stopping = False
    v.fade = None
    v.volume_ramp = None
    v.tail_active = False
    v.tail_gain = F(0)
    v.last = [0.0, 0.0]
    if p["fade_in"] > 0:
        v.volume_ramp = {"from": 0.0, "to": v.volume, "delta": v.volume, "start": time,
                         "end": time + float(F(p["fade_in"])), "active": True}
        v.volume = 0.0
        v.ramp_mode = 1
    if p["start_time"] > 0:
        src_rate = float(s["rate"])
        t = min(float(F(p["start_time"])), s["frames"] / src_rate)
        target = min(src_rate * t, float(s["frames"] - 1))
        whole = int(target)
        v.position = (whole << 32) | (int((target - whole) * 4294967296.0) & 0xFFFFFFFF)
        if v.ramp_mode == 0 and v.position != 0:
            v.ramp_mode = 1
    return v


def soft_clip(x):
    y = np.where(x <= -1.65, -0.9862875, np.where(x >= 1.65, 0.9862875, 0.87 * x - 0.1 * x ** 3))
    return 0.95 * y


def main():
    scene = json.load(open(sys.argv[1]))
    got = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64)
    rate = scene["rate"]
    sources = []
    for s in scene["sources"]:
        x = np.array(s["samples"], dtype=np.int64).reshape(-1, s["channels"])
        sources.append({"rate": s["rate"], "channels": s["channels"], "frames": len(x), "x": x})
    voices = []
    time = 0.0
    lpos, fwd, up = np.zeros(3), np.array([0.0, 0.0, -1.0]), np.array([0.0, 1.0, 0.0])
    bus_gain = [1.0] * 6
    blocks = []
    for block in scene["blocks"]:
        for ev in block["events"]:
            k = ev["kind"]
            if k == "play":
                voices.append(play(ev, sources, rate, time))
                continue
            if k == "listener":
                lpos, fwd, up = (np.array(ev[n], dtype=np.float64) for n in ("position", "forward", "up"))
                continue
            if k == "bus_gain":
                bus_gain[ev["bus"]] = float(F(ev["value"]))
                continue
            v = voices[ev["voice"]]
            if not v.alive:
                continue
            if k == "volume":
                v.volume = float(F(ev["value"]))
                if v.volume_ramp:
                    v.volume_ramp["active"] = False
            elif k == "pitch":
                v.pitch = ev["value"]
                v.step = step_of(v.source, v.pitch, rate)
            elif k == "position":
                v.pos = np.array(ev["position"], dtype=np.float64)
            elif k == "stop":
                v.stopping = True
                v.fade = {"from": 1.0, "to": 0.0, "delta": -1.0, "start": time,
                          "end": time + float(F(ev["value"])), "active": True}

        n = block["frames"]
        time += float(F(block["dt"]))
        right = np.cross(fwd, up)
        norm = np.linalg.norm(right)
        right = right / norm if norm > 0 else np.zeros(3)
        release = []
        buses = np.zeros((6, n, 2))
        for v in voices:
            if not v.alive:
                continue
            h = 1.0
            if v.stopping:
                if v.fade["active"] and time >= v.fade["end"]:
                    h = v.fade["to"]
                    v.fade["active"] = False
                    release.append(v)
                elif v.fade["active"]:
                    h = ramp_value(v.fade, time)
                else:
                    h = v.fade["to"]
            r = v.volume_ramp
            if r and r["active"]:
                if time >= r["end"]:
                    v.volume = r["to"]
                    r["active"] = False
                else:
                    v.volume = ramp_value(r, time)
            d = float(np.linalg.norm(v.pos - lpos))
            a = 1.0
            if v.spatial and v.atten != "none" and v.min_d < v.max_d:
                c = min(max(d, v.min_d), v.max_d)
                if v.atten == "linear":
                    g = 1 - (c - v.min_d) / (v.max_d - v.min_d)
                elif v.atten == "exp":
                    g = 1 / (c / v.min_d)
                else:
                    g = v.min_d / c
                a = max(1 - d / v.max_d, 0.0) * g
            level = v.volume * h * a
            if v.spatial:
                if d > 0.00001:
                    s = float(np.dot(right, (v.pos - lpos) / d))
                    left, rgt = (1 - s) * 0.4 + 0.2, s * 0.4 + 0.6
                else:
                    left, rgt = 1.0, 1.0
            else:
                theta = v.pan * 0.7853982 + 0.7853982
                left, rgt = math.cos(theta), math.sin(theta)
            v.target = [F(level * left), F(level * rgt)]

        for v in voices:
            if not v.alive:
                continue
            if v.ramp_mode == 0:
                v.gain = list(v.target)
            elif v.ramp_mode == 1:
                v.gain = [F(0), F(0)]
            v.ramp_mode = 2
            gains = []
            for c in range(2):
                inc = F(F(v.target[c] - v.gain[c]) / F(n))
                steps = np.concatenate([[v.gain[c]], np.full(n, inc, dtype=F)]).astype(F)
                gains.append(np.cumsum(steps, dtype=F)[1:].astype(np.float64))
            src = v.source
            frames, x = src["frames"], src["x"]
            loop_len = frames << 32
            for m in range(n):
                w = v.position >> 32
                if not v.loop and w >= frames:
                    if not v.tail_active:
                        v.tail_active = True
                        v.tail_gain = F(1.0)
                    pair = (float(v.tail_gain) * v.last[0], float(v.tail_gain) * v.last[1])
                    v.tail_gain = F(v.tail_gain * F(0.94))
                    if v.tail_gain < 0.001 and not v.stopping:
                        v.stopping = True
                        release.append(v)
                else:
                    f = (v.position & 0xFFFFFFFF) / 4294967296.0
                    l = cubic(x[:, 0], frames, w, f, v.loop)
                    r = cubic(x[:, 1], frames, w, f, v.loop) if src["channels"] > 1 else l
                    pair = (l, r)
                    v.last = [l, r]
                    v.position += v.step
                    if v.loop:
                        while v.position >= loop_len:
                            v.position -= loop_len
                buses[v.bus, m, 0] += gains[0][m] * pair[0]
                buses[v.bus, m, 1] += gains[1][m] * pair[1]
            v.gain = list(v.target)

        master = buses[0].copy()
        for b in range(1, 6):
            master += bus_gain[b] * buses[b]
        blocks.append(soft_clip(bus_gain[0] * master).reshape(-1))
        for v in release:
            v.alive = False

    want = np.concatenate(blocks)
    if want.shape != got.shape:
        print(f"FAIL: the mixer produced {got.size} samples, the model {want.size}")
        return 1
    diff = np.abs(want - got)
    worst = int(np.argmax(diff))
    print(f"{want.size // 2} frames in {len(blocks)} blocks, peak {np.abs(want).max():.4f}, "
          f"largest difference {diff[worst]:.2e} at frame {worst // 2} channel {worst % 2}")
    if diff[worst] > TOLERANCE:
        start = 0
        for i, blk in enumerate(blocks):
            if worst < start + blk.size:
                print(f"FAIL: block {i} frame {(worst - start) // 2}: mixer {got[worst]:.9f}, model {want[worst]:.9f}")
                break
            start += blk.size
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
