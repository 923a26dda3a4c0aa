#!/usr/bin/python3
"""Compares the players' words with the mixer recordings of a voice room (python3-numpy,
python3-scipy): for every recording and every player's words, the best normalized
cross-correlation of the words against the recording (resampled to 48 kHz) over every lag, and
the median over the words' voiced 100 ms pieces of each piece's best correlation within 0.25 s of
that lag (a stream that ran dry for a moment shifts the words after it; the pieces still match).

    python3 voice_room_check.py words0.f32 ... -- rec0.wav ...
Prints "corr <recording> <words> <whole> <pieces>" lines and "peak <recording> <value>".
"""
import struct
import sys

import numpy as np
from scipy.signal import fftconvolve, resample_poly


def read_wav(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos, fmt, rate, channels, bits, pcm = 12, None, None, None, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
        elif tag == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    if fmt == 3 and bits == 32:
        x = np.frombuffer(pcm[:len(pcm) // 4 * 4], dtype="<f4").astype(np.float64)
    elif fmt == 1 and bits == 16:
        x = np.frombuffer(pcm[:len(pcm) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
    else:
        raise SystemExit("unsupported wav %s: format %s, %s bits" % (path, fmt, bits))
    x = x[:len(x) // channels * channels].reshape(-1, channels)[:, 0]
    if rate != 48000:
        g = np.gcd(48000, rate)
        x = resample_poly(x, 48000 // g, rate // g)
    return x


def correlations(words, rec):
    """Normalized cross-correlation of words against rec at every lag where they fit."""
    n = len(words)
    if len(rec) < n:
        rec = np.concatenate([rec, np.zeros(n - len(rec))])
    num = fftconvolve(rec, words[::-1], mode="valid")
    e = np.concatenate([[0.0], np.cumsum(rec * rec)])
    window = e[n:] - e[:-n]
    den = np.sqrt(np.sum(words * words) * np.maximum(window, 0.0))
    return np.where(den > 1e-9, num / np.maximum(den, 1e-30), 0.0)


def compare(words, rec):
    whole = correlations(words, rec)
    lag = int(whole.argmax())
    piece, reach, found = 4800, 12000, []
    loud = np.sqrt(np.mean(words * words))
    for k in range(0, len(words) - piece + 1, piece):
        w = words[k:k + piece]
        if np.sqrt(np.mean(w * w)) < 0.3 * loud:
            continue
        lo = max(0, lag + k - reach)
        part = rec[lo:lag + k + piece + reach]
        if len(part) < piece:
            found.append(0.0)
            continue
        found.append(float(correlations(w, part).max()))
    return float(whole.max()), float(np.median(found)) if found else 0.0


def main():
    split = sys.argv.index("--")
    words = [np.fromfile(p, dtype="<f4").astype(np.float64) for p in sys.argv[1:split]]
    recs = [read_wav(p) for p in sys.argv[split + 1:]]
    for r, rec in enumerate(recs):
        print("peak %d %.6f" % (r, float(np.abs(rec).max()) if len(rec) else 0.0))
        for w, word in enumerate(words):
            print("corr %d %d %.6f %.6f" % ((r, w) + compare(word, rec)))


main()
