// UI pipelines and batch drawing.
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_backdrop.h"
#include "engine/ui/ui_layer.h"

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_passes.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_shadow.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

#include <stddef.h>

#include <math.h>
#include <string.h>

// Builds the pipelines that draw UI quads and turns a finished walk's batches into draw calls, and
// also makes textures from cooked font pages. Pipeline descriptions are assembled in stages:
// shared bindings and blend first, then the variant's fragment shader, then the target formats.
// ui_draw_walk sends the batches in order to ui_draw_batch, which hands text, shadow and backdrop
// batches to their own modules and draws quads itself. Handles, formats and the draw region live
// in UISystem, so the region must be set and the pipelines made before drawing.
static const u32 UI_QUAD_VS[] = {
#include "ui_quad.vert.inc"
};
static const u32 UI_QUAD_FS_GENERAL[] = {
#include "ui_quad_general.frag.inc"
};
static const u32 UI_QUAD_FS_SURFACE[] = {
#include "ui_quad_surface.frag.inc"
};
static const u32 UI_QUAD_FS_SURFACE_CLIP[] = {
#include "ui_quad_surface_clip.frag.inc"
};
static const u32 UI_QUAD_FS_PAINT[] = {
#include "ui_quad_paint.frag.inc"
};
static const u32 UI_QUAD_FS_PAINT_CLIP[] = {
#include "ui_quad_paint_clip.frag.inc"
};
static const u32 UI_QUAD_FS_SHADOW[] = {
#include "ui_quad_shadow.frag.inc"
};
static const u32 UI_QUAD_FS_SHADOW_CLIP[] = {
#include "ui_quad_shadow_clip.frag.inc"
};

// Pairs a variant's name with its fragment shader. The byte size is stored because sizeof on the
// pointer would no longer give the array's length.
struct UIQuadTemplate {
  const char* name;
  const u32* fs;
  u32 fs_bytes;
};
// Indexed by a batch's variant, so the order is part of the contract. Entry 0 must stay the
// general shader, since ui_batch_pipeline falls back to it.
static const UIQuadTemplate UI_QUAD_TEMPLATES[UI_QUAD_VARIANTS] = {
    {"ui_quad", UI_QUAD_FS_GENERAL, sizeof(UI_QUAD_FS_GENERAL)},
    {"ui_quad_surface", UI_QUAD_FS_SURFACE, sizeof(UI_QUAD_FS_SURFACE)},
    {"ui_quad_surface_clip", UI_QUAD_FS_SURFACE_CLIP, sizeof(UI_QUAD_FS_SURFACE_CLIP)},
    {"ui_quad_surface_paint", UI_QUAD_FS_PAINT, sizeof(UI_QUAD_FS_PAINT)},
    {"ui_quad_surface_clip_paint", UI_QUAD_FS_PAINT_CLIP, sizeof(UI_QUAD_FS_PAINT_CLIP)},
    {"ui_quad_shadow", UI_QUAD_FS_SHADOW, sizeof(UI_QUAD_FS_SHADOW)},
    {"ui_quad_shadow_clip", UI_QUAD_FS_SHADOW_CLIP, sizeof(UI_QUAD_FS_SHADOW_CLIP)},
};

// 32-bit FNV-1a: xor the byte in, then multiply. An empty string returns the starting value
// 2166136261; the string must not be null, as it is read at once.
static u32 ui__fnv1a32(const char* s) {
  u32 h = 2166136261u;
  for (; *s; s++) h = (h ^ (u8)*s) * 16777619u;
  return h;
}

u32 ui_name_hash(const char* s) { return ui__fnv1a32(s); }

// The bindings and fixed state every quad variant shares; the caller sets the attachments.
static void ui__quad_desc(GpuPipelineDesc* d) {
  // The 32 bytes declared for the uniform block below must match UIDrawUniforms, which
  // ui_draw_batch uploads to slot 0.
  d->vs_code = UI_QUAD_VS;
  d->vs_code_len = (u32)sizeof(UI_QUAD_VS);
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 0, 0, ui__fnv1a32("_UIDraw")};
  static const char* const buffers[3] = {"_Quads", "_ClipPaths", "_Paints"};
  // Has to run before the texture lines below: it fills texture_bindings[0], which is copied to
  // slot 1, and sets the count to 1, which is then raised to 2.
  ui_pipeline_bindings(d, buffers);
  // The blurred backdrop atlas beside the batch's texture.
  d->texture_binding_count = 2;
  d->texture_bindings[1] = d->texture_bindings[0];
  d->texture_bindings[1].texture_binding = 1;
  // Compilation may still be running when a handle is returned, which is why drawing checks
  // gpu_pipeline_status first.
  d->compile_async = 1;
}

