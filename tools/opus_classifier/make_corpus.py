#!/usr/bin/env python3
"""Builds the labelled corpus the Opus encoder's music/activity classifier is trained on.

Everything is made from Debian packages and generated material, so the corpus is regenerated rather
than kept:
  * speech: espeak-ng (voices of many languages and its m1-m7/f1-f4 variants, random rate and pitch)
    reading English sentences and random syllable strings, sometimes under a noise bed;
  * music: General MIDI pieces written here (chords, bass, melody, drums, solo lines, random
    instruments and tempi) rendered by fluidsynth with the fluid-soundfont-gm FluidR3_GM soundfont,
    plus additive-synthesis chords and arpeggios;
  * noise: white, pink, brown, band-limited, humming and fan-like beds (the inactive class).
Clips get random levels and are strung into streams that switch class every few seconds. Each stream
is a raw mono float file at 48000 samples per second with one label row per 960 samples:
music (1 music, 0 speech, -1 none: noise) and activity (1 active, 0 not).

  make_corpus.py OUT_DIR [--streams N] [--seconds S] [--seed K] [--held-out]

--held-out makes the test material instead: languages and voices the training set does not use
(HELD_OUT_LANGS) and other MIDI pieces; even streams are speech, odd ones music, each cut to S seconds.
"""
import argparse
import os
import random
import struct
import subprocess
import tempfile

import numpy as np
from scipy.io import wavfile
from scipy.signal import lfilter, resample_poly

RATE = 48000
SLICE = 960
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"

TRAIN_LANGS = ["en-us", "en-gb", "de", "fr-fr", "es", "pt", "nl", "pl", "ru", "cs", "fi", "hu", "tr", "el",
               "da", "ro", "hi", "cmn", "ja", "ko", "vi", "ar", "id", "sk", "uk", "hr", "ca", "eo"]
HELD_OUT_LANGS = ["it", "sv", "nb", "bg", "pt-br", "en-gb-scotland"]
VARIANTS = ["m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", ""]

SENTENCES = [
    "Roll the dice and move three spaces forward.",
    "The knight guards the bridge until the third bell rings.",
    "Please pass me the blue cards and the small wooden tokens.",
    "I think we should trade wheat for ore before the storm arrives.",
    "Whose turn is it now? I lost track after the last round.",
    "That was a clever move, but the dragon still wins this time.",
    "Count your coins, then place your workers on the empty fields.",
    "We have twenty minutes left, so let us finish this campaign.",
    "My connection dropped for a second; did anyone roll a six?",
    "The merchant sells two potions, a lantern and a map of the caves.",
    "Okay, okay, give me a moment to read the rules again.",
    "If the tower falls, every player loses half of their gold.",
]
SYLLABLES = ["ka", "lo", "mi", "ne", "ta", "ru", "so", "vi", "da", "pe", "go", "shi", "ban", "tor", "el",
             "ma", "zu", "rin", "ko", "sa", "bel", "ul", "fa", "den", "ji", "wo", "stra", "ple", "qui", "ny"]


def text(rng):
    if rng.random() < 0.5:
        return " ".join(rng.choice(SENTENCES) for _ in range(rng.randint(2, 4)))
    words = [" ".join("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4))) for _ in range(rng.randint(3, 9)))
             for _ in range(rng.randint(2, 4))]
    return ". ".join(words) + "."


def read_wav(path):
    rate, raw = wavfile.read(path)
    x = raw.astype(np.float64)
    if x.ndim == 2:
        x = x.mean(axis=1)
    if np.issubdtype(raw.dtype, np.integer):
        x /= 32768.0
    if rate != RATE:
        g = np.gcd(rate, RATE)
        x = resample_poly(x, RATE // g, rate // g)
    return x


def speech_clip(rng, tmp, langs):
    lang = rng.choice(langs)
    var = rng.choice(VARIANTS)
    voice = lang + ("+" + var if var else "")
    path = os.path.join(tmp, "s.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(rng.randint(110, 220)), "-p", str(rng.randint(15, 90)),
                    "-g", str(rng.randint(0, 12)), "-w", path, text(rng)], check=True, capture_output=True)
    return read_wav(path)


# --- MIDI ------------------------------------------------------------------------------------------

def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def midi_file(events, tpq=480):
    """events: (tick, bytes) in any order; one format-0 track."""
    events = sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 == 0x90))
    data, last = b"", 0
    for tick, msg in events:
        data += vlq(tick - last) + msg
        last = tick
    data += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, tpq) + b"MTrk" + struct.pack(">I", len(data)) + data


