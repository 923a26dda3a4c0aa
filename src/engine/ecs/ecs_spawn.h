// Spawns and set blocks: a spawn creates many entities with their initial values in one table in
// one pass (queued spawns are applied by all lanes together, each filling its share of the rows);
// a set block writes several components of many existing entities, grouping them by the table
// they leave so that every target table grows once.
#pragma once

#include "engine/ecs/ecs_commands.h"

// ---------------------------------------------------------------------------------------------
// Records

// Taken ids in one application of queued spawns from which every lane claims a share of them
// (fewer are claimed by the first lane alone, which saves two crossings).
static constexpr u64 ECS_SPAWN_CLAIM_TOGETHER_MIN = 8192;

// Fills count rows of one column starting at index first of the spawn: rows points at the first
// of them, ids at their entity ids.
typedef void (*EcsSpawnFillFn)(void* user, void* rows, const void* data, u32 first, u32 count, const u64* ids);

struct EcsSpawnColumn {
  u64 component;
  const void* data;     // count consecutive values, the one value (broadcast), or the callback's data
  u32 broadcast;        // non-zero: every entity gets the value at data
  EcsSpawnFillFn fill;  // when set, fills the rows
  void* user;           // first argument of fill
};

struct EcsSpawnDesc {
  const u64* ids;  // ids to give the new entities (not alive, each once); null = take new ids
  u64* out_ids;    // receives the ids, or null
  u32 count;
  const EcsSpawnColumn* columns;
  u32 column_count;
};

// Freed ids a queued spawn took, left in their slots past the end of the dense array (the last
// slot holds the spawn's first id): the queueing call copies them only into the caller's out_ids,
// and the lanes that fill the spawn read them from the slots. Whatever would write past the end
// of the dense array before then copies them into the spawn's ids first (ecs_spawn_keep_taken).
struct EcsSpawnTaken {
  EcsSpawnTaken* next;  // the lane's next one (under entity_lock)
  const u64* top;       // one past the first taken slot: the spawn's id i is top[-1 - i]
  u64* ids;             // the spawn's ids array
  u32 count;
  u32 copied;           // 1: ids holds them (read after a crossing or under entity_lock)
};

// A spawn being queued or applied.
struct EcsSpawnRecord {
  u64* ids;
  u32 count;
  EcsSpawnColumn* columns;  // copied into the lane buffer when queued
  u32 column_count;
  EcsTable* table;          // target; null when the spawn has no columns
  i16* column_map;          // per spawn column the target's column, -1 when none
  i32 dense_start;          // first reserved position in entity_ids
  u32 first_row;            // first reserved row in the target
  u8 fresh;                 // 1: the ids were taken for this spawn (ecs_entity_new_n), not given
  u8 claimed;               // 1: the ids' pages exist and the ids are claimed (by all lanes together)
  u32 claim_from;           // ids before this one are freed ids taken for it: their records keep
                            // their old positions until claimed with the rest (ecs_apply_spawns)
  u32 lane;                 // the lane whose buffer holds ids (queued spawns)
  EcsSpawnTaken* taken;     // the ids before claim_from still in their slots (unless copied), or null
};

struct EcsBlockColumn {
  u64 component;
  const void* values;  // count consecutive values; null = leave the values as they are
};

struct EcsSetBlockDesc {
  const u64* ids;
  u32 count;
  const EcsBlockColumn* columns;
  u32 column_count;
};

// ---------------------------------------------------------------------------------------------
// Spawns

// Creates count entities; their ids are known at once (out_ids). Alive at return outside a
// deferred region, once the spawns are applied inside one. Caller-given ids that are alive,
// reserved by another spawn, or given twice are an assertion.
void ecs_spawn(EcsWorld* world, const EcsSpawnDesc* desc);
// Prepares a spawn record: target table, column map, reserved dense positions and rows.
void ecs_spawn_block(EcsWorld* world, EcsSpawnRecord* record, Allocator* scratch);
// Writes rows first ... end - 1 of a prepared spawn.
void ecs_spawn_fill(EcsWorld* world, EcsSpawnRecord* record, u32 first, u32 end);
// Copies the taken ids of every queued spawn that still reads them from their slots into its ids
// array. Called with entity_lock held before anything writes past the end of the dense array
// inside a deferred region.
void ecs_spawn_keep_taken(EcsWorld* world);
// Applies every queued spawn; all lanes of the group call it together. Returns, on the first
// lane, the number of spawn records that were queued; 0 on the others.
u32 ecs_apply_spawns(EcsWorld* world);
// The same, or with `alone` not 0, the calling lane's queued spawns applied by that lane alone
// (the other lanes neither call it nor have spawns queued).
u32 ecs_apply_spawns_ex(EcsWorld* world, i32 alone);

// ---------------------------------------------------------------------------------------------
// Set blocks

// Writes the columns' values for the given entities, adding the components they lack.
void ecs_set_block(EcsWorld* world, const EcsSetBlockDesc* desc);
// The immediate form.
void ecs_set_block_apply(EcsWorld* world, const u64* ids, u32 count, const u64* components, void* const* values,
                         u32 column_count, EcsCmdPlan* plan);