// Fills the bindings and fixed state but not shaders, uniforms or targets. The order of the three
// names fixes the buffer slots, so it must agree with the order in which storage buffers are bound
// at draw time.
void ui_pipeline_bindings(GpuPipelineDesc* d, const char* const buffers[3]) {
  d->srv_buffer_count = 3;
  for (u32 i = 0; i < 3; i++) {
    d->srv_buffers[i] = {GPU_STAGE_VERTEX_FRAGMENT, i, 1, 4, ui__fnv1a32(buffers[i])};
    d->srv_names[i] = buffers[i];
  }
  d->texture_binding_count = 1;
  d->texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->texture_bindings[0].texture_binding = 0;
  d->texture_bindings[0].array_size = 1;
  d->texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  d->sampler_binding_count = 1;
  d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->sampler_bindings[0].sampler_type = GPU_SAMPLER_LINEAR_CLAMP;
  d->sampler_bindings[0].binding = 0;
  d->primitive = GPU_PRIMITIVE_TRIANGLES;
  d->cull_mode = GPU_CULL_NONE;
  d->depth_test = 0;
  d->depth_write = 0;
  // Over: colour = src x src alpha + dst x (1 - src alpha); alpha = src + dst x (1 - src alpha).
  d->blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD,
              GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
}

// Copies only what describes the attachments, leaving shaders and bindings alone. A zero
// attachment or sample count in targets becomes 1, so a cleared description still gives one
// single-sampled attachment.
void ui_pipeline_set_targets(GpuPipelineDesc* d, const GpuPipelineDesc* targets) {
  d->color_attachment_count = targets->color_attachment_count ? targets->color_attachment_count : 1;
  memcpy(d->color_formats, targets->color_formats, sizeof(d->color_formats));
  d->sample_count = targets->sample_count ? targets->sample_count : 1;
  d->no_depth = targets->no_depth;
  d->depth_format = targets->depth_format;
  d->view_count = targets->view_count;
  d->tile_pass = targets->tile_pass;
  d->tile_format = targets->tile_format;
  d->tile_stage = targets->tile_stage;
  d->tile_coverage = targets->tile_coverage;
  d->density_map = targets->density_map;
  // Comes last so that it sees the final attachment count and formats along with the blend state
  // set earlier.
  gpu_pipeline_blend_masks(d);
}

// Returns a cached pipeline for a pass, calling make only when the targets change. The renderer's
// overlay layout and the UI's own single-attachment format have separate slots, so switching
// between them does not discard the other. A slot holding 0 is tried again on the next call.
u64 ui_pass_pipeline(UISystem* ui, UIPassPipeline* p, u32 salt, u64 (*make)(const GpuPipelineDesc* targets)) {
  GpuPipelineDesc targets;
  memset(&targets, 0, sizeof(targets));
  if (ui->use_feature_set && ui->renderer) {
    RendererState* r = (RendererState*)ui->renderer;
    RendererTargetLayout layout = renderer_phase_target_layout(r, RENDERER_PHASE_OVERLAY);
    // The key covers the layout and the salt, so a different salt can force a rebuild for the same
    // layout.
    u64 key = renderer_target_layout_key(&layout, salt);
    if (key != p->feature_key || !p->feature) {
      if (p->feature) gpu_destroy_pipeline(p->feature);
      pipeline_desc_set_targets(r, &layout, &targets);
      p->feature = make(&targets);
      p->feature_key = key;
    }
    return p->feature;
  }
  if (!p->own || p->own_format != ui->quad_pipeline_format) {
    if (p->own) gpu_destroy_pipeline(p->own);
    targets.color_attachment_count = 1;
    targets.no_depth = 1;
    targets.sample_count = 1;
    targets.color_formats[0] = ui->quad_pipeline_format;
    p->own = make(&targets);
    p->own_format = ui->quad_pipeline_format;
  }
  return p->own;
}

// The stored key and format may stay behind, because a zero handle alone makes ui_pass_pipeline
// rebuild.
void ui_pass_pipeline_release(UIPassPipeline* p) {
  if (p->own) gpu_destroy_pipeline(p->own);
  if (p->feature) gpu_destroy_pipeline(p->feature);
  p->own = p->feature = 0;
}

