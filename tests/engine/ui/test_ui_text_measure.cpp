// Text measurement: widths against HarfBuzz's shaping of the same font file (kerning on,
// ligatures and contextual forms off, letter spacing after every glyph), and the measuring rules
// (ignorable characters, tabs, the placeholder, fallback line metrics, outline, empty text).
#include <gtest/gtest.h>
#include <hb.h>
#include <math.h>

#include "engine/ui/ui_font_test_util.h"

namespace {

const char* const kCorpus[] = {
    "The quick brown fox jumps over the lazy dog.",
    "AVATAR Wave Toyota LTA yo, P. F. Kerning: AV AW Ty Yo Te",
    "0123456789 +-*/ = 3.14159; 2,718 (42) [7] {9} 100%",
    "\"Quotes,\" she said; 'apostrophes' -- dashes -- and ellipses... ?!",
    "Café naïve résumé Ångström ßüñç Łódź Český",
    "Ελληνικά: αβγδ Ωμέγα",
    "Русский язык: Жук Щи",
    "Mixed: Hello Мир Κόσμο 12:34",
};

const char* const kFamilies[] = {"DejaVu Sans", "Liberation Sans", "Cantarell", "Inter"};

struct HbFont {
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  u32 upem = 0;
  explicit HbFont(const UIFontRuntime* rt) {
    blob = hb_blob_create((const char*)rt->bytes, rt->size, HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    face = hb_face_create(blob, rt->os_font ? rt->os_font->face_index : 0);
    font = hb_font_create(face);
    upem = hb_face_get_upem(face);
    hb_font_set_scale(font, (int)upem, (int)upem);
  }
  ~HbFont() {
    hb_font_destroy(font);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
  }
  // Advance sum in font units and the glyph count; false when a character has no glyph.
  bool shape(const char* text, i64* units, u32* glyphs) const {
    hb_feature_t features[3];
    hb_feature_from_string("-liga", -1, &features[0]);
    hb_feature_from_string("-clig", -1, &features[1]);
    hb_feature_from_string("-calt", -1, &features[2]);
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, text, -1, 0, -1);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, features, 3);
    u32 count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    bool all = true;
    *units = 0;
    for (u32 i = 0; i < count; i++) {
      all = all && info[i].codepoint != 0;
      *units += pos[i].x_advance;
    }
    *glyphs = count;
    hb_buffer_destroy(buf);
    return all;
  }
};

TEST(UITextMeasure, WidthsEqualHarfBuzzAdvancesWithKerning) {
  UISystem* ui = ui_font_test_system();
  const f32 sizes[] = {11, 13, 16, 24, 32, 48};
  const f32 spacings[] = {0, 1.5f};
  for (const char* family : kFamilies) {
    SCOPED_TRACE(family);
    u64 font = ui_font_test_family_font(ui, family);
    ASSERT_NE(font, 0u) << family << " is not installed";
    const UIFont* f = ui_font_get(ui, font);
    ASSERT_TRUE(f->runtime);
    HbFont hb(f->runtime);
    u32 compared = 0;
    for (const char* line : kCorpus) {
      i64 units;
      u32 glyphs;
      if (!hb.shape(line, &units, &glyphs)) continue;  // one font only: lines the face cannot show are left out
      for (f32 size : sizes)
        for (f32 spacing : spacings) {
          UITextConfig c = ui_font_test_config(font, size);
          c.letter_spacing = spacing;
          c.line_height = 20;  // no fallback metrics
          UITextDimensions d = ui_font_test_measure(ui, c, line);
          f64 want = (f64)units * size / hb.upem + spacing * glyphs;
          EXPECT_NEAR(d.width, want, 1.0 / 64) << line << " at " << size << " spacing " << spacing;
          compared++;
        }
    }
    EXPECT_GE(compared, 48u);
  }
}

TEST(UITextMeasure, IgnorablesTabsPlaceholderOutlineAndEmptyText) {
  UISystem* ui = ui_font_test_system();
  u64 font = ui_font_test_family_font(ui, "DejaVu Sans");
  ASSERT_NE(font, 0u);
  UITextConfig c = ui_font_test_config(font, 32);
  c.line_height = 40;
  const UIFont* f = ui_font_get(ui, font);
  const MsdfGlyph* a = ui_font_index_glyph(f->index, 'A');
  const MsdfGlyph* v = ui_font_index_glyph(f->index, 'V');
  ASSERT_TRUE(a && v);
  f32 kern = ui_font_index_kerning(f->index, a, v);
  ASSERT_NE(kern, 0.0f);
  f32 plain = 32 * (a->advance + v->advance);
  struct Case {
    const char* text;
    f32 want;
  } cases[] = {
      {"AV", plain + 32 * kern},
      {"A\xc2\xad" "V", plain},      // soft hyphen: nothing, and no kerning across it
      {"A\xe2\x80\x8d" "V", plain},  // zero-width joiner
      {"A\tV", plain},               // a tab has no glyph and adds nothing
      {"A\xe2\x80" "V", plain},      // a cut sequence adds nothing and breaks the pair
  };
  for (const Case& k : cases) EXPECT_NEAR(ui_font_test_measure(ui, c, k.text).width, k.want, 1e-3) << k.text;

  // Spacing after every glyph, the last one included.
  c.letter_spacing = 2;
  EXPECT_NEAR(ui_font_test_measure(ui, c, "AV").width, plain + 32 * kern + 4, 1e-3);
  c.letter_spacing = 0;

  // Empty text: one line of the font.
  f32 baseline, below;
  ui_font_index_line_metrics(f->index, 32, &baseline, &below);
  UITextDimensions empty = ui_font_test_measure(ui, c, "");
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, baseline + below);
  EXPECT_EQ(empty.ascent, baseline);

  // An outline of 4 makes room on every side.
  UITextDimensions bare = ui_font_test_measure(ui, c, "Outline");
  c.outline_size = 4;
  UITextDimensions outlined = ui_font_test_measure(ui, c, "Outline");
  EXPECT_FLOAT_EQ(outlined.width, bare.width + 8);
  EXPECT_FLOAT_EQ(outlined.height, bare.height + 8);
  EXPECT_FLOAT_EQ(outlined.ascent, bare.ascent + 4);
  c.outline_size = 0;

  // A printable character in no font takes the placeholder's advance (asked of the platform once).
  const MsdfGlyph* notdef = ui_font_index_glyph(f->index, MSDF_NOTDEF_CODEPOINT);
  ASSERT_TRUE(notdef);
  EXPECT_NEAR(ui_font_test_measure(ui, c, "\xf3\xbf\xbf\xbd").width, 32 * notdef->advance, 1e-3);  // U+FFFFD
  UIFontStats stats;
  ui_font_stats(ui, &stats);
  u32 asked = stats.platform_queries;
  EXPECT_NEAR(ui_font_test_measure(ui, c, "\xf3\xbf\xbf\xbd").width, 32 * notdef->advance, 1e-3);
  ui_font_stats(ui, &stats);
  EXPECT_EQ(stats.platform_queries, asked);
}

