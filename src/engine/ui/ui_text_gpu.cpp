// Text on the GPU: the frame's glyph runs appended to the glyph buffer, glyph draws recorded as
// batches of the walk, the "ui_text" pipelines (for the UI's target and for the renderer's overlay
// pass) and the drawing of one glyph batch.
#include "engine/ui/ui_font_internal.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_text.h"

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_passes.h"

#include <string.h>

// Collects a frame's glyphs and glyph draws in frame storage and later draws them from GPU
// buffers. During the walk, runs are staged behind the glyphs taken so far and committed, and
// draws are recorded as batches that point back to their records. ui_text_upload_frame_glyphs then
// sends the glyphs in one write, and ui_text_draw_batch draws a recorded batch by its range in
// that list. The lists restart when the frame number changes, which the staging and recording
// functions check themselves. The pipelines built here share one pair of shaders and differ in
// targets and blending.
static const u32 UI_TEXT_VS[] = {
#include "ui_text.vert.inc"
};
static const u32 UI_TEXT_FS[] = {
#include "ui_text.frag.inc"
};

// Frame storage lists start empty in every UI frame.
static void ui__text_frame(UISystem* ui) {
  UIFontState* s = ui->fonts;
  // Makes repeated calls within a frame harmless, so the functions below can call this first
  // without knowing who came before.
  if (s->draws_frame == ui->frame) return;
  s->draws_frame = ui->frame;
  // The old pointers are dropped, not freed, since they lie in frame storage. A null block also
  // tells ui_text_draw_block_refill that the next block is the frame's first.
  s->draw_block = nullptr;
  s->draw_block_left = 0;
  // A frame usually draws about what the last one drew: reserving that much at once saves the
  // copies of growing by doubling.
  s->frame_glyph_hint = s->frame_glyph_count;
  // Both hints have to be read before the counts are zeroed; afterwards they would be 0 and the
  // first reservations would fall back to their minimum sizes.
  s->draw_hint = s->draw_count;
  s->draws = nullptr;
  s->draw_count = s->draw_capacity = 0;
  s->frame_glyphs = nullptr;
  s->frame_glyph_count = s->frame_glyph_capacity = 0;
}

void ui_text_frame_start(UISystem* ui) { ui__text_frame(ui); }

void ui_text_walk_begin(UISystem* ui) {
  UIFontState* s = ui->fonts;
  if (!s) return;
  ui__text_frame(ui);
  // Looked up once for the whole walk. The two cached pointers below start null so that nothing
  // found in an earlier walk is reused.
  s->walk_gpu_frame = ui_gpu_frame(ui);
  s->walk_page_font = nullptr;
  s->walk_consts_index = nullptr;
  s->walk_open = 1;
}

void ui_text_walk_end(UISystem* ui) {
  if (!ui->fonts) return;
  ui->fonts->walk_open = 0;
  ui->fonts->walk_page_font = nullptr;
  ui->fonts->walk_consts_index = nullptr;
}

UIGlyphDraw* ui_text_draw_block_refill(UISystem* ui) {
  ui__text_frame(ui);
  UIFontState* s = ui->fonts;
  // The first block of a frame holds about what the last frame drew.
  u32 n = s->draw_block ? 64 : (s->draw_hint > 56 ? s->draw_hint + 8 : 64);
  // With a hint of 100 the first block holds 108 records; with 56 or less, and for later blocks,
  // it holds 64. The memory is uncleared, so whoever fills a record must write its fields. Earlier
  // blocks stay where they are, because recorded draws point into them.
  s->draw_block = (UIGlyphDraw*)ui_frame_alloc_uncleared((u64)n * sizeof(UIGlyphDraw));
  s->draw_block_left = n;
  return s->draw_block;
}