// Overwrites out without destroying what it held, so the caller must release old handles first.
// With a null name each variant takes its template's name; otherwise all of them share the given
// one.
static void ui__make_set(u64 out[UI_QUAD_VARIANTS], const char* name, const GpuPipelineDesc* targets) {
  for (u32 v = 0; v < UI_QUAD_VARIANTS; v++) {
    GpuPipelineDesc d;
    memset(&d, 0, sizeof(d));
    ui__quad_desc(&d);
    d.name = name ? name : UI_QUAD_TEMPLATES[v].name;
    d.debug_label = d.name;
    d.fs_code = UI_QUAD_TEMPLATES[v].fs;
    d.fs_code_len = UI_QUAD_TEMPLATES[v].fs_bytes;
    ui_pipeline_set_targets(&d, targets);
    out[v] = gpu_make_pipeline(&d);
  }
}

void ui_make_quad_pipelines_like(u64 out[UI_QUAD_VARIANTS], const char* name, const GpuPipelineDesc* targets) {
  ui__make_set(out, name, targets);
}

// Mode 2 targets RGBA16F, mode 1 the given format, and any other mode the default render target's
// current format. The name is used only in mode 2; the format only in mode 1.
void ui_make_quad_pipelines(u64 out[UI_QUAD_VARIANTS], const char* name, u32 mode, u32 format) {
  GpuPipelineDesc t;
  memset(&t, 0, sizeof(t));
  t.color_attachment_count = 1;
  t.no_depth = 1;
  t.sample_count = 1;
  if (mode == 2) t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  else if (mode == 1) t.color_formats[0] = format;
  else t.color_formats[0] = gpu_get_render_target_format(gpu_get_default_render_target(), 0);
  ui__make_set(out, mode == 2 ? name : nullptr, &t);
}

void ui_make_pipelines(UISystem* ui, u32 format) {
  if (!gpu_created()) return;
  for (u32 v = 0; v < UI_QUAD_VARIANTS; v++)
    if (ui->quad_pipelines[v]) gpu_destroy_pipeline(ui->quad_pipelines[v]);
  ui_make_quad_pipelines(ui->quad_pipelines, nullptr, 1, format);
  // ui_pass_pipeline compares against this value, so storing a new format also makes the passes'
  // own pipelines rebuild on their next use.
  ui->quad_pipeline_format = format;
}

// Picks the pipeline for a quad batch, or 0 for other kinds outside a layer. An out-of-range
// variant is treated as 0.
u64 ui_batch_pipeline(const UISystem* ui, const UIDrawBatch* batch, bool into_layer) {
  if (into_layer) return ui_layer_batch_pipeline(ui, batch);
  if (batch->kind != UI_BATCH_QUADS) return 0;
  const u64* set = ui->use_feature_set ? ui->feature_pipelines : ui->quad_pipelines;
  u32 v = batch->variant < UI_QUAD_VARIANTS ? batch->variant : 0;
  // A specialised variant is used only once its status is 1; until then the general pipeline draws
  // the batch, so it need not vanish while the variant compiles.
  if (v && gpu_pipeline_status(set[v]) == 1) return set[v];
  return set[0];
}

// Size and origin are in target pixels. ui_draw_batch subtracts the origin from scissors and
// passes both to the shaders, so this must be set before drawing.
void ui_set_draw_region(UISystem* ui, f32 width, f32 height, f32 origin_x, f32 origin_y) {
  ui->region[0] = width, ui->region[1] = height, ui->region[2] = origin_x, ui->region[3] = origin_y;
}

// The batch scissor as integers, limited by the damage rectangle; false when empty.
static bool ui__batch_scissor(const UIDrawBatch* b, const f32* damage, i32 out[4]) {
  f32 x0 = b->scissor[0], y0 = b->scissor[1], x1 = b->scissor[0] + b->scissor[2], y1 = b->scissor[1] + b->scissor[3];
  // Written as negated comparisons so that NaN edges are rejected too, before the conversion to
  // integers.
  if (!(x1 > x0) || !(y1 > y0)) return false;
  // The far edges round up so partly covered pixels stay in: x 10.4 with width 9.8 ends at 20.2
  // and gives 10 to 21. Damage from 15 to 40 then narrows that to 15 to 21, a width of 6. Damage
  // holds two corners, while the scissor holds a corner and a size.
  i32 ix0 = (i32)x0, iy0 = (i32)y0, ix1 = (i32)ceilf(x1), iy1 = (i32)ceilf(y1);
  if (damage) {
    ix0 = ix0 > (i32)damage[0] ? ix0 : (i32)damage[0];
    iy0 = iy0 > (i32)damage[1] ? iy0 : (i32)damage[1];
    ix1 = ix1 < (i32)damage[2] ? ix1 : (i32)damage[2];
    iy1 = iy1 < (i32)damage[3] ? iy1 : (i32)damage[3];
  }
  if (ix1 <= ix0 || iy1 <= iy0) return false;
  out[0] = ix0, out[1] = iy0, out[2] = ix1 - ix0, out[3] = iy1 - iy0;
  return true;
}

