// Deferred commands: per-lane command buffers, the lane-local index through which a lane sees
// its own pending adds and sets, the ecs_begin/ecs_end region brackets, deferred calls, and the
// application of every lane's commands in a fixed order with batching and pre-sizing.
#pragma once

#include "engine/ecs/ecs_components.h"

// ---------------------------------------------------------------------------------------------
// Records

enum EcsCommandKind : u32 {
  ECS_CMD_CREATE = 0,
  ECS_CMD_ADD = 1,
  ECS_CMD_REMOVE = 2,
  ECS_CMD_DESTROY = 3,
  ECS_CMD_SET = 4,
  ECS_CMD_SET_BLOCK = 5,
  ECS_CMD_CALL = 6,
};

// Commands per buffer block.
static constexpr u32 ECS_CMD_BLOCK_SHIFT = 12;
static constexpr u32 ECS_CMD_BLOCK_SIZE = 4096;
// Position answered by ecs_cmd_find when the lane has no command for a pair.
static constexpr u32 ECS_CMD_NONE = 0xFFFFFFFFu;
// Initial capacity of a lane's command index.
static constexpr u32 ECS_CMD_INDEX_INITIAL = 1024;
// Queued commands (set-block entities counted) from which the applier pre-sizes targets.
static constexpr u32 ECS_CMD_PLAN_THRESHOLD = 256;
// Groups of a pre-sizing plan.
static constexpr u32 ECS_CMD_PLAN_GROUPS = 64;

struct EcsCommand {
  u32 kind;         // EcsCommandKind
  u64 entity;       // 0 for a set block or a call
  u64 component;    // 0 for create, destroy, set block, call
  void* payload;    // copied data or null
  u32 payload_size;
};

typedef void (*EcsDeferredFn)(EcsWorld* world, void* data);

struct EcsDeferredCall {
  EcsDeferredFn fn;
  void* data;  // copy of the caller's bytes, or null
};

// A growable array: capacity 8 first, then doubling (up to limit when not 0) through allocator.
struct EcsArray {
  void* data;
  u32 count;
  u32 capacity;
  u32 limit;
  Allocator* allocator;
};

struct EcsCmdIndexEntry {
  u32 stamp;     // live when equal to the lane's index_stamp
  u32 position;  // the command's position in the lane's buffer
};

// Columns written through a matched table, merged at ecs_end (bit t of terms = slot t written).
struct EcsWriteMark {
  EcsMatch* match;
  u32 terms;
};

// One lane's command buffer, on cache lines of its own: each lane resets its own as a flush starts,
// while the others read theirs.
struct alignas(64) EcsLaneCommands {
  EcsArray blocks;  // EcsCommand* blocks of 4096
  u32 command_count;
  EcsArray spawns;  // EcsSpawnRecord
  EcsCmdIndexEntry* command_index;
  u32 index_capacity;
  u32 index_used;
  i32 index_stamp;
  Arena* index_arena;       // "ecs: cmd index"
  Allocator index_allocator;
  Arena* buffer_arena;      // "ecs: cmd buffer"
  Allocator buffer_allocator;
  u32 in_region;
  EcsArray write_marks;     // EcsWriteMark
  struct EcsSpawnTaken* spawn_taken;  // this lane's queued spawns whose taken ids are in their slots
};

// A queued set block: copies of the ids, component ids and values in the lane's buffer.
struct EcsSetBlockCmd {
  u64* ids;
  u32 count;
  u64* components;
  void** values;  // per column: count values, or null
  u32 column_count;
};

// One entry of the applier's pre-sizing plan.
struct EcsTransitionGroup {
  EcsTable* table;              // the table the entities leave
  const EcsCommand* commands;   // the first batch's commands, or null
  const u64* components;        // or a component list
  u32 component_count;
  i32 entity_count;
  u32 used;
};

struct EcsCmdPlan {
  EcsTransitionGroup* groups;  // null = no plan
  i32 group_count;
  i32* batch_groups;           // per add/set batch: its group or -1
  i32 batch_count;
};

// ---------------------------------------------------------------------------------------------
// Regions

// Opens a deferred region; every lane of the group calls it at the same point.
void ecs_begin(EcsWorld* world);
// Closes the region and applies what was queued; every lane calls it at the same point.
void ecs_end(EcsWorld* world);
// The calling lane's buffer allocator (memory that lives until the commands are applied).
Allocator* ecs_cmd_allocator(EcsWorld* world);
// Calls fn(world, data) at once outside a region; inside queues it with a copy of the data.
void ecs_defer_call(EcsWorld* world, EcsDeferredFn fn, const void* data, u32 size);
// Empties a lane's buffer (not its index) for a new region or flush pass.
void ecs_lane_commands_reset(EcsLaneCommands* lane);
// The calling lane's command buffer.
EcsLaneCommands* ecs_lane_commands(EcsWorld* world);

// ---------------------------------------------------------------------------------------------
// Queueing

u32 ecs_cmd_push(EcsLaneCommands* lane, const EcsCommand* command);
// Copies the payload into the calling lane's buffer, pushes and indexes the command.
u32 ecs_cmd_queue(EcsWorld* world, u32 kind, u64 entity, u64 component, const void* payload, u32 size);
void ecs_cmd_index_put(EcsWorld* world, EcsLaneCommands* lane, u64 entity, u64 component, u32 position);
// The lane's latest command for a pair, or ECS_CMD_NONE.
u32 ecs_cmd_find(const EcsLaneCommands* lane, u64 entity, u64 component);
// The command at a position of a lane's buffer.
static inline EcsCommand* ecs_cmd_at(const EcsLaneCommands* lane, u32 position) {
  return ((EcsCommand**)lane->blocks.data)[position >> ECS_CMD_BLOCK_SHIFT] + (position & (ECS_CMD_BLOCK_SIZE - 1));
}
// count consecutive commands from first: a pointer into a block, or a copy from allocator.
EcsCommand* ecs_cmd_view(const EcsLaneCommands* lane, u32 first, u32 count, Allocator* allocator);
// Grows an EcsArray to hold count + 1 elements and returns the new element's slot.
void* ecs_array_push(EcsArray* array, u32 element_size);

// ---------------------------------------------------------------------------------------------
// Application

// Applies every lane's commands; first lane only, with deferring cleared.
void ecs_apply_commands(EcsWorld* world);
// The same for the lanes [lane_begin, lane_end) alone (the others' buffers are not read).
void ecs_apply_commands_of(EcsWorld* world, i32 lane_begin, i32 lane_end);
// Applies a run of add and set commands of one entity with one table move.
void ecs_apply_add_batch(EcsWorld* world, const EcsCommand* commands, u32 count, i32 capacity_hint);
// The pre-sizing plan (empty below 256 queued commands).
EcsCmdPlan ecs_cmd_plan(Allocator* scratch, EcsWorld* world);
EcsCmdPlan ecs_cmd_plan_of(Allocator* scratch, EcsWorld* world, i32 lane_begin, i32 lane_end);
// The group of a key (table left, component list from commands or ids): the hinted group when
// it matches, else a search, else a new group when add is set and fewer than 64 exist; -1 when none.
i32 ecs_transition_group_find(EcsTransitionGroup* groups, i32* group_count, i32 add, i32 hint, const EcsTable* table,
                              const EcsCommand* commands, const u64* components, u32 n);
// Merges the lanes' write marks and stamps the written columns; first lane only.
void ecs_apply_write_marks(EcsWorld* world);
