// Helpers shared by the model import's sources: a scratch allocator on the calling lane's temp
// arena that does not back a given allocator, opened and closed as one temp scope.
#pragma once

#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"

struct ImportScratch {
  TempScope scope;
  Allocator alloc;
};

static inline Allocator* import_scratch_begin(ImportScratch* s, const Allocator* avoid) {
  Arena* conflict = avoid ? allocator_get_arena(avoid) : nullptr;
  Arena* arena = tctx_scratch_arena(conflict);
  temp_scope_begin(&s->scope, arena);
  return arena_allocator(&s->alloc, arena);
}

static inline void import_scratch_end(ImportScratch* s) { temp_scope_end(&s->scope); }

template <typename T>
static inline T* import_alloc(Allocator* a, u64 count, bool zero = true) {
  return (T*)a->alloc(a->ctx, count ? count * sizeof(T) : 1, 16, zero ? 1 : 0);
}
