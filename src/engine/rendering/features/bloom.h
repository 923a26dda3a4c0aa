// The bloom feature "qx_bloom": the bright parts of the HDR scene colour, blurred over a chain of
// ever smaller R11G11B10F targets (full-screen draws) and blended back up into one texture, which
// it publishes as "qx_bloom" and names in the _QxBloomInput block with the tint and intensity of
// the frame's post-processing parameters (index 0xFFFFFFFF while off or at zero intensity). The
// result, times tint and intensity, is added to the colour the final pass reads (the composite, a
// target of the colour's size that becomes the post colour).
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

static constexpr u32 BLOOM_MAX_LEVELS = 8;

// Five words: width, height, level count (0: 6, above 8: 8), quarter resolution, view count.
struct RendererBloomDesc {
  u32 width, height;
  u32 level_count;
  u32 quarter_res;
  u32 view_count;
};

struct Bloom {
  u32 output_width, output_height;
  u32 first_width, first_height;
  u32 max_levels;
  u32 levels;
  u32 view_count;
  u32 quarter_res;
  GpuRenderTarget down[BLOOM_MAX_LEVELS];  // "bloom: down"
  GpuRenderTarget up[BLOOM_MAX_LEVELS];    // "bloom: up"
  GpuRenderTarget composite;               // "bloom: composite", the colour's size, made on first use
  GpuPipeline pipelines[5];                // prefilter, blur_h, blur_v, upsample, composite
  u32 handle;
  Allocator allocator;
  u32 enabled;
  u32 chains;      // chains recorded (statistics and tests)
  u32 composites;  // composites drawn
};

// _QxBloomInput, 32 bytes.
struct BloomInputBlock {
  f32 tint[3];
  f32 intensity;
  u32 texture_index;
  u32 zero[3];
};
static_assert(sizeof(BloomInputBlock) == 32, "_QxBloomInput");

// The uniform block of the prefilter, 32 bytes.
struct BloomPrefilterParams {
  f32 inv_width, inv_height;
  f32 clamp_value;
  f32 threshold, knee;
  f32 zero[3];
};
static_assert(sizeof(BloomPrefilterParams) == 32, "_BloomPrefilterParams");

u32 renderer_bloom_add(RendererState* r, const Allocator* allocator, const RendererBloomDesc* desc);
// Stores the flag in the feature's state and answers it (null without "qx_bloom").
Bloom* renderer_bloom_set_enabled(RendererState* r, int enabled);

// The state without the feature: the targets for an output size and the four pipelines.
void bloom_init(Bloom* b, const Allocator* allocator, u32 output_width, u32 output_height, u32 max_levels, u32 quarter_res);
void bloom_release(Bloom* b);
// The threshold in linear values from the display value t.
f32 bloom_linear_threshold(f32 t);
// Levels in use for a first level of w x h and a maximum.
u32 bloom_level_count(u32 first_width, u32 first_height, u32 max_levels);
// The maximum level count of a quality level (LOW 4 .. ULTRA 7), else `fallback`.
u32 bloom_quality_levels(i32 quality, u32 fallback);
// The tint the final pass gets: divided by its luminance; (1, 1, 1) when that is not above 0.
void bloom_normalized_tint(const f32 tint[3], f32 out[3]);
// The chain's result: up level 0, or down level 0 with a single level.
GpuTexture bloom_result(const Bloom* b);
// Records the chain on an HDR colour texture (inside a frame, outside passes).
GpuTexture bloom_run_chain(Bloom* b, GpuTexture hdr, f32 threshold, f32 scatter, f32 clamp_value);
// Records hdr + scale x result into the composite target (made or remade at hdr's size) and
// answers its colour; 0 while its program compiles or without a target.
GpuTexture bloom_composite(Bloom* b, GpuTexture hdr, GpuTexture result, const f32 scale[3]);
