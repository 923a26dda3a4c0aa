// The ECS world record, its creation and destruction, the world allocator, and entity ids:
// their layout (index in the low 32 bits, generation in the high 32 bits), allocation, reuse,
// the alive test and the per-entity record.
#pragma once

#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_tasks.h"

struct EcsTable;
struct EcsComponentInfo;
struct EcsComponentRecord;
struct EcsIdMap;
struct EcsTableMap;
struct EcsResourceEntry;
struct EcsLaneCommands;
struct EcsSpawnRecord;
struct EcsQuery;
struct EcsMatch;
struct EcsSystem;
struct EcsSystemTask;
struct EcsClaimRecord;

// ---------------------------------------------------------------------------------------------
// Constants

// Entries per lane in the per-lane arrays written while systems run (one cache line each, so
// that lanes do not contend for one line).
static constexpr u32 ECS_LANE_SLOT_STRIDE = 8;
// Entity records per page (page = index >> 10, slot = index & 1023).
static constexpr u32 ECS_ENTITY_PAGE_SHIFT = 10;
static constexpr u32 ECS_ENTITY_PAGE_SIZE = 1024;
// The id counter's value in a new world: the first fresh index is 385.
static constexpr u64 ECS_ENTITY_COUNTER_START = 384;
// Components take ids 8 ... 255 first.
static constexpr u64 ECS_FIRST_COMPONENT_ID = 8;
static constexpr u64 ECS_SMALL_ID_LIMIT = 256;
// The largest index the id counter may reach.
static constexpr u64 ECS_ID_INDEX_MAX = 0xFFFFFFFFull;
// Initial sizes of the dense id array and the page table.
static constexpr i32 ECS_ENTITY_IDS_INITIAL = 1024;
static constexpr i32 ECS_ENTITY_PAGES_INITIAL = 16;
// Buckets of the world's table map.
static constexpr u32 ECS_TABLE_MAP_BUCKETS = 64;
// Entries of the flush's schedule cache.
static constexpr u32 ECS_SCHEDULE_CACHE_ENTRIES = 16;
// Enqueue list: 64 chunks of 64 system indices.
static constexpr u32 ECS_ENQUEUE_CHUNKS = 64;
static constexpr u32 ECS_ENQUEUE_CHUNK_SIZE = 64;

// Defaults of EcsWorldInitDesc (a zero field selects them).
static constexpr u64 ECS_DEFAULT_ARENA_RESERVED = MB(32);
static constexpr u64 ECS_DEFAULT_ARENA_COMMIT = MB(4);
static constexpr u64 ECS_DEFAULT_CMD_BUFFER_RESERVED = MB(16);
static constexpr u64 ECS_DEFAULT_CMD_BUFFER_COMMIT = KB(64);
static constexpr u64 ECS_DEFAULT_CMD_INDEX_RESERVED = MB(16);
static constexpr u64 ECS_CMD_INDEX_COMMIT = KB(64);
static constexpr u64 ECS_DEFAULT_TABLE_ARENA_THRESHOLD = KB(64);
// The component arena "ecs: components".
static constexpr u64 ECS_COMPONENT_ARENA_RESERVED = MB(64);
static constexpr u64 ECS_COMPONENT_ARENA_COMMIT = KB(64);

// ---------------------------------------------------------------------------------------------
// Records

// One per entity index, in pages of 1024.
struct EcsEntityRecord {
  EcsTable* table;  // the table that holds the entity's row; null when it has none
  u32 row;          // the row in table
  i32 dense;        // position in entity_ids; 0 = not in that array
};

// Creation settings; every field 0 selects its default.
struct EcsWorldInitDesc {
  u64 arena_reserved;         // world arena address space (32 MiB)
  u64 arena_commit;           // world arena commit step (4 MiB)
  u64 cmd_buffer_reserved;    // each lane's "ecs: cmd buffer" reserve (16 MiB)
  u64 cmd_buffer_commit;      // its commit step (64 KiB)
  u64 cmd_index_reserved;     // each lane's "ecs: cmd index" reserve (16 MiB; commit step 64 KiB)
  u64 bridge_alloc_reserved;  // lower bound on every world-owned allocator's reserve (0)
  u64 table_arena_threshold;  // storage size above which a table's columns get arenas of their own (64 KiB)
};

// Who writes and who reads a component or resource: system values (index, bit 30 = ordering only).
struct EcsAccessLists {
  i32* writers;
  i32 writer_count;
  i32 writer_capacity;
  i32* readers;
  i32 reader_count;
  i32 reader_capacity;
};

// Terms of a query (the slots of a matched-table record).
static constexpr u32 ECS_QUERY_MAX_TERMS = 16;

