#!/usr/bin/python3
"""Makes the test fonts of this folder from fonts Debian ships, with python3-fonttools.

Sources (Debian 12 packages): fonts-dejavu-core, fonts-liberation2, fonts-cantarell, fonts-inter,
fonts-wqy-microhei, and fonts-noto-cjk (only for the CJK subset; fetch it with
`apt-get download fonts-noto-cjk` and unpack it with `dpkg-deb -x`, then pass the folder that holds
NotoSansCJK-Regular.ttc as the first argument). The licences are in LICENSES.txt.

Run: /usr/bin/python3 tests/data/fonts/make_test_fonts.py /tmp/noto/usr/share/fonts/opentype/noto
"""
import os
import sys

from fontTools import subset
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.ttLib import TTCollection, TTFont, newTable

HERE = os.path.dirname(os.path.abspath(__file__))
LATIN = list(range(0x20, 0x250)) + [0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x20AC, 0xFB01, 0xFB02]


def subset_font(src, dst, unicodes, index=0, keep_hinting=False):
    opts = subset.Options()
    opts.layout_features = ["*"]
    opts.legacy_kern = True
    opts.notdef_outline = True
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    opts.hinting = keep_hinting
    opts.font_number = index
    font = subset.load_font(src, opts)
    s = subset.Subsetter(opts)
    s.populate(unicodes=unicodes)
    s.subset(font)
    if dst:
        font.save(dst)
    return font


def cjk_unicodes():
    codes = list(range(0x20, 0x7F))
    codes += list(range(0x3041, 0x3097))  # hiragana
    codes += list(range(0x30A1, 0x30FB))  # katakana
    codes += list(range(0x4E00, 0x4E00 + 160))  # ideographs
    codes += [0x65E5, 0x672C, 0x8A9E, 0x6587, 0x5B57, 0x9F8D, 0x9B31]
    codes += list(range(0xAC00, 0xAC00 + 40))  # hangul
    codes += list(range(0x3105, 0x3115))  # bopomofo
    codes += list(range(0xFF01, 0xFF5E))  # full width forms
    codes += list(range(0xFF61, 0xFF9F))  # half width kana
    codes += [0x2460, 0x2461, 0x2776, 0x3000, 0x3001, 0x3002]
    return codes


def strip_for_cff2(top):
    """Drops what CFF2 charstrings may not hold: widths, endchar and return."""
    from fontTools.misc.psCharStrings import T2WidthExtractor
    fds = top.FDArray if hasattr(top, "FDArray") else None
    subr_sets = [top.GlobalSubrs]
    if fds is not None:
        subr_sets += [fd.Private.Subrs for fd in fds if hasattr(fd.Private, "Subrs")]
    elif hasattr(top.Private, "Subrs"):
        subr_sets.append(top.Private.Subrs)
    for name in top.CharStrings.keys():
        cs, fd_index = top.CharStrings.getItemAndSelector(name)
        private = fds[fd_index].Private if fds is not None else top.Private
        cs.decompile()
        ext = T2WidthExtractor(getattr(private, "Subrs", []), top.GlobalSubrs, private.nominalWidthX, private.defaultWidthX)
        ext.execute(cs)
        if ext.gotWidth and ext.width != private.defaultWidthX:
            assert not isinstance(cs.program[0], str), name
            del cs.program[0]
        if cs.program and cs.program[-1] == "endchar":
            del cs.program[-1]
    if fds is not None:
        # The Font DICT keys CFF2 does not know (fontTools' conversion trips over them).
        for fd in fds:
            fd.setCFF2(True)
            for key in list(fd.rawDict.keys()):
                if key not in fd.order:
                    del fd.rawDict[key]
                    if hasattr(fd, key):
                        delattr(fd, key)
    for subrs in subr_sets:
        for i in range(len(subrs)):
            sub = subrs[i]
            sub.decompile()
            while sub.program and sub.program[-1] in ("return", "endchar"):
                del sub.program[-1]


