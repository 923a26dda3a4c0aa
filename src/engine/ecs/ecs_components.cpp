// Component registry and archetype tables.
#include "engine/ecs/ecs_components.h"

#include "engine/ecs/ecs_internal.h"
#include "lib/formats/formats_types.h"
#include "lib/profile/profile_zone.h"

// Keeps the component registry and the archetype tables that hold entities with one same set of
// component ids. Registration turns a name hash into an id and publishes its info and record
// through lock-free maps. A sorted id list then finds or creates a table, which links itself into
// the record of each registered component and is offered to the cached queries. Cached add and
// remove edges lead from table to table, and a row move follows such an edge's column map,
// appending to the target before deleting from the source. Ticks and the world's version tell
// readers that rows, columns or storage changed.
static constexpr u64 ECS_HASH_MUL = 0x9E3779B97F4A7C15ull;
// Must be a power of two, since probing wraps with capacity - 1 as a mask, and doubling keeps it
// one.
static constexpr u32 ECS_ID_MAP_INITIAL = 64;
static constexpr u32 ECS_COMPONENT_CHUNK_SIZE = 64;
static constexpr u32 ECS_COMPONENT_CHUNKS_INITIAL = 16;
static constexpr i32 ECS_TABLE_CHUNK_SIZE = 64;
static constexpr i32 ECS_TABLE_CHUNKS_INITIAL = 4;
static constexpr i32 ECS_TABLE_NODES_INITIAL = 16;
static constexpr i32 ECS_ARENA_TABLES_INITIAL = 16;
static constexpr i32 ECS_TABLE_MAP_BUCKET_INITIAL = 4;
// Also a power of two, for the same masking in the hashed edge arrays.
static constexpr u32 ECS_EDGES_HASHED_INITIAL = 8;
static constexpr u64 ECS_COLUMN_ARENA_COMMIT = KB(64);
// A column arena reserves this many times the bytes first asked of it, so about three doublings
// fit before a new arena is needed.
static constexpr u64 ECS_COLUMN_ARENA_FACTOR = 8;

// Takes bits 32 and up of the product, because the low bits of a multiplicative hash mix poorly.
// The mask must be a power of two minus one.
static inline u32 ecs_hash_slot(u64 key, u32 mask) { return (u32)((key * ECS_HASH_MUL) >> 32) & mask; }

// ---------------------------------------------------------------------------------------------
// Lock-free id maps

u64 ecs_id_map_find(const EcsIdMap* map, u64 key) {
  // A map that was never inserted into is null and answers 0, the same answer as for a missing
  // key.
  if (!map) return 0;
  const EcsIdMapEntry* e = map->entries;
  u32 mask = map->mask;
  for (u32 slot = ecs_hash_slot(key, mask);; slot = (slot + 1) & mask) {
    // The acquire load pairs with the release store in ecs_id_map_put: once a non-zero value is
    // seen, the key beside it is already written. A zero value ends the probe, which works because
    // entries are never removed and a quarter of the slots stay free.
    u64 v = ecs_load_acquire(&e[slot].value);
    if (v == 0) return 0;
    if (ecs_load_relaxed(&e[slot].key) == key) return v;
  }
}

// The value must not be 0, which marks a free slot. Equal keys are not looked for, so callers pass
// a key that the map does not hold yet. One writer at a time.
static void ecs_id_map_put(EcsIdMap* m, u64 key, u64 value) {
  for (u32 slot = ecs_hash_slot(key, m->mask);; slot = (slot + 1) & m->mask) {
    if (m->entries[slot].value == 0) {
      // Key first, value second: a reader that finds the value non-zero goes on to compare the
      // key.
      ecs_store_relaxed(&m->entries[slot].key, key);
      ecs_store_release(&m->entries[slot].value, value);
      m->count++;
      return;
    }
  }
}

void ecs_id_map_insert(EcsIdMap** map_slot, Allocator* allocator, u64 key, u64 value) {
  EcsIdMap* m = *map_slot;
  // Grows when the new entry would fill more than three quarters. With 64 slots, 48 entries fit
  // (192 < 192 is false) and the 49th doubles the map (192 < 196).
  if (!m || 3ull * ((u64)m->mask + 1) < 4ull * ((u64)m->count + 1)) {
    u32 cap = m ? 2 * (m->mask + 1) : ECS_ID_MAP_INITIAL;
    EcsIdMap* nm = (EcsIdMap*)allocator->alloc(allocator->ctx, sizeof(EcsIdMap), 16, 1);
    nm->entries = (EcsIdMapEntry*)allocator->alloc(allocator->ctx, sizeof(EcsIdMapEntry) * cap, 16, 1);
    nm->mask = cap - 1;
    nm->count = 0;
    // The copy is filled completely before the pointer is swapped, so a concurrent reader sees
    // either the old map or a full new one. The old map is not freed here, as a reader may still
    // be probing it.
    if (m) {
      for (u32 i = 0; i <= m->mask; i++)
        if (m->entries[i].value) ecs_id_map_put(nm, m->entries[i].key, m->entries[i].value);
    }
    (void)__atomic_exchange_n(map_slot, nm, __ATOMIC_SEQ_CST);
    m = nm;
  }
  ecs_id_map_put(m, key, value);
}

// ---------------------------------------------------------------------------------------------
// Registry

u32 ecs_name_hash(const char* name) { return reflect_typehash(name); }

// Returns 0 when no component has the hash. Takes no lock, so a miss may be outdated by the time
// the caller acts on it.
u64 ecs_component_find_hash(const EcsWorld* w, u64 hash) {
  return ecs_id_map_find(ecs_load_acquire(&w->component_name_map), hash);
}

