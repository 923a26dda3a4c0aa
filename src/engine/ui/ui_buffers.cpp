// GPU buffer bookkeeping of the UI: appends with their overflow rules, growth and use statistics.
#include "engine/ui/ui_internal.h"

#include "engine/gpu/gpu.h"
#include "engine/ui/ui_gpu.h"
#include "os/core/os_log.h"

#include <string.h>

static const char* const UI_BUFFER_NAMES[UI_BUFFER_COUNT] = {"glyph", "quad", "clip-path", "paint"};
static const char* const UI_BUFFER_LABELS[UI_BUFFER_COUNT] = {"ui_text: glyphs", "ui_quad: quads", "ui_quad: ui_clip_paths",
                                                              "ui_quad: ui_paints"};

// A storage buffer written every frame (each append lands in the frame slot's dynamic memory).
static u64 ui__make_gpu_buffer(u32 which, u32 records, u32 record_bytes) {
  GpuBufferDesc d = {};
  d.type = GPU_BUFFER_STORAGE;
  d.usage = GPU_USAGE_CPU_WRITE;
  d.size = records * record_bytes;
  d.stride = record_bytes;
  d.label = UI_BUFFER_LABELS[which];
  return gpu_make_buffer(&d);
}

void ui_gpu_init(UISystem* ui) {
  if (!gpu_created()) return;
  for (u32 i = 0; i < UI_BUFFER_COUNT; i++) {
    UIGpuBuffer* b = &ui->buffers[i];
    b->handle = ui__make_gpu_buffer(i, b->capacity, b->record_bytes);
    if (!b->handle) LOG_ERROR("ui", "ui: failed to create the % buffer (% elements)", UI_BUFFER_NAMES[i], b->capacity);
  }
  const u8 white[4] = {255, 255, 255, 255};
  GpuTextureDesc t = {};
  t.data = white;
  t.data_size = 4;
  t.data_type = 1;
  t.width = t.height = 1;
  ui->white_texture = gpu_make_texture(&t);
  // The main quad set for the creation target (a zero generation: the window's output).
  u32 format = gpu_get_render_target_format(ui->target >> 32 ? ui->target : gpu_get_default_render_target(), 0);
  ui_make_pipelines(ui, format);
  ui_set_draw_region(ui, ui->width * ui->scale, ui->height * ui->scale, 0, 0);
}

u64 ui_gpu_frame(const UISystem* ui) { return gpu_created() ? gpu_get_frame_index() : ui->headless_frame; }

const UIGpuBuffer* ui_gpu_buffer(const UISystem* ui, u32 which) { return &ui->buffers[which]; }
const UIBufferStats* ui_buffer_stats(const UISystem* ui) { return &ui->stats; }

// The UI is the only writer of its buffers, so its own count of the GPU frame's records is the
// buffer's fill.
static bool ui__buffer_fits(const UIGpuBuffer* b, u32 records) { return (u64)b->used + records <= b->capacity; }

// Appends records in GPU frame `frame`; returns the first one's position in the GPU buffer.
static inline u32 ui__buffer_append_in(UIGpuBuffer* b, const void* data, u32 records, u64 frame) {
  u32 first = b->used;
  if (b->handle && data) first = (u32)(gpu_append_buffer(b->handle, data, records * b->record_bytes) / b->record_bytes);
  b->used += records;
  b->last_use = frame;
  return first;
}

static u32 ui__buffer_append(UISystem* ui, UIGpuBuffer* b, const void* data, u32 records) {
  return ui__buffer_append_in(b, data, records, ui_gpu_frame(ui));
}

static void ui__book_growth(UIGpuBuffer* b, u32 target) {
  if (b->ceiling && target > b->ceiling) target = b->ceiling;
  if (target > b->capacity && target > b->wanted) b->wanted = target;
}

void ui_gpu_buffers_update(UISystem* ui) {
  u64 frame = ui_gpu_frame(ui);
  if (frame != ui->stats.seen_frame) {
    ui->stats.seen_frame = frame;
    for (u32 i = 0; i < UI_BUFFER_COUNT; i++) {
      ui->buffers[i].warned = 0;
      ui->buffers[i].overflow = 0;
      ui->buffers[i].used = 0;
    }
    UIBufferStats* s = &ui->stats;
    if (s->frame_quads > s->peak_quads || s->frame_glyphs > s->peak_glyphs) {
      if (s->frame_quads > s->peak_quads) s->peak_quads = s->frame_quads;
      if (s->frame_glyphs > s->peak_glyphs) s->peak_glyphs = s->frame_glyphs;
      LOG_INFO("ui", "ui: peak use % quads (capacity %), % glyphs (capacity %)", s->peak_quads,
               ui->buffers[UI_BUFFER_QUAD].capacity, s->peak_glyphs, ui->buffers[UI_BUFFER_GLYPH].capacity);
    }
    s->frame_quads = s->frame_glyphs = 0;
  }
  // Growth only for buffers no append of the current GPU frame still uses.
  for (u32 i = 0; i < UI_BUFFER_COUNT; i++) {
    UIGpuBuffer* b = &ui->buffers[i];
    if (!b->wanted || (b->last_use == frame && b->used)) continue;
    u32 target = b->wanted;
    b->wanted = 0;
    if (b->handle) {
      // A new buffer replaces the old one, which no draw of this GPU frame uses.
      u64 grown = ui__make_gpu_buffer(i, target, b->record_bytes);
      if (!grown) {
        LOG_ERROR("ui", "ui: failed to grow % buffer to % elements", UI_BUFFER_NAMES[i], target);
        continue;
      }
      gpu_destroy_buffer(b->handle);
      b->handle = grown;
    }
    b->capacity = target;
    LOG_INFO("ui", "ui: grew % buffer to % elements", UI_BUFFER_NAMES[i], target);
  }
}

