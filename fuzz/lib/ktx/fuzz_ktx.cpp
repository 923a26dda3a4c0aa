// Arbitrary bytes through the KTX reader; every level it accepts is read whole.
#include <stdint.h>
#include <stddef.h>

#include "lib/base/base_arena.h"
#include "lib/ktx/ktx.h"
#include "os/core/os_log.h"

// One arena, made on the first call and reset before each parse, backs the allocations of
// successive inputs; larger inputs than 1 MiB return before that reset.
static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Arena* arena;
  static Allocator alloc;
  if (!arena) {
    os_log_set_sink(quiet, nullptr);
    arena = arena_create(MB(64), KB(64));
    arena_allocator(&alloc, arena);
  }
  if (size > (1u << 20)) return 0;
  arena_reset(arena);
  KtxInfo info = {};
  if (!ktx_parse(data, (u32)size, &info, &alloc)) return 0;
  u32 sum = 0;
  for (u32 l = 0; l < info.level_count; l++)
    for (u32 i = 0; i < info.levels[l].size; i++) sum += info.levels[l].data[i];
  (void)ktx_format_name(info.gl_internal_format);
  // The empty asm takes sum as an input, so the optimizer cannot drop the loops that read the
  // level bytes.
  __asm__ volatile("" : : "r"(sum));
  return 0;
}
