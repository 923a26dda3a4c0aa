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

// Wide text shadows are blurred ahead of the main drawing and kept as tiles in an atlas. Planning
// turns each wide shadow layer that fits into a job with a tile and a hash; the prepass then draws
// changed tiles as glyph coverage into target 2, blurs them across into target 1 and down into
// target 0. Drawing looks up the job by command and layer and queues a batch that samples target
// 0. Job list 0 holds the current frame and list 1 the tiles last rendered, so the order must be
// plan, prepass, draw, frame end.
u32 ui_text_shadow_downsample(f32 sigma) {
  // Written as a negation so that a NaN sigma also gives 1.
  if (!(sigma > 3.0f)) return 1;
  // Takes the smallest power of two that brings sigma down to 3 or less: for 10, 10/2 = 5 is too
  // large and 10/4 = 2.5 fits, so the result is 4. A sigma above 48 stays at 16 and keeps more
  // than 3 in the atlas.
  for (u32 k = 2; k <= 16; k *= 2)
    if (sigma / (f32)k <= 3.0f) return k;
  return 16;
}

// The kernel reaches three sigmas to each side, so 2.5 gives ceil(7.5) = 8 taps if the maximum
// allows it. Zero, negative and NaN sigmas give 0.
u32 ui_text_shadow_taps(f32 atlas_sigma) {
  f32 t = ceilf(3.0f * atlas_sigma);
  if (!(t > 0)) return 0;
  return t < (f32)UI_TEXT_SHADOW_TAPS_MAX ? (u32)t : UI_TEXT_SHADOW_TAPS_MAX;
}

// A downsampled tile has 0.25 taken off its squared sigma: 2.5 becomes sqrt(6.25 - 0.25), about
// 2.45. The lower limits, 0.01 at full size and 0.2 otherwise, keep the result above zero.
f32 ui_text_shadow_pass_sigma(f32 atlas_blur, u32 k) {
  if (k <= 1) return fmaxf(atlas_blur, 0.01f);
  return sqrtf(fmaxf(atlas_blur * atlas_blur - 0.25f, 0.04f));
}

// Doubles from the minimum until the rows suffice. The planner places no tile past the maximum, so
// stopping there cuts none off.
u32 ui_text_shadow_atlas_rows(u32 used_height) {
  u32 rows = UI_TEXT_SHADOW_ATLAS_ROWS_MIN;
  while (rows < used_height && rows < UI_TEXT_SHADOW_ATLAS_ROWS_MAX) rows *= 2;
  return rows;
}

UITextShadowState* ui_text_shadow_state(UISystem* ui) {
  if (!ui->text_shadows) ui->text_shadows = (UITextShadowState*)arena_alloc(ui->arena, sizeof(UITextShadowState), 16, 1);
  return ui->text_shadows;
}

// The pointer is returned even before any state exists; count is then 0 and is what callers must
// go by.
const UITextShadowJob* ui_text_shadow_jobs(const UISystem* ui, u32* count) {
  *count = ui->text_shadows ? ui->text_shadows->job_count : 0;
  return (const UITextShadowJob*)ui->text_shadow_jobs[0];
}

// floorf keeps the result from going negative: -0.25 gives 0.75.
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
  // Seventeen 4-byte members leave no padding, and each is set below, so no undefined byte reaches
  // the hash. A new member needs both this size and the array length changed.
  static_assert(sizeof(key) == 68, "text-shadow key");
  key[0].u = (u32)(ui->fonts ? ui->fonts->content_counter : 0);
  key[1].u = t.font_id;
  key[2].u = (t.ellipsis_at_start ? 2u : 0u) + (t.truncated ? 1u : 0u);
  key[3].f = t.font_size;
  key[4].f = t.letter_spacing;
  key[5].f = t.line_height;
  // Only the alpha of the text colour is part of the key. The shadow's own colour is applied when
  // the tile is drawn, so recolouring a shadow needs no new tile.
  key[6].f = t.color.a;
  key[7].f = rect[2] / ui->scale;
  key[8].f = rect[3] / ui->scale;
  key[9].f = sigma;
  key[10].u = k;
  key[11].f = d->outline_width;
  key[12].f = d->scale;
  key[13].f = d->pixel_range;
  // Only the sub-pixel part of the position counts, so text scrolled from 10.25 to 13.25 keeps its
  // tile while 10.5 needs a new one.
  key[14].f = ui__fraction(rect[0]);
  key[15].f = ui__fraction(rect[1]);
  key[16].f = ui->scale;
  u64 h = ui_hash_bytes(0, key, sizeof(key));
  u64 address = (u64)(uintptr_t)font;
  h = ui_hash_bytes(h, &address, 8);
  // The characters are hashed, not their address, so equal text rebuilt elsewhere in memory still
  // matches.
  if (t.length > 0 && t.chars) h = ui_hash_bytes(h, t.chars, (u64)t.length);
  return h;
}

