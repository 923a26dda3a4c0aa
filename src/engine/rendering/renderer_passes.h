// The render-pass graph: declared targets and passes of a pipeline, run in order with a
// load/store plan per pass, and the frame description the graph reads.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_types.h"
#include "lib/base/base_types.h"

struct Camera;
struct RendererPipeline;
struct RendererPipelineRun;
struct RendererRecordContext;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Render-pass graph

struct RendererTargetDesc {
  const char* name;
  u32 color_formats[8];  // GpuTextureFormat
  u32 color_format_count;
  u32 has_depth;
  u32 depth_format;      // GpuDepthFormat
  u32 size_mode;         // 0 render size, 1 output size, 2 fixed
  u32 fixed_width, fixed_height;
  u8 sample_count;       // 0: the renderer's current count
  u32 transient;
  u32 depth_always;
  u32 follows_resolve;
  u32 clear_to_zero;
  u32 keep_on_reuse;
  u32 external;
  u32 tile_memory;
};

struct RendererImageRead {
  u8 target;
  u8 attachment;  // 0..5 colour, 254 depth
};

struct RendererPassDesc {
  const char* name;
  u32 kind;      // RendererPassKind
  u8 phases[4];  // 255 ends the list
  u8 color_target, depth_target, resolve_target, spare;
  u32 depth_read_only;
  u8 read_count;
  RendererImageRead reads[8];
  u32 in_place_reads;  // mask of target indices
  u32 clear_color, clear_depth, load;
  u32 shading_rate;
  u8 render_mode;
  u32 writes;
  const char* profile;
};

typedef void* (*RendererPipelineInitFn)(RendererState* r, RendererPipeline* pipeline);
typedef void (*RendererPipelineResizeFn)(RendererState* r, void* user, u32 render_w, u32 render_h, u32 output_w, u32 output_h);
typedef void (*RendererPipelineFrameFn)(RendererState* r, void* user, RendererPipelineRun* run);
typedef void (*RendererPhaseHookFn)(RendererState* r, void* user, RendererPipelineRun* run, u32 phase, RendererRecordContext* ctx);
typedef u32 (*RendererSkipPassesFn)(RendererState* r, void* user);
typedef void (*RendererSampleCountHookFn)(RendererState* r, void* user, u32 sample_count, void* msaa_state);
typedef void (*RendererPipelineHookFn)(RendererState* r, void* user, u32 phase, GpuPipelineDesc* desc, u32 variant);

struct RendererPipelineDesc {
  const char* name;
  RendererTargetDesc targets[RENDERER_MAX_TARGETS];
  u32 target_count;
  RendererPassDesc passes[RENDERER_MAX_PASSES];
  u32 pass_count;
  u8 output_target;
  RendererImageRead image_map[8];  // pair k for resource bit k
  u32 mapped_images;
  u32 stereo;
  RendererPipelineInitFn init;
  RendererPipelineResizeFn resize;
  RendererPipelineFrameFn frame;
  RendererPhaseHookFn phase_hook;
  RendererSkipPassesFn skip_passes;
  RendererSampleCountHookFn sample_count_hook;
  RendererPipelineHookFn pipeline_hook;
};

// Per pass: load colour, load depth, discard colour, discard depth, hold.
enum RendererPlanByte : u32 { RP_LOAD_COLOR = 0, RP_LOAD_DEPTH = 1, RP_DISCARD_COLOR = 2, RP_DISCARD_DEPTH = 3, RP_HOLD = 4 };

// The shape a pipeline target was made in.
struct RendererTargetShape {
  u32 width, height, samples, layers, has_depth, made;
};

