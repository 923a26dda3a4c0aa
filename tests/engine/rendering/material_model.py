#!/usr/bin/env python3
"""Reference encodings of the material tests.

srgb: prints the linear value of every 8-bit sRGB code (c/255), one per line.
words: reads lines "sampler p0 p1 ..." where each property is name_hash:kind:default:handle_low:valid:slot:count,
       and prints per line the binding hash and the property words (kind 0: sampler << 30 | slot; other kinds: slot).
"""
import sys

P = 0x100000001B3
M = (1 << 64) - 1


def srgb(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def binding_hash(sampler, props):
    h = ((0xCBF29CE484222325 ^ sampler) * P) & M
    for name_hash, kind, default, low, valid, _slot, _count in props:
        h = ((h ^ name_hash) * P) & M
        h = ((h ^ low) * P) & M
        if not valid:
            h = ((h ^ ((kind << 8) | default)) * P) & M
    return h


def main():
    if sys.argv[1] == "srgb":
        for i in range(256):
            print("%.9g" % srgb(i / 255.0))
        return
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        sampler = int(f[0])
        props = [tuple(int(x) for x in p.split(":")) for p in f[1:]]
        words = []
        for _h, kind, _d, _low, _valid, slot, count in props:
            w = (sampler << 30) | (slot & 0x3FFFFFFF) if kind == 0 else slot
            words += [w] * max(count, 1)
        print(binding_hash(sampler, props), " ".join(str(w) for w in words))


main()