// Knows large ids alone: ecs_component_create puts an id into this map when its data lives in a
// chunk entry. Small ids are reached by indexing instead.
EcsComponentEntry* ecs_component_record_find(const EcsWorld* w, u64 id) {
  return (EcsComponentEntry*)ecs_id_map_find(ecs_load_acquire(&w->component_id_map), id);
}

EcsComponentRecord* ecs_component_record(const EcsWorld* w, u64 id) {
  if (id < ECS_SMALL_ID_LIMIT) {
    EcsComponentRecord* r = &w->component_records[id];
    // The id is stored last, with release, when a component is created, so a non-zero id means the
    // other fields of the record can be read.
    return ecs_load_acquire(&r->id) ? r : nullptr;
  }
  EcsComponentEntry* e = ecs_component_record_find(w, id);
  return e ? &e->record : nullptr;
}

EcsComponentInfo* ecs_component_info(const EcsWorld* w, u64 id) {
  // A small id gets its slot whether or not it was registered. Callers that need to know use
  // ecs_component_info_try, which checks the stored id.
  if (id < ECS_SMALL_ID_LIMIT) return &w->component_infos[id];
  EcsComponentEntry* e = ecs_component_record_find(w, id);
  if (!e) {
    LOG_ERROR("ecs", "ecs: entity % is not a registered component", id);
    return nullptr;
  }
  return &e->info;
}

EcsComponentInfo* ecs_component_info_try(const EcsWorld* w, u64 id) {
  if (id < ECS_SMALL_ID_LIMIT) {
    EcsComponentInfo* i = &w->component_infos[id];
    return ecs_load_acquire(&i->id) ? i : nullptr;
  }
  EcsComponentEntry* e = ecs_component_record_find(w, id);
  return e ? &e->info : nullptr;
}

static bool ecs_names_equal(const char* a, const char* b) {
  if (a == b) return true;
  if (!a) a = "";
  if (!b) b = "";
  return strcmp(a, b) == 0;
}

// Two names with one hash, or one name with two layouts, would silently share a component.
static void ecs_component_check_same(const EcsWorld* w, u64 id, u32 size, u32 align, const char* name) {
  const EcsComponentInfo* info = ecs_component_info_try(w, id);
  if (!info) return;
  // A null name counts as the empty one, both here and in the comparison.
  const char* known = info->name ? info->name : "";
  const char* given = name ? name : "";
  QX_ASSERTF(ecs_names_equal(known, given),
             "ecs: component names '%' and '%' have the same hash %: rename one of them", known, given,
             fmt_hex(info->name_hash, 8));
  QX_ASSERTF(info->size == size && info->align == align,
             "ecs: component '%' registered again with size % and alignment % (it has size % and alignment %)",
             given, size, align, info->size, info->align);
}

// Looks up without the lock first, since most calls concern a known name, and looks again under
// it, because another thread may have registered the name in between. An id that already existed
// is checked for the same name, size and alignment.
u64 ecs_component_register(EcsWorld* w, u32 size, u32 align, const char* name) {
  u32 hash = ecs_name_hash(name);
  u64 id = ecs_component_find_hash(w, hash);
  if (!id) {
    mutex_lock(w->component_lock);
    id = ecs_component_find_hash(w, hash);
    if (!id) {
      id = ecs_component_create(w, size, align, name);
      mutex_unlock(w->component_lock);
      return id;
    }
    mutex_unlock(w->component_lock);
  }
  ecs_component_check_same(w, id, size, align, name);
  return id;
}

// Hands out ids below ECS_SMALL_ID_LIMIT, which get the direct array lookups, and returns 0 once
// they are used up. The counter is plain, so callers must be serialized; ecs_component_register
// does it with component_lock.
u64 ecs_component_id_alloc(EcsWorld* w) {
  while (w->next_small_component_id < ECS_SMALL_ID_LIMIT) {
    u64 candidate = w->next_small_component_id++;
    EcsEntityRecord* r = ecs_record_of_index(w, candidate);
    // The id already belongs to a live entity. The counter has moved past it, so it is not tried
    // again.
    if (r && ecs_load_relaxed(&r->dense) != 0) continue;
    mutex_lock(w->entity_lock);
    ecs_entity_make_alive(w, candidate, &w->component_allocator);
    mutex_unlock(w->entity_lock);
    return candidate;
  }
  return 0;
}

