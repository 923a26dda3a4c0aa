// Glyph staging: a text command's code points become 80-byte glyph instances placed on the
// baseline with kerning and letter spacing (the same glyph choice as measurement), keyed by font
// slot and atlas page; the run is grouped by page and drawn as shadow layers, outline and fill.
#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_shadow.h"

#include "lib/base/base_utf8.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <smmintrin.h>
#include <stddef.h>
#include <string.h>

// Scratch for keys and group copies: the lane's temp arena, else the UI's frame storage.
struct UITextScratch {
  TempScope scope;
  bool scoped;
};

static void ui__scratch_begin(UITextScratch* s) {
  ThreadContext* ctx = tctx_get();
  s->scoped = ctx != nullptr;
  if (ctx) temp_scope_begin(&s->scope, ctx->temp[0]);
}

static void* ui__scratch_alloc(UITextScratch* s, u64 bytes) {
  if (s->scoped) return arena_alloc(s->scope.arena, bytes, 16, 0);
  return ui_frame_alloc_uncleared(bytes);
}

static void ui__scratch_end(UITextScratch* s) {
  if (s->scoped) temp_scope_end(&s->scope);
}

// sRGB (0..1) to linear light.
static f32 ui__linear(f32 c) {
  if (!(c > 0)) return 0;
  if (c <= 0.04045f) return c * 0.07739938f;
  return powf((c + 0.055f) * 0.9478673f, 2.4f);
}

// The same for a colour channel, from the table when it is a byte over 255 (as colours are).
static f32 ui__linear_channel(UIFontState* s, f32 c) {
  if (!s) return ui__linear(c);
  if (!s->linear_ready) {
    for (u32 k = 0; k < 256; k++) s->unit[k] = (f32)k / 255.0f, s->linear[k] = ui__linear(s->unit[k]);
    s->linear_ready = 1;
  }
  if (c >= 0 && c <= 1) {
    u32 k = (u32)(c * 255.0f + 0.5f);
    if (s->unit[k] == c) return s->linear[k];
  }
  return ui__linear(c);
}

static UIFontState* ui__text(UISystem* ui) { return ui->fonts; }

void ui_text_set_transform(UISystem* ui, const f32 basis[4], const f32 perspective[4]) {
  UIFontState* s = ui__text(ui);
  memcpy(s->text_basis, basis, 16);
  memcpy(s->text_perspective, perspective, 16);
}

// A run stages up to `glyph_staging_capacity` glyphs at once (at least `count`, doubling, never
// past max_glyphs); a longer one draws in batches.
static void ui__staging_reserve(UISystem* ui, u32 count) {
  if (count > ui->max_glyphs) count = ui->max_glyphs;
  u32 cap = ui->glyph_staging_capacity;
  if (cap >= count) return;
  u32 grown = cap ? cap : 8;
  while (grown < count) grown *= 2;
  if (grown > ui->max_glyphs) grown = ui->max_glyphs;
  ui->glyph_staging_capacity = grown;
}

// The draw record of a text command whose transform parts are already taken apart. With
// `plain_walk` (the walk's own draw, never a coverage draw) and no effects extension, the fields
// only effects and coverage read (scales, pixel range, paint box, target size, coverage map) are
// left unwritten.
template <bool plain_walk = false>
static inline __attribute__((always_inline)) void ui__draw_setup(UITextDraw* out, UISystem* ui, const UIRenderCommand* cmd, u32 index, const UIFont* font, f32 target_width,
                           f32 target_height, const UITransformParts& p) {
  // The fields are written one by one, none through a block clear (see ui_text_uniforms).
  out->coverage = 0;
  f32 opacity = cmd->opacity >= 0 && cmd->opacity <= 1 ? cmd->opacity : (cmd->opacity > 1 ? 1.0f : 1.0f);
  out->command = index;
  // The fill and outline colours over 255, four channels to a division (each lane the scalar
  // quotient), the alphas then taken by the opacity.
  const __m128 unit = _mm_set1_ps(255.0f);
  const __m128 fill = _mm_div_ps(_mm_loadu_ps(&cmd->data.text.color.r), unit);
  const __m128 outline = _mm_div_ps(_mm_loadu_ps((const f32*)(const void*)cmd->data.text.renderer_bytes), unit);
  _mm_storeu_ps(out->fill, fill);
  _mm_storeu_ps(out->outline, outline);
  out->fill[3] *= opacity;
  out->outline[3] *= opacity;
  out->outline_width = (f32)cmd->data.text.outline_size * ui->scale;
  out->opacity = opacity;
  out->brightness = cmd->second_factor > 0 ? cmd->second_factor : 1.0f;
  out->clip = ui__text(ui)->text_clip;
  const TtTextFx* fx = (const TtTextFx*)cmd->user_data;
  out->extension = fx && fx->tag == UI_TEXT_FX_TAG ? fx : nullptr;
  if (plain_walk && !out->extension) return;
  out->coverage_map[0] = out->coverage_map[1] = out->coverage_map[2] = out->coverage_map[3] = 0;
  out->scale = p.scale_x * ui->scale;
  out->scale_x = p.scale_x * ui->scale;
  out->scale_y = p.scale_y * ui->scale;
  const UIFontBlobAsset* idx = font->index;
  f32 em = idx->metrics[0] > 1 ? idx->metrics[0] : 1.0f;
  // The atlas's pixels per em carry the field's scale: range in target pixels for this size.
  f32 atlas_em = idx->atlas[2] > 1 ? idx->atlas[2] : em;
  out->pixel_range = idx->atlas[0] * 0.5f * (p.scale_x * cmd->data.text.font_size * ui->scale) / atlas_em;
  const UIBox& box = cmd->data.text.element_box;
  bool moved = p.scale_x != 1 || p.scale_y != 1 || p.translate_x != 0 || p.translate_y != 0;
  f32 bx = moved ? box.x * p.scale_x + p.translate_x : box.x, by = moved ? box.y * p.scale_y + p.translate_y : box.y;
  out->paint_box[0] = bx * ui->scale, out->paint_box[1] = by * ui->scale;
  out->paint_box[2] = box.width * p.scale_x * ui->scale, out->paint_box[3] = box.height * p.scale_y * ui->scale;
  out->target_size[0] = target_width, out->target_size[1] = target_height;
}

