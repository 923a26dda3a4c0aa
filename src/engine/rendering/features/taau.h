// The temporal upscaler of the TAAU render mode: the scene is drawn at a reduced render size with
// a sub-pixel jitter, and each frame the jittered colour, depth, motion and the scene target's
// masks become an anti-aliased image of the output size. Three ways, chosen at creation and again
// at each resize: the GPU layer's hardware upscaler (when supported and wanted), a desktop
// software variant (compute passes that generate their own reactive mask) and a mobile software
// variant (fewer passes, the depth clip as one graphics pass, the scene's own reactive mask). A
// software upscaler can later be promoted to the hardware one once its runtime has loaded. The
// temporal feature owns one in the TAAU mode.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct TaauDesc {
  Allocator* allocator;  // for the transient descriptions and binding records (required with a device)
  u32 render_width, render_height;
  u32 output_width, output_height;
  f32 render_scale;       // render width / output width; outside (0, 1]: 1
  f32 sharpness;          // the final chain's sharpening; not above 0: 0.5
  u32 no_hardware;
  u32 request_mobile;
  u32 request_desktop;
  u32 depth_from_target;  // the hardware upscaler reads the scene target's R32F depth
  u32 view_count;         // 0 or 1: one view; 2: two views in one multiview pass
};

struct TaauState {
  Allocator* allocator;
  u32 render_width, render_height, output_width, output_height;
  u32 view_count;  // 0 for one view, else 2
  f32 render_scale;
  u32 jitter_phases;
  f32 sharpness;
  GpuTemporalUpscaler hardware;
  u32 hardware_active;
  u32 hardware_range;
  u32 hardware_range_size[4];
  u32 depth_from_target, no_hardware, request_mobile, request_desktop;
  u32 mobile;
  GpuRenderTarget clip_targets[2];            // mobile: "taau mobile depthclip"
  GpuRenderTarget mobile_resolve_targets[2];  // mobile: "taau mobile resolve mrt"
  GpuPipeline clip_pipeline, mobile_pipeline;
  GpuBuffer prev_depth;     // "taau recon-prev-depth"
  GpuTexture dilated[2];
  u32 dilated_index;
  GpuTexture gen_reactive;  // desktop
  GpuTexture pre_alpha[2];  // desktop
  GpuTexture post_alpha[2]; // desktop
  GpuTexture dilated_reactive;  // desktop
  GpuTexture luma_mip;
  u32 luma_mip_count;
  GpuBuffer exposure;       // "taau exposure": per view (adapted luminance, metered luminance)
  GpuTexture prepared;      // desktop
  GpuTexture new_locks;
  GpuTexture accumulation[2];  // desktop
  GpuRenderTarget resolve_targets[2];  // desktop: "taau resolve mrt"
  u32 resolve_index;
  u32 history_valid;
  u32 frame_count;
  f32 jitter_x, jitter_y;
  f32 last_exposure, exposure_ratio, first_exposure;
  GpuComputePipeline scatter_pipeline, autogen_pipeline, pyramid_pipeline, downsample_pipeline, exposure_pipeline,
      depthclip_pipeline, lock_pipeline;
  GpuPipeline resolve_pipeline;  // desktop
  u32 software_frames;  // software frames recorded (for tests and statistics)
  u32 cleared_frames;   // software frames that began by clearing the previous resolve (a reset)
};

struct TaauViewParams {
  f32 near_plane, far_plane, extent_x, extent_y;
};

// Filled by the temporal feature each frame.
struct TaauInput {
  GpuTexture color, motion, depth_target, reactive, pre_alpha_color, depth;
  f32 frame_ms;
  TaauViewParams views[4];
  f32 exposure;
};

// The resolve programs' block (32 bytes).
struct TaauResolveParams {
  f32 reset, jitter_x, jitter_y, jitter_phases, zero0, history_scale;
  u32 history_phase, zero1;
};
static_assert(sizeof(TaauResolveParams) == 32, "_TaauResolveParams");

// The mobile depth clip's block (64 bytes): both views' {near, far, footprint, 0}, the sizes, reset.
struct TaauMobileClipParams {
  f32 views[2][4];
  u32 rw, rh;
  f32 ow, oh;
  f32 reset, zero[3];
};
static_assert(sizeof(TaauMobileClipParams) == 64, "_TaauMobileClipParams");

void taau_init(TaauState* s, const TaauDesc* desc);
// The frame entry (inside a GPU frame, outside passes): answers the output-size colour.
GpuTexture taau_upscale(TaauState* s, const TaauInput* in);
// The jitter callback's body (as taa_jitter, with this state's phases and render size).
void taau_jitter(TaauState* s, f32* projection, f32* out_x, f32* out_y);
void taau_resize(TaauState* s, u32 render_width, u32 render_height, u32 output_width, u32 output_height);
bool taau_promote_to_hardware(TaauState* s);
// The feature's history reset: the next frame starts over (reset 1) at jitter index 1.
void taau_reset_history(TaauState* s);
void taau_destroy(TaauState* s);
// max(8, trunc(8 / s^2 + 0.5)) with s clamped to (0, 1].
u32 taau_jitter_phases(f32 render_scale);
// The software variant for the requests, float filtering and the shader-visible texture slots
// still free: 1 for the mobile one. An explicit request wins (the desktop one only where R32F
// filters); without one the desktop variant runs where its textures leave the scene its own.
static constexpr u32 TAAU_DESKTOP_SLOTS = 19;  // textures and target colours of the desktop variant
static constexpr u32 TAAU_SCENE_SLOTS = 48;    // kept for the scene's textures beside it
u32 taau_pick_mobile(u32 request_mobile, u32 request_desktop, bool float_filtering, u32 slots_free);
// The blocks of the next software frame.
TaauResolveParams taau_resolve_params(const TaauState* s);
TaauMobileClipParams taau_mobile_clip_params(const TaauState* s, const TaauInput* in);
