// The screen-space reflections feature "qx_ssr": reflection rays traced at half resolution
// against the structure pass's depth (hierarchically through a depth pyramid at HIGH and ULTRA),
// coloured from the previous frame's lit image reprojected into this view, published as "qx_ssr"
// for lighting slot 6 with the _QxReflectionInput block. Needs the gbuffer mode with the depth
// pre-pass and prepass normals.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct RendererState;

struct SsrParams {
  u32 max_steps;           // 64
  f32 fade_in;             // 0.15
  f32 fade_out;            // 2.0
  f32 depth_tolerance;     // 0.5
  f32 roughness_cutoff;    // 0.7
  f32 max_distance;        // 100
};
static_assert(sizeof(SsrParams) == 24, "SsrParams");

enum SsrProgram : u32 { SSR_DOWNSAMPLE, SSR_TRACE, SSR_RESOLVE, SSR_HIZ, SSR_FILTER, SSR_COMPOSITE, SSR_PROGRAM_COUNT };

// The sizes of the trace state for a render size and quality.
struct SsrSizes {
  u32 width, height, half_width, half_height;
  u32 depth_mips, color_mips;
};

struct Ssr {
  SsrParams params;
  SsrSizes sizes;
  // The hit result carries its confidence in alpha (no texture of its own: a device of few
  // texture slots, as lavapipe's 70, holds this feature beside ambient occlusion and the scene).
  GpuTexture half_depth, half_normals, hit, color_pyramid, output;
  GpuRenderTarget last_frame;
  SsrSizes made;  // the sizes the textures were made at (width 0: none)
  u32 made_full;
  f32 prev_view_proj[16];
  i32 prev_cell[3];
  f32 prev_exposure;
  u32 last_frame_valid;
  GpuComputePipeline programs[SSR_PROGRAM_COUNT];
  GpuComputePipeline required[SSR_PROGRAM_COUNT];
  u32 required_count;
  u32 feature;
  Allocator allocator;
  u32 full_quality;
  u32 active;
  u32 traces;  // traces recorded
};

// `_QxReflectionInput`, 32 bytes.
struct SsrReflectionInput {
  u32 last_frame_valid;
  u32 output_index;
  u32 zero[2];
  f32 inv_width, inv_height;
  f32 roughness_cutoff;
  f32 pad;
};
static_assert(sizeof(SsrReflectionInput) == 32, "_QxReflectionInput");

void ssr_params_default(SsrParams* out);
SsrSizes ssr_sizes(u32 width, u32 height, u32 full_quality);
// Steps traced: max_steps at full quality, below it max_steps / 2 when above 3, else 1.
u32 ssr_trace_steps(u32 max_steps, u32 full_quality);
SsrReflectionInput ssr_reflection_input(const Ssr* s);
// Textures and programs for the current size and quality.
bool ssr_make_resources(Ssr* s);
void ssr_free(Ssr* s);
// Records the trace of one frame (inside a frame, outside passes): depth (device depth in .r),
// normals (world normal x 0.5 + 0.5), the previous frame's colour, this frame's view-projection
// and the previous one's (camera-relative, the change of the integer camera cell in cell_delta).
void ssr_run(Ssr* s, GpuTexture depth, GpuTexture normals, GpuTexture last_color, const f32 view_proj[16],
             const f32 prev_view_proj[16], const i32 cell_delta[3], f32 exposure_ratio, f32 frame_scale);

u32 renderer_ssr_add(RendererState* r, const Allocator* allocator, const SsrParams* params);
Ssr* renderer_ssr_feature(RendererState* r);
