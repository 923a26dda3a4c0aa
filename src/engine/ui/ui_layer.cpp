// Offscreen UI layers: groups of batches, layer targets, damage from the content-hash diff,
// redraw of the damage, composition in the overlay pass.
#include "engine/ui/ui_layer.h"

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_shadow.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

static const u32 UI_LAYER_VS[] = {
#include "ui_layer.vert.inc"
};
static const u32 UI_LAYER_CLEAR_FS[] = {
#include "ui_layer_clear.frag.inc"
};
static const u32 UI_LAYER_COMPOSITE_FS[] = {
#include "ui_layer_composite.frag.inc"
};

// Shared by the clear and composite programs, in pixels: the size of the target drawn into, the
// layer's position in it, and the rectangle to cover as x, y, width, height.
struct UILayerUniforms {
  f32 size[2], origin[2], rect[4];
};
static_assert(sizeof(UILayerUniforms) == 32, "layer uniform block");

UILayerCache* ui_layer_cache(UISystem* ui) {
  if (!ui->layer_cache) ui->layer_cache = (UILayerCache*)arena_alloc(ui->arena, sizeof(UILayerCache), 64, 1);
  return ui->layer_cache;
}

// Turning layers off makes ui_render_layers return before it prepares anything, and
// ui_render_overlay then takes the plain ui_render path.
void ui_layering_set(UISystem* ui, bool on) { ui_layer_cache(ui)->off = on ? 0 : 1; }

// ---- Pipelines -----------------------------------------------------------------------------------

static u64 ui__layer_pipeline(const char* name, const u32* fs, u32 fs_bytes, bool composite, const GpuPipelineDesc* targets) {
  GpuPipelineDesc d;
  memset(&d, 0, sizeof(d));
  d.name = name;
  d.debug_label = name;
  d.vs_code = UI_LAYER_VS;
  d.vs_code_len = (u32)sizeof(UI_LAYER_VS);
  d.fs_code = fs;
  d.fs_code_len = fs_bytes;
  d.uniform_block_count = 1;
  // The 32 is the size of UILayerUniforms and must change together with it.
  d.uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 0, 0, ui_name_hash("_UILayer")};
  // The clear program gets no blend state, so its output replaces old pixels instead of mixing
  // with them.
  if (composite) {
    d.texture_binding_count = 1;
    d.texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
    d.texture_bindings[0].texture_binding = 0;
    d.texture_bindings[0].array_size = 1;
    d.texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
    d.sampler_binding_count = 1;
    d.sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
    d.sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
    d.sampler_bindings[0].binding = 0;
    // Premultiplied over: colour = src + dst x (1 - src alpha), alpha likewise.
    d.blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD};
  }
  d.primitive = GPU_PRIMITIVE_TRIANGLES;
  d.cull_mode = GPU_CULL_NONE;
  // Compilation finishes later, so users of these pipelines poll gpu_pipeline_status and draw by
  // another path until it reports 1.
  d.compile_async = 1;
  ui_pipeline_set_targets(&d, targets);
  return gpu_make_pipeline(&d);
}

// Describes a plain pass, with one colour attachment, one sample and no depth, for pipelines that
// are made before any pass exists.
static GpuPipelineDesc ui__one_target(u32 format) {
  GpuPipelineDesc t;
  memset(&t, 0, sizeof(t));
  t.color_attachment_count = 1;
  t.color_formats[0] = format;
  t.no_depth = 1;
  t.sample_count = 1;
  return t;
}

