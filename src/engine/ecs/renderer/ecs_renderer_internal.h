// Shared by the binding's source files: the per-world caches of component ids and resource
// indices, and the slot addressing of a model instance's submesh instances.
#pragma once

#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/rendering.h"

// Cached component ids, one per component the binding names.
enum EcsRendererComponent : u32 {
  ERC_LOCAL_TRANSFORM,
  ERC_WORLD_TRANSFORM,
  ERC_PARENT,
  ERC_VISIBILITY,
  ERC_ENTITY_NAME,
  ERC_STATIC_SHADOW,
  ERC_MODEL_REF,
  ERC_MODEL,
  ERC_MODEL_INSTANCE,
  ERC_SUBMESH_INSTANCE,
  ERC_SUBMESH,
  ERC_SUBMESH_CHILDREN,
  ERC_MODEL_NODE_CHILDREN,
  ERC_SUBMESH_OWN_TRANSFORM,
  ERC_SUBMESH_ORPHAN,
  ERC_MATERIAL_INSTANCE,
  ERC_SKINNED_MODEL,
  ERC_SUBMESH_SPAWNED,
  ERC_SUBMESH_REGISTERED,
  ERC_COUNT
};
// Cached resource indices.
enum EcsRendererResource : u32 {
  ERR_RENDERER,
  ERR_WORLD,
  ERR_ALLOC,
  ERR_ASSETS,
  ERR_LISTS,
  ERR_COUNT
};

u64 ecs_renderer_component(EcsWorld* world, u32 which);
u32 ecs_renderer_resource(EcsWorld* world, u32 which);
// Whether the world is a secondary renderer world.
bool ecs_renderer_is_secondary(EcsWorld* world);

static inline bool ecs_renderer_handle_valid(u64 handle) { return (handle >> 32) != 0; }

// The submesh instance of a slot in one row of detail (0 when the row has fewer).
static inline u64 ecs_renderer_slot_instance(const ModelInstanceLod* lod, u32 slot) {
  for (u32 m = 0; m < lod->meshes.count; m++) {
    const ModelInstanceLodMesh* mesh = &lod->meshes.items[m];
    if (slot < mesh->instances.count) return mesh->instances.items[slot];
    slot -= mesh->instances.count;
  }
  return 0;
}

// The term tables the module's systems are defined with; each system fetches its columns in this order.
#define ECS_RENDERER_OPT_IN(T) ECS_TERM_OF_(T, ECS_ACCESS_DEFAULT, ECS_OPER_OPTIONAL)

inline constexpr EcsTerm t_spawn_nodes[] = {EcsIn(EcsModelRef), EcsIn(WorldTransform), EcsNot(EcsModelNodeChildren),
                                            EcsResIn(AssetSystem)};
inline constexpr EcsTerm t_ensure_children[] = {EcsIn(EcsSubMeshSpawned), EcsNot(EcsSubMeshChildren),
                                                EcsResInOut(EcsRendererAlloc)};
inline constexpr EcsTerm t_register_children[] = {EcsIn(EcsSubMesh), EcsNot(EcsSubMeshRegistered),
                                                  EcsResInOut(EcsRendererAlloc)};
inline constexpr EcsTerm t_dirty_assets[] = {EcsResInOut(RendererState), EcsResIn(AssetSystem)};
inline constexpr EcsTerm t_material[] = {EcsIn(EcsMaterial), EcsResInOut(RendererState), EcsResIn(AssetSystem)};
inline constexpr EcsTerm t_material_instance[] = {EcsIn(EcsMaterialInstance), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_submesh_visibility[] = {EcsIn(EcsSubMesh), EcsIn(EcsVisibility), EcsNot(EcsSubMeshOrphan),
                                        EcsResInOut(RendererState)};
inline constexpr EcsTerm t_slot_transforms[] = {EcsIn(EcsSubMesh),           EcsIn(WorldTransform),
                                     EcsIn(LocalTransform),       ECS_RENDERER_OPT_IN(EcsParent),
                                     ECS_RENDERER_OPT_IN(EcsSubMeshOwnTransform), EcsNot(EcsSubMeshOrphan),
                                     EcsResInOut(RendererState)};
inline constexpr EcsTerm t_model_instances[] = {EcsIn(EcsModelInstance), EcsIn(WorldTransform), EcsIn(EcsVisibility),
                                     EcsNot(EcsGpuAnimation), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_submesh_instances[] = {EcsIn(EcsSubMeshInstance), EcsIn(WorldTransform), EcsIn(EcsVisibility),
                                       EcsResInOut(RendererState)};
inline constexpr EcsTerm t_static_submesh[] = {EcsIn(EcsStaticShadow), EcsIn(EcsSubMeshInstance), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_static_model[] = {EcsIn(EcsStaticShadow), EcsIn(EcsModelInstance), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_override_submesh[] = {EcsIn(EcsSubMeshInstance), ECS_RENDERER_OPT_IN(EcsProjectionOverride),
                                      EcsResInOut(RendererState)};
inline constexpr EcsTerm t_override_model[] = {EcsIn(EcsModelInstance), ECS_RENDERER_OPT_IN(EcsProjectionOverride),
                                    EcsResInOut(RendererState)};
inline constexpr EcsTerm t_render_lists[] = {EcsResInOut(EcsRenderListsResource), EcsResIn(RendererState)};

// Model references and submesh entities.
inline constexpr EcsTerm t_resolve_refs[] = {EcsIn(EcsModelRef),           EcsIn(WorldTransform),
                                             EcsIn(EcsVisibility),         EcsNot(EcsModel),
                                             EcsNot(EcsClothRefs),         EcsResInOut(RendererState),
                                             EcsResIn(AssetSystem),        EcsResInOut(EcsRendererAlloc),
                                             EcsResIn(EcsRendererWorld)};
inline constexpr EcsTerm t_spawn_submeshes[] = {EcsIn(EcsModel), EcsIn(EcsModelRef), EcsNot(EcsSubMeshSpawned),
                                                EcsResIn(AssetSystem)};
inline constexpr EcsTerm t_release_unreferenced[] = {EcsIn(EcsModel), EcsNot(EcsModelRef), EcsNot(EcsClothRefs)};
inline constexpr EcsTerm t_sync_refs[] = {EcsInOut(EcsModelRef), EcsIn(EcsModel), ECS_RENDERER_OPT_IN(EcsModelInstance),
                                          EcsNot(EcsClothRefs), EcsResInOut(RendererState), EcsResIn(AssetSystem)};
