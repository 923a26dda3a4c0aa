// The font cache on disk: loading a runtime's index and pages after checking them field by field,
// writing pages and the index atomically, and discarding a cache that does not pass.
#include <stdio.h>
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/formats/formats_blob.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"

// Moves the font cache between disk and a runtime. Loading checks the index, its glyph cells and
// each named page, and fills the runtime only after all of that has passed; a failed check deletes
// the cached files. Saving writes pages first, under names containing their hash, and then the
// index that refers to them. For each page the runtime keeps the name last written and the name
// the index on disk uses, so that a save never deletes a file that index still needs. Page names
// already end in ".qxa", while the index name gets it as the suffix.
void font_cache_file_path(const UIFontRuntime* rt, const char* name, const char* suffix, char* out, u32 capacity) {
  snprintf(out, capacity, "%s/%s%s", rt->cache_folder, name, suffix);
}

// field is the byte position of a BlobPtr within UIFontBlobAsset, so the numbers passed by the
// callers must follow that struct's layout. There are no bounds checks and const is cast away; the
// index must have been checked or built by this program.
template <typename T>
static T* font_index_array(const u8* index, u32 field, u32* count) {
  const BlobPtr* p = (const BlobPtr*)(index + field);
  *count = p->type_size ? p->size / p->type_size : 0;
  return (T*)((u8*)p + p->offset);
}

// names may be null, and null or empty entries are skipped. The folder scan at the end also
// catches page files that no index mentions, such as those left when an index could not be
// written.
void font_cache_discard(UIFontRuntime* rt, const char* const* names, u32 count) {
  char path[768];
  for (u32 i = 0; names && i < count; i++) {
    if (!names[i] || !names[i][0]) continue;
    font_cache_file_path(rt, names[i], "", path, sizeof(path));
    os_delete_file(path);
  }
  font_cache_file_path(rt, rt->index_name, ".qxa", path, sizeof(path));
  os_delete_file(path);
  // Every file of the folder named after this index.
  Arena* scratch = ARENA_CREATE(MB(64), 0);
  Allocator a;
  arena_allocator(&a, scratch);
  PathList list = os_list_files(rt->cache_folder, nullptr, &a);
  char prefix[80];
  // The dot belongs to the prefix so that discarding "ui" leaves "ui2.qxa" alone.
  snprintf(prefix, sizeof(prefix), "%s.", rt->index_name);
  u32 plen = (u32)strlen(prefix);
  for (u32 i = 0; i < list.count; i++) {
    const char* full = list.items[i];
    const char* slash = strrchr(full, '/');
    const char* file = slash ? slash + 1 : full;
    if (strncmp(file, prefix, plen) == 0) os_delete_file(full);
  }
  arena_destroy(scratch);
}