// The first call starts the compilation of the pipelines and later calls only poll. Among the quad
// variants just variant 0 is waited for, because ui_layer_batch_pipeline falls back to it while
// another variant is still compiling.
bool ui_layer_pipelines_ready(UISystem* ui) {
  if (!gpu_created()) return false;
  UILayerCache* c = ui_layer_cache(ui);
  if (!c->quad_pipelines[0]) {
    ui_make_quad_pipelines(c->quad_pipelines, "ui_quad_layer", 2, 0);
    GpuPipelineDesc layer = ui__one_target(GPU_TEXTURE_FORMAT_RGBA16F);
    c->clear_pipeline = ui__layer_pipeline("ui_layer_clear", UI_LAYER_CLEAR_FS, sizeof(UI_LAYER_CLEAR_FS), false, &layer);
    c->text_pipeline = ui_text_make_layer_pipeline();
    // The composite program draws into the main target rather than a layer, so it takes that
    // target's format and not RGBA16F.
    u32 format = ui->quad_pipeline_format ? ui->quad_pipeline_format
                                          : gpu_get_render_target_format(gpu_get_default_render_target(), 0);
    GpuPipelineDesc main = ui__one_target(format);
    c->composite_pipeline =
        ui__layer_pipeline("ui_layer_composite", UI_LAYER_COMPOSITE_FS, sizeof(UI_LAYER_COMPOSITE_FS), true, &main);
  }
  return gpu_pipeline_status(c->quad_pipelines[0]) == 1 && gpu_pipeline_status(c->clear_pipeline) == 1 &&
         gpu_pipeline_status(c->composite_pipeline) == 1 && gpu_pipeline_status(c->text_pipeline) == 1;
}

// `key` stands for the attachments in `targets`: the pipeline is kept while the key stays the
// same, and destroyed and made again when it changes.
void ui_layer_make_feature_composite(UISystem* ui, const GpuPipelineDesc* targets, u64 key) {
  UILayerCache* c = ui_layer_cache(ui);
  if (c->feature_composite && c->feature_composite_key == key) return;
  if (c->feature_composite) gpu_destroy_pipeline(c->feature_composite);
  c->feature_composite =
      ui__layer_pipeline("ui_layer_composite", UI_LAYER_COMPOSITE_FS, sizeof(UI_LAYER_COMPOSITE_FS), true, targets);
  c->feature_composite_key = key;
}

// Needs a live GPU device. Handles are zeroed as they are destroyed, so a second call finds
// nothing to free and ui_layer_pipelines_ready builds a new set if layers are used again. Clearing
// previous_valid makes the next layers redraw whole, since their old pixels are gone.
void ui_layer_release(UISystem* ui) {
  UILayerCache* c = ui->layer_cache;
  if (!c || !gpu_created()) return;
  for (u32 v = 0; v < UI_QUAD_VARIANTS; v++)
    if (c->quad_pipelines[v]) gpu_destroy_pipeline(c->quad_pipelines[v]), c->quad_pipelines[v] = 0;
  const u64 pipelines[4] = {c->clear_pipeline, c->composite_pipeline, c->feature_composite, c->text_pipeline};
  for (u64 p : pipelines)
    if (p) gpu_destroy_pipeline(p);
  c->clear_pipeline = c->composite_pipeline = c->feature_composite = c->text_pipeline = 0;
  for (u32 i = 0; i < UI_LAYERS_MAX; i++)
    if (c->target[i]) gpu_destroy_render_target(c->target[i]), c->target[i] = 0;
  c->previous_valid = 0;
}

u64 ui_layer_batch_pipeline(const UISystem* ui, const UIDrawBatch* batch) {
  const UILayerCache* c = ui->layer_cache;
  if (c && batch->kind == UI_BATCH_GLYPHS) return gpu_pipeline_status(c->text_pipeline) == 1 ? c->text_pipeline : 0;
  if (!c || batch->kind != UI_BATCH_QUADS || !c->quad_pipelines[0]) return 0;
  u32 v = batch->variant < UI_QUAD_VARIANTS ? batch->variant : 0;
  if (v && gpu_pipeline_status(c->quad_pipelines[v]) == 1) return c->quad_pipelines[v];
  // Variant 0 is returned without a status check; ui_render_layers has already waited for it
  // before any layer is drawn.
  return c->quad_pipelines[0];
}

