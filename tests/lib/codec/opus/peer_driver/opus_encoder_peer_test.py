#!/usr/bin/env python3
"""The engine's Opus encoder beside libopus (its low-delay, CELT-only encoder at the same settings).

Run by CTest with the path of opus_encode_compare. Signals: espeak-ng speech (30 s), chords, noise and
transients, at the voice settings (mono, 48 kbit/s, complexity 6, constrained VBR) and the recording
settings (stereo, 192 kbit/s, complexity 10, VBR), 20 ms frames.
  * every packet decodes in libopus and in our decoder at the encoder's final range, none is longer
    than 1275 bytes, and unconstrained VBR never fills the rate reservoir;
  * a share of the whole settings sweep (frame sizes, channels, rates, complexities, VBR modes,
    signals with speech) likewise (`opus_encode_compare matrix SPEECH.f32 1` runs all of it);
  * constrained VBR at 48 kbit/s averages within 5 % of it over the speech;
  * quality: both streams decoded by libopus, segmental SNR and log-spectral distance against the
    input; ours may be at most 1 dB below in SNR and 10 % above in distance, with the classifier's
    trained weights and with all-zero weights (printed side by side; the classifier runs only at
    complexity 7 and above, so the voice settings code the same either way). The share of packets
    identical to libopus's is printed;
  * ffmpeg's own Opus decoder reads Ogg files of our packets without a message, to the sample count
    and close to libopus's samples.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

RATE = 48000
DELAY = 120  # the codec's lookahead, both encoders

SPEECH_TEXT = (
    "Roll the dice and move three spaces. The red player draws a card from the deck, reads it aloud and "
    "places it face down beside the board. Whoever holds the most gold coins at the end of the twelfth round "
    "wins the game, unless the dragon token has reached the castle first. Shuffle the discard pile when the "
    "deck runs out, and remember that each player may trade once per turn with a neighbour. The market opens "
    "at dawn; bring your silver, your grain and your patience, for the merchants of the northern valley drive "
    "a hard bargain and never forget a debt. When the bell rings twice, every ship returns to harbour and the "
    "storm card is revealed.")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def speech(tmp):
    path = os.path.join(tmp, "speech.wav")
    raw = os.path.join(tmp, "speech.f32")
    subprocess.run(["espeak-ng", "-w", path, SPEECH_TEXT], check=True)
    subprocess.run(["sox", path, "-r", str(RATE), "-t", "f32", raw], check=True)  # sox's own resampler
    x = np.fromfile(raw, dtype="<f4").astype(np.float64)[: 30 * RATE]
    # A microphone's faint noise floor under the pauses (espeak-ng writes digital silence there).
    rng = np.random.default_rng(5)
    x = 0.5 * x / np.max(np.abs(x)) + 1e-4 * rng.standard_normal(len(x))
    return x.astype(np.float32)


def chords(seconds, channels):
    t = np.arange(seconds * RATE) / RATE
    out = np.zeros((len(t), channels))
    for c in range(channels):
        for k, (f0, start) in enumerate([(261.6, 0.0), (329.6, 0.5), (392.0, 1.0), (523.3, 1.5)]):
            env = np.clip((t - start) * 20, 0, 1) * np.exp(-0.3 * np.maximum(t - start, 0))
            for h in range(1, 6):
                out[:, c] += 0.08 / h * env * np.sin(2 * np.pi * f0 * h * (1 + 0.002 * c) * t + k)
    return out.astype(np.float32)


def noise(seconds, channels):
    rng = np.random.default_rng(7)
    w = rng.standard_normal((seconds * RATE, channels))
    # Pink-ish: white noise through a gentle low-pass.
    spec = np.fft.rfft(w, axis=0)
    f = np.fft.rfftfreq(w.shape[0], 1.0 / RATE)
    spec /= np.sqrt(np.maximum(f, 20.0))[:, None]
    x = np.fft.irfft(spec, n=w.shape[0], axis=0)
    return (0.2 * x / np.max(np.abs(x))).astype(np.float32)


def transients(seconds, channels):
    rng = np.random.default_rng(9)
    x = np.zeros((seconds * RATE, channels))
    for start in range(1000, seconds * RATE - 4800, RATE // 5):
        n = 4800
        burst = rng.standard_normal((n, channels)) * np.exp(-np.arange(n) / 300.0)[:, None]
        x[start:start + n] += 0.6 * burst
    return np.clip(x, -1, 1).astype(np.float32)


def run_stream(driver, tmp, name, pcm, channels, frame, bitrate, complexity, cvbr, zero_weights=False):
    inp = os.path.join(tmp, name + ".in.f32")
    pcm.astype("<f4").tofile(inp)
    prefix = os.path.join(tmp, name)
    out = subprocess.run([driver, "stream", inp, str(channels), str(frame), str(bitrate), str(complexity),
                          str(cvbr), prefix] + (["zero"] if zero_weights else []),
                         check=True, capture_output=True, text=True).stdout
    counts = json.loads(out)
    ours = np.fromfile(prefix + ".ours.f32", dtype="<f4").reshape(-1, channels)
    theirs = np.fromfile(prefix + ".libopus.f32", dtype="<f4").reshape(-1, channels)
    return counts, ours, theirs, prefix + ".ours.pkt"


def aligned(ref, dec):
    dec = dec[DELAY:DELAY + len(ref)]
    return ref[: len(dec)], dec


def segmental_snr(ref, dec, frame=960):
    """Mean of per-frame SNRs (clamped to -10..35 dB) over frames louder than -60 dBFS."""
    ref, dec = aligned(ref, dec)
    vals = []
    for i in range(0, len(ref) - frame + 1, frame):
        r = ref[i:i + frame].astype(np.float64)
        e = dec[i:i + frame] - r
        sig = np.sum(r * r)
        if sig / r.size < 1e-6:
            continue
        vals.append(np.clip(10 * np.log10(sig / (np.sum(e * e) + 1e-20)), -10, 35))
    return float(np.mean(vals))


def log_spectral_distance(ref, dec, frame=960):
    """Mean over active frames and channels of the RMS difference of Hann-windowed log power
    spectra (dB) up to 20 kHz."""
    ref, dec = aligned(ref, dec)
    win = np.hanning(frame)[:, None]
    top = int(20000 * frame / RATE)
    vals = []
    for i in range(0, len(ref) - frame + 1, frame):
        r = ref[i:i + frame].astype(np.float64)
        if np.mean(r * r) < 1e-6:
            continue
        pr = np.abs(np.fft.rfft(r * win, axis=0))[:top] ** 2
        pd = np.abs(np.fft.rfft(dec[i:i + frame] * win, axis=0))[:top] ** 2
        floor = 1e-10 * frame
        d = 10 * np.log10(pr + floor) - 10 * np.log10(pd + floor)
        vals.append(np.sqrt(np.mean(d * d, axis=0)))
    return float(np.mean(vals))


def check_counts(what, c, cvbr):
    check(c["range_mismatches"] == 0, f"{what}: {c['range_mismatches']} packets end on another final range")
    check(c["libopus_errors"] == 0 and c["our_errors"] == 0 and c["encode_errors"] == 0,
          f"{what}: decode or encode errors {c}")
    check(c["max_bytes"] <= 1275, f"{what}: a packet of {c['max_bytes']} bytes")
    check(c["mono_stereo_bit"] == 0, f"{what}: mono packets with the stereo bit")
    if not cvbr:
        check(c["reservoir_nonzero"] == 0, f"{what}: the reservoir filled under unconstrained VBR")


def _crc_table():
    table = []
    for i in range(256):
        crc = i << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def ogg_crc(data):
    """The Ogg page checksum: CRC-32, polynomial 0x04c11db7, not reflected, starting at 0."""
    crc = 0
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC_TABLE[(crc >> 24) ^ b]
    return crc


def toc_samples(packet):
    """Samples of a one-frame CELT-only packet, from its TOC byte."""
    return 120 << ((packet[0] >> 3) & 3)


def ogg_opus(packets, channels, frame=None):
    """An Ogg Opus file (RFC 7845) with pre-skip 0, one packet per page; frame None reads each
    packet's size from its TOC byte."""
    pages = []
    seq = 0

    def page(data, granule, flags):
        nonlocal seq
        lace = [255] * (len(data) // 255) + [len(data) % 255]
        head = b"OggS" + bytes([0, flags]) + granule.to_bytes(8, "little") + (0x5EC7).to_bytes(4, "little")
        head += seq.to_bytes(4, "little") + b"\0\0\0\0" + bytes([len(lace)]) + bytes(lace)
        p = bytearray(head + data)
        p[22:26] = ogg_crc(p).to_bytes(4, "little")
        pages.append(bytes(p))
        seq += 1

    page(b"OpusHead" + bytes([1, channels, 0, 0]) + RATE.to_bytes(4, "little") + b"\0\0\0", 0, 2)
    page(b"OpusTags" + (4).to_bytes(4, "little") + b"test" + (0).to_bytes(4, "little"), 0, 0)
    granule = 0
    for i, p in enumerate(packets):
        granule += frame if frame else toc_samples(p)
        page(p, granule, 4 if i + 1 == len(packets) else 0)
    return b"".join(pages)


def read_packets(path):
    data = open(path, "rb").read()
    out, at = [], 0
    while at + 2 <= len(data):
        n = data[at] | data[at + 1] << 8
        out.append(data[at + 2:at + 2 + n])
        at += 2 + n
    return out


def ffmpeg_check(tmp, streams):
    """streams: (name, packet file, channels, frame size, libopus's decoding). One ffmpeg run decodes
    them all (its start-up is most of its time)."""
    cmd = ["ffmpeg", "-nostdin", "-v", "error"]
    for name, pkt_path, channels, frame, _ in streams:
        ogg = os.path.join(tmp, name + ".opus")
        with open(ogg, "wb") as f:
            f.write(ogg_opus(read_packets(pkt_path), channels, frame))
        cmd += ["-i", ogg]
    for i, (name, _, channels, _, _) in enumerate(streams):
        cmd += ["-map", f"{i}:a", "-f", "f32le", "-ac", str(channels), "-ar", str(RATE),
                os.path.join(tmp, name + ".ffmpeg.f32")]
    r = subprocess.run(cmd, capture_output=True)
    check(r.returncode == 0 and not r.stderr.strip(), f"ffmpeg: {r.stderr.decode()[:300]}")
    for name, pkt_path, channels, frame, reference in streams:
        packets = len(read_packets(pkt_path))
        got = np.fromfile(os.path.join(tmp, name + ".ffmpeg.f32"), dtype="<f4").reshape(-1, channels)
        check(len(got) == packets * frame, f"ffmpeg on {name}: {len(got)} samples, {packets * frame} coded")
        n = min(len(got), len(reference))
        sig = np.sum(reference[:n].astype(np.float64) ** 2)
        err = np.sum((got[:n] - reference[:n]).astype(np.float64) ** 2)
        snr = 10 * np.log10((sig + 1e-20) / (err + 1e-20))
        print(f"ffmpeg {name}: {packets} packets, SNR against libopus's decoding {snr:.1f} dB")
        check(snr > 40, f"ffmpeg on {name}: SNR {snr:.1f} dB against libopus's decoding")


def ffmpeg_sweep(tmp, prefix):
    """ffmpeg decodes the sweep's packets without a message and to the coded sample count."""
    for ch in (1, 2):
        packets = read_packets(f"{prefix}.{ch}.pkt")
        ogg = f"{prefix}.{ch}.opus"
        with open(ogg, "wb") as f:
            f.write(ogg_opus(packets, ch))
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", ogg, "-f", "f32le", "-ac", str(ch), "-ar",
                            str(RATE), "-"], capture_output=True)
        coded = sum(toc_samples(p) for p in packets)
        got = len(r.stdout) // (4 * ch)
        print(f"ffmpeg sweep, {ch} channel(s): {len(packets)} packets, {got} of {coded} samples")
        check(r.returncode == 0 and not r.stderr.strip(), f"ffmpeg on the sweep ({ch} ch): {r.stderr.decode()[:300]}")
        check(got == coded, f"ffmpeg on the sweep ({ch} ch): {got} samples, {coded} coded")


