// The prepare stage's model phase: the LOD context every lane builds alike, and the evaluation of
// the model instances of a lane's share whose LOD origin travelled past their valid-until value
// (or all of them when the context changed): the row chosen by coverage with its 5 % hysteresis,
// the transform pushed into the current row, and the bone palette ranges to upload.
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// A relative test at 1 %: against a stored 2.0, 2.01 counts as equal and 2.03 as different. With a
// stored 0, anything but 0 differs.
static bool differs(f32 a, f32 stored) { return fabsf(a - stored) > 0.01f * fabsf(stored); }

// Reads the kept context without writing it, so every lane that calls this in a frame arrives at
// the same travel and the same changed flag.
RendererLodContext* renderer_lod_context(RendererLodContext* out, RendererState* r, const Camera* cam, const RendererShadowSetup* setup,
                                         f32 shadow_pixel_scale) {
  RendererPrepareState* p = renderer_prepare_state(r);
  const RendererLodContext& s = p->lod;
  RendererLodContext c = {};
  c.origin[0] = cam->lod_origin.x, c.origin[1] = cam->lod_origin.y, c.origin[2] = cam->lod_origin.z;
  c.shadow_view_count = setup ? setup->view_count : 0;
  if (p->lod_valid) {
    // Travel adds up path length, not displacement: 3 units out and 3 back add 6. No instance
    // standing still can have changed its distance by more than this, which is what makes the
    // valid-until values hold.
    f64 dx = c.origin[0] - s.origin[0], dy = c.origin[1] - s.origin[1], dz = c.origin[2] - s.origin[2];
    c.travel = s.travel + sqrt(dx * dx + dy * dy + dz * dz);
  } else {
    c.travel = s.travel;
  }
  f32 aspect = r->render_height ? (f32)r->render_width / (f32)r->render_height : 1.0f;
  f32 ext[4] = {};
  camera_projection_extents(cam, aspect > 0 ? aspect : 1.0f, ext);
  // The floor keeps the coverage divisions finite when the extents collapse.
  c.tangent = fmaxf((ext[3] - ext[2]) / 2.0f, 1e-4f);
  // Levels past 3 read entry 2 of the four-entry scale tables.
  u32 q = r->quality_level > 3 ? 2 : r->quality_level;
  // Coverage divides by this tangent, so a scale of 2 halves it and doubles the coverage an
  // instance is judged by.
  c.lod_tangent = c.tangent / p->lod_scale[q];
  c.cull_tangent = c.tangent / p->cull_scale[q];
  c.lod_fade = p->lod_fade_switch[q];
  bool changed = !p->lod_valid || p->lod_view_mask != r->view_mask || c.shadow_view_count != s.shadow_view_count ||
                 c.lod_fade != s.lod_fade || differs(c.tangent, s.tangent) || differs(c.lod_tangent, s.lod_tangent) ||
                 differs(c.cull_tangent, s.cull_tangent);
  // Map pixels per world unit as a fraction of the output height: 2048 texels over an extent of
  // 64, with a texel scale of 1 and a height of 1024, give 0.03125. A view without extent gets 0.
  for (u32 i = 0; i < c.shadow_view_count && i < 4; i++) {
    f32 e = setup->extents[i];
    c.shadow_scales[i] = e > 0 ? (f32)setup->resolutions[i] / (e * fmaxf(setup->texel_scale, 1.0f)) * shadow_pixel_scale : 0.0f;
    changed |= differs(c.shadow_scales[i], s.shadow_scales[i]);
  }
  c.changed = changed;
  // Small drifts fall back to the stored values, so the next frame compares with the same
  // baseline. Otherwise a tangent creeping 0.9 % a frame would never count as changed, while the
  // kept marks rest on the old one.
  if (!changed) {
    c.tangent = s.tangent, c.lod_tangent = s.lod_tangent, c.cull_tangent = s.cull_tangent;
    memcpy(c.shadow_scales, s.shadow_scales, sizeof(c.shadow_scales));
    c.lod_fade = s.lod_fade;
  }
  *out = c;
  return out;
}

static bool box_seen(RendererState* r, const RendererModelInstance* mi, const f32 box[6], const RendererFrustumSet* cams,
                     const RendererShadowSetup* setup) {
  RendererPrepareState* p = renderer_prepare_state(r);
  if (mi->visible && renderer_frusta_test(cams, box)) return true;
  return mi->casts_shadow && setup && renderer_frusta_test(&p->shadow_frusta, box);
}

void model_instance_refresh_row_bounds(RendererState* r, RendererModelInstance* mi, u32 row) {
  if (row >= mi->lods.count) return;
  ModelInstanceLod* lod = &mi->lods.items[row];
  const RendererModel* model = renderer_get_model(r, lod->model);
  if (!model) return;
  for (u32 k = 0; k < lod->meshes.count && k < model->meshes.count; k++) {
    if (!model->meshes.items[k].skinned) continue;
    const RendererList<u64>& list = lod->meshes.items[k].instances;
    for (u32 i = 0; i < list.count; i++) {
      RendererSubmeshInstance* y = renderer_get_submesh_instance(r, list.items[i]);
      if (!y) continue;
      f32 box[6];
      if (y->flags & RENDERER_INSTANCE_SHARED_TRANSFORM) memcpy(box, mi->world_bounds, sizeof(box));
      else renderer_transform_box(&y->transform, mi->local_bounds, box);
      memcpy(y->world_min, box, 12);
      memcpy(y->world_max, box + 3, 12);
    }
  }
}