void ui_text_draw_setup(UITextDraw* out, UISystem* ui, const UIRenderCommand* cmd, u32 index, const UIFont* font, f32 target_width,
                        f32 target_height) {
  ui__draw_setup(out, ui, cmd, index, font, target_width, target_height, ui_transform_decompose(cmd));
}

// The parts of a glyph instance that stay the same for a font within one run.
struct UIGlyphFontConsts {
  f32 page_width, page_height;
  f32 range;
  u32 side_pages;  // the pages are FONT_PAGE_SIDE square
};

static UIGlyphFontConsts ui__font_consts(const UIFont* font) {
  const UIFontBlobAsset* idx = font->index;
  UIGlyphFontConsts k;
  k.page_width = idx->atlas[3] > 0 ? idx->atlas[3] : (f32)FONT_PAGE_SIDE;
  k.page_height = idx->atlas[4] > 0 ? idx->atlas[4] : (f32)FONT_PAGE_SIDE;
  k.range = idx->atlas[0];
  k.side_pages = k.page_width == FONT_PAGE_SIDE && k.page_height == FONT_PAGE_SIDE;
  return k;
}

// One glyph instance's first eight words; ui__write_glyph adds the rest from `tail` (range, page
// size and the element's transform block, the same for every glyph of the font in this run). The
// placement and the atlas quad are four lanes each, every lane the same operations in the same
// order as one word at a time: x = (left sx + pen) s, y = (baseline - top sy) s, width = (right -
// left) sx s, height = (top - bottom) sy s.
static inline __attribute__((always_inline)) void ui__write_glyph_head(const UIGlyphFontConsts* k, bool side_pages, const MsdfGlyph* g,
                                                                      f32 pen_x, f32 baseline_y, f32 sx, f32 sy, f32 s,
                                                                      UIGlyphInstance* out) {
  const __m128 plane = _mm_loadu_ps(g->plane);                                    // left, bottom, right, top
  const __m128 ends = _mm_shuffle_ps(plane, plane, _MM_SHUFFLE(3, 2, 3, 0));      // left, top, right, top
  const __m128 starts = _mm_shuffle_ps(plane, plane, _MM_SHUFFLE(1, 0, 0, 0));    // -, -, left, bottom
  const __m128 spans = _mm_blend_ps(ends, _mm_sub_ps(ends, starts), 0xC);         // left, top, width, height
  const __m128 scaled = _mm_mul_ps(spans, _mm_setr_ps(sx, sy, sx, sy));
  __m128 placed = _mm_blend_ps(scaled, _mm_add_ps(scaled, _mm_set1_ps(pen_x)), 0x1);
  placed = _mm_blend_ps(placed, _mm_sub_ps(_mm_set1_ps(baseline_y), scaled), 0x2);
  _mm_storeu_ps(&out->x, _mm_mul_ps(placed, _mm_set1_ps(s)));
  // Division as the GPU record asks (the reciprocal can differ in the last bit): pages are a
  // power of two wide, where the two agree; other sizes divide.
  const __m128 atlas = _mm_loadu_ps(g->atlas);
  const __m128 quad = _mm_shuffle_ps(atlas, atlas, _MM_SHUFFLE(1, 2, 3, 0));  // left, top, right, bottom
  if (side_pages)
    _mm_storeu_ps(&out->tex_left, _mm_mul_ps(quad, _mm_set1_ps(1.0f / (f32)FONT_PAGE_SIDE)));
  else
    _mm_storeu_ps(&out->tex_left, _mm_div_ps(quad, _mm_setr_ps(k->page_width, k->page_height, k->page_width, k->page_height)));
}

static inline void ui__write_glyph(const UIGlyphFontConsts* k, bool side_pages, const UIGlyphInstance* tail, const MsdfGlyph* g,
                                   f32 pen_x, f32 baseline_y, f32 sx, f32 sy, f32 s, UIGlyphInstance* out) {
  ui__write_glyph_head(k, side_pages, g, pen_x, baseline_y, sx, sy, s, out);
  memcpy(&out->range, &tail->range, sizeof(UIGlyphInstance) - offsetof(UIGlyphInstance, range));
}

// The tail words (8 on) of every glyph of a run, held in registers across its glyphs.
struct UIGlyphTail {
  __m128 words[3];
};
static_assert(sizeof(UIGlyphInstance) - offsetof(UIGlyphInstance, range) == sizeof(UIGlyphTail), "glyph tail");

static inline UIGlyphTail ui__glyph_tail(const UIGlyphInstance* tail) {
  const f32* w = &tail->range;
  return UIGlyphTail{{_mm_loadu_ps(w), _mm_loadu_ps(w + 4), _mm_loadu_ps(w + 8)}};
}

// The common case of a run: printable ASCII in the resolved font's direct table, resident on the
// page last asked for or not drawn and already asked for (spaces), kerned from the ASCII table.
// Kept apart from the general walk so the pen stays in a register across glyphs; it stops, with
// nothing of the stopping glyph done, at the first glyph that needs anything else.
struct UIAsciiRun {
  const char* bytes;
  u32 length, pos;
  const u16* direct;
  const MsdfGlyph* glyphs;
  const UIFontRuntime* runtime;      // null for cooked pages
  const MsdfGlyph* runtime_glyphs;   // the index's glyph records, by which the runtime numbers them
  const i16* kerning;  // null until the font's table is made
  const u64 (*kerned)[2];
  f32 kern_scale;
  u32 page, key;  // the page drawn from and its glyph key
  u32 at, capacity;
  UIGlyphInstance* staged;
  u32* keys;
  const MsdfGlyph* previous;  // the glyph to kern against (null: none)
  f32 x;
};

