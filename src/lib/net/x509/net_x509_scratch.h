// Scratch memory of the certificate writers: a temp scope on the calling thread's first temp
// arena, or its fallback arena on a thread that is not a lane.
#pragma once

#include "os/core/os_thread_context.h"

struct NetScratch {
  TempScope scope;
};

static inline Arena* net_scratch_begin(NetScratch* s) {
  ThreadContext* ctx = tctx_get();
  Arena* arena = ctx ? ctx->temp[0] : tctx_fallback_arena();
  temp_scope_begin(&s->scope, arena);
  return arena;
}
static inline u8* net_scratch_alloc(NetScratch* s, u64 bytes) { return (u8*)arena_alloc(s->scope.arena, bytes, 16, 1); }
static inline void net_scratch_end(NetScratch* s) { temp_scope_end(&s->scope); }
