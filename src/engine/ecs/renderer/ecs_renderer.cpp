// The module: per-world caches, start-up, the resources, the destructor hooks, the definition and
// enqueueing of the systems, and spawning.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Per-world caches. Every lane may look an id up and write it; for one world every lane writes
// the same value, so relaxed stores with the world id published last are enough.

namespace {

// One slot per component or resource, and it remembers a single world. A lookup from another world
// misses and then overwrites the slot. The statics start zeroed, so an empty slot reads as world 0
// and a first lookup misses only for a non-zero world id.
struct CacheEntry {
  u64 value;
  u32 world;
};

CacheEntry g_components[ERC_COUNT];
CacheEntry g_resources[ERR_COUNT];

// What registering a component needs. The table below is indexed by the ERC_ constants, so its
// rows have to stay in the same order as those constants.
struct ComponentName {
  u32 size, align;
  const char* name;
};

// The name is the spelling of the type: ERC_NAME(EcsParent) yields the size and alignment of
// EcsParent and the string "EcsParent". Renaming a type therefore also renames the component it
// registers.
#define ERC_NAME(T) ComponentName{(u32)sizeof(T), (u32)alignof(T), #T}
const ComponentName k_component_names[ERC_COUNT] = {
    ERC_NAME(LocalTransform),       ERC_NAME(WorldTransform),         ERC_NAME(EcsParent),
    ERC_NAME(EcsVisibility),        ERC_NAME(EntityName),             ERC_NAME(EcsStaticShadow),
    ERC_NAME(EcsModelRef),          ERC_NAME(EcsModel),               ERC_NAME(EcsModelInstance),
    ERC_NAME(EcsSubMeshInstance),   ERC_NAME(EcsSubMesh),             ERC_NAME(EcsSubMeshChildren),
    ERC_NAME(EcsModelNodeChildren), ERC_NAME(EcsSubMeshOwnTransform), ERC_NAME(EcsSubMeshOrphan),
    ERC_NAME(EcsMaterialInstance),  ERC_NAME(EcsSkinnedModel),        ERC_NAME(EcsSubMeshSpawned),
    ERC_NAME(EcsSubMeshRegistered),
};
// Indexed by the ERR_ constants, so the order has to match them. The strings must also equal the
// names that ecs_renderer_register_resources adds or declares, because resources are found by
// name.
const char* const k_resource_names[ERR_COUNT] = {"RendererState", "EcsRendererWorld", "EcsRendererAlloc", "AssetSystem",
                                                 "EcsRenderListsResource"};

// The acquire load pairs with the release store in cache_put: a lane that sees the world id also
// sees the value stored before it. A miss leaves out untouched.
bool cache_get(CacheEntry* e, u32 world, u64* out) {
  if (__atomic_load_n(&e->world, __ATOMIC_ACQUIRE) != world) return false;
  *out = __atomic_load_n(&e->value, __ATOMIC_RELAXED);
  return true;
}
// The value goes first and the world id second. The other way round, a lane could match the id and
// read a value that was not yet written.
void cache_put(CacheEntry* e, u32 world, u64 value) {
  __atomic_store_n(&e->value, value, __ATOMIC_RELAXED);
  __atomic_store_n(&e->world, world, __ATOMIC_RELEASE);
}

// Both tables are process-wide, not per world. They start zeroed, so an operation that was not
// installed is a null pointer, which model_import_result and model_import_current_file test before
// calling.
EcsMaterialAssetOps g_material_ops;
EcsModelImportOps g_import_ops;

}  // namespace

// Registers the component on the first use in a world and answers from the cache afterwards.
// Several lanes may miss together and each call ecs_component_register; they are expected to get
// the same id back, which makes the double write harmless.
u64 ecs_renderer_component(EcsWorld* w, u32 which) {
  u64 id;
  if (cache_get(&g_components[which], w->world_id, &id)) return id;
  const ComponentName& n = k_component_names[which];
  id = ecs_component_register(w, n.size, n.align, n.name);
  cache_put(&g_components[which], w->world_id, id);
  return id;
}

// Returns 0 while the resource is unknown to the world. That 0 is not cached, so each later call
// searches by name again until the resource appears.
u32 ecs_renderer_resource(EcsWorld* w, u32 which) {
  u64 index;
  if (cache_get(&g_resources[which], w->world_id, &index)) return (u32)index;
  index = ecs_resource_find(w, k_resource_names[which]);
  // An index is kept only once the resource exists: a later registration must be seen.
  if (index) cache_put(&g_resources[which], w->world_id, index);
  return (u32)index;
}

