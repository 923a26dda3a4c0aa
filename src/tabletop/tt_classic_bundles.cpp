// The classic bundles on disk: one `.ttgame` package per game (manifest, table document, pictures),
// written once when missing.
#include "tabletop/tt_classic.h"

#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"

#include <string.h>

namespace {

const char kChannel[] = "tabletop";

}  // namespace

void tt_classic_manifest(StringBuilder* sb, const char* id, const char* title) {
  sb_append_cstr(sb, "{\"id\":\"classic.");
  sb_append_cstr(sb, id);
  sb_append_cstr(sb, "\",\"name\":");
  tt_json_write_string(sb, title);
  sb_append_cstr(sb,
                 ",\"version\":\"1.0.0\",\"author\":\"Quennith Classics\",\"players\":[2,2],\"tags\":[\"classic\"],"
                 "\"minEngineVersion\":\"0.7\"}");
}

bool tt_classic_make_table(const char* folder, const TtClassicTable* table, Allocator* allocator) {
  StringBuilder manifest;
  sb_create(&manifest, 512, allocator);
  tt_classic_manifest(&manifest, table->id, table->title);
  TtPackageEntry entries[2 + TT_CLASSIC_MAX_ASSETS];
  u32 n = 0;
  entries[n++] = TtPackageEntry{"manifest.json", 0, nullptr, sb_data(&manifest), (u32)sb_len(&manifest)};
  entries[n++] = TtPackageEntry{"table.json", 0, nullptr, table->document, table->document_length};
  // Each picture's recorded digest is its whole SHA-256, whose first 60 digits are its key.
  for (u32 i = 0; i < table->asset_count && i < TT_CLASSIC_MAX_ASSETS; ++i)
    entries[n++] = TtPackageEntry{table->assets[i].path, 0, nullptr, table->assets[i].data, table->assets[i].size};
  u32 size = 0;
  u8* bytes = tt_package_write("TTGAME01", entries, n, allocator, &size);
  if (!bytes) return false;
  char path[600];
  format_textf(path, sizeof(path), "%/%.ttgame", folder, table->id);
  os_make_dir_all(folder);
  // One rename puts the whole file in place: a crash or a full disk part-way leaves no bundle under
  // this name (and the next start writes it again) rather than a truncated one kept for good.
  if (os_write_file_atomic(path, bytes, size, OS_ATOMIC_FLUSH) != OS_ATOMIC_WRITTEN) return false;
  LOG_INFO(kChannel, "classics: generated % (% KB)", path, (size + 1023) / 1024);
  return true;
}

bool tt_classic_write_if_missing(const char* folder, u32 index) {
  if (index >= TT_CLASSIC_COUNT) return false;
  char path[600];
  format_textf(path, sizeof(path), "%/%.ttgame", folder, tt_classic_id(index));
  if (os_file_exists(path)) return false;
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  TtClassicTable table;
  const bool written = tt_classic_generate(index, &alloc, &table) && tt_classic_make_table(folder, &table, &alloc);
  temp_scope_end(&scope);
  return written;
}

u32 tt_classic_write_missing(const char* folder) {
  u32 written = 0;
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i) written += tt_classic_write_if_missing(folder, i) ? 1u : 0u;
  return written;
}