// One run of the ASCII loop. `checked` keeps the tests that the common case can drop: a staging
// area that could fill before the run's end, and a font without its ASCII kerning table (where
// the loop stops at the second glyph). The glyph before is kept as its table column, read with the
// glyph itself, so a kerned pair loads no codepoint again.
template <bool checked, bool side_known = false>
static inline __attribute__((always_inline)) void ui__stage_ascii_loop(UIAsciiRun* run, const UIGlyphFontConsts* consts, const UIGlyphInstance* tail,
                                                       f32 baseline_y, f32 sx, f32 sy, f32 spacing, f32 s) {
  // Walked by pointers (the byte, its instance and its key) rather than by indices: fewer values
  // stay live across the glyphs.
  const u8* const bytes = (const u8*)run->bytes;
  const u16* direct = run->direct;
  const MsdfGlyph* glyphs = run->glyphs;
  const i16* kerning = run->kerning;
  const u64(*kerned)[2] = run->kerned;
  const f32 kern_scale = run->kern_scale;
  const u32 page = run->page, key = run->key;
  UIGlyphInstance* const staged = run->staged;
  const MsdfGlyph* previous = run->previous;
  const UIFontRuntime* runtime = run->runtime;
  const MsdfGlyph* runtime_glyphs = run->runtime_glyphs;
  const u8* at_byte = bytes + run->pos;
  const u8* const end = bytes + run->length;
  UIGlyphInstance* out = staged + run->at;
  UIGlyphInstance* const out_end = staged + run->capacity;  // checked: the staging's end
  u32* key_out = run->keys + run->at;
  f32 x = run->x;
  const bool side_pages = consts->side_pages != 0;  // read once: the glyph stores may alias it
  u32 kl = previous ? previous->codepoint - 0x20u : 0;
  const UIGlyphTail words = ui__glyph_tail(tail);
  while (at_byte < end) {
    u32 byte = *at_byte;
    if (byte >= 0x80) break;
    u32 d = direct[byte];
    if (!d) break;
    const MsdfGlyph* g = glyphs + (d - 1);
    bool resident = g->resident != 0;
    if (resident) {
      if (g->page != page) break;
      if (checked && out >= out_end) break;
    } else if (runtime) {
      // Not drawn; one the runtime has not been asked for yet is asked by the general walk.
      if (!runtime_glyphs) break;
      u32 at_glyph = (u32)(g - runtime_glyphs);
      if (at_glyph < runtime->glyph_count && runtime->states[at_glyph] == FONT_GLYPH_IDLE) break;
    }
    u32 kr = g->codepoint - 0x20u;
    if (previous) {
      if ((checked && !kerning) || kl >= 95u || kr >= 95u) break;
      if ((kerned[kl][kr >> 6] >> (kr & 63)) & 1) x += (f32)kerning[kl * 95u + kr] * kern_scale * sx;
    }
    if (resident) {
      if (checked) {
        ui__write_glyph(consts, side_pages, tail, g, x, baseline_y, sx, sy, s, out);
      } else {
        ui__write_glyph_head(consts, side_known, g, x, baseline_y, sx, sy, s, out);
        f32* w = &out->range;
        _mm_storeu_ps(w, words.words[0]), _mm_storeu_ps(w + 4, words.words[1]), _mm_storeu_ps(w + 8, words.words[2]);
      }
      *key_out++ = key;
      out++;
    }
    x += sx * g->advance + spacing;
    previous = g;
    kl = kr;
    at_byte++;
  }
  run->pos = (u32)(at_byte - bytes), run->at = (u32)(out - staged), run->x = x, run->previous = previous;
}

// Taken into the staging walk: its run record then stays out of memory around the loop.
static inline __attribute__((always_inline)) void ui__stage_ascii(UIAsciiRun* run, const UIGlyphFontConsts* consts,
                                                                  const UIGlyphInstance* tail, f32 baseline_y, f32 sx, f32 sy,
                                                                  f32 spacing, f32 s) {
  // A glyph stages at most one instance: with room for every byte left, the staging cannot fill.
  bool roomy = run->at <= run->capacity && run->capacity - run->at >= run->length - run->pos;
  if (roomy && run->kerning && consts->side_pages)
    ui__stage_ascii_loop<false, true>(run, consts, tail, baseline_y, sx, sy, spacing, s);
  else if (roomy && run->kerning)
    ui__stage_ascii_loop<false, false>(run, consts, tail, baseline_y, sx, sy, spacing, s);
  else
    ui__stage_ascii_loop<true>(run, consts, tail, baseline_y, sx, sy, spacing, s);
}

// The keys staged since the last flush, folded: they are all one key when their or equals their
// and, which spares the flush a pass over them.
struct UIKeyFold {
  u32 any = 0;
  u32 all = ~0u;
  u64 texture = 0;  // the page texture of the last key folded in
};

