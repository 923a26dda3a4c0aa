#!/usr/bin/python3
"""Reference answers for the font tests, read with fontTools: the line metrics by the engine's
rules from hhea and OS/2, and the best Unicode cmap's code points that map to a glyph other than 0.

Usage: font_reference.py FONT FACE_INDEX
Prints "metrics ASC DESC GAP" and then "codepoints N" followed by N hexadecimal code points.
"""
import sys

from fontTools.ttLib import TTFont


def main():
    font = TTFont(sys.argv[1], fontNumber=int(sys.argv[2]), lazy=True)
    hhea = font["hhea"]
    asc, desc, gap = hhea.ascent, hhea.descent, hhea.lineGap
    metrics = (asc, desc, max(gap, 0))
    if "OS/2" in font and len(font.reader["OS/2"]) >= 78:
        os2 = font["OS/2"]
        if (os2.fsSelection & 0x80) and os2.sTypoDescender < os2.sTypoAscender:
            metrics = (os2.sTypoAscender, os2.sTypoDescender, max(os2.sTypoLineGap, 0))
        elif os2.usWinAscent + os2.usWinDescent != 0:
            metrics = (os2.usWinAscent, -os2.usWinDescent, max(0, (asc - desc + gap) - (os2.usWinAscent + os2.usWinDescent)))
    print("metrics %d %d %d" % metrics)
    order = {name: i for i, name in enumerate(font.getGlyphOrder())}
    best = font.getBestCmap() or {}
    codes = sorted(c for c, name in best.items() if order.get(name, 0) != 0 and not 0xD800 <= c <= 0xDFFF)
    print("codepoints %d" % len(codes))
    print(" ".join("%x" % c for c in codes))


if __name__ == "__main__":
    main()
