// Arbitrary words through the SPIR-V reflection; every resource and interface entry it returns is
// read whole.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/spirv/spirv_reflect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Arena* arena;
  static Allocator alloc;
  if (!arena) {
    arena = arena_create(MB(256), KB(64));
    arena_allocator(&alloc, arena);
  }
  if (size > (1u << 20)) return 0;
  arena_reset(arena);
  // Words at their own alignment (the input's bytes need not be aligned).
  u32* words = (u32*)arena_alloc(arena, size + 4, 4, 0);
  memcpy(words, data, size);
  SpirvReflection r;
  if (!spirv_reflect(words, size / 4, &alloc, &r)) return 0;
  u64 sum = r.local_size[0] + r.stage + strlen(r.entry_name);
  for (u32 i = 0; i < r.resource_count; i++) sum += r.resources[i].block_size + strlen(r.resources[i].name);
  for (u32 i = 0; i < r.input_count; i++) sum += r.inputs[i].location + strlen(r.inputs[i].name);
  for (u32 i = 0; i < r.output_count; i++) sum += r.outputs[i].location + strlen(r.outputs[i].name);
  __asm__ volatile("" : : "r"(sum));
  return 0;
}
