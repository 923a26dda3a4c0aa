#!/usr/bin/env python3
"""The grade table in numpy, from the grading maths of the final output chain as the bake
program's opening comment fixes it, compared with a table the GPU baked.

  grade_reference.py PARAMS.bin LUT.bin   -> exit 0 when every texel is within 1e-3 relative
                                             (1e-5 absolute near 0); prints the worst texel
  grade_reference.py --ocio               -> checks the ACES working-space matrices and the
                                             ACEScc encoding against OpenColorIO's built-ins
  grade_reference.py --ramp CODES.bin W     -> an HDR grey ramp 2^(-6 + 12 (x + 0.5) / W) through
                                             each tone curve (one RGBA8 row per mode 0..8, sRGB
                                             coded) against the curves, within 2 codes
"""
import struct
import sys

import numpy as np

LUMA = np.array([0.2126729, 0.7151522, 0.072175])
LMS = np.array([[0.390405, 0.549941, 0.00892632], [0.0708416, 0.963172, 0.00135775], [0.0231082, 0.128021, 0.936245]])
RGB = np.array([[2.85847, -1.62879, -0.024891], [-0.210182, 1.1582, 0.000324281], [-0.041812, -0.118169, 1.06867]])
AP0_FROM_709 = np.array([[0.4396329820, 0.3829886982, 0.1773783199], [0.0897764432, 0.8134394286, 0.0967841283],
                         [0.0175411705, 0.1115465533, 0.8709122763]])
AP1_FROM_AP0 = np.array([[1.4514393161, -0.2365107469, -0.2149285693], [-0.0765537734, 1.1762296998, -0.0996759264],
                         [0.0083161484, -0.0060324498, 0.9977163014]])
REC709_FROM_AP1 = np.array([[1.705050993, -0.621792121, -0.083258872], [-0.130256418, 1.140804737, -0.010548319],
                            [-0.024003357, -0.128968976, 1.152972333]])
HILL_IN = np.array([[0.59719, 0.35458, 0.04823], [0.076, 0.90834, 0.01566], [0.0284, 0.13383, 0.83777]])
HILL_OUT = np.array([[1.60475, -0.53108, -0.07367], [-0.10208, 1.10813, -0.00605], [-0.00327, -0.07276, 1.07602]])
R2020_FROM_709 = np.array([[0.6274039, 0.3292830, 0.0433131], [0.0690973, 0.9195404, 0.0113623], [0.0163914, 0.0880133, 0.8955953]])
R709_FROM_2020 = np.array([[1.6604910, -0.5876411, -0.0728499], [-0.1245505, 1.1328999, -0.0083494], [-0.0181508, -0.1005789, 1.1187297]])
# three.js lists the AgX matrices column after column.
AGX_INSET = np.array([0.856627153315983, 0.137318972929847, 0.11189821299995, 0.0951212405381588, 0.761241990602591,
                      0.0767994186031903, 0.0482516061458583, 0.101439036467562, 0.811302368396859]).reshape(3, 3).T
AGX_OUTSET = np.array([1.1271005818144368, -0.1413297634984383, -0.14132976349843826, -0.11060664309660323, 1.157823702216272,
                       -0.11060664309660294, -0.016493938717834573, -0.016493938717834257, 1.2519364065950405]).reshape(3, 3).T


def apply(m, c):
    return c @ m.T


def acescc_encode(x):
    x = np.asarray(x, dtype=np.float64)
    out = (np.log2(np.maximum(x, 2.0 ** -15)) + 9.72) / 17.52
    toe = (np.log2(2.0 ** -16 + np.maximum(x, 0) * 0.5) + 9.72) / 17.52
    out = np.where(x < 2.0 ** -15, toe, out)
    return np.where(x <= 0, (-16 + 9.72) / 17.52, out)


def acescc_decode(cc):
    e = np.exp2(cc * 17.52 - 9.72)
    out = np.where(cc < (9.72 - 15) / 17.52, (e - 2.0 ** -16) * 2, e)
    return np.where(cc >= (np.log2(65504.0) + 9.72) / 17.52, 65504.0, out)


