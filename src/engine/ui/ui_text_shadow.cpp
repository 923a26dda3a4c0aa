// Wide text shadows: the plan after layout (wide test, downsample, margin, shelf-packed tiles,
// content hash) and the cache test of the prepass.
#include "engine/ui/ui_text_shadow.h"

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_geometry.h"
#include "engine/ui/ui_internal.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

u32 ui_text_shadow_downsample(f32 sigma) {
  if (!(sigma > 3.0f)) return 1;
  for (u32 k = 2; k <= 16; k *= 2)
    if (sigma / (f32)k <= 3.0f) return k;
  return 16;
}

u32 ui_text_shadow_taps(f32 atlas_sigma) {
  f32 t = ceilf(3.0f * atlas_sigma);
  if (!(t > 0)) return 0;
  return t < (f32)UI_TEXT_SHADOW_TAPS_MAX ? (u32)t : UI_TEXT_SHADOW_TAPS_MAX;
}

u32 ui_text_shadow_atlas_rows(u32 used_height) {
  u32 rows = UI_TEXT_SHADOW_ATLAS_ROWS_MIN;
  while (rows < used_height && rows < UI_TEXT_SHADOW_ATLAS_ROWS_MAX) rows *= 2;
  return rows;
}

UITextShadowState* ui_text_shadow_state(UISystem* ui) {
  if (!ui->text_shadows) ui->text_shadows = (UITextShadowState*)arena_alloc(ui->arena, sizeof(UITextShadowState), 16, 1);
  return ui->text_shadows;
}

const UITextShadowJob* ui_text_shadow_jobs(const UISystem* ui, u32* count) {
  *count = ui->text_shadows ? ui->text_shadows->job_count : 0;
  return (const UITextShadowJob*)ui->text_shadow_jobs[0];
}

static f32 ui__fraction(f32 v) { return v - floorf(v); }

// Everything a tile's pixels depend on: the font's content, the text's measure and style, the
// blur and its downsampling, the scale and the sub-pixel position; then the font and the text.
static u64 ui__tile_hash(const UISystem* ui, const UIRenderCommand* cmd, const UITextDraw* d, const UIFont* font,
                         const f32 rect[4], f32 sigma, u32 k) {
  const auto& t = cmd->data.text;
  union {
    u32 u;
    f32 f;
  } key[17];
  static_assert(sizeof(key) == 68, "text-shadow key");
  key[0].u = (u32)(ui->fonts ? ui->fonts->content_counter : 0);
  key[1].u = t.font_id;
  key[2].u = (t.ellipsis_at_start ? 2u : 0u) + (t.truncated ? 1u : 0u);
  key[3].f = t.font_size;
  key[4].f = t.letter_spacing;
  key[5].f = t.line_height;
  key[6].f = t.color.a;
  key[7].f = rect[2] / ui->scale;
  key[8].f = rect[3] / ui->scale;
  key[9].f = sigma;
  key[10].u = k;
  key[11].f = d->outline_width;
  key[12].f = d->scale;
  key[13].f = d->pixel_range;
  key[14].f = ui__fraction(rect[0]);
  key[15].f = ui__fraction(rect[1]);
  key[16].f = ui->scale;
  u64 h = ui_hash_bytes(0, key, sizeof(key));
  u64 address = (u64)(uintptr_t)font;
  h = ui_hash_bytes(h, &address, 8);
  if (t.length > 0 && t.chars) h = ui_hash_bytes(h, t.chars, (u64)t.length);
  return h;
}