void ui_plan_text_shadows(UISystem* ui) { ui_plan_text_shadows_known(ui, true); }

// With any_text false the loop is skipped but the job list is still emptied, so no job from an
// earlier plan survives.
void ui_plan_text_shadows_known(UISystem* ui, bool any_text) {
  UITextShadowState* s = ui_text_shadow_state(ui);
  s->job_count = 0;
  s->prepass_done = 0;
  UITextShadowJob* jobs = (UITextShadowJob*)ui->text_shadow_jobs[0];
  // Shelf packing: x and y are the next free corner, row is the tallest tile on the current shelf,
  // and used is the number of atlas rows taken so far.
  u32 x = 0, y = 0, row = 0, used = 0;
  bool full = false;
  for (i32 i = 0; any_text && i < ui->commands.length && !full && ui->fonts; i++) {
    const UIRenderCommand* cmd = &ui->commands.items[i];
    if (cmd->command_type != UI_RENDER_COMMAND_TEXT) continue;
    const TtTextFx* fx = (const TtTextFx*)cmd->user_data;
    // user_data is an untyped pointer, so the tag must match before the layers are read.
    if (!fx || fx->tag != UI_TEXT_FX_TAG || !fx->layer_count) continue;
    UIResolvedFont r = ui_resolve_font(ui, cmd->data.text.font_id, nullptr);
    if (!r.font || !r.font->index) continue;
    UITextDraw d;
    // The target size can be zero here because planning reads only the scale, outline width and
    // pixel range from the setup.
    ui_text_draw_setup(&d, ui, cmd, (u32)i, r.font, 0, 0);
    UITransformParts p = ui_transform_decompose(cmd);
    const UIBox& b = cmd->box;
    bool moved = p.scale_x != 1 || p.scale_y != 1 || p.translate_x != 0 || p.translate_y != 0;
    // Scales, then translates, then converts to target pixels: x 100 with scale 2, translation 5
    // and a UI scale of 1.5 gives (200 + 5) * 1.5 = 307.5.
    f32 rect[4] = {(moved ? b.x * p.scale_x + p.translate_x : b.x) * ui->scale,
                   (moved ? b.y * p.scale_y + p.translate_y : b.y) * ui->scale, b.width * p.scale_x * ui->scale,
                   b.height * p.scale_y * ui->scale};
    u32 layers = fx->layer_count < UI_TEXT_MAX_LAYERS ? fx->layer_count : UI_TEXT_MAX_LAYERS;
    for (u32 l = 0; l < layers; l++) {
      f32 sigma = ui_text_shadow_sigma(fx->layers[l].blur, d.scale);
      if (!ui_text_shadow_is_wide(sigma, d.outline_width, d.pixel_range)) continue;
      // The job array is fixed in size. Setting full also ends the outer loop, so the warning
      // appears once per plan.
      if (s->job_count == UI_TEXT_SHADOW_JOBS_MAX) {
        LOG_WARN("ui", "ui: more than % wide text-shadows this frame, the rest are skipped", UI_TEXT_SHADOW_JOBS_MAX);
        full = true;
        break;
      }
      u32 k = ui_text_shadow_downsample(sigma);
      // Leaves room on each side for the blur's reach, the outline and glyphs that overhang the
      // box. Sigma 10, no outline, font size 20 and scale 1 give 30 + 2 + 0 + 6 = 38; with k = 4,
      // a 200 by 24 box then needs a tile of 69 by 25.
      f32 margin = ceilf(3.0f * sigma) + 2.0f + d.outline_width + cmd->data.text.font_size * 0.3f * d.scale;
      f32 ew = ceilf((2.0f * margin + rect[2]) / (f32)k), eh = ceilf((2.0f * margin + rect[3]) / (f32)k);
      // The negated tests also drop NaN sizes, which must not reach the integer conversion below.
      if (!(ew >= 1) || !(eh >= 1)) continue;
      bool fits = ew + 1 <= (f32)UI_TEXT_SHADOW_ATLAS_WIDTH;
      // A tile that is too tall is clamped only to keep the conversion in range. At the full row
      // count it can no longer pass the height test below, so it is skipped, not cut.
      u32 e = fits ? (u32)ew : 0, g = eh + 1 <= (f32)UI_TEXT_SHADOW_ATLAS_ROWS_MAX ? (u32)eh : UI_TEXT_SHADOW_ATLAS_ROWS_MAX;
      // The new position is tried on copies, so a skipped tile leaves the shelf as it was and a
      // later, smaller one may still fit. One texel is kept free to the right and below: after a
      // 69 by 25 tile at the origin, x is 70 and the next shelf starts at row 26.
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
      // Whole texels times k, so the quad maps exactly onto the tile and may be slightly larger
      // than the box plus its margins. For 69 texels and k = 4 it is 276 pixels.
      j->screen_width = (f32)(e * k), j->screen_height = (f32)(g * k);
      j->hash = ui__tile_hash(ui, cmd, &d, r.font, rect, sigma, k);
    }
  }
  s->used_height = used;
}

