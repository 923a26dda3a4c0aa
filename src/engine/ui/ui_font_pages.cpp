// Index lookups (glyphs, kerning, line metrics) and the pages of fonts: cooked pages loaded on
// use under a memory budget with their release delayed until the GPU is done with them, and the
// per-frame flush and rasterization of OS fonts.
#include "engine/ui/ui_font_internal.h"

#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu.h"
#include "engine/ui/ui_gpu.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

// ---- Index lookups -----------------------------------------------------------------------------

template <typename T>
static const T* ui__blob_items(const BlobPtr* p, u32* count) {
  *count = p->type_size ? p->size / p->type_size : 0;
  // The offset counts from the address of the BlobPtr itself, so the pointer must be read in place
  // inside the blob; a copy on the stack would lead to a wrong address. A zero type_size gives a
  // count of 0.
  return (const T*)((const u8*)p + p->offset);
}

u32 ui_font_index_glyph_count(const UIFontBlobAsset* index) { return index->glyphs.size / (u32)sizeof(MsdfGlyph); }

const MsdfGlyph* ui_font_index_glyphs(const UIFontBlobAsset* index) {
  u32 n;
  return ui__blob_items<MsdfGlyph>(&index->glyphs, &n);
}

// Finds a glyph by binary search, so the glyph array must be sorted by code point. A null index or
// an absent code point gives null.
const MsdfGlyph* ui_font_index_glyph(const UIFontBlobAsset* index, u32 cp) {
  if (!index) return nullptr;
  u32 n;
  const MsdfGlyph* g = ui__blob_items<MsdfGlyph>(&index->glyphs, &n);
  u32 lo = 0, hi = n;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (g[mid].codepoint < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo < n && g[lo].codepoint == cp ? &g[lo] : nullptr;
}

// Looks low code points up in a per-font table, built on first use and rebuilt when the font gets
// another index. Higher code points, and a font without an index, go to the binary search.
const MsdfGlyph* ui_font_glyph_slow(UISystem* ui, UIFont* font, u32 cp) {
  const UIFontBlobAsset* index = font->index;
  if (cp >= UI_FONT_DIRECT_GLYPHS || !index) return ui_font_index_glyph(index, cp);
  u32 n;
  const MsdfGlyph* g = ui__blob_items<MsdfGlyph>(&index->glyphs, &n);
  if (font->direct_for != index) {
    if (!font->direct) font->direct = (u16*)arena_alloc(ui->fonts->names_arena, UI_FONT_DIRECT_GLYPHS * sizeof(u16), 8, 0);
    memset(font->direct, 0, UI_FONT_DIRECT_GLYPHS * sizeof(u16));
    // The array is sorted by code point: the direct range is its beginning.
    for (u32 i = 0; i < n && i < 0xffffu && g[i].codepoint < UI_FONT_DIRECT_GLYPHS; i++) font->direct[g[i].codepoint] = (u16)(i + 1);
    font->direct_for = index;
  }
  // Entries hold the glyph's position plus one, which leaves 0 for an absent glyph: the glyph at
  // position 0 is stored as 1.
  u32 at = font->direct[cp];
  return at ? &g[at - 1] : nullptr;
}

// The kerning of a glyph pair in the index's units (multiply by its kern scale for em).
static i32 ui__index_kerning_units(const UIFontBlobAsset* index, const MsdfGlyph* left, const MsdfGlyph* right) {
  u32 n;
  const MsdfGlyph* g = ui__blob_items<MsdfGlyph>(&index->glyphs, &n);
  // Both glyphs must point into this index's own array, because the exception list is keyed by
  // their positions in it.
  u32 l = (u32)(left - g), r = (u32)(right - g);
  u32 ne;
  const MsdfKernException* e = ui__blob_items<MsdfKernException>(&index->kern_exceptions, &ne);
  u32 lo = 0, hi = ne;
  // Exceptions are sorted by left, then by right position, and the pair packed into 64 bits
  // compares in that order: left 2, right 5 gives 0x0000000200000005.
  u64 key = ((u64)l << 32) | r;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    u64 k = ((u64)e[mid].left << 32) | e[mid].right;
    if (k < key) lo = mid + 1;
    else hi = mid;
  }
  // An exception wins over the class matrix even when its value is 0, so a pair can opt out of its
  // classes' kerning.
  if (lo < ne && e[lo].left == l && e[lo].right == r) return e[lo].value;
  u32 c1 = left->kern_class1, c2 = right->kern_class2;
  if (c1 == 0 || c2 == 0 || c1 >= index->kern_class1_count) return 0;
  u32 rows, entries;
  const u32* row = ui__blob_items<u32>(&index->kern_row_offset, &rows);
  const MsdfKernMatrixEntry* m = ui__blob_items<MsdfKernMatrixEntry>(&index->kern_matrix, &entries);
  // Row c1 spans the entries from row[c1] up to row[c1 + 1], so the offset after the row must
  // exist too. The end is then limited to the number of entries.
  if (c1 + 1 >= rows) return 0;
  u32 end = row[c1 + 1] < entries ? row[c1 + 1] : entries;
  for (u32 i = row[c1]; i < end; i++)
    if (m[i].column == c2) return m[i].value;
  return 0;
}

