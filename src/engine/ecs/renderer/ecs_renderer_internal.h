// Shared by the binding's source files: the per-world caches of component ids and resource
// indices, and the slot addressing of a model instance's submesh instances.
#pragma once

#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/rendering.h"

// Cached component ids, one per component the binding names.
enum EcsRendererComponent : u32 {
  // Values run from 0 without gaps, so they can serve as indices; add new ones before ERC_COUNT.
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
  // Must stay last, as its value is the number of names above it, 19.
  ERC_COUNT
};
// Cached resource indices.
enum EcsRendererResource : u32 {
  ERR_RENDERER,
  ERR_WORLD,
  ERR_ALLOC,
  ERR_ASSETS,
  ERR_LISTS,
  // Must stay last, as its value is the number of names above it, 5.
  ERR_COUNT
};

// which is an EcsRendererComponent value; the result is the id that ecs_get and ecs_set take.
u64 ecs_renderer_component(EcsWorld* world, u32 which);
// which is an EcsRendererResource value, not one of the ERC_ names; both are plain u32 here, so
// the compiler won't catch a mix-up.
u32 ecs_renderer_resource(EcsWorld* world, u32 which);
// Whether the world is a secondary renderer world.
bool ecs_renderer_is_secondary(EcsWorld* world);

// A handle counts as valid when its upper 32 bits are not all zero: 0x0000000100000000 passes,
// 0x00000000FFFFFFFF and 0 do not. This tests the form of the handle, not whether the object
// behind it still exists.
static inline bool ecs_renderer_handle_valid(u64 handle) { return (handle >> 32) != 0; }

// The submesh instance of a slot in one row of detail (0 when the row has fewer).
static inline u64 ecs_renderer_slot_instance(const ModelInstanceLod* lod, u32 slot) {
  // Slots number the instances of all meshes in sequence. With meshes of 2 and 3 instances, slot 3
  // skips the first mesh, becomes 1 and gives the second instance of the second mesh; slot 5
  // becomes 3, then 0, and runs off the end.
  for (u32 m = 0; m < lod->meshes.count; m++) {
    const ModelInstanceLodMesh* mesh = &lod->meshes.items[m];
    if (slot < mesh->instances.count) return mesh->instances.items[slot];
    // Makes the slot relative to the next mesh. It can't wrap below zero, because the test above
    // has shown that slot is at least the count.
    slot -= mesh->instances.count;
  }
  return 0;
}

// The term tables the module's systems are defined with; each system fetches its columns in this order.
#define ECS_RENDERER_OPT_IN(T) ECS_TERM_OF_(T, ECS_ACCESS_DEFAULT, ECS_OPER_OPTIONAL)

// The EcsNot term ends the match once the entity has EcsModelNodeChildren. It still takes a
// position, so AssetSystem is column 3.
inline constexpr EcsTerm t_spawn_nodes[] = {EcsIn(EcsModelRef), EcsIn(WorldTransform), EcsNot(EcsModelNodeChildren),
                                            EcsResIn(AssetSystem)};
// Matches entities that are marked as spawned but have no child list yet.
inline constexpr EcsTerm t_ensure_children[] = {EcsIn(EcsSubMeshSpawned), EcsNot(EcsSubMeshChildren),
                                                EcsResInOut(EcsRendererAlloc)};
// Matches submesh entities until they carry EcsSubMeshRegistered.
inline constexpr EcsTerm t_register_children[] = {EcsIn(EcsSubMesh), EcsNot(EcsSubMeshRegistered),
                                                  EcsResInOut(EcsRendererAlloc)};
// Resource terms only, so no entity column is fetched.
inline constexpr EcsTerm t_dirty_assets[] = {EcsResInOut(RendererState), EcsResIn(AssetSystem)};
inline constexpr EcsTerm t_material[] = {EcsIn(EcsMaterial), EcsResInOut(RendererState), EcsResIn(AssetSystem)};
inline constexpr EcsTerm t_material_instance[] = {EcsIn(EcsMaterialInstance), EcsResInOut(RendererState)};
// Orphaned submeshes are left out here and in t_slot_transforms.
inline constexpr EcsTerm t_submesh_visibility[] = {EcsIn(EcsSubMesh), EcsIn(EcsVisibility), EcsNot(EcsSubMeshOrphan),
                                        EcsResInOut(RendererState)};
// The parent and own-transform columns are optional: entities without them match as well, so the
// system must allow for either being absent. RendererState is column 6, after the EcsNot term.
inline constexpr EcsTerm t_slot_transforms[] = {EcsIn(EcsSubMesh),           EcsIn(WorldTransform),
                                     EcsIn(LocalTransform),       ECS_RENDERER_OPT_IN(EcsParent),
                                     ECS_RENDERER_OPT_IN(EcsSubMeshOwnTransform), EcsNot(EcsSubMeshOrphan),
                                     EcsResInOut(RendererState)};