// Counts the tiles to render again and, if dirty is given, flags them. The current jobs then
// replace the previous list, so a second call for the same plan finds nothing to do; the caller
// has to render the flagged tiles after this one call.
u32 ui_text_shadow_mark_dirty(UISystem* ui, u8* dirty) {
  UITextShadowState* s = ui_text_shadow_state(ui);
  const UITextShadowJob* now = (const UITextShadowJob*)ui->text_shadow_jobs[0];
  UITextShadowJob* before = (UITextShadowJob*)ui->text_shadow_jobs[1];
  u32 rows = ui_text_shadow_atlas_rows(s->used_height);
  // The atlas only grows here; a frame that needs fewer rows keeps the height and with it the
  // cached tiles.
  if (rows > s->atlas_height) {
    s->atlas_height = rows;
    s->previous_count = 0;  // a new or grown atlas holds no tile
  }
  u32 count = 0;
  for (u32 i = 0; i < s->job_count; i++) {
    const UITextShadowJob* a = &now[i];
    const UITextShadowJob* b = i < s->previous_count ? &before[i] : nullptr;
    // Jobs are compared with the one at the same index. An equal hash is not enough: the tile must
    // also sit at the same place and size, since the old pixels are reused where they lie.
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

// ---- GPU: the prepass and the tile draws -------------------------------------------------------

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_passes.h"
#include "engine/ui/ui_buffers.h"
#include "engine/ui/ui_gpu.h"

static const u32 UI_SHADOW_BLUR_VS[] = {
#include "ui_layer.vert.inc"
};
static const u32 UI_SHADOW_BLUR_FS[] = {
#include "ui_shadow_blur.frag.inc"
};
static const u32 UI_TEXT_SHADOW_VS[] = {
#include "ui_text_shadow.vert.inc"
};
static const u32 UI_TEXT_SHADOW_FS[] = {
#include "ui_text_shadow.frag.inc"
};

// The shadow record a text-shadow batch carries (the draw's block 1).
struct UITextShadowRecord {
  // The five arrays from here to perspective are 80 bytes and are uploaded as they lie, so clip
  // and job must stay behind them.
  f32 atlas[4];  // u0, v0, u1, v1
  f32 rect[4];   // target pixels
  f32 color[4];  // linear rgb, alpha
  f32 basis[4];
  f32 perspective[4];
  f32 clip;
  u32 job;
};

struct UITextShadowDrawBlock {
  f32 region[2], origin[2];
  f32 clip, pad[3];
};
static_assert(sizeof(UITextShadowDrawBlock) == 32, "text-shadow draw block");

// Two 32-byte uniform blocks back to back: size, zero and rect, then texels, direction, sigma and
// taps. ui__blur_pass uploads them by byte offset, so each half must keep its size.
struct UIShadowBlurBlocks {
  f32 size[2], zero[2], rect[4];  // vertex: the atlas and the tile
  f32 texels[4];                  // fragment: first and last texel of the tile
  f32 direction[2], sigma, taps;
};

// Shared by the coverage and blur pipelines, so both match the single-channel atlas targets, which
// have no depth.
static GpuPipelineDesc ui__r8_target(void) {
  GpuPipelineDesc t;
  memset(&t, 0, sizeof(t));
  t.color_attachment_count = 1;
  t.color_formats[0] = GPU_TEXTURE_FORMAT_R8;
  t.no_depth = 1;
  t.sample_count = 1;
  return t;
}

static u64 ui__blur_pipeline(void) {
  GpuPipelineDesc d;
  memset(&d, 0, sizeof(d));
  d.name = "ui_shadow_blur";
  d.debug_label = d.name;
  d.vs_code = UI_SHADOW_BLUR_VS;
  d.vs_code_len = (u32)sizeof(UI_SHADOW_BLUR_VS);
  d.fs_code = UI_SHADOW_BLUR_FS;
  d.fs_code_len = (u32)sizeof(UI_SHADOW_BLUR_FS);
  d.uniform_block_count = 2;
  d.uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 0, 0, ui_name_hash("_UILayer")};
  d.uniform_blocks[1] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 1, 0, ui_name_hash("_UIShadowBlur")};
  d.texture_binding_count = 1;
  d.texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d.texture_bindings[0].texture_binding = 0;
  d.texture_bindings[0].array_size = 1;
  d.texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  d.sampler_binding_count = 1;
  d.sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d.sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  d.sampler_bindings[0].binding = 0;
  d.primitive = GPU_PRIMITIVE_TRIANGLES;
  d.cull_mode = GPU_CULL_NONE;
  GpuPipelineDesc t = ui__r8_target();
  ui_pipeline_set_targets(&d, &t);
  return gpu_make_pipeline(&d);
}