// ---- Groups and layers -----------------------------------------------------------------------------

static void ui__rect_empty(f32 r[4]) { r[0] = r[1] = 1e30f, r[2] = r[3] = -1e30f; }
static void ui__rect_grow(f32 r[4], const f32 b[4]) {
  r[0] = fminf(r[0], b[0]), r[1] = fminf(r[1], b[1]), r[2] = fmaxf(r[2], b[2]), r[3] = fmaxf(r[3], b[3]);
}
static bool ui__overlap(const f32 a[4], const f32 b[4]) {
  // Strict comparisons: boxes that only share an edge, such as x 0-10 and 10-20, do not overlap.
  return fminf(a[2], b[2]) > fmaxf(a[0], b[0]) && fminf(a[3], b[3]) > fmaxf(a[1], b[1]);
}
static f64 ui__area(const f32 r[4]) { return r[2] > r[0] && r[3] > r[1] ? (f64)(r[2] - r[0]) * (r[3] - r[1]) : 0.0; }

// Bounds widened by a pixel and snapped outwards to the 64-pixel grid inside the target.
static void ui__snap(const f32 b[4], f32 w, f32 h, f32 out[4]) {
  // The negated form also catches NaN bounds, which would pass a plain "less or equal" test.
  if (!(b[2] > b[0]) || !(b[3] > b[1])) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  // The margin is added before rounding, so x 70-100 becomes 64-128, but 64-128 becomes 0-192.
  // Small movements inside the grid cells then leave the target rectangle as it was.
  out[0] = fmaxf(floorf((b[0] - 1) / UI_LAYER_GRID) * UI_LAYER_GRID, 0.0f);
  out[1] = fmaxf(floorf((b[1] - 1) / UI_LAYER_GRID) * UI_LAYER_GRID, 0.0f);
  out[2] = fminf(ceilf((b[2] + 1) / UI_LAYER_GRID) * UI_LAYER_GRID, w);
  out[3] = fminf(ceilf((b[3] + 1) / UI_LAYER_GRID) * UI_LAYER_GRID, h);
  if (!(out[2] > out[0]) || !(out[3] > out[1])) out[0] = out[1] = out[2] = out[3] = 0;
}

