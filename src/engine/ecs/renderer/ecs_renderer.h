// The ECS renderer binding: the renderer bound to a world as the resource "RendererState", the
// module's resources and components, spawning of drawn entities, the destructor hooks that free
// what a component owns, the per-frame systems that push entity state into submesh and model
// instances, and the 32 render lists.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_blob.h"

struct RendererState;
struct RendererInitDesc;
struct AssetSystem;
struct ModelBlobAsset;

// ---------------------------------------------------------------------------------------------
// Constants

// Reserve of the heap behind EcsRendererAlloc (child lists and skinning buffers).
static constexpr u64 ECS_RENDERER_ALLOC_RESERVE = 128ull << 20;
// Reserve of the heap behind the render lists' storage arrays.
static constexpr u64 ECS_RENDER_LISTS_RESERVE = 16ull << 20;
// Render lists, one per bit of EcsRenderLists.mask.
static constexpr u32 ECS_RENDER_LIST_COUNT = 32;
// View bit added to every instance made in a secondary renderer world.
static constexpr u8 ECS_RENDERER_SECONDARY_VIEW_BIT = 0x40;
// Extra levels of detail of a model reference.
static constexpr u32 ECS_MODEL_REF_MAX_LODS = 7;
// Size of a ModelBlobAsset (the type size of a model reference made for an import result).
static constexpr u32 ECS_MODEL_BLOB_ASSET_SIZE = 248;

// ---------------------------------------------------------------------------------------------
// Components

struct EcsModelLodEntry {
  BlobAssetRef model;
  f32 switch_coverage;
};
struct EcsModelRef {
  BlobAssetRef model;
  u32 extra_lod_count;
  EcsModelLodEntry extra_lods[ECS_MODEL_REF_MAX_LODS];
};
struct EcsModel {
  u64 model;
};
struct EcsModelInstance {
  u64 instance;
};
struct EcsSubMeshInstance {
  u64 instance;
};
// A child entity standing for one submesh of its owner's model (slot counts through all meshes).
struct EcsSubMesh {
  u64 model;
  u32 slot;
  String64Bytes name;
};
struct EcsSubMeshChildren {
  u32 capacity;
  u32 count;
  u32 max_capacity;  // 0: no limit
  u64* entities;     // by slot, 0 where none
  Allocator* allocator;
};
struct EcsSubMeshSpawned {
  u8 _;
};
struct EcsSubMeshRegistered {
  u8 _;
};
struct EcsSubMeshOwnTransform {
  u8 _;
};
struct EcsSubMeshOrphan {
  u8 _;
};
struct EcsModelNode {
  u32 index;
};
struct EcsModelNodeChildren {
  u64* entities;
  u32 count;
};
struct EcsMaterial {
  BlobAssetRef material;
};
struct EcsMaterialInstance {
  u64 material;
};
struct EcsVisibility {
  u32 visible;
  u32 casts_shadow;
  i16 sort_priority;
  u32 hidden_shadow;
  u8 view_mask;
};
static_assert(sizeof(EcsVisibility) == 20, "visibility layout");
struct EcsStaticShadow {
  u8 _;
};
struct EcsProjectionOverride {
  u32 value;
};
struct EcsRenderLists {
  u32 mask;
};
struct EcsGpuAnimation {
  BlobAssetRef animation;
};
struct EcsClothRefs {
  u32 count;
  BlobAssetRef cloth[24];
};
// The entity's name (kept at 63 characters).
struct EntityName {
  String64Bytes name;
};

// ---------------------------------------------------------------------------------------------
// Resources

struct EcsRendererWorld {
  u32 secondary;  // 0: primary renderer world
};
struct EcsRendererAlloc {
  Allocator allocator;
};
struct EcsAnimationRemapCache {
  u64 words[2];
};
struct EcsGpuAnim {
  u64 state[8];
};
struct EcsReflectionProbeLists {
  u64 state[8];
};

// One render list: its submesh instance handles.
struct EcsRenderList {
  u64* handles;
  u32 count;
  u32 reserved;  // always 0
};
struct EcsRenderListsResource {
  EcsRenderList lists[ECS_RENDER_LIST_COUNT];
  u32 versions[ECS_RENDER_LIST_COUNT];  // bumped whenever a list's contents change
  u64* storage[ECS_RENDER_LIST_COUNT];
  u32 capacity[ECS_RENDER_LIST_COUNT];
  Allocator allocator;
  EcsQuery* entity_query;   // EcsRenderLists, EcsModelInstance opt, EcsSubMeshInstance opt
  EcsQuery* submesh_query;  // EcsSubMesh, EcsRenderLists
  i32 built;
  EcsQuery entity_query_record;
  EcsQuery submesh_query_record;
};

