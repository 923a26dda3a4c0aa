// Text measurement: the layout's measuring callback, run widths, and the advance walk with the
// same glyph choice as drawing, so measured and drawn widths agree.
#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_text.h"

#include "lib/base/base_utf8.h"

// Text width here is the sum of glyph advances, kerning and letter spacing, gathered in one walk
// over the bytes by ui_text_advance. The layout callback ui_measure_text and the plain
// ui_measure_text_run both resolve a font first and then use that walk; the callback also works
// out height and baseline. ui_text_choose_glyph settles which font supplies a code point, and the
// ignorable test is a plain range check without state.
bool unicode_is_default_ignorable(u32 cp) {
  if (cp < 0x00AD) return false;
  if (cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 || cp == 0x17B5) return true;
  if (cp >= 0x180B && cp <= 0x180F) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0) return true;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return true;
  if (cp >= 0xFFF0 && cp <= 0xFFF8) return true;
  if (cp >= 0x1BCA0 && cp <= 0x1BCA3) return true;
  if (cp >= 0x1D173 && cp <= 0x1D17A) return true;
  return cp >= 0xE0000 && cp <= 0xE0FFF;
}

static bool ui__printable(u32 cp) { return (cp >= 0x20 && cp <= 0x7E) || cp >= 0xA0; }

// The fallback lookup gets out_font to write to, so it is set back to r->font before the
// not-defined glyph is taken from that font. An unprintable code point without a glyph gives null.
const MsdfGlyph* ui_text_choose_glyph(UISystem* ui, const UIResolvedFont* r, u32 cp, UIFont** out_font) {
  *out_font = r->font;
  const MsdfGlyph* g = ui_font_glyph(ui, r->font, cp);
  if (g) return g;
  if (r->face) {
    g = ui_glyph_lookup_fallback(ui, r, cp, out_font);
    if (g) return g;
  }
  *out_font = r->font;
  if (!ui__printable(cp)) return nullptr;
  return ui_font_index_glyph(r->font->index, MSDF_NOTDEF_CODEPOINT);
}

f32 ui_text_advance(UISystem* ui, const UIResolvedFont* r, const char* bytes, u32 length, f32 size, f32 spacing, f32* baseline,
                    f32* below) {
  f32 width = 0;
  const MsdfGlyph* previous = nullptr;
  const UIFont* previous_font = nullptr;
  const UIFont* counted = r->font;
  // The loop has no step of its own: ui_text_next_glyph has to move pos on even when it yields no
  // glyph, or the walk would not end.
  for (u32 pos = 0; pos < length;) {
    UIFont* font = nullptr;
    const MsdfGlyph* g = ui_text_next_glyph(ui, r, bytes, length, &pos, &font);
    if (!g) {
      previous = nullptr;
      continue;
    }
    if (previous && previous_font == font) width += ui_font_kerning(ui, font, previous, g) * size;
    // Spacing follows the last glyph too: three glyphs of advance 0.5 at size 20 with spacing 2
    // give 36 before kerning.
    width += size * g->advance + spacing;
    if (baseline && below && font != counted) {
      f32 b, d;
      ui_font_index_line_metrics(font->index, size, &b, &d);
      if (b > *baseline) *baseline = b;
      if (d > *below) *below = d;
      counted = font;
    }
    previous = g;
    previous_font = font;
  }
  return width;
}

UITextDimensions ui_measure_text(UITextSlice text, UITextConfig* config, void* user_data) {
  UISystem* ui = (UISystem*)user_data;
  if (!config || !ui || ui->tag != UI_SYSTEM_TAG || !ui->fonts) return UITextDimensions{};
  UIResolvedFont r = ui_resolve_font(ui, config->font_id, nullptr);
  if (!r.font) return UITextDimensions{};
  f32 size = config->font_size;
  f32 baseline, below;
  ui_font_index_line_metrics(r.font->index, size, &baseline, &below);
  // Only a line height of zero lets fallback fonts raise the baseline and the depth below it.
  bool metrics = config->line_height == 0;
  u32 length = text.length > 0 ? (u32)text.length : 0;
  f32 width = ui_text_advance(ui, &r, text.chars, length, size, config->letter_spacing, metrics ? &baseline : nullptr,
                              metrics ? &below : nullptr);
  f32 height = baseline + below;
  f32 p = (f32)config->outline_size;
  // An outline of 2 turns a width of 100 into 104 and moves the baseline down by 2.
  if (p > 0) return UITextDimensions{width + 2 * p, height + 2 * p, baseline + p};
  return UITextDimensions{width, height, baseline};
}

u32 ui_text_measure_generation(const UISystem* ui) { return ui && ui->fonts ? ui->fonts->measure_generation : 0; }

f32 ui_measure_text_run(UISystem* ui, u64 font, const char* bytes, u32 length, f32 size, f32 spacing) {
  u16 id = (font >> 32) ? (u16)(font & 0x7fffu) : 0;
  UIResolvedFont r = ui_resolve_font(ui, id, nullptr);
  if (!r.font) return 0;
  return ui_text_advance(ui, &r, bytes, length, size, spacing, nullptr, nullptr);
}