def variable_cff2(path, with_fvar=True):
    """A small CFF2 font with one weight axis: blends in every glyph, one glyph under vsindex 1."""
    fb = FontBuilder(1000, isTTF=False)
    glyphs = [".notdef", "space", "A", "B", "O"]
    fb.setupGlyphOrder(glyphs)
    fb.setupCharacterMap({0x20: "space", 0x41: "A", 0x42: "B", 0x4F: "O"})
    # Each program: default value followed by one delta per region, then the blend count.
    progs = {
        ".notdef": [100, 0, "rmoveto", 500, 0, 0, 700, -500, 0, "rlineto"],
        "space": [],
        "A": [50, 10, 1, "blend", 0, "rmoveto", 300, 700, 20, 30, 2, "blend", "rlineto",
              300, -700, -20, -30, 2, "blend", "rlineto", -150, 0, 1, "blend", 50, "hlineto"],
        "B": [1, "vsindex", 80, 5, -3, 1, "blend", 0, "rmoveto", 400, 30, 10, 1, "blend", "hlineto",
              100, 0, 100, 100, 0, 100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 6, "blend", "rrcurveto",
              -200, 0, -200, 0, -200, -100, 0, -100, "rlinecurve"],
        "O": [300, 0, "rmoveto", 150, 0, 100, 150, 0, 200, 20, 10, 5, 10, 20, 30, 6, "blend", "rrcurveto",
              0, 200, -100, 150, -150, 0, "rrcurveto", -150, 0, -100, -150, 0, -200, "rrcurveto",
              0, -200, 100, -150, 150, 0, "rrcurveto"],
    }
    charstrings = {}
    for name in glyphs:
        charstrings[name] = T2CharString(program=progs[name])
    fb.setupNameTable({"familyName": "QxVarTest", "styleName": "Regular"})
    fb.setupCFF2(charstrings, regions=None)
    # Without fvar the table is removed at the end: the region list keeps its own axis.
    fb.setupFvar([("wght", 100, 400, 900, "Weight")], [])
    # Region list: two regions on the weight axis for item variation data 0, one for data 1.
    from fontTools.varLib.builder import buildVarRegionList, buildVarData, buildVarStore
    from fontTools.cffLib import VarStoreData
    regions = [{"wght": (0, 1.0, 1.0)}, {"wght": (-1.0, -1.0, 0)}]
    region_list = buildVarRegionList(regions, ["wght"])
    data0 = buildVarData([0], None, optimize=False)
    data1 = buildVarData([0, 1], None, optimize=False)
    store = buildVarStore(region_list, [data0, data1])
    vstore = VarStoreData(otVarStore=store)
    top = fb.font["CFF2"].cff.topDictIndex[0]
    top.VarStore = vstore
    for fd in top.FDArray:
        fd.Private.vstore = vstore
    fb.setupHorizontalMetrics({n: (600, 0) for n in glyphs})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=900, usWinDescent=250)
    fb.setupPost()
    if not with_fvar:
        del fb.font["fvar"]
    fb.save(path)


def main():
    noto_dir = sys.argv[1] if len(sys.argv) > 1 else "/tmp/noto/usr/share/fonts/opentype/noto"
    out = lambda name: os.path.join(HERE, name)
    subset_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", out("DejaVuSans-Latin.ttf"), LATIN)
    subset_font("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", out("LiberationSans-Latin.ttf"), LATIN)
    subset_font("/usr/share/fonts/opentype/inter/Inter-Regular.otf", out("Inter-Latin.otf"), LATIN)
    # Cantarell is small: kept whole.
    TTFont("/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf").save(out("Cantarell-Regular.otf"))

    # Both members of WenQuanYi Micro Hei, subset and collected again.
    wqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
    members = [subset_font(wqy, None, cjk_unicodes(), index=i) for i in range(2)]
    coll = TTCollection()
    coll.fonts = members
    coll.save(out("WenQuanYiMicroHei-Subset.ttc"))

    # A CID-keyed subset of Noto Sans CJK JP: several Font DICTs, FDSelect format 3.
    noto = subset_font(os.path.join(noto_dir, "NotoSansCJK-Regular.ttc"), out("NotoSansCJKjp-Subset.otf"), cjk_unicodes())
    top = noto["CFF "].cff.topDictIndex[0]
    print("noto subset: %d glyphs, %d Font DICTs, FDSelect format %d" % (noto["maxp"].numGlyphs, len(top.FDArray), top.FDSelect.format))

    # CFF2 conversions.
    for src, dst in (("Cantarell-Regular.otf", "Cantarell-CFF2.otf"), ("NotoSansCJKjp-Subset.otf", "NotoSansCJKjp-Subset-CFF2.otf")):
        f = TTFont(out(src))
        f.getGlyphOrder()
        cff = f["CFF "].cff
        top = cff.topDictIndex[0]  # decompiles the Top DICT before the conversion
        strip_for_cff2(top)
        cff.convertCFFToCFF2(f)
        table = newTable("CFF2")
        table.cff = cff
        f["CFF2"] = table
        del f["CFF "]
        f.save(out(dst))
    variable_cff2(out("QxVar-CFF2.otf"), with_fvar=True)
    variable_cff2(out("QxVar-CFF2-NoFvar.otf"), with_fvar=False)
    for name in sorted(os.listdir(HERE)):
        print(name, os.path.getsize(out(name)))


if __name__ == "__main__":
    main()
