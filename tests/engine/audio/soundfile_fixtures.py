#!/usr/bin/python3
"""WAV fixtures written by libsndfile (python3-soundfile) and the 16-bit samples numpy computes
from libsndfile's own reading of them.

Usage: soundfile_fixtures.py <dir>. Writes <name>.wav and, for the files the decoder must accept,
<name>.s16 (interleaved little-endian 16-bit samples) plus one manifest line per file:
  accept <name> <channels> <rate> <bits> <frames>
  refuse <name> <message>
"""
import sys

import numpy as np
import soundfile as sf

out = sys.argv[1]
manifest = []
rng = np.random.default_rng(121)


def signal(frames, channels):
    t = np.arange(frames) / 22050.0
    cols = []
    for c in range(channels):
        tone = (0.9 - 0.25 * c) * np.sin(2 * np.pi * (220 + 170 * c) * t)
        cols.append(np.clip(tone + 0.05 * rng.standard_normal(frames), -1.0, 1.0))
    x = np.stack(cols, 1)
    x[5, :] = 1.0  # full scale both ways: the conversion's clamp
    x[6, :] = -1.0
    return x


def reference(path):
    # libsndfile hands every integer depth out left-justified in 32 bits; 16 bits keep the top half,
    # rounded half up (an 8-bit sample lands exactly on a multiple of 256).
    left, _ = sf.read(path, dtype='int32', always_2d=True)
    return np.clip((left.astype(np.int64) + 32768) >> 16, -32768, 32767).astype('<i2')


def accept(name, x, rate, subtype, **meta):
    path = f'{out}/{name}.wav'
    with sf.SoundFile(path, 'w', samplerate=rate, channels=x.shape[1], subtype=subtype, format='WAV') as f:
        for k, v in meta.items():
            if k != 'after':
                setattr(f, k, v)
        f.write(x)
        if 'after' in meta:
            f.comment = meta['after']  # written behind the data chunk
    ref = reference(path)
    ref.tofile(f'{out}/{name}.s16')
    bits = {'PCM_U8': 8, 'PCM_16': 16, 'PCM_24': 24, 'PCM_32': 32}[subtype]
    manifest.append(f'accept {name} {x.shape[1]} {rate} {bits} {ref.shape[0]}')
    return path, ref


# Every integer depth; odd frame counts with one or three channels give data chunks of odd size,
# whose pad byte the walk must step over.
accept('u8_mono_list', signal(1001, 1), 8000, 'PCM_U8', title='felt')  # LIST between fmt and data
accept('u8_mono_tail', signal(1001, 1), 8000, 'PCM_U8', after='tail')  # odd data, pad byte, LIST after
accept('s16_stereo', signal(1000, 2), 44100, 'PCM_16')
accept('s24_three', signal(777, 3), 22050, 'PCM_24')
accept('s32_stereo', signal(640, 2), 48000, 'PCM_32')

# Data longer than the file: libsndfile's 24-bit file cut in the middle of a frame keeps the whole
# frames present.
path, ref = accept('s24_cut_src', signal(500, 2), 22050, 'PCM_24')
raw = open(path, 'rb').read()
data_at = raw.index(b'data') + 8
keep = 123 * 6 + 4
open(f'{out}/s24_cut.wav', 'wb').write(raw[:data_at + keep])
ref[:123].tofile(f'{out}/s24_cut.s16')
manifest.append(f'accept s24_cut 2 22050 24 123')

# Float and extensible files are refused by their format tag.
sf.write(f'{out}/float.wav', signal(100, 1), 22050, subtype='FLOAT', format='WAV')
manifest.append('refuse float unsupported audio format: 3')
sf.write(f'{out}/wavex.wav', signal(100, 2), 22050, subtype='PCM_16', format='WAVEX')
manifest.append('refuse wavex unsupported audio format: 65534')

# Headers cut short: inside the RIFF header, inside fmt, and before the data chunk's header.
whole = open(f'{out}/s16_stereo.wav', 'rb').read()
for cut, message in ((11, 'file too small for wav header: 11'), (30, 'format chunk too small'),
                     (36, 'missing required chunks: fmt=1, data=0')):
    open(f'{out}/cut{cut}.wav', 'wb').write(whole[:cut])
    manifest.append(f'refuse cut{cut} {message}')

open(f'{out}/manifest.txt', 'w').write('\n'.join(manifest) + '\n')