bool font_cache_load(UIFontRuntime* rt) {
  char path[768];
  font_cache_file_path(rt, rt->index_name, ".qxa", path, sizeof(path));
  // The index and all page files read below stay in this arena until the load ends, so it has to
  // hold them all at once.
  Arena* scratch = ARENA_CREATE(GB(1), 0);
  Allocator sa;
  arena_allocator(&sa, scratch);
  ByteBuffer file = os_read_file(path, &sa);
  // A missing or unreadable index is not treated as a damaged cache: nothing is discarded or
  // logged here.
  if (!file.ok) {
    arena_destroy(scratch);
    return false;
  }
  const u8* index = file.data;
  const char* reason = font_cache_check_index(index, file.size, rt->index_name);
  // Remembered separately because reason may be set later by the glyph or page checks. The name
  // offsets can be followed only if the index check itself passed.
  bool names_usable = reason == nullptr;
  u32 glyph_count = 0, page_count = 0, used = 0;
  const MsdfGlyph* glyphs = nullptr;
  const StringBlob* names = nullptr;
  u8* claimed = nullptr;
  u64* textures = nullptr;
  u8** copies = nullptr;
  if (!reason) {
    glyphs = font_index_array<const MsdfGlyph>(index, 100, &glyph_count);
    names = font_index_array<const StringBlob>(index, 172, &page_count);
    claimed = (u8*)sa.alloc(sa.ctx, (u64)page_count * FONT_PAGE_CELLS, 16, 1);
    for (u32 i = 0; i < glyph_count && !reason; i++) {
      const MsdfGlyph& g = glyphs[i];
      // Codepoints must rise strictly, so a repeated one is refused as well.
      if (i && g.codepoint <= glyphs[i - 1].codepoint) {
        reason = "glyph order";
        break;
      }
      if (!g.resident) continue;
      // A resident glyph needs a page that has a file. The comparisons are phrased so that a NaN
      // coordinate fails them.
      bool ok = g.page < page_count && g.atlas[0] >= 0 && g.atlas[1] >= 0 && g.atlas[2] <= (f32)FONT_PAGE_SIDE &&
                g.atlas[3] <= (f32)FONT_PAGE_SIDE && names[g.page].len != 0;
      if (ok) {
        u32 c = (u32)g.atlas[0] / MSDF_CELL, r = (u32)g.atlas[1] / MSDF_CELL;
        // The box may not leave the cell its low corner lies in, apart from half a pixel of
        // tolerance. With 64-pixel cells, a box starting at x = 130 is in column 2 and may end at
        // 192.5 at most.
        ok = (c + 1) * MSDF_CELL >= g.atlas[2] - 0.5f && (r + 1) * MSDF_CELL >= g.atlas[3] - 0.5f && c < 16 && r < 16;
        if (ok) {
          // Cells are numbered from the row with the highest y downwards: column 2 and r = 14 on
          // page 0 give (15 - 14) * 16 + 2 = 18. A cell claimed twice fails.
          u32 cell = g.page * FONT_PAGE_CELLS + (15 - r) * 16 + c;
          ok = !claimed[cell];
          claimed[cell] = 1;
          used++;
        }
      }
      if (!ok) reason = "glyph cell";
    }
    // The cells in use are distinct, so if the first `used` of them are all claimed, no others
    // are. The load depends on this when it sets next_cell to used.
    if (!reason)
      for (u32 c = 0; c < used; c++)
        if (!claimed[c]) {
          reason = "cell gap";
          break;
        }
  }
  if (!reason) {
    textures = (u64*)sa.alloc(sa.ctx, 8ull * page_count, 16, 1);
    copies = (u8**)sa.alloc(sa.ctx, sizeof(u8*) * page_count, 16, 1);
    for (u32 p = 0; p < page_count && !reason; p++) {
      if (names[p].len == 0) continue;
      const char* name = (const char*)&names[p] + names[p].offset;
      char page_path[768];
      font_cache_file_path(rt, name, "", page_path, sizeof(page_path));
      ByteBuffer page = os_read_file(page_path, &sa);
      // The expected hash comes from the file's own name, so a page whose pixels do not match its
      // name is refused.
      const u8* pixels = page.ok ? font_cache_check_page(page.data, page.size, font_cache_name_hash(name, names[p].len)) : nullptr;
      if (!pixels) {
        reason = "page file";
        break;
      }
      if (rt->textures.make) {
        textures[p] = rt->textures.make(rt->textures.user, FONT_PAGE_SIDE, FONT_PAGE_SIDE);
        if (textures[p] && rt->textures.update)
          rt->textures.update(rt->textures.user, textures[p], 0, 0, FONT_PAGE_SIDE, FONT_PAGE_SIDE, pixels);
      }
      // A partly filled page gets a copy in memory, as later glyphs still go into it and
      // font_cache_write_page writes from that copy. With 256 cells a page, 300 used cells copy
      // page 1, while 512 leave no partial page and copy nothing.
      if (used % FONT_PAGE_CELLS != 0 && p == used / FONT_PAGE_CELLS) {
        copies[p] = font_runtime_copy_page();
        memcpy(copies[p], pixels, FONT_PAGE_BYTES);
      }
    }
  }
  // textures and copies are still null if the failure came before the page loop. Otherwise their
  // unset entries are 0, so only what was really created is released.
  if (reason) {
    for (u32 p = 0; textures && p < page_count; p++)
      if (textures[p] && rt->textures.destroy) rt->textures.destroy(rt->textures.user, textures[p]);
    for (u32 p = 0; copies && p < page_count; p++)
      if (copies[p]) os_mem_free(copies[p], FONT_PAGE_BYTES);
    LOG_WARN("font", "font cache: discarding % (%), rebuilding", path, reason);
    const char** list = nullptr;
    if (names_usable) {
      if (!names) names = font_index_array<const StringBlob>(index, 172, &page_count);
      list = (const char**)sa.alloc(sa.ctx, sizeof(char*) * (page_count ? page_count : 1), 16, 1);
      for (u32 p = 0; p < page_count; p++) list[p] = (const char*)&names[p] + names[p].offset;
    }
    // The listed names point into the index held by scratch, so the discard has to come before the
    // arena is destroyed.
    font_cache_discard(rt, list, list ? page_count : 0);
    arena_destroy(scratch);
    return false;
  }
  // Offsets inside the blob are relative to the field that holds them, so a plain copy stays
  // valid. rt->glyphs then points into this copy.
  rt->index = (u8*)rt->allocator.alloc(rt->allocator.ctx, file.size, 64, 0);
  memcpy(rt->index, index, file.size);
  rt->index_size = file.size;
  rt->glyphs = font_index_array<MsdfGlyph>(rt->index, 100, &rt->glyph_count);
  rt->states = (u8*)rt->allocator.alloc(rt->allocator.ctx, rt->glyph_count ? rt->glyph_count : 1, 16, 1);
  for (u32 i = 0; i < rt->glyph_count; i++) rt->states[i] = rt->glyphs[i].resident ? FONT_GLYPH_DONE : FONT_GLYPH_IDLE;
  rt->next_cell = used;
  // This count covers all glyphs of the index, including those not yet resident, so the per-page
  // arrays below need not grow when more become resident.
  rt->page_count = page_count;
  rt->pages = (u64*)rt->allocator.alloc(rt->allocator.ctx, 8ull * page_count, 16, 1);
  rt->page_copies = (u8**)rt->allocator.alloc(rt->allocator.ctx, sizeof(u8*) * page_count, 16, 1);
  rt->page_dirty = (i32*)rt->allocator.alloc(rt->allocator.ctx, 4ull * page_count, 16, 1);
  rt->page_name = (char(*)[64])rt->allocator.alloc(rt->allocator.ctx, 64ull * page_count, 16, 1);
  rt->page_disk_name = (char(*)[64])rt->allocator.alloc(rt->allocator.ctx, 64ull * page_count, 16, 1);
  u32 named = 0;
  for (u32 p = 0; p < page_count; p++) {
    rt->pages[p] = textures[p];
    rt->page_copies[p] = copies[p];
    // Only the characters are copied; the terminator comes from the zeroed buffer. This needs
    // FONT_CACHE_NAME_MAX to stay below 64.
    memcpy(rt->page_name[p], (const char*)&names[p] + names[p].offset, names[p].len);
    memcpy(rt->page_disk_name[p], rt->page_name[p], 64);
    named += names[p].len != 0;
  }
  LOG_INFO("font", "font runtime: loaded cache (% glyphs, % resident, % pages)", rt->glyph_count, used, named);
  arena_destroy(scratch);
  return true;
}