// Does not test whether the name exists; ecs_component_register does that and holds component_lock
// around this call. The name pointer is kept, not copied, so the string must outlive the world's
// use of the component.
u64 ecs_component_create(EcsWorld* w, u32 size, u32 align, const char* name) {
  u32 hash = ecs_name_hash(name);
  u64 id = ecs_component_id_alloc(w);
  EcsComponentInfo* info;
  EcsComponentRecord* rec;
  EcsComponentEntry* entry = nullptr;
  if (id == 0) {
    // Small ids have run out, so the component takes an ordinary entity id and its data goes into
    // a chunked entry.
    id = __atomic_add_fetch(&w->last_entity_id, 1, __ATOMIC_RELAXED);
    QX_ASSERTF(id <= ECS_ID_INDEX_MAX, "ecs: entity ids exhausted");
    mutex_lock(w->entity_lock);
    ecs_entity_make_alive(w, id, &w->component_allocator);
    mutex_unlock(w->entity_lock);
    // Entries sit in chunks of 64 that do not move, because tables keep pointers to the info. With
    // 64 large components already present, the next one is slot 0 of chunk 1. Only the array of
    // chunk pointers is ever reallocated.
    u32 chunk = w->large_component_count / ECS_COMPONENT_CHUNK_SIZE;
    if (chunk >= w->component_chunk_capacity) {
      u32 cap = w->component_chunk_capacity ? w->component_chunk_capacity * 2 : ECS_COMPONENT_CHUNKS_INITIAL;
      if (cap < chunk + 1) cap = chunk + 1;
      EcsComponentEntry** chunks = (EcsComponentEntry**)arena_alloc(w->component_arena, sizeof(void*) * cap, 16, 1);
      for (u32 i = 0; i < w->component_chunk_capacity; i++) chunks[i] = w->component_chunks[i];
      (void)__atomic_exchange_n(&w->component_chunks, chunks, __ATOMIC_SEQ_CST);
      w->component_chunk_capacity = cap;
    }
    if (!w->component_chunks[chunk]) {
      EcsComponentEntry* c = (EcsComponentEntry*)arena_alloc(
          w->component_arena, sizeof(EcsComponentEntry) * ECS_COMPONENT_CHUNK_SIZE, 16, 1);
      ecs_store_release(&w->component_chunks[chunk], c);
    }
    entry = &w->component_chunks[chunk][w->large_component_count % ECS_COMPONENT_CHUNK_SIZE];
    info = &entry->info;
    rec = &entry->record;
  } else {
    info = &w->component_infos[id];
    rec = &w->component_records[id];
  }
  info->size = size;
  info->align = align;
  info->name = name;
  info->name_hash = hash;
  // Release store after the other info fields, for the acquire load in ecs_component_info_try.
  ecs_store_release(&info->id, id);
  w->component_count++;
  rec->info = info;
  rec->first = rec->last = nullptr;
  rec->table_count = 0;
  ecs_store_release(&rec->id, id);
  if (entry) {
    // Inserted after the entry is filled in, so that a lookup without the lock cannot reach a
    // half-written one.
    ecs_id_map_insert(&w->component_id_map, &w->component_allocator, id, (u64)(uintptr_t)entry);
    w->large_component_count++;
  }
  // The name comes last: whoever finds the id by hash can already use its info and record.
  ecs_id_map_insert(&w->component_name_map, &w->component_allocator, hash, id);
  return id;
}

// Tables cache in has_hooks whether a column has a removal hook or destructor. That flag is
// computed at table creation, so a hook set or cleared later must be carried to the existing
// tables holding the component. The flag covers the whole table, hence the scan over the other
// columns too.
void ecs_component_refresh_hooks(EcsWorld* w, u64 id) {
  EcsComponentRecord* rec = ecs_component_record(w, id);
  if (!rec) return;
  for (EcsTableNode* n = rec->first; n; n = n->next) {
    EcsTable* t = n->table;
    i32 hooks = 0;
    for (i32 c = 0; c < t->column_count; c++)
      if (t->columns[c].info->on_remove || t->columns[c].info->dtor) hooks = 1;
    t->has_hooks = hooks;
  }
}

// Replaces any earlier destructor, unlike the removal hooks below, which refuse a second function.
// Returns 0 when the component has no info.
i32 ecs_component_set_dtor(EcsWorld* w, u64 id, EcsDtorFn fn) {
  EcsComponentInfo* info = ecs_component_info(w, id);
  if (!info) return 0;
  info->dtor = fn;
  ecs_component_refresh_hooks(w, id);
  return 1;
}

void ecs_component_on_remove(EcsWorld* w, u64 id, EcsOnRemoveFn fn) {
  EcsComponentInfo* info = ecs_component_info(w, id);
  if (!info) return;
  // Setting the same function again is accepted, and null clears the hook, after which another one
  // can be set.
  if (fn && info->on_remove && info->on_remove != fn) {
    LOG_ERROR("ecs", "ecs: component % already has a removal hook; the second is refused", info->name);
    return;
  }
  info->on_remove = fn;
  ecs_component_refresh_hooks(w, id);
}

void ecs_component_on_remove_batch(EcsWorld* w, u64 id, EcsOnRemoveBatchFn fn) {
  EcsComponentInfo* info = ecs_component_info(w, id);
  if (!info) return;
  if (fn && info->on_remove_batch && info->on_remove_batch != fn) {
    LOG_ERROR("ecs", "ecs: component % already has a batch removal hook; the second is refused", info->name);
    return;
  }
  // has_hooks is left as it is, because it reflects on_remove and dtor and not the batch hook.
  info->on_remove_batch = fn;
}

// ---------------------------------------------------------------------------------------------
// Table list and table map

EcsTable* ecs_world_table_at(const EcsWorld* w, i32 index) {
  if (index < 0 || index >= w->table_count) return nullptr;
  // Tables live in chunks of 64, so their addresses stay valid as more are created. Index 70 is
  // slot 6 of chunk 1.
  return &w->table_chunks[index / ECS_TABLE_CHUNK_SIZE][index % ECS_TABLE_CHUNK_SIZE];
}