// Splits the walk into groups and gives groups layers, keeping the paint order. A group's layer is
// composited before the group's direct batches, so a layered batch that overlaps an earlier direct
// batch must open a new group or it would end up beneath it. Example: layered A, direct B, layered
// C over B puts A and B in group 0 and C in group 1.
void ui_layer_assign(UISystem* ui, f32 width, f32 height) {
  UILayerCache* c = ui_layer_cache(ui);
  const UIWalkResult* r = ui_walk_result(ui);
  u32 n = r ? r->batch_count : 0;
  UIDrawBatch* batches = r ? (UIDrawBatch*)r->batches : nullptr;
  // One group exists at the start and each batch opens at most one more, so n + 1 entries are
  // enough.
  f32(*bounds)[4] = (f32(*)[4])ui_frame_alloc((u64)(n + 1) * 16);
  f32(*direct)[4] = (f32(*)[4])ui_frame_alloc((u64)(n + 1) * 16);
  u32 g = 0, direct_count = 0;
  ui__rect_empty(bounds[0]);
  for (u32 i = 0; i < n; i++) {
    UIDrawBatch* b = &batches[i];
    if (b->kind == UI_BATCH_SPLIT) {
      // The split stays in the group it closes, so it is drawn after that group's layer and before
      // the layers of later groups.
      b->group = g++;
      ui__rect_empty(bounds[g]);
      direct_count = 0;
      continue;
    }
    if (!b->direct) {
      for (u32 k = 0; k < direct_count; k++) {
        if (!ui__overlap(b->bounds, direct[k])) continue;
        ui__rect_empty(bounds[++g]);
        // Earlier direct batches belong to older groups and are drawn before the new group's
        // layer, so they need no further test.
        direct_count = 0;
        break;
      }
      ui__rect_grow(bounds[g], b->bounds);
    } else {
      memcpy(direct[direct_count++], b->bounds, 16);
    }
    b->group = g;
  }
  c->group_count = g + 1;
  c->group_layer = (i32*)ui_frame_alloc((u64)c->group_count * sizeof(i32));
  u32 given = 0;
  // All layers together may cover at most twice the target's area: 4,147,200 pixels at 1920 x
  // 1080.
  f64 area = 0, budget = 2.0 * width * height;
  // Each layer's target takes a shader-visible texture slot: the layers hold at most a quarter of
  // the slots they hold and the ones still free (a device with few, like lavapipe's 70, keeps the
  // rest for the scene's textures); the other groups draw directly.
  u32 limit = UI_LAYERS_MAX;
  if (!c->without_gpu) {
    u32 held = 0;
    for (u32 i = 0; i < UI_LAYERS_MAX; i++) held += c->target[i] ? 1u : 0u;
    // Slots already held are counted with the free ones so that the share does not shrink as
    // layers take slots: 4 held and 56 free allow 15.
    u32 room = (held + gpu_texture_slots_free()) / 4;
    if (room < limit) limit = room;
  }
  for (u32 k = 0; k < c->group_count; k++) {
    f32 rect[4];
    ui__snap(bounds[k], width, height, rect);
    f64 a = ui__area(rect);
    c->group_layer[k] = -1;
    // Groups are served in paint order. One that does not fit the budget is passed over, and a
    // smaller one after it can still get a layer. A group with only direct batches has area 0 and
    // gets none.
    if (a > 0 && given < limit && area + a <= budget) {
      c->group_layer[k] = (i32)given++;
      area += a;
    }
  }
  // Batches of groups left without a layer become direct here, once all groups are decided. Item
  // collection, layer redraw and the overlay pass all read this flag, so it must be final before
  // ui_layer_draw runs.
  for (u32 i = 0; i < n; i++)
    if (!batches[i].direct && batches[i].kind != UI_BATCH_SPLIT && c->group_layer[batches[i].group] < 0) batches[i].direct = 1;
  c->layer_count = given;
}

// ---- Damage and redraw -------------------------------------------------------------------------------

// This frame's layered items, each hashed with its layer, into the other list; layer bounds.
static void ui__collect_items(UISystem* ui, UILayerCache* c) {
  const UIWalkResult* r = ui_walk_result(ui);
  // Two lists take turns: `current` holds the items of the last layer draw, and the other one is
  // filled now. Only that one's arena may be reset, because the diff still needs the old items.
  u32 other = c->current ^ 1;
  for (u32 k = 0; k < 2; k++)
    if (!c->item_arenas[k]) c->item_arenas[k] = arena_create_loc(UI_LAYER_ITEM_ARENA_BYTES, 65536, __FILE__, __LINE__);
  arena_set_name(c->item_arenas[0], "ui: layer items");
  arena_set_name(c->item_arenas[1], "ui: layer items");
  arena_reset(c->item_arenas[other]);
  u32 room = r->layer_item_count ? r->layer_item_count : 1;
  c->items[other] = (UILayerItem*)arena_alloc(c->item_arenas[other], (u64)room * sizeof(UILayerItem), 16, 0);
  c->item_count[other] = 0;
  for (u32 i = 0; i < UI_LAYERS_MAX; i++) ui__rect_empty(c->bounds[i]);
  for (u32 i = 0; i < r->layer_item_count; i++) {
    const UILayerItem* it = &r->layer_items[i];
    if (it->batch >= r->batch_count || r->batches[it->batch].direct) continue;
    i32 layer = c->group_layer[r->batches[it->batch].group];
    if (layer < 0) continue;
    u32 index = (u32)layer;
    UILayerItem* out = &c->items[other][c->item_count[other]++];
    // The layer index is part of the hash, so an unchanged item that moves to another layer counts
    // as removed from the old layer and added to the new one, and both get damage.
    out->hash = ui_hash_bytes(it->hash, &index, 4);
    memcpy(out->bounds, it->bounds, 16);
    out->layer = index;
    out->batch = it->batch;
    ui__rect_grow(c->bounds[index], it->bounds);
  }
}

