// Text of the UI: measurement (the layout's callback, the text field's run widths and the advance
// walk that glyph staging shares) and glyph staging and drawing (MSDF glyph instances grouped by
// page texture and drawn as shadow layers, outline and fill).
#pragma once

#include "engine/ui/ui_font.h"
#include "lib/base/base_utf8.h"

// ---- Measurement -------------------------------------------------------------------------------

// The Unicode Default_Ignorable_Code_Point set.
bool unicode_is_default_ignorable(u32 cp);
// The glyph drawn and measured for cp: the resolved font's, a fallback's, or the placeholder of
// a printable character; null to skip (the previous glyph is then cleared). Sets the glyph's font.
const MsdfGlyph* ui_text_choose_glyph(UISystem* ui, const UIResolvedFont* resolved, u32 cp, UIFont** out_font);
// The walk measurement and staging share: the glyph of the code point at *pos (which moves past
// it) and its font, the resolved font's own glyph taken inline. Null to skip: a broken sequence, a
// default-ignorable code point or a glyph no font has (the caller clears the previous glyph).
static inline const MsdfGlyph* ui_text_next_glyph(UISystem* ui, const UIResolvedFont* r, const char* bytes, u32 length,
                                                  u32* pos, UIFont** font) {
  u32 cp = (u8)bytes[*pos];
  if (cp < 0x80) {
    ++*pos;  // ASCII: neither a broken sequence nor default-ignorable
  } else {
    *pos += utf8_decode_at(bytes, length, *pos, &cp);
    if (cp == UTF8_INVALID_CODEPOINT || unicode_is_default_ignorable(cp)) return nullptr;
  }
  *font = r->font;
  const MsdfGlyph* g = ui_font_glyph(ui, *font, cp);
  return g ? g : ui_text_choose_glyph(ui, r, cp, font);
}
// The advance of a run: kerning within one font, letter spacing after every glyph. With the out
// pointers, fallback fonts raise the baseline and below to their own line metrics.
f32 ui_text_advance(UISystem* ui, const UIResolvedFont* resolved, const char* bytes, u32 length, f32 size, f32 spacing,
                    f32* baseline, f32* below);
// The width of a run in the font of a handle (its slot as a plain id).
f32 ui_measure_text_run(UISystem* ui, u64 font, const char* bytes, u32 length, f32 size, f32 spacing);
// Counts the font and family arrivals that change measured widths (each also empties the layout's
// measurement cache): a width kept with the count it was measured at holds while the count stays.
u32 ui_text_measure_generation(const UISystem* ui);

// ---- Glyph staging and drawing -----------------------------------------------------------------

#define UI_TEXT_MAX_LAYERS 4
#define UI_TEXT_FX_TAG 0x58545455u  // "UTTX"
#define UI_TEXT_UNIFORM_BYTES 96u

struct UIGradientDesc;

struct TtTextShadow {
  f32 r, g, b, a;  // 0..255
  f32 offset_x, offset_y;
  f32 blur;  // layout pixels; the Gaussian's standard deviation is blur / 2
};

// A text element's effects (its render command's user data when it carries the tag).
struct TtTextFx {
  u32 tag;  // UI_TEXT_FX_TAG
  const UIGradientDesc* gradient;
  i32 paint;
  TtTextShadow layers[UI_TEXT_MAX_LAYERS];
  u32 layer_count;
};

struct UIGlyphInstance {
  f32 x, y, width, height;
  f32 tex_left, tex_top, tex_right, tex_bottom;
  f32 range;
  f32 page_width, page_height;
  f32 unused;
  f32 basis[4];
  f32 perspective[4];
};
static_assert(sizeof(UIGlyphInstance) == 80, "glyph instance size");

struct UITextDraw {
  u32 command;
  f32 fill[4];
  f32 outline[4];
  f32 outline_width;
  f32 opacity;
  f32 brightness;
  f32 clip;
  f32 scale;
  f32 scale_x, scale_y;
  f32 pixel_range;
  const TtTextFx* extension;
  f32 paint_box[4];
  u32 coverage;
  f32 coverage_map[4];
  f32 target_size[2];
};

struct UITextUniforms {
  f32 color[4];
  f32 outline_color[4];
  f32 outline_width;
  f32 mode;
  f32 softness;
  f32 clip;
  f32 gradient_box[4];
  u32 paint;
  u32 zero0[3];
  f32 brightness;
  u32 zero1[3];
};
static_assert(sizeof(UITextUniforms) == UI_TEXT_UNIFORM_BYTES, "text uniform block");

// One glyph draw as the batch push receives it (tests read these back).
struct UIGlyphDraw {
  u64 texture;
  u32 first, count;
  u32 mode;
  f32 offset_x, offset_y;
  UITextUniforms uniforms;
};

