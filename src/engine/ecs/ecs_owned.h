// World-owned allocators (TLSF heaps that belong to the world, are tied to one resource and are
// destroyed with the world; a system allocating from one must declare that resource) with their
// two allocation checks, and the statistics snapshot of the world's flushes.
#pragma once

#include "engine/ecs/ecs_world.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Commit step of a world-owned heap.
static constexpr u64 ECS_OWNED_HEAP_COMMIT = KB(64);

// ---------------------------------------------------------------------------------------------
// Records

// Flush statistics since the previous snapshot; every time in nanoseconds.
struct EcsWorldStats {
  u32 flushes;            // flushes finished
  u64 build_ns;           // sum over lanes: schedule building and graph filling
  u64 commands_ns;        // sum over lanes: command application
  u64 flush_ns;           // sum over lanes: whole flushes
  u64 flush_ns_max;       // largest per-lane whole-flush time
  u64 tasks_ns;           // sum over lanes: task-graph time
  u64 tasks_ns_max;
  u64 systems_ns;         // sum over lanes: time in system bodies
  u64 systems_ns_max;
  u32 lanes_active;       // lanes whose whole-flush time is not 0
  u64 spread_tail_wait_ns;
  u64 spread_head_skew_ns;
  u64 spread_gap_ns;
  u64 single_part_ns;
};

// ---------------------------------------------------------------------------------------------
// Functions

// Makes a world-owned allocator for a resource with at least `reserve` bytes of address space
// (raised to the world's bridge_alloc_reserved). Its destroy slot is a fatal assertion.
Allocator* ecs_owned_allocator(Allocator* out, EcsWorld* world, u32 resource, u64 reserve);
// Fills the snapshot and resets the counters it read (one thread, between flushes).
EcsWorldStats* ecs_world_stats(EcsWorldStats* out, EcsWorld* world);

// The resource check of a world-owned allocator: fatal when the calling lane runs a system that
// does not declare the owning resource. Called by the allocator's slots when the debug checks are
// compiled in.
void ecs_owned_check_resource(const EcsOwnedAllocator* owned);
// The world-arena check: fatal when the calling lane runs a system. Called by the world
// allocator's alloc and realloc when the debug checks are compiled in.
void ecs_world_arena_check(const EcsWorld* world);
