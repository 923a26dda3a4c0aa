#!/usr/bin/env python3
"""lay_hash_data (through ui_text_driver) against this file's implementation of the layout's data
hash: two lanes of 64-bit arithmetic started from the first four SHA-512 initial hash values, 16-byte
blocks (the last zero-padded), lane 0 taking bytes 0-7 and lane 1 bytes 8-15, the lanes XOR-ed."""
import random
import subprocess
import sys

M = (1 << 64) - 1
# SHA-512's initial hash values H0..H3 (FIPS 180-4, 5.3.5).
H = [0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1]


def rotl(v, k):
    return ((v << k) | (v >> (64 - k))) & M


def lay_hash_data(data):
    lanes = [list(H), list(H)]
    for at in range(0, len(data), 16):
        block = data[at: at + 16].ljust(16, b"\0")
        for lane in range(2):
            a, b, c, d = lanes[lane]
            m = int.from_bytes(block[8 * lane: 8 * lane + 8], "little")
            t = ((m ^ a) + b) & M
            s = (d + c) & M
            c = s
            d = rotl(d, 17) ^ s
            a = (s + t) & M
            b = (d + (rotl(b, 17) ^ t)) & M
            lanes[lane] = [a, b, c, d]
    out = 0
    for a, b, c, d in lanes:
        out ^= ((rotl(d, 17) ^ ((d + c) & M)) + (rotl(b, 17) ^ ((b + a) & M)) + ((d + c) & M) + ((b + a) & M)) & M
    return out


def main():
    rng = random.Random(7)
    inputs = [b"", b"a", b"hello world", bytes(range(16)), bytes(range(17)), "naïve café …".encode()]
    inputs += [bytes(rng.randrange(256) for _ in range(rng.randrange(0, 200))) for _ in range(10000)]
    feed = "".join(i.hex() + "\n" for i in inputs)
    out = subprocess.run([sys.argv[1]], input=feed, capture_output=True, text=True, check=True).stdout.split()
    bad = [(i, o) for i, o in zip(inputs, out) if int(o, 16) != lay_hash_data(i)]
    print(f"{len(inputs)} inputs, {len(bad)} differ")
    sys.exit(1 if bad or len(out) != len(inputs) else 0)


if __name__ == "__main__":
    main()
