// The static cache's bookkeeping and the static anchors.
#include "engine/rendering/features/shadow_cache.h"

#include <string.h>

// Decides which static shadow views can be reused as last drawn and which must be drawn again.
// shadow_static_cache_plan compares new fits with the stored views and returns the mask to redraw;
// shadow_static_cache_store must then be given that mask to record those views. In between,
// invalidation and moving casters only set dirty bits, which the plan reads and the store clears.
// The anchor functions are separate: they hold a camera position per cascade and report when the
// camera has moved too far from it.
void shadow_static_cache_set_views(ShadowStaticCache* c, u32 mask, u32 budget) {
  if (mask != c->static_mask) c->valid_mask = 0;
  c->static_mask = mask;
  c->budget = budget;
}

void shadow_static_cache_invalidate(ShadowStaticCache* c, u32 mask) { c->dirty_mask |= mask; }

void shadow_static_cache_caster_moved(ShadowStaticCache* c, const f32 lo[3], const f32 hi[3]) {
  for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
    const u32 bit = 1u << i;
    // Views that are not valid or already dirty will be considered for redrawing anyway, so the
    // plane test is skipped.
    if (!(c->valid_mask & bit) || (c->dirty_mask & bit)) continue;
    bool inside = true;
    for (u32 p = 0; p < 6 && inside; p++) {
      const f32* n = c->views[i].planes[p];
      // Takes the box corner farthest along the plane normal; if even that lies outside, the whole
      // box does. With normal (1, 0, 0), n[3] = 5 and x from -8 to -6, the test -6 >= -5 fails and
      // the view stays clean.
      const f32 x = n[0] > 0.0f ? hi[0] : lo[0], y = n[1] > 0.0f ? hi[1] : lo[1], z = n[2] > 0.0f ? hi[2] : lo[2];
      inside = n[0] * x + n[1] * y + n[2] * z >= -n[3];
    }
    if (inside) c->dirty_mask |= bit;
  }
}

// Replaces the whole new fit, biases included, so that matrices, atlas placement and splits all
// match the depth already drawn.
void shadow_static_cache_load_view(ShadowViewsRecord* v, const ShadowStaticCache* c, u32 i) {
  const ShadowCachedView& k = c->views[i];
  v->split[i] = k.split;
  memcpy(v->view_proj[i], k.view_proj, 64);
  memcpy(v->caster_proj[i], k.caster_proj, 64);
  memcpy(v->planes[i], k.planes, 96);
  v->slab[i] = k.slab;
  v->depth_ref[i] = k.depth_ref;
  memcpy(v->atlas[i], k.atlas, 16);
  memcpy(v->center[i], k.center, 16);
  v->radius[i] = k.radius;
  v->texel[i] = k.texel;
  v->fit[i] = k.fit;
  v->resolution[i] = k.resolution;
  memcpy(v->biases[i], c->biases[i], 16);
}

u32 shadow_static_cache_plan(ShadowStaticCache* c, ShadowViewsRecord* v, const f32 biases[4][4]) {
  const u32 valid = v->count == c->count ? c->valid_mask : 0u;
  // Kept apart from the running budget, because a budget used up to 0 would otherwise read as
  // unlimited.
  const bool unlimited = c->budget == 0;
  u32 budget = c->budget, rebuild = 0;
  for (u32 i = 0; i < v->count && i < SHADOW_MAX_CASCADES; i++) {
    const u32 bit = 1u << i;
    if (!(c->static_mask & bit)) continue;
    if (!(valid & bit)) {
      rebuild |= bit;
      // Views without valid contents are redrawn even at budget 0, but still use it up: with
      // budget 1, an invalid view 0 leaves nothing for a changed view 1. The guard stops the
      // unsigned value wrapping.
      if (budget) budget--;
      continue;
    }
    // The fits are compared byte for byte, so the tiniest difference counts as a change.
    const bool changed = (c->dirty_mask & bit) || memcmp(&v->fit[i], &c->views[i].fit, sizeof(ShadowFitRecord)) != 0 ||
                         biases[i][0] != c->biases[i][0] || biases[i][1] != c->biases[i][1];
    if (!changed) continue;
    if (unlimited || budget) {
      rebuild |= bit;
      if (budget) budget--;
    } else {
      // Out of budget, the view is shown as stored; its dirty bit stays set, so a later plan tries
      // again.
      shadow_static_cache_load_view(v, c, i);
    }
  }
  return rebuild;
}

void shadow_static_cache_store(ShadowStaticCache* c, const ShadowViewsRecord* v, const f32 biases[4][4], u32 rebuild) {
  // A new view count drops every stored view first, so that only those redrawn now become valid.
  if (v->count != c->count) {
    c->valid_mask = 0;
    c->count = v->count;
  }
  for (u32 i = 0; i < v->count && i < SHADOW_MAX_CASCADES; i++) {
    const u32 bit = 1u << i;
    if (!(rebuild & bit) || !(c->static_mask & bit)) continue;
    ShadowCachedView& k = c->views[i];
    k.split = v->split[i];
    memcpy(k.view_proj, v->view_proj[i], 64);
    memcpy(k.caster_proj, v->caster_proj[i], 64);
    memcpy(k.planes, v->planes[i], 96);
    k.slab = v->slab[i];
    k.depth_ref = v->depth_ref[i];
    memcpy(k.atlas, v->atlas[i], 16);
    memcpy(k.center, v->center[i], 16);
    k.radius = v->radius[i];
    k.texel = v->texel[i];
    k.fit = v->fit[i];
    k.resolution = v->resolution[i];
    memcpy(c->biases[i], biases[i], 16);
    c->valid_mask |= bit;
    c->dirty_mask &= ~bit;
  }
}

void shadow_static_anchors_set(ShadowSystem* s, u32 mask, f32 margin, f32 depth_reach) {
  s->anchor_mask = mask & 0xFu;
  s->anchor_margin = margin;
  s->anchor_depth_reach = depth_reach;
}

u32 shadow_static_anchors_moved(const ShadowSystem* s, const f32 cam[3]) {
  u32 moved = 0;
  for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
    if (!((s->anchor_mask >> i) & 1u)) continue;
    const f32 dx = s->anchors[i][0] - cam[0], dy = s->anchors[i][1] - cam[1], dz = s->anchors[i][2] - cam[2];
    // The allowed drift grows with the cascade: margin 0.25 and split 20 let the camera move 5
    // units from the anchor.
    const f32 reach = s->anchor_margin * s->splits[i];
    if (dx * dx + dy * dy + dz * dz > reach * reach) moved |= 1u << i;
  }
  return moved;
}

// Given the mask from shadow_static_anchors_moved, this re-centres just the cascades that were
// left behind.
void shadow_static_anchors_update(ShadowSystem* s, u32 mask, const f32 cam[3]) {
  for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++)
    if ((mask >> i) & 1u) memcpy(s->anchors[i], cam, 12);
}