// The order matters: the world box first, since distance and radius come from it, then the row
// choice, and last the uploads, which depend on the row chosen and on whether the box is seen.
f64 renderer_model_instance_evaluate(RendererState* r, RendererModelInstance* mi, const RendererLodContext* ctx,
                                     const RendererShadowSetup* setup, RendererLaneScratch* k, const RendererFrustumSet* cams) {
  const bool shadowing = mi->hidden_shadow && mi->casts_shadow;
  const bool per_view = mi->lod_flags_altered != 0;
  if (!mi->visible && !shadowing) {
    if (per_view) model_instance_refresh_lod_flags(r, mi);
    return 1e300;
  }
  bool box_changed = false;
  // Only instances with a palette take this path. bounds_dirty stays set until the palette range
  // step below, so an early return leaves the work pending.
  if (mi->bounds_dirty && mi->palette_base != 0xFFFFFFFFu) {
    renderer_transform_box(&mi->transform, mi->local_bounds, mi->world_bounds);
    model_instance_refresh_row_bounds(r, mi, mi->current_lod);
    box_changed = true;
  }
  // 1e300 is enough here because a change of the renderer's view mask marks the context as
  // changed, which evaluates the instance again.
  if (!(mi->view_mask & r->view_mask)) {
    if (per_view) model_instance_refresh_lod_flags(r, mi);
    if (mi->transform_dirty) {
      model_instance_push_lod_transforms(r, mi, mi->current_lod);
      mi->transform_dirty = 0;
      memcpy(mi->last_bounds, mi->world_bounds, 24);
    }
    return 1e300;
  }
  const f32* b = mi->world_bounds;
  f32 dx = 0.5f * (b[0] + b[3]) - ctx->origin[0], dy = 0.5f * (b[1] + b[4]) - ctx->origin[1], dz = 0.5f * (b[2] + b[5]) - ctx->origin[2];
  f32 d = sqrtf(dx * dx + dy * dy + dz * dz);
  f32 ex = b[3] - b[0], ey = b[4] - b[1], ez = b[5] - b[2];
  // Half the box diagonal: a box of 2 x 2 x 1 has a diagonal of 3 and a radius of 1.5.
  f32 rad = 0.5f * sqrtf(ex * ex + ey * ey + ez * ez);
  f64 result = 1e300;
  bool lod_changed = false;
  const u32 n = mi->lods.count;
  if (n >= 2 || mi->cull_coverage > 0) {
    f32 h = mi->lod_ignores_quality ? ctx->tangent : ctx->lod_tangent;
    f32 m = mi->lod_ignores_quality ? ctx->tangent : ctx->cull_tangent;
    d = fmaxf(d, 1e-4f);
    const f32* t = &mi->lods.items[0].switch_coverage;
    const u32 stride = (u32)sizeof(ModelInstanceLod);
    // With a radius of 1.5, h of 0.5 and a distance of 30, the coverage is 1.5 / 15 = 0.1. The
    // result may lie past the last row, hence the row < n tests below.
    u32 row = lod_choose(t, stride, n, mi->cull_coverage, mi->current_lod, rad / (h * d), rad / (m * d));
    if (row != mi->current_lod) {
      model_instance_set_lod_row_visible(r, mi, mi->current_lod, 0);
      model_instance_set_lod_row_visible(r, mi, row, 1);
      mi->current_lod = row;
      if (!mi->visible && !per_view) model_instance_refresh_lod_flags(r, mi);
      if (row < n) model_instance_push_lod_transforms(r, mi, row);
      lod_changed = true;
    }
    // Slack is measured for the row just chosen: at travel 100 with a slack of 12, the instance is
    // left alone until travel exceeds 112.
    result = ctx->travel + lod_slack(t, stride, n, mi->cull_coverage, mi->current_lod, d, rad / h, rad / m);
    if (n > 1 && mi->current_lod < n && mi->casts_shadow && ctx->shadow_view_count) {
      // Each shadow view casts from the row its resolution asks for.
      if (model_instance_choose_shadow_lods(r, mi, ctx->shadow_scales, ctx->shadow_view_count, rad * ctx->tangent / h)) lod_changed = true;
    } else if (per_view) {
      model_instance_refresh_lod_flags(r, mi);
    }
  }
  if (mi->transform_dirty || box_changed) {
    // Unseen at both the new box and the last pushed one, the upload waits and the dirty flags
    // stay set. The old box counts too, so an instance that has just left the view is still
    // updated.
    if (!lod_changed && !box_seen(r, mi, mi->world_bounds, cams, setup) && !box_seen(r, mi, mi->last_bounds, cams, setup))
      return -1.0;
    // Read again rather than taken from per_view, because the shadow row choice above may have
    // altered the flags.
    const bool rows = mi->lod_flags_altered != 0;  // rows drawn for shadows only follow too
    if (mi->transform_dirty) {
      model_instance_push_lod_transforms(r, mi, mi->current_lod);
      for (u32 i = 0; rows && i < n; i++)
        if (i != mi->current_lod && (mi->lods.items[i].row_flags & 0x80)) model_instance_push_lod_transforms(r, mi, i);
      mi->transform_dirty = 0;
    }
    if (box_changed) {
      for (u32 i = 0; rows && i < n; i++)
        if (i != mi->current_lod && (mi->lods.items[i].row_flags & 0x80)) model_instance_refresh_row_bounds(r, mi, i);
      if (!mi->gpu_animated && k) {
        // Double buffering puts odd frames in the upper half: with 4096 slots, base 100 becomes
        // 4196.
        u32 half = renderer_palette_double_buffered(r) && (r->frame_counter & 1) ? (u32)r->plan.palette_slots : 0;
        // The lane's palette ranges double in place inside their own arena, up to what it holds
        // (one pair per model instance and more).
        RendererLaneList<u32>* l = &k->palette_ranges;
        // Capacity goes 0, 16, 32 and so on, cut to the maximum; if even that has no room for a
        // pair, the list stays as it is.
        if (l->count + 2 > l->capacity && l->arena) {
          u32 cap = l->capacity ? l->capacity * 2 : 16;
          if (l->maximum && cap > l->maximum) cap = l->maximum;
          if (cap >= l->count + 2) {
            l->items = (u32*)arena_realloc(l->arena, l->items, 4ull * cap, 0);
            l->capacity = cap;
          }
        }
        if (l->items && l->count + 2 <= l->capacity) {
          u32* pr = l->items + l->count;
          pr[0] = mi->palette_base + half;
          pr[1] = mi->palette_bones;
          l->count += 2;
        }
      }
      mi->bounds_dirty = 0;
    }
    memcpy(mi->last_bounds, mi->world_bounds, 24);
  }
  return result;
}

