// Helpers shared by the ECS source files (not part of the module's API).
#pragma once

#include <string.h>

#include "engine/ecs/ecs_world.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

// Atomic loads and stores of words that other lanes read without locks.
template <typename T>
static inline T ecs_load_acquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
static inline T ecs_load_relaxed(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
static inline void ecs_store_release(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T>
static inline void ecs_store_relaxed(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// The calling lane's index (0 on a thread without a context).
static inline u32 ecs_lane_index(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->lane : 0;
}
// True on the first lane of the calling group, and on threads without a context.
static inline bool ecs_lane_first(void) {
  ThreadContext* ctx = tctx_get();
  return !ctx || ctx->group_lane == 0;
}
// The calling group's lane count and this lane's index in it (1 and 0 without a context).
static inline u32 ecs_group_lanes(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->group_lanes : 1;
}
static inline u32 ecs_group_lane(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->group_lane : 0;
}
// The all-lane barrier of the calling group; nothing for a single lane.
static inline void ecs_lane_sync(void) {
  ThreadContext* ctx = tctx_get();
  if (ctx && ctx->group_lanes > 1 && ctx->group) lane_sync(ctx);
}
// A lane's temporary arena (0 or 1); the thread's fallback arena without a context.
static inline Arena* ecs_temp_arena(u32 which) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->temp[which] : tctx_fallback_arena();
}

// Waits until every lane has left the last flush it entered (ecs_flush.cpp): a flush that the
// filling lane ends alone lets it go on before the other lanes are out.
void ecs_flush_wait_lanes_left(EcsWorld* world);

// Allocation from the world allocator.
static inline void* ecs_world_alloc(EcsWorld* world, u64 size, u64 align) {
  return world->allocator.alloc(world->allocator.ctx, size, align, 1);
}
static inline void* ecs_world_alloc_raw(EcsWorld* world, u64 size, u64 align) {
  return world->allocator.alloc(world->allocator.ctx, size, align, 0);
}

// The record of an id's index when its page exists (any generation), else null.
static inline EcsEntityRecord* ecs_record_of_index(const EcsWorld* world, u64 id) {
  u32 index = (u32)id;
  u32 page = index >> ECS_ENTITY_PAGE_SHIFT;
  if ((i32)page >= ecs_load_acquire(&world->entity_page_count)) return nullptr;
  EcsEntityRecord** pages = ecs_load_acquire(&world->entity_pages);
  EcsEntityRecord* p = ecs_load_acquire(&pages[page]);
  return p ? &p[index & (ECS_ENTITY_PAGE_SIZE - 1)] : nullptr;
}

// The calling lane's change tick: its own while it runs a system, else the world's.
static inline u64 ecs_lane_tick(const EcsWorld* world) {
  ThreadContext* ctx = tctx_get();
  if (ctx && world->lane_ticks && ctx->lane < (u32)world->lane_count) {
    u64 t = world->lane_ticks[(ctx->lane) * ECS_LANE_SLOT_STRIDE];
    if (t) return t;
  }
  return world->current_tick;
}
