#!/usr/bin/python3
"""The engine's QOA decoder against qoa-format 1.0.1 (npm): sweeps, noise and speech (espeak-ng)
in 1, 2 and 8 channels are encoded by qoa-format, and our decoding of each file must equal
qoa-format's own decoding sample for sample.

usage: qoa_format_test.py DRIVER NODE_MODULES
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np


def signals(work):
    rng = np.random.default_rng(5)
    out = {}
    t = np.arange(int(44100 * 1.3)) / 44100
    out["sweep_mono"] = (1, 44100, 0.8 * np.sin(2 * np.pi * (40 * t + 0.5 * 9000 * t * t / t[-1])))
    t = np.arange(int(48000 * 0.7)) / 48000
    left = 0.5 * np.sin(2 * np.pi * 440 * t) + 0.2 * rng.standard_normal(len(t))
    right = 0.9 * rng.uniform(-1, 1, len(t))
    out["noise_stereo"] = (2, 48000, np.stack([left, right], axis=1))
    t = np.arange(int(22050 * 0.6)) / 22050
    chans = [0.6 * np.sin(2 * np.pi * (110 * (c + 1)) * t) * (1 if c % 2 else np.exp(-3 * t)) for c in range(8)]
    chans[7] = np.clip(3 * chans[7], -1, 1)  # clipped: the largest residuals
    out["tones_8ch"] = (8, 22050, np.stack(chans, axis=1))
    speech = os.path.join(work, "speech.wav")
    subprocess.run(["espeak-ng", "-w", speech, "Roll the dice and move three spaces."], check=True)
    with wave.open(speech) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        out["speech_mono"] = (1, w.getframerate(), pcm)
    return out


def main():
    driver, modules = sys.argv[1], sys.argv[2]
    if not os.path.isdir(os.path.join(modules, "qoa-format")):
        print("qoa-format is not installed in", modules, "(scripts/test.sh installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="qx_qoa_")
    try:
        cases = signals(work)
        for name, (channels, rate, data) in cases.items():
            np.asarray(data, dtype="<f4").reshape(-1).tofile(os.path.join(work, name + ".f32"))
            with open(os.path.join(work, name + ".json"), "w") as f:
                json.dump({"channels": channels, "sampleRate": rate}, f)
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run(["node", os.path.join(here, "qoa_format_peer.mjs"), modules, work, *cases], check=True,
                       stdout=subprocess.DEVNULL)
        failures = 0
        for name, (channels, rate, data) in cases.items():
            theirs = np.fromfile(os.path.join(work, name + ".i16"), dtype="<i2")
            run = subprocess.run([driver, os.path.join(work, name + ".qoa")], capture_output=True, check=True)
            head, _, body = run.stdout.partition(b"\n")
            c, r, n = (int(v) for v in head.split())
            ours = np.frombuffer(body, dtype="<i2")
            frames = len(np.asarray(data).reshape(-1)) // channels
            ok = (c, r, n) == (channels, rate, frames) and len(ours) == len(theirs) and np.array_equal(ours, theirs)
            if not ok:
                diff = np.flatnonzero(ours[: len(theirs)] != theirs[: len(ours)])
                print(f"{name}: ours {c} ch {r} Hz {n} frames, expected {channels} ch {rate} Hz {frames}; "
                      f"{len(ours)} against {len(theirs)} samples, first difference at {diff[:1]}")
                failures += 1
            else:
                print(f"{name}: {channels} ch, {frames} frames equal")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