static u64 ui__shadow_draw_pipeline(const GpuPipelineDesc* targets) {
  GpuPipelineDesc d;
  memset(&d, 0, sizeof(d));
  d.name = "ui_text_shadow";
  d.debug_label = d.name;
  d.vs_code = UI_TEXT_SHADOW_VS;
  d.vs_code_len = (u32)sizeof(UI_TEXT_SHADOW_VS);
  d.fs_code = UI_TEXT_SHADOW_FS;
  d.fs_code_len = (u32)sizeof(UI_TEXT_SHADOW_FS);
  d.uniform_block_count = 2;
  d.uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 0, 0, ui_name_hash("_UITextShadowDraw")};
  d.uniform_blocks[1] = {GPU_STAGE_VERTEX_FRAGMENT, 80, 1, 0, ui_name_hash("_UITextShadow")};
  // This is the binding order; ui_text_shadow_draw_batch must fill storage buffers 0 to 2 in the
  // same sequence.
  static const char* const buffers[3] = {"_Glyphs", "_ClipPaths", "_Paints"};
  ui_pipeline_bindings(&d, buffers);
  ui_pipeline_set_targets(&d, targets);
  return gpu_make_pipeline(&d);
}

// Creates what is missing and returns false until both pipelines report status 1. The prepass is
// then left undone and can be tried again on a later call.
static bool ui__prepass_pipelines(UISystem* ui, UITextShadowState* s) {
  if (!s->coverage_pipeline) {
    GpuPipelineDesc t = ui__r8_target();
    s->coverage_pipeline = ui_text_make_coverage_pipeline(&t);
  }
  if (!s->blur_pipeline) s->blur_pipeline = ui__blur_pipeline();
  (void)ui;
  return gpu_pipeline_status(s->coverage_pipeline) == 1 && gpu_pipeline_status(s->blur_pipeline) == 1;
}