// The result may be null, for instance in a world started without a GPU device, so the destructor
// hooks below test it before they touch the renderer.
RendererState* ecs_renderer_get(EcsWorld* w) {
  return (RendererState*)ecs_resource_get(w, ecs_renderer_resource(w, ERR_RENDERER));
}

// A world without the EcsRendererWorld resource counts as primary.
bool ecs_renderer_is_secondary(EcsWorld* w) {
  const EcsRendererWorld* rw = (const EcsRendererWorld*)ecs_resource_get(w, ecs_renderer_resource(w, ERR_WORLD));
  return rw && rw->secondary != 0;
}

// The table is copied, so the caller's struct need not outlive the call. Passing null clears every
// operation again.
void ecs_renderer_set_material_asset_ops(const EcsMaterialAssetOps* ops) {
  g_material_ops = ops ? *ops : EcsMaterialAssetOps{};
}
const EcsMaterialAssetOps* ecs_renderer_material_asset_ops() { return &g_material_ops; }

void ecs_renderer_set_model_import_ops(const EcsModelImportOps* ops) { g_import_ops = ops ? *ops : EcsModelImportOps{}; }
// Gives 0 when no result operation is installed; ecs_renderer_spawn_model_asset then checks the
// handle before it spawns anything.
u64 model_import_result(ModelImportJob* job) { return g_import_ops.result ? g_import_ops.result(job) : 0; }
// Never returns null: a missing operation or a null answer becomes an empty string, so callers can
// use the result as a name directly.
const char* model_import_current_file(ModelImportJob* job) {
  const char* s = g_import_ops.current_file ? g_import_ops.current_file(job) : nullptr;
  return s ? s : "";
}

// ---------------------------------------------------------------------------------------------
// Destructor hooks

namespace {

// Runs over an array of count component values. The component owns its renderer instance, so this
// is where the instance made by ecs_renderer_spawn is given back. Without a renderer there is
// nothing to destroy, and invalid handles, such as those of a failed instantiation, are skipped.
void model_instance_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  RendererState* r = ecs_renderer_get(w);
  if (!r) return;
  const EcsModelInstance* v = (const EcsModelInstance*)values;
  for (i32 i = 0; i < count; i++)
    if (ecs_renderer_handle_valid(v[i].instance)) renderer_destroy_model_instance(r, v[i].instance);
}

void submesh_instance_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  RendererState* r = ecs_renderer_get(w);
  if (!r) return;
  const EcsSubMeshInstance* v = (const EcsSubMeshInstance*)values;
  for (i32 i = 0; i < count; i++)
    if (ecs_renderer_handle_valid(v[i].instance)) renderer_destroy_submesh_instance(r, v[i].instance);
}

// The same scheme for materials: a valid handle in the component is owned by it and is destroyed
// along with it, so one material handle must not sit in two of these components.
void material_instance_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  RendererState* r = ecs_renderer_get(w);
  if (!r) return;
  const EcsMaterialInstance* v = (const EcsMaterialInstance*)values;
  for (i32 i = 0; i < count; i++)
    if (ecs_renderer_handle_valid(v[i].material)) renderer_destroy_material(r, v[i].material);
}

// Destroys a list of entities from a copy (destroying may move rows of any table).
void destroy_entity_list(EcsWorld* w, const u64* ids, u32 count, bool alive_only) {
  if (!ids || !count) return;
  // The copy lives in a scratch arena and is dropped at temp_scope_end, so the early return for an
  // empty list has to come before the scope is opened.
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u64* copy = (u64*)arena_alloc(scope.arena, sizeof(u64) * count, 8, 0);
  memcpy(copy, ids, sizeof(u64) * count);
  for (u32 i = 0; i < count; i++) {
    // A zero id marks an empty place in the list: {5, 0, 7} destroys 5 and 7.
    if (!copy[i]) continue;
    // Tested right before each destruction and not once up front, because destroying an earlier
    // entity of the list may already have taken this one with it.
    if (alive_only && !ecs_is_alive(w, copy[i])) continue;
    ecs_entity_destroy(w, copy[i]);
  }
  temp_scope_end(&scope);
}