// The staging walk, taken in place by a text command's one run (the common case) and called by
// the rest (ui__stage_glyphs).
static inline __attribute__((always_inline)) u32 ui__stage_glyphs_in(UISystem* ui, const UIResolvedFont* r, const char* bytes,
                                                                     u32 length, f32* pen, f32 baseline_y, f32 sx, f32 sy,
                                                                     f32 spacing, u32 at, u32* keys, const UITextDraw* draw,
                                                                     UIKeyFold* fold) {
  const MsdfGlyph* previous = nullptr;
  UIFont* previous_font = nullptr;
  // The font whose facts were taken last: its slot key, page size, ASCII kerning table (null until
  // made) and kern scale.
  UIFont* current = nullptr;
  u32 current_key = 0;  // the current font's slot << 16
  const i16* ascii_kerning = nullptr;
  const u64(*ascii_kerned)[2] = nullptr;
  f32 kern_scale = 0;
  UIGlyphFontConsts consts = {};
  // The glyph records of the index last asked for a non-resident glyph's position.
  const UIFontBlobAsset* glyphs_of = nullptr;
  const MsdfGlyph* glyphs = nullptr;
  UIGlyphInstance tail = {};
  memcpy(tail.basis, ui->fonts->text_basis, 16);
  memcpy(tail.perspective, ui->fonts->text_perspective, 16);
  // The page texture last asked of the current font (pages do not change during a run).
  u32 cached_page = 0xffffffffu;
  u64 cached_texture = 0;
  const f32 s = ui->scale;
  f32 x = *pen;
  UIGlyphInstance* staged = ui->fonts->stage;
  // Taking up a font's facts (slot key, pages, page size, ASCII kerning table) when a glyph of it
  // comes first or after another font's.
  auto enter = [&](UIFont* font) __attribute__((always_inline)) {
    current = font;
    current_key = ui__font_slot(ui->fonts, font) << 16;
    if (!font->runtime) ui_font_pages_init(ui, font);
    cached_page = 0xffffffffu;
    UIFontState* fs = ui->fonts;
    if (fs->walk_open && fs->walk_consts_index == font->index) {
      consts.page_width = fs->walk_page_width, consts.page_height = fs->walk_page_height, consts.range = fs->walk_range;
      consts.side_pages = fs->walk_side_pages;
    } else {
      consts = ui__font_consts(font);
      if (fs->walk_open) {
        fs->walk_consts_index = font->index;
        fs->walk_page_width = consts.page_width, fs->walk_page_height = consts.page_height, fs->walk_range = consts.range;
        fs->walk_side_pages = consts.side_pages;
      }
    }
    tail.range = consts.range;
    tail.page_width = consts.page_width;
    tail.page_height = consts.page_height;
    ascii_kerning = font->kerning_for == font->index ? font->ascii_kerning : nullptr;
    ascii_kerned = font->ascii_kerned;
    kern_scale = font->index->kern_scale;
  };
  // A run opening with a resident glyph of the resolved font's direct table takes up the font and
  // that glyph's page here, as the shared walk would for it, so the ASCII loop starts at its first
  // glyph.
  if (length > 0 && r->font) {
    UIFont* font = r->font;
    const UIFontBlobAsset* own = font->index;
    u32 byte = (u8)bytes[0];
    u32 direct = byte < 0x80 && own && font->direct_for == own ? font->direct[byte] : 0;
    const MsdfGlyph* g = direct ? (const MsdfGlyph*)((const u8*)&own->glyphs + own->glyphs.offset) + (direct - 1) : nullptr;
    if (g && g->resident) {
      enter(font);
      cached_page = g->page;
      UIFontState* fs = ui->fonts;
      if (fs->walk_open && fs->walk_page_font == font && fs->walk_page == g->page) {
        cached_texture = fs->walk_page_texture;
      } else {
        cached_texture = ui_font_page_for_draw(ui, font, g->page);
        if (fs->walk_open && cached_texture) fs->walk_page_font = font, fs->walk_page = g->page, fs->walk_page_texture = cached_texture;
      }
    }
  }
  for (u32 pos = 0; pos < length;) {
    if (current && current == r->font && cached_page != 0xffffffffu && cached_texture && (u8)bytes[pos] < 0x80 &&
        current->index && current->direct_for == current->index) {
      const UIFontBlobAsset* own = current->index;
      UIAsciiRun run;
      run.bytes = bytes, run.length = length, run.pos = pos;
      run.direct = current->direct;
      run.glyphs = (const MsdfGlyph*)((const u8*)&own->glyphs + own->glyphs.offset);
      run.runtime = current->runtime;
      if (current->runtime && own != glyphs_of) glyphs_of = own, glyphs = run.glyphs;  // as ui_font_index_glyphs gives them
      run.runtime_glyphs = current->runtime ? glyphs : nullptr;
      run.kerning = ascii_kerning, run.kerned = ascii_kerned, run.kern_scale = kern_scale;
      run.page = cached_page, run.key = current_key | cached_page;
      run.at = at, run.capacity = ui->glyph_staging_capacity;
      run.staged = staged, run.keys = keys;
      run.previous = previous && previous_font == current ? previous : nullptr;
      run.x = x;
      ui__stage_ascii(&run, &consts, &tail, baseline_y, sx, sy, spacing, s);
      if (run.at != at) fold->any |= run.key, fold->all &= run.key, fold->texture = cached_texture;
      if (run.pos != pos) previous = run.previous, previous_font = current;
      pos = run.pos, at = run.at, x = run.x;
      if (pos >= length) break;
    }
    // An ASCII byte the resolved font's direct table holds is looked up here, the font kept out
    // of memory; anything else takes the shared walk.
    UIFont* font = r->font;
    const MsdfGlyph* g = nullptr;
    u32 byte = (u8)bytes[pos];
    const UIFontBlobAsset* own = font->index;
    u32 direct = byte < 0x80 && own && font->direct_for == own ? font->direct[byte] : 0;
    if (direct) {
      pos++;
      g = (const MsdfGlyph*)((const u8*)&own->glyphs + own->glyphs.offset) + (direct - 1);
    } else {
      UIFont* chosen = nullptr;
      g = ui_text_next_glyph(ui, r, bytes, length, &pos, &chosen);
      font = chosen;
    }
    if (!g) {
      previous = nullptr;
      continue;
    }
    if (font != current) enter(font);
    if (previous && previous_font == font) {
      // The same sum as ui_font_kerning, its ASCII table read here.
      u32 kl = previous->codepoint - 0x20u, kr = g->codepoint - 0x20u;
      u32 key = 0;
      u64* pair = nullptr;
      if (ascii_kerning && kl < 95u && kr < 95u) {
        if ((ascii_kerned[kl][kr >> 6] >> (kr & 63)) & 1) x += (f32)ascii_kerning[kl * 95u + kr] * kern_scale * sx;
      } else if (ascii_kerning && (pair = ui_font_pair_slot(font, previous, g, &key)) && (u32)(*pair >> 32) == key) {
        x += (f32)(i32)(u32)*pair * kern_scale * sx;  // a pair met before
      } else {
        x += ui_font_kerning_slow(ui, font, previous, g) * sx;
        ascii_kerning = font->kerning_for == font->index ? font->ascii_kerning : nullptr;
        ascii_kerned = font->ascii_kerned;
      }
    }
    const MsdfGlyph* drawn = g;
    bool replaced = false;
    if (!g->resident && font->runtime) {
      // A glyph already asked for (pending or rasterizing) is not asked again: the runtime's own
      // test, read here before the call.
      UIFontRuntime* rt = font->runtime;
      if (font->index != glyphs_of) glyphs_of = font->index, glyphs = ui_font_index_glyphs(glyphs_of);
      u32 at_glyph = (u32)(g - glyphs);
      if (at_glyph < rt->glyph_count && rt->states[at_glyph] == FONT_GLYPH_IDLE) font_runtime_request_glyph(rt, at_glyph);
    }
    bool draw_it = g->resident != 0;
    u64 texture = 0;  // the page texture of the glyph's key
    if (draw_it) {
      if (g->page != cached_page) {
        cached_page = g->page;
        cached_texture = ui_font_page_for_draw(ui, font, g->page);
      }
      texture = cached_texture;
      if (!cached_texture) {
        draw_it = false;
        // A cooked page still loading: U+FFFD from page 0 in the glyph's place, when it can be drawn.
        const MsdfGlyph* replacement = font->runtime ? nullptr : ui_font_index_glyph(font->index, UNICODE_REPLACEMENT_CHARACTER);
        if (replacement && replacement->resident && replacement->page == 0 && (texture = ui_font_page_for_draw(ui, font, 0))) {
          drawn = replacement;
          replaced = drawn != g;
          draw_it = true;
        }
      }
    }
    if (draw_it) {
      if (at >= ui->glyph_staging_capacity) {
        LOG_WARN("ui", "ui glyph staging: a text run past the % glyph ceiling (UIInitDesc.max_glyphs) draws in batches", ui->max_glyphs);
        ui_flush_glyphs(ui, at, keys, draw);
        at = 0;
        *fold = UIKeyFold{};
        staged = ui->fonts->stage = ui_text_stage_area(ui, ui->glyph_staging_capacity);
      }
      ui__write_glyph(&consts, consts.side_pages != 0, &tail, drawn, x, baseline_y, sx, sy, s, &staged[at]);
      const u32 key = current_key | (replaced ? 0u : drawn->page);
      keys[at] = key;
      fold->any |= key, fold->all &= key, fold->texture = texture;
      at++;
    }
    x += sx * g->advance + spacing;
    previous = g;
    previous_font = font;
  }
  *pen = x;
  return at;
}

