// The font runtime: an index of every codepoint a font file maps, glyphs rasterized on demand in
// batches of up to 64 over all lanes, placed into 64 x 64 cells of 1024 x 1024 pages and uploaded.
#include <stdio.h>
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_font.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"

Arena* font_runtime_arena_create(void) {
  Arena* a = ARENA_CREATE(MB(64), KB(64));
  if (a) arena_set_name(a, "font: runtime");
  return a;
}

// Fills rt->face and rt->face_offset, which the metrics and kerning readers use later, so it must
// succeed before anything else is read from the font. A face without a cmap subtable or outlines
// is refused.
static bool font_runtime_check_face(UIFontRuntime* rt, u32 face_index) {
  u32 dir;
  if (!otf_face_offset(rt->bytes, rt->size, face_index, &dir)) {
    LOG_ERROR("font", "font runtime: face % of % bytes is not an sfnt font (or a table lies past the end)", face_index, rt->size);
    return false;
  }
  if (!otf_face_init(&rt->face, rt->bytes, rt->size, face_index, &rt->allocator) || rt->face.subtable_count == 0 ||
      rt->face.outline_format == OTF_OUTLINE_NONE) {
    LOG_ERROR("font", "font runtime: face % has no usable head/hhea/maxp, cmap or outlines (glyf, CFF, CFF2)", face_index);
    return false;
  }
  rt->face_offset = dir;
  return true;
}

// Glyph 0 is the font's missing glyph, so a codepoint that maps to it counts as not covered.
static bool font_runtime_has_glyph(void* user, u32 cp) { return otf_glyph_index((const OtfFace*)user, cp) != 0; }

static void* font_runtime_alloc(UIFontRuntime* rt, u64 size) { return rt->allocator.alloc(rt->allocator.ctx, size, 16, 1); }

// The page arrays for `page_count` pages.
static void font_runtime_alloc_pages(UIFontRuntime* rt, u32 page_count) {
  // At least one page is kept, so the arrays are not empty even for a count of 0.
  rt->page_count = page_count ? page_count : 1;
  rt->pages = (u64*)font_runtime_alloc(rt, 8ull * rt->page_count);
  rt->page_copies = (u8**)font_runtime_alloc(rt, sizeof(u8*) * rt->page_count);
  rt->page_dirty = (i32*)font_runtime_alloc(rt, 4ull * rt->page_count);
  rt->page_name = (char(*)[64])font_runtime_alloc(rt, 64ull * rt->page_count);
  rt->page_disk_name = (char(*)[64])font_runtime_alloc(rt, 64ull * rt->page_count);
}

// A 4 MiB page copy from the OS (zeroed).
u8* font_runtime_copy_page(void) {
  // The copy does not come from the arena, so that font_runtime_flush can give back a full page's
  // memory while the runtime lives on.
  u8* p = (u8*)os_mem_alloc(FONT_PAGE_BYTES);
  QX_ASSERTF(p, "font runtime: no memory for a % page copy", fmt_bytes(FONT_PAGE_BYTES));
  return p;
}

// Overwrites the line height, ascender and descender of an index loaded from the cache with values
// from the font file, in the order the index descriptor uses. With 1000 units per em, ascender
// 800, descender -200 and line gap 100 they are 1.1, 0.8 and -0.2.
static void font_runtime_set_metrics(UIFontRuntime* rt, u8* index) {
  FontMetrics m = otf_line_metrics(rt->bytes, rt->size, rt->face_offset);
  f64 u = rt->face.units_per_em ? (f64)rt->face.units_per_em : 1.0;
  f32 metrics[3] = {(f32)((m.line_gap + m.ascender - m.descender) / u), (f32)(m.ascender / u), (f32)(m.descender / u)};
  memcpy(index + 76 + 4, metrics, sizeof(metrics));
}

