// View passes: a feature's own GPU pass into which submesh instances are drawn from its own view,
// with its own lights; and the debug view modes.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

struct RendererRecordContext;
struct RendererState;
struct RendererTargetLayout;
struct RendererViewParams;
struct SceneParams;

// View passes: a feature's own GPU pass (opened and closed in one record callback) into which
// submesh instances are drawn from its own view.
enum RendererDrawMode : u32 { RENDERER_DRAW_NORMAL = 0, RENDERER_DRAW_DEPTH = 1, RENDERER_DRAW_OVERRIDE = 2 };
struct RendererViewLight {
  f32 direction[3];
  f32 color[3];  // sRGB
  f32 intensity;
};
struct RendererViewLights {
  RendererViewLight lights[4];
  u32 light_count;
  f32 ambient_color[3];  // sRGB
  f32 ambient_intensity;
  f32 ev100;
};
struct RendererDrawInstancesDesc {
  const RendererViewParams* view;
  const u64* instances;
  u32 count;
  u32 mode;               // RendererDrawMode
  u64 override_pipeline;  // from renderer_make_override_pipeline (RENDERER_DRAW_OVERRIDE)
  u32 no_clusters;
  u32 no_shadows;
  u8 view_mask;           // 0 means 1
  const RendererViewLights* lights;
  const f32* planes;      // (x, y, z, w) each
  u32 plane_count;
};
void renderer_begin_view_pass(RendererState* r, const GpuPassDesc* pass, const RendererTargetLayout* layout);
void renderer_end_view_pass(RendererState* r);
void renderer_draw_instances(RendererState* r, const RendererDrawInstancesDesc* desc);
// A pass's own lights in its scene copy: directions normalised, sRGB colours made linear, the
// intensities scaled by 1 / (1.2 pi 2^EV100), the ambient intensity by the exposure
// 1 / (1.2 2^EV100), which becomes the copy's pre-exposure.
void renderer_apply_view_lights(SceneParams* sp, const RendererViewLights* lights);
// The lighting block of a view pass (1360 bytes into out): the frame's, with the clustered lights
// and probes off; no_clusters also drops the decals, no_shadows the shadow and cloud-shadow
// inputs; own lights drop the ambient and reflection inputs and put 1 / exposure (1.2 2^EV100) in
// the exposure input's first word.
enum : u32 {
  RENDERER_LIGHTING_MEMBER_CLUSTERS = 2, RENDERER_LIGHTING_MEMBER_DECALS = 3, RENDERER_LIGHTING_MEMBER_AMBIENT = 4, RENDERER_LIGHTING_MEMBER_REFLECTION = 5,
  RENDERER_LIGHTING_MEMBER_SHADOW = 7, RENDERER_LIGHTING_MEMBER_CLOUD_SHADOW = 8, RENDERER_LIGHTING_MEMBER_EXPOSURE = 11,
};
// view_flags bit of a view pass's scene copy drawn from another view than the main one.
static constexpr u32 RENDERER_VIEW_FLAG_SECONDARY = 2;
void renderer_view_pass_lighting(RendererState* r, u32 no_clusters, u32 no_shadows, const RendererViewLights* lights, u8* out);
// 1 when every variant those instances need for the layout has compiled (missing ones are made).
u32 renderer_draw_instances_ready(RendererState* r, const RendererTargetLayout* layout, const RendererDrawInstancesDesc* desc);
// Kind 4: additive R16F layer count; 5: wireframe; others: world normals (RGBA8). Outside frames.
u64 renderer_make_override_pipeline(RendererState* r, u32 kind);
// Debug view modes (feature qx_view_modes): 2 or 3 world normals, 4 layer count, 5 wireframe,
// others off. Main thread, outside draw_frame: makes the mode's override pipeline.
void renderer_set_view_mode(RendererState* r, u32 mode);
// The view-mode pass after the transparent passes: every visible instance drawn with the mode's
// override pipeline from the main view into a transient "view_mode" target kept for the overlay.
void renderer_view_modes_prepass(RendererState* r);
// The OVERLAY record: the kept image composited over the output (one full-screen triangle).
void renderer_view_modes_record(RendererState* r, const RendererRecordContext* ctx, void* user);
