// The ambient occlusion feature "qx_gtao": ground-truth ambient occlusion (a horizon search along
// screen slices) from the structure pass's depth and normals, right after that pass, so the lit
// passes can darken occluded surfaces. It provides lighting slot 5, publishes the result as
// "qx_ao" and describes it in _QxAoInput. Full rate prefilters the depth into five mips, searches
// and denoises; half and quarter rate work on a 2 x 2 deinterleaved atlas.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

enum GtaoResolution : u32 { GTAO_RESOLUTION_DEFAULT = 0, GTAO_RESOLUTION_FULL = 1, GTAO_RESOLUTION_HALF = 2, GTAO_RESOLUTION_QUARTER = 4 };
enum GtaoQuality : u32 { GTAO_QUALITY_DEFAULT = 0, GTAO_QUALITY_LOW = 1, GTAO_QUALITY_MEDIUM = 2, GTAO_QUALITY_HIGH = 3, GTAO_QUALITY_ULTRA = 4 };
enum GtaoUpsample : u32 { GTAO_UPSAMPLE_DEFAULT = 0, GTAO_UPSAMPLE_PASS = 1, GTAO_UPSAMPLE_INLINE = 2, GTAO_UPSAMPLE_BILINEAR = 3 };

// The description (a zero or negative value takes the default).
struct RendererGtaoDesc {
  f32 radius;         // 0.5 view units
  f32 thickness;      // 0.25
  f32 final_power;    // 1
  u32 slice_count;    // by quality: 1, 2, 3, 9
  u32 steps_per_slice;  // by quality: 2, 2, 3, 3
  u32 denoise_passes;   // full rate: 1, at most 3
  u32 blur_passes;      // deinterleaved: 2, at most 8
  u32 resolution;       // GtaoResolution
  u32 quality;          // GtaoQuality
  u32 upsample;         // GtaoUpsample
  u32 view_count;       // replaced by the renderer's multiview count
};
static_assert(sizeof(RendererGtaoDesc) == 44, "RendererGtaoDesc");

enum GtaoTexture : u32 {
  GTAO_TEX_DEPTH_MIP, GTAO_TEX_EDGES, GTAO_TEX_AO_PING, GTAO_TEX_AO_PONG, GTAO_TEX_DEPTH_DEINT, GTAO_TEX_AO_DEINT_PING,
  GTAO_TEX_AO_DEINT_PONG, GTAO_TEX_EDGES_DEINT, GTAO_TEX_AO_FULL, GTAO_TEX_AO_HALF, GTAO_TEX_COUNT
};
enum GtaoProgram : u32 {
  GTAO_PREFILTER_DEPTH, GTAO_MAIN, GTAO_DENOISE, GTAO_PREPARE_DEINT, GTAO_MAIN_DEINT, GTAO_BLUR_DEINT, GTAO_INTERLEAVE,
  GTAO_UPSCALE5, GTAO_PROGRAM_COUNT
};

struct Gtao {
  u32 render_width, render_height;
  u32 rate;  // F: 1, 2 or 4
  u32 grid_width, grid_height;
  u32 slice_width, slice_height, padded_width, padded_height, atlas_width, atlas_height;
  u32 view_count;
  f32 radius, thickness, final_power;
  u32 slice_count, steps_per_slice, denoise_passes, blur_passes;
  u32 quality;     // GtaoQuality
  u32 resolution;  // GtaoResolution as asked
  u32 upsample;    // GtaoUpsample
  f32 intensity, direct_strength;
  u32 debug_view;
  u32 ping_pong;  // full rate: the result is in ao_pong
  GpuTexture textures[GTAO_TEX_COUNT];
  GpuComputePipeline programs[GTAO_PROGRAM_COUNT];
  u32 feature;
  Allocator allocator;
  u32 runs;  // chains recorded
};

// `_QxAoInput`, 48 bytes.
struct GtaoAoInput {
  u32 result_index;
  f32 intensity;
  f32 direct_strength;
  u32 inline_mode;  // 0 none or PASS, 1 INLINE, 2 BILINEAR
  f32 proj32, proj22;
  f32 scale0, scale1;
  u32 grid_width, grid_height, rate;
  u32 pad;
};
static_assert(sizeof(GtaoAoInput) == 48, "_QxAoInput");

static constexpr u32 GTAO_CONSTANTS_BYTES = 272;

// Quality, rate and the per-quality slice and step counts for a renderer quality level (0..3;
// others keep the description's values); the sizes for the render size.
void gtao_configure(Gtao* g, const RendererGtaoDesc* desc, u32 renderer_quality, u32 max_storage_bindings);
void gtao_set_size(Gtao* g, u32 render_width, u32 render_height);
// The 272-byte constant block of one view (view: world-to-view, proj: the projection, both
// column-major).
void gtao_constants_build(u8 out[GTAO_CONSTANTS_BYTES], const Gtao* g, const f32 view[16], const f32 proj[16], u32 frame_index,
                          const f32 scale[3], u32 view_index);
GtaoAoInput gtao_ao_input(const Gtao* g, u32 result_index, const f32 proj[16], const f32 scale[3]);
// The texture holding the result now.
GpuTexture gtao_result(const Gtao* g);
// Records the chain of one view from a depth texture (device depth in .r) and a normals texture
// (world normal x 0.5 + 0.5); inside a frame, outside passes.
void gtao_run(Gtao* g, GpuTexture depth, GpuTexture normals, const f32 view[16], const f32 proj[16], u32 frame_index,
              const f32 scale[3], u32 view_index);
// Makes the textures (and the programs on first use) for the current settings.
bool gtao_make_resources(Gtao* g);
void gtao_free(Gtao* g);

u32 renderer_gtao_add(RendererState* r, const Allocator* allocator, const RendererGtaoDesc* desc);
Gtao* renderer_gtao_feature(RendererState* r);
