// forward3d, the built-in main pipeline: its pass tables and hooks, and the pipeline
// descriptions made for its passes and phases.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

struct RendererPipeline;
struct RendererPipelineDesc;
struct RendererPipelineEntry;
struct RendererRecordContext;
struct RendererState;
struct RendererTargetLayout;

// ---------------------------------------------------------------------------------------------
// forward3d: the built-in main pipeline and its FULL, TILE and DIRECT pass tables

enum Forward3dPass : u32 {
  F3D_BEFORE_SHADOWS = 0, F3D_SHADOWS = 1, F3D_AFTER_SHADOWS = 2, F3D_MOTION = 3,
  F3D_STRUCTURE_OWN_DEPTH = 4, F3D_STRUCTURE_HDR_DEPTH = 5, F3D_PREPASS_HDR = 6, F3D_AFTER_PREPASS = 7,
  F3D_LIT = 8, F3D_DEPTH_COPY = 9, F3D_BEFORE_TRANSPARENT = 10, F3D_SCENE_COPY = 11,
  F3D_TRANSPARENT = 12, F3D_TRANSPARENT_WRITE = 13, F3D_TRANSPARENT_LOADED = 14, F3D_BEFORE_RESOLVE = 15,
  F3D_VIEW_MODE = 16, F3D_AFTER_RESOLVE = 17, F3D_FINAL_INPUTS = 18, F3D_FINAL = 19, F3D_FINAL_NO_DEPTH = 20,
};

// Fills the forward3d description for the renderer's state (output mode, render mode, samples).
void forward3d_fill_desc(RendererState* r, RendererPipelineDesc* desc);
// Builds, registers and keeps forward3d as the main pipeline.
RendererPipeline* forward3d_select_pass_table(RendererState* r);
u32 forward3d_skip_passes(RendererState* r, void* user);
void forward3d_sample_count_hook(RendererState* r, void* user, u32 sample_count, void* msaa_state);
void forward3d_pipeline_hook(RendererState* r, void* user, u32 phase, GpuPipelineDesc* desc, u32 depth_write);
// The pipeline descriptions made for a pass layout or a phase of the main pipeline.
void renderer_prepare_pipeline_for_pass(RendererState* r, GpuPipelineDesc* desc, const RendererTargetLayout* layout,
                                        RendererPipeline* pipeline, u32 phase, u32 variant, u32 color_writes_off);
void renderer_prepare_pipeline_for_phase(RendererState* r, GpuPipelineDesc* desc, u32 phase, u32 variant, u32 depth_write);
// The entry's pipeline for a target layout key, made (compiling asynchronously) on first request.
u64 renderer_pipeline_variant(RendererState* r, RendererPipelineEntry* entry, u64 layout_key);
// Lists a pipeline made for `layout_key` among the entry's variants (the list grows by doubling).
void renderer_pipeline_variant_add(RendererState* r, RendererPipelineEntry* entry, u64 layout_key, u64 pipeline);
// A description for drawers outside the pass tables (the gizmo system) in a phase.
void renderer_pipeline_desc_for_phase(RendererState* r, u32 phase, GpuPipelineDesc* desc);
// With more than one sample, resolves the depth of the target image bit 0 maps to, at most once a
// frame (main thread, outside a GPU pass).
void renderer_resolve_scene_depth(RendererState* r);
// Records the HDR_TRANSPARENT features at a point of one view's transparent drawing: `point` is
// the phase's record context (null: the main scene parameters); nothing when no feature records.
void renderer_record_transparent_features(RendererState* r, const RendererRecordContext* point);
// The built-in depth pre-pass pipeline for the pass recording DEPTH_PREPASS: the static depth
// program (with normals when the prepass normals are on), depth test and write with GREATER;
// made by start-up when a pre-pass runs and again by the sample-count switch.
void renderer_prepass_pipeline_desc(RendererState* r, GpuPipelineDesc* desc);
GpuPipeline renderer_prepass_pipeline_create(RendererState* r);