// A cached query's record of one matched table (the query module fills and walks them; the
// command applier stamps and snapshots the columns written through them).
struct EcsMatch {
  EcsTable* table;
  i16 columns[ECS_QUERY_MAX_TERMS];  // table column per slot, -1 when absent
  u32 column_mask;                   // slots with a column
  u64* seen;                         // ticks as last seen: [0] structure, [c + 1] column c
  i32 seen_capacity;
  EcsMatch* next;
};

// One world-owned allocator (a TLSF heap tied to a resource); the world destroys its heap.
struct EcsOwnedAllocator {
  struct EcsWorld* world;
  u32 resource;     // 1-based index of the owning resource
  Allocator heap;   // the heap's allocator record
  EcsOwnedAllocator* next;
};

// Per-lane flush statistics, one cache line per lane (nanoseconds).
struct alignas(64) EcsLaneFlushStats {
  u64 build_ns;
  u64 commands_ns;
  u64 flush_ns;
  u64 tasks_ns;
  u64 systems_ns;
  u64 single_part_ns;  // tasks that were a whole (step, system) entry; folded after each run
  // The end stamp of the timed task this lane ran last in the current run (null: none, or
  // something else ran since): a task whose only dependency it was, run next on this lane, was
  // released by its completion here and starts at that stamp instead of reading the clock again.
  const EcsSystemTask* clock_task;
  u64 clock_ns;
  // 1 while the lane runs a graph alone, task after task (nothing of the task runtime between
  // two tasks): a task after a timed one starts at its end stamp.
  u32 back_to_back;
};

// u32 words between two lanes' run sequences (a cache line each).
static constexpr u32 ECS_RUN_SEQUENCE_STRIDE = 16;

// What the filling lane tells the other lanes about a run of the flush's task graph: the run's
// sequence number (30 bits) << 2, | an EcsRunGateMode. Each word on a cache line of its own.
enum EcsRunGateMode : u32 {
  ECS_RUN_GATE_DONE = 0,      // the filling lane has run the tasks alone; spawns are applied together
  ECS_RUN_GATE_PARALLEL = 1,  // every lane takes part in the task graph
  ECS_RUN_GATE_ALONE = 2,     // the filling lane runs the tasks alone and applies their spawns alone
  // After ECS_RUN_GATE_ALONE or ECS_RUN_GATE_PARALLEL in the flush's last run, or in place of
  // ECS_RUN_GATE_ALONE when the gate is quiet: the filling lane has finished the flush. The other
  // lanes leave on seeing it instead of at an all-lane barrier, so the filling lane goes on
  // without waiting for them to come across.
  ECS_RUN_GATE_ENDED = 3,
};
struct alignas(64) EcsRunGate {
  alignas(64) u32 word;
  alignas(64) u32 sleepers;  // lanes waiting on word (lane_barrier_block, or timed naps after a quiet end)
  u64 release_ns;
  // 1 while the last flush ended with ECS_RUN_GATE_ENDED: the lanes wait at the next gate in timed
  // naps only, so the filling lane may end that flush alone with the one store of the end, with no
  // wake-up. Written by the filling lane at a flush's end, only when it changes.
  alignas(64) u32 quiet;
};

// A task of a graph the filling lane runs alone, in order.
struct EcsSerialTask {
  MCRTaskFn fn;
  void* arg;
};

// The schedule of one flush: per enqueued position its dependencies, per (step, system) entry and
// part its task dependencies.
struct EcsSchedule {
  i32** deps;             // per enqueued position: system indices it depends on
  i32* dep_counts;
  u16** task_deps;        // per (step, system) entry and part: task ids it depends on
  u16* task_dep_counts;
  u8* parts;              // per enqueued position: parts of the system
  i32 steps;              // steps it was built for
};

struct EcsScheduleCacheEntry {
  u64 key;
  i32 systems;
  i32 steps;
  i32 lanes;
  EcsSchedule schedule;
  i32 stamp;
  i32 valid;
  Arena* arena;  // "ecs: sched cache"
};

// The whole state of an entity-component-system world.
struct EcsWorld {
  // Entity ids.
  u64* entity_ids;                 // dense array: [1, alive_count) alive, then reserved, then freed
  EcsEntityRecord** entity_pages;  // page table; null = page never touched
  i32 entity_id_count;             // positions used (starts 1)
  i32 entity_id_capacity;
  i32 alive_count;                 // end of the alive region (starts 1)
  i32 entity_page_count;           // highest page + 1
  i32 entity_page_capacity;
  u64 last_entity_id;              // atomic id counter; a fresh index is the counter after an increment
  Allocator* id_allocator;         // grows pages and the dense array for entities (points at allocator)
  i32 spawn_reserved_ids;          // positions after the alive region held by spawns being applied
  Mutex entity_lock;