u64 ui_text_shadow_atlas_texture(const UISystem* ui) {
  const UITextShadowState* s = ui->text_shadows;
  return s && s->targets[0] ? gpu_get_render_target_color(s->targets[0], 0) : 0;
}

static void ui__blur_pass(UITextShadowState* s, const u8* dirty, const UITextShadowJob* jobs, u32 n, u32 into, u32 from,
                          bool vertical) {
  GpuPassDesc pass = {};
  pass.render_target = s->targets[into];
  // Keeps the old contents, because tiles that are not dirty are reused from earlier frames. The
  // scissor confines each draw to its own tile.
  pass.load_color = 1;
  gpu_begin_pass(&pass);
  gpu_apply_pipeline(s->blur_pipeline);
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.texture_count = 1;
  b.textures[0] = gpu_get_render_target_color(s->targets[from], 0);
  bool bound = gpu_apply_bindings(&b);
  for (u32 i = 0; i < n && bound; i++) {
    if (!dirty[i]) continue;
    const UITextShadowJob* j = &jobs[i];
    UIShadowBlurBlocks u = {};
    u.size[0] = (f32)UI_TEXT_SHADOW_ATLAS_WIDTH, u.size[1] = (f32)s->atlas_height;
    u.rect[0] = (f32)j->atlas_x, u.rect[1] = (f32)j->atlas_y, u.rect[2] = (f32)j->tile_width, u.rect[3] = (f32)j->tile_height;
    u.texels[0] = (f32)j->atlas_x, u.texels[1] = (f32)j->atlas_y;
    // The last texel is inclusive: a tile at x 70 that is 69 wide covers texels 70 to 138.
    u.texels[2] = (f32)(j->atlas_x + j->tile_width - 1), u.texels[3] = (f32)(j->atlas_y + j->tile_height - 1);
    u.direction[0] = vertical ? 0.0f : 1.0f, u.direction[1] = vertical ? 1.0f : 0.0f;
    // Recovers the integer k from its stored inverse; adding 0.5 before truncating absorbs
    // rounding error, so 0.25 gives 4.5 and then 4.
    u.sigma = ui_text_shadow_pass_sigma(j->blur, (u32)(1.0f / j->inverse_downsample + 0.5f));
    u.taps = (f32)ui_text_shadow_taps(j->blur);
    gpu_set_scissor((i32)j->atlas_x, (i32)j->atlas_y, (i32)j->tile_width, (i32)j->tile_height);
    gpu_apply_uniform_data(0, &u, 32);
    gpu_apply_uniform_data(1, (const u8*)&u + 32, 32);
    gpu_draw(6, 1);
  }
  gpu_end_pass();
  gpu_texture_barrier(gpu_get_render_target_color(s->targets[into], 0), GPU_ACCESS_READ);
}

