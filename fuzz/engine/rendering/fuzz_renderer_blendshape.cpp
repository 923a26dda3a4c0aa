// Outside bytes as a blendshape target element: 4 bytes give the affected vertex count (u16) and
// the index array's length (u16, cut to what is left); the delta array is the rest. The element
// is decoded; every read must stay inside its two arrays.
#include <stdlib.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

void* fuzz_target_make(u32 affected, const u8* a, u32 alen, const u8* b, u32 blen);
void fuzz_target_free(void* record, u32 alen, u32 blen);

static void quiet(const LogSinkRecord*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static Arena* arena;
  if (!arena) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
    tctx_set_current(&ctx);
    os_log_set_sink(quiet, nullptr);
    arena = arena_create(1ull << 30, 64 << 10);
  }
  if (size < 4 || size > (1u << 20)) return 0;
  u32 affected = (u32)(data[0] | data[1] << 8);
  u32 rest = (u32)size - 4;
  u32 split = (u32)(data[2] | data[3] << 8);
  split = split < rest ? split : rest;
  void* el = fuzz_target_make(affected, data + 4, split, data + 4 + split, rest - split);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator a;
  arena_allocator(&a, arena);
  BlendshapeDecodedTarget out;
  blendshapes_decode_target(&out, (const BlendshapeTargetSubmesh*)el, &a);
  if (out.affected_vertex_count != affected) abort();
  temp_scope_end(&scope);
  fuzz_target_free(el, split, rest - split);
  return 0;
}