  Allocator allocator;             // the world allocator; context = the world
  Allocator world_arena_allocator; // arena_allocator of the world arena
  EcsOwnedAllocator* owned_allocators;
  u64 bridge_alloc_reserved;
  u64 table_arena_threshold;

  // Flush bookkeeping read and reset by the statistics snapshot.
  EcsSystem** lane_running_system;  // per lane, at [lane * ECS_LANE_SLOT_STRIDE]: the system whose part it runs, or null
  EcsLaneFlushStats* lane_stats;    // QX_MAX_LANES entries
  u32 flush_count;
  u64 spread_tail_wait_ns;
  u64 spread_head_skew_ns;
  u64 spread_gap_ns;
  u64 single_part_ns;

  // Change ticks.
  u64 tick_counter;  // atomic (2 after creation)
  u64* lane_ticks;   // per lane, at [lane * ECS_LANE_SLOT_STRIDE]: the tick it stamps with; 0 = none
  u64 current_tick;  // the tick when a lane has none (2 after creation)

  // Component registry.
  u64 next_small_component_id;
  EcsComponentInfo* component_infos;      // 256 direct entries
  EcsComponentRecord* component_records;  // 256 direct entries
  i32 component_count;
  Arena* component_arena;                 // "ecs: components"
  Allocator component_allocator;
  EcsIdMap* component_id_map;             // id (>= 256) -> combined entry
  EcsIdMap* component_name_map;           // name hash -> id
  struct EcsComponentEntry** component_chunks;  // chunks of 64 combined entries for large ids
  u32 component_chunk_capacity;
  u32 large_component_count;

  // Archetype tables.
  EcsTable** table_chunks;  // chunks of 64 table records
  i32 table_chunk_count;
  i32 table_chunk_capacity;
  i32 table_count;
  EcsTable* root_table;
  EcsTableMap* table_map;
  EcsTable** arena_tables;
  i32 arena_table_count;
  i32 arena_table_capacity;

  // Queries and systems.
  EcsQuery** cached_queries;
  i32 cached_query_count;
  i32 cached_query_capacity;
  EcsMatch* match_free_list;
  EcsSystem** system_chunks;  // chunks of 32 system records
  i32 system_chunk_capacity;
  i32 system_count;

  // Resources.
  EcsResourceEntry** resource_chunks;  // chunks of 32 entries
  u32 resource_count;
  u32 resource_chunk_capacity;

  // Deferred commands and spawns. What every lane reads in each flush (the buffers, whether the
  // world defers, whether spawns wait) sits on lines apart from what the filling lane writes in
  // each flush: a line that others read and this lane writes travels between the caches twice.
  EcsLaneCommands* lanes;
  i32 lane_count;
  alignas(64) i32 deferring;  // written by the filling lane as a flush starts and ends: a line of its own
  alignas(64) u32 pending_spawns;  // atomic
  EcsSpawnRecord** spawn_apply_list;
  u32 spawn_apply_count;
  u32 spawn_claim_together;  // the application in progress claims taken ids on every lane

  // Flush and schedule.
  alignas(64) i32* enqueue_chunks[ECS_ENQUEUE_CHUNKS];
  i32 enqueue_count;
  i32 enqueue_chunk_count;
  TempScope enqueue_scope;
  u64 enqueue_key;
  i32 flush_epoch;  // 1 after creation
  EcsSchedule schedule;
  EcsScheduleCacheEntry schedule_cache[ECS_SCHEDULE_CACHE_ENTRIES];
  i32 schedule_clock;
  MCRTaskQueue tasks;
  EcsSystemTask** spread_tasks;  // per (step, system) entry of the running flush
  u8* spread_parts;
  i32 spread_count;

