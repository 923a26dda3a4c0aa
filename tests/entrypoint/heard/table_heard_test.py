#!/usr/bin/python3
"""The table is heard: the program without a GPU writes what it plays to a WAV file
(QX_AUDIO=wav:<file>) while a script throws a die on the table, then loads a saved table whose one
die hangs 4 cm over the felt in front of the player (outside the middle area, away from the rail),
mutes the sound and quits. The file must hold the room tone from the start, the thrown die's impact
cue (normalised cross-correlation of at least 0.9 with the attack of one of the die cues, at a pitch
within the cues' 0.94-1.06 spread), then the felt cue of the dropped die (its first 10 ms at least
0.9 with a die_felt variant and better than every other die cue), then, once that die has been
thrown (roll all dice) and has come to rest, the die-rest clip (numpy's own synthesis of it, at
least 0.9 over its first 30 ms), and nothing but zeros once the mute has taken effect. A first run
with the null device must make all 31 cue clips ready; it also saves the table the second run
loads. The table seed is fixed, so the dice fall the same way every run. Before the throw the room
tone is measured: the left channel is a least-squares fit of the looping room-tone clip and the
three ambience stems (numpy's own synthesis of them), started together, and their gains stand to
each other as the "brassel" room's preset 0.22, 0.13, 0.03 and 0; the cues are then looked for in
the recording less that fitted room tone.

When they are heard: the program logs, for every cue and clip it starts, the output's played
frames at that moment (the device's place on the clock of the file: the file holds exactly the
frames played) and the frames pushed but not yet played. The felt cue and the rest clip must each
start within one device chunk (2,048 frames) of where that line said the frame's sound would be
heard (played plus queued, moved on by any whole chunk of silence the device played in between,
as when a slow frame left the output empty), and no later after the played frames than the
output's buffering (its FIFO of 8,192 frames and one chunk) allows.

usage: table_heard_test.py PELLIMORE SFX_WAV_FOLDER
"""
import glob
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tabletop"))
import synth_reference  # noqa: E402  (the ambience stems written with numpy)

DROP_FRAME = 20     # the die is thrown after 20 frames (2 s without a GPU)
LOAD_FRAME = 45     # the saved table with the hanging die is loaded 25 frames later
ROLL_FRAME = 55     # that die is thrown 10 frames later (it landed long before)
MUTE_FRAME = 105    # muted 50 frames after that (the die rests after 2 to 3 s)
END_FRAME = 120
REST_CLIP = 6       # the die-rest clip among the procedural clips
CHUNK = 2048        # the device chunk
BUFFERED = 64 * 128 + CHUNK  # the output's FIFO and the chunk in the device


def read_float_wav(path):
    data = open(path, "rb").read()
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        cid, n = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[at + 8:at + 24])
        elif cid == b"data":
            samples = data[at + 8:at + 8 + n]
        at += 8 + n + (n & 1)
    assert fmt and fmt[0] == 3 and fmt[5] == 32, f"not a 32-bit float WAV: {fmt}"
    return np.frombuffer(samples, dtype="<f4").reshape(-1, fmt[1]).astype(np.float64), fmt[2]


def read_cue(path, seconds):
    with wave.open(path) as w:
        a = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768
        if w.getnchannels() == 2:
            a = a.reshape(-1, 2).mean(axis=1)
        return a[: int(seconds * w.getframerate())]


def played_at(cue, pitch):
    """The cue as the mixer plays it at a pitch (linear interpolation is close enough here)."""
    t = np.arange(int((len(cue) - 1) / pitch)) * pitch
    i = t.astype(int)
    f = t - i
    return cue[i] * (1 - f) + cue[np.minimum(i + 1, len(cue) - 1)] * f


