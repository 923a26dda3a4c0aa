// The shadow's static cache: casters that do not move are drawn into a second depth target only
// when a cascade's view changes or one of them moves; the other frames restore the cached tiles.
// This holds the cache's bookkeeping (which views to redraw, reuse or restore) and the anchors
// that keep static cascades still while the camera wanders.
#pragma once

#include "engine/rendering/features/shadow_fit.h"

// A new static view mask invalidates every view; the budget bounds redraws of valid views per
// frame (0: unlimited).
void shadow_static_cache_set_views(ShadowStaticCache* cache, u32 mask, u32 budget);
void shadow_static_cache_invalidate(ShadowStaticCache* cache, u32 mask);
// A static caster moved: every valid view whose caster volume its world box touches becomes dirty.
void shadow_static_cache_caster_moved(ShadowStaticCache* cache, const f32 bounds_min[3], const f32 bounds_max[3]);
// The views to redraw this frame; a valid view that changed while no budget is left reuses its
// cached view this frame (loaded back into `views`).
u32 shadow_static_cache_plan(ShadowStaticCache* cache, ShadowViewsRecord* views, const f32 biases[4][4]);
void shadow_static_cache_load_view(ShadowViewsRecord* views, const ShadowStaticCache* cache, u32 i);
// After the draw: the redrawn static views become the cached ones.
void shadow_static_cache_store(ShadowStaticCache* cache, const ShadowViewsRecord* views, const f32 biases[4][4], u32 rebuild_mask);

void shadow_static_anchors_set(ShadowSystem* s, u32 mask, f32 margin, f32 depth_reach);
// Anchored cascades whose anchor lies farther than margin x split from the camera.
u32 shadow_static_anchors_moved(const ShadowSystem* s, const f32 camera_pos[3]);
void shadow_static_anchors_update(ShadowSystem* s, u32 mask, const f32 camera_pos[3]);
