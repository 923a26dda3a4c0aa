#!/usr/bin/env python3
"""GPU tier table fixtures for the renderer's tests.

  table <out>  writes a GpuTierTableBlob of the test rows (desktop first, then mobile, each sorted
               by model key and then name), laid out field by field with struct
  pairs <out>  writes 10,000 random string pairs with python3-levenshtein's distance, one
               "a<TAB>b<TAB>distance" line each
"""
import random
import struct
import sys

import Levenshtein

FNV32_OFFSET, FNV32_PRIME = 0x811C9DC5, 0x01000193


def fnv1a32(text):
    h = FNV32_OFFSET
    for b in text.encode():
        h = ((h ^ b) * FNV32_PRIME) & 0xFFFFFFFF
    return h


# (name, model, fps_1080p, mobile)
ROWS = [
    ("nvidia geforce rtx 4090", "4090", 3134.5, 0),
    ("amd radeon rx 6800 xt", "6800", 1146.1, 0),
    ("amd radeon rx 6800", "6800", 40.0, 0),
    ("generic card 1", "1", 20.0, 0),
    ("intel uhd graphics 630", "630", 115.5, 0),
    ("tie k7 bb", "k7", 100.0, 0),
    ("tie k7 aa", "k7", 10.0, 0),
    ("bound x60", "x60", 60.0, 0),
    ("bound x59", "x59", 59.9, 0),
    ("bound x30", "x30", 30.0, 0),
    ("bound x29", "x29", 29.9, 0),
    ("bound x15", "x15", 15.0, 0),
    ("bound x14", "x14", 14.9, 0),
    ("bound x0", "x0", 0.0, 0),
    ("qualcomm adreno 650", "650", 120.7, 1),
    ("mobile m130", "m130", 130.0, 1),
    ("mobile m129", "m129", 129.9, 1),
    ("mobile m100", "m100", 100.0, 1),
    ("mobile m99", "m99", 99.9, 1),
    ("mobile m50", "m50", 50.0, 1),
    ("mobile m49", "m49", 49.9, 1),
]


def write_table(path):
    rows = sorted(ROWS, key=lambda r: (r[3], r[1].encode(), r[0].encode()))
    header_size, entry_size = 56, 24
    entries_at = header_size + 16
    text_at = entries_at + entry_size * len(rows)
    texts = bytearray()
    entries = bytearray()
    for i, (name, model, fps, mobile) in enumerate(rows):
        rec = entries_at + i * entry_size
        fields = bytearray()
        for k, s in enumerate((name, model)):
            field = rec + 8 * k
            fields += struct.pack("<iI", text_at + len(texts) - field, len(s))
            texts += s.encode() + b"\0"
        entries += fields + struct.pack("<fI", fps, mobile)
    size = (text_at + len(texts) + 15) & ~15
    header = b"\0QASSET\0" + struct.pack("<QQIII", size, fnv1a32("GpuTierTableBlob"), 23, 0, 0)
    header += b"\0" * (header_size - len(header))
    ptr = struct.pack("<iIII", entries_at - header_size, entry_size * len(rows), entry_size, fnv1a32("GpuTierEntryBlob"))
    blob = header + ptr + entries + texts
    blob += b"\0" * (size - len(blob))
    with open(path, "wb") as f:
        f.write(blob)


def write_pairs(path):
    rng = random.Random(45)
    alphabet = "ab c1x"
    lines = []
    for i in range(10000):
        la = rng.randrange(0, 256) if i % 10 == 0 else rng.randrange(0, 40)
        a = "".join(rng.choice(alphabet) for _ in range(la))
        if i % 3 == 0:
            # A near copy: a few edits of the first string.
            b = list(a)
            for _ in range(rng.randrange(0, 6)):
                op = rng.randrange(3)
                pos = rng.randrange(0, len(b) + 1)
                if op == 0:
                    b.insert(pos, rng.choice(alphabet))
                elif b and pos < len(b):
                    if op == 1:
                        del b[pos]
                    else:
                        b[pos] = rng.choice(alphabet)
            b = "".join(b)[:255]
        else:
            lb = rng.randrange(0, 256) if i % 10 == 1 else rng.randrange(0, 40)
            b = "".join(rng.choice(alphabet) for _ in range(lb))
        lines.append("%s\t%s\t%d\n" % (a, b, Levenshtein.distance(a, b)))
    with open(path, "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    {"table": write_table, "pairs": write_pairs}[sys.argv[1]](sys.argv[2])
