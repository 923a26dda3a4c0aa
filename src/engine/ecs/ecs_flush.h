// The flush and its schedule: systems enqueued during a frame run, for one or more steps, as a
// task graph on all lanes, and the structural changes the lanes deferred are applied afterwards.
// The schedule derives from the systems' declared reads and writes which earlier-enqueued systems
// each one waits for, expands every system into its parts (one task, or one per lane plus a join),
// chains the steps, reduces the edges transitively, and is cached under a 64-bit key so that an
// unchanged frame reuses it. When the task graph is filled, a lane-split system with too few rows
// to be worth spreading, and a claimed system with no row to claim, has its parts and join run as
// one task that keeps every edge of theirs; a system with nothing to do (no matched table, or
// changed-only with nothing changed) has no task, its dependents waiting for what it waited for;
// what decides this apart from the changes (matched tables, rows, flags) is worked out again only
// when the schedule, the world's structure or a system's flag changed. The filling lane opens a
// run gate for the other lanes: they then take part in the task graph, or, for a graph of whole
// (step, system) entries that is one chain or took little time in its last run, the filling lane
// runs it alone and applies only its own commands. When that run took little time and queued no
// spawns last time, the gate lets the other lanes go to the flush's end before the run, and the
// filling lane applies any spawns alone; otherwise it opens after the run, and queued spawns are
// applied by every lane together.
#pragma once

#include "engine/ecs/ecs_system.h"

// ---------------------------------------------------------------------------------------------
// Constants

// At most this many systems are enqueued in one flush (64 chunks of 64).
static constexpr i32 ECS_MAX_ENQUEUED = (i32)(ECS_ENQUEUE_CHUNKS * ECS_ENQUEUE_CHUNK_SIZE);
// Commit step and reserve granularity of a schedule cache entry's arena.
static constexpr u64 ECS_SCHEDULE_ARENA_STEP = KB(64);

// ---------------------------------------------------------------------------------------------
// Records

struct EcsFlushDesc {
  f32 delta_time;               // handed to every system run
  i32 steps;                    // steps to run; below 1 counts as 0
  i32 apply_commands_per_step;  // not 0: spawns and commands are applied after every step
};

// ---------------------------------------------------------------------------------------------
// Enqueueing (first lane)

// Adds a system to this flush's list (once per flush) and folds it into the enqueue key; more
// than 4096 systems in one flush is an assertion. Returns the enqueued count.
i32 ecs_system_enqueue(EcsWorld* world, i32 index);
// The system index at an enqueued position.
i32 ecs_enqueued_at(const EcsWorld* world, i32 position);

// ---------------------------------------------------------------------------------------------
// Flushing (every lane of the group, at the same point)

// One step of delta_time, commands applied at the end.
void ecs_flush(EcsWorld* world, f32 delta_time);
void ecs_flush_ex(EcsWorld* world, const EcsFlushDesc* desc);

// ---------------------------------------------------------------------------------------------
// Schedule (first lane)

// Builds (or fetches) the schedule for the steps and fills the world's task runtime; task
// records, counters and claim records come from `scope`.
void ecs_flush_run_steps(EcsWorld* world, TempScope* scope, f32 delta_time, i32 steps, i32 first_step);
// Builds or fetches the schedule of the enqueued systems for `steps` steps.
void ecs_schedule_build(EcsWorld* world, i32 steps);
// Copies a schedule into a cache entry's own arena and points the world's schedule at the copy.
void ecs_schedule_cache_store(EcsScheduleCacheEntry* entry, EcsWorld* world, const EcsSchedule* schedule,
                              i32 systems, i32 steps);
// Bytes needed to copy a schedule (each array taken up to a multiple of 16 bytes).
u64 ecs_schedule_size(const EcsSchedule* schedule, i32 systems, i32 steps);
// The key a schedule of the world's enqueued systems would be cached under.
u64 ecs_schedule_key(const EcsWorld* world, u32 lanes, i32 steps);