UIFontRuntime* font_runtime_create_bytes(const u8* bytes, u32 size, u32 face_index, Arena* arena, const char* cache_folder,
                                         u64 hash, const FontTextureApi* textures) {
  u64 start = os_time_ns();
  // The runtime takes over the arena, including one the caller passed in: it is destroyed on
  // failure below and in font_runtime_destroy.
  if (!arena) arena = font_runtime_arena_create();
  Allocator alloc;
  arena_allocator(&alloc, arena);
  UIFontRuntime* rt = (UIFontRuntime*)alloc.alloc(alloc.ctx, sizeof(UIFontRuntime), 64, 1);
  rt->arena = arena;
  rt->allocator = alloc;
  // Only the pointer is kept, so the font bytes must outlive the runtime.
  rt->bytes = bytes;
  rt->size = size;
  if (textures) rt->textures = *textures;
  if (!font_runtime_check_face(rt, face_index)) {
    arena_destroy(arena);
    return nullptr;
  }
  // The provider points into rt itself, so the runtime must not be moved or copied.
  rt->provider = FontProvider{font_glyph_shape, font_file_glyph_index, font_file_advance, &rt->face};
  // Metrics.
  u32 upem = rt->face.units_per_em;
  FontMetrics m = otf_line_metrics(rt->bytes, rt->size, rt->face_offset);
  f64 u = upem ? (f64)upem : 1.0;
  rt->geometry_scale = 1.0 / u;
  // The queue and the batch are allocated before the cache is tried, because a cache hit returns
  // early and skips the rest of this function.
  rt->pending = (u32*)font_runtime_alloc(rt, 4ull * FONT_RUNTIME_MAX_PENDING);
  rt->batch = (UIFontRuntimeSlot*)font_runtime_alloc(rt, sizeof(UIFontRuntimeSlot) * FONT_RUNTIME_BATCH);
  if (cache_folder && cache_folder[0]) {
    os_make_dir_all(cache_folder);
    snprintf(rt->cache_folder, sizeof(rt->cache_folder), "%s", cache_folder);
    // The hash alone names the cache entry, so the caller must give different fonts different
    // hashes; 42 gives "font_42".
    snprintf(rt->index_name, sizeof(rt->index_name), "font_%llu", (unsigned long long)hash);
    rt->cache_enabled = 1;
    if (font_cache_load(rt)) {
      font_runtime_set_metrics(rt, rt->index);
      return rt;
    }
  }
  // Codepoints (scratch), the missing glyph last when there is room.
  Arena* scratch = ARENA_CREATE(GB(4), 0);
  Allocator sa;
  arena_allocator(&sa, scratch);
  u32* codes = (u32*)sa.alloc(sa.ctx, 4ull * OTF_MAX_CODEPOINTS, 16, 0);
  u32 count = otf_cmap_codepoints(rt->face.cmap, font_runtime_has_glyph, &rt->face, codes, OTF_MAX_CODEPOINTS);
  if (count < OTF_MAX_CODEPOINTS) codes[count++] = MSDF_NOTDEF_CODEPOINT;
  rt->glyph_count = count;
  rt->states = (u8*)font_runtime_alloc(rt, count);
  u32* slot_glyphs = (u32*)sa.alloc(sa.ctx, 4ull * count, 16, 0);
  for (u32 i = 0; i < count; i++) slot_glyphs[i] = codes[i] == MSDF_NOTDEF_CODEPOINT ? 0 : otf_glyph_index(&rt->face, codes[i]);
  FontKerning k = otf_kern_tables_build(rt->bytes, rt->size, rt->face_offset, slot_glyphs, count, &sa);
  MsdfGlyph* records = (MsdfGlyph*)sa.alloc(sa.ctx, sizeof(MsdfGlyph) * (u64)count, 16, 1);
  for (u32 i = 0; i < count; i++) {
    records[i].codepoint = codes[i];
    records[i].advance = (f32)(rt->provider.advance(rt->provider.user, (i32)slot_glyphs[i]) * rt->geometry_scale);
    records[i].kern_class1 = k.slot_class1[i];
    records[i].kern_class2 = k.slot_class2[i];
  }
  FontIndexDesc d = {records, count, (f32)((m.line_gap + m.ascender - m.descender) / u), (f32)(m.ascender / u),
                     (f32)(m.descender / u), (f32)rt->geometry_scale, &k, nullptr, 0};
  u64 index_size;
  // The index is allocated from the runtime's allocator because it outlives this function; codes,
  // records and kerning live in the scratch arena, destroyed at the end.
  u8* index = (u8*)font_cache_build_index(&d, scratch, &rt->allocator, &index_size);
  // An index in memory carries layout hash 0 until it is written.
  memset(index + 32, 0, 4);
  rt->index = index;
  rt->index_size = index_size;
  i32 off;
  memcpy(&off, index + 100, 4);
  // The offset at byte 100 counts from its own position: 24 would put the records at byte 124.
  // rt->glyphs thus points into the index, and what font_runtime_flush writes there shows up in
  // font_runtime_glyph_map and in the saved file.
  rt->glyphs = (MsdfGlyph*)(index + 100 + off);
  // Rounds up, with room for every glyph to take a cell: 300 glyphs at 256 cells a page need 2
  // pages.
  font_runtime_alloc_pages(rt, (count + FONT_PAGE_CELLS - 1) / FONT_PAGE_CELLS);
  LOG_INFO("font", "font runtime: % glyphs, % kern classes, % matrix, % exceptions (create % ms)", count, k.class1_count,
           k.matrix_count, k.exception_count, os_elapsed_ns(os_time_ns(), start) / 1000000);
  arena_destroy(scratch);
  return rt;
}

