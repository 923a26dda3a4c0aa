// The water feature "qx_water": what water surface materials read: up to eight directional waves
// with a common steepness, a tiling detail normal map generated once on the GPU ("qx_water_detail"),
// foam and reflection settings, in the _QxWaterInput block set every frame; it asks the renderer
// for a copy of the scene colour before transparent surfaces (for refraction). It draws nothing.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

struct WaterWave {
  f32 direction_deg;  // in the ground plane
  f32 wavelength;     // metres
  f32 amplitude;      // metres
};

// WaterParams, 132 bytes.
struct WaterParams {
  WaterWave waves[8];
  u32 wave_count;
  f32 steepness;
  f32 detail_scroll[2];
  f32 detail_tile;
  f32 detail_strength;
  f32 foam_threshold;
  f32 foam_softness;
  f32 reflection_distance;
};
static_assert(sizeof(WaterParams) == 132, "WaterParams");

// `_QxWaterInput`, 192 bytes.
struct WaterInputBlock {
  f32 waves[8][4];  // sin and cos of the direction, wavelength (at least 0.001), amplitude (at least 0)
  u32 wave_count;
  f32 time;
  f32 steepness;
  u32 high_quality;
  f32 detail_scroll[2];
  f32 detail_tile;
  f32 detail_strength;
  f32 foam_threshold;
  f32 foam_softness;
  u32 detail_idx;
  u32 steps;
  f32 amplitude_sum;
  u32 jittered;
  f32 reflection_distance;
  u32 zero;
};
static_assert(sizeof(WaterInputBlock) == 192, "_QxWaterInput");

struct WaterFeature {
  WaterParams params;
  Allocator allocator;
  u32 feature;
  u32 enabled;
  u32 high_quality;  // HIGH or ULTRA
  u32 steps;         // 64 at ULTRA, else 32
  GpuTexture detail;  // 256 x 256 RGBA8, "water: detail"
  GpuComputePipeline detail_pipeline;
  u32 detail_generated;
  u32 detail_dispatches;
  WaterInputBlock block;  // as last built
};

void water_params_default(WaterParams* out);
WaterInputBlock water_input_build(const WaterParams* p, f32 time, u32 high_quality, u32 steps, f32 jitter_x, f32 jitter_y,
                                  u32 detail_idx);
// Added by renderer start-up (null params or a wave count of 0: the defaults).
u32 renderer_water_add(RendererState* r, const Allocator* allocator, const WaterParams* params);
WaterFeature* renderer_water_feature(RendererState* r);
void water_quality_changed(RendererState* r, u32 quality, void* user);