def main():
    driver = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="qx_opus_enc_") as tmp:
        sp = speech(tmp)
        signals = {
            # The recording settings take the first 10 s (as a stereo pair, one side a little later).
            "speech": lambda ch: np.stack([sp, np.roll(sp, 37)], axis=1)[: 10 * RATE] if ch == 2 else sp[:, None],
            "chords": lambda ch: chords(4, ch),
            "noise": lambda ch: noise(4, ch),
            "transients": lambda ch: transients(4, ch),
        }
        to_ffmpeg = []
        settings = [("voice", 1, 48000, 6, 1), ("recording", 2, 192000, 10, 0)]
        print(f"{'settings':10} {'signal':11} {'segSNR trained':>14} {'zero':>6} {'libopus':>8} {'LSD trained':>11}"
              f" {'zero':>6} {'libopus':>8} {'kbit/s trained':>14} {'zero':>6} {'libopus':>8} {'identical':>10}")
        for sname, ch, rate, cx, cvbr in settings:
            for sig, make in signals.items():
                pcm = make(ch)
                name = f"{sname}_{sig}"
                c, ours, theirs, pkt = run_stream(driver, tmp, name, pcm, ch, 960, rate, cx, cvbr)
                check_counts(name, c, cvbr)
                s_o, s_t = segmental_snr(pcm, ours), segmental_snr(pcm, theirs)
                l_o, l_t = log_spectral_distance(pcm, ours), log_spectral_distance(pcm, theirs)
                secs = c["packets"] * 0.02
                if cx >= 7:  # the same stream with the classifier's weights all zero
                    cz, zero, _, _ = run_stream(driver, tmp, name + "_zero", pcm, ch, 960, rate, cx, cvbr, True)
                    check_counts(name + " (zero weights)", cz, cvbr)
                    s_z, l_z, k_z = segmental_snr(pcm, zero), log_spectral_distance(pcm, zero), cz["bytes"] * 8 / secs / 1000
                    check(s_z >= s_t - 1.0, f"{name}, zero weights: segmental SNR {s_z:.2f} dB, libopus {s_t:.2f} dB")
                    check(l_z <= l_t * 1.10, f"{name}, zero weights: log-spectral distance {l_z:.2f} dB, libopus {l_t:.2f} dB")
                    zs, zl, zk = f"{s_z:6.2f}", f"{l_z:6.2f}", f"{k_z:6.1f}"
                else:
                    zs = zl = zk = f"{'same':>6}"
                print(f"{sname:10} {sig:11} {s_o:14.2f} {zs} {s_t:8.2f} {l_o:11.2f} {zl} {l_t:8.2f} "
                      f"{c['bytes'] * 8 / secs / 1000:14.1f} {zk} {c['bytes_libopus'] * 8 / secs / 1000:8.1f} "
                      f"{c['identical']:5}/{c['packets']}")
                check(s_o >= s_t - 1.0, f"{name}: segmental SNR {s_o:.2f} dB, libopus {s_t:.2f} dB")
                check(l_o <= l_t * 1.10, f"{name}: log-spectral distance {l_o:.2f} dB, libopus {l_t:.2f} dB")
                if sname == "voice" and sig == "speech":
                    avg = c["bytes"] * 8 / secs
                    print(f"voice settings over {secs:.0f} s of speech: {avg:.0f} bit/s")
                    check(abs(avg - 48000) <= 0.05 * 48000, f"constrained VBR averaged {avg:.0f} bit/s on speech")
                if sig in ("speech", "transients"):
                    to_ffmpeg.append((name, pkt, ch, 960, ours))

        # Other frame sizes, channel counts, rates and complexities through ffmpeg as well.
        for name, sig, ch, frame, rate, cx, cvbr in [("f120_st_510k", "transients", 2, 120, 510000, 0, 0),
                                                     ("f240_mono_6k", "speech", 1, 240, 6000, 3, 1),
                                                     ("f480_st_64k", "noise", 2, 480, 64000, 8, 1)]:
            pcm = signals[sig](ch)[: 2 * RATE]
            c, ours, theirs, pkt = run_stream(driver, tmp, name, pcm, ch, frame, rate, cx, cvbr)
            check_counts(name, c, cvbr)
            to_ffmpeg.append((name, pkt, ch, frame, ours))
        ffmpeg_check(tmp, to_ffmpeg)

        # A share of the whole sweep, with speech among the signals; ffmpeg then reads all its mono
        # and all its stereo packets as two streams (frame sizes and rates change between packets).
        sp_path = os.path.join(tmp, "speech48.f32")
        sp.astype("<f4").tofile(sp_path)
        prefix = os.path.join(tmp, "sweep")
        r = subprocess.run([driver, "matrix", sp_path, os.environ.get("QX_OPUS_SWEEP_STRIDE", "127"), prefix],
                           capture_output=True, text=True)
        print("sweep:", r.stdout.strip(), r.stderr.strip())
        check(r.returncode == 0, "the settings sweep failed")
        ffmpeg_sweep(tmp, prefix)

    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
