"""The textured decal test's outside half.

  decal_bc7.py DIR   writes a 16 x 16 BC7 decal texture (sRGB, its full chain of five mips) as the
                     texture cook leaves it: DIR/cooked/t/decal.qxa (a TextureBlobAsset naming
                     "/t/decal", TEX_FORMAT_BC7) and DIR/cooked/t/decal_bc7.ktx.zst. Every block is
                     a mode 6 block whose texels all take its first endpoint (index 0): the top mip
                     holds sixteen blocks of distinct bright colours, the smaller mips dark grey (a
                     wrong mip shows). DIR/decal_texels.bin holds the top mip's 16 x 16 RGBA texels
                     as Pillow decodes the same blocks (from a DDS file with the DX10 header).
                     Beside it three linear textures of one texel value everywhere, cooked the same
                     way: "/t/orm" (occlusion, roughness and metalness all 1), "/t/tilt" and
                     "/t/tilt_back" (normal maps tilted by 0.6 toward the texture's +u and -u).
"""
import io
import os
import struct
import sys

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rendering"))
from test_renderer_texture_model import TEX_FORMAT_BC7, put, texture_blob  # noqa: E402

SIZE = 16


def mode6_block(rgba0, rgba1):
    """A mode 6 block: endpoints of 7 bits plus a shared low bit each, all indices 0."""
    bits, at = 0, 0

    def push(value, count):
        nonlocal bits, at
        bits |= (value & ((1 << count) - 1)) << at
        at += count

    push(1 << 6, 7)  # mode 6
    for c in range(4):
        push(rgba0[c] >> 1, 7)
        push(rgba1[c] >> 1, 7)
    push(rgba0[3] & 1, 1)  # P0: the low bit of every channel of endpoint 0 (alpha's keeps it opaque)
    push(rgba1[3] & 1, 1)
    push(0, 63)
    assert at == 128
    return bits.to_bytes(16, "little")


def top_colour(bx, by):
    k = bx + 4 * by
    return (128 + (k * 37) % 120, 255 - (k * 53) % 110, 130 + (k * 71) % 125, 255)


def main():
    root = sys.argv[1]
    levels = []
    top = b"".join(mode6_block(top_colour(bx, by), (0, 0, 0, 255)) for by in range(4) for bx in range(4))
    levels.append(top)
    for size in (8, 4, 2, 1):
        blocks = max(1, size // 4) ** 2
        levels.append(mode6_block((40, 40, 40, 255), (0, 0, 0, 255)) * blocks)
    # KTX 1.1: BC7 sRGB (GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM), RGBA base format, five levels.
    ktx = b"\xabKTX 11\xbb\r\n\x1a\n" + struct.pack("<13I", 0x04030201, 0, 1, 0, 0x8E8D, 0x1908, SIZE, SIZE, 0, 0, 1,
                                                    len(levels), 0)
    for level in levels:
        ktx += struct.pack("<I", len(level)) + level
    put(root, "cooked/t/decal.qxa", texture_blob("/t/decal", TEX_FORMAT_BC7, SIZE, SIZE, 1), False)
    put(root, "cooked/t/decal_bc7.ktx", ktx, True)
    # Pillow's decoding of the top mip (DDS with a DX10 header, DXGI_FORMAT_BC7_UNORM_SRGB).
    header = struct.pack("<4s7I44s", b"DDS ", 124, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, SIZE, SIZE, len(top), 0, 1,
                         b"\0" * 44)
    header += struct.pack("<2I4s5I", 32, 0x4, b"DX10", 0, 0, 0, 0, 0)
    header += struct.pack("<5I", 0x1000, 0, 0, 0, 0)
    header += struct.pack("<5I", 99, 3, 0, 1, 0)
    image = Image.open(io.BytesIO(header + top)).convert("RGBA")
    assert image.size == (SIZE, SIZE)
    with open(os.path.join(root, "decal_texels.bin"), "wb") as f:
        f.write(image.tobytes())
    for name, rgba in (("orm", (255, 255, 255, 255)), ("tilt", (204, 128, 255, 255)), ("tilt_back", (52, 128, 255, 255))):
        block = mode6_block(rgba, rgba)
        data = b"\xabKTX 11\xbb\r\n\x1a\n" + struct.pack("<13I", 0x04030201, 0, 1, 0, 0x8E8C, 0x1908, SIZE, SIZE, 0, 0, 1,
                                                            5, 0)
        for size in (16, 8, 4, 2, 1):
            level = block * max(1, size // 4) ** 2
            data += struct.pack("<I", len(level)) + level
        put(root, "cooked/t/%s.qxa" % name, texture_blob("/t/" + name, TEX_FORMAT_BC7, SIZE, SIZE, 0), False)
        put(root, "cooked/t/%s_bc7.ktx" % name, data, True)


if __name__ == "__main__":
    main()