void ui_plan_text_shadows(UISystem* ui) {
  UITextShadowState* s = ui_text_shadow_state(ui);
  s->job_count = 0;
  s->prepass_done = 0;
  UITextShadowJob* jobs = (UITextShadowJob*)ui->text_shadow_jobs[0];
  u32 x = 0, y = 0, row = 0, used = 0;
  bool full = false;
  for (i32 i = 0; i < ui->commands.length && !full && ui->fonts; i++) {
    const UIRenderCommand* cmd = &ui->commands.items[i];
    if (cmd->command_type != UI_RENDER_COMMAND_TEXT) continue;
    const TtTextFx* fx = (const TtTextFx*)cmd->user_data;
    if (!fx || fx->tag != UI_TEXT_FX_TAG || !fx->layer_count) continue;
    UIResolvedFont r = ui_resolve_font(ui, cmd->data.text.font_id, nullptr);
    if (!r.font || !r.font->index) continue;
    UITextDraw d;
    ui_text_draw_setup(&d, ui, cmd, (u32)i, r.font, 0, 0);
    UITransformParts p = ui_transform_decompose(cmd);
    const UIBox& b = cmd->box;
    bool moved = p.scale_x != 1 || p.scale_y != 1 || p.translate_x != 0 || p.translate_y != 0;
    f32 rect[4] = {(moved ? b.x * p.scale_x + p.translate_x : b.x) * ui->scale,
                   (moved ? b.y * p.scale_y + p.translate_y : b.y) * ui->scale, b.width * p.scale_x * ui->scale,
                   b.height * p.scale_y * ui->scale};
    u32 layers = fx->layer_count < UI_TEXT_MAX_LAYERS ? fx->layer_count : UI_TEXT_MAX_LAYERS;
    for (u32 l = 0; l < layers; l++) {
      f32 sigma = ui_text_shadow_sigma(fx->layers[l].blur, d.scale);
      if (!ui_text_shadow_is_wide(sigma, d.outline_width, d.pixel_range)) continue;
      if (s->job_count == UI_TEXT_SHADOW_JOBS_MAX) {
        LOG_WARN("ui", "ui: more than % wide text-shadows this frame, the rest are skipped", UI_TEXT_SHADOW_JOBS_MAX);
        full = true;
        break;
      }
      u32 k = ui_text_shadow_downsample(sigma);
      f32 margin = ceilf(3.0f * sigma) + 2.0f + d.outline_width + cmd->data.text.font_size * 0.3f * d.scale;
      f32 ew = ceilf((2.0f * margin + rect[2]) / (f32)k), eh = ceilf((2.0f * margin + rect[3]) / (f32)k);
      if (!(ew >= 1) || !(eh >= 1)) continue;
      bool fits = ew + 1 <= (f32)UI_TEXT_SHADOW_ATLAS_WIDTH;
      u32 e = fits ? (u32)ew : 0, g = eh + 1 <= (f32)UI_TEXT_SHADOW_ATLAS_ROWS_MAX ? (u32)eh : UI_TEXT_SHADOW_ATLAS_ROWS_MAX;
      u32 nx = x, ny = y, nrow = row;
      if (fits && nx + e + 1 > UI_TEXT_SHADOW_ATLAS_WIDTH) ny = y + row + 1, nx = 0, nrow = 0;
      if (fits && ny + g + 1 > UI_TEXT_SHADOW_ATLAS_ROWS_MAX) fits = false;
      if (!fits) {
        LOG_WARN("ui", "ui: text-shadow atlas full, a shadow is skipped");
        continue;
      }
      x = nx + e + 1, y = ny, row = nrow > g ? nrow : g;
      used = used > ny + g + 1 ? used : ny + g + 1;
      UITextShadowJob* j = &jobs[s->job_count++];
      j->command = (u32)i;
      j->layer = l;
      j->atlas_x = nx, j->atlas_y = ny;
      j->tile_width = e, j->tile_height = g;
      j->inverse_downsample = 1.0f / (f32)k;
      j->blur = sigma / (f32)k;
      j->screen_x = rect[0] - margin, j->screen_y = rect[1] - margin;
      j->screen_width = (f32)(e * k), j->screen_height = (f32)(g * k);
      j->hash = ui__tile_hash(ui, cmd, &d, r.font, rect, sigma, k);
    }
  }
  s->used_height = used;
}

u32 ui_text_shadow_mark_dirty(UISystem* ui, u8* dirty) {
  UITextShadowState* s = ui_text_shadow_state(ui);
  const UITextShadowJob* now = (const UITextShadowJob*)ui->text_shadow_jobs[0];
  UITextShadowJob* before = (UITextShadowJob*)ui->text_shadow_jobs[1];
  u32 rows = ui_text_shadow_atlas_rows(s->used_height);
  if (rows > s->atlas_height) {
    s->atlas_height = rows;
    s->previous_count = 0;  // a new or grown atlas holds no tile
  }
  u32 count = 0;
  for (u32 i = 0; i < s->job_count; i++) {
    const UITextShadowJob* a = &now[i];
    const UITextShadowJob* b = i < s->previous_count ? &before[i] : nullptr;
    bool same = b && a->hash == b->hash && a->atlas_x == b->atlas_x && a->atlas_y == b->atlas_y &&
                a->tile_width == b->tile_width && a->tile_height == b->tile_height;
    if (dirty) dirty[i] = same ? 0 : 1;
    count += same ? 0 : 1;
  }
  if (s->job_count) memcpy(before, now, (u64)s->job_count * sizeof(UITextShadowJob));
  s->previous_count = s->job_count;
  s->dirty_count = count;
  return count;
}
