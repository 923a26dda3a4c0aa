#!/usr/bin/env python3
"""Writes the six faces of the sky cube test fixture with PIL: face_px.png, face_nx.png, face_py.png,
face_ny.png, face_pz.png, face_nz.png (+X, -X, +Y, -Y, +Z, -Z), 16 x 16 RGB. Red rises with the
column (36 + 12 x), green with the row (36 + 12 y) and blue names the face (20 + 40 i), so that a
face drawn flipped, turned or in another face's place shows."""
from PIL import Image

SIZE = 16
for i, name in enumerate(["px", "nx", "py", "ny", "pz", "nz"]):
    img = Image.new("RGB", (SIZE, SIZE))
    img.putdata([(36 + 12 * x, 36 + 12 * y, 20 + 40 * i) for y in range(SIZE) for x in range(SIZE)])
    img.save(f"face_{name}.png", optimize=True)
