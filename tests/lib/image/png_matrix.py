#!/usr/bin/python3
"""Writes PNG files of every colour type, bit depth, interlace method and filter type, with and
without tRNS, into the folder given as the first argument (struct and zlib only). Also writes an
APNG through PIL and eXIf files with the pixels PIL's exif_transpose gives (as raw RGBA)."""
import os
import random
import struct
import sys
import zlib

out = sys.argv[1]
rng = random.Random(11)


def chunk(kind, data):
    c = struct.pack(">I", len(data)) + kind + data
    return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(ftype, row, prev, bpp):
    res = bytearray(len(row))
    for i in range(len(row)):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][ftype]
        res[i] = (row[i] - pred) & 255
    return bytes(res)


def pack_row(samples, depth):
    if depth >= 8:
        nb = depth // 8
        return b"".join(s.to_bytes(nb, "big") for s in samples)
    bits = 0
    n = 0
    res = bytearray()
    for s in samples:
        bits = (bits << depth) | s
        n += depth
        if n == 8:
            res.append(bits)
            bits, n = 0, 0
    if n:
        res.append(bits << (8 - n))
    return bytes(res)


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
PASSES = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def image_data(pixels, w, h, depth, ctype, interlace, ftype):
    ch = CHANNELS[ctype]
    bpp = max(1, depth * ch // 8)
    raw = bytearray()
    if interlace:
        passes = PASSES
    else:
        passes = [(0, 0, 1, 1)]
    for sx, sy, dx, dy in passes:
        if sx >= w or sy >= h:
            continue
        xs = list(range(sx, w, dx))
        ys = list(range(sy, h, dy))
        prev = None
        for yi, y in enumerate(ys):
            samples = []
            for x in xs:
                samples.extend(pixels[y][x])
            row = pack_row(samples, depth)
            if prev is None:
                prev = bytes(len(row))
            # Vary the filter per row when ftype is 5.
            t = (yi + sx) % 5 if ftype == 5 else ftype
            raw.append(t)
            raw += filter_row(t, row, prev, bpp)
            prev = row
    return bytes(raw)


def write_png(name, w, h, depth, ctype, interlace, ftype, pixels, extra_before=b"", palette=None, trns=None):
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, interlace))
    data += extra_before
    if palette is not None:
        data += chunk(b"PLTE", bytes(v for rgb in palette for v in rgb))
    if trns is not None:
        data += chunk(b"tRNS", trns)
    z = zlib.compress(image_data(pixels, w, h, depth, ctype, interlace, ftype), rng.choice([0, 1, 6, 9]))
    # Split the stream over one to three IDAT chunks.
    parts = rng.choice([1, 1, 2, 3])
    step = max(1, len(z) // parts)
    pieces = [z[i:i + step] for i in range(0, len(z), step)]
    for p in pieces:
        data += chunk(b"IDAT", p)
    data += chunk(b"IEND", b"")
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


SIZES = [(1, 1), (5, 1), (33, 17), (7, 9)]
COMBOS = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4), (3, 8), (4, 8), (4, 16),
          (6, 8), (6, 16)]
count = 0
for ctype, depth in COMBOS:
    maxv = (1 << depth) - 1
    for w, h in SIZES:
        for interlace in (0, 1):
            for ftype in (0, 1, 2, 3, 4, 5):
                for with_trns in (False, True):
                    if with_trns and ctype in (4, 6):
                        continue
                    palette = None
                    trns = None
                    if ctype == 3:
                        entries = rng.randint(1, 1 << depth)
                        palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(entries)]
                        # Indices also beyond the palette (they decode as opaque black).
                        pixels = [[(rng.randrange(min(maxv + 1, entries + 2)),) for _ in range(w)] for _ in range(h)]
                        if with_trns:
                            trns = bytes(rng.randrange(256) for _ in range(rng.randint(1, entries)))
                    else:
                        ch = CHANNELS[ctype]
                        pixels = [[tuple(rng.randrange(maxv + 1) for _ in range(ch)) for _ in range(w)] for _ in range(h)]
                        if with_trns:
                            key = pixels[h // 2][w // 2]
                            if ctype == 0:
                                trns = struct.pack(">H", key[0])
                            else:
                                trns = struct.pack(">HHH", *key)
                            if depth == 16 and w > 1:
                                # A pixel that differs from the key only in the low byte stays opaque.
                                near = list(key)
                                near[0] = near[0] ^ 1
                                pixels[0][0] = tuple(near)
                    name = "m_c%d_d%d_%dx%d_i%d_f%d_t%d.png" % (ctype, depth, w, h, interlace, ftype, with_trns)
                    write_png(name, w, h, depth, ctype, interlace, ftype, pixels, palette=palette, trns=trns)
                    count += 1

# An APNG through PIL (two frames); and eXIf orientations with PIL's transposed pixels.
try:
    from PIL import Image, ImageOps

    f0 = Image.new("RGBA", (6, 4), (255, 0, 0, 255))
    f1 = Image.new("RGBA", (6, 4), (0, 0, 255, 128))
    f0.save(os.path.join(out, "apng.png"), save_all=True, append_images=[f1], duration=100, loop=0)
    f0.save(os.path.join(out, "apng_frame0.png"))
    base = Image.new("RGBA", (5, 3))
    for y in range(3):
        for x in range(5):
            base.putpixel((x, y), (x * 50, y * 100, x * 10 + y, 255))
    for o in range(1, 9):
        exif = Image.Exif()
        exif[0x0112] = o
        name = os.path.join(out, "exif_%d.png" % o)
        base.save(name, exif=exif.tobytes())
        t = ImageOps.exif_transpose(Image.open(name)).convert("RGBA")
        with open(os.path.join(out, "exif_%d.rgba" % o), "wb") as f:
            f.write(struct.pack("<II", t.width, t.height) + t.tobytes())
except ImportError:
    pass
print(count)
