// The UISystem record and the helpers the UI's sources share.
#pragma once

#include "engine/ui/ui.h"
#include "engine/ui/ui_buffers.h"
#include "lib/heap/heap_tlsf.h"

#define UI_SYSTEM_TAG 0x55495359u  // "UISY": tells a UISystem behind the layout's user data
#define UI_QUAD_STAGING_CAPACITY 8192u
#define UI_QUAD_INSTANCE_BYTES 160u
#define UI_GLYPH_INSTANCE_BYTES 80u
#define UI_TEXT_SHADOW_JOB_BYTES 56u
#define UI_TEXT_SHADOW_JOBS_MAX 256u
#define UI_BACKDROP_JOB_BYTES 52u
#define UI_BACKDROP_JOBS_MAX 64u
#define UI_MEASURE_WORD_CACHE 65536

// Open-addressing set of element ids (warned about once): slots {key, dense index} over the
// general heap, doubled before half full, plus the dense key array.
struct UIIdSetSlot { u32 key, dense; };
struct UIIdSet {
  UIIdSetSlot* slots;  // key 0 = empty
  u32 slot_count;
  u32* keys;
  u32 count, key_capacity;
};

struct UISystem {
  u32 tag;
  u32 initialised;
  Arena* arena;  // "ui: system + layout"
  Tlsf* heap;
  Allocator heap_allocator;
  Arena* layout_arena;
  UILayoutContext* layout;
  f32 width, height, scale;

  u64 target;
  AssetSystem* assets;
  u32 font_page_budget;
  u32 backdrop_filters;
  u32 max_fonts;
  char font_cache_dir[UI_FONT_CACHE_DIR_MAX + 1];
  u32 font_cache_enabled;
  u32 max_elements;

  UIIdSet warned_ids;
  u32 gradient_stops_warned;

  u64 frame;
  u32 frame_ended;
  u32 layout_ended;  // lay_end_layout ran this frame (the draw clears frame_ended, not this)
  u32 layered_last_frame;
  u32 text_focus, text_focus_previous;  // element id of the text field edited this frame and the last
  void* text_field_focus;               // the UITextField that took the keyboard last
  u32 text_input_owner;                 // widget id that began the platform text input last
  f32 dt;
  u32 layout_passes;
  Arena* frame_arena;  // "ui: frame storage"
  Arena* paint_arena;  // "ui: paint records"

  // Buffer sizes and staging.
  u32 max_quad_instances, max_glyphs;
  u32 quad_capacity, glyph_capacity;
  Arena* quad_staging_arena;
  void* quad_staging;
  u32 quad_staging_capacity;
  u32 walk_quads_last;  // the frame quads of the last walk
  u32 walk_batches_last, walk_ranges_last, walk_items_last;  // its batches, quad ranges and layer items
  Arena* glyph_staging_arena;
  void* glyph_staging;
  u32 glyph_staging_capacity;
  Arena* text_shadow_arena;
  void* text_shadow_jobs[2];
  Arena* backdrop_arena;
  void* backdrop_jobs;

  UIRenderCommandArray commands;
  UIClipPathNodeArray clip_nodes;

  // The frame's paint list (ui_paint.cpp) in the paint arena, and where the walk put it.
  struct UIPaintRecord* paint_list;
  u32 paint_count, paint_capacity;
  u32 paint_base;     // GPU position of the frame's first paint record
  u32 paints_on;      // the list reached the GPU paint buffer this walk
  u32 paints_warned;  // the paint buffer was full this GPU frame
  struct UIIconChecks* icon_checks;  // stroked icon blobs checked so far (ui_icon.cpp)
  struct UILayerCache* layer_cache;  // offscreen layers (ui_layer.cpp), made on first use
  struct UITextShadowState* text_shadows;  // wide text-shadow plan (ui_text_shadow.cpp), made on first use
  struct UIBackdropState* backdrop;  // backdrop-filter jobs and refusals (ui_backdrop.cpp), made on first use

  // The render-command walk (ui_draw.cpp).
  struct UIWalkState* walk;
  UIGpuBuffer buffers[UI_BUFFER_COUNT];
  UIBufferStats stats;
  u64 headless_frame;
  u64 white_texture;  // GpuTexture, 0 without a device
  u32 record_layers;  // the layered path records instead of drawing (off until layering lands)

  // Pipelines and the draw region (ui_gpu.cpp): the main quad set for the creation target, and
  // the set the renderer feature makes for its overlay pass's attachments.
  u64 quad_pipelines[7];
  u32 quad_pipeline_format;
  u64 feature_pipelines[7];
  u64 feature_layout_key;
  u32 use_feature_set;
  f32 region[4];  // width, height, origin x, origin y
  // The renderer feature (ui_feature.cpp).
  u32 feature;
  void* renderer;
  u32 in_overlay;
  u64 test_card_image;  // the test card's checker texture, made on first use
  u32 test_card;        // the console command ui_test_card: declare the card every frame
  struct UIFontState* fonts;  // font and family slots, pages, fallback cache (ui_font*.cpp)
};

// Adds `key` (non-zero); true when it was not in the set yet.
bool ui_id_set_insert(UIIdSet* set, Allocator* allocator, u32 key);