// Mirrors the shaders' uniform block, so field order and padding matter: the origin starts at byte
// 16.
struct UIDrawUniforms {
  f32 region_w, region_h;
  u32 first_instance, pad0;
  f32 origin_x, origin_y, pad1, pad2;
};
static_assert(sizeof(UIDrawUniforms) == 32, "UI draw uniform block");

// Returns true only when something was drawn, so false also covers an empty scissor, a pipeline
// that is not ready or a kind handled elsewhere. Backdrop and text shadow batches are refused
// inside a layer. A null damage means no extra limit.
bool ui_draw_batch(UISystem* ui, const UIDrawBatch* batch, bool into_layer, const f32* damage) {
  if (!gpu_created() || !ui->walk) return false;
  if (batch->kind == UI_BATCH_SPLIT) return !into_layer && ui_backdrop_render(ui, batch->job);
  i32 sc[4];
  if (batch->kind == UI_BATCH_GLYPHS) {
    u64 layer = into_layer ? ui_layer_batch_pipeline(ui, batch) : 0;
    if (into_layer && !layer) return false;
    return ui__batch_scissor(batch, damage, sc) && ui_text_draw_batch(ui, batch, sc, layer);
  }
  if (batch->kind == UI_BATCH_TEXT_SHADOW) return !into_layer && ui__batch_scissor(batch, damage, sc) && ui_text_shadow_draw_batch(ui, batch, sc);
  if (batch->kind != UI_BATCH_QUADS) return false;  // custom programs draw elsewhere
  if (!ui__batch_scissor(batch, damage, sc)) return false;
  UIDrawRange* range = (UIDrawRange*)&ui_walk_result(ui)->ranges[batch->range];
  // Follows the scissor test so that a batch with nothing visible uploads no quads, and precedes
  // the use of gpu_first below.
  if (!ui_upload_quad_range(ui, range, ui_walk_result(ui)->quads)) return false;
  u64 pipeline = ui_batch_pipeline(ui, batch, into_layer);
  if (!pipeline || gpu_pipeline_status(pipeline) != 1) return false;
  // The scissor is in target pixels, but the region being drawn starts at its own origin: x 300
  // with an origin of 256 becomes 44.
  gpu_set_scissor(sc[0] - (i32)ui->region[2], sc[1] - (i32)ui->region[3], sc[2], sc[3]);
  gpu_apply_pipeline(pipeline);
  UIDrawUniforms u = {};
  u.region_w = ui->region[0], u.region_h = ui->region[1];
  // Moves the batch's index from the walk's quad array to the GPU buffer. With first 130 in a
  // range that begins at 100 and was placed at 500, the instance is 530.
  u.first_instance = batch->first + range->gpu_first - range->first;
  u.origin_x = ui->region[2], u.origin_y = ui->region[3];
  gpu_apply_uniform_data(0, &u, sizeof(u));
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.storage_buffer_count = 3;
  b.storage_buffers[0] = ui->buffers[UI_BUFFER_QUAD].handle;
  b.storage_buffers[1] = ui->buffers[UI_BUFFER_CLIP_PATH].handle;
  b.storage_buffers[2] = ui->buffers[UI_BUFFER_PAINT].handle;
  b.texture_count = 2;
  b.textures[0] = batch->texture != UI_WHITE_TEXTURE ? batch->texture : ui->white_texture;
  u64 backdrop = ui_backdrop_atlas_texture(ui);
  // The pipeline declares two textures, so the white one fills the second slot when there is no
  // backdrop atlas.
  b.textures[1] = backdrop ? backdrop : ui->white_texture;
  if (!gpu_apply_bindings(&b)) return false;
  gpu_draw(batch->vertices, batch->count);
  return true;
}

