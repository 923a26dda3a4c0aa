// The C heap as an Allocator, for the netcode benches and the probe: blocks are zeroed and rounded
// up to whole cache lines, as the runtime's own arenas would hand them out.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"

inline void* bench_heap_alloc(void*, u64 size, u64 align, i32) {
  void* p = aligned_alloc(align < 16 ? 16 : align, (size + 63) / 64 * 64);
  memset(p, 0, size);
  return p;
}
inline void* bench_heap_realloc(void*, void* p, u64 size, i32) { return realloc(p, size); }
inline void bench_heap_free(void*, void* p) { free(p); }
inline Allocator kHeap = {bench_heap_alloc, bench_heap_realloc, nullptr, nullptr, bench_heap_free,
                          nullptr, nullptr, nullptr, nullptr};
