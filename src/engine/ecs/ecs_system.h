// Systems: a named body with its terms and a run mode, defined once per world and found again by
// its body; the access lists through which the schedule sees who reads and writes what; the run
// record handed to a body and the operations a body uses on its terms; and the task bodies that
// run one part of a system (once, per table, per lane slice, by claimed chunks, or in lock-step
// on every lane).
#pragma once

#include "engine/ecs/ecs_query.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Run modes.
enum EcsRunMode : i32 {
  ECS_RUN_LANE_SPLIT = 0,  // one part per lane: the lane's slice of every matched table
  ECS_RUN_SINGLE = 1,      // one part: each matched non-empty table, whole
  ECS_RUN_CLAIMED = 2,     // one part per lane: claimed chunks of all matched rows
  ECS_RUN_LOCKSTEP = 3,    // one lock-step task: every lane runs the body once
};

// System records per chunk of the world's system list, and the chunk table's first size.
static constexpr i32 ECS_SYSTEM_CHUNK_SIZE = 32;
static constexpr i32 ECS_SYSTEM_CHUNKS_INITIAL = 4;
// First capacity of an access list.
static constexpr i32 ECS_ACCESS_LIST_INITIAL = 4;

// ---------------------------------------------------------------------------------------------
// Records

typedef EcsIter EcsSystemRun;
typedef void (*EcsSystemFn)(EcsSystemRun* run);

struct EcsResourceTerm {
  i32 index;  // 1-based resource index, 0 = unresolved
  u8 access;
};

struct EcsSystem {
  u64 entity;        // systems are entities
  EcsQuery* query;   // zeroed record from the world allocator
  EcsSystemFn body;  // also the system's identity for lookups
  const char* name;
  i32 runs_once;     // 1: the body runs once per part and step instead of once per table
  i32 mode;          // EcsRunMode
  i32 barrier;       // 1: later systems wait for all of its parts (its join task)
  EcsResourceTerm resource_terms[ECS_MAX_ARRAY_TERMS];
  i32 resource_term_count;
  EcsQueryTerm* extern_terms;  // ordering-only terms, kept apart from the query
  i32 extern_count;
  i32 extern_capacity;
  i32 index;             // index in the world's system list; the handle owners enqueue
  i32 changed_only;      // 1 = the body does nothing for a table it has seen unchanged (see below)
  // Read and written by the first lane in every flush: on a cache line of their own, apart from
  // what the lanes running the system read (a flush that enqueues every system reads no other line
  // of a system the other lanes ran).
  alignas(64) i32 enqueue_epoch;  // flush epoch of the last enqueue
  i32 enqueue_position;           // position in that epoch's enqueue list
  i32 held_back;                  // 1 = left out when a flush enqueues every system
  u64 spread_tail_wait;
  u64 spread_head_skew;
};

// What ecs_system_define_ex builds a system from.
struct EcsSystemDesc {
  const EcsQueryTerm* walked;  // every term but ordering-only component terms, in order
  i32 walked_count;
  const EcsQueryTerm* externs;  // ordering-only component terms, in order
  i32 extern_count;
  EcsSystemFn body;
  const char* name;
  i32 mode;
  i32 barrier;
};

// A claimed system's rows are counted in units of LANE_CLAIM_MIN_CHUNK rows; each lane's share of
// the units is claimed in pieces of falling size, each 1/ECS_CLAIM_PIECE_DIVISOR of what is left of
// the share (at least one unit). ECS_CLAIM_SHARE_STRIDE: the u64 words between two lanes' share
// cursors (a cache line each).
static constexpr u32 ECS_CLAIM_PIECE_DIVISOR = 4;
static constexpr u32 ECS_CLAIM_SHARE_STRIDE = 8;

// What the parts of a claimed system share in one step (a cache line of its own). The units are
// split evenly into one share per lane, each with its claim cursor (`shares`, one every
// ECS_CLAIM_SHARE_STRIDE words): a lane claims the pieces of its own share first and then those
// left in the next lanes' shares, so that from flush to flush a lane takes the same rows, whose
// data its caches still hold, and mostly touches its own cursor. A share's first pieces are large
// (few claims) and its last ones a unit each, so the lanes run out of rows within about one unit's
// time of each other. Without share cursors, the parts claim chunks from `cursor` instead.
struct alignas(64) EcsClaimRecord {
  u64 cursor;
  u64* shares;
};

// One task of the flush: a part of a system in one step (a cache line of its own: the lane that
// runs it writes its times). The records outlive a flush with the task graph the world keeps, so
// what changes from flush to flush (the delta time, the first tick and step, the claim pass) is
// read from the world's run fields (EcsWorld::run_*) instead.
struct alignas(64) EcsSystemTask {
  EcsSystem* system;
  EcsClaimRecord* claim;  // shared by those parts
  u64 start_ns;           // both 0 when the part had nothing to do (no matched table)
  u64 end_ns;
  const EcsSystemTask* after;  // its only dependency, when that is a timed task (see EcsLaneFlushStats)
  u32 entry;              // (step, system) entry: its change tick is run_tick_base + entry
  i32 step_index;         // steps after the run's first one
  u8 part;
};