UIFontRuntime* font_runtime_create_os(OsFont* font, Arena* arena, const char* cache_folder, u64 hash,
                                      const FontTextureApi* textures) {
  // Every OS font is file bytes here; the outline-only kind is the OS layer's assertion.
  u32 size = 0, face_index = 0;
  // The runtime reads these bytes for as long as it lives, so it keeps the OS font and releases it
  // in font_runtime_destroy. On failure the font is released here, so the caller gives it up
  // either way.
  const u8* bytes = os_font_bytes(font, &size, &face_index);
  UIFontRuntime* rt = font_runtime_create_bytes(bytes, size, face_index, arena, cache_folder, hash, textures);
  if (!rt) {
    os_font_release(font);
    return nullptr;
  }
  rt->os_font = font;
  return rt;
}

// Here g is a position in the index, not a glyph number of the font. Only an idle glyph is queued,
// so repeated requests are harmless. With the queue full the glyph stays idle and can be asked for
// again later.
void font_runtime_request_glyph(UIFontRuntime* rt, u32 g) {
  if (g >= rt->glyph_count || rt->states[g] != FONT_GLYPH_IDLE || rt->pending_count >= FONT_RUNTIME_MAX_PENDING) return;
  rt->states[g] = FONT_GLYPH_PENDING;
  rt->pending[rt->pending_count++] = g;
}

// Moves the oldest requests into the batch: of 100 pending, 64 are taken and 36 move to the front.
// batch_size holds until the flush, while batch_taken is what this call added, so a batch still
// waiting is not rasterized twice.
static void font_runtime_take_batch(UIFontRuntime* rt) {
  rt->batch_taken = 0;
  if (rt->batch_size) return;  // the previous batch awaits its flush
  u32 n = rt->pending_count < FONT_RUNTIME_BATCH ? rt->pending_count : FONT_RUNTIME_BATCH;
  for (u32 i = 0; i < n; i++) rt->batch[i].glyph = rt->pending[i];
  memmove(rt->pending, rt->pending + n, 4ull * (rt->pending_count - n));
  rt->pending_count -= n;
  rt->batch_size = n;
  rt->batch_taken = n;
}

static void font_runtime_rasterize_glyph(UIFontRuntime* rt, UIFontRuntimeSlot* slot) {
  // The bitmap and outline live in this thread's scratch memory and vanish at the end of the
  // scope.
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator a;
  arena_allocator(&a, temp);
  MsdfGlyphGeometry g;
  memset(&g, 0, sizeof(g));
  u32 cp = rt->glyphs[slot->glyph].codepoint;
  u8* bm = nullptr;
  bool ok = msdf_glyph_generate(&rt->provider, cp, rt->geometry_scale, &g, &bm, &a);
  slot->geometry = g;
  // The shape points into that scratch memory, so it is cleared before the slot outlives it; the
  // bitmap is copied for the same reason.
  slot->geometry.shape = FontShape{};
  slot->has_bitmap = ok && bm && g.box_width > 0 && g.box_height > 0;
  if (slot->has_bitmap) memcpy(slot->bitmap, bm, 4ull * (u32)g.box_width * (u32)g.box_height);
  if (!ok) LOG_ERROR("font", "font runtime: glyph U+% does not fit % px cell", fmt_hex(cp), MSDF_CELL);
  temp_scope_end(&scope);
}