void ui_render_text_shadows(UISystem* ui) {
  UITextShadowState* s = ui->text_shadows;
  // Without jobs this returns before the previous list is touched, so cached tiles can still match
  // when the shadows come back.
  if (!s || !s->job_count || s->prepass_done || !ui->fonts || !gpu_created()) return;
  if (!ui__prepass_pipelines(ui, s)) return;
  u8* dirty = (u8*)ui_frame_alloc(s->job_count);
  // Read before ui_text_shadow_mark_dirty, which may raise atlas_height; the difference tells the
  // loop below to resize targets that already exist.
  u32 before_height = s->atlas_height;
  u32 n = ui_text_shadow_mark_dirty(ui, dirty);
  static const char* const names[3] = {"ui: text-shadow atlas", "ui: text-shadow blur", "ui: text-shadow coverage"};
  for (u32 t = 0; t < 3; t++) {
    if (!s->targets[t]) {
      GpuRenderTargetDesc rd = {};
      rd.name = names[t];
      rd.width = UI_TEXT_SHADOW_ATLAS_WIDTH;
      rd.height = s->atlas_height;
      rd.color_formats[0] = GPU_TEXTURE_FORMAT_R8;
      s->targets[t] = gpu_make_render_target(&rd);
    } else if (s->atlas_height != before_height) {
      gpu_resize_render_target(s->targets[t], UI_TEXT_SHADOW_ATLAS_WIDTH, s->atlas_height);
    }
  }
  if (!s->targets[0] || !s->targets[1] || !s->targets[2]) return;
  const UITextShadowJob* jobs = (const UITextShadowJob*)ui->text_shadow_jobs[0];
  if (n) {
    UIFontState* f = ui->fonts;
    // The tiles are drawn flat and unclipped, so the current text transform and clip are saved,
    // zeroed and put back after the blur. They take effect later, through the record of the tile's
    // own draw.
    f32 basis[4], perspective[4], clip = f->text_clip;
    memcpy(basis, f->text_basis, 16);
    memcpy(perspective, f->text_perspective, 16);
    const f32 zero[4] = {0, 0, 0, 0};
    ui_text_set_transform(ui, zero, zero);
    f->text_clip = 0;
    // Old contents are not loaded here, unlike in the blur passes: coverage is needed only until
    // the first blur of this same call has read it.
    GpuPassDesc pass = {};
    pass.render_target = s->targets[2];
    gpu_begin_pass(&pass);
    for (u32 i = 0; i < s->job_count; i++) {
      if (!dirty[i]) continue;
      const UITextShadowJob* j = &jobs[i];
      if (j->command >= (u32)ui->commands.length) continue;
      const UIRenderCommand* cmd = &ui->commands.items[j->command];
      UIResolvedFont r = ui_resolve_font(ui, cmd->data.text.font_id, nullptr);
      if (!r.font || !r.font->index) continue;
      UITextDraw d;
      ui_text_draw_setup(&d, ui, cmd, j->command, r.font, (f32)UI_TEXT_SHADOW_ATLAS_WIDTH, (f32)s->atlas_height);
      d.coverage = 1;
      d.clip = 0;
      // Scale and offset from target pixels to the atlas. With k = 4, atlas_x 70 and screen_x 62
      // the offset is 70 - 15.5 = 54.5, so target x 100 lands at 25 + 54.5 = 79.5, which is 9.5
      // texels into the tile.
      d.coverage_map[0] = d.coverage_map[1] = j->inverse_downsample;
      d.coverage_map[2] = (f32)j->atlas_x - j->screen_x * j->inverse_downsample;
      d.coverage_map[3] = (f32)j->atlas_y - j->screen_y * j->inverse_downsample;
      gpu_set_scissor((i32)j->atlas_x, (i32)j->atlas_y, (i32)j->tile_width, (i32)j->tile_height);
      ui_draw_text_command(ui, cmd, &r, &d);
    }
    gpu_end_pass();
    gpu_texture_barrier(gpu_get_render_target_color(s->targets[2], 0), GPU_ACCESS_READ);
    // Across from target 2 into 1, then down from 1 into 0. The order matters, as draws sample
    // target 0.
    ui__blur_pass(s, dirty, jobs, s->job_count, 1, 2, false);
    ui__blur_pass(s, dirty, jobs, s->job_count, 0, 1, true);
    ui_text_set_transform(ui, basis, perspective);
    f->text_clip = clip;
    s->renders++;
  } else {
    gpu_texture_barrier(gpu_get_render_target_color(s->targets[0], 0), GPU_ACCESS_READ);
  }
  // Set only once the atlas is ready, also when all tiles were reused; draws skip their shadow
  // until then.
  s->prepass_done = 1;
}

struct UICoverageBlock {
  f32 region[2];
  u32 first_instance, pad0;
  f32 offset[2], origin[2];
};
static_assert(sizeof(UICoverageBlock) == 32, "coverage draw block");