// Adds an item's bounds, clamped to its layer's target rect, to the layer's damage.
static void ui__damage_item(UIDamageList* d, const f32 rect[4], const UILayerItem* it, f32 width, f32 height) {
  // Damage outside the layer's target has no pixels to repaint. Coordinates stay those of the main
  // target here; ui__redraw_layer makes them local.
  f32 x0 = fmaxf(it->bounds[0], rect[0]), y0 = fmaxf(it->bounds[1], rect[1]);
  f32 x1 = fminf(it->bounds[2], rect[2]), y1 = fminf(it->bounds[3], rect[3]);
  if (x1 > x0 && y1 > y0) ui_damage_add(d, x0, y0, x1 - x0, y1 - y0, width, height);
}

// Whole-redraw decisions and target rects (before the diff).
static void ui__layer_rects(UILayerCache* c, f32 width, f32 height, u8* whole) {
  bool same = c->previous_width == width && c->previous_height == height;
  for (u32 i = 0; i < c->layer_count; i++) {
    // Old pixels are useless when the last frame is not valid, the size changed, the layer is new
    // or its target does not exist. Without a GPU a missing target is no reason.
    whole[i] = !c->previous_valid || !same || i >= c->previous_count || (!c->target[i] && !c->without_gpu);
    if (whole[i]) c->stats.whole_invalid++;
    f32 need[4];
    ui__snap(c->bounds[i], width, height, need);
    const f32* t = c->target_rect[i];
    bool inside = need[0] >= t[0] && need[1] >= t[1] && need[2] <= t[2] && need[3] <= t[3];
    // The old rectangle stays while it holds the new bounds and they fill at least a quarter of
    // it, which avoids a resize and full redraw for each small change. In a 512 x 512 target, 256
    // x 256 is kept and 192 x 256 is replaced.
    if (!whole[i] && inside && ui__area(need) * 4 >= ui__area(t)) continue;
    if (!whole[i]) c->stats.whole_replaced++;
    memcpy(c->target_rect[i], need, 16);
    whole[i] = 1;
  }
}