SCALES = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10], "dorian": [0, 2, 3, 5, 7, 9, 10],
          "penta": [0, 2, 4, 7, 9]}
# Programs grouped so that each part gets a plausible instrument.
CHORD_PROGS = list(range(0, 8)) + list(range(16, 24)) + list(range(24, 32)) + list(range(48, 56)) + [88, 89, 90, 91, 94, 95]
BASS_PROGS = list(range(32, 40)) + [42, 43, 58]
LEAD_PROGS = list(range(40, 48)) + list(range(56, 80)) + list(range(80, 88)) + [0, 4, 11, 12, 13, 24, 25, 105]


def piece(rng, start_tick, seconds, tpq=480):
    """Events of one piece from start_tick (ticks at 500000 us per quarter = 960 ticks per second with
    tpq 480 at tempo 120; the tempo is set per piece). Returns events and the end tick."""
    ev = []
    bpm = rng.randint(60, 170)
    us = int(60e6 / bpm)
    ev.append((start_tick, b"\xff\x51\x03" + us.to_bytes(3, "big")))
    beats = max(4, int(seconds * bpm / 60))
    key = rng.randint(40, 52)
    scale = SCALES[rng.choice(list(SCALES))]
    style = rng.choice(["band", "band", "solo", "piano", "chords", "arp", "drums_lead"])
    ch_prog = {0: rng.choice(CHORD_PROGS), 1: rng.choice(BASS_PROGS), 2: rng.choice(LEAD_PROGS)}
    if style == "piano":
        ch_prog = {0: rng.choice([0, 1, 2, 4, 5, 6, 7]), 1: 0, 2: 0}
    for ch, prog in ch_prog.items():
        ev.append((start_tick, bytes([0xC0 | ch, prog])))
        ev.append((start_tick, bytes([0xB0 | ch, 7, rng.randint(70, 120)])))

    def note(ch, tick, dur, pitch, vel):
        pitch = max(20, min(108, pitch))
        ev.append((tick, bytes([0x90 | ch, pitch, vel])))
        ev.append((tick + max(1, dur), bytes([0x80 | ch, pitch, 0])))

    def deg(d, octave=0):
        return key + 12 * (octave + d // len(scale)) + scale[d % len(scale)]

    prog = [rng.choice([0, 3, 4, 5, 1, 2]) for _ in range(4)]
    bar = 4
    t = start_tick
    for b in range(0, beats, bar):
        root = prog[(b // bar) % 4]
        bt = t + b * tpq
        if style in ("band", "chords", "piano", "arp", "drums_lead"):
            chord = [deg(root + k, 1) for k in (0, 2, 4)] + ([deg(root + 6, 1)] if rng.random() < 0.3 else [])
            if style == "arp":
                step = tpq // rng.choice([2, 4])
                for i in range(bar * tpq // step):
                    note(0, bt + i * step, step, chord[i % len(chord)] + 12 * ((i // len(chord)) % 2), rng.randint(60, 100))
            else:
                hits = [0] if rng.random() < 0.5 else [0, 2 * tpq]
                for h in hits:
                    for p in chord:
                        note(0, bt + h, (bar * tpq if len(hits) == 1 else 2 * tpq) - 10, p, rng.randint(55, 95))
        if style in ("band", "piano", "drums_lead"):
            for k in range(bar):
                note(1, bt + k * tpq, tpq - 20, deg(root, -1 if style != "piano" else 0) - (12 if style != "piano" else 0),
                     rng.randint(70, 110))
        if style in ("band", "solo", "drums_lead", "piano"):
            pos = 0
            d = rng.randint(0, 7)
            while pos < bar * tpq:
                dur = rng.choice([tpq // 4, tpq // 2, tpq // 2, tpq, tpq, 2 * tpq])
                d = max(0, min(14, d + rng.choice([-2, -1, -1, 0, 1, 1, 2])))
                if rng.random() < 0.85:
                    note(2, bt + pos, dur - 15, deg(d, 2), rng.randint(70, 115))
                pos += dur
        if style in ("band", "drums_lead") or (style == "chords" and rng.random() < 0.3):
            for k in range(bar * 2):
                tick = bt + k * tpq // 2
                note(9, tick, 60, 42, rng.randint(50, 90))  # closed hi-hat
                if k % 4 == 0:
                    note(9, tick, 60, 36, 110)  # kick
                if k % 4 == 2:
                    note(9, tick, 60, 38, 100)  # snare
    end = t + beats * tpq
    for ch in (0, 1, 2, 9):
        ev.append((end + tpq, bytes([0xB0 | ch, 123, 0])))  # all notes off
    return ev, end + 2 * tpq, bpm


def render_music(rng, tmp, n, seconds_range):
    """n pieces rendered in one fluidsynth run; returns the clips."""
    tpq = 480
    events, bounds, tick, t_sec = [], [], 0, 0.0
    for _ in range(n):
        secs = rng.uniform(*seconds_range)
        ev, end, bpm = piece(rng, tick, secs, tpq)
        events += ev
        dur = (end - tick) / tpq * 60.0 / bpm
        bounds.append((t_sec, t_sec + dur - 60.0 / bpm))  # leave out the final rest
        t_sec += dur
        tick = end
    mid = os.path.join(tmp, "m.mid")
    with open(mid, "wb") as f:
        f.write(midi_file(events, tpq))
    wav = os.path.join(tmp, "m.wav")
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.7", "-r", str(RATE), "-F", wav, SOUNDFONT, mid], check=True,
                   capture_output=True)
    x = read_wav(wav)
    return [x[int(a * RATE):int(b * RATE)] for a, b in bounds if int(b * RATE) <= len(x)]


def synth_music(rng, seconds):
    """Additive-synthesis chords or arpeggios with envelopes and vibrato."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    key = 110.0 * 2 ** (rng.randint(0, 11) / 12)
    step = rng.uniform(0.15, 1.2)
    harm = rng.randint(2, 10)
    decay = rng.uniform(0.5, 6)
    for start in np.arange(0, seconds, step):
        chord = rng.choice([[0, 4, 7], [0, 3, 7], [0, 5, 9], [0, 4, 7, 11], [0, 7]])
        notes = chord if rng.random() < 0.5 else [rng.choice(chord) + 12 * rng.randint(0, 1)]
        for semi in notes:
            f0 = key * 2 ** ((semi + 12 * rng.randint(0, 2)) / 12)
            i0 = int(start * RATE)
            m = min(n - i0, int((step * 2 + 1) * RATE))
            tt = t[:m]
            env = np.minimum(tt * 200, 1) * np.exp(-tt * decay / (step * 2 + 0.2))
            vib = 1 + 0.004 * np.sin(2 * np.pi * 5.5 * tt) * (rng.random() < 0.4)
            for h in range(1, harm + 1):
                if f0 * h > 20000:
                    break
                x[i0:i0 + m] += env * np.sin(2 * np.pi * f0 * h * vib * tt + rng.random() * 6) / h ** rng.uniform(0.7, 2)
    return x


def noise_clip(rng, seconds):
    n = int(seconds * RATE)
    w = np.random.default_rng(rng.randint(0, 1 << 30)).standard_normal(n)
    kind = rng.choice(["white", "pink", "brown", "band", "hum", "fan"])
    if kind == "pink":
        x = lfilter([0.049922035, -0.095993537, 0.050612699, -0.004408786], [1, -2.494956002, 2.017265875, -0.522189400], w)
    elif kind == "brown":
        x = lfilter([1], [1, -0.995], w)
    elif kind == "band":
        lo, hi = sorted([rng.uniform(100, 8000), rng.uniform(100, 16000)])
        spec = np.fft.rfft(w)
        f = np.fft.rfftfreq(n, 1 / RATE)
        spec[(f < lo) | (f > hi + 200)] = 0
        x = np.fft.irfft(spec, n)
    elif kind == "hum":
        t = np.arange(n) / RATE
        f0 = rng.choice([50, 60])
        x = sum(np.sin(2 * np.pi * f0 * h * t) / h for h in range(1, 8)) + 0.3 * w
    elif kind == "fan":
        x = lfilter([1], [1, -0.9], w) * (1 + 0.2 * np.sin(2 * np.pi * rng.uniform(0.2, 3) * np.arange(n) / RATE))
    else:
        x = w
    return x


def normalise(x, peak_db):
    return x * (10 ** (peak_db / 20) / (np.max(np.abs(x)) + 1e-12))


def make_streams(out, n_streams, seconds, seed, held_out):
    rng = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    langs = HELD_OUT_LANGS if held_out else TRAIN_LANGS
    with tempfile.TemporaryDirectory(prefix="opus_corpus_") as tmp:
        music = []
        while len(music) < n_streams * seconds / 10:
            music += render_music(rng, tmp, 12, (3, 9))
        for s in range(n_streams):
            pcm, labels, total = [], [], 0
            floor = np.random.default_rng(seed * 1000 + s)
            while total < seconds * RATE:
                r = rng.random()
                if held_out:
                    cls = "speech" if s % 2 == 0 else "music"
                else:
                    cls = "speech" if r < 0.42 else ("music" if r < 0.84 else "noise")
                if cls == "speech":
                    parts = [speech_clip(rng, tmp, langs) for _ in range(rng.randint(1, 3))]
                    x = np.concatenate([np.concatenate([p, np.zeros(int(rng.uniform(0, 0.6) * RATE))]) for p in parts])
                elif cls == "music":
                    x = music.pop() if (held_out or rng.random() < 0.8) and music else synth_music(rng, rng.uniform(3, 8))
                else:
                    x = noise_clip(rng, rng.uniform(1.5, 5))
                x = x[: len(x) // SLICE * SLICE]
                if len(x) == 0:
                    continue
                x = normalise(x, rng.uniform(-30, -1) if cls != "noise" else rng.uniform(-60, -15))
                clean = x.reshape(-1, SLICE)
                peak_energy = np.max(np.mean(clean ** 2, axis=1))
                if cls == "noise":
                    m = np.full(len(clean), -1.0)
                    a = np.zeros(len(clean))
                else:
                    m = np.full(len(clean), 1.0 if cls == "music" else 0.0)
                    a = (np.mean(clean ** 2, axis=1) > peak_energy * 10 ** -4.5).astype(np.float64)
                    if not held_out and rng.random() < 0.3:  # under a noise bed
                        bed = noise_clip(rng, len(x) / RATE + 0.01)[: len(x)]
                        x = x + normalise(bed, 20 * np.log10(np.max(np.abs(x))) - rng.uniform(10, 35))
                pcm.append(x)
                labels.append(np.stack([m, a], axis=1))
                total += len(x)
            x = np.concatenate(pcm)
            lab = np.concatenate(labels)
            if held_out:  # exactly the length asked for
                lab = lab[: int(seconds * RATE) // SLICE]
                x = x[: len(lab) * SLICE]
            x += 1e-4 * floor.standard_normal(len(x)) * (10 ** floor.uniform(-1, 0.5))  # a microphone's floor
            x = np.clip(x, -1, 1)
            x.astype("<f4").tofile(os.path.join(out, f"stream{s:03d}.f32"))
            lab.astype("<f4").tofile(os.path.join(out, f"stream{s:03d}.labels"))
            print(f"stream {s}: {len(x) / RATE:.0f} s", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--streams", type=int, default=40)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--held-out", action="store_true")
    a = ap.parse_args()
    make_streams(a.out, a.streams, a.seconds, a.seed, a.held_out)


if __name__ == "__main__":
    main()
