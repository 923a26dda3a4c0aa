// Outside bytes as a cooked submesh: 7 bytes give the index count (u16), the vertex count (u16),
// the flags (low nibble) and the index array's length (u16, cut to what is left); the vertex
// array is the rest. The record is decoded and packed. Every read must stay inside the two arrays.
#include <stdlib.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

void* fuzz_submesh_make(const u32* words, const f32* box, const u8* a, u32 alen, const u8* b, u32 blen);
void fuzz_submesh_free(void* record, u32 alen, u32 blen);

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
  if (size < 7 || size > (1u << 20)) return 0;
  u32 words[4] = {(u32)(data[0] | data[1] << 8), (u32)(data[2] | data[3] << 8), (u32)(data[4] & 15), 0};
  u32 rest = (u32)size - 7;
  u32 split = (u32)(data[5] | data[6] << 8);
  split = split < rest ? split : rest;
  const f32 box[10] = {-1, -2, -3, 1, 2, 3, 0, 0, 1, 1};
  void* blob = fuzz_submesh_make(words, box, data + 7, split, data + 7 + split, rest - split);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator a;
  arena_allocator(&a, arena);
  MeshPackedVertices p = mesh_pack_vertices((const SubMeshBlobAsset*)blob, nullptr, &a);
  for (u32 i = 0; i < p.index_count; i++)
    if (p.vertex_count && p.indices[i] >= p.vertex_count) abort();  // out-of-range indices are zeroed
  temp_scope_end(&scope);
  fuzz_submesh_free(blob, split, rest - split);
  return 0;
}
