#!/usr/bin/env python3
"""Reference figures for the voice processing, from numpy and scipy.

Usage: voice_reference.py FILE -- FILE holds named float32 arrays, each a u32 name length, the
name, a u32 count and the values. Prints one "name value" line per figure:
  butter_b0 .. butter_a2   scipy.signal.butter(2, 85, 'highpass', fs=48000) coefficients
  fft_rel, ifft_rel        relative error of the 512-point FFT and inverse against numpy.fft
  hp_max                   largest difference of the high-pass output against scipy's lfilter
  noise20_rel              relative error of the noise estimate after 20 blocks against the mean
                           block power
  chain_max                largest difference of the suppressed output against a float64 model
"""
import struct
import sys

import numpy as np
from scipy import signal


def read_arrays(path):
    data = open(path, 'rb').read()
    out, pos = {}, 0
    while pos < len(data):
        (n,) = struct.unpack_from('<I', data, pos)
        pos += 4
        name = data[pos:pos + n].decode()
        pos += n
        (count,) = struct.unpack_from('<I', data, pos)
        pos += 4
        out[name] = np.frombuffer(data, dtype='<f4', count=count, offset=pos).astype(np.float64)
        pos += 4 * count
    return out


def limit(x):
    m = np.abs(x)
    d = m - 0.85
    y = 0.85 + 0.93333334 * d / (6.6666665 * d + 1.0)
    return np.where(m <= 0.85, x, np.sign(x) * y)


def chain(x, b, a):
    """The suppression chain block by block in float64."""
    y = signal.lfilter(b, a, x)
    j = np.arange(512)
    w = np.sqrt(np.maximum(0.0, (1.0 - np.cos(2 * np.pi * j / 512)) / 2))
    noise = np.full(257, 1e-6)
    prev_snr = np.ones(257)
    prev_gain = np.ones(257)
    snr_db = 0.0
    speech = False
    gate = 0.0
    blocks = 0
    in_buf = np.zeros(512)
    overlap = np.zeros(512)
    out = [np.zeros(256)]
    for start in range(0, len(y) - 255, 256):
        in_buf[:256] = in_buf[256:]
        in_buf[256:] = y[start:start + 256]
        spec = np.fft.fft(in_buf * w)
        blocks += 1
        p = np.abs(spec[:257]) ** 2
        n = noise
        if blocks <= 20:
            nn = n + (p - n) / blocks
        else:
            r = p / np.maximum(n, 1e-10)
            track = 0.96 * n + 0.04 * p
            held = np.where(r < 2.2, 0.975 * n + 0.025 * p, np.where(r >= 4.0, n, 0.996 * n + 0.004 * p))
            nn = np.where(p < n, track, np.where(~speech & ~(r >= 4.5), track, held))
        noise = np.maximum(nn, 1e-10)
        gamma = np.minimum(p / noise, 200)
        xi = prev_gain ** 2 * 0.96 * prev_snr + 0.04 * np.maximum(gamma - 1, 0)
        g = xi / (xi + 1.35)
        g[:2] *= 0.2
        g = np.clip(g, 0.025, 1)
        prev_snr, prev_gain = gamma, g
        lo = np.concatenate(([g[0]], g[:-1]))
        hi = np.concatenate((g[1:], [g[-1]]))
        sg = np.clip(0.6 * g + 0.2 * (lo + hi), 0.025, 1)
        s_band = p[2:47].sum()
        d_band = noise[2:47].sum()
        snr_db = 0.35 * 10 * np.log10(max(s_band / max(d_band, 1e-9), 1e-4)) + 0.65 * snr_db
        speech_rms = np.sqrt(s_band / 131072)
        speech = bool((snr_db > 5 and speech_rms > 0.0045) or speech_rms > 0.032)
        target = 1.0 if speech else 0.0
        gate += (target - gate) * (0.55 if target > gate else 0.06)
        if gate < 0.002:
            gate = 0.0
        scale = np.concatenate((sg, sg[1:256][::-1])) * gate
        spec = spec * scale
        spec[0] = spec[0].real
        spec[256] = spec[256].real
        overlap += np.fft.ifft(spec).real * w
        out.append(limit(overlap[:256].copy()))
        overlap[:256] = overlap[256:]
        overlap[256:] = 0
    return np.concatenate(out)


def main():
    arrays = read_arrays(sys.argv[1])
    b, a = signal.butter(2, 85, 'highpass', fs=48000)
    for name, v in zip(('b0', 'b1', 'b2'), b):
        print('butter_%s %.9f' % (name, v))
    print('butter_a1 %.9f' % a[1])
    print('butter_a2 %.9f' % a[2])
    if 'fft_in_re' in arrays:
        x = arrays['fft_in_re'] + 1j * arrays['fft_in_im']
        ref = np.fft.fft(x)
        ours = arrays['fft_out_re'] + 1j * arrays['fft_out_im']
        print('fft_rel %.9g' % (np.max(np.abs(ours - ref)) / np.max(np.abs(ref))))
        ref = np.fft.ifft(x)
        ours = arrays['ifft_out_re'] + 1j * arrays['ifft_out_im']
        print('ifft_rel %.9g' % (np.max(np.abs(ours - ref)) / np.max(np.abs(ref))))
    if 'hp_in' in arrays:
        ref = signal.lfilter(b, a, arrays['hp_in'])
        print('hp_max %.9g' % np.max(np.abs(ref - arrays['hp_out'])))
    if 'noise_in' in arrays:
        x = arrays['noise_in']
        j = np.arange(512)
        w = np.sqrt(np.maximum(0.0, (1.0 - np.cos(2 * np.pi * j / 512)) / 2))
        buf = np.concatenate((np.zeros(256), x))
        powers = [np.abs(np.fft.fft(buf[k * 256:k * 256 + 512] * w)[:257]) ** 2 for k in range(20)]
        ref = np.mean(powers, axis=0)
        print('noise20_rel %.9g' % np.max(np.abs(arrays['noise_out'] - ref) / ref))
    if 'chain_in' in arrays:
        x = arrays['chain_in']
        ref = chain(x, b, a)[:len(x)]
        ours = arrays['chain_out']
        print('chain_max %.9g' % np.max(np.abs(ours - ref)))


main()
