// Phase draws of the main pipeline, the instance depth programs and the MSAA sample-count switch.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_pipeline_cache.h"
#include "lib/base/base_types.h"

struct RendererPipelineRun;
struct RendererRecordContext;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Phase draws: the main pipeline's own drawing of its phases (the draw buckets, the depth
// pre-pass, the sorted transparent draws with the transparent features between them, the shadow
// casters), and the instance depth programs. Main thread, inside the draw step.

struct RendererPhaseState {
  GpuPipeline prepass_pipeline;  // the depth pre-pass pipeline in use (0: the pre-pass draws nothing)
  u32 scene_depth_resolved;
  u32 restored_mask;  // cascades restored from the static cache this frame
  // kept for the next frame's restore: the two targets, each view's viewport (x, y, width, height)
  // and the rectangle (x0, y0, x1, y1, texels) that its moving casters touched; rectangles
  // restored this frame and whole-texture copies made (statistics and tests)
  GpuRenderTarget restore_atlas, restore_static;
  f32 restore_viewports[4][4];
  f32 restore_rects[4][4];
  u32 restore_rect_count, restore_copies;
  // counts of the last recorded phases (statistics and tests)
  u32 bucket_draws, transparent_draws, prepass_draws, shadow_draws;
  u32 pipeline_applies, binding_applies, zone_switches;
  u32 transparent_feature_records;
  // view passes
  u32 own_view_pass;          // a view pass of renderer_begin_view_pass is open
  u32 draw_instances_warned;  // the draw-instances errors are logged once
  RendererPipelineVariant fallbacks[8];  // the depth fallback per view-pass layout
  u32 fallback_count;
  u64 override_pipelines[3];  // kinds 4, 5 and the others
  u32 view_draws, view_instances;
  // the sample-count switch: the next entry for the compile step, the wait list, commits made
  u32 switch_progress;
  u64* wait;
  u32 wait_count, wait_capacity;
  u32 switch_commits;
  // debug view modes: the image drawn this frame (the composite consumes it), the composite
  // pipeline per output layout, counts of the drawn images and composites
  GpuRenderTarget view_mode_image;
  u32 view_mode_image_mode;
  RendererPipelineVariant composites[4];
  u32 composite_count;
  u32 view_mode_draws, view_mode_composites;
  // The shadow atlas kept over quiet frames: what the last shadow pass drawn whole read (made on
  // first use), the caster buffers written since then (noted at the frame's flush), and the
  // frames whose pass kept the atlas that pass left.
  struct RendererShadowDrawn* shadow_drawn;
  u32 shadow_uploads;
  u32 shadow_reuses;
};

RendererPhaseState* renderer_phase_state(RendererState* r);
// The opaque buckets (HDR_OPAQUE), the depth pre-pass, the transparent draws with the
// HDR_TRANSPARENT features recorded where the keys turn negative, and the shadow casters.
void renderer_draw_opaque_buckets(RendererState* r);
void renderer_draw_depth_prepass(RendererState* r);
void renderer_draw_transparent(RendererState* r, const RendererRecordContext* ctx);
// The shadow pass. A frame whose pass would read what the last pass drawn whole read (the same
// shadow views and caster block, the same caster buckets and caster words of the default caster
// program, no caster moved, no caster buffer written, no static view redrawn, no SHADOW feature,
// the same targets, the frame right after) keeps the atlas that pass left and draws nothing.
void renderer_draw_shadows(RendererState* r, const RendererRecordContext* ctx);
// Notes, before the frame's buffer flushes, whether the buffers the shadow casters read (draw
// records, materials, the geometry pool's vertices and indices) take writes this frame.
void renderer_note_shadow_uploads(RendererState* r);
// Per-draw GPU zones: ends and begins the pass again (contents loaded) inside a zone named name;
// 1 when switched.
u32 renderer_switch_draw_zone(RendererState* r, const char* name);
// The phases the renderer draws itself before their features in the main pipeline's run.
u32 renderer_phase_draws_builtin(u32 phase);
// The renderer's drawing of a phase of the main pipeline's run; 1 when it recorded the phase's
// features itself (SHADOW, HDR_TRANSPARENT).
u32 renderer_draw_builtin_phase(RendererState* r, RendererPipelineRun* run, u32 phase, const RendererRecordContext* ctx);
// The built-in depth programs of static instances (SPIR-V words): the vertex program, with the
// world normal out when `normals`, and the normals fragment program.
const u32* builtin_standard_static_depth_vs(u32* out_bytes, u32 normals);
const u32* builtin_standard_static_depth_normal_fs(u32* out_bytes);
// A depth program description: code, _SceneParams at uniform slot 0, the four instance buffers
// (_InstanceIndices, _DrawData, _VertexData, _Transforms), a 4-byte root constant, back-face
// culling, depth test and write with the reversed-depth compare. The caller sets the targets.
void renderer_depth_program_desc(GpuPipelineDesc* d, u32 normals);
// The fixed binding set of the depth programs: the index buffer and the four instance buffers.
void renderer_depth_program_bindings(RendererState* r, GpuBindings* out);

// The MSAA sample-count switch (main thread, outside renderer_draw_frame): 1 when the switch is
// pending, already pending or not needed, 0 when refused. The compile step runs once a frame
// and commits when every variant has compiled.
u32 renderer_set_sample_count(RendererState* r, u32 count);
// Only inside a PREPARE step: a pipeline the switch must wait for.
void renderer_sample_count_wait(RendererState* r, u64 pipeline);
void renderer_sample_count_progress(RendererState* r);
u32 renderer_sample_count_check(RendererState* r, u64 variant, u64 current, const char* name);
void renderer_sample_count_commit(RendererState* r);
void renderer_sample_count_cancel(RendererState* r);