f32 ui_font_index_kerning(const UIFontBlobAsset* index, const MsdfGlyph* left, const MsdfGlyph* right) {
  return (f32)ui__index_kerning_units(index, left, right) * index->kern_scale;
}

#define UI_ASCII_FIRST 0x20u
#define UI_ASCII_COUNT 95u  // the inline ui_font_kerning reads the table with these bounds

f32 ui_font_kerning_slow(UISystem* ui, UIFont* font, const MsdfGlyph* left, const MsdfGlyph* right) {
  if (font->kerning_for != font->index) {
    Arena* a = ui->fonts->names_arena;
    if (!font->ascii_kerning) font->ascii_kerning = (i16*)arena_alloc(a, UI_ASCII_COUNT * UI_ASCII_COUNT * sizeof(i16), 16, 0);
    if (!font->pair_kerning) font->pair_kerning = (u64*)arena_alloc(a, UI_FONT_PAIR_CACHE * sizeof(u64), 16, 0);
    // Cached pairs and kerned bits belong to the previous index and are dropped. The ASCII table
    // needs no clearing, as the loops below write each of its cells.
    memset(font->pair_kerning, 0, UI_FONT_PAIR_CACHE * sizeof(u64));
    if (!font->ascii_kerned) font->ascii_kerned = (u64(*)[2])arena_alloc(a, UI_ASCII_COUNT * 2 * sizeof(u64), 16, 0);
    memset(font->ascii_kerned, 0, UI_ASCII_COUNT * 2 * sizeof(u64));
    const MsdfGlyph* glyphs[UI_ASCII_COUNT];
    for (u32 i = 0; i < UI_ASCII_COUNT; i++) glyphs[i] = ui_font_glyph(ui, font, UI_ASCII_FIRST + i);
    for (u32 i = 0; i < UI_ASCII_COUNT; i++)
      for (u32 j = 0; j < UI_ASCII_COUNT; j++) {
        i16 units = (i16)(glyphs[i] && glyphs[j] ? ui__index_kerning_units(font->index, glyphs[i], glyphs[j]) : 0);
        font->ascii_kerning[i * UI_ASCII_COUNT + j] = units;
        // Two 64-bit words cover the 95 right-hand characters: column 70 sets bit 6 of word 1.
        if (units) font->ascii_kerned[i][j >> 6] |= 1ull << (j & 63);
      }
    font->kerning_for = font->index;
  }
  // Unsigned subtraction makes code points below 0x20 wrap to huge values, so one comparison
  // rejects both ends. For A and V, l is 33 and r is 54: cell 33 * 95 + 54 = 3189.
  u32 l = left->codepoint - UI_ASCII_FIRST, r = right->codepoint - UI_ASCII_FIRST;
  if (l < UI_ASCII_COUNT && r < UI_ASCII_COUNT) return (f32)font->ascii_kerning[l * UI_ASCII_COUNT + r] * font->index->kern_scale;
  u32 key = 0;
  u64* slot = ui_font_pair_slot(font, left, right, &key);
  if (!slot) return ui_font_index_kerning(font->index, left, right);
  static_assert(UI_FONT_PAIR_CACHE == 1u << 10, "the pair cache's hash keeps 10 bits");
  i32 units;
  // A slot holds the pair's key in its high half and the units in its low half as raw bits, so a
  // negative value such as -12 (0xFFFFFFF4) comes back unchanged through the cast to i32.
  if ((u32)(*slot >> 32) == key) {
    units = (i32)(u32)*slot;
  } else {
    units = ui__index_kerning_units(font->index, left, right);
    *slot = (u64)key << 32 | (u32)units;
  }
  return (f32)units * font->index->kern_scale;
}

