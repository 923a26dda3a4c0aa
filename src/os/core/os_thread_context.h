// Thread contexts of the lanes, their two temp arenas, temp scopes, the per-thread fallback
// arena for threads that are not lanes, and the lane-slot tables other threads read.
#pragma once

#include "lib/base/base_arena.h"
#include "os/core/os_core.h"

struct LaneGroup;
struct LaneWide;

// ---------------------------------------------------------------------------------------------
// Records

// The fixed lane limit named in messages.
static constexpr u32 QX_MAX_LANES = 128;
// Bytes of the per-thread fallback arena.
static constexpr u64 TCTX_FALLBACK_ARENA_SIZE = 8096;
// Default barrier spin budget when spin_ns is 0.
static constexpr u32 TCTX_DEFAULT_SPIN_NS = 2000;

// Build setting: 1 adds tctx_check_temp_end before every temp_scope_end. Off by default.
#ifndef QX_DEBUG_CHECKS
#define QX_DEBUG_CHECKS 0
#endif

struct ThreadContext {
  u8 lane;         // 0 ... total - 1
  u8 group_lanes;  // lane count of the current group
  u8 group_lane;   // index in that group
  u8 total_lanes;  // lane threads in all
  LaneGroup* group;
  LaneWide* wide;
  u32 in_wide_scope;
  Arena* temp[2];
  u32 spin_ns;  // barrier spin budget; 0 = TCTX_DEFAULT_SPIN_NS
};

// Per-lane record for the watchdog and crash capture, one cache line each.
struct alignas(64) LaneSlot {
  volatile u32* wait_word;  // barrier generation word the lane last waited on
  u32 wait_generation;      // generation it waited for
  u64 thread_id;            // native thread id
  u64 user_ns;              // CPU times at the watchdog's last sample
  u64 kernel_ns;
};

struct TempScope {
  Arena* arena;
  u64 position;
  u64 last_offset;
};

// ---------------------------------------------------------------------------------------------
// Contexts

// Fills `out` and creates its two temp arenas; asserts 1 <= lanes <= 128 and lane < lanes.
ThreadContext* tctx_create(ThreadContext* out, u32 lane, u32 lanes, LaneGroup* group, LaneWide* wide,
                           u64 temp_reserve, u64 temp_commit);
// Sets the calling thread's context and publishes it in the lane tables (null clears).
void tctx_set_current(ThreadContext* ctx);
// The calling thread's context or null.
ThreadContext* tctx_get(void);
// The calling thread's 8,096-byte fallback arena (never grows).
Arena* tctx_fallback_arena(void);
// Scratch arena that is not `conflict`: temp[1] when conflict is temp[0], else temp[0];
// the fallback arena on threads without a context.
static inline Arena* tctx_scratch_arena(Arena* conflict) {
  ThreadContext* ctx = tctx_get();
  if (!ctx) return tctx_fallback_arena();
  return conflict == ctx->temp[0] ? ctx->temp[1] : ctx->temp[0];
}
// Rewinds the calling thread's temp arenas and fallback arena to empty.
void tctx_reset_temp(void);
// True when the calling thread has a context and is lane 0 of its group.
bool lane_is_first(void);
// A lane's published context (acquire load), or null.
ThreadContext* tctx_lane_context(u32 lane);
// A lane's slot record.
LaneSlot* tctx_lane_slot(u32 lane);

// ---------------------------------------------------------------------------------------------
// Temp scopes

// Asserts when the calling lane ends a scope on another lane's arena.
void tctx_check_temp_end(Arena* arena);
static inline TempScope* temp_scope_begin(TempScope* out, Arena* arena) {
  out->arena = arena;
  out->position = arena->position;
  out->last_offset = arena->last_offset;
  return out;
}
static inline void temp_scope_end(const TempScope* scope) {
#if QX_DEBUG_CHECKS
  tctx_check_temp_end(scope->arena);
#endif
  scope->arena->position = scope->position;
  scope->arena->last_offset = scope->last_offset;
}

// ---------------------------------------------------------------------------------------------
// Thread forwards

static inline OsThread* thread_start(OsThreadRoutine routine, void* user) { return os_thread_start(routine, user); }
static inline bool thread_set_priority(i32 level) { return os_thread_set_priority(level); }
static inline void thread_set_name(OsThread* thread, const char* name) { os_thread_set_name(thread, name); }