// ---------------------------------------------------------------------------------------------
// Spawning

struct EcsRendererSpawnDesc {
  u64 submesh;
  u64 model;
  BlobAssetRef model_asset;
  u64 material;  // submesh spawns: 0 takes the submesh's own
  f32 position[3];
  f32 rotation[4];
  f32 scale[3];
  u32 casts_shadow;
  u32 static_shadow;
  u32 hidden;
  i16 sort_priority;
  u8 view_mask;
  const char* name;  // or null
};

// ---------------------------------------------------------------------------------------------
// Material assets: the operations that turn a material asset into a shared renderer material
// and refresh those materials when their asset changes. Until the renderer provides them they are
// installed here; with none installed, EcsMaterial names nothing the binding can apply.
struct EcsMaterialAssetOps {
  u64 (*find)(RendererState* r, u64 asset);
  u64 (*create)(RendererState* r, AssetSystem* assets, const void* blob);
  void (*follow)(RendererState* r, u64 material, u64 asset, u32 revision);
  void (*map)(RendererState* r, u64 asset, u64 material);
  void (*refresh)(RendererState* r, AssetSystem* assets);
};
void ecs_renderer_set_material_asset_ops(const EcsMaterialAssetOps* ops);

// ---------------------------------------------------------------------------------------------
// Model import results (the import job's answers; 0 and "" until an importer provides them).
struct ModelImportJob;
struct EcsModelImportOps {
  u64 (*result)(ModelImportJob* job);
  const char* (*current_file)(ModelImportJob* job);
};
void ecs_renderer_set_model_import_ops(const EcsModelImportOps* ops);
u64 model_import_result(ModelImportJob* job);
const char* model_import_current_file(ModelImportJob* job);

// ---------------------------------------------------------------------------------------------
// Start-up and the frame

// Creates the renderer (null desc: no GPU device, nothing is drawn), registers its asset
// unloaders with the world's asset system and publishes the module's resources. Returns the
// renderer or null.
RendererState* ecs_renderer_init(EcsWorld* world, const RendererInitDesc* desc);
// Publishes the resources, components and hooks; renderer may be null (declared, not bound).
void ecs_renderer_register_resources(EcsWorld* world, RendererState* renderer, u32 secondary);
// The allocator of EcsRendererAlloc, made on first use.
Allocator* ecs_renderer_alloc_ensure(EcsWorld* world);
// Every lane, every frame, inside the deferred region: defines (first frame of a world) and
// enqueues the binding's systems in their order.
void ecs_renderer_register_systems(EcsWorld* world);
void ecs_renderer_register_model_systems(EcsWorld* world);
void ecs_renderer_register_sync_systems(EcsWorld* world);
// The renderer bound to the world, or null.
RendererState* ecs_renderer_get(EcsWorld* world);

// The entity with its transforms, visibility, name, static-shadow tag and instance.
u64 ecs_renderer_spawn(EcsWorld* world, RendererState* renderer, const EcsRendererSpawnDesc* desc);
// Spawns the result of an import job; 0 when the job has none.
u64 ecs_renderer_spawn_model_asset(EcsWorld* world, ModelImportJob* job, const EcsRendererSpawnDesc* desc);
// Writes both transforms of an entity that has both, marking them changed.
void ecs_renderer_set_transform(EcsWorld* world, u64 entity, const EcsTransform* transform);

// ---------------------------------------------------------------------------------------------
// Submeshes of a model blob, numbered through all meshes in order (the slots of submesh entities)

// The number of submeshes over all meshes of the model.
u32 model_blob_submesh_count(const ModelBlobAsset* blob);
// The name of a slot's submesh; "" past the last submesh or when the submesh has no name.
const char* model_blob_submesh_name(const ModelBlobAsset* blob, u32 slot);

// ---------------------------------------------------------------------------------------------
// Model nodes: one child entity per empty node of a model (neither a joint nor a mesh carrier),
// named after it and placed where it sits; a node attached to a joint follows that joint (an
// EcsBoneAttachment) unless the model entity has EcsGpuAnimation.