// ---------------------------------------------------------------------------------------------
// Definition

// The system with this body (unchanged), else a new one; null when refused (logged).
EcsSystem* ecs_system_define(EcsWorld* world, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode,
                             i32 barrier, const char* name);
// As above, but an existing system with this body is rebuilt with the new terms.
EcsSystem* ecs_system_redefine(EcsWorld* world, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode,
                               i32 barrier, const char* name);
EcsSystem* ecs_system_define_ex(EcsWorld* world, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode,
                                i32 barrier, const char* name, i32 redefine);
// A new record, built.
EcsSystem* ecs_system_create(EcsWorld* world, const EcsSystemDesc* desc);
// Fills a zeroed or cleared record from a description and registers its accesses.
void ecs_system_build(EcsWorld* world, EcsSystem* system, const EcsSystemDesc* desc);
// Takes a system out of everything its old terms registered and builds it again (first lane,
// between flushes).
void _ecs_system_redefine(EcsWorld* world, EcsSystem* system, const EcsSystemDesc* desc);
// Declares that the body does nothing for a matched table that did not change since the system
// last saw it (ecs_run_table_changed is 0), and nothing else either: a flush then leaves the
// system out of its task graph when, as the flush starts, none of its matched tables changed and
// no other system of the flush that runs declares a write to a component its query reads (a
// system of run mode 0 to 2 with a cached query; others always run). Kept when it is redefined.
void ecs_system_set_changed_only(EcsSystem* system, i32 changed_only);
// The system at an index, or null.
EcsSystem* ecs_system_at(const EcsWorld* world, i32 index);
// The system with this body, or null.
EcsSystem* ecs_system_find(const EcsWorld* world, EcsSystemFn body);

// ---------------------------------------------------------------------------------------------
// Access lists

// Appends a system value to the writers and/or readers.
void ecs_access_lists_add(EcsWorld* world, EcsAccessLists* lists, i32 value, i32 writes, i32 reads);
// Removes every value equal to index (with or without the ordering bit) from both lists, in order.
void ecs_access_lists_remove(EcsAccessLists* lists, i32 index);

// ---------------------------------------------------------------------------------------------
// Inside a body

// One pointer per term of the table the system was defined with: resources in order, null for
// ordering-only terms, row first_row of the component columns (null when absent).
void ecs_run_fetch(EcsSystemRun* run, const EcsTerm* terms, i32 count, void** out);
// Stamps the columns of the component terms whose written entry is not 0.
void ecs_run_release(EcsSystemRun* run, const EcsTerm* terms, i32 count, const i32* written);
// 1 when the run's current table changed since the system last saw it (always 1 uncached).
i32 ecs_run_table_changed(EcsSystemRun* run);
// Records the current table as seen.
void ecs_run_mark_table_seen(EcsSystemRun* run);

// ---------------------------------------------------------------------------------------------
// Task bodies

// One part of a mode 0 to 2 system (argument: EcsSystemTask).
void ecs_system_task(void* task);
// The lock-step part of a mode 3 system, run on every lane.
void ecs_system_lockstep_task(void* task);
// The join of a system's parts (argument: the first part's EcsSystemTask): runs after every part
// finished and records the system's matched tables as seen.
void ecs_system_join_task(void* task);
// Rows per part below which a lane-split system is not spread over the lanes: its parts run one
// after another in one task (with the same part numbers and row ranges), which then does the
// join's work; a task per part costs more than such small parts do.
static constexpr u32 ECS_SPLIT_MIN_ROWS_PER_PART = 128;
// True when a lane-split system of `parts` parts has fewer rows than that in every part, or when
// a claimed system's matched tables hold no row at all (there is nothing to claim; its join's
// work alone remains); the query must be cached to be counted.
bool ecs_system_fuse_parts(const EcsSystem* system, u32 parts);
// The parts of a lane-split system in order (a claimed one has no row to run), then the join
// (argument: the first part's EcsSystemTask, which alone gets the run's times).
void ecs_system_fused_task(void* task);
void ecs_system_run_part(EcsSystemTask* task);
// True when a part of a mode 0 to 2 system has nothing to do: its cached query matches no table,
// so no body would run and no table would be marked seen. Such a part returns at once, untimed,
// and the flush leaves such a system out of its task graph.
static inline bool ecs_system_idle(const EcsSystem* s) {
  return !s->runs_once && s->query->cached && s->query->match_head == nullptr;
}
void ecs_system_run_claimed(EcsSystem* system, EcsSystemTask* task, EcsSystemRun* run, u32 lane_count);
