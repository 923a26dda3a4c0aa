#!/usr/bin/env python3
# The player name filter as python3's UTF-8 codec sees it: each input line is a hex text; the
# output line is the hex of the name a host shows (invalid sequences dropped by the codec, C0/C1
# controls, DEL and bidirectional controls removed, then cut to 63 bytes at a character boundary).
import sys

DROPPED = set(range(0x00, 0x20)) | set(range(0x7F, 0xA0)) | {0x200E, 0x200F} | \
    set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))

for line in sys.stdin:
    line = line.strip()
    raw = bytes.fromhex(line)
    text = raw.decode("utf-8", errors="ignore")
    kept = "".join(ch for ch in text if ord(ch) not in DROPPED).encode("utf-8")
    out = b""
    for ch in kept.decode("utf-8"):
        b = ch.encode("utf-8")
        if len(out) + len(b) > 63:
            break
        out += b
    print(out.hex())
