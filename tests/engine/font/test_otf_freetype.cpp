// The OpenType reader against FreeType on the committed test fonts: glyph indices of every code
// point, advances, and every glyph's outline.
#include "font_test_util.h"

// Opens each face of the committed fonts with both the OpenType reader and FreeType and compares
// the results. The test hands each face to font_compare_face, which checks the glyph index of
// every code point, then the advance and outline of each glyph, and returns the worst coordinate
// distance for printing. test_glyf_scaled_composite picks the tolerance for a glyph. One FreeType
// library serves the whole suite.
struct FontFtCase {
  const char* name;
  u32 face_index;
};

class FontFreeType : public ::testing::Test {
 protected:
  static FT_Library library;
  static void SetUpTestSuite() { ASSERT_EQ(FT_Init_FreeType(&library), 0); }
  static void TearDownTestSuite() { FT_Done_FreeType(library); }
};
FT_Library FontFreeType::library = nullptr;

// A glyf composite with a scale or 2x2 component anywhere in its tree.
static bool test_glyf_scaled_composite(const OtfFace* face, u32 glyph, u32 depth = 0) {
  // Reads the raw glyf record and recurses into its components; the depth limit ends the recursion
  // for a composite that contains itself.
  if (face->outline_format != OTF_OUTLINE_GLYF || depth > 8) return false;
  u64 e = face->long_loca ? 4 : 2;
  // The extent of a glyph takes loca entries glyph and glyph + 1, so glyph 3 with 2-byte entries
  // needs 10 bytes.
  if ((glyph + 2) * e > face->loca.size) return false;
  u64 a = face->long_loca ? otf_u32(face->loca.data + 4 * glyph) : 2u * otf_u16(face->loca.data + 2 * glyph);
  u64 b = face->long_loca ? otf_u32(face->loca.data + 4 * glyph + 4) : 2u * otf_u16(face->loca.data + 2 * glyph + 2);
  // Equal offsets mean an empty glyph, fewer than 10 bytes cannot hold the header, and a contour
  // count of zero or more marks a simple glyph.
  if (a >= b || b > face->glyf.size || b - a < 10 || otf_i16(face->glyf.data + a) >= 0) return false;
  const u8* s = face->glyf.data + a;
  u64 pos = 10, n = b - a;
  while (pos + 4 <= n) {
    u16 flags = otf_u16(s + pos), child = otf_u16(s + pos + 2);
    // 0xC8 joins the flags for one scale (0x08), separate x and y scales (0x40) and a 2x2 matrix
    // (0x80). Returning here leaves the step below no transform bytes to skip.
    if (flags & 0xC8) return true;
    if (test_glyf_scaled_composite(face, child, depth + 1)) return true;
    pos += 4 + ((flags & 1) ? 4 : 2);
    if (!(flags & 0x20)) break;
  }
  return false;
}

// Compares one face; returns the largest coordinate difference of all outlines.
static f64 font_compare_face(FT_Library lib, const std::vector<u8>& bytes, u32 face_index, u32* glyphs_out) {
  FontTestArena arena;
  OtfFace face;
  EXPECT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), face_index, arena.get()));
  FT_Face ft;
  // FreeType reads a memory face in place, so bytes must outlive ft.
  EXPECT_EQ(FT_New_Memory_Face(lib, bytes.data(), (FT_Long)bytes.size(), face_index, &ft), 0);
  EXPECT_EQ((u32)ft->num_glyphs, face.glyph_count);
  // Every code point.
  u32 mismatches = 0;
  for (u32 cp = 0; cp <= 0x10FFFF; cp++) {
    u32 ours = otf_glyph_index(&face, cp);
    u32 theirs = FT_Get_Char_Index(ft, cp);
    // The counter moves only when the indices differ: all mismatches are counted, the first five
    // reported.
    if (ours != theirs && mismatches++ < 5) ADD_FAILURE() << "code point " << std::hex << cp << ": " << ours << " vs " << theirs;
  }
  EXPECT_EQ(mismatches, 0u);
  f64 worst = 0;
  u32 outline_mismatches = 0;
  for (u32 g = 0; g < face.glyph_count; g++) {
    FT_Fixed adv = 0;
    EXPECT_EQ(FT_Get_Advance(ft, g, FT_LOAD_NO_SCALE, &adv), 0);
    EXPECT_EQ(otf_glyph_advance(&face, (i32)g), (i32)adv) << "glyph " << g;
    TestOutline ours, theirs;
    bool a = test_our_outline(&face, g, &ours, arena.get());
    bool b = test_ft_outline(ft, g, &theirs);
    if (a && ours.empty()) a = false;
    if (a != b) {
      if (outline_mismatches++ < 5) ADD_FAILURE() << "glyph " << g << ": ours " << a << " FreeType " << b;
      arena.reset();
      continue;
    }
    if (a) {
      // FreeType keeps integer font units: implied on-curve midpoints are truncated (0.5) and
      // transformed composite points rounded before that (1.0 in all).
      f64 tolerance = test_glyf_scaled_composite(&face, g) ? 1.0 : 0.5;
      f64 d = test_outline_distance(ours, theirs);
      if (d > tolerance + 1e-3 && outline_mismatches++ < 5)
        ADD_FAILURE() << "glyph " << g << " differs by " << d << " (" << ours.size() << " vs " << theirs.size() << " contours)";
      // Distances of 1e299 and up are kept out of the printed maximum.
      if (d < 1e299) worst = fmax(worst, d);
    }
    arena.reset();
  }
  EXPECT_EQ(outline_mismatches, 0u);
  FT_Done_Face(ft);
  *glyphs_out = face.glyph_count;
  return worst;
}

TEST_F(FontFreeType, CommittedFontsMatchGlyphIndicesAdvancesAndOutlines) {
  for (const FontTestFile& f : FONT_TEST_FILES) {
    std::vector<u8> bytes = font_read_file(font_test_path(f.name));
    ASSERT_FALSE(bytes.empty()) << f.name;
    for (u32 i = 0; i < f.faces; i++) {
      SCOPED_TRACE(std::string(f.name) + " face " + std::to_string(i));
      FontTestArena arena;
      OtfFace face;
      // Stops the test on a face that does not open, before font_compare_face, whose EXPECT checks
      // would carry on with it.
      ASSERT_TRUE(otf_face_init(&face, bytes.data(), bytes.size(), i, arena.get()));
      EXPECT_EQ(face.outline_format, f.format);
      u32 glyphs = 0;
      f64 worst = font_compare_face(library, bytes, i, &glyphs);
      printf("  %s face %u: %u glyphs, largest coordinate difference %.4f font units\n", f.name, i, glyphs, worst);
    }
  }
}
