#!/usr/bin/python3
"""Makes the three images the game carries: the court portraits and two greyscale photographs.

  court_portraits.png  360 x 146, jack, queen and king side by side (120 x 146 each) on a
                       transparent background, drawn from simple shapes; indexed colour.
  maple_grain.jpg      512 x 512 greyscale baseline JPEG: wavy maple grain from layered noise,
                       mean level near 212 (the board's field colour is centred there).
  baize.jpg            512 x 512 greyscale baseline JPEG: fine felt fibres, mean level near 122.

Everything is drawn here from shapes and seeded noise, so the bytes are the same on every run.
Usage: make_piece_images.py OUTPUT_FOLDER   (python3-pil, python3-numpy)
"""
import os
import sys

import numpy as np
from PIL import Image, ImageDraw


def smooth_noise(rng, size, cells):
    """Tileable value noise: a random lattice of cells x cells, bicubic-resized to size."""
    lattice = rng.random((cells, cells)).astype(np.float32)
    tiled = np.tile(lattice, (3, 3))
    big = Image.fromarray((tiled * 255).astype(np.uint8), "L").resize((size * 3, size * 3), Image.BICUBIC)
    return np.asarray(big, dtype=np.float32)[size:2 * size, size:2 * size] / 255.0


def maple(size=512):
    rng = np.random.default_rng(5150)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    warp = 18 * smooth_noise(rng, size, 4) + 6 * smooth_noise(rng, size, 16)
    rings = np.sin((x + warp) * 2 * np.pi / 23.0 + 3 * smooth_noise(rng, size, 8))
    flecks = smooth_noise(rng, size, 128) - 0.5
    v = 212 + 9 * rings + 10 * flecks + 6 * (smooth_noise(rng, size, 6) - 0.5)
    return Image.fromarray(np.clip(v, 0, 255).astype(np.uint8), "L")


def baize(size=512):
    rng = np.random.default_rng(4242)
    fibres = rng.normal(0, 1, (size, size)).astype(np.float32)
    img = Image.fromarray(np.clip(128 + 40 * fibres, 0, 255).astype(np.uint8), "L")
    blurred = np.asarray(img.resize((size // 2, size // 2), Image.BILINEAR).resize((size, size), Image.BICUBIC),
                         dtype=np.float32)
    v = 122 + 0.35 * (blurred - 128) + 8 * (smooth_noise(rng, size, 32) - 0.5) + 3 * fibres
    return Image.fromarray(np.clip(v, 0, 255).astype(np.uint8), "L")


def figure(draw, ox, rank):
    """One court figure in a 120 x 146 panel: robe, face, hair and the rank's headwear."""
    skin, ink, gold = (238, 206, 170, 255), (40, 32, 30, 255), (214, 170, 60, 255)
    robes = [(60, 90, 160, 255), (150, 40, 60, 255), (90, 50, 120, 255)]
    cx = ox + 60
    draw.polygon([(cx - 46, 146), (cx - 34, 80), (cx + 34, 80), (cx + 46, 146)], fill=robes[rank], outline=ink)
    draw.polygon([(cx - 10, 80), (cx, 112), (cx + 10, 80)], fill=(245, 240, 225, 255), outline=ink)
    draw.ellipse([cx - 20, 34, cx + 20, 78], fill=skin, outline=ink)
    draw.ellipse([cx - 10, 50, cx - 5, 55], fill=ink)
    draw.ellipse([cx + 5, 50, cx + 10, 55], fill=ink)
    draw.arc([cx - 8, 58, cx + 8, 70], 20, 160, fill=ink, width=2)
    if rank == 0:  # jack: a flat cap with a feather
        draw.rectangle([cx - 24, 26, cx + 24, 38], fill=robes[0], outline=ink)
        draw.polygon([(cx + 18, 28), (cx + 40, 4), (cx + 26, 30)], fill=gold, outline=ink)
    elif rank == 1:  # queen: long hair and a small crown
        draw.polygon([(cx - 22, 44), (cx - 28, 92), (cx - 16, 88)], fill=(120, 70, 30, 255), outline=ink)
        draw.polygon([(cx + 22, 44), (cx + 28, 92), (cx + 16, 88)], fill=(120, 70, 30, 255), outline=ink)
        draw.polygon([(cx - 18, 36), (cx - 18, 18), (cx - 9, 28), (cx, 14), (cx + 9, 28), (cx + 18, 18),
                      (cx + 18, 36)], fill=gold, outline=ink)
    else:  # king: a beard and a tall crown
        draw.polygon([(cx - 16, 66), (cx, 94), (cx + 16, 66)], fill=(200, 200, 200, 255), outline=ink)
        draw.polygon([(cx - 22, 38), (cx - 22, 10), (cx - 11, 24), (cx, 4), (cx + 11, 24), (cx + 22, 10),
                      (cx + 22, 38)], fill=gold, outline=ink)
        draw.ellipse([cx - 3, 24, cx + 3, 30], fill=(180, 30, 40, 255))


def court():
    img = Image.new("RGBA", (360, 146), (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    for rank in range(3):
        figure(draw, rank * 120, rank)
    return img.quantize(colors=32, method=Image.Quantize.FASTOCTREE)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    court().save(os.path.join(out, "court_portraits.png"), optimize=True)
    maple().save(os.path.join(out, "maple_grain.jpg"), quality=80, optimize=False, progressive=False)
    baize().save(os.path.join(out, "baize.jpg"), quality=80, optimize=False, progressive=False)


if __name__ == "__main__":
    main()