// Gives out a zeroed table with the next index. It already counts in table_count, but has no type
// or columns until ecs_table_init runs.
EcsTable* ecs_table_alloc(EcsWorld* w) {
  i32 index = w->table_count;
  i32 chunk = index / ECS_TABLE_CHUNK_SIZE;
  if (chunk >= w->table_chunk_capacity) {
    i32 cap = w->table_chunk_capacity ? w->table_chunk_capacity * 2 : ECS_TABLE_CHUNKS_INITIAL;
    if (cap < chunk + 1) cap = chunk + 1;
    EcsTable** chunks = (EcsTable**)ecs_world_alloc(w, sizeof(EcsTable*) * (u64)cap, 16);
    for (i32 i = 0; i < w->table_chunk_capacity; i++) chunks[i] = w->table_chunks[i];
    w->table_chunks = chunks;
    w->table_chunk_capacity = cap;
  }
  // Relies on pointers past the copied ones being null in a newly grown array.
  if (!w->table_chunks[chunk]) {
    w->table_chunks[chunk] = (EcsTable*)ecs_world_alloc(w, sizeof(EcsTable) * ECS_TABLE_CHUNK_SIZE, 64);
    w->table_chunk_count = chunk + 1;
  }
  EcsTable* t = &w->table_chunks[chunk][index % ECS_TABLE_CHUNK_SIZE];
  memset(t, 0, sizeof(*t));
  t->index = index;
  w->table_count++;
  w->version++;
  return t;
}

static EcsComponentInfo* ecs_registered_info(const EcsWorld* w, u64 id) { return ecs_component_info_try(w, id); }

// The ids must be sorted ascending without duplicates, as ecs_type_find searches them by halves
// and the table map compares them in order. They are copied, so the caller's list may be
// temporary.
void ecs_table_init(EcsWorld* w, EcsTable* t, const u64* ids, i32 count) {
  t->world = w;
  if (count > 0) {
    t->type = (u64*)ecs_world_alloc_raw(w, sizeof(u64) * (u64)count, 16);
    memcpy(t->type, ids, sizeof(u64) * (u64)count);
  }
  t->type_count = count;
  t->component_mask = 0;
  // A quick filter with one bit per id modulo 64. Ids 3 and 67 share bit 3, so a clear bit proves
  // absence while a set bit only suggests presence.
  for (i32 i = 0; i < count; i++) t->component_mask |= 1ull << (ids[i] & 63);
  t->column_map = (i16*)ecs_world_alloc(w, sizeof(i16) * ECS_SMALL_ID_LIMIT, 16);
  i32 columns = 0;
  for (i32 i = 0; i < count; i++) {
    // The map holds 0 for an absent id, column + 1 for one with data, and a negative value for one
    // without. A tag at type index 2 gets ~2 = -3; the loop below overwrites this for ids that
    // have a column.
    if (ids[i] < ECS_SMALL_ID_LIMIT) t->column_map[ids[i]] = (i16)~i;
    EcsComponentInfo* info = ecs_registered_info(w, ids[i]);
    // Ids with size 0, or that are no registered component, belong to the type but take no column.
    // The loop below must use the same test, since it fills exactly this many columns.
    if (info && info->size) columns++;
  }
  t->columns = columns ? (EcsColumn*)ecs_world_alloc(w, sizeof(EcsColumn) * (u64)columns, 16) : nullptr;
  i16* type_column = count ? (i16*)ecs_world_alloc_raw(w, sizeof(i16) * (u64)count, 16) : nullptr;
  i32 c = 0;
  for (i32 i = 0; i < count; i++) {
    EcsComponentInfo* info = ecs_registered_info(w, ids[i]);
    type_column[i] = -1;
    if (!info || !info->size) continue;
    t->columns[c].info = info;
    if (ids[i] < ECS_SMALL_ID_LIMIT) t->column_map[ids[i]] = (i16)(c + 1);
    type_column[i] = (i16)c;
    if (info->on_remove || info->dtor) t->has_hooks = 1;
    c++;
  }
  t->column_count = (i16)columns;
  // Slot 0 counts row changes of the table, and slot c + 1 holds the tick of column c, hence one
  // more slot than columns.
  t->ticks = (u64*)ecs_world_alloc_raw(w, sizeof(u64) * (u64)(columns + 1), 16);
  for (i32 i = 0; i <= columns; i++) t->ticks[i] = 1;
  for (i32 i = 0; i < count; i++) {
    EcsComponentRecord* rec = ecs_component_record(w, ids[i]);
    if (!rec) continue;
    EcsTableNode* node = (EcsTableNode*)ecs_world_alloc(w, sizeof(EcsTableNode), 16);
    node->table = t;
    node->column = type_column[i];
    node->type_index = (i16)i;
    node->prev = rec->last;
    if (rec->last) rec->last->next = node;
    else rec->first = node;
    rec->last = node;
    rec->table_count++;
    // table_nodes is indexed by table index, giving ecs_table_record_column its answer without
    // walking the list. Doubling may not reach far enough: for a first table with index 40, the
    // capacity of 16 is raised to 41.
    if (t->index >= rec->table_nodes_capacity) {
      i32 cap = rec->table_nodes_capacity ? rec->table_nodes_capacity * 2 : ECS_TABLE_NODES_INITIAL;
      if (cap < t->index + 1) cap = t->index + 1;
      EcsTableNode** nodes = (EcsTableNode**)ecs_world_alloc(w, sizeof(EcsTableNode*) * (u64)cap, 16);
      for (i32 k = 0; k < rec->table_nodes_capacity; k++) nodes[k] = rec->table_nodes[k];
      rec->table_nodes = nodes;
      rec->table_nodes_capacity = cap;
    }
    rec->table_nodes[t->index] = node;
  }
  // Done last, when the type, columns and nodes are complete, because a query may examine the
  // table right away.
  for (i32 i = 0; i < w->cached_query_count; i++) ecs_query_add_table(w->cached_queries[i], t);
}

static u32 ecs_table_map_bucket(const u64* ids, i32 count) {
  return (u32)(profile_wyhash(ids, sizeof(u64) * (u64)count) % ECS_TABLE_MAP_BUCKETS);
}

