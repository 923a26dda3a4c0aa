#!/usr/bin/env python3
"""Trains the Opus encoder's music/activity classifier and writes its weights as C++.

  train_classifier.py OPUS_FEATURES OUT.cpp TRAIN_DIR... [--held-out DIR] [--iterations N] [--seed K]

OPUS_FEATURES is the opus_features tool (tools/opus_classifier), which runs the encoder's own signal
analysis over a stream and dumps the 25 features of every analysed 20 ms step; the streams and their
labels come from make_corpus.py. The network is the analysis classifier's: a dense layer of 32 tanh
units, a gated recurrent layer of 24 units (update, reset and candidate gates; the candidate sees the
state times the reset gate) and a dense layer of 2 sigmoid outputs (music, activity). Every weight and
bias is a signed byte divided by 128 in use, so training keeps them in [-1, 127/128] and the last
third of the iterations runs the forward pass on the rounded bytes (straight-through) so that the
rounding costs nothing. Loss: cross-entropy of the music output on speech and music steps, and of the
activity output on every step. Truncated back-propagation through time over windows of 200 steps,
Adam.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

NI, NH, NG = 25, 32, 24
LIMIT = 127 / 128


def load_stream(tool, path, tmp):
    out = os.path.join(tmp, "f.f32")
    subprocess.run([tool, path, out], check=True)
    rows = np.fromfile(out, dtype="<f4").reshape(-1, 26)
    labels = np.fromfile(path[:-4] + ".labels", dtype="<f4").reshape(-1, 2)
    idx = rows[:, 0].astype(int)
    return rows[:, 1:].astype(np.float64), labels[idx].astype(np.float64)


def load_dirs(tool, dirs):
    streams = []
    with tempfile.TemporaryDirectory(prefix="opus_feat_") as tmp:
        for d in dirs:
            for path in sorted(glob.glob(os.path.join(d, "*.f32"))):
                streams.append(load_stream(tool, path, tmp))
    return streams


def init_params(rng):
    def u(*shape, scale):
        return rng.uniform(-scale, scale, shape)
    return {"W0": u(NI, NH, scale=0.3), "b0": np.zeros(NH), "Wi": u(NH, 3 * NG, scale=0.3),
            "Wr": u(NG, 3 * NG, scale=0.3), "bg": np.zeros(3 * NG), "W2": u(NG, 2, scale=0.3), "b2": np.zeros(2)}


def quantise(p):
    return {k: np.clip(np.round(v * 128), -128, 127) / 128 for k, v in p.items()}


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def forward(p, x, s0=None):
    """x: (T, B, 25). Returns outputs (T, B, 2) and the cache for backward."""
    T, B, _ = x.shape
    s = np.zeros((B, NG)) if s0 is None else s0
    cache = []
    outs = np.zeros((T, B, 2))
    Wr = p["Wr"]
    for t in range(T):
        h = np.tanh(x[t] @ p["W0"] + p["b0"])
        gx = h @ p["Wi"] + p["bg"]
        z = sigmoid(gx[:, :NG] + s @ Wr[:, :NG])
        r = sigmoid(gx[:, NG:2 * NG] + s @ Wr[:, NG:2 * NG])
        sr = s * r
        c = np.tanh(gx[:, 2 * NG:] + sr @ Wr[:, 2 * NG:])
        s_new = z * s + (1 - z) * c
        o = sigmoid(s_new @ p["W2"] + p["b2"])
        cache.append((x[t], h, s, z, r, sr, c, s_new))
        outs[t] = o
        s = s_new
    return outs, cache


def backward(p, cache, dlogit):
    g = {k: np.zeros_like(v) for k, v in p.items()}
    Wr = p["Wr"]
    ds_next = 0
    for t in range(len(cache) - 1, -1, -1):
        x, h, s, z, r, sr, c, s_new = cache[t]
        dl = dlogit[t]
        g["W2"] += s_new.T @ dl
        g["b2"] += dl.sum(0)
        ds = dl @ p["W2"].T + ds_next
        dz = ds * (s - c)
        dc = ds * (1 - z)
        ds_prev = ds * z
        dac = dc * (1 - c * c)
        g["Wr"][:, 2 * NG:] += sr.T @ dac
        dsr = dac @ Wr[:, 2 * NG:].T
        ds_prev += dsr * r
        dr = dsr * s
        daz = dz * z * (1 - z)
        dar = dr * r * (1 - r)
        g["Wr"][:, :NG] += s.T @ daz
        g["Wr"][:, NG:2 * NG] += s.T @ dar
        ds_prev += daz @ Wr[:, :NG].T + dar @ Wr[:, NG:2 * NG].T
        dgx = np.concatenate([daz, dar, dac], axis=1)
        g["Wi"] += h.T @ dgx
        g["bg"] += dgx.sum(0)
        dh = dgx @ p["Wi"].T
        dah = dh * (1 - h * h)
        g["W0"] += x.T @ dah
        g["b0"] += dah.sum(0)
        ds_next = ds_prev
    return g


def batch(streams, rng, B, T):
    xs, ys = [], []
    weights = np.array([len(s[0]) for s in streams], dtype=np.float64)
    for _ in range(B):
        i = rng.choice(len(streams), p=weights / weights.sum())
        f, l = streams[i]
        if len(f) <= T:
            start = 0
        else:
            start = rng.integers(0, len(f) - T)
        fx, lx = f[start:start + T], l[start:start + T]
        if len(fx) < T:
            pad = T - len(fx)
            fx = np.concatenate([fx, np.zeros((pad, NI))])
            lx = np.concatenate([lx, np.tile([-1.0, -1.0], (pad, 1))])
        xs.append(fx)
        ys.append(lx)
    return np.stack(xs, axis=1), np.stack(ys, axis=1)


def loss_grad(out, y):
    """Cross-entropy; returns loss and its gradient with respect to the output logits."""
    music, active = y[..., 0], y[..., 1]
    mm = (music >= 0).astype(np.float64)
    am = (active >= 0).astype(np.float64)
    eps = 1e-7
    o = np.clip(out, eps, 1 - eps)
    lm = -(music * np.log(o[..., 0]) + (1 - music) * np.log(1 - o[..., 0])) * mm
    la = -(active * np.log(o[..., 1]) + (1 - active) * np.log(1 - o[..., 1])) * am
    nm, na = max(mm.sum(), 1), max(am.sum(), 1)
    d = np.zeros_like(out)
    d[..., 0] = (out[..., 0] - music) * mm / nm
    d[..., 1] = 0.5 * (out[..., 1] - active) * am / na
    return lm.sum() / nm + 0.5 * la.sum() / na, d


def train(streams, iterations, seed, B=48, T=200):
    rng = np.random.default_rng(seed)
    p = init_params(rng)
    m = {k: np.zeros_like(v) for k, v in p.items()}
    v = {k: np.zeros_like(v) for k, v in p.items()}
    b1, b2, lr = 0.9, 0.999, 0.01
    for it in range(1, iterations + 1):
        x, y = batch(streams, rng, B, T)
        qat = it > iterations * 2 // 3
        fp = quantise(p) if qat else p
        out, cache = forward(fp, x)
        loss, d = loss_grad(out, y)
        g = backward(fp, cache, d)
        rate = lr * (0.1 if qat else 1.0) * min(1.0, it / 50)
        for k in p:
            m[k] = b1 * m[k] + (1 - b1) * g[k]
            v[k] = b2 * v[k] + (1 - b2) * g[k] ** 2
            p[k] -= rate * (m[k] / (1 - b1 ** it)) / (np.sqrt(v[k] / (1 - b2 ** it)) + 1e-8)
            np.clip(p[k], -1.0, LIMIT, out=p[k])
        if it % 100 == 0 or it == 1:
            print(f"iteration {it}: loss {loss:.4f}{' (on the bytes)' if qat else ''}", flush=True)
    return quantise(p)


# The engine's approximations, so that evaluation here sees what the encoder computes.
def tanh_approx(x):
    z = x * x
    t = x * (952.52802 + z * (96.392357 + 0.60863042 * z)) / (952.724 + z * (413.36801 + 11.886009 * z))
    return np.clip(t, -1, 1)


def evaluate(p, streams, what):
    correct = total = acorrect = atotal = 0
    for f, l in streams:
        s = np.zeros(NG)
        Wr = p["Wr"]
        for t in range(len(f)):
            h = tanh_approx(f[t] @ p["W0"] + p["b0"])
            gx = h @ p["Wi"] + p["bg"]
            z = 0.5 + 0.5 * tanh_approx(0.5 * (gx[:NG] + s @ Wr[:, :NG]))
            r = 0.5 + 0.5 * tanh_approx(0.5 * (gx[NG:2 * NG] + s @ Wr[:, NG:2 * NG]))
            c = tanh_approx(gx[2 * NG:] + (s * r) @ Wr[:, 2 * NG:])
            s = z * s + (1 - z) * c
            o = 0.5 + 0.5 * tanh_approx(0.5 * (s @ p["W2"] + p["b2"]))
            if l[t, 0] >= 0:
                total += 1
                correct += (o[0] > 0.5) == (l[t, 0] > 0.5)
            atotal += 1
            acorrect += (o[1] > 0.5) == (l[t, 1] > 0.5)
    print(f"{what}: music/speech {correct / max(total, 1) * 100:.1f} % of {total} steps, "
          f"activity {acorrect / max(atotal, 1) * 100:.1f} % of {atotal} steps")
    return correct / max(total, 1)


def c_array(name, values, per_line=16):
    q = [int(v) for v in np.clip(np.round(np.asarray(values).ravel() * 128), -128, 127)]
    lines = [", ".join(str(v) for v in q[i:i + per_line]) for i in range(0, len(q), per_line)]
    return f"static const i8 {name}[{len(q)}] = {{\n    " + ",\n    ".join(lines) + "};\n"


def write_cpp(p, path, note):
    text = (
        "// The music/activity classifier's weights (signed bytes, divided by 128 in use), trained for this\n"
        "// encoder's 25 analysis features by tools/opus_classifier/train_classifier.py on a corpus made by\n"
        "// tools/opus_classifier/make_corpus.py: espeak-ng speech in many voices and languages, General MIDI\n"
        "// pieces rendered by fluidsynth with the FluidR3_GM soundfont, additive-synthesis chords, and noise\n"
        "// beds. Written by that script; do not edit by hand.\n"
        f"// {note}\n"
        "#include \"lib/codec/opus/opus_analysis.h\"\n\n")
    # Input-major layouts: weight of input j for output i at j * outputs + i.
    text += c_array("dense_in_weights", p["W0"]) + c_array("dense_in_bias", p["b0"])
    text += c_array("gru_input_weights", p["Wi"]) + c_array("gru_recurrent_weights", p["Wr"])
    text += c_array("gru_bias", p["bg"])
    text += c_array("dense_out_weights", p["W2"]) + c_array("dense_out_bias", p["b2"])
    text += ("\nconst OpusAnalysisClassifier opus_analysis_classifier_trained = {\n"
             "    {dense_in_bias, dense_in_weights, nullptr, 25, 32, 0},\n"
             "    {gru_bias, gru_input_weights, gru_recurrent_weights, 32, 24, 0},\n"
             "    {dense_out_bias, dense_out_weights, nullptr, 24, 2, 1}};\n")
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("out")
    ap.add_argument("train", nargs="+")
    ap.add_argument("--held-out")
    ap.add_argument("--iterations", type=int, default=1500)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    streams = load_dirs(a.tool, a.train)
    print(f"{len(streams)} streams, {sum(len(s[0]) for s in streams)} steps", flush=True)
    p = train(streams, a.iterations, a.seed)
    train_acc = evaluate(p, streams[:8], "training streams (8)")
    note = f"Training: {len(streams)} streams, {a.iterations} iterations, seed {a.seed}; music/speech {train_acc * 100:.1f} % on 8 training streams"
    if a.held_out:
        held = load_dirs(a.tool, [a.held_out])
        acc = evaluate(p, held, "held-out streams")
        note += f", {acc * 100:.1f} % held out."
    write_cpp(p, a.out, note)
    return 0


if __name__ == "__main__":
    sys.exit(main())