UIGlyphInstance* ui_text_stage_area(UISystem* ui, u32 count) {
  ui__text_frame(ui);
  UIFontState* s = ui->fonts;
  // Growth happens before the run is written. With a hint of 4000 the first area holds 4000 + 500
  // + 1024 = 5524 glyphs. With 1000 glyphs in a capacity of 1024 and 3000 more wanted, the
  // capacity goes to 2048 and then to 4096.
  if (s->frame_glyph_count + count > s->frame_glyph_capacity) {
    // The first reservation of a frame: the last frame's count with room for a run staged past it.
    u32 cap = s->frame_glyph_capacity ? s->frame_glyph_capacity * 2
                                      : (s->frame_glyph_hint > 256 ? s->frame_glyph_hint + s->frame_glyph_hint / 8 + 1024 : 1024);
    while (cap < s->frame_glyph_count + count) cap *= 2;
    u8* grown = (u8*)ui_frame_alloc_uncleared((u64)cap * sizeof(UIGlyphInstance));
    // Only committed glyphs move to the new block. A run that was staged but not committed stays
    // behind, so commit it before asking for another area.
    if (s->frame_glyph_count) memcpy(grown, s->frame_glyphs, (u64)s->frame_glyph_count * sizeof(UIGlyphInstance));
    s->frame_glyphs = grown;
    s->frame_glyph_capacity = cap;
  }
  // The list is kept as bytes, hence the scaling by the instance size: after 10 glyphs the area
  // starts at byte 800. The count does not move until the commit.
  return (UIGlyphInstance*)(s->frame_glyphs + (u64)s->frame_glyph_count * sizeof(UIGlyphInstance));
}

bool ui_text_commit_glyphs(UISystem* ui, u32 count, u32* first) {
  // A non-zero result means the buffer refuses the glyphs. Nothing has changed then: the count
  // stays, `first` is not written, and the next stage area overwrites the run.
  if (ui_glyph_buffer_reserve(ui, count)) return false;
  UIFontState* s = ui->fonts;
  QX_ASSERTF(s->draws_frame == ui->frame && s->frame_glyph_count + count <= s->frame_glyph_capacity,
             "ui: glyphs committed without their stage area");
  *first = s->frame_glyph_count;
  // The index handed out is the run's place in the frame's list, which ui_text_draw_batch later
  // passes to the shader as the first instance.
  s->frame_glyph_count += count;
  return true;
}

bool ui_text_append_glyphs(UISystem* ui, const UIGlyphInstance* glyphs, u32 count, u32* first) {
  UIGlyphInstance* at = ui_text_stage_area(ui, count);
  // A run already staged in place needs no copy. Otherwise the source may overlap the area, which
  // memmove allows and memcpy does not.
  if (at != glyphs) memmove(at, glyphs, (u64)count * sizeof(UIGlyphInstance));
  return ui_text_commit_glyphs(ui, count, first);
}

// The GPU buffer takes one write a frame: the frame's glyphs go up together once the walk is done.
void ui_text_upload_frame_glyphs(UISystem* ui) {
  UIFontState* s = ui->fonts;
  // Lists of another frame point into that frame's storage, so they are not read.
  if (!s || s->draws_frame != ui->frame || !s->frame_glyph_count) return;
  const UIGpuBuffer* b = ui_gpu_buffer(ui, UI_BUFFER_GLYPH);
  if (b->handle && gpu_created()) gpu_append_buffer(b->handle, s->frame_glyphs, s->frame_glyph_count * (u32)sizeof(UIGlyphInstance));
}

void ui_text_record_draw(UISystem* ui, UIGlyphDraw* draw) {
  ui__text_frame(ui);
  UIFontState* s = ui->fonts;
  // The list holds pointers, so growing it moves no record. That matters because the batch keeps
  // the same pointer: a record must stay in place until its batch is drawn. The first capacity is
  // the last frame's count, but at least 64.
  if (s->draw_count == s->draw_capacity) {
    u32 cap = s->draw_capacity ? s->draw_capacity * 2 : (s->draw_hint > 64 ? s->draw_hint : 64);
    UIGlyphDraw** grown = (UIGlyphDraw**)ui_frame_alloc_uncleared((u64)cap * sizeof(UIGlyphDraw*));
    if (s->draw_count) memcpy(grown, s->draws, (u64)s->draw_count * sizeof(UIGlyphDraw*));
    s->draws = grown;
    s->draw_capacity = cap;
  }
  s->draws[s->draw_count++] = draw;
  ui_push_glyph_batch(ui, draw->texture, draw->first, draw->count, draw);
}