// One layer's pass: the target made or resized, damage cleared (or the whole layer), its batches
// drawn once per damage rectangle they touch.
static void ui__redraw_layer(UISystem* ui, UILayerCache* c, u32 i, const UIDamageList* d, bool whole) {
  const f32* t = c->target_rect[i];
  u32 tw = (u32)(t[2] - t[0]), th = (u32)(t[3] - t[1]);
  // Without a GPU the rectangles, damage and statistics are still worked out; only the drawing is
  // left out.
  if (c->without_gpu) return;
  if (!c->target[i]) {
    GpuRenderTargetDesc rd = {};
    rd.name = "ui: layer";
    rd.width = tw, rd.height = th;
    rd.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    c->target[i] = gpu_make_render_target(&rd);
  } else {
    GpuExtent e = gpu_get_render_target_extent(c->target[i], 0);
    // A resize cannot lose wanted pixels: ui__layer_rects changes a target's rectangle only
    // together with a whole redraw.
    if ((u32)e.width != tw || (u32)e.height != th) gpu_resize_render_target(c->target[i], tw, th);
  }
  if (!c->target[i]) return;
  GpuPassDesc pass = {};
  pass.render_target = c->target[i];
  pass.load_color = whole ? 0 : 1;
  gpu_begin_pass(&pass);
  // Batches keep main-target coordinates; the region's origin shifts them into the layer.
  ui_set_draw_region(ui, (f32)tw, (f32)th, t[0], t[1]);
  // Damaged areas must be emptied first, since over blending would otherwise add the new batches
  // on top of the old pixels.
  if (!whole) {
    gpu_apply_pipeline(c->clear_pipeline);
    for (u32 k = 0; k < d->count; k++) {
      const f32* r = d->rects[k];
      // Subtracting the target's corner makes the rectangle local: 200,100 to 264,132 in a layer
      // at 128,64 gives x 72, y 36, width 64, height 32.
      gpu_set_scissor((i32)(r[0] - t[0]), (i32)(r[1] - t[1]), (i32)(r[2] - r[0]), (i32)(r[3] - r[1]));
      UILayerUniforms u = {{(f32)tw, (f32)th}, {0, 0}, {r[0] - t[0], r[1] - t[1], r[2] - r[0], r[3] - r[1]}};
      gpu_apply_uniform_data(0, &u, sizeof(u));
      gpu_draw(6, 1);
    }
  }
  const UIWalkResult* w = ui_walk_result(ui);
  for (u32 b = 0; b < w->batch_count; b++) {
    const UIDrawBatch* batch = &w->batches[b];
    if (batch->direct || batch->kind == UI_BATCH_SPLIT || c->group_layer[batch->group] != (i32)i) continue;
    if (whole) {
      ui_draw_batch(ui, batch, true, t);
      continue;
    }
    for (u32 k = 0; k < d->count; k++)
      if (ui__overlap(batch->bounds, d->rects[k])) ui_draw_batch(ui, batch, true, d->rects[k]);
  }
  gpu_end_pass();
}