TEST(UITextMeasure, FallbackAscentCountsOnlyWithoutALineHeight) {
  UISystem* ui = ui_font_test_system();
  u64 font = ui_font_test_family_font(ui, "Liberation Sans");
  ASSERT_NE(font, 0u);
  UITextConfig c = ui_font_test_config(font, 48);
  UITextDimensions latin = ui_font_test_measure(ui, c, "Smile");
  // Liberation Sans has no U+1F600: the face the platform finds for it has a line of its own.
  UITextDimensions emoji = ui_font_test_measure(ui, c, "Smile \xf0\x9f\x98\x80");
  UIResolvedFont r = ui_resolve_font(ui, c.font_id, nullptr);
  UIFont* other = nullptr;
  const MsdfGlyph* g = ui_glyph_lookup_fallback(ui, &r, 0x1F600, &other);
  ASSERT_TRUE(g && other && other != r.font);
  f32 b0, d0, b1, d1;
  ui_font_index_line_metrics(r.font->index, 48, &b0, &d0);
  ui_font_index_line_metrics(other->index, 48, &b1, &d1);
  EXPECT_EQ(emoji.ascent, b0 > b1 ? b0 : b1);
  EXPECT_EQ(emoji.height, (b0 > b1 ? b0 : b1) + (d0 > d1 ? d0 : d1));
  EXPECT_GT(emoji.height, latin.height);
  EXPECT_NEAR(emoji.width - ui_font_test_measure(ui, c, "Smile ").width, 48 * g->advance, 1e-3);
  c.line_height = 60;
  UITextDimensions fixed = ui_font_test_measure(ui, c, "Smile \xf0\x9f\x98\x80");
  EXPECT_EQ(fixed.height, latin.height);
  EXPECT_EQ(fixed.ascent, latin.ascent);
}

TEST(UITextMeasure, RunWidthAndUnresolvedFonts) {
  UISystem* ui = ui_font_test_system();
  u64 font = ui_font_test_family_font(ui, "Liberation Sans");
  ASSERT_NE(font, 0u);
  UITextConfig c = ui_font_test_config(font, 18);
  c.letter_spacing = 0.5f;
  EXPECT_FLOAT_EQ(ui_measure_text_run(ui, font, "Table", 5, 18, 0.5f), ui_font_test_measure(ui, c, "Table").width);
  // No configuration, or a font slot that holds nothing: zero size.
  UITextDimensions none = ui_measure_text(UITextSlice{5, "Table", "Table"}, nullptr, ui);
  EXPECT_EQ(none.width, 0);
  c.font_id = 700;
  none = ui_font_test_measure(ui, c, "Table");
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
}

TEST(UITextMeasure, DefaultIgnorableSet) {
  const u32 yes[] = {0xAD, 0x34F, 0x61C, 0x115F, 0x1160, 0x17B4, 0x17B5, 0x180B, 0x180F, 0x200B, 0x200F, 0x202A, 0x202E,
                     0x2060, 0x206F, 0x3164, 0xFE00, 0xFE0F, 0xFEFF, 0xFFA0, 0xFFF0, 0xFFF8, 0x1BCA0, 0x1BCA3, 0x1D173,
                     0x1D17A, 0xE0000, 0xE0FFF};
  const u32 no[] = {0x20, 0x41, 0xAC, 0xAE, 0x34E, 0x180A, 0x1810, 0x200A, 0x2010, 0x2029, 0x202F, 0x205F, 0x2070,
                    0xFDFF, 0xFE10, 0xFFF9, 0x1BCA4, 0x1D172, 0x1D17B, 0xDFFFF, 0xE1000};
  for (u32 cp : yes) EXPECT_TRUE(unicode_is_default_ignorable(cp)) << std::hex << cp;
  for (u32 cp : no) EXPECT_FALSE(unicode_is_default_ignorable(cp)) << std::hex << cp;
}

}  // namespace