def best_match(signal, cue, pitches):
    """(ncc, offset, pitch) of the best normalised cross-correlation over offsets and pitches.
    The signal's transform and running energy are made once; the pitches are searched on every
    fifth step first, then around the best of those."""
    longest = len(played_at(cue, pitches[0]))
    size = 1 << int(np.ceil(np.log2(len(signal) + longest)))
    spectrum = np.fft.rfft(signal, size)
    c = np.cumsum(np.concatenate([[0.0], signal ** 2]))

    def at_pitch(p):
        r = played_at(cue, p)
        n = len(r)
        num = np.fft.irfft(spectrum * np.conj(np.fft.rfft(r, size)), size)[: len(signal) - n + 1]
        ncc = num / np.sqrt(np.maximum(c[n:] - c[:-n], 1e-20) * np.sum(r ** 2))
        k = int(np.argmax(ncc))
        return float(ncc[k]), k, float(p)

    coarse = max((at_pitch(p) for p in pitches[::5]), key=lambda m: m[0])
    step = pitches[1] - pitches[0]
    near = [p for p in pitches if abs(p - coarse[2]) <= 4.5 * step and p != coarse[2]]
    return max([coarse] + [at_pitch(p) for p in near], key=lambda m: m[0])


def run(program, env_audio, commands, work):
    script = os.path.join(work, "commands.txt")
    with open(script, "w") as f:
        f.write(commands)
    env = dict(os.environ, QX_AUDIO=env_audio, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_STATE_HOME=os.path.join(work, "state"))
    done = subprocess.run([program, "--no-gpu", "--seed", "99", "--commands", script], cwd=os.path.dirname(program), env=env,
                          capture_output=True, text=True, timeout=240)
    return done.returncode, done.stdout + done.stderr