// Compares the full key, since different id lists share buckets. An empty list has a null key, so
// memcmp is skipped for it.
EcsTable* ecs_table_map_find(const EcsTableMap* map, const u64* ids, i32 count) {
  const EcsTableMapBucket* b = &map->buckets[ecs_table_map_bucket(ids, count)];
  for (i32 i = 0; i < b->count; i++) {
    if (b->key_counts[i] != count) continue;
    if (count == 0 || memcmp(b->keys[i], ids, sizeof(u64) * (u64)count) == 0) return b->tables[i];
  }
  return nullptr;
}

void ecs_table_map_insert(EcsWorld* w, EcsTableMap* map, const u64* ids, i32 count, EcsTable* table) {
  EcsTableMapBucket* b = &map->buckets[ecs_table_map_bucket(ids, count)];
  for (i32 i = 0; i < b->count; i++) {
    if (b->key_counts[i] == count && (count == 0 || memcmp(b->keys[i], ids, sizeof(u64) * (u64)count) == 0)) {
      // An equal key keeps its entry and gets the new table; no second entry is made.
      b->tables[i] = table;
      return;
    }
  }
  if (b->count == b->capacity) {
    i32 cap = b->capacity ? b->capacity * 2 : ECS_TABLE_MAP_BUCKET_INITIAL;
    u64** keys = (u64**)ecs_world_alloc(w, sizeof(u64*) * (u64)cap, 16);
    i32* counts = (i32*)ecs_world_alloc(w, sizeof(i32) * (u64)cap, 16);
    EcsTable** tables = (EcsTable**)ecs_world_alloc(w, sizeof(EcsTable*) * (u64)cap, 16);
    for (i32 i = 0; i < b->count; i++) {
      keys[i] = b->keys[i];
      counts[i] = b->key_counts[i];
      tables[i] = b->tables[i];
    }
    b->keys = keys;
    b->key_counts = counts;
    b->tables = tables;
    b->capacity = cap;
  }
  u64* key = nullptr;
  if (count) {
    // The map keeps its own copy of the key, so it does not depend on the caller's list.
    key = (u64*)ecs_world_alloc_raw(w, sizeof(u64) * (u64)count, 16);
    memcpy(key, ids, sizeof(u64) * (u64)count);
  }
  b->keys[b->count] = key;
  b->key_counts[b->count] = count;
  b->tables[b->count] = table;
  b->count++;
}