// Moves the caller's glyphs in place, so the array holds atlas positions afterwards and must not
// be passed in twice.
void ui_text_shadow_draw_coverage(UISystem* ui, const UITextDraw* d, UIGlyphInstance* glyphs, u32 count,
                                  const UIGlyphGroup* groups, u32 group_count) {
  UITextShadowState* s = ui->text_shadows;
  if (!s || !count || !gpu_created() || gpu_pipeline_status(s->coverage_pipeline) != 1) return;
  // Target pixels to atlas pixels: the tile's 1/k scale and its place in the atlas.
  for (u32 i = 0; i < count; i++) {
    UIGlyphInstance* g = &glyphs[i];
    g->x = g->x * d->coverage_map[0] + d->coverage_map[2];
    g->y = g->y * d->coverage_map[1] + d->coverage_map[3];
    g->width *= d->coverage_map[0];
    g->height *= d->coverage_map[1];
  }
  if (ui_glyph_buffer_reserve(ui, count)) return;
  const UIGpuBuffer* buffer = ui_gpu_buffer(ui, UI_BUFFER_GLYPH);
  if (!buffer->handle) return;
  // The append yields a byte offset, divided here into an instance index. Each group's start is
  // added to it, because gpu_draw takes only counts and the shader has to be told where to begin.
  u32 first = (u32)(gpu_append_buffer(buffer->handle, glyphs, count * (u32)sizeof(UIGlyphInstance)) / sizeof(UIGlyphInstance));
  gpu_apply_pipeline(s->coverage_pipeline);
  UICoverageBlock u = {};
  u.region[0] = d->target_size[0], u.region[1] = d->target_size[1];
  for (u32 g = 0; g < group_count; g++) {
    u64 texture = ui_font_key_texture(ui, groups[g].key);
    if (!texture) continue;
    UITextUniforms style;
    ui_text_uniforms(&style, ui, d, 3, d->fill, 0);
    u.first_instance = first + groups[g].start;
    gpu_apply_uniform_data(0, &u, sizeof(u));
    gpu_apply_uniform_data(1, &style, sizeof(style));
    GpuBindings b;
    memset(&b, 0, sizeof(b));
    b.storage_buffer_count = 3;
    b.storage_buffers[0] = buffer->handle;
    b.storage_buffers[1] = ui_gpu_buffer(ui, UI_BUFFER_CLIP_PATH)->handle;
    b.storage_buffers[2] = ui_gpu_buffer(ui, UI_BUFFER_PAINT)->handle;
    b.texture_count = 1;
    b.textures[0] = texture;
    if (!gpu_apply_bindings(&b)) continue;
    gpu_draw(6, groups[g].count);
  }
}

void ui_draw_wide_text_shadow(UISystem* ui, const UITextDraw* d, const TtTextShadow* l, u32 index) {
  UITextShadowState* s = ui->text_shadows;
  if (!s) return;
  const UITextShadowJob* jobs = (const UITextShadowJob*)ui->text_shadow_jobs[0];
  const UITextShadowJob* j = nullptr;
  // A shadow that planning skipped has no job, so the search fails and nothing is drawn for it.
  for (u32 i = 0; i < s->job_count && !j; i++)
    if (jobs[i].command == d->command && jobs[i].layer == index) j = &jobs[i];
  if (!j) return;
  if (!s->prepass_done) {
    if (!s->warned_undrawn) {
      s->warned_undrawn = 1;
      LOG_WARN("ui", "ui: a wide text-shadow was drawn without its prepass (ui_render outside ui_end_frame or the renderer "
                     "feature); it is skipped");
    }
    return;
  }
  // The batch is drawn later, so its record lives in frame memory and not on the stack.
  UITextShadowRecord* r = (UITextShadowRecord*)ui_frame_alloc(sizeof(UITextShadowRecord));
  f32 w = (f32)UI_TEXT_SHADOW_ATLAS_WIDTH, h = (f32)(s->atlas_height ? s->atlas_height : UI_TEXT_SHADOW_ATLAS_ROWS_MIN);
  r->atlas[0] = (f32)j->atlas_x / w, r->atlas[1] = (f32)j->atlas_y / h;
  r->atlas[2] = (f32)(j->atlas_x + j->tile_width) / w, r->atlas[3] = (f32)(j->atlas_y + j->tile_height) / h;
  // The shadow offset is added only here and is not in the tile hash, so moving a shadow relative
  // to its text reuses the tile.
  r->rect[0] = j->screen_x + l->offset_x * d->scale_x, r->rect[1] = j->screen_y + l->offset_y * d->scale_y;
  r->rect[2] = j->screen_width, r->rect[3] = j->screen_height;
  const f32 rgb[3] = {(f32)l->r, (f32)l->g, (f32)l->b};
  // Brightness is applied to the 0 to 255 value and capped before the conversion to linear. Alpha
  // is scaled by opacity instead: 128 at opacity 0.5 gives about 0.25.
  for (u32 c = 0; c < 3; c++) r->color[c] = ui_color_linear(fminf(rgb[c] * d->brightness, 255.0f));
  r->color[3] = (f32)l->a / 255.0f * d->opacity;
  memcpy(r->basis, ui->fonts->text_basis, 16);
  memcpy(r->perspective, ui->fonts->text_perspective, 16);
  r->clip = d->clip;
  r->job = (u32)(j - jobs);
  ui_push_text_shadow_batch(ui, r, r->rect, r->basis, r->perspective);
}

