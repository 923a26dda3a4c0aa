// Motion vectors, pooled transient targets, the opaque and R32F depth copies and the overlay pause.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

struct RendererPipelineRun;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Motion vectors, transient targets and the overlay pause

struct RendererTransientRequest {
  u32 width, height, format, views, samples, flags;
  const char* name;
};

struct RendererTransientEntry {
  u32 width, height, format, views, samples, flags;
  char name[48];
  GpuRenderTarget target;
  u64 last_use;
  u32 in_use;
};

struct RendererTransientState {
  RendererTransientEntry* entries;
  u32 count, capacity;
  GpuRenderTarget opaque_depth_copy;  // "renderer: opaque depth copy", made once
  u32 opaque_depth_filled;            // the copy is this frame's scene depth
  u32 opaque_depth_copies;
  GpuComputePipeline depth_r32f_program;  // `depth_r32f`, made when a feature first asks for the copy
  GpuTexture depth_r32f;                  // the R32F copy of the scene depth, at the depth's size
  u32 depth_r32f_width, depth_r32f_height;
  u64 depth_r32f_frame;                   // frame counter + 1 of the frame the copy was made in
  u32 depth_r32f_copies;
  u32 motion_draws;                   // motion draw list entries drawn
  GpuPipeline motion_vectors;         // the built-in motion program (made on the first acquire)
  u32 motion_fallback_draws;          // entries drawn with it
};

// The opaque depth copy: once a frame after the merge, whether pass 9 copies the opaque depth (and
// the copy made or resized at the render size); the pass's copy; the depth later passes sample.
void renderer_prepare_opaque_depth_copy(RendererState* r);
u32 renderer_opaque_depth_copy_filled(RendererState* r);
void renderer_copy_opaque_depth(RendererState* r, RendererPipelineRun* run);
GpuTexture renderer_scene_depth_target(RendererState* r);
// The R32F depth copy of this frame: with `make`, copies `depth` (a single-sample 2D depth) unless
// the copy was already made this frame; returns the frame's copy, 0 while there is none (not asked
// for yet, its program still compiling, a layered depth, no depth).
GpuTexture renderer_depth_r32f(RendererState* r, GpuTexture depth, bool make);

// A material's `motion_pipeline_index`: its own motion pipeline, or one of these (no pipeline of
// its own): the built-in motion program draws it, or the motion pass skips it.
enum : u32 { RENDERER_MOTION_GENERIC = 0xFFFFFFFFu, RENDERER_MOTION_SKIP = 0xFFFFFFFEu };
u32 renderer_motion_pass_enabled(RendererState* r);
GpuRenderTarget renderer_acquire_motion_target(RendererState* r);
void renderer_motion_draw(RendererState* r);
GpuRenderTarget renderer_transient_target(RendererState* r, const RendererTransientRequest* request);
// Draw step: every pooled target becomes free; those unused for 121 frames are destroyed.
void renderer_transient_upkeep(RendererState* r);
void renderer_set_debug_view(RendererState* r, GpuTexture texture);
// Asks for (or stops asking for) the frame's scene-colour copy; outside draw_frame only. 1.
i32 renderer_set_scene_color_copy(RendererState* r, i32 enable);
i32 renderer_overlay_suspend(RendererState* r, GpuRenderTarget* out_target);
void renderer_overlay_resume(RendererState* r);