// Frees the four animation buffers through the allocator kept in EcsRendererAlloc, so they have to
// be allocated from that same allocator. If the resource is absent or has no free function, the
// values are left as they are.
void skinned_model_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  EcsRendererAlloc* ra = (EcsRendererAlloc*)ecs_resource_get(w, ecs_renderer_resource(w, ERR_ALLOC));
  if (!ra || !ra->allocator.free) return;
  Allocator* a = &ra->allocator;
  EcsSkinnedModel* v = (EcsSkinnedModel*)values;
  for (i32 i = 0; i < count; i++) {
    void* buffers[4] = {v[i].skin_matrices, v[i].joint_matrices, v[i].joint_poses, v[i].weights};
    for (void* b : buffers)
      if (b) a->free(a->ctx, b);
    // Cleared so that running the hook again on the same value frees nothing twice.
    v[i].skin_matrices = v[i].joint_matrices = v[i].joint_poses = v[i].weights = nullptr;
  }
}

// Removing the component destroys the child entities and then the list that names them. The list
// is freed with the allocator stored in the component itself, unlike the node lists below, which
// use the world's EcsRendererAlloc.
void submesh_children_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  EcsSubMeshChildren* v = (EcsSubMeshChildren*)values;
  for (i32 i = 0; i < count; i++) {
    // Has to run before the free below, since destroy_entity_list reads the ids from this list.
    // Passing false means that the children are destroyed without a check that they are still
    // alive.
    destroy_entity_list(w, v[i].entities, v[i].count, false);
    if (v[i].entities && v[i].allocator) v[i].allocator->free(v[i].allocator->ctx, v[i].entities);
    v[i].entities = nullptr;
  }
}