static u32 ui__stage_glyphs(UISystem* ui, const UIResolvedFont* r, const char* bytes, u32 length, f32* pen, f32 baseline_y, f32 sx,
                            f32 sy, f32 spacing, u32 at, u32* keys, const UITextDraw* draw, UIKeyFold* fold) {
  return ui__stage_glyphs_in(ui, r, bytes, length, pen, baseline_y, sx, sy, spacing, at, keys, draw, fold);
}

u32 ui_stage_glyphs(UISystem* ui, const UIResolvedFont* r, const char* bytes, u32 length, f32* pen, f32 baseline_y, f32 sx, f32 sy,
                    f32 spacing, u32 at, u32* keys, const UITextDraw* draw) {
  UIKeyFold fold;
  return ui__stage_glyphs(ui, r, bytes, length, pen, baseline_y, sx, sy, spacing, at, keys, draw, &fold);
}

static void ui__flush_glyphs(UISystem* ui, u32 count, const u32* keys, const UITextDraw* draw, const UIKeyFold* fold);
static inline __attribute__((always_inline)) void ui__flush_text(UISystem* ui, u32 count, const u32* keys, const UITextDraw* draw,
                                                                 const UIKeyFold* fold);

static inline __attribute__((always_inline)) void ui__draw_text_command(UISystem* ui, const UIRenderCommand* cmd, const UIResolvedFont* r, const UITextDraw* draw,
                                  const UITransformParts& p) {
  f32 ox = cmd->box.x, oy = cmd->box.y;
  if (p.scale_x != 1 || p.scale_y != 1 || p.translate_x != 0 || p.translate_y != 0)
    ox = ox * p.scale_x + p.translate_x, oy = oy * p.scale_y + p.translate_y;
  f32 pen = ox + (f32)cmd->data.text.outline_size * p.scale_x;
  f32 baseline = oy + cmd->baseline * p.scale_y;
  f32 sx = cmd->data.text.font_size * p.scale_x, sy = cmd->data.text.font_size * p.scale_y;
  f32 spacing = cmd->data.text.letter_spacing * p.scale_x;
  u32 length = cmd->data.text.length > 0 ? (u32)cmd->data.text.length : 0;
  const char* text = cmd->data.text.chars;
  u32 want = length + 6 < ui->max_glyphs ? length + 6 : ui->max_glyphs;
  ui__staging_reserve(ui, want);
  // The keys go to a buffer kept with the fonts, grown with the staging capacity (to at most
  // max_glyphs keys), instead of a scratch scope opened for every command.
  UIFontState* fs = ui->fonts;
  if (fs->stage_key_capacity < ui->glyph_staging_capacity) {
    fs->stage_keys = (u32*)arena_alloc(ui->arena, (u64)ui->glyph_staging_capacity * 4, 16, 0);
    fs->stage_key_capacity = ui->glyph_staging_capacity;
  }
  u32* keys = fs->stage_keys;
  // Glyphs are staged where the frame keeps them: a run of one page needs no copy (the stage area
  // of ui_text_stage_area taken in place while the frame's glyphs have room for it).
  const u32 stage_cap = ui->glyph_staging_capacity;
  if (fs->draws_frame == ui->frame && fs->frame_glyph_count + stage_cap <= fs->frame_glyph_capacity)
    fs->stage = (UIGlyphInstance*)(fs->frame_glyphs + (u64)fs->frame_glyph_count * sizeof(UIGlyphInstance));
  else
    fs->stage = ui_text_stage_area(ui, stage_cap);
  static const char ELLIPSIS[] = "\xe2\x80\xa6";
  u32 n = 0;
  UIKeyFold fold;
  if (cmd->data.text.truncated && cmd->data.text.ellipsis_at_start) {
    f32 at = pen;
    n = ui__stage_glyphs(ui, r, ELLIPSIS, 3, &at, baseline, sx, sy, spacing, n, keys, draw, &fold);
    pen += ui_text_advance(ui, r, ELLIPSIS, 3, sx, spacing, nullptr, nullptr);
    n = ui__stage_glyphs(ui, r, text, length, &pen, baseline, sx, sy, spacing, n, keys, draw, &fold);
  } else if (cmd->data.text.truncated) {
    f32 end = pen + ui_text_advance(ui, r, text, length, sx, spacing, nullptr, nullptr);
    n = ui__stage_glyphs(ui, r, text, length, &pen, baseline, sx, sy, spacing, n, keys, draw, &fold);
    n = ui__stage_glyphs(ui, r, ELLIPSIS, 3, &end, baseline, sx, sy, spacing, n, keys, draw, &fold);
  } else {
    n = ui__stage_glyphs_in(ui, r, text, length, &pen, baseline, sx, sy, spacing, n, keys, draw, &fold);
  }
  ui__flush_text(ui, n, keys, draw, &fold);
}

