// The component registry (components registered by name, size and alignment; they are entities
// too) with its lock-free lookup maps and hooks, and the archetype tables: one row per entity,
// one column per sized component, change ticks, cached add/remove transitions, the map from
// component set to table, and the row operations (append, delete, move, grow).
#pragma once

#include "engine/ecs/ecs_world.h"

// ---------------------------------------------------------------------------------------------
// Records

// Destructor hook: the values of rows that go away.
typedef void (*EcsDtorFn)(void* values, i32 count, const EcsComponentInfo* info, EcsWorld* world);
// Per-entity removal hook.
typedef void (*EcsOnRemoveFn)(EcsWorld* world, u64 entity, const EcsComponentInfo* info);
// Batch removal hook (never called by the storage itself).
typedef void (*EcsOnRemoveBatchFn)(EcsWorld* world, const u64* entities, i32 count, const EcsComponentInfo* info);

struct EcsComponentInfo {
  u32 size;         // bytes of one value; 0 = tag (no column)
  u32 align;
  u64 name_hash;    // FNV-1a 32 of the name
  u64 id;           // the component's entity id; 0 in a direct entry no component has taken
  const char* name; // the caller's name, kept
  EcsDtorFn dtor;
  EcsOnRemoveFn on_remove;
  EcsOnRemoveBatchFn on_remove_batch;
  const void* row_tracker;  // the one user that tracks the component's rows, or null
};

struct EcsTableNode {
  EcsTable* table;
  i16 column;      // the table's column of the component, -1 for a tag
  i16 type_index;  // position of the component in the table's type
  EcsTableNode* prev;
  EcsTableNode* next;
};

// Index from a component to the tables that hold it.
struct EcsComponentRecord {
  u64 id;  // 0 in a direct entry no component has taken
  EcsComponentInfo* info;
  EcsTableNode* first;  // tables holding the component, in creation order
  EcsTableNode* last;
  i32 table_count;
  EcsTableNode** table_nodes;  // by table index; null for tables without the component
  i32 table_nodes_capacity;
  EcsAccessLists access;
};

// Registry entry of a component with an id of 256 or more.
struct EcsComponentEntry {
  EcsComponentRecord record;
  EcsComponentInfo info;
};

// Open-addressing map read without locks; value 0 = empty slot.
struct EcsIdMapEntry {
  u64 key;
  u64 value;
};
struct EcsIdMap {
  EcsIdMapEntry* entries;
  u32 mask;   // capacity - 1
  u32 count;
};

struct EcsColumn {
  u8* data;               // capacity values of info->size bytes
  EcsComponentInfo* info;
  Arena* arena;           // own arena in an arena table, else null
  // For a component whose rows are tracked (ecs_component_track_rows): a byte per row that ecs_set
  // sets for the row it writes, and a mark that every other change stamp of the column sets. Both
  // are cleared only by the tracker; rows at or past row_mark_capacity carry no mark.
  u8* row_marks;
  u32 row_mark_capacity;
  u32 bulk_mark;
};

// Target columns for each column of the table that is left (-1 when the target lacks it).
struct EcsColumnMap {
  i16* columns;
  i16 count;
};

struct EcsTableEdge {
  u64 component;      // 0 = empty
  EcsTable* target;   // null = not yet known
  EcsColumnMap* map;  // null when the edge's own table has no columns
};

struct EcsEdgeSet {
  EcsTableEdge* direct;  // 256 entries for ids below 256, allocated on first use
  EcsTableEdge* hashed;  // open addressing for larger ids
  u32 capacity;
  u32 count;
};

struct EcsTableMapBucket {
  u64** keys;        // sorted id lists (copies)
  i32* key_counts;
  EcsTable** tables;
  i32 count;
  i32 capacity;
};

// The world's component-set -> table map (64 buckets by wyhash of the ids' bytes).
struct EcsTableMap {
  EcsTableMapBucket buckets[ECS_TABLE_MAP_BUCKETS];
};

struct EcsTable {
  i32 index;             // position in the world's table list; 0 is the root table
  u64* type;             // component ids, sorted ascending
  i32 type_count;
  u64* entities;         // entity id of each row
  EcsColumn* columns;    // one per sized component, in type order
  i32 count;             // rows in use
  i32 capacity;          // rows allocated
  i32 spawn_rows;        // rows reserved by spawns being applied (after count)
  Arena* entity_arena;   // arena of entities in an arena table, else null
  EcsEdgeSet add_edges;
  EcsEdgeSet remove_edges;
  u64 component_mask;    // bit (id & 63) for every component of the type
  u64* ticks;            // column_count + 1: [0] structure, [c + 1] column c
  i16 column_count;
  i16* column_map;       // 256: column + 1, ~type position for a tag, 0 when absent
  i32 has_hooks;         // some column's component has on_remove or dtor
  EcsWorld* world;
};

// ---------------------------------------------------------------------------------------------
// Registry

