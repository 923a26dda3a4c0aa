// The node entities of model entities whose asset is ready, and the lists of a model entity's
// submesh entities: made empty once the submesh entities were spawned, then filled slot by slot as
// the submesh entities register.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "os/core/os_thread_context.h"

namespace {

#define FETCH(run, terms, p)                    \
  void* p[sizeof(terms) / sizeof(terms[0])]; \
  ecs_run_fetch(run, terms, (i32)(sizeof(terms) / sizeof(terms[0])), p)

// The size a submesh list starts with, and the size growth starts from when a list has no capacity
// yet.
constexpr u32 kFirstCapacity = 8;

// Writes one column for `count` entities in one block write; ids and values are copied into the
// command memory, which lives until the flush has applied the write.
void block_write(EcsWorld* w, const u64* ids, u32 count, u64 component, const void* values, u32 size) {
  // Nothing is queued for an empty batch, such as a run in which no submesh could be registered.
  if (!count) return;
  Allocator* cmd = ecs_cmd_allocator(w);
  u64* id_copy = (u64*)cmd->alloc(cmd->ctx, sizeof(u64) * count, 8, 0);
  memcpy(id_copy, ids, sizeof(u64) * count);
  void* value_copy = cmd->alloc(cmd->ctx, (u64)size * count, 8, 1);
  // Null values skip the copy, for callers with no value to give per entity.
  if (values) memcpy(value_copy, values, (u64)size * count);
  EcsBlockColumn* column = (EcsBlockColumn*)cmd->alloc(cmd->ctx, sizeof(EcsBlockColumn), 8, 0);
  column->component = component;
  column->values = value_copy;
  EcsSetBlockDesc desc = {id_copy, count, column, 1};
  ecs_set_block(w, &desc);
}

}  // namespace

// Packs the rows whose model asset is ready into dense arrays and spawns their nodes in one call.
// Rows that are not ready are passed over without being marked.
void spawn_model_node_entities(EcsSystemRun* run) {
  FETCH(run, t_spawn_nodes, p);
  const EcsModelRef* refs = (const EcsModelRef*)p[0];
  const WorldTransform* transforms = (const WorldTransform*)p[1];
  AssetSystem* assets = (AssetSystem*)p[3];
  if (!run->count || !refs || !transforms || !assets) return;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u64* models = (u64*)arena_alloc(scope.arena, sizeof(u64) * run->count, 8, 0);
  const ModelBlobAsset** blobs = (const ModelBlobAsset**)arena_alloc(scope.arena, sizeof(void*) * run->count, 8, 0);
  WorldTransform* ts = (WorldTransform*)arena_alloc(scope.arena, sizeof(WorldTransform) * run->count, 8, 0);
  // Counts the rows kept, not the rows seen: if rows 0 and 2 of three are ready, they land at 0
  // and 1. It may stay 0, and the spawn then returns at once.
  u32 n = 0;
  for (i32 i = 0; i < run->count; i++) {
    const u64 handle = refs[i].model.handle;
    if (!ecs_renderer_handle_valid(handle) || !asset_is_ready(assets, handle)) continue;
    const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_data(assets, handle);
    if (!blob) continue;
    models[n] = run->entities[i];
    blobs[n] = blob;
    ts[n] = transforms[i];
    n++;
  }
  ecs_renderer_spawn_model_nodes(run->world, n, models, blobs, ts);
  // The scratch arrays can go here because the spawn copies the model ids and has finished reading
  // the blob pointers and transforms.
  temp_scope_end(&scope);
}

// Gives each model entity in the run an empty list with room for 8 submeshes. The list structs are
// scratch, as block_write copies them, but their arrays come from the renderer's allocator and
// live on.
void ensure_submesh_children(EcsSystemRun* run) {
  FETCH(run, t_ensure_children, p);
  EcsRendererAlloc* ra = (EcsRendererAlloc*)p[2];
  if (!run->count || !ra) return;
  EcsWorld* w = run->world;
  Allocator* a = &ra->allocator;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  EcsSubMeshChildren* lists =
      (EcsSubMeshChildren*)arena_alloc(scope.arena, sizeof(EcsSubMeshChildren) * run->count, 8, 1);
  for (i32 i = 0; i < run->count; i++) {
    lists[i].capacity = kFirstCapacity;
    lists[i].entities = (u64*)a->alloc(a->ctx, sizeof(u64) * kFirstCapacity, 8, 1);
    // Kept in the list so that register_submesh_children can grow the array with the allocator
    // that made it.
    lists[i].allocator = a;
  }
  block_write(w, run->entities, (u32)run->count, ecs_renderer_component(w, ERC_SUBMESH_CHILDREN), lists,
              sizeof(EcsSubMeshChildren));
  temp_scope_end(&scope);
}

