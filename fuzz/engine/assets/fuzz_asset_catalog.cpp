// Outside bytes through the asset system's readers: the header check and validation of a cooked
// blob, the catalog index built over it (with look-ups of every listed path), and the project
// file as text.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "lib/formats/formats_qxt.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static AssetSystem* system;
  if (!system) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    os_log_set_sink(quiet, nullptr);
    AssetSystemCreateDesc d{};
    d.skip_builtin_types = 1;
    d.skip_source_extensions = 1;
    d.reserve_size = MB(64);
    d.lane_reserve_size = MB(1);
    d.commit_size = KB(64);
    system = asset_system_create(&d);
  }
  if (size > (1u << 20)) return 0;
  // Blobs are read from 16-byte aligned buffers.
  u8* copy = (u8*)aligned_alloc(16, (size + 15) & ~(size_t)15);
  if (size) memcpy(copy, data, size);
  if (asset_header_check("fuzz", copy, size) && asset_catalog_build(system, copy, (u32)size)) {
    __atomic_store_n(&system->catalog_ready, 1u, __ATOMIC_RELEASE);
    const AssetCatalogEntryBlob* e = (const AssetCatalogEntryBlob*)((const u8*)&system->catalog->entries +
                                                                    system->catalog->entries.offset);
    for (u32 i = 0; i < system->catalog_entry_count; ++i) {
      const char* path = blob_string_get(&e[i].path);
      if (e[i].path.len && strlen(path) == e[i].path.len && !asset_catalog_contains(system, path)) abort();
    }
    __atomic_store_n(&system->catalog_ready, 0u, __ATOMIC_RELEASE);
    allocator_free(&system->allocator, system->catalog_keys);
    allocator_free(&system->allocator, system->catalog_indices);
  }
  // The same bytes as a project file.
  Arena* arena = ctx.temp[1];
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  u32 out = 0;
  qxtext_parse_to_blob(String{(const char*)copy, (u32)size}, &type_info_qx_project_config, &out, &alloc);
  temp_scope_end(&scope);
  free(copy);
  return 0;
}
