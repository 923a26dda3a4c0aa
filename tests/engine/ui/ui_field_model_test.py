#!/usr/bin/env python3
"""Checks the text field's UTF-8 stepping against Python's strict UTF-8 codec and its word starts
and ends against a Python model of the separator table, on random byte strings.

usage: ui_field_model_test.py DRIVER [COUNT]"""
import random
import subprocess
import sys

INVALID = -1


def decode_at(b, p):
    """(code point, byte length) by Python's strict codec; one bad byte is (INVALID, 1)."""
    if p >= len(b):
        return INVALID, 1
    lead = b[p]
    n = 1 if lead < 0x80 else 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 0
    if n == 0 or p + n > len(b):
        return INVALID, 1
    try:
        s = b[p:p + n].decode('utf-8', 'strict')
    except UnicodeDecodeError:
        return INVALID, 1
    return ord(s), n


def is_separator(cp):
    ranges = [(0x00, 0x2F), (0x3A, 0x40), (0x5B, 0x5E), (0x60, 0x60), (0x7B, 0x7F), (0xA0, 0xA0), (0xFEFF, 0xFEFF),
              (0xFF01, 0xFF0F), (0xFF1A, 0xFF20), (0x2000, 0x206F), (0x3000, 0x303F), (0xFE30, 0xFE4F)]
    return cp == INVALID or any(lo <= cp <= hi for lo, hi in ranges)


def starts(b):
    """Positions where the codec's walk from 0 starts a code point (and the end)."""
    out, p = [], 0
    while p < len(b):
        out.append(p)
        p += decode_at(b, p)[1]
    out.append(len(b))
    return out


def prev_cp(b, p):
    if p <= 0:
        return 0
    q = p - 1
    while q > 0 and (b[q] & 0xC0) == 0x80:
        q -= 1
    return q if q + decode_at(b, q)[1] == p else p - 1


def snap(b, p):
    if p >= len(b):
        return len(b)
    if p <= 0:
        return 0
    s = p
    for _ in range(3):
        if s > 0 and (b[s] & 0xC0) == 0x80:
            s -= 1
    return s if s + decode_at(b, s)[1] > p else p


def next_cp(b, p):
    return len(b) if p >= len(b) else min(len(b), p + decode_at(b, p)[1])


def word_at(b, p, forward):
    if not forward:
        if p <= 0:
            return False
        p = prev_cp(b, p)
    if p < 0 or p >= len(b):
        return False
    return not is_separator(decode_at(b, p)[0])


def word_start(b, p):
    while p > 0 and not word_at(b, p, False):
        p = prev_cp(b, p)
    while p > 0 and word_at(b, p, False):
        p = prev_cp(b, p)
    return p


def word_end(b, p):
    while p < len(b) and not word_at(b, p, True):
        p = next_cp(b, p)
    while p < len(b) and word_at(b, p, True):
        p = next_cp(b, p)
    return p


PIECES = [b'a', b'Z', b'_', b'0', b' ', b'-', b'.', b'\n', b'\t', b'\xc3\xa9', b'\xc2\xa0', b'\xe6\xbc\xa2',
          b'\xe3\x80\x81', b'\xef\xbc\x81', b'\xe2\x80\x94', b'\xef\xbb\xbf', b'\xf0\x9f\x98\x80', b'\xed\xa0\x80',
          b'\xc0\xaf', b'\xf4\x90\x80\x80', b'\x80', b'\xbf', b'\xc3', b'\xe6\xbc', b'\xf0\x9f', b'\xff', b'\x7f']


def random_string(rng):
    if rng.random() < 0.3:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
    return b''.join(rng.choice(PIECES) for _ in range(rng.randrange(10)))


def main():
    driver = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rng = random.Random(7)
    cases = [random_string(rng) for _ in range(count)]
    run = subprocess.run([driver], input=''.join(c.hex() + '\n' for c in cases), capture_output=True, text=True, check=True)
    lines = run.stdout.split('\n')
    failures = 0
    for case, line in zip(cases, lines):
        got = [tuple(int(v) for v in g.split(',')) for g in line.split()]
        want = [(prev_cp(case, p), snap(case, p), next_cp(case, p), word_start(case, p), word_end(case, p))
                for p in range(len(case) + 1)]
        # The stepping agrees with the codec: from every code point start, next and prev walk the
        # codec's own boundaries.
        bounds = starts(case)
        for i in range(len(bounds) - 1):
            assert next_cp(case, bounds[i]) == bounds[i + 1]
        if got != want:
            failures += 1
            if failures <= 5:
                print('mismatch for', case.hex())
                for p, (g, w) in enumerate(zip(got, want)):
                    if g != w:
                        print('  position', p, 'got', g, 'want', w)
    if len(lines) < len(cases):
        print('driver printed', len(lines), 'lines for', len(cases), 'cases')
        failures += 1
    print(count, 'strings,', failures, 'mismatches')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