// Every lane of the group must call this, or the syncs would wait for a missing lane. Lane 0 alone
// changes the queue, and each lane then writes only the slots in its own range.
void font_runtime_rasterize(UIFontRuntime* rt) {
  ThreadContext* ctx = tctx_get();
  QX_ASSERTF(ctx, "font_runtime_rasterize: called outside a lane");
  if (ctx->group_lane == 0) font_runtime_take_batch(rt);
  // After this point all lanes read the same batch_taken, so on an empty batch they all return
  // together and none waits at the second sync.
  lane_sync(ctx);
  u32 n = rt->batch_taken;
  if (n == 0) return;
  u64 range = lane_split_range(ctx->group_lane, ctx->group_lanes, n);
  for (u32 i = lane_range_begin(range); i < lane_range_end(range); i++) font_runtime_rasterize_glyph(rt, &rt->batch[i]);
  // The batch may be marked ready only when every lane has finished its slots.
  lane_sync(ctx);
  if (ctx->group_lane == 0) rt->batch_ready = 1;
}

// The same work on the calling thread alone, with no lane context needed.
void font_runtime_rasterize_serial(UIFontRuntime* rt) {
  font_runtime_take_batch(rt);
  for (u32 i = 0; i < rt->batch_taken; i++) font_runtime_rasterize_glyph(rt, &rt->batch[i]);
  if (rt->batch_taken) rt->batch_ready = 1;
}

