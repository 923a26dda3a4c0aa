// The UI's GPU buffers as the walk sees them: capacities in records, appends of quad ranges, glyph
// runs and clip paths with their overflow rules, growth booked by a frame and applied at the start
// of a later GPU frame, and the per-frame use statistics. Without a GPU device the same
// bookkeeping runs on capacities alone (each UI frame counts as a GPU frame).
#pragma once

#include "engine/ui/ui_draw.h"

enum : u32 { UI_BUFFER_GLYPH = 0, UI_BUFFER_QUAD = 1, UI_BUFFER_CLIP_PATH = 2, UI_BUFFER_PAINT = 3, UI_BUFFER_COUNT = 4 };

struct UIGpuBuffer {
  u64 handle;        // GpuBuffer, 0 without a device
  u32 capacity;      // records
  u32 ceiling;       // 0 = none
  u32 record_bytes;
  u32 wanted;        // growth target in records, 0 = none
  u32 used;          // records appended in the current GPU frame
  u64 last_use;      // GPU frame of the last append
  u32 warned;        // warned in the current GPU frame
  u32 overflow;      // records that did not fit in the current GPU frame
};

struct UIBufferStats {
  u32 frame_quads, frame_glyphs;
  u32 peak_quads, peak_glyphs;
  u32 dropped_batches, dropped_runs;
  u64 seen_frame;
};

// The GPU buffers and the 1 x 1 white texture, when a GPU device exists (--no-gpu runs have none).
void ui_gpu_init(UISystem* ui);
// The GPU frame number the buffers count by.
u64 ui_gpu_frame(const UISystem* ui);
// Statistics and pending growth, at the start of every UI frame.
void ui_gpu_buffers_update(UISystem* ui);
// Appends a quad range before its batch draws; false when it is dropped (buffer full).
bool ui_upload_quad_range(UISystem* ui, UIDrawRange* range, const UIQuadInstance* quads);
// Books every quad range of a walk (the dropped-range rule of ui_upload_quad_range) and appends
// the kept ones in one GPU append, setting each range's first GPU element.
void ui_upload_frame_quads(UISystem* ui, UIDrawRange* ranges, u32 range_count, const UIQuadInstance* quads, u32 quad_count);
// Counts a glyph run; true when it must be dropped (buffer full).
bool ui_glyph_buffer_reserve(UISystem* ui, u32 glyphs);
// Room for `records` clip-path records this frame; books growth and warns once per GPU frame.
bool ui_clip_buffer_take(UISystem* ui, u32 records, const void* data);
const UIGpuBuffer* ui_gpu_buffer(const UISystem* ui, u32 which);
const UIBufferStats* ui_buffer_stats(const UISystem* ui);