  // The task graph kept in `tasks` between flushes (filled again only when the schedule, the
  // lanes, the steps or a fused system change), its records, and what each run reads of the flush.
  u64 run_tick_base;              // change tick of entry 0 of the running flush
  f32 run_delta_time;
  i32 run_step_base;              // step of the running flush's first step
  u32 run_claim_pass;             // claim pass of the running flush (never 0)
  u32 schedule_stores;            // schedules stored in the cache so far
  u32 graph_stores;               // schedule_stores when the kept graph was filled
  const EcsScheduleCacheEntry* graph_entry;  // its schedule; null = no graph kept
  const EcsScheduleCacheEntry* schedule_entry;  // the schedule of the flush being filled
  i32 graph_steps;
  i32 graph_systems;
  u32 graph_lanes;
  EcsSystemTask* graph_records;   // per (step, system) entry its parts' records, entry after entry
  u32 graph_record_capacity;
  EcsClaimRecord* graph_claims;   // per (step, system) entry
  u32 graph_claim_capacity;
  u64* graph_claim_shares;        // the claimed entries' share cursors (EcsClaimRecord.shares)
  u32 graph_claim_share_capacity;
  EcsSerialTask* graph_serial;    // a graph of whole entries: its tasks in the order they were filled
  u32 graph_serial_count;
  u32 graph_serial_capacity;
  u32 graph_is_serial;            // 1: the kept graph is graph_serial (a chain; the task queue is empty)
  u32 graph_serial_whole;         // 1: graph_serial holds the kept graph's tasks (all whole entries)
  u32 run_serial;                 // 1: the running flush's graph is graph_serial
  u64 graph_last_run_ns;          // the whole-entry tasks' time in the last run (0: filled since, not run)
  u32 graph_last_spawned;         // 1: the last run the filling lane made alone queued spawns
  // Read by every lane as a flush starts: apart from the fields the filling lane writes in each flush.
  alignas(64) EcsRunGate* run_gate;
  // Per lane of the group, at [lane * ECS_RUN_SEQUENCE_STRIDE]: the last run it entered (for a lane
  // outside the group of the last flush, that flush's last run); at [+ 1]: the last run of the last
  // flush it has left (a flush ended by ECS_RUN_GATE_ENDED is left by the lanes after the filling
  // lane has gone on; the world is destroyed only once every lane has left its flushes).
  u32* lane_run_sequence;
  alignas(64) u8* graph_fused;    // per enqueued position: 1 = its parts run fused in one task
  u32 graph_fused_capacity;
  // How the enqueued systems enter the graph before the changed-only test (per position), and the
  // changed-only candidates with the positions of their writers, kept while the schedule
  // (how_entry, how_stores), the structure (version) and the systems' flags stay as they were.
  u8* how_base;
  u32 how_base_capacity;
  i32* how_quiet;
  u32 how_quiet_capacity;
  u32 how_quiet_count;            // i32 words of how_quiet in use
  const EcsScheduleCacheEntry* how_entry;  // null: nothing prepared
  u32 how_stores;
  u32 how_flags;
  u64 how_version;
  u32 system_flags_version;       // changes whenever a system's changed-only flag does

  u32 world_id;  // 1 for the first world of the process
  u64 version;   // structure version
  Mutex component_lock;
};

// ---------------------------------------------------------------------------------------------
// Ids

static inline u32 ecs_id_index(u64 id) { return (u32)id; }
static inline u32 ecs_id_generation(u64 id) { return (u32)(id >> 32); }
static inline u64 ecs_id_make(u32 index, u32 generation) { return ((u64)generation << 32) | index; }

// ---------------------------------------------------------------------------------------------
// World

// ecs_world_create_ex with no description.
EcsWorld* ecs_world_create(void);
// Creates a world; never null (arena exhaustion is fatal).
EcsWorld* ecs_world_create_ex(const EcsWorldInitDesc* desc);
// Releases everything the world owns, the world record included.
void ecs_world_destroy(EcsWorld* world);

// ---------------------------------------------------------------------------------------------
// Entity ids

// 1 when the id is alive, else 0. Reads only; safe on any lane.
i32 ecs_is_alive(const EcsWorld* world, u64 id);
// The record of an alive id, else null.
EcsEntityRecord* ecs_entity_record(const EcsWorld* world, u64 id);
// An empty entity; inside a deferred region a fresh id whose creation is queued.
u64 ecs_entity_new(EcsWorld* world);
// ecs_entity_ids_alloc for n > 0; nothing for n = 0.
void ecs_entity_new_n(EcsWorld* world, u64* out_ids, u32 n);
// Reserves n ids that are not alive (oldest freed ids first, then fresh ones); a spawn makes them alive.
void ecs_entity_ids_alloc(EcsWorld* world, u64* out_ids, u32 n);
// Puts a given id into the alive region.
EcsEntityRecord* ecs_entity_make_alive(EcsWorld* world, u64 id, Allocator* allocator);
// The page of an id's index, created on first use.
EcsEntityRecord* ecs_entity_page_ensure(EcsWorld* world, u64 id, Allocator* allocator);
// Makes room for `needed` positions in the dense id array, doubling it through `allocator`. The old
// array is left to the allocator: lanes looking ids up may still read it.
void ecs_entity_ids_reserve(EcsWorld* world, i32 needed, Allocator* allocator);
// Frees an alive id (its row must already be gone); the next use of its index has generation + 1.
void ecs_entity_free_id(EcsWorld* world, u64 id);
// The same for an id already known to be alive with this record.
void ecs_entity_free_record(EcsWorld* world, u64 id, EcsEntityRecord* record);
