// The UI's draw records and the render-command walk: quad instances (160 bytes) staged from the
// frame's render commands, runs of them pushed as draw batches with their pipeline variant, the
// clip-rectangle stack and the clip-path records of the frame. The GPU side draws the batches.
#pragma once

#include "engine/ui/ui_geometry.h"

#define UI_QUAD_WORDS 40
#define UI_CLIP_STACK_MAX 32
#define UI_CLIP_PATHS_INITIAL 256u
#define UI_WHITE_TEXTURE 0ull  // the handle used for untextured runs until the GPU side makes one

struct UIQuadInstance {
  f32 w[UI_QUAD_WORDS];
};
static_assert(sizeof(UIQuadInstance) == 160, "quad instance size");

enum : u32 { UI_BATCH_QUADS = 0, UI_BATCH_GLYPHS = 1, UI_BATCH_TEXT_SHADOW = 2, UI_BATCH_CUSTOM = 3, UI_BATCH_SPLIT = 4 };
enum : u32 {
  UI_QUAD_VARIANT_GENERAL = 0, UI_QUAD_VARIANT_SURFACE = 1, UI_QUAD_VARIANT_SURFACE_CLIP = 2,
  UI_QUAD_VARIANT_PAINT = 3, UI_QUAD_VARIANT_PAINT_CLIP = 4, UI_QUAD_VARIANT_SHADOW = 5, UI_QUAD_VARIANT_SHADOW_CLIP = 6,
};

struct UIDrawRange {
  u32 first, count;
  u32 gpu_first;
  u32 uploaded;
  u32 dropped;
};

struct UIDrawBatch {
  u32 kind;
  u32 direct;
  u32 group;
  f32 scissor[4];  // x, y, width, height
  f32 bounds[4];   // x0, y0, x1, y1
  u32 range;
  u32 first, count;
  u32 vertices;
  u32 variant;
  u64 texture;
  void* extra;
  u32 job;
};

// One draw of a recorded (layered) frame: its content hash and bounds, and the batch it belongs to.
struct UILayerItem {
  u64 hash;
  f32 bounds[4];  // x0, y0, x1, y1
  u32 layer;      // 0 when pushed
  u32 batch;
};

// The frame's walk output (frame storage; valid until the next ui_begin_frame).
struct UIWalkResult {
  const UIDrawBatch* batches;
  u32 batch_count;
  const UIQuadInstance* quads;  // frame quads, in batch order
  u32 quad_count;
  const UIDrawRange* ranges;
  u32 range_count;
  const UIClipPathRecord* clip_records;  // null when the frame draws unclipped
  u32 clip_record_count;
  u32 staging_overflows;
  const UILayerItem* layer_items;  // recorded walks only
  u32 layer_item_count;
};

// sRGB 0..255 to linear light.
f32 ui_color_linear(f32 c);
// The pipeline variant of a staged quad.
u32 ui_quad_variant(const UIQuadInstance* q);
// Screen bounds of a quad (x0, y0, x1, y1), with the reach of an outer shadow.
void ui_quad_bounds(const UIQuadInstance* q, f32 out[4]);

// Walks the frame's render commands once: stages quads, pushes batches, keeps the clip stack.
void ui_draw_commands(UISystem* ui, UIRenderCommandArray commands);
const UIWalkResult* ui_walk_result(const UISystem* ui);
// The draw entry of the UI's overlay work: walks the ended frame's commands (layering stays off),
// then clears the frame's render commands, clip-path nodes and "frame ended" mark.
void ui_render(UISystem* ui);
// Records layer items (content hashes of the non-direct draws) instead of drawing at once.
void ui_set_layer_recording(UISystem* ui, bool on);
// wyhash of the bytes with a seed (hashes chain by seeding with the previous one).
u64 ui_hash_bytes(u64 seed, const void* bytes, u64 n);
// Extends a hash by the clip-path records of a clip chain (at most 16 records).
u64 ui_hash_clip_chain(u64 hash, f32 clip_value, const UIClipPathRecord* records, u32 record_count);
// Pushes a glyph batch of the text half with the walk's current scissor (`extra`: its glyph draw).
void ui_push_glyph_batch(UISystem* ui, u64 texture, u32 first, u32 count, void* extra);
// Pushes a wide text shadow's batch (`extra`: its shadow record; `rect` its target rectangle before
// the element's linear and perspective terms) with the walk's current scissor. Drawn directly.
void ui_push_text_shadow_batch(UISystem* ui, void* extra, const f32 rect[4], const f32 basis[4], const f32 perspective[4]);
// Sets the clip-path record capacity (the GPU buffer's; 256 to begin with).
void ui_set_clip_path_capacity(UISystem* ui, u32 records);