// Round half away from zero.
static f32 ui__round(f32 v) { return v >= 0 ? floorf(v + 0.5f) : -floorf(-v + 0.5f); }

void ui_font_index_line_metrics(const UIFontBlobAsset* index, f32 size, f32* baseline, f32* below) {
  f32 l = index->metrics[1], a = index->metrics[2], d = index->metrics[3];
  f32 gap = ui__round((l - (a - d)) * size);
  f32 up = ui__round(a * size);
  // Half of the gap goes above the text and the rest below. With size 16 and l 1.2, a 0.9, d -0.2,
  // the gap is 2 and up is 14, so the baseline is 15 and below is 2 + 14 + 3 - 15 = 4.
  f32 b = gap * 0.5f + up;
  *baseline = b;
  *below = gap + up + ui__round(-d * size) - b;
}

// ---- Cooked pages ------------------------------------------------------------------------------

static u64 ui__page_bytes(const UIFont* f) { return (u64)f->index->atlas[3] * (u64)f->index->atlas[4] * 4; }

void ui_font_pages_init(UISystem* ui, UIFont* f) {
  if (f->pages_ready || !f->index || f->runtime) return;
  u32 n = f->index->page_paths.size / (u32)sizeof(StringBlob);
  // One record exists even without page names, since page 0 is pinned below and ui_fonts_update
  // marks it wanted without looking at the count.
  if (n == 0) n = 1;
  Arena* a = ui->fonts->names_arena;
  f->pages = (UIFontPage*)arena_alloc(a, (u64)n * sizeof(UIFontPage), 16, 1);
  f->page_loads = (UIFontPageLoad*)arena_alloc(a, (u64)n * sizeof(UIFontPageLoad), 16, 1);
  f->page_count = n;
  // A pinned page is skipped by eviction, and its bytes are not counted in resident_bytes.
  f->pages[0].pinned = 1;
  f->pages_ready = 1;
}

static void ui__page_ready(const AssetReadyInfo* info) {
  UIFontPageLoad* load = (UIFontPageLoad*)info->user;
  ui_font_page_arrived(load->ui, load->slot, load->page, info->handle, info->data, info->size);
}

static void ui__page_request(UISystem* ui, UIFont* f, u32 page) {
  if (page >= f->page_count || !ui->assets) return;
  u32 names;
  const StringBlob* paths = ui__blob_items<StringBlob>(&f->index->page_paths, &names);
  if (page >= names || paths[page].len == 0) {
    f->pages[page].state = UI_FONT_PAGE_IDLE;
    return;
  }
  UIFontPageLoad* load = &f->page_loads[page];
  load->ui = ui;
  load->slot = ui_font_slot_of(ui, f);
  load->page = page;
  // Set before the load starts, so that a callback run during the call would not have its resident
  // state overwritten.
  f->pages[page].state = UI_FONT_PAGE_LOADING;
  AssetLoadDesc d = {};
  d.path = (const char*)&paths[page] + paths[page].offset;
  d.on_ready = ui__page_ready;
  d.user = load;
  f->pages[page].asset = asset_load_ex(ui->assets, &d, 1);
}

