// Every font fontconfig lists opens, and all its outlines, glyph indices and advances equal
// FreeType's. The fonts are whatever the machine has installed; the committed fonts carry the
// assertions of the other tests.
#include <map>

#include "font_test_util.h"

// xMin of the glyph's header minus its hmtx left side bearing (0 for other outline formats).
static f64 test_glyf_lsb_shift(const OtfFace* face, u32 glyph) {
  if (face->outline_format != OTF_OUTLINE_GLYF || !face->has_hmtx) return 0;
  u64 e = face->long_loca ? 4 : 2;
  if ((glyph + 2) * e > face->loca.size) return 0;
  u64 a = face->long_loca ? otf_u32(face->loca.data + 4 * glyph) : 2u * otf_u16(face->loca.data + 2 * glyph);
  u64 b = face->long_loca ? otf_u32(face->loca.data + 4 * glyph + 4) : 2u * otf_u16(face->loca.data + 2 * glyph + 2);
  if (a >= b || b > face->glyf.size || b - a < 10) return 0;
  i32 x_min = otf_i16(face->glyf.data + a + 2);
  i32 lsb;
  if (glyph < face->number_of_hmetrics) {
    lsb = otf_i16(face->hmtx_metrics.data + 4 * glyph + 2);
  } else {
    // The side bearings past the long metrics follow them in hmtx.
    const u8* extra = face->hmtx_metrics.data + face->hmtx_metrics.size;
    u64 k = glyph - face->number_of_hmetrics;
    lsb = otf_i16(extra + 2 * k);
  }
  return (f64)(x_min - lsb);
}

TEST(FontSystem, EveryInstalledFontMatchesFreeType) {
  FILE* p = popen("fc-list --format '%{file}\\n' 2>/dev/null | sort -u", "r");
  ASSERT_TRUE(p);
  std::vector<std::string> files;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.size() > 4 && (s.ends_with(".ttf") || s.ends_with(".otf") || s.ends_with(".ttc") || s.ends_with(".otc"))) files.push_back(s);
  }
  pclose(p);
  if (files.empty()) GTEST_SKIP() << "fontconfig lists no fonts";
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  u32 faces = 0, glyphs = 0, moved = 0;
  for (const std::string& path : files) {
    std::vector<u8> bytes = font_read_file(path);
    ASSERT_FALSE(bytes.empty()) << path;
    FT_Face probe;
    ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), (FT_Long)bytes.size(), -1, &probe), 0) << path;
    u32 count = (u32)probe->num_faces;
    FT_Done_Face(probe);
    for (u32 i = 0; i < count; i++) {
      SCOPED_TRACE(path + " face " + std::to_string(i));
      FontTestArena arena;
      OtfFace face;
      u32 dir;
      ASSERT_TRUE(otf_face_offset(bytes.data(), bytes.size(), i, &dir));
      ASSERT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), i, arena.get()));
      ASSERT_TRUE(face.has_cmap);
      ASSERT_NE(face.outline_format, (u32)OTF_OUTLINE_NONE);
      FT_Face ft;
      ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), (FT_Long)bytes.size(), i, &ft), 0);
      u32 bad = 0;
      for (u32 cp = 0; cp <= 0x10FFFF; cp++)
        if (otf_glyph_index(&face, cp) != FT_Get_Char_Index(ft, cp) && bad++ < 3) ADD_FAILURE() << "code point " << cp;
      for (u32 g = 0; g < face.glyph_count; g++) {
        FT_Fixed adv = 0;
        FT_Get_Advance(ft, g, FT_LOAD_NO_SCALE, &adv);
        if (otf_glyph_advance(&face, (i32)g) != (i32)adv && bad++ < 3) ADD_FAILURE() << "advance of glyph " << g;
        TestOutline ours, theirs;
        bool a = test_our_outline(&face, g, &ours, arena.get()) && !ours.empty();
        bool b = test_ft_outline(ft, g, &theirs);
        // FreeType moves a glyf glyph whose box xMin differs from its hmtx side bearing so that
        // the two agree (its phantom points); the reader keeps the coordinates of the file.
        f64 shift = test_glyf_lsb_shift(&face, g);
        for (auto& c : theirs)
          for (auto& sg : c)
            for (u32 k = 0; k <= sg.kind; k++) sg.p[k][0] += shift;
        // Composite points are rounded by FreeType before implied midpoints are truncated.
        f64 d = a && b ? test_outline_distance(ours, theirs) : 0;
        if (a && b && d > 1.0 + 1e-3 && face.outline_format == OTF_OUTLINE_GLYF) {
          // A composite takes FreeType's phantom points of a USE_MY_METRICS component: the same
          // outline moved by a whole number of units.
          f64 lo_a = 1e300, lo_b = 1e300;
          for (auto& c : ours)
            for (auto& sg : c) lo_a = fmin(lo_a, sg.p[0][0]);
          for (auto& c : theirs)
            for (auto& sg : c) lo_b = fmin(lo_b, sg.p[0][0]);
          f64 dx = round(lo_b - lo_a);
          for (auto& c : theirs)
            for (auto& sg : c)
              for (u32 k = 0; k <= sg.kind; k++) sg.p[k][0] -= dx;
          d = test_outline_distance(ours, theirs);
          moved++;
        }
        if (a != b || d > 1.0 + 1e-3) {
          if (bad++ < 3) ADD_FAILURE() << "outline of glyph " << g;
        }
        arena.reset();
      }
      EXPECT_EQ(bad, 0u);
      glyphs += face.glyph_count;
      faces++;
      FT_Done_Face(ft);
    }
  }
  FT_Done_FreeType(lib);
  printf("  %zu files, %u faces, %u glyphs compared (%u placed by FreeType's phantom points)\n", files.size(), faces, glyphs,
         moved);
}