// ui_upload_quad_range with the GPU frame read once by the caller.
static inline bool ui__upload_quad_range(UISystem* ui, UIDrawRange* range, const UIQuadInstance* quads, u64 frame) {
  if (range->dropped) return false;
  if (range->uploaded) return true;
  UIGpuBuffer* b = &ui->buffers[UI_BUFFER_QUAD];
  ui->stats.frame_quads += range->count;
  if (!ui__buffer_fits(b, range->count)) {
    b->overflow += range->count;
    if (b->capacity < b->ceiling) {
      u32 grow = b->capacity * 2 > b->capacity + b->overflow ? b->capacity * 2 : b->capacity + b->overflow;
      ui__book_growth(b, grow);
    }
    if (!b->warned) {
      b->warned = 1;
      LOG_WARN("ui", "ui: quad buffer full (capacity=% cap=%), dropping a batch — raise UIInitDesc.max_quad_instances",
               b->capacity, b->ceiling);
    }
    ui->stats.dropped_batches++;
    range->dropped = 1;
    return false;
  }
  range->gpu_first = ui__buffer_append_in(b, quads ? quads + range->first : nullptr, range->count, frame);
  range->uploaded = 1;
  return true;
}

bool ui_upload_quad_range(UISystem* ui, UIDrawRange* range, const UIQuadInstance* quads) {
  return ui__upload_quad_range(ui, range, quads, ui_gpu_frame(ui));
}

void ui_upload_frame_quads(UISystem* ui, UIDrawRange* ranges, u32 range_count, const UIQuadInstance* quads, u32 quad_count) {
  UIGpuBuffer* b = &ui->buffers[UI_BUFFER_QUAD];
  u32 kept = 0, end = 0;
  bool gaps = false;
  // The GPU frame does not change within the call: read once.
  const u64 frame = ui_gpu_frame(ui);
  for (u32 i = 0; i < range_count; i++) {
    UIDrawRange* r = &ranges[i];
    if (r->uploaded || r->dropped) continue;
    if (!ui__upload_quad_range(ui, r, nullptr, frame)) {
      gaps = true;
      continue;
    }
    kept += r->count;
    if (r->first + r->count > end) end = r->first + r->count;
  }
  if (!b->handle || !kept) return;
  // The GPU layer binds a CPU-written buffer at its latest append, so the frame's kept ranges go
  // up in one append: the frame array as it stands, or packed when a range was dropped.
  if (!gaps && end <= quad_count) {
    u32 base = (u32)(gpu_append_buffer(b->handle, quads, end * UI_QUAD_INSTANCE_BYTES) / UI_QUAD_INSTANCE_BYTES);
    for (u32 i = 0; i < range_count; i++)
      if (!ranges[i].dropped) ranges[i].gpu_first = base + ranges[i].first;
    return;
  }
  UIQuadInstance* packed = (UIQuadInstance*)ui_frame_alloc((u64)kept * sizeof(UIQuadInstance));
  u32 at = 0;
  for (u32 i = 0; i < range_count; i++) {
    UIDrawRange* r = &ranges[i];
    if (r->dropped || !r->uploaded) continue;
    memcpy(&packed[at], &quads[r->first], (u64)r->count * sizeof(UIQuadInstance));
    r->gpu_first = at;
    at += r->count;
  }
  u32 base = (u32)(gpu_append_buffer(b->handle, packed, at * UI_QUAD_INSTANCE_BYTES) / UI_QUAD_INSTANCE_BYTES);
  for (u32 i = 0; i < range_count; i++)
    if (!ranges[i].dropped && ranges[i].uploaded) ranges[i].gpu_first += base;
}

bool ui_glyph_buffer_reserve(UISystem* ui, u32 glyphs) {
  UIGpuBuffer* b = &ui->buffers[UI_BUFFER_GLYPH];
  ui->stats.frame_glyphs += glyphs;
  if (ui__buffer_fits(b, glyphs)) {
    b->used += glyphs;
    b->last_use = ui_gpu_frame(ui);
    return false;
  }
  b->overflow += glyphs;
  if (b->capacity < b->ceiling) {
    u32 grow = b->capacity * 2 > b->capacity + b->overflow ? b->capacity * 2 : b->capacity + b->overflow;
    ui__book_growth(b, grow);
  }
  if (!b->warned) {
    b->warned = 1;
    LOG_WARN("ui",
             "ui: glyph buffer full at % elements (ceiling %), dropping a batch — this frame renders short. raise "
             "UIInitDesc.initial_glyphs; max_glyphs is only the ceiling",
             b->capacity, b->ceiling);
  }
  ui->stats.dropped_runs++;
  return true;
}

bool ui_clip_buffer_take(UISystem* ui, u32 records, const void* data) {
  UIGpuBuffer* b = &ui->buffers[UI_BUFFER_CLIP_PATH];
  if (!ui__buffer_fits(b, records)) {
    ui__book_growth(b, b->capacity * 2 > b->capacity + records ? b->capacity * 2 : b->capacity + records);
    if (!b->warned) {
      b->warned = 1;
      LOG_WARN("ui", "ui: clip-path buffer full (capacity %), drawing this frame unclipped", b->capacity);
    }
    return false;
  }
  ui__buffer_append(ui, b, data, records);
  return true;
}
