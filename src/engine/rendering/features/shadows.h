// The shadows feature "qx_shadows": the main directional light's cascaded shadow. It provides the
// renderer's SHADOW lighting slot, registers itself as the renderer's shadow provider (the cascade
// fit and its application, the static cache's hooks), publishes the atlas as "qx_shadow" and
// "qx_shadow_raw" and sets the _QxShadowInput and _QxShadowPcss blocks that shading reads. The
// renderer's scene and light setters reach it through the functions below, which find the
// feature by name and do nothing without it.
#pragma once

#include "engine/rendering/features/shadow_cache.h"
#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct RendererState;

// The feature's user data.
struct ShadowsFeature {
  ShadowSystem system;
  Allocator allocator;
  u32 feature;
  u32 enabled;            // 1; off: no shadow pass, nothing recorded
  u32 quality_static_mask;
  u32 cascades_in_effect;  // the count the last layout was made for
  u32 warned_no_slot;      // the atlas had no bindless slot (said once)
  GpuPipeline clear_pipeline;  // the tile-clear pipeline: once compiled the static cache is restored, not redrawn
  f32 shadow_color[4];    // linear RGB, and one float nothing reads
  ShadowViewsRecord views;
  RendererShadowPassSetup setup;
};

// `_QxShadowPcss`, 80 bytes.
struct ShadowPcssBlock {
  f32 terms[SHADOW_MAX_CASCADES][4];
  f32 light_size;
  f32 rotation;
  f32 zero[2];
};
static_assert(sizeof(ShadowPcssBlock) == 80, "_QxShadowPcss");

u32 renderer_shadows_add(RendererState* r, const Allocator* allocator, const RendererShadowsDesc* desc);
void renderer_shadows_set_main_light(RendererState* r, f32 strength, f32 bias, f32 normal_bias);
void renderer_shadows_set_source_angle(RendererState* r, f32 degrees);
void renderer_shadows_set_enabled(RendererState* r, u32 on);
void renderer_shadows_set_fade(RendererState* r, f32 fraction);
void renderer_shadows_set_reach(RendererState* r, f32 fraction);
void renderer_shadows_set_filter(RendererState* r, u32 filter);
void renderer_shadows_set_fit_bounds(RendererState* r, v3 min, v3 max);
void renderer_shadows_apply_scene_settings(RendererState* r, v3 linear_color, u32 cascade_count, const f32 fractions[3], f32 max_distance);

// The feature record behind the renderer (null without the feature).
ShadowsFeature* renderer_shadows_feature(RendererState* r);
// The quality level's cascade limit, static views, filter and PCSS.
void shadows_quality_changed(RendererState* r, u32 quality, void* user);
// Static anchors, the atlas grid, the static cache target and the provider for the current mode.
void shadows_apply_layout(RendererState* r, ShadowsFeature* f, u32 forced);
