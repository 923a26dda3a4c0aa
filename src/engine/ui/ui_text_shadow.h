// Wide text shadows: a text shadow layer whose blur is wider than the glyph atlas's distance range
// gets a tile of its own in a 1024-pixel-wide single-channel atlas. After layout the frame's wide
// layers are planned (downsample factor, margin, shelf-packed tile, content hash); a tile whose
// hash and placement match the last frame's keeps its pixels, so a still screen re-renders nothing.
#pragma once

#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_text.h"

#define UI_TEXT_SHADOW_ATLAS_WIDTH 1024u
#define UI_TEXT_SHADOW_ATLAS_ROWS_MAX 4096u
#define UI_TEXT_SHADOW_ATLAS_ROWS_MIN 256u
#define UI_TEXT_SHADOW_TAPS_MAX 32u

struct UITextShadowJob {
  u32 command;  // position of the text command in the frame's command array
  u32 layer;    // shadow layer index in the command's TtTextFx
  u32 atlas_x, atlas_y;
  u32 tile_width, tile_height;  // atlas pixels
  f32 inverse_downsample;       // 1 / k
  f32 blur;                     // standard deviation in atlas pixels: A / k
  f32 screen_x, screen_y;       // target pixels of the tile's top-left
  f32 screen_width, screen_height;
  u64 hash;
};
static_assert(sizeof(UITextShadowJob) == 56, "text-shadow job size");

// The system's wide-shadow books (made on first use).
struct UITextShadowState {
  u32 job_count;
  u32 previous_count;
  u32 used_height;    // atlas rows this frame's plan needs
  u32 atlas_height;   // rows of the atlas targets (only grows; 0 before they exist)
  u32 prepass_done;
  u32 warned_undrawn;  // a wide shadow was drawn without its prepass (once per UI)
  u32 dirty_count;     // tiles the last prepass re-rendered
  u64 renders;         // prepasses that re-rendered tiles
  // GPU side (made on first need).
  u64 coverage_pipeline;  // "ui_text_coverage": the text program into the R8 coverage target
  u64 blur_pipeline;      // "ui_shadow_blur"
  UIPassPipeline draw_pipelines;  // "ui_text_shadow" for the pass being recorded
  u64 targets[3];  // atlas, blur, coverage (GpuRenderTarget)
};

// The layer's standard deviation in target pixels: blur / 2 at the draw's scale.
static inline f32 ui_text_shadow_sigma(f32 blur, f32 scale) { return blur * 0.5f * scale; }
// A layer is wide when its blur reaches past the distance field's range.
static inline bool ui_text_shadow_is_wide(f32 sigma, f32 outline_width, f32 pixel_range) {
  return sigma > 0 && sigma * 3.0f + outline_width > pixel_range;
}
// Downsample factor k: 1 up to sigma 3, else the smallest of 2, 4, 8, 16 keeping sigma / k <= 3.
u32 ui_text_shadow_downsample(f32 sigma);
// Taps on each side of a blur pass: min(ceil(3 x sigma), 32).
u32 ui_text_shadow_taps(f32 atlas_sigma);
// The standard deviation a blur pass uses for a tile (atlas pixels): the coverage drawn at 1/k
// already spreads by about a box of one atlas pixel (variance 1/12) and the tile's bilinear
// magnification adds about 1/6, so for k > 1 those are taken off the layer's blur / k.
f32 ui_text_shadow_pass_sigma(f32 atlas_blur, u32 k);
// Rows of the atlas for a plan: 256, doubled while below the used rows.
u32 ui_text_shadow_atlas_rows(u32 used_height);

UITextShadowState* ui_text_shadow_state(UISystem* ui);
// Plans this frame's wide layers (after layout). Jobs past 256 are skipped with one WARN a frame;
// a tile that does not fit the atlas is skipped with a WARN.
void ui_plan_text_shadows(UISystem* ui);
// The same for a frame whose command list is known to hold text (`any_text`) or not.
void ui_plan_text_shadows_known(UISystem* ui, bool any_text);
const UITextShadowJob* ui_text_shadow_jobs(const UISystem* ui, u32* count);
// The prepass's cache test: the atlas is sized for the plan (a growth discards every tile), then a
// job is dirty unless the last frame's job at its position had the same hash and placement.
// This frame's jobs become the previous ones. Returns the number of dirty jobs; `dirty` gets one
// flag per job (may be null).
u32 ui_text_shadow_mark_dirty(UISystem* ui, u8* dirty);

// The prepass (outside any pass, before the UI's layers and overlay draws): the dirty tiles'
// coverage drawn into the coverage target at 1/k scale, blurred horizontally into the blur target
// and vertically into the atlas. Runs once a frame; nothing without jobs.
void ui_render_text_shadows(UISystem* ui);
// Draws one wide layer of a text draw from its atlas tile (a text-shadow batch of the walk). A
// layer planning skipped draws nothing; before the frame's prepass it is skipped with one WARN per UI.
void ui_draw_wide_text_shadow(UISystem* ui, const UITextDraw* draw, const TtTextShadow* layer, u32 layer_index);
// The coverage pass's glyphs (already grouped by page): mapped into the atlas, written straight
// into the GPU glyph buffer and drawn at once with "ui_text_coverage".
void ui_text_shadow_draw_coverage(UISystem* ui, const UITextDraw* draw, UIGlyphInstance* glyphs, u32 count,
                                  const UIGlyphGroup* groups, u32 group_count);
// Draws a text-shadow batch inside the current pass; false when nothing was drawn.
bool ui_text_shadow_draw_batch(UISystem* ui, const struct UIDrawBatch* batch, const i32 scissor[4]);
// The atlas's colour texture (0 before the first prepass).
u64 ui_text_shadow_atlas_texture(const UISystem* ui);
// Ends the frame's plan (the overlay work is done).
void ui_text_shadow_frame_end(UISystem* ui);
// Frees the pipelines and targets (before the GPU layer shuts down).
void ui_text_shadow_release(UISystem* ui);