void ui_draw_text_command(UISystem* ui, const UIRenderCommand* cmd, const UIResolvedFont* r, const UITextDraw* draw) {
  ui__draw_text_command(ui, cmd, r, draw, ui_transform_decompose(cmd));
}

u32 ui_group_glyphs(const UIGlyphInstance* glyphs, const u32* keys, u32 count, UIGlyphInstance* out, UIGlyphGroup* groups) {
  if (count == 0) return 0;
  bool one = true;
  for (u32 i = 1; i < count && one; i++) one = keys[i] == keys[0];
  if (one) {
    if (out != glyphs) memcpy(out, glyphs, (u64)count * sizeof(UIGlyphInstance));
    groups[0] = UIGlyphGroup{keys[0], 0, count};
    return 1;
  }
  u32 group_count = 0, written = 0;
  // Marks taken glyphs by walking each new key once over the rest of the run.
  for (u32 i = 0; i < count; i++) {
    bool seen = false;
    for (u32 g = 0; g < group_count && !seen; g++) seen = groups[g].key == keys[i];
    if (seen) continue;
    UIGlyphGroup* grp = &groups[group_count++];
    grp->key = keys[i];
    grp->start = written;
    for (u32 j = i; j < count; j++)
      if (keys[j] == keys[i]) out[written++] = glyphs[j];
    grp->count = written - grp->start;
  }
  return group_count;
}

// The draws of a staged run in its groups.
static void ui__draw_groups(UISystem* ui, const UITextDraw* draw, UIGlyphInstance* staged, u32 count, const UIGlyphGroup* groups,
                            u32 group_count) {
  if (draw->coverage) {
    // The shadow prepass: the glyphs go straight to the GPU, mapped into the atlas (the stage
    // area is not taken into the frame's glyphs).
    ui_text_shadow_draw_coverage(ui, draw, staged, count, groups, group_count);
    return;
  }
  u32 first = 0;
  if (ui_text_commit_glyphs(ui, count, &first)) ui_draw_glyph_groups(ui, draw, first, groups, group_count);
}

static inline __attribute__((always_inline)) void ui__flush_plain(UISystem* ui, u32 count, u32 key, u64 texture,
                                                                  const UITextDraw* d);

// The flush; `fold`, when given, holds the keys folded as they were staged. A run of more than
// one page is grouped in a scratch scope of its own.
static void ui__flush_glyphs(UISystem* ui, u32 count, const u32* keys, const UITextDraw* draw, const UIKeyFold* fold) {
  if (count == 0) return;
  UIGlyphInstance* staged = ui->fonts->stage;
  bool one = true;
  if (fold)
    one = fold->any == fold->all;
  else
    for (u32 i = 1; i < count && one; i++) one = keys[i] == keys[0];
  if (one && !draw->coverage && !draw->extension) {
    ui__flush_plain(ui, count, keys[0], fold ? fold->texture : 0, draw);
    return;
  }
  if (one) {
    const UIGlyphGroup single = {keys[0], 0, count};
    ui__draw_groups(ui, draw, staged, count, &single, 1);
    return;
  }
  // Grouped through a copy, back in place.
  UITextScratch scratch;
  ui__scratch_begin(&scratch);
  UIGlyphGroup* groups = (UIGlyphGroup*)ui__scratch_alloc(&scratch, (u64)count * sizeof(UIGlyphGroup));
  UIGlyphInstance* copy = (UIGlyphInstance*)ui__scratch_alloc(&scratch, (u64)count * sizeof(UIGlyphInstance));
  u32 group_count = ui_group_glyphs(staged, keys, count, copy, groups);
  memcpy(staged, copy, (u64)count * sizeof(UIGlyphInstance));
  ui__draw_groups(ui, draw, staged, count, groups, group_count);
  ui__scratch_end(&scratch);
}