// Node entities may have been destroyed on their own before their root, hence the alive check. The
// entities are destroyed even when no allocator is found; only freeing the list depends on it.
void model_node_children_dtor(void* values, i32 count, const EcsComponentInfo*, EcsWorld* w) {
  EcsModelNodeChildren* v = (EcsModelNodeChildren*)values;
  Allocator* a = nullptr;
  EcsRendererAlloc* ra = (EcsRendererAlloc*)ecs_resource_get(w, ecs_renderer_resource(w, ERR_ALLOC));
  if (ra && ra->allocator.free) a = &ra->allocator;
  for (i32 i = 0; i < count; i++) {
    destroy_entity_list(w, v[i].entities, v[i].count, true);
    if (v[i].entities && a) a->free(a->ctx, v[i].entities);
    v[i].entities = nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up

Allocator* ecs_renderer_alloc_ensure(EcsWorld* w) {
  // Looked up by name and not through the cache, because this function may be the one that creates
  // the resource.
  u32 index = ecs_resource_find(w, "EcsRendererAlloc");
  EcsRendererAlloc* ra = index ? (EcsRendererAlloc*)ecs_resource_get(w, index) : nullptr;
  // An allocator that is already set up is returned untouched. Zeroing it again would lose track
  // of the memory handed out from it, which the destructor hooks still have to free.
  if (ra && ra->allocator.alloc) return &ra->allocator;
  index = ecs_resource_add(w, sizeof(EcsRendererAlloc), alignof(EcsRendererAlloc), "EcsRendererAlloc");
  ra = (EcsRendererAlloc*)ecs_resource_ensure(w, index);
  memset(ra, 0, sizeof(*ra));
  // The allocator belongs to the resource with this index, so the resource has to be added and
  // zeroed first.
  ecs_owned_allocator(&ra->allocator, w, index, ECS_RENDERER_ALLOC_RESERVE);
  // The hook is installed together with the allocator, so that node lists are released even in a
  // world that called this function without ecs_renderer_register_resources.
  u64 nodes = ecs_renderer_component(w, ERC_MODEL_NODE_CHILDREN);
  ecs_component_set_dtor(w, nodes, model_node_children_dtor);
  return &ra->allocator;
}

namespace {

// Adds the resource and clears it on every call, including a repeated one. Use it only for types
// for which all zero bytes is a valid start and whose old contents may be dropped; resources that
// must survive a second registration are guarded by a test before the call.
template <typename T>
T* add_zeroed(EcsWorld* w, const char* name, u32* out_index = nullptr) {
  u32 index = ecs_resource_add(w, sizeof(T), alignof(T), name);
  T* p = (T*)ecs_resource_ensure(w, index);
  memset(p, 0, sizeof(T));
  if (out_index) *out_index = index;
  return p;
}

// The number of terms is passed by hand to ecs_query_init below (3 here, 2 for the submesh list),
// so adding a term means changing that number too.
const EcsTerm k_list_entity_terms[] = {EcsIn(EcsRenderLists), EcsOptional(EcsModelInstance),
                                       EcsOptional(EcsSubMeshInstance)};
const EcsTerm k_list_submesh_terms[] = {EcsIn(EcsSubMesh), EcsIn(EcsRenderLists)};

}  // namespace

// May run more than once for a world. A null renderer leaves the stored one alone, the plain
// resources are zeroed again, and the allocator, the render lists and the light walk are kept once
// they are set up.
void ecs_renderer_register_resources(EcsWorld* w, RendererState* renderer, u32 secondary) {
  // The name is declared even without a renderer, so that systems which refer to it can be defined
  // in a world that draws nothing.
  u32 state = ecs_resource_find(w, "RendererState");
  if (!state) state = ecs_resource_declare(w, "RendererState");
  if (renderer) ecs_resource_set(w, state, renderer);
  add_zeroed<EcsRendererWorld>(w, "EcsRendererWorld")->secondary = secondary;
  ecs_renderer_alloc_ensure(w);
  add_zeroed<EcsAnimationRemapCache>(w, "EcsAnimationRemapCache");
  add_zeroed<EcsGpuAnim>(w, "EcsGpuAnim");
  // The render lists' queries join the world's cached-query list from inside the resource, so a
  // second registration keeps them (zeroing would leave the world with dangling records).
  u32 lists_index = ecs_resource_find(w, "EcsRenderListsResource");
  EcsRenderListsResource* lists = lists_index ? (EcsRenderListsResource*)ecs_resource_get(w, lists_index) : nullptr;
  // The entity_query pointer doubles as the mark of a finished set-up: zeroing leaves it null, and
  // it is assigned only after both queries have been initialised and cached.
  if (!lists || !lists->entity_query) {
    lists = add_zeroed<EcsRenderListsResource>(w, "EcsRenderListsResource", &lists_index);
    ecs_owned_allocator(&lists->allocator, w, lists_index, ECS_RENDER_LISTS_RESERVE);
    // The query record lives inside the resource and the world keeps a link to it, so the record
    // must be in its final place before it is cached and must not be moved or cleared afterwards.
    ecs_query_init(&lists->entity_query_record, w, k_list_entity_terms, 3);
    ecs_query_cache(&lists->entity_query_record);
    ecs_query_init(&lists->submesh_query_record, w, k_list_submesh_terms, 2);
    ecs_query_cache(&lists->submesh_query_record);
    lists->entity_query = &lists->entity_query_record;
    lists->submesh_query = &lists->submesh_query_record;
  }
  // Kept on a second registration for the same reason as the render lists.
  u32 walk_index = ecs_resource_find(w, "EcsDirectionalLightWalk");
  EcsDirectionalLightWalk* walk =
      walk_index ? (EcsDirectionalLightWalk*)ecs_resource_get(w, walk_index) : nullptr;
  // The ready flag plays the part that entity_query plays above: it is set last, once the query
  // has been cached.
  if (!walk || !walk->ready) {
    walk = add_zeroed<EcsDirectionalLightWalk>(w, "EcsDirectionalLightWalk");
    ecs_query_init(&walk->query, w, k_directional_light_walk_terms, 2);
    ecs_query_cache(&walk->query);
    walk->ready = 1;
  }
  add_zeroed<EcsReflectionProbeLists>(w, "EcsReflectionProbeLists");
  // The asset system's name is declared so that systems defined before it exists still find it.
  if (!ecs_resource_find(w, "AssetSystem")) ecs_resource_declare(w, "AssetSystem");
  // The components whose removal frees what they own. The animation layers take their hook with
  // the part of the binding that creates them.
  ecs_component_set_dtor(w, ecs_renderer_component(w, ERC_SKINNED_MODEL), skinned_model_dtor);
  ecs_component_set_dtor(w, ecs_renderer_component(w, ERC_MODEL_INSTANCE), model_instance_dtor);
  ecs_component_set_dtor(w, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE), submesh_instance_dtor);
  ecs_renderer_register_lighting_hooks(w);
  ecs_component_set_dtor(w, ecs_renderer_component(w, ERC_MATERIAL_INSTANCE), material_instance_dtor);
  ecs_component_set_dtor(w, ecs_renderer_component(w, ERC_SUBMESH_CHILDREN), submesh_children_dtor);
  ecs_component_set_dtor(w, ecs_renderer_component(w, ERC_MODEL_NODE_CHILDREN), model_node_children_dtor);
  ecs_renderer_register_animation_hooks(w);
}

// With a null desc the world runs without a device: null is returned, but the resources, queries
// and hooks are still registered, so entities can be spawned and destroyed as usual.
RendererState* ecs_renderer_init(EcsWorld* w, const RendererInitDesc* desc) {
  RendererState* r = nullptr;
  if (desc) {
    r = renderer_init(desc);
    // The unloaders are registered only if the asset system is already in the world, so create it
    // before this call when a device is used.
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    if (assets) renderer_register_asset_unloaders(r, assets);
  } else {
    LOG_INFO("renderer", "ecs_renderer_init: no GPU device: entities are not drawn");
  }
  // The 0 marks the world as primary, so ecs_renderer_register_sync_systems also enqueues the
  // primary group for it.
  ecs_renderer_register_resources(w, r, 0);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Systems: definition and enqueueing

namespace {

// Remembers the system index for the world that used the slot last. A zeroed slot has world 0,
// which reads as not yet defined.
struct SystemSlot {
  u32 world;
  i32 index;
};

// One row of the tables below: the function, the component terms it matches, how it is run over
// the lanes, and the name it is defined under.
struct SystemDef {
  EcsSystemFn body;
  const EcsTerm* terms;
  i32 count;
  i32 mode;
  const char* name;
  i32 changed_only;  // the body only pushes the rows of tables that changed (ecs_system_set_changed_only)
};


// The term count comes from sizeof, so terms must be a true array and not a pointer. The body's
// spelling becomes the system's name: SYS(sync_decals_system, t_sync_decals, ECS_RUN_SINGLE)
// defines "sync_decals_system" with changed_only 0.
#define SYS(body, terms, mode) SystemDef{body, terms, (i32)(sizeof(terms) / sizeof(terms[0])), mode, #body, 0}
// A system whose body returns at once for a table it has seen unchanged and does nothing else, and
// whose tables no system of the binding stamps without declaring the write: a flush in which none
// of them changed leaves it out.
#define SYS_CHANGED(body, terms, mode) \
  SystemDef{body, terms, (i32)(sizeof(terms) / sizeof(terms[0])), mode, #body, 1}

// The first group's systems (numbers 1 to 22).
const SystemDef k_model_systems[] = {
    SYS(resolve_model_refs_system, t_resolve_refs, ECS_RUN_SINGLE),
    SYS(spawn_submesh_entities, t_spawn_submeshes, ECS_RUN_SINGLE),
    SYS(spawn_model_node_entities, t_spawn_nodes, ECS_RUN_SINGLE),
    SYS(ensure_submesh_children, t_ensure_children, ECS_RUN_SINGLE),
    SYS(register_submesh_children, t_register_children, ECS_RUN_SINGLE),
    SYS(release_unreferenced_models_system, t_release_unreferenced, ECS_RUN_SINGLE),
    SYS(sync_model_refs_system, t_sync_refs, ECS_RUN_SINGLE),
    SYS(sync_dirty_material_assets, t_dirty_assets, ECS_RUN_SINGLE),
    SYS(sync_material_system, t_material, ECS_RUN_SINGLE),
    SYS(sync_material_instance_system, t_material_instance, ECS_RUN_SINGLE),
    SYS(sync_submesh_visibility, t_submesh_visibility, ECS_RUN_SINGLE),
    SYS(sync_submesh_slot_transforms, t_slot_transforms, ECS_RUN_SINGLE),
    SYS(resolve_animation_refs_system, t_resolve_animation, ECS_RUN_SINGLE),
    SYS(resolve_bone_attachment_system, t_resolve_bone_attachment, ECS_RUN_SINGLE),
    SYS(ensure_animation_buffers_system, t_animation_buffers, ECS_RUN_SINGLE),
    SYS(animation_pose_system, t_animation_pose, ECS_RUN_CLAIMED),
    SYS(reject_gpu_animation_cloth_system, t_reject_gpu_cloth, ECS_RUN_SINGLE),
    SYS(release_gpu_animation_system, t_release_gpu_anim, ECS_RUN_SINGLE),
    SYS(resolve_gpu_animation_system, t_resolve_gpu_anim, ECS_RUN_SINGLE),
    SYS(rearm_gpu_animation_system, t_rearm_gpu_anim, ECS_RUN_SINGLE),
    SYS(play_gpu_animation_system, t_play_gpu_anim, ECS_RUN_SINGLE),
    SYS(advance_gpu_animation_system, t_advance_gpu_anim, ECS_RUN_SINGLE),
};
// The second group's systems up to the projection overrides (numbers 23 to 32, and the GPU
// animation's evaluation pass after the GPU entities took their transforms: it writes the bone
// palettes and morph weights of the renderer, so it declares the renderer as written and runs
// after every earlier system that may grow them and before every later one).
const SystemDef k_sync_systems[] = {
    SYS(animation_skinning_system, t_animation_skinning, ECS_RUN_CLAIMED),
    SYS_CHANGED(sync_model_instances_system, t_model_instances, ECS_RUN_LANE_SPLIT),
    SYS(sync_gpu_animation_instances_system, t_sync_gpu_anim, ECS_RUN_LANE_SPLIT),
    SYS(evaluate_gpu_animation_system, t_evaluate_gpu_anim, ECS_RUN_SINGLE),
    SYS_CHANGED(sync_submesh_instances_system, t_submesh_instances, ECS_RUN_CLAIMED),
    SYS(sync_model_bones_system, t_model_bones, ECS_RUN_LANE_SPLIT),
    SYS(sync_model_bone_attachments_system, t_model_bone_attachments, ECS_RUN_LANE_SPLIT),
    SYS_CHANGED(sync_static_shadow_submesh_system, t_static_submesh, ECS_RUN_SINGLE),
    SYS_CHANGED(sync_static_shadow_model_system, t_static_model, ECS_RUN_SINGLE),
    SYS_CHANGED(sync_projection_override_submesh_system, t_override_submesh, ECS_RUN_SINGLE),
    SYS_CHANGED(sync_projection_override_model_system, t_override_model, ECS_RUN_SINGLE),
};
// Systems of a primary renderer world only (numbers 33 to 46).
const SystemDef k_primary_systems[] = {
    SYS(sync_point_lights_system, t_point_lights, ECS_RUN_SINGLE),
    SYS(sync_spot_lights_system, t_spot_lights, ECS_RUN_SINGLE),
    SYS(sync_rect_lights_system, t_rect_lights, ECS_RUN_SINGLE),
    SYS(release_orphan_local_lights_system, t_orphan_lights, ECS_RUN_SINGLE),
    SYS(sync_directional_lights_system, t_directional_lights, ECS_RUN_SINGLE),
    SYS(sync_scene_settings_system, t_scene_settings, ECS_RUN_SINGLE),
    SYS(sync_post_processing_system, t_post_processing, ECS_RUN_SINGLE),
    SYS(ecs_render_lists_system, t_render_lists, ECS_RUN_SINGLE),
    SYS(sync_reflection_probes_system, t_reflection_probes, ECS_RUN_SINGLE),
    SYS(sync_decals_system, t_sync_decals, ECS_RUN_SINGLE),
    SYS(create_decals_system, t_create_decals, ECS_RUN_SINGLE),
    SYS(sync_decal_visibility_system, t_decal_visibility, ECS_RUN_SINGLE),
    SYS(release_orphan_decals_system, t_orphan_decals, ECS_RUN_SINGLE),
    SYS(sync_reflection_probe_lists_system, t_probe_lists, ECS_RUN_SINGLE),
};

// Slot i belongs to row i of the table of the same group. The sizes are derived from the tables,
// so a new row gets its slot without further edits.
SystemSlot g_model_slots[sizeof(k_model_systems) / sizeof(k_model_systems[0])];
SystemSlot g_sync_slots[sizeof(k_sync_systems) / sizeof(k_sync_systems[0])];
SystemSlot g_primary_slots[sizeof(k_primary_systems) / sizeof(k_primary_systems[0])];

// Defines a system once per world (a refusal is kept as -1 and never retried) and enqueues it.
void define_and_enqueue(EcsWorld* w, const SystemDef* def, SystemSlot* slot) {
  // The world id is written even when the definition was refused, which is what stops a retry.
  // With index -1 the test at the end then skips the enqueue.
  if (slot->world != w->world_id) {
    EcsSystem* s = ecs_system_define(w, def->body, def->terms, def->count, def->mode, 0, def->name);
    if (s) ecs_system_set_changed_only(s, def->changed_only);
    slot->index = s ? s->index : -1;
    slot->world = w->world_id;
  }
  if (slot->index >= 0) ecs_system_enqueue(w, slot->index);
}

// N is deduced from the table, but slots is a plain pointer and must have at least N entries.
// Systems are enqueued in table order, so moving a row changes the order in which they are queued.
template <u32 N>
void run_group(EcsWorld* w, const SystemDef (&defs)[N], SystemSlot* slots) {
  for (u32 i = 0; i < N; i++) define_and_enqueue(w, &defs[i], &slots[i]);
}

}  // namespace

// Every lane may call this, but only the first one does the work. That keeps each system from
// being enqueued once per lane, and it is why the slots can be written without atomics.
void ecs_renderer_register_model_systems(EcsWorld* w) {
  if (!lane_is_first()) return;
  run_group(w, k_model_systems, g_model_slots);
}

// A secondary world stops after the sync group: lights, scene settings, post-processing, decals,
// probes and render lists are left to the primary world.
void ecs_renderer_register_sync_systems(EcsWorld* w) {
  if (!lane_is_first()) return;
  run_group(w, k_sync_systems, g_sync_slots);
  if (ecs_renderer_is_secondary(w)) return;
  run_group(w, k_primary_systems, g_primary_slots);
}

// The model group comes first, so the spawning and resolving systems are queued ahead of the
// systems that push instances to the renderer. Each call enqueues again, while the definitions are
// reused for the same world.
void ecs_renderer_register_systems(EcsWorld* w) {
  ecs_renderer_register_model_systems(w);
  ecs_renderer_register_sync_systems(w);
}

// ---------------------------------------------------------------------------------------------
// Spawning

u64 ecs_renderer_spawn(EcsWorld* w, RendererState* r, const EcsRendererSpawnDesc* desc) {
  const bool has_submesh = ecs_renderer_handle_valid(desc->submesh);
  const bool has_model = ecs_renderer_handle_valid(desc->model);
  const bool has_asset = ecs_renderer_handle_valid(desc->model_asset.handle);
  // Counts how many sources the caller named. A submesh together with a model gives 2 and trips
  // the assertion; 0 passes it and is dealt with further down, because a failed upload can lead
  // there.
  const u32 named = (u32)has_submesh + (u32)has_model + (u32)has_asset;
  QX_ASSERTF(named <= 1, "ecs_renderer_spawn: set exactly one of submesh/model/model_asset");
  // The mask with the secondary bit goes to the renderer instance made below; the EcsVisibility
  // component stores the mask as the caller gave it.
  u8 view = desc->view_mask;
  if (ecs_renderer_is_secondary(w)) view |= ECS_RENDERER_SECONDARY_VIEW_BIT;

  const u64 e = ecs_entity_new(w);
  EcsTransform t;
  memcpy(&t.position, desc->position, sizeof(desc->position));
  memcpy(&t.rotation, desc->rotation, sizeof(desc->rotation));
  memcpy(&t.scale, desc->scale, sizeof(desc->scale));
  // Local and world start out equal, which is right because the new entity is given no parent
  // here.
  ecs_set(w, e, ecs_renderer_component(w, ERC_LOCAL_TRANSFORM), &t);
  ecs_set(w, e, ecs_renderer_component(w, ERC_WORLD_TRANSFORM), &t);
  EcsVisibility v = {};
  v.visible = desc->hidden ? 0 : 1;
  v.casts_shadow = desc->casts_shadow;
  v.sort_priority = desc->sort_priority;
  v.hidden_shadow = 0;
  v.view_mask = desc->view_mask;
  ecs_set(w, e, ecs_renderer_component(w, ERC_VISIBILITY), &v);
  if (desc->name) {
    EntityName name = {};
    string64_set(&name.name, desc->name);
    ecs_set(w, e, ecs_renderer_component(w, ERC_ENTITY_NAME), &name);
  }
  if (desc->static_shadow) {
    EcsStaticShadow tag = {};
    ecs_set(w, e, ecs_renderer_component(w, ERC_STATIC_SHADOW), &tag);
  }
  if (has_asset) {
    // The model systems resolve the reference once the asset is ready.
    EcsModelRef ref = {};
    ref.model = desc->model_asset;
    // This branch does not use r, so an entity with a model asset can be spawned with a null
    // renderer. Until the asset is ready, the reference is all that the entity has of the model.
    ecs_set(w, e, ecs_renderer_component(w, ERC_MODEL_REF), &ref);
    // A model asset that is already loaded gets its node entities at once.
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_renderer_resource(w, ERR_ASSETS));
    if (assets && asset_is_ready(assets, ref.model.handle)) {
      const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_data(assets, ref.model.handle);
      // The call takes parallel arrays; here they hold one entity, its blob and its transform.
      if (blob) ecs_renderer_spawn_model_nodes(w, 1, &e, &blob, &t);
    }
    return e;
  }
  if (!r) return e;  // no GPU device: the entity is kept but not drawn
  if (named == 0) {
    // A failed upload hands back an invalid handle; the entity stays, without geometry.
    LOG_ERROR("renderer", "ecs_renderer_spawn: no submesh, model or model asset for '%': the entity is not drawn",
              desc->name ? desc->name : "(unnamed)");
    return e;
  }
  RendererTransform rt;
  // Copies the raw bytes, so both transform types must share the same field order, and
  // EcsTransform must be at least as large as RendererTransform.
  memcpy(&rt, &t, sizeof(rt));
  if (has_submesh) {
    RendererSubmeshInstanceDesc d = {};
    d.submesh = desc->submesh;
    d.material = desc->material;
    d.transform = rt;
    d.casts_shadow = (i32)desc->casts_shadow;
    d.static_shadow = (i32)desc->static_shadow;
    d.sort_priority = desc->sort_priority;
    d.view_mask = view;
    // The component takes ownership of the new instance: removing it runs submesh_instance_dtor,
    // which destroys the instance.
    EcsSubMeshInstance inst = {renderer_instantiate_submesh(r, &d)};
    ecs_set(w, e, ecs_renderer_component(w, ERC_SUBMESH_INSTANCE), &inst);
  } else {
    RendererModelInstanceDesc d = {};
    d.model = desc->model;
    d.transform = rt;
    d.casts_shadow = desc->casts_shadow;
    d.static_shadow = desc->static_shadow;
    d.sort_priority = desc->sort_priority;
    d.view_mask = view;
    // Owned by the component in the same way, through model_instance_dtor. The desc's material is
    // not used on this path.
    EcsModelInstance inst = {model_instantiate(r, &d)};
    ecs_set(w, e, ecs_renderer_component(w, ERC_MODEL_INSTANCE), &inst);
  }
  return e;
}

// Spawns an entity for a finished import. Returns 0 and creates nothing if the job has no valid
// result; otherwise the model arrives through the asset path of ecs_renderer_spawn.
u64 ecs_renderer_spawn_model_asset(EcsWorld* w, ModelImportJob* job, const EcsRendererSpawnDesc* desc) {
  const u64 asset = model_import_result(job);
  if (!ecs_renderer_handle_valid(asset)) return 0;
  EcsRendererSpawnDesc d = *desc;
  // Other sources in the caller's desc are cleared in the copy. A desc that still named a model
  // would count as 2 sources with the asset and trip the assertion in ecs_renderer_spawn.
  d.submesh = 0;
  d.model = 0;
  d.model_asset = BlobAssetRef{};
  // Size and type hash describe the blob type the handle refers to, so the string has to match the
  // type's registered name.
  d.model_asset.type_size = ECS_MODEL_BLOB_ASSET_SIZE;
  d.model_asset.typehash = ecs_name_hash("ModelBlobAsset");
  d.model_asset.handle = asset;
  // A name chosen by the caller wins; otherwise the entity is named after the job's current file,
  // which may be an empty string.
  if (!d.name) d.name = model_import_current_file(job);
  return ecs_renderer_spawn(w, nullptr, &d);
}

// Writes the same value as local and world transform, so the two agree for an entity without a
// parent. Both components are fetched before anything is written: if either is missing, the entity
// stays unchanged.
void ecs_renderer_set_transform(EcsWorld* w, u64 entity, const EcsTransform* transform) {
  const u64 local_id = ecs_renderer_component(w, ERC_LOCAL_TRANSFORM);
  const u64 world_id = ecs_renderer_component(w, ERC_WORLD_TRANSFORM);
  EcsTransform* local = (EcsTransform*)ecs_get(w, entity, local_id);
  EcsTransform* world = (EcsTransform*)ecs_get(w, entity, world_id);
  if (!local || !world) return;
  *local = *transform;
  *world = *transform;
  // The values were written through raw pointers, which the world does not notice. Without these
  // calls, the systems marked as changed-only could skip the table and the drawn instance would
  // stay where it was.
  ecs_modified(w, entity, local_id);
  ecs_modified(w, entity, world_id);
}
