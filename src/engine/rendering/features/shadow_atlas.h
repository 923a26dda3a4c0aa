// The main directional light's shadow: the shadow system record, its start-up settings, the atlas
// depth target (one square tile per cascade), the choice of its depth format, the cascade split
// distances and the _QxShadowInput block that the shading programs read.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

static constexpr u32 SHADOW_MAX_CASCADES = 4;
static constexpr u32 SHADOW_INPUT_SIZE = 448;  // the _QxShadowInput block

// The filter of the shadow lookup; the shaders get a kernel from it (HARD 0, HIGH 2, else 1).
// (ShadowFilterQuality itself comes with the renderer's scene settings.)

// Start-up settings (the shadow settings of the renderer's init description).
struct RendererShadowsDesc {
  u32 resolution;                             // tile size in texels; 0: 1024
  u32 cascade_resolution[SHADOW_MAX_CASCADES];  // 0 or above resolution: resolution
  u32 depth_precision;                        // 2: 32-bit float depth, else 16-bit unorm
  u32 cascade_count;                          // 1..4; 0 or above 4: 4
  f32 split_distances[SHADOW_MAX_CASCADES];   // any > 0: kept as absolute distances
  f32 max_distance;                           // not > 0: 200
  f32 filter_radius_texels;                   // not > 0: 2
  u32 filter;                                 // ShadowFilterQuality
};

// The _QxShadowInput block, byte for byte.
struct ShadowInputBlock {
  f32 shadow_view_proj[SHADOW_MAX_CASCADES][16];
  f32 cascade_splits[SHADOW_MAX_CASCADES];
  f32 cascade_atlas_mul_add[SHADOW_MAX_CASCADES][4];
  f32 shadow_atlas_resolution_rcp[2];
  u32 cascade_count;
  u32 shadow_map_idx;
  f32 shadow_color[3];
  f32 shadow_strength;
  f32 shadow_filter_radius_texels;
  u32 shadow_filter;
  f32 cascade_dither;
  f32 shadow_fade_bias;
  f32 shadow_fade[4];
  f32 shadow_caster_fade[4];
  f32 shadow_light[4];
  f32 cascade_depth_m[SHADOW_MAX_CASCADES];
};
static_assert(sizeof(ShadowInputBlock) == SHADOW_INPUT_SIZE, "_QxShadowInput");

// One cascade's fit: two fits with byte-identical records give the same shadow view.
struct ShadowFitRecord {
  f64 left, bottom;  // snapped edges in texel units
  f64 depth;         // in texel units when snapped, else the light-space depth
  f32 radius, texel;
  f32 reach_toward, reach_away;
  f32 light_dir[3];
  u32 zero;
};
static_assert(sizeof(ShadowFitRecord) == 56, "shadow fit record");

// One view as the static cache keeps it.
struct ShadowCachedView {
  f32 split;
  f32 view_proj[16], caster_proj[16];
  f32 planes[6][4];
  f32 slab, depth_ref;
  f32 atlas[4], center[4];
  f32 radius, texel;
  ShadowFitRecord fit;
  u32 resolution;
};

// The static cache's bookkeeping: which views it keeps, which are up to date, which must be drawn
// again, and the views as they were when last drawn.
struct ShadowStaticCache {
  u32 static_mask;
  u32 budget;  // valid views that may be redrawn per frame; 0: unlimited
  u32 valid_mask;
  u32 dirty_mask;
  u32 count;   // view count at the last store
  ShadowCachedView views[SHADOW_MAX_CASCADES];
  f32 biases[SHADOW_MAX_CASCADES][4];
};

struct ShadowSystem {
  u32 resolution;
  u32 cascade_resolution[SHADOW_MAX_CASCADES];
  GpuRenderTarget atlas;
  u32 columns, rows;
  u32 depth_format;  // GpuDepthFormat
  u32 depth_linear;  // the atlas format filters comparisons linearly on this device
  ShadowInputBlock input;
  // Per view, from the last fit applied.
  f32 caster_proj[SHADOW_MAX_CASCADES][16];
  f32 caster_planes[SHADOW_MAX_CASCADES][6][4];
  u32 fit_applied;
  f32 splits[SHADOW_MAX_CASCADES];
  f32 max_distance;
  f32 reach;                 // 0.5
  f32 strength;              // 1
  f32 bias;                  // 0.05
  f32 normal_bias;           // 0.4
  f32 filter_radius_texels;
  u32 startup_splits;        // start-up split distances were given
  u32 startup_count;
  u32 scene_count;           // 0: none
  u32 quality_limit;         // 0: none
  f32 scene_fractions[3];
  f32 centers[SHADOW_MAX_CASCADES][4];
  f32 radii[SHADOW_MAX_CASCADES];
  f32 light_view[16];
  f32 skip_rects[SHADOW_MAX_CASCADES][4];
  u32 skip_mask;
  u32 stable_mask;
  u32 anchor_mask;
  f32 anchor_margin;         // 0.25
  f32 anchor_depth_reach;
  f32 anchors[SHADOW_MAX_CASCADES][3];
  u32 filter;                // ShadowFilterQuality
  f32 pcss_light_size;       // tan of half the light's angular size
  u32 pcss_off;
  u32 fit_bounds_mode;
  f32 fit_bounds[6];         // min xyz, max xyz
  f32 fade_fraction;         // 0.2
  GpuRenderTarget static_target;  // "shadow static cache", while the static view mask is non-zero
  ShadowStaticCache cache;
  f32 pcss_terms[SHADOW_MAX_CASCADES][4];
  f32 caster_fade[4];
  u32 shadow_setups;         // fits applied
};

// Applies the settings (null: all defaults) and creates the atlas when a device exists.
// `filterable[f]` says whether depth format f (GpuDepthFormat) filters comparisons linearly on
// this device (null: every format does).
void shadow_atlas_init(ShadowSystem* s, const RendererShadowsDesc* desc, const u32 filterable[4]);
// The atlas depth format for the wanted one: kept when it filters linearly, else the first of
// D16, D24S8 and D32 that does (INFO line); with none, the wanted one with the shadow lookup
// filtering its own point compares (INFO line). *linear says which case holds.
u32 shadow_pick_depth_format(u32 wanted, const u32 filterable[4], u32* linear);
GpuRenderTarget shadow_atlas_target_create(const ShadowSystem* s, const char* label);
// The grid for n cascades (1: 1 x 1, 2: 2 x 1, 3 or 4: 2 x 2); 1 when the atlas was made anew.
u32 shadow_atlas_ensure_grid(ShadowSystem* s, u32 views);
void shadow_atlas_destroy(ShadowSystem* s);

u32 shadow_cascade_count(const ShadowSystem* s);
void shadow_update_splits(ShadowSystem* s);
void shadow_set_cascade_limit(ShadowSystem* s, u32 limit);
void shadow_set_cascade_splits(ShadowSystem* s, u32 count, const f32 fractions[3]);
void shadow_set_max_distance(ShadowSystem* s, f32 distance);
void shadow_set_reach(ShadowSystem* s, f32 reach);
void shadow_set_filter_kernel(ShadowSystem* s, u32 filter);
ShadowInputBlock* shadow_input_block(ShadowSystem* s);