// Brings the layers up to date in a fixed order: collect items, settle target rectangles, diff
// against the last items, turn differences into damage, redraw, then swap the lists. The
// rectangles come before the damage because damage is clamped to them.
void ui_layer_draw(UISystem* ui, f32 width, f32 height) {
  UILayerCache* c = ui_layer_cache(ui);
  ui__collect_items(ui, c);
  u32 last = c->current, now = c->current ^ 1;
  u8 whole[UI_LAYERS_MAX] = {};
  ui__layer_rects(c, width, height, whole);
  UIDamageList* damage = (UIDamageList*)ui_frame_alloc(sizeof(UIDamageList) * UI_LAYERS_MAX);
  u32 nl = c->item_count[last], nn = c->item_count[now];
  UIDrawKey* ok = (UIDrawKey*)ui_frame_alloc((u64)(nl + 1) * sizeof(UIDrawKey));
  UIDrawKey* nk = (UIDrawKey*)ui_frame_alloc((u64)(nn + 1) * sizeof(UIDrawKey));
  u8* keep_old = (u8*)ui_frame_alloc(nl + 1);
  u8* keep_new = (u8*)ui_frame_alloc(nn + 1);
  for (u32 i = 0; i < nl; i++) ok[i] = UIDrawKey{c->items[last][i].hash, i};
  for (u32 i = 0; i < nn; i++) nk[i] = UIDrawKey{c->items[now][i].hash, i};
  // When the diff gives no result there is no damage to rely on, so every layer is redrawn whole.
  if (!ui_diff_runs(ok, nl, nk, nn, keep_old, keep_new)) {
    for (u32 i = 0; i < c->layer_count; i++)
      if (!whole[i]) whole[i] = 1, c->stats.whole_diff++;
  } else {
    for (u32 i = 0; i < nl; i++) {
      const UILayerItem* it = &c->items[last][i];
      // A vanished item damages the place it used to cover. Its layer may not exist this frame,
      // hence the bound test, which the new items below do not need.
      if (!keep_old[i] && it->layer < c->layer_count) ui__damage_item(&damage[it->layer], c->target_rect[it->layer], it, width, height);
    }
    for (u32 i = 0; i < nn; i++) {
      const UILayerItem* it = &c->items[now][i];
      // A new or changed item damages the place it covers now, so something that moved repaints
      // both its old and its new position.
      if (!keep_new[i]) ui__damage_item(&damage[it->layer], c->target_rect[it->layer], it, width, height);
    }
  }
  c->stats.frame_rects = 0;
  c->stats.frame_area = 0;
  for (u32 i = 0; i < c->layer_count; i++) {
    const f32* t = c->target_rect[i];
    f64 area = 0;
    for (u32 k = 0; k < damage[i].count; k++) area += ui__area(damage[i].rects[k]);
    // Past half the target's area a single whole redraw replaces the separate rectangles.
    if (!whole[i] && area > 0.5 * ui__area(t)) whole[i] = 1, c->stats.whole_damage++;
    // An untouched layer gets no pass at all; its target still holds the right pixels.
    if ((!whole[i] && !damage[i].count) || ui__area(t) <= 0) continue;
    ui__redraw_layer(ui, c, i, &damage[i], whole[i] != 0);
    c->stats.frame_rects += whole[i] ? 1 : damage[i].count;
    c->stats.frame_area += whole[i] ? ui__area(t) : area;
  }
  // Redrawing left the region set to the last layer; the overlay pass needs the main target's
  // again.
  ui_set_draw_region(ui, width, height, 0, 0);
  c->stats.frames++;
  c->stats.area_sum += c->stats.frame_area;
  for (u32 i = 0; i < UI_LAYERS_MAX; i++) {
    if (i < c->layer_count) {
      c->idle[i] = 0;
    } else if (c->target[i] && ++c->idle[i] > UI_LAYER_IDLE_FRAMES) {
      gpu_destroy_render_target(c->target[i]);
      c->target[i] = 0;
      c->idle[i] = 0;
    }
  }
  u64 drops = ui->stats.dropped_batches + ui->stats.dropped_runs;
  c->current = now;
  c->previous_count = c->layer_count;
  c->previous_width = width, c->previous_height = height;
  // A rise in the drop counters means that something may be missing from the layers, so the next
  // frame must not build on these pixels.
  c->previous_valid = drops == c->drops_seen;
  c->drops_seen = drops;
}

// Runs before ui_render_overlay and outside any pass, because each layer redraw begins a pass of
// its own.
void ui_render_layers(UISystem* ui) {
  UILayerCache* c = ui_layer_cache(ui);
  // Cleared first, so that each early return below sends ui_render_overlay to the plain path.
  c->prepared = 0;
  if (c->off || !ui->frame_ended || ui->commands.length <= 0) return;
  f32 width = truncf(ui->width * ui->scale), height = truncf(ui->height * ui->scale);
  if (!(width > 0) || !(height > 0)) return;
  if (!c->without_gpu && !ui_layer_pipelines_ready(ui)) return;
  u64 drops = ui->stats.dropped_batches + ui->stats.dropped_runs;
  // Drops counted since the last layer draw also make the stored pixels doubtful.
  if (drops != c->drops_seen) c->previous_valid = 0, c->drops_seen = drops;
  // The flag makes the walk record its batches instead of drawing them, and is set for this one
  // call only.
  ui->record_layers = 1;
  ui_draw_commands(ui, ui->commands);
  ui->record_layers = 0;
  ui_layer_assign(ui, width, height);
  ui_layer_draw(ui, width, height);
  c->prepared = 1;
  c->prepared_frame = ui->frame;
}

// ---- Composition and the overlay pass -----------------------------------------------------------

static u64 ui__composite_pipeline(const UISystem* ui, const UILayerCache* c) {
  return ui->use_feature_set ? c->feature_composite : c->composite_pipeline;
}