// The one way here from an id list to a table, so that each list has a single table. Order
// matters: {3, 5} and {5, 3} would be different keys, which is why the list must be sorted. The
// empty list is the root table and is not looked up in the map.
EcsTable* ecs_table_find_or_create(EcsWorld* w, const u64* ids, i32 count) {
  if (count == 0) return w->root_table;
  EcsTable* t = ecs_table_map_find(w->table_map, ids, count);
  if (t) return t;
  t = ecs_table_alloc(w);
  // Initialized before it goes into the map, so a lookup does not return a table without its type.
  ecs_table_init(w, t, ids, count);
  ecs_table_map_insert(w, w->table_map, ids, count, t);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Edges and transitions

EcsTableEdge* ecs_table_edge_find(EcsTableEdge* hashed, u32 capacity, u64 component) {
  // Nothing has been hashed yet; with a capacity of 0 the mask would also be wrong.
  if (!hashed || capacity == 0) return nullptr;
  u32 mask = capacity - 1;
  for (u32 slot = ecs_hash_slot(component, mask);; slot = (slot + 1) & mask) {
    if (hashed[slot].component == 0) return nullptr;
    if (hashed[slot].component == component) return &hashed[slot];
  }
}

// Returns the slot already holding the component, or the first free one on its probe path. There
// must be a free slot, or the loop would not end.
static EcsTableEdge* ecs_edge_slot(EcsTableEdge* hashed, u32 capacity, u64 component) {
  u32 mask = capacity - 1;
  u32 slot = ecs_hash_slot(component, mask);
  while (hashed[slot].component != 0 && hashed[slot].component != component) slot = (slot + 1) & mask;
  return &hashed[slot];
}

// Returns an edge that may still be empty: a null target means the caller has to resolve it. Small
// ids index a direct array, allocated on first use. Growth copies hashed edges elsewhere, so an
// edge pointer must not be kept across another call for the same set.
EcsTableEdge* ecs_table_edge_ensure(EcsWorld* w, EcsEdgeSet* edges, u64 component) {
  if (component < ECS_SMALL_ID_LIMIT) {
    if (!edges->direct) edges->direct = (EcsTableEdge*)ecs_world_alloc(w, sizeof(EcsTableEdge) * ECS_SMALL_ID_LIMIT, 16);
    EcsTableEdge* e = &edges->direct[component];
    e->component = component;
    return e;
  }
  EcsTableEdge* found = ecs_table_edge_find(edges->hashed, edges->capacity, component);
  if (found) return found;
  // Keeps a quarter of the slots free so that probes end. At capacity 8 the sixth edge fits (24 <
  // 24 is false) and the seventh doubles the array (24 < 28). A capacity of 0 grows at once.
  if (edges->capacity * 3 < edges->count * 4 + 4) {
    u32 cap = edges->capacity ? edges->capacity * 2 : ECS_EDGES_HASHED_INITIAL;
    EcsTableEdge* hashed = (EcsTableEdge*)ecs_world_alloc(w, sizeof(EcsTableEdge) * cap, 16);
    for (u32 i = 0; i < edges->capacity; i++)
      if (edges->hashed[i].component) *ecs_edge_slot(hashed, cap, edges->hashed[i].component) = edges->hashed[i];
    edges->hashed = hashed;
    edges->capacity = cap;
  }
  EcsTableEdge* e = ecs_edge_slot(edges->hashed, edges->capacity, component);
  e->component = component;
  e->target = nullptr;
  e->map = nullptr;
  edges->count++;
  return e;
}

static i32 ecs_type_find(const EcsTable* t, u64 id) {
  // The type is sorted: binary search.
  i32 lo = 0, hi = t->type_count;
  while (lo < hi) {
    i32 mid = (lo + hi) >> 1;
    if (t->type[mid] < id) lo = mid + 1;
    else hi = mid;
  }
  // lo is now the first position whose id is not below the wanted one, and equals type_count when
  // all are smaller.
  return (lo < t->type_count && t->type[lo] == id) ? lo : -1;
}

// Returns t itself when it already has the component. Otherwise the id is merged into the sorted
// list: adding 5 to {2, 9} copies 2, puts 5 before 9 and looks up {2, 5, 9}.
EcsTable* ecs_table_add_target(EcsWorld* w, EcsTable* t, u64 component) {
  if (ecs_type_find(t, component) >= 0) return t;
  i32 n = t->type_count + 1;
  u64* list = (u64*)ecs_world_alloc_raw(w, sizeof(u64) * (u64)n, 16);
  i32 j = 0;
  bool placed = false;
  for (i32 i = 0; i < t->type_count; i++) {
    if (!placed && component < t->type[i]) {
      list[j++] = component;
      placed = true;
    }
    list[j++] = t->type[i];
  }
  if (!placed) list[j++] = component;
  return ecs_table_find_or_create(w, list, n);
}

EcsTableEdge* ecs_table_add_edge(EcsWorld* w, EcsTable* t, u64 component) {
  EcsTableEdge* e = ecs_table_edge_ensure(w, &t->add_edges, component);
  if (!e->target) {
    EcsTable* target = ecs_table_add_target(w, t, component);
    // Creating the target may have grown the hashed edge array: find the edge again.
    e = ecs_table_edge_ensure(w, &t->add_edges, component);
    // The map is set before the target, because a non-null target marks the edge as resolved.
    e->map = ecs_column_map_build(w, t, target);
    e->target = target;
  }
  return e;
}

// Removing a component the table lacks leads back to t, and that answer is cached as well.
// Removing the last one leads to the root table.
EcsTable* ecs_table_remove_target(EcsWorld* w, EcsTable* t, u64 component, EcsColumnMap** out_map) {
  EcsTableEdge* e = ecs_table_edge_ensure(w, &t->remove_edges, component);
  if (e->target) {
    if (out_map) *out_map = e->map;
    return e->target;
  }
  EcsTable* target = t;
  i32 pos = ecs_type_find(t, component);
  if (pos >= 0) {
    if (t->type_count == 1) {
      target = w->root_table;
    } else {
      i32 n = t->type_count - 1;
      u64* list = (u64*)ecs_world_alloc_raw(w, sizeof(u64) * (u64)n, 16);
      for (i32 i = 0, j = 0; i < t->type_count; i++)
        if (i != pos) list[j++] = t->type[i];
      target = ecs_table_find_or_create(w, list, n);
    }
  }
  // Fetched again because creating the target may have moved the hashed edges.
  e = ecs_table_edge_ensure(w, &t->remove_edges, component);
  e->map = ecs_column_map_build(w, t, target);
  e->target = target;
  if (out_map) *out_map = e->map;
  return target;
}

// For each source column, gives the target's column or -1 where the component has none there, so
// ecs_table_move_row needs no lookups. Null when the source has no columns to copy.
EcsColumnMap* ecs_column_map_build(EcsWorld* w, const EcsTable* from, const EcsTable* to) {
  if (from->column_count == 0) return nullptr;
  EcsColumnMap* m = (EcsColumnMap*)ecs_world_alloc(w, sizeof(EcsColumnMap), 16);
  m->columns = (i16*)ecs_world_alloc_raw(w, sizeof(i16) * (u64)from->column_count, 16);
  m->count = from->column_count;
  for (i32 i = 0; i < from->column_count; i++) m->columns[i] = (i16)ecs_table_column_index(to, from->columns[i].info->id);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Column lookups

i32 ecs_table_has(const EcsTable* t, u64 id) {
  // Any non-zero value counts, including the negative ones of tags, so this is true for components
  // without a column.
  if (id < ECS_SMALL_ID_LIMIT) return t->column_map && t->column_map[id] != 0;
  return ecs_type_find(t, id) >= 0;
}

i32 ecs_table_record_column(const EcsTable* t, u64 id) {
  EcsComponentRecord* rec = ecs_component_record(t->world, id);
  // The node array grows only as far as the highest table index that has the component, so a
  // larger index means absent.
  if (!rec || t->index >= rec->table_nodes_capacity) return -1;
  EcsTableNode* n = rec->table_nodes[t->index];
  return n ? n->column : -1;
}

i32 ecs_table_column_index(const EcsTable* t, u64 id) {
  if (id < ECS_SMALL_ID_LIMIT) {
    i16 v = t->column_map ? t->column_map[id] : 0;
    // Absent ids and tags both give -1; ecs_table_has tells them apart. A stored 1 is column 0.
    return v <= 0 ? -1 : v - 1;
  }
  return ecs_table_record_column(t, id);
}

// The pointer is also null for a column whose table has no storage yet; out_column then still
// holds its index. Growing the table can move the data, so the pointer must not be kept across an
// append.
void* ecs_table_column(const EcsTable* t, u64 id, i32* out_column) {
  i32 c = ecs_table_column_index(t, id);
  if (out_column) *out_column = c;
  return c < 0 ? nullptr : t->columns[c].data;
}

void ecs_table_set_column_tick(EcsTable* t, i32 column, u64 tick) {
  if (!t->ticks || column < 0) return;
  u64* slot = &t->ticks[column + 1];
  // Stores only on a difference, so repeated marks within one tick do not keep dirtying a cache
  // line that other lanes read.
  if (ecs_load_relaxed(slot) != tick) ecs_store_relaxed(slot, tick);
  // Notes that the column was stamped as a whole. ecs_table_mark_row_changed leaves this flag
  // alone when it records single rows.
  u32* bulk = &t->columns[column].bulk_mark;
  if (!ecs_load_relaxed(bulk)) ecs_store_relaxed(bulk, 1u);
}

void ecs_table_mark_row_changed(EcsWorld* w, EcsTable* t, i32 column, u32 row) {
  if (!t->ticks || column < 0) return;
  EcsColumn* c = &t->columns[column];
  // Without a tracker nobody asks for rows, so the whole column is stamped.
  if (!c->info->row_tracker) {
    ecs_table_mark_changed(w, t, column);
    return;
  }
  u64* slot = &t->ticks[column + 1];
  u64 tick = ecs_lane_tick(w);
  if (ecs_load_relaxed(slot) != tick) ecs_store_relaxed(slot, tick);
  if (row >= c->row_mark_capacity) {
    // Sized to the table's capacity where that covers the row, to avoid growing row by row: with
    // capacity 16 and row 9 it takes 16 bytes, one per row.
    u32 capacity = (u32)t->capacity > row ? (u32)t->capacity : row + 1;
    u8* marks = (u8*)ecs_world_alloc(w, capacity, 16);
    if (c->row_marks) {
      memcpy(marks, c->row_marks, c->row_mark_capacity);
      w->allocator.free(w->allocator.ctx, c->row_marks);
    }
    c->row_marks = marks;
    c->row_mark_capacity = capacity;
  }
  c->row_marks[row] = 1;
}

// A component has one tracker at a time. Fails for an unregistered component, one without data, or
// one held by another tracker; the same tracker may ask again.
bool ecs_component_track_rows(EcsWorld* w, u64 component, const void* tracker) {
  EcsComponentInfo* info = ecs_component_info_try(w, component);
  if (!info || !info->size || (info->row_tracker && info->row_tracker != tracker)) return false;
  info->row_tracker = tracker;
  return true;
}

void ecs_component_untrack_rows(EcsWorld* w, u64 component, const void* tracker) {
  EcsComponentInfo* info = ecs_component_info_try(w, component);
  // Only the current tracker can release the component, so a late call from another has no effect.
  if (info && info->row_tracker == tracker) info->row_tracker = nullptr;
}

void ecs_table_mark_changed(EcsWorld* w, EcsTable* t, i32 column) {
  if (!t->ticks || column < 0) return;
  ecs_table_set_column_tick(t, column, ecs_lane_tick(w));
}

// ---------------------------------------------------------------------------------------------
// Storage

void* ecs_column_realloc(EcsWorld* w, Arena** arena_slot, void* old_data, u32 element_size, i32 rows, i32 capacity,
                         i32 own_arena) {
  u64 bytes = (u64)element_size * (u64)capacity;
  u64 keep = (u64)element_size * (u64)rows;
  // Small tables take a fresh block from the world's memory and copy the rows that are in use.
  if (!own_arena) {
    void* p = ecs_world_alloc_raw(w, bytes, 64);
    if (old_data && keep) memcpy(p, old_data, keep);
    return p;
  }
  Arena* a = *arena_slot;
  if (a && arena_size_reserved(a) >= bytes) {
    // Within the reservation the same arena serves again. old_data is null after
    // ecs_tables_release_empty has reset the arena, so there is nothing to preserve.
    if (old_data) return arena_realloc(a, old_data, bytes, 0);
    return arena_alloc(a, bytes, 64, 0);
  }
  Arena* na = arena_create_loc(ECS_COLUMN_ARENA_FACTOR * bytes, ECS_COLUMN_ARENA_COMMIT, __FILE__, __LINE__);
  QX_ASSERTF(na != nullptr, "ecs: a table column arena of % bytes could not be reserved", ECS_COLUMN_ARENA_FACTOR * bytes);
  arena_set_name(na, "ecs: table column");
  void* p = arena_alloc(na, bytes, 64, 0);
  // Copied before the old arena is destroyed, since old_data may lie in it. On a table's first
  // move to arenas, old_data is world memory instead.
  if (old_data && keep) memcpy(p, old_data, keep);
  arena_destroy(a);
  *arena_slot = na;
  return p;
}

void ecs_table_grow(EcsWorld* w, EcsTable* t, i32 capacity) {
  // Once a table has its own arenas it keeps them, whatever capacity is asked for later.
  i32 own = t->entity_arena != nullptr;
  if (!own) {
    u64 row_bytes = 8;
    for (i32 c = 0; c < t->column_count; c++) row_bytes += t->columns[c].info->size;
    // Entity ids count 8 bytes a row besides the columns. With columns of 12 and 4 bytes, 1024
    // rows weigh 24 * 1024 = 24576 bytes against the threshold.
    if ((u64)capacity * row_bytes > w->table_arena_threshold) {
      own = 1;
      if (w->arena_table_count == w->arena_table_capacity) {
        i32 cap = w->arena_table_capacity ? w->arena_table_capacity * 2 : ECS_ARENA_TABLES_INITIAL;
        EcsTable** list = (EcsTable**)ecs_world_alloc(w, sizeof(EcsTable*) * (u64)cap, 16);
        for (i32 i = 0; i < w->arena_table_count; i++) list[i] = w->arena_tables[i];
        w->arena_tables = list;
        w->arena_table_capacity = cap;
      }
      // Entered once, as the entity arena created below makes later calls skip this block.
      // ecs_tables_release_empty walks this list.
      w->arena_tables[w->arena_table_count++] = t;
    }
  }
  // Rows held by spawns are not in count yet but may already contain data, so they are copied too.
  // The clamp keeps the copy inside the old storage.
  i32 rows = t->count + t->spawn_rows;
  if (rows > t->capacity) rows = t->capacity;
  t->entities = (u64*)ecs_column_realloc(w, &t->entity_arena, t->entities, 8, rows, capacity, own);
  if (own && t->entity_arena && !t->entity_arena->name) arena_set_name(t->entity_arena, "ecs: table entities");
  for (i32 c = 0; c < t->column_count; c++)
    t->columns[c].data = (u8*)ecs_column_realloc(w, &t->columns[c].arena, t->columns[c].data,
                                                 t->columns[c].info->size, rows, capacity, own);
  t->capacity = capacity;
  w->version++;
}

// ---------------------------------------------------------------------------------------------
// Rows

u32 ecs_table_append(EcsWorld* w, EcsTable* t, u64 entity) {
  if (t->count >= t->capacity) ecs_table_grow(w, t, t->capacity ? t->capacity * 2 : 8);
  u32 row = (u32)t->count;
  t->entities[row] = entity;
  for (i32 c = 0; c < t->column_count; c++) {
    u32 size = t->columns[c].info->size;
    memset(t->columns[c].data + (u64)row * size, 0, size);
  }
  t->count++;
  t->ticks[0]++;
  w->version++;
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (r) {
    r->table = t;
    r->row = row;
  }
  return row;
}

// Fills the gap with the last row, so row order is not kept and a loop over rows must look at the
// same index again. With 5 rows, deleting row 1 moves row 4 there and updates that entity's
// record. The deleted entity's own record is not touched; that is the caller's part.
void ecs_table_delete_row(EcsWorld* w, EcsTable* t, u32 row, i32 run_hooks) {
  // Hooks run while the row still holds its values, the removal hook before the destructor that
  // ends them.
  if (run_hooks && t->has_hooks) {
    u64 entity = t->entities[row];
    for (i32 c = 0; c < t->column_count; c++) {
      EcsComponentInfo* info = t->columns[c].info;
      if (info->on_remove) info->on_remove(w, entity, info);
      if (info->dtor) info->dtor(ecs_table_column_row(t, row, c), 1, info, w);
    }
  }
  u32 last = (u32)t->count - 1;
  if (row != last) {
    u64 moved = t->entities[last];
    t->entities[row] = moved;
    EcsEntityRecord* r = ecs_entity_record(w, moved);
    if (r) r->row = row;
    for (i32 c = 0; c < t->column_count; c++) {
      u32 size = t->columns[c].info->size;
      memcpy(t->columns[c].data + (u64)row * size, t->columns[c].data + (u64)last * size, size);
    }
  }
  t->count--;
  t->ticks[0]++;
  w->version++;
}

// The map must have been built for this pair of tables; without one, each column is looked up.
// Components new to the target stay zero from the append, and those it lacks get their removal
// hook and destructor.
void ecs_table_move_row(EcsWorld* w, u64 entity, EcsTable* to, EcsTable* from, u32 from_row, const EcsColumnMap* map,
                        i32 propagate_ticks) {
  u32 to_row = ecs_table_append(w, to, entity);
  for (i32 i = 0; i < from->column_count; i++) {
    EcsComponentInfo* info = from->columns[i].info;
    i32 tc = map ? map->columns[i] : ecs_table_column_index(to, info->id);
    // Taken after the append, which may have moved storage.
    void* src = ecs_table_column_row(from, from_row, i);
    if (tc >= 0) {
      memcpy(ecs_table_column_row(to, to_row, tc), src, info->size);
      // A differing tick stamps the target column with the lane's current tick, not with the
      // source's value.
      if (propagate_ticks && to->ticks && from->ticks && to->ticks[tc + 1] != from->ticks[i + 1])
        ecs_table_mark_changed(w, to, tc);
    } else {
      if (info->on_remove) info->on_remove(w, entity, info);
      if (info->dtor) info->dtor(src, 1, info, w);
    }
  }
  // No hooks here: the values were copied or have already been destroyed above. The append has
  // already pointed the entity's record at its new row.
  ecs_table_delete_row(w, from, from_row, 0);
}

// Lets empty tables with their own arenas give memory back while keeping the arenas for reuse.
// Tables in world memory are not visited.
void ecs_tables_release_empty(EcsWorld* w) {
  for (i32 i = 0; i < w->arena_table_count; i++) {
    EcsTable* t = w->arena_tables[i];
    // Pending spawn rows still need the storage, and null entities mean it was released already.
    if (t->count != 0 || t->spawn_rows != 0 || !t->entities) continue;
    if (t->entity_arena) {
      arena_reset(t->entity_arena);
      arena_decommit_unused(t->entity_arena);
    }
    t->entities = nullptr;
    w->version++;
    for (i32 c = 0; c < t->column_count; c++) {
      if (t->columns[c].arena) {
        arena_reset(t->columns[c].arena);
        arena_decommit_unused(t->columns[c].arena);
      }
      t->columns[c].data = nullptr;
    }
    // With no capacity, the next append grows the table and takes storage from the same arenas
    // again.
    t->capacity = 0;
  }
}