// Spawns the node entities of n model entities (their blobs and world transforms) and, when the
// flush applies its commands, stores each model's list of them (EcsModelNodeChildren, also for a
// model with none). Inside a deferred region.
void ecs_renderer_spawn_model_nodes(EcsWorld* world, u32 n, const u64* models, const ModelBlobAsset* const* blobs,
                                    const WorldTransform* transforms);
// Makes the model's joint-attached node entities follow their joints (attach) or sit at their
// model transform (not attach); nothing before the model's node list exists.
void ecs_renderer_update_node_attachments(EcsWorld* world, u64 model, const ModelBlobAsset* blob, bool attach);

// ---------------------------------------------------------------------------------------------
// Systems (bodies)

// Spawns the node entities of model entities whose model asset is ready and that have none yet
// (the others are tried again next frame).
void spawn_model_node_entities(EcsSystemRun* run);
// Gives every model entity whose submesh entities were spawned an empty list of them (capacity 8).
void ensure_submesh_children(EcsSystemRun* run);
// Enters each new submesh entity at its slot in its owner's list, growing the list as needed; an
// entity whose owner is gone or has no list yet is passed over (and tried again next frame).
void register_submesh_children(EcsSystemRun* run);
void sync_dirty_material_assets(EcsSystemRun* run);
void sync_material_system(EcsSystemRun* run);
void sync_material_instance_system(EcsSystemRun* run);
void sync_submesh_visibility(EcsSystemRun* run);
void sync_submesh_slot_transforms(EcsSystemRun* run);
void sync_model_instances_system(EcsSystemRun* run);
void sync_submesh_instances_system(EcsSystemRun* run);
void sync_static_shadow_submesh_system(EcsSystemRun* run);
void sync_static_shadow_model_system(EcsSystemRun* run);
void sync_projection_override_submesh_system(EcsSystemRun* run);
void sync_projection_override_model_system(EcsSystemRun* run);
void ecs_render_lists_system(EcsSystemRun* run);
// The rebuild of the render lists.
void ecs_render_lists_rebuild(EcsWorld* world, EcsRenderListsResource* lists, RendererState* r);

// ---------------------------------------------------------------------------------------------
// Model references: resolution into a model instance (or a lone submesh instance for a model of
// one submesh without joints, blendshapes or extra LODs), release, and following later edits;
// submesh entities for each resolved model.

// The GPU animation request was refused (for good) / waits for its assets.
struct EcsGpuAnimationRejected {
  u32 value;
};
struct EcsGpuAnimationPending {
  u32 value;
};

// Counts read from a model blob (all 0 for none).
struct EcsModelBlobInfo {
  u32 joint_count;
  u32 skin_bind_count;
  u32 mesh_count;
  u32 first_mesh_submeshes;
  u32 first_mesh_targets;
  u32 blendshape_targets;  // over all meshes
};
void ecs_renderer_model_blob_info(const ModelBlobAsset* blob, EcsModelBlobInfo* out);
// Writes count joint matrices (4 x 4, column-major): the inverses of the joints' bind matrices;
// a singular or missing one gives the identity. Returns how many were singular or missing.
u32 ecs_renderer_model_blob_joint_matrices(const ModelBlobAsset* blob, f32* out, u32 count);

// Strips the entity of what its resolution gave it (EcsModel, the instance, the submesh entities,
// the skinning state, the GPU animation's instance); its node entities stay.
void ecs_renderer_release_model(EcsWorld* world, u64 entity);
// Whether the entity may be animated on the GPU; a refusal is logged once and marks the entity
// EcsGpuAnimationRejected.
bool ecs_gpu_animation_allowed(EcsWorld* world, u64 entity, u32 joint_count);
// Spawns the submesh entities of one group of a run's rows (0 untagged, 1 tagged with
// SceneEntityTag): the rows whose blob is set and whose tagged flag equals the group; total is the
// number of their submeshes.
void ecs_renderer_spawn_submesh_batch(EcsSystemRun* run, const ModelBlobAsset* const* blobs, const u8* tagged,
                                      u32 group, u32 total, u64 scene_tag);
void resolve_model_refs_system(EcsSystemRun* run);
void spawn_submesh_entities(EcsSystemRun* run);
void release_unreferenced_models_system(EcsSystemRun* run);
void sync_model_refs_system(EcsSystemRun* run);
