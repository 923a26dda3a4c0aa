#!/usr/bin/env python3
"""A model of the layout's text measurement and line breaking, written from the rules the layout
follows, against the engine (ui_text_driver wrap) on random texts, panel widths and the six wrap
modes, with a monospaced measure of 10 units a code point: the element's final width, every line's
bytes and width, truncation and the ellipsis side.
Usage: ui_text_wrap_test.py DRIVER [COUNT]"""
import random
import subprocess
import sys

ELLIPSIS = 10.0


def cps(b):
    return sum(1 for x in b if x & 0xC0 != 0x80)


def measure(b):
    return cps(b) * 10.0


def scan(t):
    """Words (start, length, width), measured width, widest measured piece, contains newlines."""
    words, b, line_w, widest_line, widest = [], 0, 0.0, 0.0, 0.0
    newlines = False
    space = measure(b" ")

    def m(s, e):
        nonlocal widest
        w = measure(t[s:e])
        widest = max(widest, w)
        return w

    for i, ch in enumerate(t):
        if ch == 0x20:
            w = m(b, i)
            words.append((b, i - b + 1, w + space))
            line_w += w + space
            b = i + 1
        elif ch == 0x0A:
            if i > b:
                w = m(b, i)
                words.append((b, i - b, w))
                line_w += w
            words.append((i + 1, 0, 0.0))
            newlines = True
            widest_line = max(widest_line, line_w)
            line_w = 0.0
            b = i + 1
    if len(t) > b:
        w = m(b, len(t))
        words.append((b, len(t) - b, w))
        line_w += w
    return words, max(max(widest_line, line_w), 0.0), widest, newlines


def starts(t):
    return [i for i in range(len(t) + 1) if i == len(t) or t[i] & 0xC0 != 0x80]


def fit_prefix(t, room):
    return max(p for p in starts(t) if measure(t[:p]) <= room)


def fit_suffix(t, room):
    return min(p for p in starts(t) if measure(t[p:]) <= room)


def model(mode, panel, t):
    words, width, widest, newlines = scan(t)
    height = 20.0
    if mode in (3, 4):
        minw = ELLIPSIS
    elif mode == 5:
        chars = [t[s:e] for s, e in zip(starts(t)[:-1], starts(t)[1:]) if t[s:e] not in (b" ", b"\n")]
        minw = max([measure(c) for c in chars], default=0.0)
    else:
        minw = widest
    # The sizing pass shrinks a text wider than its panel, down to its minimum width; modes 1 and
    # 2 keep their measured width.
    W = width if mode in (1, 2) or width <= panel else max(panel, minw)
    lines = []
    if mode in (3, 4):
        if W >= width:
            return W, [(t, width, 0, 0)]
        room = max(0.0, W - ELLIPSIS)
        if mode == 3:
            return W, [(t[: fit_prefix(t, room)], W, 1, 0)]
        return W, [(t[fit_suffix(t, room):], W, 1, 1)]
    if not newlines and W >= width:
        return W, [(t, W, 0, 0)]
    space = measure(b" ")
    start, length, lw = 0, 0, 0.0
    k = 0
    while k < len(words):
        s, n, w = words[k]
        trailing = n > 0 and t[s + n - 1] == 0x20
        fit = w - space if trailing else w
        newline = n == 0
        if mode == 5 and length == 0 and not newline and fit > W:
            rs, rn, rw = s, n - 1 if trailing else n, fit
            while rn > 0 and rw > W:
                take = fit_prefix(t[rs: rs + rn], W)
                if take == 0:
                    take = starts(t[rs: rs + rn])[1]
                lines.append((t[rs: rs + take], measure(t[rs: rs + take]), 0, 0))
                rs, rn = rs + take, rn - take
                rw = measure(t[rs: rs + rn])
            start, length, lw = rs, rn + (1 if trailing else 0), rw + (space if trailing else 0)
            k += 1
            continue
        if length == 0 and not newline and fit > W:
            lines.append((t[s: s + n], w, 0, 0))
            k += 1
            continue
        if newline or lw + fit > W:
            ln, wd = length, lw
            if ln > 0 and t[start + ln - 1] == 0x20:
                ln, wd = ln - 1, wd - space
            lines.append((t[start: start + ln], max(wd, 0.0), 0, 0))
            was_empty = length == 0
            length, lw = 0, 0.0
            if was_empty or newline:
                k += 1
            continue
        if length == 0:
            start = s
        lw += w
        length += n
        k += 1
    if length > 0:
        lines.append((t[start: start + length], max(lw, 0.0), 0, 0))
    return W, lines


def main():
    driver = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = random.Random(11)
    alphabet = [b"a", b"b", b"c", b"d", b"\xc3\xa9", b" ", b" ", b"\n"]
    cases = []
    for _ in range(count):
        t = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40)))
        cases.append((rng.randrange(6), rng.randrange(5, 200), t))
    feed = "".join(f"{m} {p} {t.hex()}\n" for m, p, t in cases)
    out = subprocess.run([driver, "wrap"], input=feed, capture_output=True, text=True, check=True).stdout.splitlines()
    at, bad = 0, 0
    for mode, panel, t in cases:
        head = out[at].split()
        at += 1
        W, n = float(head[0]), int(head[1])
        got = []
        for _ in range(n):
            parts = out[at].split(" ")
            at += 1
            text = bytes.fromhex(parts[0]) if len(parts) == 4 else b""
            got.append((text, float(parts[-3]), int(parts[-2]), int(parts[-1])))
        wantW, want = model(mode, panel, t)
        if abs(W - wantW) > 1e-3 or len(got) != len(want) or any(
                g[0] != w[0] or abs(g[1] - w[1]) > 1e-3 or g[2:] != w[2:] for g, w in zip(got, want)):
            bad += 1
            if bad <= 5:
                print(f"mode {mode} panel {panel} text {t!r}: engine W={W} {got}, model W={wantW} {want}")
    print(f"{count} texts, {bad} differ")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
