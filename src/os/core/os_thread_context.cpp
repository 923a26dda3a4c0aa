// Thread contexts, the per-thread fallback arena and the lane-slot tables.
#include "os/core/os_thread_context.h"

#include <string.h>

#include "os/core/os_log.h"

// Gives each thread its current context through a thread-local pointer and publishes lanes in
// process-wide tables that other threads read. A context is filled by tctx_create, then installed
// by tctx_set_current on the very thread that will use it. A thread without one gets a fallback
// arena, built on first use over a thread-local buffer. Contexts are published with release stores
// and looked up with acquire loads, so a reader that sees the pointer also sees the fields written
// before it.
static thread_local ThreadContext* t_context;
static thread_local Arena* t_fallback;
static thread_local Arena t_fallback_record;
alignas(16) static thread_local u8 t_fallback_buffer[TCTX_FALLBACK_ARENA_SIZE];

static ThreadContext* g_lane_contexts[QX_MAX_LANES];
static LaneSlot g_lane_slots[QX_MAX_LANES];

ThreadContext* tctx_create(ThreadContext* out, u32 lane, u32 lanes, LaneGroup* group, LaneWide* wide, u64 temp_reserve,
                           u64 temp_commit) {
  // The limit of 128 lanes also keeps the u8 casts below lossless.
  QX_ASSERTF(lanes >= 1 && lanes <= QX_MAX_LANES && lane < lanes, "tctx_create: lane % of % (QX_MAX_LANES %)", lane, lanes,
             QX_MAX_LANES);
  // Zeroing leaves spin_ns at 0, which selects the default spin budget.
  memset(out, 0, sizeof(*out));
  out->lane = (u8)lane;
  out->group_lane = (u8)lane;
  out->group_lanes = (u8)lanes;
  out->total_lanes = (u8)lanes;
  out->group = group;
  out->wide = wide;
  // Two arenas let tctx_scratch_arena hand out one that differs from the arena a caller already
  // builds its result in.
  out->temp[0] = arena_create_loc(temp_reserve, temp_commit, __FILE__, __LINE__);
  out->temp[1] = arena_create_loc(temp_reserve, temp_commit, __FILE__, __LINE__);
  return out;
}

void tctx_set_current(ThreadContext* ctx) {
  t_context = ctx;
  if (!ctx) return;
  QX_ASSERTF(ctx->group_lane < QX_MAX_LANES, "slot % is past QX_MAX_LANES (%)", ctx->group_lane, QX_MAX_LANES);
  __atomic_store_n(&g_lane_contexts[ctx->group_lane], ctx, __ATOMIC_RELEASE);
  __atomic_store_n(&g_lane_slots[ctx->group_lane].thread_id, os_current_thread_id(), __ATOMIC_RELEASE);
}

ThreadContext* tctx_get(void) { return t_context; }

Arena* tctx_fallback_arena(void) {
  if (!t_fallback) {
    Arena* a = &t_fallback_record;
    memset(a, 0, sizeof(*a));
    a->buffer = t_fallback_buffer;
    // Reserved equals committed, so the whole buffer counts as usable from the start.
    a->reserved = TCTX_FALLBACK_ARENA_SIZE;
    a->committed = TCTX_FALLBACK_ARENA_SIZE;
    t_fallback = a;
  }
  return t_fallback;
}

void tctx_reset_temp(void) {
  ThreadContext* ctx = t_context;
  if (ctx) {
    arena_reset(ctx->temp[0]);
    arena_reset(ctx->temp[1]);
  }
  // Tests the pointer instead of calling tctx_fallback_arena, so a thread that has not used its
  // fallback does not set one up here.
  if (t_fallback) arena_reset(t_fallback);
}

bool lane_is_first(void) { return t_context && t_context->group_lane == 0; }

ThreadContext* tctx_lane_context(u32 lane) {
  if (lane >= QX_MAX_LANES) return nullptr;
  return __atomic_load_n(&g_lane_contexts[lane], __ATOMIC_ACQUIRE);
}

LaneSlot* tctx_lane_slot(u32 lane) { return lane < QX_MAX_LANES ? &g_lane_slots[lane] : nullptr; }

void tctx_check_temp_end(Arena* arena) {
  ThreadContext* ctx = t_context;
  // Threads without a context pass unchecked.
  if (!ctx || arena == ctx->temp[0] || arena == ctx->temp[1] || (t_fallback && arena == t_fallback)) return;
  QX_FATAL(
      "lane % ended a temp scope on another lane's arena. A temp scope lives inside ONE task on ONE lane: the owning "
      "lane keeps running tasks on that arena, and an end from elsewhere rewinds it under them. Data that must outlive "
      "its task goes on the lane's temp arena with NO scope (the frame-end reset frees it) or in memory the resource "
      "owns",
      ctx->lane);
}