void ui_layer_composite(UISystem* ui, u32 group) {
  UILayerCache* c = ui_layer_cache(ui);
  if (group >= c->group_count || c->group_layer[group] < 0) return;
  u32 i = (u32)c->group_layer[group];
  const f32* t = c->target_rect[i];
  // Covers just the part the layer's items use, in whole pixels, because the target is snapped to
  // the grid and may be much larger.
  f32 v[4] = {fmaxf(floorf(c->bounds[i][0]), t[0]), fmaxf(floorf(c->bounds[i][1]), t[1]), fminf(ceilf(c->bounds[i][2]), t[2]),
              fminf(ceilf(c->bounds[i][3]), t[3])};
  if (!(v[2] > v[0]) || !(v[3] > v[1])) return;
  c->stats.frame_composites++;
  if (c->without_gpu || !c->target[i]) return;
  // A direct batch drawn before may have left a smaller scissor, which would cut the layer.
  gpu_set_scissor(0, 0, (i32)ui->region[0], (i32)ui->region[1]);
  gpu_apply_pipeline(ui__composite_pipeline(ui, c));
  f32 ox = ui->region[2], oy = ui->region[3];
  UILayerUniforms u = {{ui->region[0], ui->region[1]}, {t[0] - ox, t[1] - oy}, {v[0] - ox, v[1] - oy, v[2] - v[0], v[3] - v[1]}};
  gpu_apply_uniform_data(0, &u, sizeof(u));
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.texture_count = 1;
  b.textures[0] = gpu_get_render_target_color(c->target[i], 0);
  if (!gpu_apply_bindings(&b)) return;
  gpu_draw(6, 1);
}

// Emptying the commands and clearing frame_ended makes ui_render_layers return early until another
// frame has been declared.
static void ui__clear_frame(UISystem* ui) {
  ui->commands = UIRenderCommandArray{};
  ui->clip_nodes = UIClipPathNodeArray{};
  ui->paint_count = 0;
  ui->frame_ended = 0;
  ui_text_shadow_frame_end(ui);
}

void ui_render_overlay(UISystem* ui) {
  if (!ui || !ui->initialised) return;
  UILayerCache* c = ui->layer_cache;
  // Layers count only for the frame they were prepared for; otherwise the whole UI is drawn
  // directly.
  if (!c || !c->prepared || c->prepared_frame != ui->frame || !ui_walk_result(ui)) {
    if (c) c->prepared = 0;
    ui_render(ui);
    return;
  }
  c->prepared = 0;
  c->stats.frame_composites = 0;
  u64 composite = ui__composite_pipeline(ui, c);
  if (!c->without_gpu && (!composite || gpu_pipeline_status(composite) != 1)) {
    // No composite program for this pass yet: everything draws directly this frame.
    if (ui->in_overlay) ui_draw_walk(ui);
    // The layers were not shown this frame, so they are redrawn whole the next time.
    c->previous_valid = 0;
    ui__clear_frame(ui);
    return;
  }
  const UIWalkResult* r = ui_walk_result(ui);
  // Group numbers never fall along the walk, so one cursor composites each group once, just before
  // the first batch that belongs to it or to a later group. Layered A, direct B, layered C over B
  // comes out as layer 0, B, layer 1.
  u32 next = 0;
  for (u32 i = 0; i < r->batch_count; i++) {
    const UIDrawBatch* b = &r->batches[i];
    for (; next <= b->group && next < c->group_count; next++) ui_layer_composite(ui, next);
    // Other batches are already inside their group's layer; drawing them here would blend them
    // twice.
    if ((b->direct || b->kind == UI_BATCH_SPLIT) && !c->without_gpu) ui_draw_batch(ui, b, false, nullptr);
  }
  for (; next < c->group_count; next++) ui_layer_composite(ui, next);
  // Gives whatever is drawn next in this pass the full target again.
  if (!c->without_gpu) gpu_set_scissor(0, 0, (i32)ui->region[0], (i32)ui->region[1]);
  ui__clear_frame(ui);
}