// A set given explicitly wins over the frame's views, and the camera's own frustum is the last
// resort. In that case only the first plane set is filled, so readers must stop at count.
void renderer_camera_frusta(RendererState* r, const Camera* camera, RendererFrustumSet* out) {
  RendererPrepareState* p = renderer_prepare_state(r);
  if (p->camera_frusta_given) {
    *out = p->camera_frusta;
  } else if (r->frame) {
    out->count = r->frame->drawn_views ? r->frame->drawn_views : 1;
    memcpy(out->planes, r->frame->frusta, sizeof(out->planes));
  } else {
    out->count = 1;
    memcpy(out->planes[0], camera->frustum.planes, sizeof(v4) * 6);
  }
}

void renderer_prepare_models_lane(RendererState* r, const Camera* camera, u32 lane, u32 lanes, RendererLodContext* out_ctx) {
  RendererPrepareState* p = renderer_prepare_state(r);
  RendererLaneScratch* k = renderer_lane_scratch(r, lane);
  // Cleared ahead of the early return, so last frame's ranges never linger in the list.
  k->palette_ranges.count = 0;
  const RendererShadowSetup* setup = p->has_setup ? &p->setup : nullptr;
  f32 height = (f32)r->output_height * (r->output_scale > 0 ? r->output_scale : 1.0f);
  RendererLodContext ctx;
  renderer_lod_context(&ctx, r, camera, setup, 1.0f / fmaxf(height, 1.0f));
  if (out_ctx) *out_ctx = ctx;
  RendererInstanceTables* t = r->instance_state;
  if (!t || !r->model_instance_marks) return;
  RendererFrustumSet cams;
  renderer_camera_frusta(r, camera, &cams);
  // Instances are walked by dense index, but their marks are indexed by slot, so a mark does not
  // depend on the dense position.
  u64 share = lane_split_range(lane, lanes, t->model_instances.count);
  for (u32 j = lane_range_begin(share); j < lane_range_end(share); j++) {
    u32 slot = t->model_instances.dense[j];
    f64* v = &r->model_instance_marks[slot];
    // Marks from 2e300 up are skipped even when the context changed, unlike 1e300, which only
    // waits for such a change.
    if (*v >= 2e300) continue;
    if (ctx.changed || ctx.travel > *v) *v = renderer_model_instance_evaluate(r, &t->model_instances.items[j], &ctx, setup, k, &cams);
  }
}

// Must run after every lane has built its context: a lane reading the new one early would measure
// zero travel and miss the change.
void renderer_store_lod_context(RendererState* r, const RendererLodContext* ctx) {
  RendererPrepareState* p = renderer_prepare_state(r);
  p->lod = *ctx;
  p->lod_valid = 1;
  p->lod_view_mask = r->view_mask;
}