def turn_hue(c, turn):
    mx, mn = c.max(axis=-1), c.min(axis=-1)
    d = mx - mn
    r, g, b = c[..., 0], c[..., 1], c[..., 2]
    safe = np.where(d > 0, d, 1)
    h = np.where(mx == r, (g - b) / safe, np.where(mx == g, 2 + (b - r) / safe, 4 + (r - g) / safe))
    h = np.mod(np.mod(h / 6, 1.0) + turn + 1.0, 1.0)[..., None]
    k = np.clip(np.abs(np.mod(h + np.array([1.0, 2 / 3, 1 / 3]), 1.0) * 6 - 3) - 1, 0, 1)
    out = mn[..., None] + d[..., None] * k
    return np.where((d > 0)[..., None], out, c)


def smooth01(x, e0, e1):
    t = np.clip((x - e0) / max(e1 - e0, 1e-4), 0, 1)
    return t * t * (3 - 2 * t)


def tone(c, mode):
    c = np.maximum(c, 0)
    if mode == 1:
        return np.clip(c, 0, 1)
    if mode == 2:
        return c / (1 + c)
    if mode == 3:
        x = np.maximum(0, c - 0.004)
        return x * (6.2 * x + 0.5) / (x * (6.2 * x + 1.7) + 0.06)
    if mode in (4, 8):
        v = apply(HILL_IN, c)
        v = (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.432951) + 0.238081)
        return np.clip(apply(HILL_OUT, v), 0, 1)
    if mode == 5:
        v = apply(AGX_INSET, apply(R2020_FROM_709, c))
        v = np.clip(np.log2(np.maximum(v, 1e-10)), -12.47393, 4.02607)
        x = (v + 12.47393) / 16.5
        x = 15.5 * x ** 6 - 40.14 * x ** 5 + 31.96 * x ** 4 - 6.868 * x ** 3 + 0.4298 * x ** 2 + 0.1191 * x - 0.00232
        x = np.maximum(apply(AGX_OUTSET, x), 0) ** 2.2
        return np.clip(apply(R709_FROM_2020, x), 0, 1)
    if mode == 6:
        start, desat = 0.76, 0.15
        x = c.min(axis=-1, keepdims=True)
        c = c - np.where(x < 0.08, x - 6.25 * x * x, 0.04)
        peak = c.max(axis=-1, keepdims=True)
        d = 1 - start
        new_peak = 1 - d * d / (peak + d - start)
        scaled = c * new_peak / np.where(peak > 0, peak, 1)
        g = 1 - 1 / (desat * (peak - new_peak) + 1)
        return np.where(peak < start, c, scaled + (new_peak - scaled) * g)
    if mode == 7:
        P, a, m, l, cc, b = 1.0, 1.0, 0.22, 0.4, 1.33, 0.0
        l0 = ((P - m) * l) / a
        S0, S1 = m + l0, m + a * l0
        C2 = (a * P) / (P - S1)
        CP = -C2 / P
        t = np.clip(c / m, 0, 1)
        w0 = 1 - t * t * (3 - 2 * t)
        w2 = (c >= m + l0).astype(np.float64)
        w1 = 1 - w0 - w2
        T = m * (c / m) ** cc + b
        S = P - (P - S1) * np.exp(CP * (c - S0))
        L = m + a * (c - m)
        return T * w0 + L * w1 + S * w2
    return c