void ui_font_page_arrived(UISystem* ui, u32 slot, u32 page, u64 asset, const void* bytes, u64 length) {
  UIFont* f = ui_font_at(ui, slot);
  if (!f || !f->pages || page >= f->page_count) return;
  UIFontPage* p = &f->pages[page];
  p->asset = asset;
  // A page name carries the hash of its pixels: a page that does not match is not used (it stays
  // loading, so it is not asked for again).
  u32 names;
  const StringBlob* paths = ui__blob_items<StringBlob>(&f->index->page_paths, &names);
  const char* path = page < names ? (const char*)&paths[page] + paths[page].offset : "";
  u64 hash = page < names ? font_cache_name_hash(path, paths[page].len) : 0;
  if (hash && !font_cache_check_page(bytes, length, hash)) {
    LOG_ERROR("ui", "ui: font page % of % refused (page check); its glyphs draw as nothing", path, f->name ? f->name : "(unnamed)");
    return;
  }
  p->texture = ui_font_page_texture(bytes, length, f->name);
  p->state = UI_FONT_PAGE_RESIDENT;
  p->last_use = ui->frame;
  ui->fonts->page_loads++;
  ui->fonts->content_counter++;
  if (!p->pinned) ui->fonts->resident_bytes += ui__page_bytes(f);
}

// Queues a texture and its asset for release a fixed number of frames ahead. A full list moves to
// new arena memory of twice the size, starting at 16 entries.
static void ui__retire(UISystem* ui, u64 texture, u64 asset) {
  UIFontState* s = ui->fonts;
  if (s->retire_count == s->retire_capacity) {
    u32 grown = s->retire_capacity ? s->retire_capacity * 2 : 16;
    UIFontRetire* list = (UIFontRetire*)arena_alloc(s->retire_arena, (u64)grown * sizeof(UIFontRetire), 16, 0);
    if (s->retire_count) memcpy(list, s->retire, (u64)s->retire_count * sizeof(UIFontRetire));
    s->retire = list;
    s->retire_capacity = grown;
  }
  s->retire[s->retire_count++] = UIFontRetire{texture, asset, ui->frame + UI_FONT_RETIRE_FRAMES};
}

// Drops least recently used unpinned pages, unused in the last 3 frames, while over the budget.
static void ui__pages_evict(UISystem* ui) {
  UIFontState* s = ui->fonts;
  // Each round removes one page. When no page qualifies the function returns with the total still
  // over the budget, so pages in use can exceed it.
  while (s->resident_bytes > s->page_budget) {
    UIFont* best_font = nullptr;
    u32 best_page = 0;
    for (u32 i = 0; i < s->font_count; i++) {
      UIFont* f = &s->fonts[i];
      for (u32 p = 0; p < f->page_count && f->pages; p++) {
        const UIFontPage* pg = &f->pages[p];
        // With a window of 3 frames, a page last used in frame 10 is held through frame 13 and can
        // go from frame 14 on.
        if (pg->state != UI_FONT_PAGE_RESIDENT || pg->pinned || pg->last_use + UI_FONT_RETIRE_FRAMES >= ui->frame) continue;
        if (!best_font || pg->last_use < best_font->pages[best_page].last_use) best_font = f, best_page = p;
      }
    }
    if (!best_font) return;
    UIFontPage* pg = &best_font->pages[best_page];
    // The handles go to the retire list before they are cleared here. The idle state then lets a
    // later draw ask for the page again.
    ui__retire(ui, pg->texture, pg->asset);
    s->resident_bytes -= ui__page_bytes(best_font);
    pg->state = UI_FONT_PAGE_IDLE;
    pg->texture = 0;
    pg->asset = 0;
  }
}

// A stand-in handle for a drawable page when tests draw without textures.
static u64 ui__stand_in(const UISystem* ui, const UIFont* f, u32 page) {
  // The slot plus one in the high half keeps the handle of slot 0, page 0 from being 0, which
  // means not drawable. Slot 2, page 3 gives 0x0000000300000003.
  return ((u64)(ui__font_slot(ui->fonts, f) + 1) << 32) | page;
}

