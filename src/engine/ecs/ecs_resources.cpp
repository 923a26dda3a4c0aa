// Resources.
#include "engine/ecs/ecs_resources.h"

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_internal.h"

// Keeps a world's named resources in fixed-size chunks reached through a growable array of chunk
// pointers, so an entry stays at its address once made. A name is hashed and searched for linearly
// to get a 1-based index, which this function turns back into an entry: index 33 is slot 0 of
// chunk 1. Adding and declaring both reuse a name already present and otherwise append through
// ecs_resource_insert. The world's version rises when an entry is appended or a resource's pointer
// changes here.
EcsResourceEntry* ecs_resource_entry(const EcsWorld* w, u32 index) {
  if (index == 0 || index > w->resource_count) return nullptr;
  u32 i = index - 1;
  return &w->resource_chunks[i / ECS_RESOURCE_CHUNK_SIZE][i % ECS_RESOURCE_CHUNK_SIZE];
}

// The index of the first entry with this hash, or 0.
static u32 ecs_resource_find_hash(const EcsWorld* w, u32 hash) {
  for (u32 i = 1; i <= w->resource_count; i++)
    if (ecs_resource_entry(w, i)->name_hash == hash) return i;
  return 0;
}

// A null name counts as empty, so two unnamed resources compare equal.
static bool ecs_resource_same_name(const EcsResourceEntry* e, const char* name) {
  const char* a = e->name ? e->name : "";
  const char* b = name ? name : "";
  return a == b || strcmp(a, b) == 0;
}

// Only the first entry with the hash is compared; if its name differs the answer is 0, where
// ecs_resource_existing would assert.
u32 ecs_resource_find(const EcsWorld* w, const char* name) {
  u32 index = ecs_resource_find_hash(w, ecs_name_hash(name));
  if (index && !ecs_resource_same_name(ecs_resource_entry(w, index), name)) return 0;
  return index;
}

// The index of a name already present (0 when absent); a different name with the same hash
// is refused.
static u32 ecs_resource_existing(const EcsWorld* w, const char* name) {
  u32 index = ecs_resource_find_hash(w, ecs_name_hash(name));
  if (!index) return 0;
  const EcsResourceEntry* e = ecs_resource_entry(w, index);
  QX_ASSERTF(ecs_resource_same_name(e, name), "ecs: resource names '%' and '%' have the same hash %: rename one of them",
             e->name ? e->name : "", name ? name : "", fmt_hex(e->name_hash, 8));
  return index;
}

void* ecs_resource_get(const EcsWorld* w, u32 index) {
  EcsResourceEntry* e = ecs_resource_entry(w, index);
  return e ? e->data : nullptr;
}

u32 ecs_resource_insert(EcsWorld* w, void* data, u32 size, const char* name) {
  u32 chunk = w->resource_count / ECS_RESOURCE_CHUNK_SIZE;
  if (chunk >= w->resource_chunk_capacity) {
    // Doubles from 4, so the 129th resource, which needs chunk 4, takes the array from 4 pointers
    // to 8.
    u32 cap = w->resource_chunk_capacity ? w->resource_chunk_capacity * 2 : ECS_RESOURCE_CHUNKS_INITIAL;
    if (cap < chunk + 1) cap = chunk + 1;
    EcsResourceEntry** chunks = (EcsResourceEntry**)ecs_world_alloc(w, sizeof(EcsResourceEntry*) * cap, 16);
    for (u32 i = 0; i < w->resource_chunk_capacity; i++) chunks[i] = w->resource_chunks[i];
    w->resource_chunks = chunks;
    w->resource_chunk_capacity = cap;
  }
  // Relies on zeroed memory from ecs_world_alloc: a pointer slot beyond the copied ones must read
  // as null to get its chunk here, and a new entry's align stays 0 unless ecs_resource_add sets
  // it.
  if (!w->resource_chunks[chunk])
    w->resource_chunks[chunk] =
        (EcsResourceEntry*)ecs_world_alloc(w, sizeof(EcsResourceEntry) * ECS_RESOURCE_CHUNK_SIZE, 16);
  EcsResourceEntry* e = &w->resource_chunks[chunk][w->resource_count % ECS_RESOURCE_CHUNK_SIZE];
  e->data = data;
  e->size = size;
  e->name = name;
  e->name_hash = ecs_name_hash(name);
  w->resource_count++;
  w->version++;
  return w->resource_count;
}

u32 ecs_resource_add(EcsWorld* w, u32 size, u32 align, const char* name) {
  u32 index = ecs_resource_existing(w, name);
  if (index) {
    const EcsResourceEntry* e = ecs_resource_entry(w, index);
    // A declared entry (size 0) records no layout yet; an added one must be added alike.
    QX_ASSERTF(e->size == 0 || (e->size == size && e->align == align),
               "ecs: resource '%' added again with size % and alignment % (it has size % and alignment %)",
               name ? name : "", size, align, e->size, e->align);
    return index;
  }
  // An align of 0 allocates at 16 but is recorded as 0 below, so repeating the same call still
  // matches the entry.
  void* data = ecs_world_alloc(w, size, align ? align : 16);
  index = ecs_resource_insert(w, data, size, name);
  ecs_resource_entry(w, index)->align = align;
  return index;
}

u32 ecs_resource_declare(EcsWorld* w, const char* name) {
  u32 index = ecs_resource_existing(w, name);
  return index ? index : ecs_resource_insert(w, nullptr, 0, name);
}

void ecs_resource_set(EcsWorld* w, u32 index, void* pointer) {
  EcsResourceEntry* e = ecs_resource_entry(w, index);
  if (!e) return;
  // Rebinding the same pointer leaves the version alone, so it does not look like a change.
  if (pointer != e->data) w->version++;
  e->data = pointer;
}

void* ecs_resource_ensure(EcsWorld* w, u32 index) {
  EcsResourceEntry* e = ecs_resource_entry(w, index);
  if (!e) return nullptr;
  if (!e->data) {
    // A larger recorded alignment wins over the minimum of 64; a recorded 16 is raised to 64.
    u32 align = e->align > ECS_RESOURCE_ENSURE_ALIGN ? e->align : ECS_RESOURCE_ENSURE_ALIGN;
    e->data = ecs_world_alloc(w, e->size, align);
    w->version++;
  }
  return e->data;
}

u64 ecs_resource_version(const EcsWorld* w) { return w->version; }