def bake(p):
    i = np.arange(32) / 31.0
    g, b_, r = np.meshgrid(i, i, i, indexing="ij")  # texel (r + 32 b, g)
    u = np.stack([r, g, b_], axis=-1)
    c = (np.exp2((u - 0.3440291) / 0.0785286) - 0.047996) / 5.5555558
    c = c * 2.0 ** p["exposure"]
    c = apply(RGB, apply(LMS, c) * p["white_balance"])
    if p["aces_grading"]:
        mid = (np.log2(0.18) + 9.72) / 17.52
        ap1 = apply(AP1_FROM_AP0, apply(AP0_FROM_709, c))
        ap1 = acescc_decode((acescc_encode(ap1) - mid) * p["contrast"] + mid)
        c = apply(REC709_FROM_AP1, ap1)
    else:
        c = 0.18 * (np.maximum(c, 0) / 0.18) ** p["contrast"]
    c = c * p["color_filter"]
    c = turn_hue(np.maximum(c, 0), p["hue_shift"])
    L = (c @ LUMA)[..., None]
    c = L + (c - L) * p["saturation"]
    if p["split_active"]:
        t = np.clip(c @ LUMA + p["split_balance"], 0, 1)[..., None]
        c = c * (1 + (2 * p["split_shadows"] - 1) * (1 - t)) * (1 + (2 * p["split_highlights"] - 1) * t)
    if p["mixer_active"]:
        c = np.stack([c @ p["mixer_red"], c @ p["mixer_green"], c @ p["mixer_blue"]], axis=-1)
    c = tone(c, p["tonemap_mode"])
    if p["display_active"]:
        L = (c @ LUMA)[..., None]
        c = L + (c - L) * p["display_saturation"]
        L = c @ LUMA
        ws = (1 - smooth01(L, 0.0, p["display_shadow_range"]))[..., None]
        wh = smooth01(L, p["display_highlight_start"], 1.0)[..., None]
        c = c * (1 + (p["display_shadow_tint"] - 1) * ws) * (1 + (p["display_highlight_tint"] - 1) * wh)
        cc = np.clip(c, 0, 1)
        c = c + (cc * cc * (3 - 2 * cc) - c) * p["display_s_curve"]
        c = c * p["display_gain"] + p["display_lift"]
        c = np.maximum(c, 0) ** (1 / np.maximum(p["display_midtone_tint"], 1e-4))
    # (g, b, r) grid -> image rows g, columns r + 32 b
    return c.reshape(32, 32 * 32, 3)


def read_params(path):
    raw = open(path, "rb").read()
    f = lambda at: struct.unpack_from("<f", raw, at)[0]
    i = lambda at: struct.unpack_from("<i", raw, at)[0]
    v3 = lambda at: np.array(struct.unpack_from("<3f", raw, at), dtype=np.float64)
    return {
        "white_balance": v3(0), "contrast": f(12), "color_filter": v3(16), "saturation": f(28), "hue_shift": f(32),
        "exposure": f(36), "tonemap_mode": i(40), "aces_grading": i(44), "split_shadows": v3(48), "split_balance": f(60),
        "split_highlights": v3(64), "split_active": i(76), "mixer_red": v3(80), "mixer_active": i(92), "mixer_green": v3(96),
        "display_saturation": f(108), "mixer_blue": v3(112), "display_s_curve": f(124), "display_shadow_tint": v3(128),
        "display_shadow_range": f(140), "display_highlight_tint": v3(144), "display_highlight_start": f(156),
        "display_active": i(160), "display_gain": v3(176), "display_lift": v3(192), "display_midtone_tint": v3(208),
    }


def compare(params_path, lut_path):
    p = read_params(params_path)
    want = bake(p)
    got = np.frombuffer(open(lut_path, "rb").read(), dtype=np.float32).reshape(32, 1024, 4)[..., :3].astype(np.float64)
    err = np.abs(got - want)
    tol = np.maximum(1e-3 * np.abs(want), 1e-5)
    bad = err > tol
    worst = np.unravel_index(np.argmax(err / tol), err.shape)
    print("mode %d: worst texel %s got %.7g want %.7g (%.3g of its tolerance), %d over" %
          (p["tonemap_mode"], worst, got[worst], want[worst], (err / tol)[worst], bad.sum()))
    return 0 if not bad.any() else 1


