#!/usr/bin/python3
"""An independent reader of the netcode's wire coding, written from the protocol's description.

Commands (input on stdin):
  canonical   code lengths, one per line -> canonical codes (RFC 1951 section 3.2.2), one per line
"""
import sys


def canonical(lengths):
    max_bits = max(lengths)
    bl_count = [0] * (max_bits + 1)
    for l in lengths:
        if l:
            bl_count[l] += 1
    code = 0
    bl_count[0] = 0
    next_code = [0] * (max_bits + 1)
    for bits in range(1, max_bits + 1):
        code = (code + bl_count[bits - 1]) << 1
        next_code[bits] = code
    codes = []
    for l in lengths:
        if l:
            codes.append(next_code[l])
            next_code[l] += 1
        else:
            codes.append(0)
    return codes


def main():
    cmd = sys.argv[1]
    data = sys.stdin.read()
    if cmd == "canonical":
        lengths = [int(x) for x in data.split()]
        for c in canonical(lengths):
            print(c)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
