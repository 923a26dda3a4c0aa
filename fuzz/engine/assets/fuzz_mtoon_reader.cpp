// GLB bytes from outside (a dropped .vrm) through the toon-value reader, which walks the JSON chunk
// for every material's "VRMC_materials_mtoon" object. It never fails an import, so any input must
// give either no set or a set of at most 1024 records.
#include <stdint.h>
#include <stddef.h>
#include <stdlib.h>

#include "engine/assets/model_import_mtoon.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Arena* arena;
  static ThreadContext ctx;
  if (!arena) {
    os_log_set_sink(quiet, nullptr);
    arena = arena_create(MB(256), MB(1));
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), MB(1));
    tctx_set_current(&ctx);
  }
  if (size > (1u << 20)) return 0;
  arena_reset(arena);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  MtoonParamSet* set = vrm_read_mtoon(data, size, &alloc);
  if (set && (set->count == 0 || set->count > MTOON_MAX_MATERIALS)) abort();
  return 0;
}