// A run of staged glyphs with one key (font slot << 16 | page).
struct UIGlyphGroup {
  u32 key;
  u32 start, count;
};

// The element transform block of the walk (2 x 2 basis, perspective terms) that glyph instances copy.
void ui_text_set_transform(UISystem* ui, const f32 basis[4], const f32 perspective[4]);
void ui_text_draw_setup(UITextDraw* out, UISystem* ui, const UIRenderCommand* command, u32 command_index, const UIFont* font,
                        f32 target_width, f32 target_height);
void ui_draw_text_command(UISystem* ui, const UIRenderCommand* command, const UIResolvedFont* resolved, const UITextDraw* draw);
u32 ui_stage_glyphs(UISystem* ui, const UIResolvedFont* resolved, const char* bytes, u32 length, f32* pen_x, f32 baseline_y,
                    f32 size_x, f32 size_y, f32 spacing, u32 first, u32* keys, const UITextDraw* draw);
void ui_flush_glyphs(UISystem* ui, u32 count, const u32* keys, const UITextDraw* draw);
void ui_text_uniforms(UITextUniforms* out, const UISystem* ui, const UITextDraw* draw, u32 mode, const f32 color[4], f32 softness);
// Stable grouping by key: each new key takes, in order, every later glyph with that key. Returns
// the group count; `out` receives the glyphs group after group.
u32 ui_group_glyphs(const UIGlyphInstance* glyphs, const u32* keys, u32 count, UIGlyphInstance* out, UIGlyphGroup* groups);
void ui_draw_glyph_groups(UISystem* ui, const UITextDraw* draw, u32 first, const UIGlyphGroup* groups, u32 count);
void ui_draw_glyph_group(UISystem* ui, const UITextDraw* draw, u64 texture, u32 first, u32 count, u32 mode, const f32 color[4],
                         f32 offset_x, f32 offset_y, f32 softness);
// Room for `count` glyphs past the frame's glyphs, where a run is staged in place (valid until the
// next call; the frame's glyphs may move when it grows).
UIGlyphInstance* ui_text_stage_area(UISystem* ui, u32 count);
// Takes the first `count` glyphs of the stage area into the frame's glyphs (and the GPU glyph
// buffer); false when the buffer drops them.
bool ui_text_commit_glyphs(UISystem* ui, u32 count, u32* first);
// Appends a run to the frame's glyphs (and the GPU glyph buffer); false when the buffer drops it.
bool ui_text_append_glyphs(UISystem* ui, const UIGlyphInstance* glyphs, u32 count, u32* first);
// Writes the frame's glyphs to the GPU glyph buffer (once, after the walk).
void ui_text_upload_frame_glyphs(UISystem* ui);
// Records a glyph draw for the walk's batches.
void ui_text_record_draw(UISystem* ui, UIGlyphDraw* draw);
// Starts the frame's glyph and draw lists when the UI frame is a new one.
void ui_text_frame_start(UISystem* ui);
// Brackets a render-command walk: the text half reads the facts that hold through it once.
void ui_text_walk_begin(UISystem* ui);
void ui_text_walk_end(UISystem* ui);
// A new block of glyph draw records in frame storage (the frame's lists started); returns its first.
UIGlyphDraw* ui_text_draw_block_refill(UISystem* ui);
// Draws the text command of the walk: resolves the font, sets up and draws it (the walker's seam).
void ui_text_walk_command(UISystem* ui, const UIRenderCommand* command, u32 index, f32 target_width, f32 target_height, f32 clip);
// The frame's glyph draws in order, and the glyphs appended this frame (tests, diagnostics).
const UIGlyphDraw* const* ui_text_frame_draws(const UISystem* ui, u32* count);
const UIGlyphInstance* ui_text_frame_glyphs(const UISystem* ui, u32* count);
// Tests without a GPU: resident pages count as drawable (their texture handle is a stand-in).
void ui_text_draw_without_textures(UISystem* ui, bool on);
// Draws a glyph batch of the walk (inside the pass); false when nothing was drawn.
// Draws a glyph batch; `layer_pipeline` (non-zero) draws it into a UI layer instead of the pass's target.
bool ui_text_draw_batch(UISystem* ui, const struct UIDrawBatch* batch, const i32 scissor[4], u64 layer_pipeline);
// The text program for the text-shadow coverage target, "ui_text_coverage" (premultiplied over).
u64 ui_text_make_coverage_pipeline(const struct GpuPipelineDesc* targets);
// The text program for UI layers (RGBA16F), "ui_text_layer".
u64 ui_text_make_layer_pipeline(void);
// Frees the text pipelines and the fonts' page textures (before the GPU layer shuts down).
void ui_text_release(UISystem* ui);
