#!/usr/bin/env python3
"""Reference checks for the game's JSON against Python's json module and Decimal.

Usage: json_reference.py MODE FILE. Each line of FILE holds hex fields separated by blanks.
  tree:    DOC CANON   -- json.loads of both give the same typed tree (member order and duplicates kept)
  strings: RAW WRITTEN -- json.loads of the written text gives back the raw bytes
  fixed:   BITS N TEXT -- TEXT is the double (IEEE bits) in fixed notation with N decimals, rounded
                          half away from zero, "-" kept on tiny negatives, none on negative zero
Prints one line per mismatch and then "checked <count>".
"""
import json
import struct
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext


def typed(v):
    if isinstance(v, bool):
        return ('b', v)
    if isinstance(v, (int, float)):
        return ('n', float(v))
    if isinstance(v, str):
        return ('s', v)
    if v is None:
        return ('z',)
    if isinstance(v, list) and v and isinstance(v[0], tuple) and v[0][0] == '__obj__':
        return ('o', [(k, typed(x)) for k, x in v[1:]])
    if isinstance(v, list):
        return ('a', [typed(x) for x in v])
    raise ValueError(v)


def pairs(p):
    return [('__obj__', None)] + list(p)


def loads(b):
    return typed(json.loads(b.decode('utf-8', 'surrogateescape'), object_pairs_hook=pairs))


def fixed(x, n):
    if x != x:
        return 'nan'
    if x in (float('inf'), float('-inf')):
        return 'inf' if x > 0 else '-inf'
    if x == 0:
        x = 0.0
    d = Decimal(x).quantize(Decimal(1).scaleb(-n), rounding=ROUND_HALF_UP)
    return format(d, 'f')


def main():
    getcontext().prec = 1200
    mode, path = sys.argv[1], sys.argv[2]
    bad = 0
    count = 0
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            count += 1
            if mode == 'tree':
                a, b = bytes.fromhex(parts[0]), bytes.fromhex(parts[1]) if len(parts) > 1 else b''
                if loads(a) != loads(b):
                    bad += 1
                    print('tree mismatch', a[:200], b[:200])
            elif mode == 'strings':
                raw, written = bytes.fromhex(parts[0]) if parts[0] != '-' else b'', bytes.fromhex(parts[1])
                back = json.loads(written.decode('utf-8', 'surrogateescape')).encode('utf-8', 'surrogateescape')
                if back != raw:
                    bad += 1
                    print('string mismatch', raw, written)
            elif mode == 'fixed':
                x = struct.unpack('<d', bytes.fromhex(parts[0]))[0]
                want = fixed(x, int(parts[1]))
                got = bytes.fromhex(parts[2]).decode()
                if want != got:
                    bad += 1
                    print('fixed mismatch', repr(x), parts[1], want, got)
    print('checked', count)


if __name__ == '__main__':
    main()
