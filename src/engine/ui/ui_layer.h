// Offscreen UI layers: a frame's batches are recorded, split into groups where something must
// draw on the target itself, and each group draws into a layer (an RGBA16F render target that keeps
// its pixels). Each frame only the damage found by diffing the draws' content hashes with the last
// frame's is redrawn; the overlay pass composites the layers in order between the direct batches.
// An unchanged UI costs one composite per layer.
#pragma once

#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_geometry.h"

#define UI_LAYERS_MAX 32u
#define UI_LAYER_GRID 64.0f
#define UI_LAYER_IDLE_FRAMES 120u
#define UI_LAYER_ITEM_ARENA_BYTES (16ull << 20)

struct Arena;

// Counters of the layered path (statistics and tests).
struct UILayerStats {
  u32 whole_invalid;   // layers redrawn whole without a valid previous frame
  u32 whole_replaced;  // layers whose target rect was replaced
  u32 whole_diff;      // layers redrawn whole because the item diff failed
  u32 whole_damage;    // layers redrawn whole because damage passed half their area
  u32 frame_rects;     // damage rectangles drawn this frame
  f64 frame_area;      // and their area (whole redraws count their target rect)
  u32 frame_composites;  // layer composites of the last overlay pass
  u64 frames;
  f64 area_sum;
};

struct UILayerCache {
  u32 layer_count;
  f32 bounds[UI_LAYERS_MAX][4];
  f32 target_rect[UI_LAYERS_MAX][4];
  u64 target[UI_LAYERS_MAX];  // GpuRenderTarget "ui: layer", 0 none
  u32 idle[UI_LAYERS_MAX];
  f32 previous_width, previous_height;
  u32 previous_count;
  u32 previous_valid;
  u64 drops_seen;  // dropped batches and runs counted at the last redraw
  Arena* item_arenas[2];
  UILayerItem* items[2];
  u32 item_count[2];
  u32 current;  // the list holding last frame's items
  i32* group_layer;  // per group of this frame: its layer or -1 (frame storage)
  u32 group_count;
  u8 composited[UI_LAYERS_MAX];
  u32 prepared;  // layers were drawn this frame; the overlay composites them
  u64 prepared_frame;  // the UI frame they were drawn for (the walk lives as long as that frame)
  u32 off;       // layering switched off
  u64 quad_pipelines[7];  // "ui_quad_layer", RGBA16F
  u64 clear_pipeline, composite_pipeline, feature_composite;
  u64 text_pipeline;  // "ui_text_layer", RGBA16F
  u64 feature_composite_key;
  UILayerStats stats;
  // Tests without a device: layers count as drawn without render targets.
  u32 without_gpu;
};

// The UI's layer cache (made on first use).
UILayerCache* ui_layer_cache(UISystem* ui);
void ui_layering_set(UISystem* ui, bool on);
// The deferred walk, groups and layer redraw (the feature's BEFORE_SHADOWS step).
void ui_render_layers(UISystem* ui);
void ui_layer_assign(UISystem* ui, f32 width, f32 height);
void ui_layer_draw(UISystem* ui, f32 width, f32 height);
void ui_layer_composite(UISystem* ui, u32 group);
// The overlay pass: layers composited between the direct batches, or everything drawn directly
// when no layers were prepared; then the frame is cleared.
void ui_render_overlay(UISystem* ui);
// Makes the layer pipelines on first call; true when all of them have compiled.
bool ui_layer_pipelines_ready(UISystem* ui);
// The composite pipeline for a pass of other attachments (the renderer's overlay pass).
void ui_layer_make_feature_composite(UISystem* ui, const struct GpuPipelineDesc* targets, u64 key);
// Frees the layer pipelines and render targets (before the GPU layer shuts down).
void ui_layer_release(UISystem* ui);
// The layer quad pipeline of a batch (0 when none).
u64 ui_layer_batch_pipeline(const UISystem* ui, const UIDrawBatch* batch);