// Puts each submesh entity into its owner's list at its slot, then marks those that got in as
// registered with one block write. Entities skipped on the way are not marked.
void register_submesh_children(EcsSystemRun* run) {
  FETCH(run, t_register_children, p);
  const EcsSubMesh* sm = (const EcsSubMesh*)p[0];
  if (!run->count || !sm) return;
  EcsWorld* w = run->world;
  u64 children_id = ecs_renderer_component(w, ERC_SUBMESH_CHILDREN);
  const u64 stamp_id = ecs_component_register(w, sizeof(EcsSubMeshOwnerInstance), alignof(EcsSubMeshOwnerInstance),
                                              "EcsSubMeshOwnerInstance");
  const u64 instance_id = ecs_renderer_component(w, ERC_MODEL_INSTANCE);
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u64* registered = (u64*)arena_alloc(scope.arena, sizeof(u64) * run->count, 8, 0);
  u32 registered_count = 0;
  for (i32 i = 0; i < run->count; i++) {
    u64 owner = sm[i].model;
    if (!owner || !ecs_is_alive(w, owner)) continue;
    // Spawned for an earlier resolution of the owner (released before it registered): it stands
    // for nothing the owner draws now.
    const EcsSubMeshOwnerInstance* stamp = (const EcsSubMeshOwnerInstance*)ecs_get(w, run->entities[i], stamp_id);
    if (stamp) {
      const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, owner, instance_id);
      // Also taken when the owner has no instance at all any more. An entity without a stamp skips
      // this check.
      if (!mi || mi->instance != stamp->instance) {
        ecs_entity_destroy(w, run->entities[i]);
        continue;
      }
    }
    EcsSubMeshChildren* list = (EcsSubMeshChildren*)ecs_get(w, owner, children_id);
    if (!list) continue;
    u32 slot = sm[i].slot;
    if (slot >= list->count) {
      if (list->capacity < slot + 1) {
        // Doubles until the slot fits: from 8, slot 20 needs 21 entries and goes by 16 to 32. With
        // a maximum of 24 it is cut to 24, which still holds the slot.
        u32 capacity = list->capacity ? list->capacity * 2 : kFirstCapacity;
        while (capacity < slot + 1) capacity *= 2;
        // A capped list that cannot hold the slot leaves it unregistered.
        if (list->max_capacity && capacity > list->max_capacity) capacity = list->max_capacity;
        if (capacity < slot + 1 || !list->allocator) continue;
        u64* grown = (u64*)list->allocator->realloc(list->allocator->ctx, list->entities, sizeof(u64) * capacity, 1);
        // Only the added part is cleared; the entries before it were carried over by the realloc.
        memset(grown + list->capacity, 0, sizeof(u64) * (capacity - list->capacity));
        list->entities = grown;
        list->capacity = capacity;
      }
      // Slots can arrive in any order, so the gap up to this one is cleared. With a count of 2 and
      // slot 5, entries 2 to 5 become 0 and the count 6, and a slot not yet filled reads as 0.
      memset(list->entities + list->count, 0, sizeof(u64) * (slot + 1 - list->count));
      list->count = slot + 1;
    }
    list->entities[slot] = run->entities[i];
    // The list was changed in place through a pointer, which the world does not notice unless
    // told.
    ecs_modified(w, owner, children_id);
    registered[registered_count++] = run->entities[i];
  }
  block_write(w, registered, registered_count, ecs_renderer_component(w, ERC_SUBMESH_REGISTERED), nullptr,
              sizeof(EcsSubMeshRegistered));
  temp_scope_end(&scope);
}
