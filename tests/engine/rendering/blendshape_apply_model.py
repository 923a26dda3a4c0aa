#!/usr/bin/python3
"""Blendshape deltas applied at given weights, written from the cooked format's rules with numpy.

Standard input: "V T E" (vertices, targets, elements), then per element four lines: "target count",
the count vertex-index differences, the 3 x count quantised components, and the box
"min_x min_y min_z ext_x ext_y ext_z"; then one line of T weights. Standard output: one line per
vertex, "x y z n": the sum of weight x delta over the vertex's entries in target order (float32),
and the number of entries."""
import sys

import numpy as np

f32 = np.float32
A = f32(1.0 / 4095.0)
B = f32(0.5 + 0.5 / 4095.0)


def main():
    lines = sys.stdin.read().split("\n")
    at = 0

    def line():
        nonlocal at
        at += 1
        return lines[at - 1].split()

    v, t, e = (int(x) for x in line())
    entries = [[] for _ in range(v)]
    for _ in range(e):
        target, count = (int(x) for x in line())
        diffs = [int(x) for x in line()]
        q = [int(x) for x in line()]
        box = [f32(float(x)) for x in line()]
        index = 0
        for k in range(count):
            index = diffs[0] & 0xFFFF if k == 0 else (index + diffs[k]) & 0xFFFF
            if index >= v:
                continue
            delta = [(f32(q[3 * k + c]) * A + B) * box[3 + c] + box[c] for c in range(3)]
            entries[index].append((target, delta))
    weights = [f32(float(x)) for x in line()]
    out = []
    for vertex in range(v):
        # Entries in target order; one target's entries in the order they were listed.
        ordered = sorted(entries[vertex], key=lambda en: en[0])
        total = np.zeros(3, dtype=np.float32)
        for target, delta in ordered:
            total = (total + weights[target] * np.array(delta, dtype=np.float32)).astype(np.float32)
        out.append("%.9g %.9g %.9g %d" % (total[0], total[1], total[2], len(ordered)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