// Draws in batch order, which matters because blending is source-over and there is no depth test.
// A batch that fails is skipped without stopping the rest.
void ui_draw_walk(UISystem* ui) {
  const UIWalkResult* r = ui_walk_result(ui);
  if (!r) return;
  for (u32 i = 0; i < r->batch_count; i++) ui_draw_batch(ui, &r->batches[i], false, nullptr);
  // Widens the scissor back to the whole region so the last batch's clip does not carry over to
  // later draws.
  gpu_set_scissor(0, 0, (i32)ui->region[0], (i32)ui->region[1]);
}

// Zeroes each handle destroyed here, so a repeated call does not destroy it twice.
void ui_gpu_release(UISystem* ui) {
  if (!gpu_created()) return;
  ui_text_release(ui);
  ui_text_shadow_release(ui);
  ui_backdrop_release(ui);
  ui_layer_release(ui);
  for (u32 v = 0; v < UI_QUAD_VARIANTS; v++) {
    if (ui->quad_pipelines[v]) gpu_destroy_pipeline(ui->quad_pipelines[v]);
    if (ui->feature_pipelines[v]) gpu_destroy_pipeline(ui->feature_pipelines[v]);
    ui->quad_pipelines[v] = ui->feature_pipelines[v] = 0;
  }
  for (u32 i = 0; i < UI_BUFFER_COUNT; i++) {
    if (ui->buffers[i].handle) gpu_destroy_buffer(ui->buffers[i].handle);
    ui->buffers[i].handle = 0;
  }
  if (ui->white_texture) gpu_destroy_texture(ui->white_texture);
  if (ui->test_card_image) gpu_destroy_texture(ui->test_card_image);
  ui->white_texture = ui->test_card_image = 0;
}

// The 88-byte root of a cooked font page.
struct UIFontPageRoot {
  BlobAssetHeader header;
  u32 page_index;
  u32 width;
  u32 height;
  u32 glyph_count;
  BlobPtr pixels;
};
static_assert(sizeof(UIFontPageRoot) == 88, "font page root");

// Validates a cooked page before making a texture from it, and returns 0 if the page is refused or
// there is no GPU. The new handle is not recorded here, so the caller has to keep it.
u64 ui_font_page_texture(const void* page, u64 length, const char* asset_name) {
  const char* name = asset_name ? asset_name : "(unnamed)";
  if (!page || length < sizeof(UIFontPageRoot)) {
    LOG_ERROR("ui", "ui: font page % refused: % bytes, shorter than its root", name, length);
    return 0;
  }
  const UIFontPageRoot* root = (const UIFontPageRoot*)page;
  const BlobPtr* px = &root->pixels;
  u64 width = root->width, height = root->height;
  if (px->size) {
    // The blob offset counts from the pointer field itself, not from the page start, so the
    // field's own position is added before the range check.
    i64 start = (i64)offsetof(UIFontPageRoot, pixels) + px->offset;
    if (px->typehash != reflect_typehash("u8") || px->type_size != 1) {
      LOG_ERROR("ui", "ui: font page % refused: its pixels are elements of % bytes with type hash %, not \"u8\"", name,
                px->type_size, px->typehash);
      return 0;
    }
    if (start < (i64)sizeof(UIFontPageRoot) || (u64)start + px->size > length) {
      LOG_ERROR("ui", "ui: font page % refused: its % pixel bytes lie outside the page's % bytes", name, px->size, length);
      return 0;
    }
    // Pixels take four bytes each: a 512 x 256 page must carry exactly 524288 bytes.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || (u64)px->size != width * height * 4) {
      LOG_ERROR("ui", "ui: font page % refused: % pixel bytes for a page of % x %", name, px->size, width, height);
      return 0;
    }
  } else if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    LOG_ERROR("ui", "ui: font page % refused: a page of % x %", name, width, height);
    return 0;
  }
  // Checked after validation, so a malformed page is reported even when no GPU exists.
  if (!gpu_created()) return 0;
  GpuTextureDesc t = {};
  t.data_type = 1;
  t.width = (u32)width;
  t.height = (u32)height;
  // A page without pixel bytes still gets a texture of its size, just with no initial data.
  // Otherwise data points straight into the caller's page, which must stay valid during the call.
  if (px->size) {
    t.data = (const u8*)px + px->offset;
    t.data_size = px->size;
  }
  return gpu_make_texture(&t);
}
