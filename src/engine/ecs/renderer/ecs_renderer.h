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
// The binding's view of the GPU animation system: the system (null until ecs_gpu_anim_init), the
// allocator of the cache, and the cache of rigs (kind 0: model asset and blob), registered clips
// (kind 1: clip asset and blob) and bindings (kind 2: rig and registered clip) shared by every
// entity that needs them.
struct GpuAnimSystem;
struct EcsGpuAnimKey {
  u32 kind;
  u32 _pad;
  u64 a, b;
  const void* blob;
};
struct EcsGpuAnimCacheEntry {
  EcsGpuAnimKey key;
  u64 value;
};
struct EcsGpuAnim {
  GpuAnimSystem* system;
  Allocator allocator;
  EcsGpuAnimCacheEntry* entries;  // dense, 64 at first, doubling
  u32 count, capacity;
  u64* slots;  // low half the key's hash, high half the entry index (all ones: empty)
  u32 mask;
  u32 (*hash)(const EcsGpuAnimKey* key);
  bool (*equal)(const EcsGpuAnimKey* a, const EcsGpuAnimKey* b);
};
// The render list versions last handed to the reflection probes (initialised: 0 before the first).
struct EcsReflectionProbeLists {
  u32 seen_versions[32];
  u32 initialised;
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
// The GPU-animated entity made for an entity's model instance, its rig, the model asset it was
// made from and the clip asset last played (0 until the first play).
struct EcsGpuAnimationInstance {
  u64 gpu_entity;
  u64 rig;
  u64 model_asset;
  u64 played_clip;
};

// The model instance a submesh entity was spawned for: an entity spawned for an earlier
// resolution of its owner (one released while it waited for its list) is destroyed instead of
// being entered in the owner's list.
struct EcsSubMeshOwnerInstance {
  u64 instance;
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
void reject_gpu_animation_cloth_system(EcsSystemRun* run);

// ---------------------------------------------------------------------------------------------
// GPU animation on entities: an entity with EcsGpuAnimation gets a GPU-animated entity for its
// model instance, plays the named clip (again, with a cross-fade, when the clip changes), follows
// its transform and visibility, and turns back into an ordinary model entity when the request is
// removed.

// Hands the world the GPU animation system and the allocator of its cache (the binding's own,
// ecs_renderer_alloc_ensure); call it after ecs_renderer_init. Until then every request is refused.
void ecs_gpu_anim_init(EcsWorld* world, GpuAnimSystem* system, Allocator* allocator);
// The cache's value for a key, 0 when absent.
u64 ecs_gpu_anim_cache_find(const EcsGpuAnim* state, const EcsGpuAnimKey* key);
void ecs_gpu_anim_cache_put(EcsGpuAnim* state, const EcsGpuAnimKey* key, u64 value);
void release_gpu_animation_system(EcsSystemRun* run);
void resolve_gpu_animation_system(EcsSystemRun* run);
void rearm_gpu_animation_system(EcsSystemRun* run);
void play_gpu_animation_system(EcsSystemRun* run);
void advance_gpu_animation_system(EcsSystemRun* run);
void sync_gpu_animation_instances_system(EcsSystemRun* run);
// The evaluation pass, once a frame after the clock advanced and the transforms were forwarded:
// every playing GPU entity's bone palette and morph weights are written, the dirty queue cleared.
void evaluate_gpu_animation_system(EcsSystemRun* run);

// ---------------------------------------------------------------------------------------------
// Lights, decals, reflection probes, scene settings and post-processing: components whose values
// are clamped to their reflected ranges (on a copy) before they reach the renderer's lighting
// features, and the systems that push them when their tables change.

// A linear RGBA colour as four f32 (the layout of the renderer's ColorF32).
struct EcsColor {
  f32 r, g, b, a;
};

struct EcsPointLight {
  EcsColor color;
  f32 radius;     // at least 0.001
  f32 intensity;  // at least 0
};
struct EcsSpotLight {
  EcsColor color;
  f32 radius, intensity;
  f32 outer_angle_deg;  // 0.001 to 90
  f32 inner_angle_deg;  // 0 to 90, drawn at most the outer angle
};
struct EcsRectLight {
  EcsColor color;
  f32 radius, intensity;
  f32 width, height;         // at least 0
  f32 barn_door_angle_deg;   // 0 to 90
  f32 barn_door_length;      // at least 0
};
struct EcsDirectionalLight {
  EcsColor color;
  f32 intensity;
  u32 cast_shadow;
  f32 shadow_strength;  // 0 to 1
  f32 shadow_bias, shadow_normal_bias;
  f32 source_angle_deg;  // 0 to 90
};
// The entity's local light in the lights feature (destroyed with the component).
struct EcsLocalLightInstance {
  u64 light;
};

struct EcsDecal {
  BlobAssetRef albedo, normal, orm;  // TextureBlobAsset references
  f32 size[3];
  EcsColor color;
  f32 emission_intensity;  // at least 0
  f32 fade_upper, fade_lower;  // 0 to 8
  f32 normal_fade;
  f32 normal_strength;  // 0 to 1
  u32 layers;    // low byte: layer mask (0: all)
  u32 priority;  // at most 255
};
// The entity's decal, 0 when none could be made (destroyed with the component).
struct EcsDecalInstance {
  u64 decal;
};

struct EcsReflectionProbe {
  f32 size[3];
  f32 origin_offset[3];
  f32 intensity, blend_distance, max_distance;  // at least 0
  f32 projection_size[3];
  u32 box_projection, interior, enable_shadows;
  u32 ambient_mode;  // RendererReflectionProbeAmbient
  EcsColor ambient_color;
  f32 ambient_color_energy;
  u32 cull_mask;
  u32 update_mode;  // RendererReflectionProbeUpdate
  u32 locked;
  BlobAssetRef source;  // an HdrEnvironmentBlobAsset
  f32 source_intensity;
};
// The probe and the cube texture made from its environment (both destroyed with the component);
// env_rejected: the environment reference named another type (reported once, then ignored).
struct EcsReflectionProbeInstance {
  u64 probe;
  u64 cube_texture;
  u32 env_rejected;
};

struct EcsSceneSettings {
  EcsColor ambient_color;
  f32 ambient_intensity;  // at least 0
  EcsColor shadow_color;
  f32 max_shadow_distance;  // at least 0
  BlobAssetRef env;         // an HdrEnvironmentBlobAsset
  f32 env_intensity;        // at least 0
  u32 skybox;
  u32 fog_mode;  // RendererFogMode
  EcsColor fog_color;
  f32 fog_density, fog_start, fog_end;  // at least 0
  EcsColor clear_color;                 // not passed on
  u32 env_specular_override;
  f32 env_specular_intensity;  // at least 0
  f32 skybox_intensity;        // at least 0
  u32 shadow_cascade_count;
  f32 shadow_cascade_splits[3];
  u32 shadow_filter;  // ShadowFilterQuality
  aabb shadow_fit_bounds;
  u32 fog_sky_unfogged;
  f32 shadow_fade_fraction;   // 0 to 1
  f32 shadow_reach_fraction;  // 0 to 2
};
// The environment cube texture made from EcsSceneSettings.env (destroyed with the component);
// env_rejected as for probes.
struct EcsSceneSettingsRuntime {
  u64 cube_texture;
  u32 env_rejected;
};

// The whole post-processing block (colours lose their alpha on the way to the renderer).
struct EcsPostProcessing {
  f32 exposure, contrast, brightness, saturation, gamma;
  u32 tonemap_mode;  // TonemapMode
  f32 post_exposure, hue_shift;
  EcsColor color_filter;
  f32 white_balance_temperature, white_balance_tint;
  EcsColor vignette_color;
  f32 vignette_center[2];
  f32 vignette_intensity, vignette_smoothness;
  u32 vignette_rounded;
  f32 bloom_intensity, bloom_threshold, bloom_scatter, bloom_clamp;
  EcsColor bloom_tint;
  f32 split_shadows[3], split_highlights[3];
  f32 split_balance;
  f32 mixer_red[3], mixer_green[3], mixer_blue[3];
  f32 display_saturation;
  f32 display_shadow_tint[3];
  f32 display_shadow_range;
  f32 display_highlight_tint[3];
  f32 display_highlight_start, display_s_curve;
  u32 vignette_mode;  // VignetteMode
  f32 vignette_inner, vignette_outer, chromatic_aberration, canvas_strength, canvas_tile_px;
  EcsColor edge_tint_color;
  f32 edge_tint_amount, edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer, desaturate;
  EcsColor desaturate_tint;
  f32 flash;
  EcsColor flash_color;
  f32 fade, grain;
  u32 dof_mode;  // 0 off, 1 physical, 2 range
  f32 dof_focus_distance, dof_focal_length, dof_aperture;
  u32 dof_blade_count;
  f32 dof_blade_curvature, dof_blade_rotation, dof_max_coc_pixels, dof_range_start, dof_range_end,
      dof_range_max_radius;
  u32 dof_quality;  // 0 default, 1 low, 2 medium, 3 high
  u32 dof_debug_view;
  f32 display_gain[3], display_lift[3], display_midtone_tint[3];
  f32 dither, speed_blur;
  EcsColor edge_tint2_color;
  f32 edge_tint2_amount, edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner, edge_tint2_outer;
  u32 debug_nan;
};

// The reflected types of the components with ranges (their ranges are applied to copies).
struct TypeInfo;
extern const TypeInfo type_info_ecs_point_light, type_info_ecs_spot_light, type_info_ecs_rect_light;
extern const TypeInfo type_info_ecs_directional_light, type_info_ecs_decal, type_info_ecs_reflection_probe;
extern const TypeInfo type_info_ecs_scene_settings;

// Installs the destructor hooks of the light, decal, probe and scene-settings instances.
void ecs_renderer_register_lighting_hooks(EcsWorld* world);

void sync_point_lights_system(EcsSystemRun* run);
void sync_spot_lights_system(EcsSystemRun* run);
void sync_rect_lights_system(EcsSystemRun* run);
void release_orphan_local_lights_system(EcsSystemRun* run);
// The directional lights of every table in query order, the first four, set once per frame when
// there is at least one.
void sync_directional_lights_system(EcsSystemRun* run);
void sync_scene_settings_system(EcsSystemRun* run);
void sync_post_processing_system(EcsSystemRun* run);
void sync_reflection_probes_system(EcsSystemRun* run);
void sync_decals_system(EcsSystemRun* run);
void create_decals_system(EcsSystemRun* run);
void sync_decal_visibility_system(EcsSystemRun* run);
void release_orphan_decals_system(EcsSystemRun* run);
void sync_reflection_probe_lists_system(EcsSystemRun* run);

// ---------------------------------------------------------------------------------------------
// CPU animation: a clip reference played on the entity's skinned model, the palette, bounds and
// blendshape weights pushed to its model instance, and bone attachments asked for by name.

struct EcsAnimationRef {
  BlobAssetRef animation;
};
// Other code writes the entity's joint poses: it is skinned without an animation state.
struct EcsProceduralPose {
  u32 value;
};
// Asks for the entity to follow the joint of its parent's model with this name (exact,
// case-sensitive).
struct EcsBoneAttachmentSpec {
  String256Bytes bone_name;
};
struct EcsSkinnedModel;
struct AnimationRemap;

// Installs the destructor hook of EcsAnimationLayer (frees the animation state).
void ecs_renderer_register_animation_hooks(EcsWorld* world);
// The clip-to-skeleton remap of a clip and model pair from the world's cache, built on a miss
// (entries whose clip or model blob changed are destroyed first); null when it cannot be built.
AnimationRemap* ecs_animation_remap_get(EcsWorld* world, EcsAnimationRemapCache* cache, Allocator* allocator,
                                        AssetSystem* assets, u64 clip, const void* clip_blob, u64 model,
                                        const void* model_blob);
u32 ecs_animation_remap_count(const EcsAnimationRemapCache* cache);
// Pushes a skinned model's bounds (when not degenerate) and palette to its model instance.
void ecs_renderer_push_palette(RendererState* renderer, u64 instance, const EcsSkinnedModel* skinned);
void ecs_renderer_push_weights(RendererState* renderer, u64 instance, u32 mesh, const f32* weights, u32 count);
void resolve_animation_refs_system(EcsSystemRun* run);
void resolve_bone_attachment_system(EcsSystemRun* run);
void ensure_animation_buffers_system(EcsSystemRun* run);
void animation_pose_system(EcsSystemRun* run);
void animation_skinning_system(EcsSystemRun* run);
void sync_model_bones_system(EcsSystemRun* run);
void sync_model_bone_attachments_system(EcsSystemRun* run);