// Places a finished batch: gives each bitmap a cell, uploads it, keeps a copy for the cache and
// fills in the glyph record. Returns the number of glyphs placed, or 0 when no batch is ready.
u32 font_runtime_flush(UIFontRuntime* rt) {
  if (!rt->batch_ready) return 0;
  u8 cell[MSDF_CELL * MSDF_CELL * 4];
  u32 placed = 0;
  for (u32 i = 0; i < rt->batch_size; i++) {
    UIFontRuntimeSlot* s = &rt->batch[i];
    MsdfGlyph* rec = &rt->glyphs[s->glyph];
    rt->states[s->glyph] = FONT_GLYPH_DONE;
    // A glyph without a bitmap uses no cell. Its state is already done, so it is not requested
    // again.
    if (!s->has_bitmap) {
      rec->resident = 0;
      continue;
    }
    u32 n = rt->next_cell++;
    u32 p = n / FONT_PAGE_CELLS;
    if (p >= rt->page_count) {
      LOG_ERROR("font", "font runtime: page capacity exhausted");
      break;
    }
    if (!rt->pages[p] && rt->textures.make) rt->pages[p] = rt->textures.make(rt->textures.user, FONT_PAGE_SIDE, FONT_PAGE_SIDE);
    // Cells fill each row from x = 0 and start with the row of highest y. Cell 300 is on page 1 at
    // column 12 and row 2, so x = 768 and y = 832.
    u32 x = (n % 16) * MSDF_CELL, y = (15 - (n % FONT_PAGE_CELLS) / 16) * MSDF_CELL;
    // The whole cell is uploaded, so what the glyph box does not cover must be zero and not left
    // over from the glyph before.
    memset(cell, 0, sizeof(cell));
    u32 w = (u32)s->geometry.box_width, h = (u32)s->geometry.box_height;
    for (u32 r = 0; r < h; r++) memcpy(cell + r * MSDF_CELL * 4, s->bitmap + (u64)r * w * 4, 4ull * w);
    if (rt->pages[p] && rt->textures.update) rt->textures.update(rt->textures.user, rt->pages[p], x, y, MSDF_CELL, MSDF_CELL, cell);
    if (rt->cache_enabled) {
      if (!rt->page_copies[p]) rt->page_copies[p] = font_runtime_copy_page();
      for (u32 r = 0; r < MSDF_CELL; r++)
        memcpy(rt->page_copies[p] + (u64)(y + r) * FONT_PAGE_SIDE * 4 + x * 4, cell + r * MSDF_CELL * 4, MSDF_CELL * 4);
      rt->page_dirty[p] = 1;
      rt->dirty = 1;
    }
    s->geometry.box_x = (i32)x;
    s->geometry.box_y = (i32)y;
    const MsdfGlyphGeometry& g = s->geometry;
    f64 k = g.box_scale, mg = g.margin, sc = rt->geometry_scale;
    rec->page = p;
    // Plane bounds undo the bitmap's scale and shift, then go to em units; atlas bounds are in
    // page pixels. Both are inset by the margin and half a pixel, so they cover the same area.
    // With w = 40, margin 4 and x = 768 the atlas runs from 772.5 to 803.5, which is 31 pixels,
    // and the plane is 31 / k font units wide.
    rec->plane[0] = (f32)(((mg + 0.5) / k - g.translate_x) * sc);
    rec->plane[1] = (f32)(((mg + 0.5) / k - g.translate_y) * sc);
    rec->plane[2] = (f32)(((w - mg - 0.5) / k - g.translate_x) * sc);
    rec->plane[3] = (f32)(((h - mg - 0.5) / k - g.translate_y) * sc);
    rec->atlas[0] = (f32)(x + mg + 0.5);
    rec->atlas[1] = (f32)(y + mg + 0.5);
    rec->atlas[2] = (f32)(x - mg + w - 0.5);
    rec->atlas[3] = (f32)(y - mg + h - 0.5);
    rec->resident = 1;
    placed++;
    // A full page is written at once and its copy freed.
    if (rt->cache_enabled && n % FONT_PAGE_CELLS == FONT_PAGE_CELLS - 1 && font_cache_write_page(rt, p)) {
      // The copy is freed only after a successful write; otherwise it stays for font_runtime_save
      // to try again.
      os_mem_free(rt->page_copies[p], FONT_PAGE_BYTES);
      rt->page_copies[p] = nullptr;
    }
  }
  rt->batch_size = 0;
  rt->batch_ready = 0;
  if (rt->cache_enabled && rt->dirty) {
    if (placed) {
      rt->idle_flushes = 0;
    } else if (++rt->idle_flushes >= 60) {
      font_runtime_save(rt);
    }
  }
  return placed;
}

// Writes the changed pages first and the index last, so that the index is not written while a page
// it refers to failed. After a failure dirty stays set, and a later save starts over.
void font_runtime_save(UIFontRuntime* rt) {
  rt->idle_flushes = 0;
  if (!rt->cache_enabled || !rt->dirty) return;
  for (u32 p = 0; p < rt->page_count; p++)
    if (rt->page_dirty[p] && rt->page_copies[p] && !font_cache_write_page(rt, p)) return;
  if (font_cache_write_index(rt)) rt->dirty = 0;
}

// Returns 0 both for a page out of range and for one that has no texture yet.
u64 font_runtime_page_texture(const UIFontRuntime* rt, u32 page) { return page < rt->page_count ? rt->pages[page] : 0; }

// This is the live index, not a copy: flushes change it, and it is gone once the runtime is
// destroyed.
const void* font_runtime_glyph_map(const UIFontRuntime* rt) { return rt->index; }

void font_runtime_destroy(UIFontRuntime* rt) {
  if (!rt) return;
  // Saving comes first, as it needs the page copies and the index. The arena goes last because rt
  // itself lives in it.
  font_runtime_save(rt);
  for (u32 p = 0; p < rt->page_count; p++) {
    if (rt->pages[p] && rt->textures.destroy) rt->textures.destroy(rt->textures.user, rt->pages[p]);
    if (rt->page_copies[p]) os_mem_free(rt->page_copies[p], FONT_PAGE_BYTES);
  }
  os_font_release(rt->os_font);
  arena_destroy(rt->arena);
}
