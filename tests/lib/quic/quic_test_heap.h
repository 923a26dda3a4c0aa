/*
 * Allocations raise a counter and frees lower it, so a test that expects zero at the end finds a
 * leaked block.
 */
#pragma once
// A malloc-backed Allocator that counts its live blocks, for the QUIC container tests.

#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"

struct CountingHeap {
  int live = 0;
  Allocator allocator = {};
};

static inline void* counting_heap_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 20 bytes
  // at 16 become 32.
  void* p = aligned_alloc(align, (size + align - 1) / align * align);
  if (p && zero) memset(p, 0, size);
  ((CountingHeap*)ctx)->live++;
  return p;
}

static inline void counting_heap_free(void* ctx, void* ptr) {
  ((CountingHeap*)ctx)->live--;
  free(ptr);
}

static inline void counting_heap_init(CountingHeap* heap) {
  heap->allocator.alloc = counting_heap_alloc;
  heap->allocator.free = counting_heap_free;
  // The allocator points back to heap, which must therefore stay at its address while in use.
  heap->allocator.ctx = heap;
}