def main():
    program, sfx = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="qx_heard_")
    failures = []

    code, log = run(program, "null", "wait 5\ntable_intent save_table 1\nwait 3\nquit\n", work)
    if code != 0 or "audio: ready (31 SFX clips" not in log or "audio: source asset failed to load" in log:
        failures.append("the null run did not make the 31 cue clips ready:\n" + log[-2000:])

    # The saved table keeps one d6, hanging 4 cm over the felt in front of the player: outside the
    # middle area (|z| > 0.42) and away from the rail (|z| < half depth - 0.09), so that it lands
    # softly (an impact of 0.36 to 1.15 m/s) with the felt cue.
    save = os.path.join(work, "data", "pellimore", "saves", "table_v2.json")
    if not os.path.exists(save):
        print("the null run saved no table:\n" + log[-3000:])
        return 1
    table = json.load(open(save))
    die = next(p for p in table["pieces"] if p.get("kind") == "die" and p.get("sides") == 6)
    die["pos"] = [0.0, die["pos"][1] + 0.04, 0.48]
    assert 0.42 < die["pos"][2] < table["table"]["halfZ"] - 0.09
    table["pieces"] = [die]
    json.dump(table, open(save, "w"))

    wav = os.path.join(work, "table.wav")
    commands = (f"wait {DROP_FRAME}\ntable_intent spawn_d6 1\nwait {LOAD_FRAME - DROP_FRAME}\n"
                f"table_intent load_table 1\nwait {ROLL_FRAME - LOAD_FRAME}\n"
                f"table_intent roll_all_dice 1\nwait {MUTE_FRAME - ROLL_FRAME}\n"
                f"table_intent audio_mute_toggle 1\nwait {END_FRAME - MUTE_FRAME}\nquit\n")
    code, log = run(program, "wav:" + wav, commands, work)
    if code != 0 or not os.path.exists(wav):
        print("the WAV run failed:\n" + log[-3000:])
        return 1
    x, rate = read_float_wav(wav)
    mono = x.mean(axis=1)
    seconds = len(mono) / rate
    print(f"{seconds:.2f} s at {rate} Hz, peak {np.abs(mono).max():.3f}")

    # The room tone: from its start (the table's sounds load first; a slow run starts later) present
    # in every tenth of a second of the next second, before the drop.
    sounding = np.flatnonzero(np.abs(mono) > 0)
    tone_start = sounding[0] / rate if len(sounding) else 0.0
    before = mono[int((tone_start + 0.1) * rate): int((tone_start + 1.1) * rate)]
    tenths = before[: len(before) // (rate // 10) * (rate // 10)].reshape(-1, rate // 10)
    quietest = np.sqrt((tenths ** 2).mean(axis=1)).min()
    if not quietest > 1e-3:
        failures.append(f"no room tone before the drop (quietest tenth of a second: rms {quietest:.2e})")

    # The room tone's voices at their preset gains: the four loops started in one tick, so one start
    # sample (within a few of the first sound) fits them all, after their fade-ins (0.6 and 0.8 s).
    with wave.open(os.path.join(sfx, "table_ambience.wav")) as w:
        base = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
        base = base.reshape(-1, w.getnchannels())[:, 0]
    loops = [base] + [synth_reference.stem(k).astype(np.float64) for k in range(3)]
    left, fit, tone = x[:, 0], None, np.zeros(len(mono))
    for t0 in range(max(sounding[0] - 3, 0) if len(sounding) else 0, (sounding[0] + 3) if len(sounding) else 0):
        n = np.arange(int(t0 + 0.85 * rate), int(t0 + 1.45 * rate))
        if n[-1] >= len(left):
            break
        a = np.stack([src[(n - t0) % len(src)] for src in loops], 1)
        coef = np.linalg.lstsq(a, left[n], rcond=None)[0]
        residual = np.sum((a @ coef - left[n]) ** 2) / max(np.sum(left[n] ** 2), 1e-30)
        if fit is None or residual < fit[0]:
            fit = (residual, coef, t0)
    if fit is None:
        failures.append("the room tone could not be fitted (no sound, or the file is too short)")
    else:
        ratios = fit[1][1:] / fit[1][0]
        want = np.array([0.13, 0.03, 0.0]) / 0.22
        print(f"room tone: residual {fit[0]:.2e}, stems to the tone {np.round(ratios, 4)} (want {np.round(want, 4)})")
        if not (fit[0] < 1e-3 and np.all(np.abs(ratios - want) < 0.01)):
            failures.append(f"the room tone's stems are not at their preset gains: {ratios} (residual {fit[0]:.2e})")
        # The same fit over the rest of the file (the loops repeat exactly; the room tone is centred,
        # so it is the same in both channels) until the mute fades it.
        t0 = fit[2]
        n = np.arange(int(t0 + 0.85 * rate), len(mono))
        tone[n] = np.stack([src[(n - t0) % len(src)] for src in loops], 1) @ fit[1]
    clean = mono - tone

    # Silence after the mute: the file ends in zeros (the run goes on for 15 frames, at least 1.5 s,
    # after the mute). Times below come from the file itself: a slow run stretches its frames.
    loud = np.flatnonzero(np.abs(mono) > 0)
    last_sound = loud[-1] / rate if len(loud) else 0.0
    if seconds - last_sound < 0.5:
        failures.append(f"no silence after the mute (the last sound at {last_sound:.2f} of {seconds:.2f} s)")

    pitches = np.arange(0.93, 1.071, 0.002)
    cues = [p for p in sorted(glob.glob(os.path.join(sfx, "di*_*.wav")))
            if os.path.basename(p).startswith(("die_", "dice_"))]

    def best_cue(start, end, seconds, signal=mono):
        segment = signal[start:end]
        matches = [(0.0, 0, 1.0, "")]
        if len(segment) >= rate // 2:
            for path in cues:
                ncc, at, pitch = best_match(segment, read_cue(path, seconds), pitches)
                matches.append((ncc, start + at, pitch, os.path.basename(path)))
        return sorted(matches, reverse=True)

    # The dropped die: its felt cue in the second after the load (the throw comes 10 frames, at
    # least a second, later), over the cue's first 10 ms. The file begins when the device opened,
    # so the load's place in it is the time between their log lines (a loaded machine runs slow
    # frames: the frame count alone only bounds it from below).
    def logged_at(pattern):
        m = re.search(r"\[T\d+: \w+\s+([0-9.]+)s\][^\n]*" + pattern, log)
        return float(m.group(1)) if m else None
    opened, loaded = logged_at("wav audio initialized"), logged_at("table load: ")
    if opened is None or loaded is None:
        failures.append("the run logged no device opening or no table load")
        loaded, opened = LOAD_FRAME * 0.1, 0.0
    load = int(max(loaded - opened, LOAD_FRAME * 0.1) * rate)
    felt = best_cue(load, min(load + rate, int(last_sound * rate)), 0.01, clean)
    top, other = felt[0], next(m for m in felt if not m[3].startswith("die_felt"))
    print(f"table loaded at {load / rate:.2f} s; dropped die: {top[3]} ncc {top[0]:.3f} at {top[1] / rate:.3f} s, pitch {top[2]:.3f}; "
          f"best other cue {other[3]} {other[0]:.3f}")
    if top[0] < 0.9 or not top[3].startswith("die_felt"):
        failures.append(f"the dropped die's felt cue was not heard (best {top[3]}: {top[0]:.3f})")

    # Where the program said the cues would be heard: its lines in log order, the felt cue's the
    # first after the table load, the rest clip's the first after that.
    started = [(m.start(), m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))) for m in
               re.finditer(r"audio: (\S+) started at output frame (\d+) \((\d+) played, (\d+) queued\)", log)]
    load_line = log.find("table load: ")
    felt_line = next((e for e in started if e[0] > load_line and "die_felt" in e[1]), None)
    rest_line = next((e for e in started if felt_line and e[0] > felt_line[0] and e[1] == "clip:die_rest"), None)

    def heard_on_time(what, onset, line):
        if line is None:
            failures.append(f"the program logged no start of the {what}")
            return
        _, _, _, played, queued = line
        # Whole chunks of silence the device played after that line (the output ran empty) move
        # the sound on by their length.
        silence = 0
        for at in range(played - played % CHUNK, onset - CHUNK + 1, CHUNK):
            if at >= played and not np.any(x[at:at + CHUNK]):
                silence += CHUNK
        said = played + queued + silence
        print(f"{what}: logged at output frame {said} ({played} played, {queued} queued, {silence} of silence), "
              f"heard at {onset} ({onset - said:+d}), {1000 * (onset - played) / rate:.0f} ms after the device's place")
        if abs(onset - said) > CHUNK:
            failures.append(f"the {what} started {onset - said:+d} frames from where the output said it would be heard")
        if not played <= onset <= played + BUFFERED + silence:
            failures.append(f"the {what} was heard {onset - played} frames after the device's place "
                            f"(its buffering holds {BUFFERED})")

    heard_on_time("felt cue", top[1], felt_line)

    # The rest clip of the thrown die after the felt cue: its first 30 ms, where it stands above
    # what is left of the last impacts.
    rest = np.asarray(synth_reference.clip(REST_CLIP), dtype=np.float64)[: int(0.03 * rate)]
    rest_start, rest_end = top[1] + rate // 10, int(last_sound * rate)
    found = best_match(clean[rest_start:rest_end], rest, pitches) if rest_end - rest_start > rate // 2 else (0.0, 0, 1.0)
    print(f"die-rest clip: ncc {found[0]:.3f} at {(rest_start + found[1]) / rate:.3f} s, pitch {found[2]:.3f}")
    if found[0] < 0.9:
        failures.append(f"the die-rest clip was not heard after the felt cue (best {found[0]:.3f})")
    else:
        heard_on_time("die-rest clip", rest_start + found[1], rest_line)

    # The thrown die: the attack (first 0.12 s) of one of its cues between the throw (frame 20: at
    # least 2 s in) and the load.
    start = int(DROP_FRAME * 0.1 * rate)
    end = load
    best = best_cue(start, end, 0.12)[0]
    print(f"thrown die: {best[3]} ncc {best[0]:.3f} at {best[1] / rate:.3f} s, pitch {best[2]:.3f}")
    if best[0] < 0.9:
        failures.append(f"no die cue heard after the throw (best {best[3]}: {best[0]:.3f})")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