// FNV-1a 32 of a NUL-terminated name (an empty or null name hashes to 0x811C9DC5).
u32 ecs_name_hash(const char* name);
// The id of the component with this name, registered when new. A name whose hash is taken by a
// different name, or a name registered again with another size or alignment, is an assertion.
// Safe on any lane.
u64 ecs_component_register(EcsWorld* world, u32 size, u32 align, const char* name);
// The creating step, under component_lock.
u64 ecs_component_create(EcsWorld* world, u32 size, u32 align, const char* name);
// The next free id below 256, made alive; 0 when none is left.
u64 ecs_component_id_alloc(EcsWorld* world);
// Lock-free lookup of a name hash; 0 when absent.
u64 ecs_component_find_hash(const EcsWorld* world, u64 hash);
// Lock-free lookup of a component id of 256 or more; null when absent.
EcsComponentEntry* ecs_component_record_find(const EcsWorld* world, u64 id);
// The record of a registered component, else null.
EcsComponentRecord* ecs_component_record(const EcsWorld* world, u64 id);
// Direct entry for ids below 256 (registered or not); registered info or null (logged) above.
EcsComponentInfo* ecs_component_info(const EcsWorld* world, u64 id);
// The same without the message, and null for a direct entry no component has taken.
EcsComponentInfo* ecs_component_info_try(const EcsWorld* world, u64 id);
// Sets the destructor hook; 0 when the component has no info, else 1.
i32 ecs_component_set_dtor(EcsWorld* world, u64 id, EcsDtorFn fn);
// Sets the removal hook; a different second hook is refused with a message.
void ecs_component_on_remove(EcsWorld* world, u64 id, EcsOnRemoveFn fn);
// Sets the batch removal hook under the same refusal rule.
void ecs_component_on_remove_batch(EcsWorld* world, u64 id, EcsOnRemoveBatchFn fn);
// Recomputes has_hooks of every table that holds the component.
void ecs_component_refresh_hooks(EcsWorld* world, u64 id);
// Inserts into a lock-free map, growing it (the new header is published by atomic exchange).
void ecs_id_map_insert(EcsIdMap** map_slot, Allocator* allocator, u64 key, u64 value);
// Lock-free lookup; 0 when absent.
u64 ecs_id_map_find(const EcsIdMap* map, u64 key);

// ---------------------------------------------------------------------------------------------
// Tables

// The table at an index, or null outside 0 ... table_count - 1.
EcsTable* ecs_world_table_at(const EcsWorld* world, i32 index);
EcsTable* ecs_table_alloc(EcsWorld* world);
// Initialises a table with a sorted id list (null/0 = the empty type).
void ecs_table_init(EcsWorld* world, EcsTable* table, const u64* ids, i32 count);
EcsTable* ecs_table_map_find(const EcsTableMap* map, const u64* ids, i32 count);
// Inserts (or replaces the table of an equal key).
void ecs_table_map_insert(EcsWorld* world, EcsTableMap* map, const u64* ids, i32 count, EcsTable* table);
// The table of a sorted id list, created when absent.
EcsTable* ecs_table_find_or_create(EcsWorld* world, const u64* ids, i32 count);
// The table with the component added (the table itself when already there).
EcsTable* ecs_table_add_target(EcsWorld* world, EcsTable* table, u64 component);
// The table with the component removed, through the cached remove edge; *out_map gets its map.
EcsTable* ecs_table_remove_target(EcsWorld* world, EcsTable* table, u64 component, EcsColumnMap** out_map);
EcsTableEdge* ecs_table_edge_ensure(EcsWorld* world, EcsEdgeSet* edges, u64 component);
EcsTableEdge* ecs_table_edge_find(EcsTableEdge* hashed, u32 capacity, u64 component);
// The add edge of a table for a component, target and map built on first use.
EcsTableEdge* ecs_table_add_edge(EcsWorld* world, EcsTable* table, u64 component);
// Column map from one table to another; null when the first has no columns.
EcsColumnMap* ecs_column_map_build(EcsWorld* world, const EcsTable* from, const EcsTable* to);
// Appends a zeroed row for the entity; returns the row.
u32 ecs_table_append(EcsWorld* world, EcsTable* table, u64 entity);
// Deletes a row, moving the last row into it; hooks run when run_hooks.
void ecs_table_delete_row(EcsWorld* world, EcsTable* table, u32 row, i32 run_hooks);
// Moves an entity's row from one table to another.
void ecs_table_move_row(EcsWorld* world, u64 entity, EcsTable* to, EcsTable* from, u32 from_row,
                        const EcsColumnMap* map, i32 propagate_ticks);
void ecs_table_grow(EcsWorld* world, EcsTable* table, i32 capacity);
void* ecs_column_realloc(EcsWorld* world, Arena** arena_slot, void* old_data, u32 element_size, i32 rows,
                         i32 capacity, i32 own_arena);
i32 ecs_table_has(const EcsTable* table, u64 id);
// Column data (or null) and its index in *out_column (-1 when absent).
void* ecs_table_column(const EcsTable* table, u64 id, i32* out_column);
// Column index or -1 (a tag has none).
i32 ecs_table_column_index(const EcsTable* table, u64 id);
// Column index through the component's record (any id), or -1.
i32 ecs_table_record_column(const EcsTable* table, u64 id);
static inline void* ecs_table_column_row(const EcsTable* table, u32 row, i32 column) {
  return table->columns[column].data + (u64)row * table->columns[column].info->size;
}
// Stamps a column with the calling lane's tick (written only when different).
void ecs_table_mark_changed(EcsWorld* world, EcsTable* table, i32 column);
void ecs_table_set_column_tick(EcsTable* table, i32 column, u64 tick);
// ecs_table_mark_changed for one row that was written: the column's tick, and for a tracked
// component the row's mark (in place of the column's bulk mark).
void ecs_table_mark_row_changed(EcsWorld* world, EcsTable* table, i32 column, u32 row);
// Makes `tracker` the one user that tracks a sized component's rows; false when another one does.
bool ecs_component_track_rows(EcsWorld* world, u64 component, const void* tracker);
// Ends the tracking by `tracker` (nothing when another one tracks the rows).
void ecs_component_untrack_rows(EcsWorld* world, u64 component, const void* tracker);
// Gives the storage of empty arena tables back (after command application).
void ecs_tables_release_empty(EcsWorld* world);
// Offers a new table to a cached query (the query module; every table creation calls it for each
// cached query).
void ecs_query_add_table(EcsQuery* query, EcsTable* table);
