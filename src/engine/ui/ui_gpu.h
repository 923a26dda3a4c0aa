// The UI's GPU drawing: the seven quad pipeline variants ("ui_quad" and its surface, clip, paint
// and shadow forms), choosing a batch's pipeline, and recording one draw batch (scissor, pipeline,
// uniform block, bindings, instanced draw). The renderer feature calls these inside its overlay
// pass; tests call them inside a pass of their own.
#pragma once

#include "engine/ui/ui_draw.h"

#define UI_QUAD_VARIANTS 7

struct GpuPipelineDesc;

// Quad pipelines in variant order. Mode 0: the creation target's (or the default target's) format;
// mode 1: one colour attachment of `format`; mode 2 (layers): `name` for all seven, RGBA16F. Over
// blending, no depth test, no culling, compiled on the GPU layer's compile threads.
void ui_make_quad_pipelines(u64 out[UI_QUAD_VARIANTS], const char* name, u32 mode, u32 format);
// The same for the attachments of `targets` (colour formats, sample count, depth format): the
// pipelines then fit a pass that carries a depth attachment it does not use.
void ui_make_quad_pipelines_like(u64 out[UI_QUAD_VARIANTS], const char* name, const GpuPipelineDesc* targets);
// The UI programs' shared bindings and state: read-only buffers `buffers` (the instances, clip paths
// and paints) at t0-t2, one texture with a linear-clamp sampler, triangles without culling or
// depth, and over blending.
void ui_pipeline_bindings(GpuPipelineDesc* d, const char* const buffers[3]);
// FNV-1a of a block or buffer name, as pipeline descriptions carry it.
u32 ui_name_hash(const char* s);
// Copies the attachments, samples, tile and density settings of `targets` into a pipeline
// description and sets its blend masks.
void ui_pipeline_set_targets(GpuPipelineDesc* d, const GpuPipelineDesc* targets);
// A program's pipeline for the pass being recorded: for the renderer's overlay pass inside the
// feature "ui" (made again when that pass's attachments change), else for the UI's own target
// format (made again when it changes).
struct UIPassPipeline {
  u64 own;  // for the UI's own target format
  u32 own_format;
  u64 feature;  // for the overlay pass
  u64 feature_key;
};
// `make` builds the program's pipeline for the attachments of `targets`; `salt` keeps programs'
// layout keys apart. 0 when there is none.
u64 ui_pass_pipeline(UISystem* ui, UIPassPipeline* p, u32 salt, u64 (*make)(const GpuPipelineDesc* targets));
// Destroys both pipelines (before gpu_shutdown).
void ui_pass_pipeline_release(UIPassPipeline* p);
// Makes the main quad set for one colour format (ui_create does it for the creation target).
void ui_make_pipelines(UISystem* ui, u32 format);
// The pipeline of a batch (0: none): quads use their variant once compiled, else variant 0.
u64 ui_batch_pipeline(const UISystem* ui, const UIDrawBatch* batch, bool into_layer);
// Records one batch into the current pass; damage (x0, y0, x1, y1, may be null) limits the
// scissor. False when nothing was drawn (dropped range, empty scissor, no pipeline).
bool ui_draw_batch(UISystem* ui, const UIDrawBatch* batch, bool into_layer, const f32* damage);
// Draws every batch of the frame's walk in order (inside a pass on the UI's target).
void ui_draw_walk(UISystem* ui);
// The region batches draw into: the main target's size in pixels and its origin.
void ui_set_draw_region(UISystem* ui, f32 width, f32 height, f32 origin_x, f32 origin_y);
// Frees the pipelines, buffers and the white texture (before gpu_shutdown).
void ui_gpu_release(UISystem* ui);

// The texture of a cooked font page (a UIFontPageBlobAsset of `length` bytes): RGBA8, the page's
// width x height, from its pixel array. A page whose pixel array is not of "u8" elements of one
// byte, does not lie inside the blob or does not hold width x height x 4 bytes is refused with one
// error naming `asset_name` and gives 0 (pages are asset files, possibly downloaded). An empty
// array gives a texture without initial pixels.
u64 ui_font_page_texture(const void* page, u64 length, const char* asset_name);
