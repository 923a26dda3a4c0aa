"""The test card's text rows drawn on lavapipe against hb-view's rendering of the same lines.

The driver draws the card and writes the read back pixels with each text command (bytes, box,
baseline, size, font file). For each plain line (no outline, shadow, ellipsis or fallback face)
hb-view renders the same text in the same font at SUPER times the size (cairo 1.16 snaps each
glyph to a whole pixel, which alone moves glyphs by up to half a pixel), averaged down to the same
pen start; both pictures are cut into words placed by HarfBuzz's positions, and each word's
thresholded ink box must agree within BOX_SLACK px, with an ink IoU of at least MIN_IOU at 24 px
and above (the MSDF atlas has 32 px per em, which limits the smaller sizes). A text inside a clip
path draws only inside it.
Usage: ui_text_picture_test.py DRIVER OUT_PREFIX
"""
import json
import os
import subprocess
import sys

import cairo
import numpy as np

BOX_SLACK = 1
MIN_IOU = 0.90
SUPER = 8
CLIPPED = "Clipped half"


def hb_view_coverage(font, face, size, text, path):
    """hb-view's coverage of a line at SUPER times the size, its pen starting at the picture's left
    edge. cairo 1.16 puts every glyph at a whole pixel, so the line is drawn larger and averaged
    down: the glyphs then sit within 1/(2 SUPER) px of their true places."""
    subprocess.run(["hb-view", "--font-size=%g" % (size * SUPER), "--margin=0", "--foreground=FFFFFF", "--background=000000",
                    "--features=-liga,-clig,-calt", "--face-index=%d" % face, "-O", "png", "-o", path, font, text],
                   check=True, capture_output=True)
    surface = cairo.ImageSurface.create_from_png(path)
    h, w, stride = surface.get_height(), surface.get_width(), surface.get_stride()
    data = np.ndarray((h, stride // 4, 4), np.uint8, surface.get_data())[:, :w]
    return data[..., 1].astype(np.float64) / 255.0


def centroid_y(c):
    rows = c.sum(axis=1)
    return (np.arange(len(rows)) * rows).sum() / max(rows.sum(), 1e-9)


def place_reference(big, shape, origin, ours):
    """The SUPER-size coverage averaged down into a picture of `shape` whose pen starts at x = origin;
    vertically the two lines are placed on the same ink centroid (the line boxes of the two
    programs differ), to 1/SUPER px."""
    H, W = shape
    canvas = np.zeros((H * SUPER, W * SUPER))
    dx = int(round(origin * SUPER))
    dy = int(round(centroid_y(ours) * SUPER + (SUPER - 1) / 2.0 - centroid_y(big)))
    sy0, dy0 = max(0, -dy), max(0, dy)
    sx0, dx0 = max(0, -dx), max(0, dx)
    hh = min(big.shape[0] - sy0, canvas.shape[0] - dy0)
    ww = min(big.shape[1] - sx0, canvas.shape[1] - dx0)
    if hh > 0 and ww > 0:
        canvas[dy0:dy0 + hh, dx0:dx0 + ww] = big[sy0:sy0 + hh, sx0:sx0 + ww]
    return canvas.reshape(H, SUPER, W, SUPER).mean(axis=(1, 3))


def srgb_to_linear(v):
    c = np.asarray(v, np.float64) / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def word_ranges(font, face, size, text):
    """Pen ranges (x0, x1) of the words of a line from HarfBuzz's positions, each widened to the
    middle of the spaces around it."""
    out = subprocess.run(["hb-shape", "--font-size=%g" % (size * 64), "--output-format=json", "--no-glyph-names",
                          "--features=-liga,-clig,-calt", "--face-index=%d" % face, font, text],
                         check=True, capture_output=True, text=True).stdout
    glyphs = json.loads(out)
    data = text.encode("utf-8")
    pens, x = [], 0.0
    for g in glyphs:
        pens.append((g["cl"], x / 64.0, (x + g["ax"]) / 64.0))
        x += g["ax"]
    spans = []
    for cl, a, b in pens:
        space = data[cl:cl + 1] == b" "
        if space:
            spans.append(None)
        elif spans and spans[-1] is not None:
            spans[-1] = (spans[-1][0], b)
        else:
            spans.append((a, b))
    spans = [w for w in spans if w is not None]
    ranges = []
    for i, (a, b) in enumerate(spans):
        lo = -1e9 if i == 0 else (spans[i - 1][1] + a) / 2
        hi = 1e9 if i == len(spans) - 1 else (b + spans[i + 1][0]) / 2
        ranges.append((lo, hi))
    return ranges


def cut(mask, origin, lo, hi):
    x0 = max(0, int(round(origin + lo))) if lo > -1e8 else 0
    x1 = min(mask.shape[1], int(round(origin + hi))) if hi < 1e8 else mask.shape[1]
    return mask[:, x0:x1]


def ink_box(mask):
    ys, xs = np.nonzero(mask)
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


def iou(a, b):
    """The best ink IoU of two cut-out words over shifts of up to one pixel (sub-pixel phase)."""
    h, w = max(a.shape[0], b.shape[0]) + 2, max(a.shape[1], b.shape[1]) + 2
    pa = np.zeros((h, w), bool)
    pa[1:1 + a.shape[0], 1:1 + a.shape[1]] = a
    best = 0.0
    for dy in range(3):
        for dx in range(3):
            pb = np.zeros((h, w), bool)
            bh, bw = min(b.shape[0], h - dy), min(b.shape[1], w - dx)
            pb[dy:dy + bh, dx:dx + bw] = b[:bh, :bw]
            union = (pa | pb).sum()
            best = max(best, (pa & pb).sum() / union if union else 1.0)
    return best


def main():
    driver, out = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    run = subprocess.run([driver, out], capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stderr[-2000:])
        print("driver failed with status %d" % run.returncode)
        return 1
    meta = json.load(open(out + ".json"))
    W, H = meta["width"], meta["height"]
    pixels = np.fromfile(out + ".rgba", np.uint8).reshape(H, W, 4)
    linear = srgb_to_linear(pixels[..., 1].astype(np.float64))
    failures, compared, strict, scores = [], 0, 0, []
    clipped = 0
    for t in meta["texts"]:
        text = bytes.fromhex(t["hex"]).decode("utf-8")
        if text == CLIPPED:
            # Its clip path keeps the left half of the element (the text box and 4 px of padding on
            # each side): ink on the left, none a pixel past the middle.
            x, y, w, h = t["box"]
            mid = x + w / 2.0
            band = linear[int(round(y)):int(round(y + h))]
            bg = np.median(linear[int(round(y)) - 1])
            ink = np.abs(band - bg) > 0.02
            left = ink[:, int(np.floor(x)):int(np.floor(mid)) - 1].sum()
            right = ink[:, int(np.ceil(mid)) + 1:int(np.ceil(x + w)) + 2].sum()
            clipped += 1
            if left < 50 or right != 0:
                failures.append("clipped text: %d ink pixels in the kept half, %d past it" % (left, right))
            continue
        if t["outline"] or t["effects"] or t["truncated"] or "\n" in text or any(ord(c) > 0x24F for c in text):
            continue
        size = t["size"]
        x, y, w, h = t["box"]
        # The line's own box (lines of a paragraph touch), two pixels wider on the sides.
        x0, y0 = int(np.floor(x)) - 2, int(round(y))
        x1, y1 = int(np.ceil(x + w)) + 2, int(round(y + h))
        crop = linear[y0:y1, x0:x1]
        border = np.concatenate([crop[0], crop[-1], crop[:, 0], crop[:, -1]])
        bg = np.median(border)
        # Our target blends in linear light, cairo in sRGB values: coverage is compared in each's own.
        coverage = np.clip((crop - bg) / (srgb_to_linear(235.0) - bg), 0, 1)
        ours = coverage >= 0.5
        origin = x - x0 + t["outline"]
        big = hb_view_coverage(t["font"], t["face"], size, text, out + "_hb.png")
        theirs = place_reference(big, crop.shape, origin, coverage) >= 0.5
        ranges = word_ranges(t["font"], t["face"], size, text)
        names = text.split()
        if len(ranges) != len(names):
            failures.append("%r: %d words shaped, %d in the text" % (text, len(ranges), len(names)))
            continue
        for name, (lo, hi) in zip(names, ranges):
            wa, wb = cut(ours, origin, lo, hi), cut(theirs, origin, lo, hi)
            if not wa.any() or not wb.any():
                failures.append("%r at %g: no ink (ours %d, hb-view %d)" % (name, size, wa.any(), wb.any()))
                continue
            ba, bb = ink_box(wa), ink_box(wb)
            wa = wa[ba[1]:ba[3], ba[0]:ba[2]]
            wb = wb[bb[1]:bb[3], bb[0]:bb[2]]
            compared += 1
            if abs(wa.shape[1] - wb.shape[1]) > BOX_SLACK or abs(wa.shape[0] - wb.shape[0]) > BOX_SLACK:
                failures.append("%r at %g: ink box %dx%d, hb-view %dx%d" % (name, size, wa.shape[1], wa.shape[0], wb.shape[1], wb.shape[0]))
            # Both words are cut from the same pen range: their ink starts and ends at the same columns.
            if abs(ba[0] - bb[0]) > BOX_SLACK or abs(ba[2] - bb[2]) > BOX_SLACK:
                failures.append("%r at %g: ink from x %d to %d, hb-view %d to %d" % (name, size, ba[0], ba[2], bb[0], bb[2]))
            if size >= 24:
                strict += 1
                score = iou(wa, wb)
                scores.append(score)
                if score < MIN_IOU:
                    failures.append("%r at %g: ink IoU %.3f" % (name, size, score))
    print("%d words compared, %d at 24 px and above" % (compared, strict))
    for f in failures:
        print(f)
    worst = min(scores) if scores else 0.0
    print("smallest IoU at 24 px and above: %.3f" % worst)
    if compared < 20 or strict < 6 or clipped != 1:
        print("too few words compared")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