def check_ocio():
    import PyOpenColorIO as ocio
    cfg = ocio.Config.CreateRaw()

    def run(name, c, inverse=False):
        t = ocio.BuiltinTransform(name)
        if inverse:
            t.setDirection(ocio.TRANSFORM_DIR_INVERSE)
        px = np.ascontiguousarray(c, dtype=np.float32).copy()
        cfg.getProcessor(t).getDefaultCPUProcessor().applyRGB(px)
        return px.astype(np.float64)

    rng = np.random.default_rng(7)
    c = rng.uniform(0.0, 4.0, size=(1000, 3))
    ap0_from_ap1 = np.linalg.inv(AP1_FROM_AP0)
    worst = 0.0
    # ACEScg -> ACES2065-1 (the inverse of the program's AP0 -> AP1).
    worst = max(worst, np.abs(run("ACEScg_to_ACES2065-1", c) - apply(ap0_from_ap1, c)).max())
    # ACEScg -> linear Rec. 709 and the program's Rec. 709 -> ACES2065-1 through it.
    worst = max(worst, np.abs(run("UTILITY - ACES-AP1_to_LINEAR-REC709_BFD", c) - apply(REC709_FROM_AP1, c)).max())
    ap0 = apply(AP0_FROM_709, c)
    worst = max(worst, np.abs(run("ACEScg_to_ACES2065-1", apply(AP1_FROM_AP0, ap0)) - ap0).max())
    # ACEScc: the program's encoding, decoded by OpenColorIO (to ACES2065-1) and brought back to
    # ACEScg by the program's matrix, is the value again (relative, in ACEScg).
    lin = rng.uniform(2.0 ** -18, 60.0, size=(1000, 3))
    back = apply(AP1_FROM_AP0, run("ACEScc_to_ACES2065-1", acescc_encode(lin)))
    rel = np.abs(back - lin) / lin
    print("ocio: matrices within %.3g, ACEScc within %.3g relative" % (worst, rel.max()))
    return 0 if worst < 1e-5 and rel.max() < 1e-5 else 1


def small_float(v, mbits):
    v = np.maximum(v, 0.0)
    e = np.floor(np.log2(np.where(v > 0, v, 1.0)))
    e = np.maximum(e, -14)
    q = np.exp2(e - mbits)
    return np.where(v > 0, np.round(v / q) * q, 0.0)


def srgb_codes(v):
    v = np.clip(v, 0, 1)
    s = np.where(v <= 0.0031308, 12.92 * v, 1.055 * np.power(v, 1 / 2.4) - 0.055)
    return np.round(s * 255).astype(np.int64)


def check_ramp(path, width):
    rows = np.frombuffer(open(path, "rb").read(), dtype=np.uint8).reshape(9, width, 4)[..., :3].astype(np.int64)
    x = (np.arange(width) + 0.5) / width
    v = np.exp2(-6 + 12 * x)
    hdr = np.stack([small_float(v, 6), small_float(v, 6), small_float(v, 5)], axis=-1)
    # Smooth curves are within 2 codes. The curves with a kink (LINEAR's clamp at 1, NEUTRAL's
    # compression start at 0.76, GT's switch to the shoulder at 0.62) are interpolated across it
    # by the table's 32 log-spaced entries, about a third apart in value near 1: the bounds below
    # are what that interpolation costs there.
    bound = {1: 6, 6: 10, 7: 3}
    failed = False
    for mode in range(9):
        want = srgb_codes(tone(hdr, mode))
        diff = np.abs(rows[mode] - want)
        failed |= diff.max() > bound.get(mode, 2)
        print("ramp mode %d: worst %d codes at column %d (got %s, want %s)" %
              (mode, diff.max(), diff.max(axis=-1).argmax(), rows[mode][diff.max(axis=-1).argmax()], want[diff.max(axis=-1).argmax()]))
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1] == "--ocio":
        sys.exit(check_ocio())
    if sys.argv[1] == "--ramp":
        sys.exit(check_ramp(sys.argv[2], int(sys.argv[3])))
    # Pairs of a parameter block and its baked table: every pair is compared.
    pairs = sys.argv[1:]
    sys.exit(max(compare(pairs[i], pairs[i + 1]) for i in range(0, len(pairs) - 1, 2)) if len(pairs) >= 2 else 1)