// The page must have its copy in page_copies. On failure the name and the dirty mark stay as they
// were, so the page can be written again later.
bool font_cache_write_page(UIFontRuntime* rt, u32 page) {
  Arena* scratch = ARENA_CREATE(MB(64), 0);
  Allocator sa;
  arena_allocator(&sa, scratch);
  u64 size;
  void* blob = font_cache_build_page(rt->page_copies[page], page, scratch, &sa, &size);
  char name[64], path[768];
  font_cache_page_name(name, sizeof(name), rt->index_name, page, font_cache_page_hash(rt->page_copies[page]));
  font_cache_file_path(rt, name, "", path, sizeof(path));
  bool ok = os_write_file_atomic(path, blob, size, 0) == OS_ATOMIC_WRITTEN;
  arena_destroy(scratch);
  if (!ok) {
    LOG_WARN("font", "font cache: could not write % (kept in memory, retried at the next flush)", path);
    return false;
  }
  char* current = rt->page_name[page];
  // If the index on disk names file A and the page is written as B and then as C, B is deleted
  // here, but A stays until an index naming C has been written.
  if (current[0] && strcmp(current, name) != 0 && strcmp(current, rt->page_disk_name[page]) != 0) {
    char old[768];
    font_cache_file_path(rt, current, "", old, sizeof(old));
    os_delete_file(old);
  }
  snprintf(current, 64, "%s", name);
  rt->page_dirty[page] = 0;
  return true;
}

// Kerning and metrics are taken from the index in memory, glyphs and page names from the runtime's
// current state. Dirty pages should be written before this call, since the index records whatever
// names the runtime holds at that moment.
bool font_cache_write_index(UIFontRuntime* rt) {
  Arena* scratch = ARENA_CREATE(GB(1), 0);
  Allocator sa;
  arena_allocator(&sa, scratch);
  const u8* idx = rt->index;
  FontKerning k = {};
  memcpy(&k.class1_count, idx + 120, 2);
  memcpy(&k.class2_count, idx + 122, 2);
  u32 rows;
  // The row count is not passed on, because the builder derives it from class1_count.
  k.row_offset = font_index_array<u32>(idx, 124, &rows);
  k.matrix = font_index_array<MsdfKernMatrixEntry>(idx, 140, &k.matrix_count);
  k.exceptions = font_index_array<MsdfKernException>(idx, 156, &k.exception_count);
  const char** names = (const char**)sa.alloc(sa.ctx, sizeof(char*) * rt->page_count, 16, 1);
  for (u32 p = 0; p < rt->page_count; p++) names[p] = rt->page_name[p];
  f32 metrics[6], scale;
  memcpy(metrics, idx + 76, sizeof(metrics));
  memcpy(&scale, idx + 116, 4);
  FontIndexDesc d = {rt->glyphs, rt->glyph_count, metrics[1], metrics[2], metrics[3], scale, &k, names, rt->page_count};
  u64 size;
  void* blob = font_cache_build_index(&d, scratch, &sa, &size);
  char path[768];
  font_cache_file_path(rt, rt->index_name, ".qxa", path, sizeof(path));
  bool ok = os_write_file_atomic(path, blob, size, 0) == OS_ATOMIC_WRITTEN;
  arena_destroy(scratch);
  if (!ok) {
    LOG_WARN("font", "font cache: could not write % (retried at the next flush)", path);
    return false;
  }
  // Old page files go only after the new index is in place. Deleting them earlier would leave the
  // index on disk naming missing files if the write failed.
  for (u32 p = 0; p < rt->page_count; p++) {
    if (rt->page_disk_name[p][0] && strcmp(rt->page_disk_name[p], rt->page_name[p]) != 0) {
      char old[768];
      font_cache_file_path(rt, rt->page_disk_name[p], "", old, sizeof(old));
      os_delete_file(old);
    }
    memcpy(rt->page_disk_name[p], rt->page_name[p], 64);
  }
  return true;
}