// The draw program for the pass being recorded.
static u64 ui__shadow_pipeline_for_pass(UISystem* ui, UITextShadowState* s) {
  return ui_pass_pipeline(ui, &s->draw_pipelines, 0x53u, ui__shadow_draw_pipeline);
}

bool ui_text_shadow_draw_batch(UISystem* ui, const UIDrawBatch* batch, const i32 sc[4]) {
  UITextShadowState* s = ui->text_shadows;
  const UITextShadowRecord* r = (const UITextShadowRecord*)batch->extra;
  if (!s || !r || !s->targets[0]) return false;
  u64 pipeline = ui__shadow_pipeline_for_pass(ui, s);
  if (!pipeline || gpu_pipeline_status(pipeline) != 1) return false;
  // The scissor arrives in full target coordinates and is shifted by the region's origin: x 300
  // with an origin of 200 becomes 100.
  gpu_set_scissor(sc[0] - (i32)ui->region[2], sc[1] - (i32)ui->region[3], sc[2], sc[3]);
  gpu_apply_pipeline(pipeline);
  UITextShadowDrawBlock u = {};
  u.region[0] = ui->region[0], u.region[1] = ui->region[1];
  u.origin[0] = ui->region[2], u.origin[1] = ui->region[3];
  u.clip = r->clip;
  gpu_apply_uniform_data(0, &u, sizeof(u));
  gpu_apply_uniform_data(1, r, 80);
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.storage_buffer_count = 3;
  b.storage_buffers[0] = ui_gpu_buffer(ui, UI_BUFFER_GLYPH)->handle;
  b.storage_buffers[1] = ui_gpu_buffer(ui, UI_BUFFER_CLIP_PATH)->handle;
  b.storage_buffers[2] = ui_gpu_buffer(ui, UI_BUFFER_PAINT)->handle;
  b.texture_count = 1;
  b.textures[0] = gpu_get_render_target_color(s->targets[0], 0);
  if (!gpu_apply_bindings(&b)) return false;
  gpu_draw(6, 1);
  return true;
}

// Leaves the previous list and its count alone, as the next frame compares against them to reuse
// tiles.
void ui_text_shadow_frame_end(UISystem* ui) {
  UITextShadowState* s = ui->text_shadows;
  if (s) s->job_count = 0, s->prepass_done = 0;
}

void ui_text_shadow_release(UISystem* ui) {
  UITextShadowState* s = ui->text_shadows;
  if (!s || !gpu_created()) return;
  const u64 pipelines[2] = {s->coverage_pipeline, s->blur_pipeline};
  for (u64 p : pipelines)
    if (p) gpu_destroy_pipeline(p);
  s->coverage_pipeline = s->blur_pipeline = 0;
  ui_pass_pipeline_release(&s->draw_pipelines);
  for (u32 t = 0; t < 3; t++)
    if (s->targets[t]) gpu_destroy_render_target(s->targets[t]), s->targets[t] = 0;
  // A height of zero makes the next ui_text_shadow_mark_dirty grow the atlas and treat each tile
  // as dirty, which the newly created targets need.
  s->atlas_height = 0;
  s->previous_count = 0;
}