struct RendererPipeline {
  RendererPipelineDesc desc;
  void* user;
  u32 continue_mask;
  u32 hosted_phases;
  u8 phase_to_pass[RENDERER_PHASE_COUNT];
  u32 hdr_render_modes;
  u32 phase_reads[RENDERER_PHASE_COUNT];
  GpuRenderTarget targets[RENDERER_MAX_TARGETS];
  RendererTargetShape shapes[RENDERER_MAX_TARGETS];
  RendererPipeline* next;
  u8 plan[RENDERER_MAX_PASSES][5];
  u32 plan_skip;
  u32 plan_keep;
  u32 plan_valid;
  u32 plan_builds;  // how many times the plan was computed
  u32 index;        // slot among the registered pipelines (0 main)
};

// The frame description (the fields the pass graph reads).
typedef GpuRenderTarget (*RendererAcquireOutputFn)(RendererState* r, void* user);
typedef GpuRenderTarget (*RendererAcquireMotionFn)(void* user);
struct RendererBeginFrameDesc {
  const Camera* camera;
  f32 clear_color[4];  // sRGB red, green, blue, then alpha
  f32 time;
  u32 keep_contents;
  const Camera* views[2];
  RendererAcquireOutputFn acquire_output;
  void* acquire_output_user;
  RendererAcquireMotionFn acquire_motion;  // null: no motion vectors wanted
  void* acquire_motion_user;
};

struct RendererPipelineRun {
  u32 pipeline_index;
  RendererBeginFrameDesc frame;
  f32 clear_color[4];
  GpuRenderTarget targets[RENDERER_MAX_TARGETS];
  u32 skip_mask;
  RendererPipeline* pipeline;
  u32 next_pass, current_pass, begun_mask;
  u32 skipped;
  u32 pass_skipped;  // the current pass has no target to draw into
  GpuRenderTarget output;
};

struct RendererTargetLayout {
  u32 color_count;
  u32 color_formats[6];
  u32 sample_count;
  u32 depth_read_only;
  u32 has_depth;
  u32 writes_normals;
  u32 depth_format;
  u32 tile_pass;
  u32 tile_continuation;
  u32 tile_format;
  u32 view_count;
  u32 density_map;
};

// ---------------------------------------------------------------------------------------------
// Render-pass graph

RendererPipeline* renderer_register_pipeline(RendererState* r, const RendererPipelineDesc* desc);
void rp_pass_begin(RendererState* r, RendererPipelineRun* run, u32 pass, const GpuPassDesc* desc);
void rp_pass_begin_default(RendererState* r, RendererPipelineRun* run, u32 pass);
GpuPassDesc rp_pass_gpu_desc(RendererState* r, RendererPipelineRun* run, u32 pass);
void rp_draw_phase(RendererState* r, RendererPipelineRun* run, u32 phase);
void rp_pass_end(RendererState* r, RendererPipelineRun* run);
void rp_record_phase_features(RendererState* r, u32 phase, const RendererRecordContext* ctx);
// Fills the pipeline's plan for the skip mask and keep flag (reused while both are unchanged).
void rp_plan_passes(RendererPipeline* pipeline, u32 skip_mask, u32 keep_contents);
int renderer_acquire_output(RendererState* r, RendererPipelineRun* run);
RendererTargetLayout renderer_pass_target_layout(RendererState* r, RendererPipeline* pipeline, u32 pass,
                                                 GpuRenderTarget output, const GpuRenderTarget* run_targets);
RendererTargetLayout renderer_phase_target_layout(RendererState* r, u32 phase);
u64 renderer_target_layout_key(const RendererTargetLayout* layout, u32 tag);
void pipeline_desc_set_targets(RendererState* r, const RendererTargetLayout* layout, GpuPipelineDesc* desc);
// 1 when every wanted target exists in its shape; 0 when an in-place sample change failed.
u32 renderer_rebuild_pipeline_targets(RendererState* r, RendererPipeline* pipeline, u32* out_changed);
void renderer_resize_pipelines(RendererState* r);
u32 renderer_extra_hdr_modes(RendererState* r);
// Fills a run for one frame of a registered pipeline (targets, skip mask, clear colour).
void renderer_run_init(RendererState* r, RendererPipeline* pipeline, RendererPipelineRun* run,
                       const RendererBeginFrameDesc* frame);