// Gives the texture to draw a page with, or 0 while it cannot be drawn. For a cooked font, asking
// also marks the page used and, if idle, wanted; ui_fonts_update then starts the load.
u64 ui_font_page_for_draw(UISystem* ui, UIFont* f, u32 page) {
  bool stand_in = ui->fonts->draw_without_textures != 0;
  if (f->runtime) {
    if (stand_in) return page < f->runtime->page_count ? ui__stand_in(ui, f, page) : 0;
    u64 t = font_runtime_page_texture(f->runtime, page);
    return t && gpu_created() && gpu_texture_is_ready(t) ? t : 0;
  }
  ui_font_pages_init(ui, f);
  if (page >= f->page_count) return 0;
  UIFontPage* p = &f->pages[page];
  p->last_use = ui->frame;
  if (p->state == UI_FONT_PAGE_IDLE) p->state = UI_FONT_PAGE_WANTED;
  if (p->state == UI_FONT_PAGE_RESIDENT && stand_in) return ui__stand_in(ui, f, page);
  if (p->state == UI_FONT_PAGE_RESIDENT && p->texture && gpu_created() && gpu_texture_is_ready(p->texture)) return p->texture;
  return 0;
}

// Unlike ui_font_page_for_draw, this changes no state and does not test whether the texture is
// ready. The key holds the slot in its high 16 bits and the page in its low 16: 0x00020003 is page
// 3 of slot 2.
u64 ui_font_key_texture(UISystem* ui, u32 key) {
  UIFont* f = ui__font_in_slot(ui->fonts, key >> 16);
  if (!f) return 0;
  u32 page = key & 0xffffu;
  if (ui->fonts->draw_without_textures) {
    if (f->runtime) return page < f->runtime->page_count ? ui__stand_in(ui, f, page) : 0;
    return f->pages && page < f->page_count && f->pages[page].state == UI_FONT_PAGE_RESIDENT ? ui__stand_in(ui, f, page) : 0;
  }
  if (f->runtime) return font_runtime_page_texture(f->runtime, page);
  return f->pages && page < f->page_count ? f->pages[page].texture : 0;
}

// Releases what is due, flushes runtime fonts, requests the pages that draws have marked wanted,
// then evicts. Eviction comes last, so what it retires waits for a later call at least.
void ui_fonts_update(UISystem* ui) {
  UIFontState* s = ui->fonts;
  if (!s) return;
  u32 kept = 0;
  for (u32 i = 0; i < s->retire_count; i++) {
    UIFontRetire* r = &s->retire[i];
    if (r->release_frame > ui->frame) {
      // Entries still waiting are packed towards the front in place; kept does not pass i, so no
      // unread entry is overwritten.
      s->retire[kept++] = *r;
      continue;
    }
    if (r->texture && gpu_created()) gpu_destroy_texture(r->texture);
    if (r->asset && ui->assets) asset_unload(ui->assets, r->asset);
  }
  s->retire_count = kept;
  for (u32 i = 0; i < s->font_count; i++) {
    UIFont* f = &s->fonts[i];
    if (f->runtime) {
      if (font_runtime_flush(f->runtime)) {
        s->runtime_flushes++;
        s->content_counter++;
      }
      continue;
    }
    if (!f->index || !ui->assets) continue;
    if (!f->pages_ready) {
      ui_font_pages_init(ui, f);
      f->pages[0].state = UI_FONT_PAGE_WANTED;
      f->pages[0].last_use = ui->frame;
    }
    for (u32 p = 0; p < f->page_count; p++)
      if (f->pages[p].state == UI_FONT_PAGE_WANTED) ui__page_request(ui, f, p);
  }
  ui__pages_evict(ui);
}

void ui_render_font_pages(UISystem* ui) {
  if (!ui || !ui->fonts) return;
  UIFontState* s = ui->fonts;
  for (u32 i = 0; i < s->font_count; i++)
    if (s->fonts[i].runtime) font_runtime_rasterize(s->fonts[i].runtime);
}

void ui_render_font_pages_serial(UISystem* ui) {
  if (!ui || !ui->fonts) return;
  UIFontState* s = ui->fonts;
  for (u32 i = 0; i < s->font_count; i++)
    if (s->fonts[i].runtime) font_runtime_rasterize_serial(s->fonts[i].runtime);
}