void ui_flush_glyphs(UISystem* ui, u32 count, const u32* keys, const UITextDraw* draw) {
  ui__flush_glyphs(ui, count, keys, draw, nullptr);
}

static inline u32 ui__bits(f32 v) {
  u32 u;
  memcpy(&u, &v, 4);
  return u;
}

// Every field is written (the record is hashed whole), none through a block clear: a clear of
// this size is a string instruction whose start-up costs more than the stores.
static inline __attribute__((always_inline)) void ui__text_uniforms(UITextUniforms* out, const UISystem* ui, const UITextDraw* d,
                                                                    u32 mode, const f32 color[4], f32 softness) {
  UIFontState* s = ui->fonts;
  if (s) {
    // The style's channel bits, hashed to its slot and compared word by word with the style kept
    // there (read straight from the colours, not through a copy that wider reads would stall on).
    const u32 k0 = ui__bits(color[0]), k1 = ui__bits(color[1]), k2 = ui__bits(color[2]);
    const u32 k3 = ui__bits(d->outline[0]), k4 = ui__bits(d->outline[1]), k5 = ui__bits(d->outline[2]);
    const u32 mix = (k0 * 0x9E3779B1u) ^ (k1 * 0x85EBCA77u) ^ (k2 * 0xC2B2AE3Du) ^ (k3 * 0x27D4EB2Fu) ^ (k4 * 0x165667B1u) ^
                    (k5 * 0xD3A2646Cu);
    const u32 slot = (mix ^ (mix >> 15)) * 0x2C1B3C6Du >> 27;
    const u32* held = s->uniform_keys[slot];
    if (!((s->uniform_ready >> slot) & 1u) ||
        ((held[0] ^ k0) | (held[1] ^ k1) | (held[2] ^ k2) | (held[3] ^ k3) | (held[4] ^ k4) | (held[5] ^ k5)) != 0) {
      f32* lin = s->uniform_linear[slot];
      for (u32 i = 0; i < 3; i++) lin[i] = ui__linear_channel(s, color[i]), lin[3 + i] = ui__linear_channel(s, d->outline[i]);
      u32* kept = s->uniform_keys[slot];
      kept[0] = k0, kept[1] = k1, kept[2] = k2, kept[3] = k3, kept[4] = k4, kept[5] = k5;
      s->uniform_ready |= 1u << slot;
    }
    const f32* lin = s->uniform_linear[slot];
    out->color[0] = lin[0], out->color[1] = lin[1], out->color[2] = lin[2];
    out->outline_color[0] = lin[3], out->outline_color[1] = lin[4], out->outline_color[2] = lin[5];
  } else {
    for (u32 i = 0; i < 3; i++)
      out->color[i] = ui__linear_channel(s, color[i]), out->outline_color[i] = ui__linear_channel(s, d->outline[i]);
  }
  out->color[3] = color[3];
  out->outline_color[3] = d->outline[3];
  out->outline_width = d->outline_width;
  out->mode = (f32)mode;
  out->softness = softness;
  out->clip = mode == 3 ? 0.0f : d->clip;
  out->paint = 0;
  out->gradient_box[0] = out->gradient_box[1] = out->gradient_box[2] = out->gradient_box[3] = 0;
  out->zero0[0] = out->zero0[1] = out->zero0[2] = 0;
  out->brightness = mode == 3 ? 1.0f : d->brightness;
  out->zero1[0] = out->zero1[1] = out->zero1[2] = 0;
  const TtTextFx* fx = d->extension;
  if (mode == 0 && fx && fx->paint >= 0 && (u32)fx->paint < ui->paint_count && ui->paints_on) {
    out->paint = 1 + ui->paint_base + (u32)fx->paint;
    memcpy(out->gradient_box, d->paint_box, 16);
  }
}

void ui_text_uniforms(UITextUniforms* out, const UISystem* ui, const UITextDraw* d, u32 mode, const f32 color[4], f32 softness) {
  ui__text_uniforms(out, ui, d, mode, color, softness);
}

// One draw of a run's glyphs in a mode (the uniforms for it made here).
static inline __attribute__((always_inline)) void ui__draw_glyph_group(UISystem* ui, const UITextDraw* d, u64 texture, u32 first,
                                                                       u32 count, u32 mode, const f32 color[4], f32 offset_x,
                                                                       f32 offset_y, f32 softness) {
  // The record comes from the frame's block of draws and is listed with the frame's draws here, as
  // ui_text_record_draw lists it; every field is written below (the uniforms by ui__text_uniforms).
  UIFontState* s = ui->fonts;
  if (s->draws_frame != ui->frame) ui_text_frame_start(ui);
  UIGlyphDraw* draw = s->draw_block_left ? s->draw_block : ui_text_draw_block_refill(ui);
  s->draw_block = draw + 1;
  s->draw_block_left--;
  draw->texture = texture;
  draw->first = first;
  draw->count = count;
  draw->mode = mode;
  draw->offset_x = offset_x;
  draw->offset_y = offset_y;
  ui__text_uniforms(&draw->uniforms, ui, d, mode, color, softness);
  if (s->draw_count == s->draw_capacity) {
    ui_text_record_draw(ui, draw);
    return;
  }
  s->draws[s->draw_count++] = draw;
  ui_push_glyph_batch(ui, texture, first, count, draw);
}