const UIGlyphDraw* const* ui_text_frame_draws(const UISystem* ui, u32* count) {
  const UIFontState* s = ui->fonts;
  // When the lists belong to an older frame, callers get null and a count of 0 rather than stale
  // pointers.
  bool current = s && s->draws_frame == ui->frame;
  *count = current ? s->draw_count : 0;
  return current ? s->draws : nullptr;
}

const UIGlyphInstance* ui_text_frame_glyphs(const UISystem* ui, u32* count) {
  const UIFontState* s = ui->fonts;
  bool current = s && s->draws_frame == ui->frame;
  *count = current ? s->frame_glyph_count : 0;
  return current ? (const UIGlyphInstance*)s->frame_glyphs : nullptr;
}

void ui_text_draw_without_textures(UISystem* ui, bool on) {
  if (ui->fonts) ui->fonts->draw_without_textures = on ? 1 : 0;
}

// ---- Pipelines ---------------------------------------------------------------------------------

static u64 ui__text_pipeline_make(const GpuPipelineDesc* targets, const char* name = "ui_text", u32 premultiplied = 0) {
  GpuPipelineDesc d;
  memset(&d, 0, sizeof(d));
  d.name = name;
  d.debug_label = d.name;
  d.vs_code = UI_TEXT_VS;
  d.vs_code_len = (u32)sizeof(UI_TEXT_VS);
  d.fs_code = UI_TEXT_FS;
  d.fs_code_len = (u32)sizeof(UI_TEXT_FS);
  // Sizes and slots must agree with the two uniform uploads in ui_text_draw_batch: 32 bytes in
  // slot 0, the style block in slot 1.
  d.uniform_block_count = 2;
  d.uniform_blocks[0] = {GPU_STAGE_VERTEX_FRAGMENT, 32, 0, 0, ui_name_hash("_UITextDraw")};
  d.uniform_blocks[1] = {GPU_STAGE_VERTEX_FRAGMENT, UI_TEXT_UNIFORM_BYTES, 1, 0, ui_name_hash("_UITextStyle")};
  // The order is the one in which ui_text_draw_batch fills its storage buffers: glyphs, clip
  // paths, paints.
  static const char* const buffers[3] = {"_Glyphs", "_ClipPaths", "_Paints"};
  ui_pipeline_bindings(&d, buffers);
  // Coverage adds up premultiplied: colour = incoming + existing x (1 - incoming alpha), alpha likewise.
  if (premultiplied)
    d.blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA,
               GPU_BLEND_OP_ADD};
  ui_pipeline_set_targets(&d, targets);
  return gpu_make_pipeline(&d);
}

// ui_pass_pipeline takes a function of the targets alone, and default arguments do not carry over
// to a function pointer, so this wrapper supplies them.
static u64 ui__text_pipeline_for(const GpuPipelineDesc* targets) { return ui__text_pipeline_make(targets); }

// The text pipeline for the pass being recorded.
static u64 ui__text_pipeline(UISystem* ui) { return ui_pass_pipeline(ui, &ui->fonts->text_pipelines, 0x54u, ui__text_pipeline_for); }

// Its bytes go to the shader as they are, so order and size are fixed. pad0 fills the second pair,
// which puts offset_x at byte 16.
struct UITextDrawBlock {
  f32 region_w, region_h;
  u32 first_instance, pad0;
  f32 offset_x, offset_y;
  f32 origin_x, origin_y;
};
static_assert(sizeof(UITextDrawBlock) == 32, "text draw block");

u64 ui_text_make_coverage_pipeline(const GpuPipelineDesc* targets) {
  return ui__text_pipeline_make(targets, "ui_text_coverage", 1);
}