// Entities that ask for GPU animation are excluded because sync_gpu_animation_instances_system
// forwards their state. A refused entity matches neither table, so the hiding done at its refusal
// is not undone from here.
inline constexpr EcsTerm t_model_instances[] = {EcsIn(EcsModelInstance), EcsIn(WorldTransform), EcsIn(EcsVisibility),
                                     EcsNot(EcsGpuAnimation), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_submesh_instances[] = {EcsIn(EcsSubMeshInstance), EcsIn(WorldTransform), EcsIn(EcsVisibility),
                                       EcsResInOut(RendererState)};
inline constexpr EcsTerm t_static_submesh[] = {EcsIn(EcsStaticShadow), EcsIn(EcsSubMeshInstance), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_static_model[] = {EcsIn(EcsStaticShadow), EcsIn(EcsModelInstance), EcsResInOut(RendererState)};
// With the override optional, instances that have none are matched too, here and in
// t_override_model.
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
// Matches a resolved model that still has its reference, until EcsSubMeshSpawned is present.
inline constexpr EcsTerm t_spawn_submeshes[] = {EcsIn(EcsModel), EcsIn(EcsModelRef), EcsNot(EcsSubMeshSpawned),
                                                EcsResIn(AssetSystem)};
// Finds models that have lost what they were resolved from: neither a model reference nor cloth
// references remain.
inline constexpr EcsTerm t_release_unreferenced[] = {EcsIn(EcsModel), EcsNot(EcsModelRef), EcsNot(EcsClothRefs)};
// The reference is in-out, so the system may write it back; the model instance is optional and its
// column can be absent.
inline constexpr EcsTerm t_sync_refs[] = {EcsInOut(EcsModelRef), EcsIn(EcsModel), ECS_RENDERER_OPT_IN(EcsModelInstance),
                                          EcsNot(EcsClothRefs), EcsResInOut(RendererState), EcsResIn(AssetSystem)};
// GPU animation and cloth references on one entity. EcsGpuAnimationRejected ends this match and
// also keeps the entity out of t_resolve_gpu_anim.
inline constexpr EcsTerm t_reject_gpu_cloth[] = {EcsIn(EcsGpuAnimation), EcsIn(EcsClothRefs),
                                                 EcsNot(EcsGpuAnimationRejected)};
// GPU animation on entities.
inline constexpr EcsTerm t_release_gpu_anim[] = {EcsIn(EcsGpuAnimationInstance), EcsNot(EcsGpuAnimation),
                                                 EcsResInOut(EcsGpuAnim)};
// EcsGpuAnimationInstance and EcsGpuAnimationRejected are the two outcomes of resolving, and
// either one ends the match. The resources follow at columns 5, 6 and 7.
inline constexpr EcsTerm t_resolve_gpu_anim[] = {EcsIn(EcsGpuAnimation),           EcsIn(EcsModelInstance),
                                                 EcsIn(EcsVisibility),             EcsNot(EcsGpuAnimationInstance),
                                                 EcsNot(EcsGpuAnimationRejected),  EcsResInOut(EcsGpuAnim),
                                                 EcsResInOut(RendererState),       EcsResIn(AssetSystem)};
// Entities already waiting to play are excluded, so the mark is not set twice.
inline constexpr EcsTerm t_rearm_gpu_anim[] = {EcsIn(EcsGpuAnimation), EcsIn(EcsGpuAnimationInstance),
                                               EcsNot(EcsGpuAnimationPending)};
// The instance is in-out because playing records the clip in it. EcsGpuAnimationPending is a
// condition for matching; its column 2 is not read.
inline constexpr EcsTerm t_play_gpu_anim[] = {EcsIn(EcsGpuAnimation), EcsInOut(EcsGpuAnimationInstance),
                                              EcsIn(EcsGpuAnimationPending), EcsResInOut(EcsGpuAnim),
                                              EcsResIn(AssetSystem)};
// Without entity terms the system works on the whole GPU animation state rather than on single
// entities.
inline constexpr EcsTerm t_advance_gpu_anim[] = {EcsResInOut(EcsGpuAnim)};
// The system reads only column 0; the second term still declares in-out access to RendererState.
inline constexpr EcsTerm t_evaluate_gpu_anim[] = {EcsResInOut(EcsGpuAnim), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_sync_gpu_anim[] = {EcsIn(EcsGpuAnimationInstance), EcsIn(EcsModelInstance),
                                              EcsIn(WorldTransform),          EcsIn(EcsVisibility),
                                              EcsResInOut(EcsGpuAnim),        EcsResInOut(RendererState)};

// ---- lights, decals, reflection probes, scene settings and post-processing ----------------------

#define ECS_RENDERER_ID(w, T) ecs_component_register(w, (u32)sizeof(T), (u32)alignof(T), #T)

// The EcsNot terms rank the light types, so an entity with several is handled once: rect before
// spot before point. An entity with both a point and a spot light matches t_spot_lights alone.
inline constexpr EcsTerm t_point_lights[] = {EcsIn(EcsPointLight), EcsIn(WorldTransform), EcsNot(EcsSpotLight),
                                             EcsNot(EcsRectLight), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_spot_lights[] = {EcsIn(EcsSpotLight), EcsIn(WorldTransform), EcsNot(EcsRectLight),
                                            EcsResInOut(RendererState)};
inline constexpr EcsTerm t_rect_lights[] = {EcsIn(EcsRectLight), EcsIn(WorldTransform), EcsResInOut(RendererState)};
// A light instance whose entity has none of the three light components left.
inline constexpr EcsTerm t_orphan_lights[] = {EcsIn(EcsLocalLightInstance), EcsNot(EcsPointLight), EcsNot(EcsSpotLight),
                                              EcsNot(EcsRectLight)};
// Runs once a frame and walks the directional lights itself (all tables, query order) with the
// cached query of EcsDirectionalLightWalk.
struct EcsDirectionalLightWalk {
  EcsQuery query;  // EcsDirectionalLight, WorldTransform; cached
  i32 ready;
};
// The terms of the cached query in EcsDirectionalLightWalk; its columns come in this order.
inline constexpr EcsTerm k_directional_light_walk_terms[] = {EcsIn(EcsDirectionalLight), EcsIn(WorldTransform)};
// The light and transform are extern terms, as the system reaches them through its own query and
// not through the columns of a matched table. The resources are columns 2 and 3.
inline constexpr EcsTerm t_directional_lights[] = {EcsExternIn(EcsDirectionalLight), EcsExternIn(WorldTransform),
                                                   EcsResInOut(RendererState), EcsResIn(EcsDirectionalLightWalk)};
inline constexpr EcsTerm t_scene_settings[] = {EcsIn(EcsSceneSettings), EcsResInOut(RendererState),
                                               EcsResIn(AssetSystem)};
inline constexpr EcsTerm t_post_processing[] = {EcsIn(EcsPostProcessing), EcsResInOut(RendererState)};
inline constexpr EcsTerm t_reflection_probes[] = {EcsIn(EcsReflectionProbe), EcsIn(WorldTransform),
                                                  EcsResInOut(RendererState), EcsResIn(AssetSystem)};
// Shares its decals with t_create_decals by the presence of EcsDecalInstance: this table takes
// those that have an instance, the other those still without one.
inline constexpr EcsTerm t_sync_decals[] = {EcsIn(EcsDecal), EcsIn(WorldTransform), EcsIn(EcsDecalInstance),
                                            EcsResInOut(RendererState)};
inline constexpr EcsTerm t_create_decals[] = {EcsIn(EcsDecal), EcsIn(WorldTransform), EcsNot(EcsDecalInstance),
                                              EcsResInOut(RendererState)};
inline constexpr EcsTerm t_decal_visibility[] = {EcsIn(EcsDecalInstance), EcsIn(EcsVisibility),
                                                 EcsResInOut(RendererState)};
// An instance that outlived its EcsDecal component.
inline constexpr EcsTerm t_orphan_decals[] = {EcsIn(EcsDecalInstance), EcsNot(EcsDecal)};
// The render lists are only read here, while the probe lists and the renderer state may be
// written.
inline constexpr EcsTerm t_probe_lists[] = {EcsResIn(EcsRenderListsResource), EcsResInOut(EcsReflectionProbeLists),
                                            EcsResInOut(RendererState)};

// The axes of a rotation: the normalised quaternion applied to v (zero axes for a zero quaternion).
v3 ecs_renderer_rotate(quat q, v3 v);
// The environment cube texture of an HdrEnvironmentBlobAsset reference, 0 when its blob or cube
// data is missing. A reference of another type is reported once for the entity (*rejected set)
// and gives 0.
GpuTexture ecs_renderer_env_cube(AssetSystem* assets, const BlobAssetRef* ref, u64 entity, u32* rejected);
// True when the reference names a ready asset.
bool ecs_renderer_env_ready(AssetSystem* assets, const BlobAssetRef* ref);

// CPU animation (the animation systems' tables are defined beside them).
extern const EcsTerm t_resolve_animation[7];
// The bounds in these declarations are needed: FETCH-style code takes sizeof of the table, which
// fails on an array of unknown size. They must match the definitions, so adding a term means
// changing the number here too.
extern const EcsTerm t_resolve_bone_attachment[3];
extern const EcsTerm t_animation_buffers[3];
extern const EcsTerm t_animation_pose[2];
extern const EcsTerm t_animation_skinning[8];
inline constexpr EcsTerm t_model_bones[] = {EcsIn(EcsModelInstance), EcsIn(EcsSkinnedModel), EcsResInOut(RendererState)};
// Takes the same entities as t_model_bones, but needs a WorldTransform as well, which moves
// RendererState from column 2 to column 3.
inline constexpr EcsTerm t_model_bone_attachments[] = {EcsIn(EcsModelInstance), EcsIn(EcsSkinnedModel),
                                                       EcsIn(WorldTransform), EcsResInOut(RendererState)};