// A run of one key drawn without an extension or coverage: the draws ui_draw_glyph_groups makes
// for it (the outline, then the fill), without its passes over shadow layers.
// `texture` is the key's page texture as the staging found it (0: not known).
static inline __attribute__((always_inline)) void ui__flush_plain(UISystem* ui, u32 count, u32 key, u64 texture,
                                                                  const UITextDraw* d) {
  // The commit of ui_text_commit_glyphs, the glyph buffer booked as ui_glyph_buffer_reserve books
  // a run that fits (with the walk's GPU frame); a full buffer takes the call.
  UIFontState* s = ui->fonts;
  UIGpuBuffer* b = &ui->buffers[UI_BUFFER_GLYPH];
  u32 first = 0;
  if (s->walk_open && (u64)b->used + count <= b->capacity) {
    ui->stats.frame_glyphs += count;
    b->used += count;
    b->last_use = s->walk_gpu_frame;
    QX_ASSERTF(s->draws_frame == ui->frame && s->frame_glyph_count + count <= s->frame_glyph_capacity,
               "ui: glyphs committed without their stage area");
    first = s->frame_glyph_count;
    s->frame_glyph_count += count;
  } else if (!ui_text_commit_glyphs(ui, count, &first)) {
    return;
  }
  if (!texture) texture = ui_font_key_texture(ui, key);
  if (!texture) return;
  if (d->outline_width > 0) ui__draw_glyph_group(ui, d, texture, first, count, 1, d->fill, 0, 0, 0);
  ui__draw_glyph_group(ui, d, texture, first, count, 0, d->fill, 0, 0, 0);
}

// A text command's flush: a plain run of one key drawn in place, any other through the flush.
static inline __attribute__((always_inline)) void ui__flush_text(UISystem* ui, u32 count, const u32* keys, const UITextDraw* draw,
                                                                 const UIKeyFold* fold) {
  if (count && fold->any == fold->all && !draw->coverage && !draw->extension)
    ui__flush_plain(ui, count, keys[0], fold->texture, draw);
  else
    ui__flush_glyphs(ui, count, keys, draw, fold);
}

void ui_draw_glyph_groups(UISystem* ui, const UITextDraw* d, u32 first, const UIGlyphGroup* groups, u32 count) {
  const TtTextFx* fx = d->extension;
  // Wide shadow layers come from the text-shadow atlas, under every glyph of the run.
  for (u32 i = fx && !d->coverage ? fx->layer_count : 0; i-- > 0;) {
    if (i >= UI_TEXT_MAX_LAYERS) continue;
    f32 softness = fx->layers[i].blur * 0.5f * d->scale;
    if (softness > 0 && softness * 3 + d->outline_width > d->pixel_range) ui_draw_wide_text_shadow(ui, d, &fx->layers[i], i);
  }
  for (u32 g = 0; g < count; g++) {
    u64 texture = ui_font_key_texture(ui, groups[g].key);
    if (!texture) continue;
    u32 at = first + groups[g].start, n = groups[g].count;
    if (d->coverage) {
      ui_draw_glyph_group(ui, d, texture, at, n, 3, d->fill, 0, 0, 0);
      continue;
    }
    for (u32 i = fx ? fx->layer_count : 0; i-- > 0;) {
      if (i >= UI_TEXT_MAX_LAYERS) continue;
      const TtTextShadow* l = &fx->layers[i];
      f32 softness = l->blur * 0.5f * d->scale;
      if (softness > 0 && softness * 3 + d->outline_width > d->pixel_range) continue;  // the wide-shadow path
      f32 c[4] = {l->r / 255.0f, l->g / 255.0f, l->b / 255.0f, l->a / 255.0f * d->opacity};
      ui_draw_glyph_group(ui, d, texture, at, n, 2, c, l->offset_x * d->scale_x, l->offset_y * d->scale_y, softness);
    }
    if (d->outline_width > 0) ui_draw_glyph_group(ui, d, texture, at, n, 1, d->fill, 0, 0, 0);
    ui_draw_glyph_group(ui, d, texture, at, n, 0, d->fill, 0, 0, 0);
  }
}

void ui_draw_glyph_group(UISystem* ui, const UITextDraw* d, u64 texture, u32 first, u32 count, u32 mode, const f32 color[4],
                         f32 offset_x, f32 offset_y, f32 softness) {
  ui__draw_glyph_group(ui, d, texture, first, count, mode, color, offset_x, offset_y, softness);
}

// The font of a text command, as ui_resolve_font gives it: a frame's texts come in a few fonts,
// each resolved once in the frame while nothing it depends on changes.
static UIResolvedFont ui__walk_font(UISystem* ui, u16 font_id) {
  UIFontState* s = ui->fonts;
  for (const UIFontState::UIWalkFont& k : s->walk_fonts)
    if (k.valid && k.font_id == font_id && k.frame == ui->frame && k.font_count == s->font_count &&
        k.family_count == s->family_count && k.generation == s->measure_generation && k.system_family == s->system_family)
      return k.resolved;
  UIResolvedFont r = ui_resolve_font(ui, font_id, nullptr);
  if (r.font && r.face && r.face->font) {
    UIFontState::UIWalkFont& k = s->walk_fonts[s->walk_font_next];
    s->walk_font_next = (s->walk_font_next + 1) & 3u;
    k = UIFontState::UIWalkFont{ui->frame, s->system_family, s->font_count, s->family_count, s->measure_generation, font_id, 1, r};
  }
  return r;
}

void ui_text_walk_command(UISystem* ui, const UIRenderCommand* cmd, u32 index, f32 target_width, f32 target_height, f32 clip) {
  if (!ui->fonts) return;
  UIResolvedFont r = ui__walk_font(ui, cmd->data.text.font_id);
  if (!r.font) return;
  // One taking apart of the transform serves the element block, the draw record and the pen.
  const UITransformParts p = ui_transform_decompose(cmd);
  f32 persp[4] = {0, 0, 0, 0};
  if (p.perspective[0] != 0 || p.perspective[1] != 0 || p.perspective[2] != 0)
    persp[0] = p.perspective[0] / ui->scale, persp[1] = p.perspective[1] / ui->scale, persp[2] = p.perspective[2] - 1.0f;
  ui_text_set_transform(ui, p.axis, persp);
  ui->fonts->text_clip = clip;
  UITextDraw d;
  ui__draw_setup<true>(&d, ui, cmd, index, r.font, target_width, target_height, p);
  ui__draw_text_command(ui, cmd, &r, &d, p);
}
