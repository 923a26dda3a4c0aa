#!/usr/bin/python3
"""The rect-light LTC tables against the published fit as Debian's libjs-three carries it.

Usage: ltc_tables_check.py <local_lights_ltc.cpp> <RectAreaLightUniformsLib.js>
Every half float of qx_ltc_mat and qx_ltc_amp must equal numpy.float16 of the fit's value (rounded
to nearest even), 64 x 64 texels of four channels each, and texel 0 must read (1, 0, 0, 2e-5) and
(1, 0, 0, 0).
"""
import re
import sys

import numpy as np


def cpp_table(text, name):
    m = re.search(r"%s\[LOCAL_LIGHTS_LTC_VALUES\] = \{(.*?)\};" % name, text, re.S)
    return np.array([int(v, 16) for v in re.findall(r"0x[0-9a-fA-F]{4}", m.group(1))], dtype=np.uint16)


def js_table(text, name):
    m = re.search(r"var %s = \[(.*?)\];" % name, text, re.S)
    return np.array([float(v.replace(" ", "")) for v in m.group(1).split(",")], dtype=np.float32)


def main():
    cpp = open(sys.argv[1]).read()
    js = open(sys.argv[2]).read()
    fails = 0
    for ours, theirs in (("k_ltc_mat_half", "LTC_MAT_1"), ("k_ltc_amp_half", "LTC_MAT_2")):
        a = cpp_table(cpp, ours)
        b = js_table(js, theirs)
        if a.size != 16384 or b.size != 16384:
            print("%s: %d values, %s: %d values, want 16384" % (ours, a.size, theirs, b.size))
            fails += 1
            continue
        want = b.astype(np.float16).view(np.uint16)
        bad = np.nonzero(a != want)[0]
        if bad.size:
            i = bad[0]
            print("%s: %d values differ, first at %d: 0x%04x, want 0x%04x (%g)" % (ours, bad.size, i, a[i], want[i], b[i]))
            fails += 1
        # Against the 32-bit fit: a half is within half a unit in its last place (2^-25 below the
        # normal range).
        back = a.view(np.float16).astype(np.float64)
        err = np.abs(back - b.astype(np.float64))
        allowed = np.maximum(np.abs(b.astype(np.float64)) * 2.0 ** -11 * 1.001, 2.0 ** -25)
        if np.any(err > allowed):
            print("%s: %d values further from the fit than half a unit in the last place" % (ours, np.count_nonzero(err > allowed)))
            fails += 1
        print("%s: 16384 halves equal numpy.float16 of %s" % (ours, theirs))
    t0 = cpp_table(cpp, "k_ltc_mat_half")[:4].view(np.float16).astype(np.float64)
    t1 = cpp_table(cpp, "k_ltc_amp_half")[:4].view(np.float16).astype(np.float64)
    if not (np.allclose(t0, [1, 0, 0, 2e-5], rtol=0, atol=2.0 ** -25) and np.array_equal(t1, [1, 0, 0, 0])):
        print("texel 0: %s and %s" % (t0, t1))
        fails += 1
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
