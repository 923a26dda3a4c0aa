// Backdrop filters: an element with a backdrop blur samples a blurred copy of what lies behind it.
// At the end of the frame each such element becomes a job: its screen region, the downsample
// factor that keeps the remaining blur within about 3 atlas pixels, a shelf-packed place in the
// 2048-wide backdrop atlas, and the pass split it belongs to (a new split before the first job and
// whenever a job overlaps UI content drawn since the last split). Every refusal is logged once for
// the life of the UI.
#pragma once

#include "engine/ui/ui.h"

#define UI_BACKDROP_LAYERS_MAX 8u
#define UI_BACKDROP_ATLAS_WIDTH 2048u
#define UI_BACKDROP_ATLAS_ROWS_MAX 4096u
#define UI_BACKDROP_DOWNSAMPLE_MAX 32u

enum : u32 {
  UI_BACKDROP_REFUSE_NOT_OVERLAY = 1,
  UI_BACKDROP_REFUSE_WORLD_SPACE = 2,
  UI_BACKDROP_REFUSE_SWAPCHAIN = 4,
  UI_BACKDROP_REFUSE_COPY = 8,
  UI_BACKDROP_REFUSE_JOBS = 16,
  UI_BACKDROP_REFUSE_LAYERS = 32,
  UI_BACKDROP_REFUSE_ATLAS = 64,
  UI_BACKDROP_REFUSE_TOO_WIDE = 128,
};

struct UIBackdropJob {
  u32 command;  // render command index of the element
  u32 split;    // the pass split it belongs to
  u32 region_x, region_y, region_width, region_height;  // target pixels
  u32 atlas_x, atlas_y, atlas_width, atlas_height;      // atlas pixels
  u32 downsample;
  f32 sigma;  // blur left after downsampling, atlas pixels
  u32 copied;
};
static_assert(sizeof(UIBackdropJob) == 52, "backdrop job size");

struct UIBackdropState {
  // This frame.
  u32 job_count;
  u32 split_keys[UI_BACKDROP_LAYERS_MAX];  // command index of the element that opened each split
  u32 split_count;
  u32 next_split;
  u32 split_start;  // content rectangles before it are behind the current split
  u32 pack_x, pack_y, pack_row;
  u32 rows_needed;
  // The UI's life.
  u32 refused;  // refusal kinds logged so far
  u32 atlas_width, atlas_height;
  u32 world_space;  // the UI draws into a world-space surface (never set by this program)
  u64 renders;
  // GPU side (made on first need).
  u64 down_pipeline, blur_pipeline;  // "ui_backdrop_down", "ui_backdrop_blur"
  u64 atlas, blur;                   // render targets "ui: backdrop atlas" and "ui: backdrop blur"
  u64 copy;                          // texture receiving copies of the target
  u64 copy_target;
  u32 copy_width, copy_height;
  u64 retired[4];  // copy textures still in use by frames in flight, released 3 frames later
  u64 retired_frame[4];
};

UIBackdropState* ui_backdrop_state(UISystem* ui);
const UIBackdropJob* ui_backdrop_jobs(const UISystem* ui, u32* count);
// Clears the frame's jobs, splits and packing cursor.
void ui_backdrop_frame_reset(UISystem* ui);
// Downsample factor for a blur of `sigma` target pixels: 1, doubled while sigma / n > 3, up to 32.
u32 ui_backdrop_downsample(f32 sigma);
// The blur left for the atlas after a box downsample by n.
f32 ui_backdrop_remaining_sigma(f32 sigma, u32 n);
// Queues the element's job; `content` holds the clipped bounds (x, y, width, height in target
// pixels) of the `content_count` commands drawn before it. True when a job was added.
bool ui_backdrop_collect(UISystem* ui, const UIRenderCommand* command, u32 command_index, UIElementExt* ext,
                         const f32 (*content)[4], u32 content_count);
// After collection: the atlas height for the frame's jobs (only grows).
void ui_backdrop_finish(UISystem* ui);
// A job's map from target pixels to atlas coordinates and its half-texel-inset clamp rectangle:
// scale x, scale y, offset x, offset y, clamp x0, y0, x1, y1.
void ui_backdrop_paint_words(const UISystem* ui, const UIBackdropJob* job, f32 out[8]);
// Logs a refusal kind once for the life of the UI.
void ui_backdrop_refuse(UISystem* ui, u32 bit, const char* text);
// Runs one split inside the renderer's overlay pass: suspends the pass, copies the split's job
// regions from its target, shrinks them into the atlas and blurs them there, marks their backdrop
// records captured (the paint list goes up again) and resumes the pass. Elements whose region was
// not copied draw without their backdrop. False when nothing was captured.
bool ui_backdrop_render(UISystem* ui, u32 split);
// The atlas's colour texture (0 before the first split).
u64 ui_backdrop_atlas_texture(const UISystem* ui);
// Frees the pipelines, targets and copy textures (before the GPU layer shuts down).
void ui_backdrop_release(UISystem* ui);