u64 ui_text_make_layer_pipeline(void) {
  // Describes the layer the pipeline will draw into, as a pipeline must match the format, depth
  // and sample count of its pass.
  GpuPipelineDesc targets;
  memset(&targets, 0, sizeof(targets));
  targets.color_attachment_count = 1;
  targets.no_depth = 1;
  targets.sample_count = 1;
  targets.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  return ui__text_pipeline_make(&targets, "ui_text_layer");
}

bool ui_text_draw_batch(UISystem* ui, const UIDrawBatch* batch, const i32 sc[4], u64 layer_pipeline) {
  const UIGlyphDraw* draw = (const UIGlyphDraw*)batch->extra;
  if (!draw || !batch->texture || !ui->fonts) return false;
  u64 pipeline = layer_pipeline ? layer_pipeline : ui__text_pipeline(ui);
  // A pipeline that is not ready skips the batch before any GPU state is touched.
  if (!pipeline || gpu_pipeline_status(pipeline) != 1) return false;
  // The scissor arrives in the coordinates of the whole UI and is moved to the region's origin: x
  // 120 with an origin of 100 becomes 20. Its size is unchanged.
  gpu_set_scissor(sc[0] - (i32)ui->region[2], sc[1] - (i32)ui->region[3], sc[2], sc[3]);
  gpu_apply_pipeline(pipeline);
  UITextDrawBlock u = {};
  u.region_w = ui->region[0], u.region_h = ui->region[1];
  u.first_instance = draw->first;
  u.offset_x = draw->offset_x, u.offset_y = draw->offset_y;
  u.origin_x = ui->region[2], u.origin_y = ui->region[3];
  gpu_apply_uniform_data(0, &u, sizeof(u));
  gpu_apply_uniform_data(1, &draw->uniforms, sizeof(draw->uniforms));
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.storage_buffer_count = 3;
  b.storage_buffers[0] = ui_gpu_buffer(ui, UI_BUFFER_GLYPH)->handle;
  b.storage_buffers[1] = ui_gpu_buffer(ui, UI_BUFFER_CLIP_PATH)->handle;
  b.storage_buffers[2] = ui_gpu_buffer(ui, UI_BUFFER_PAINT)->handle;
  b.texture_count = 1;
  b.textures[0] = batch->texture;
  // By now scissor, pipeline and uniforms are already set, so a false from here does not mean that
  // the pass state is as before.
  if (!gpu_apply_bindings(&b)) return false;
  // Six vertices make the two triangles of a glyph's quad, with one instance per glyph. A draw
  // with first 30 and count 12 covers glyphs 30 to 41.
  gpu_draw(6, draw->count);
  return true;
}

void ui_text_release(UISystem* ui) {
  UIFontState* s = ui->fonts;
  // Textures can only be destroyed while the device exists, so this has to run before it goes
  // away.
  if (!s || !gpu_created()) return;
  ui_pass_pipeline_release(&s->text_pipelines);
  // A font can hold textures in two places, its runtime pages and its own page list, and either
  // may be absent. Handles are zeroed once destroyed, so a second call does not destroy them
  // again.
  for (u32 i = 0; i < s->font_count; i++) {
    UIFont* f = &s->fonts[i];
    if (f->runtime)
      for (u32 p = 0; p < f->runtime->page_count; p++)
        if (f->runtime->pages[p]) gpu_destroy_texture(f->runtime->pages[p]), f->runtime->pages[p] = 0;
    for (u32 p = 0; f->pages && p < f->page_count; p++)
      if (f->pages[p].texture) gpu_destroy_texture(f->pages[p].texture), f->pages[p].texture = 0;
  }
  // Textures still waiting in the retire list belong to no font page any more, so the loop above
  // would miss them.
  for (u32 i = 0; i < s->retire_count; i++)
    if (s->retire[i].texture) gpu_destroy_texture(s->retire[i].texture), s->retire[i].texture = 0;
}
