// GPU animation: skeletons (rigs), compressed clips and their bindings to rigs registered once as
// 32-bit words in one staged buffer, and GPU-animated entities, one per gpu_animated model
// instance, that only record playback decisions (layers of bindings with their clip times, speeds
// and cross-fades). Dirty flags and a dirty queue tell the evaluation pass which entities changed.
// Kept apart from rendering.h's other records so that code that also reads the animation module's
// records can use it; rendering.h includes it.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/heap/heap_handles.h"

struct RendererState;
struct RendererTransform;
struct ModelBlobAsset;
struct AnimationBlobAsset;

static constexpr u32 GPU_ANIM_MAX_LAYERS = 4;
static constexpr u32 GPU_ANIM_NONE = 0xFFFFFFFFu;
// Words of the fixed headers of the GPU records.
static constexpr u32 GPU_ANIM_RIG_HEADER_WORDS = 22;
static constexpr u32 GPU_ANIM_CLIP_HEADER_WORDS = 17;

// Limits of one system, and its word buffer (0: 65536 words at first, at most 16 Mi words).
struct GpuAnimDesc {
  u32 max_rigs;
  u32 max_clips;
  u32 max_bindings;
  u32 max_entities;
  u32 initial_words;
  u32 max_words;
};

// A registered skeleton. Per-joint arrays are indexed by joint; joint_order is the walk order.
struct GpuAnimRig {
  u32 gpu_offset;  // first word of the rig record
  u32 word_count;
  u32 allocation;  // the staged buffer's range token
  u32 joint_count;
  u32 palette_size;  // joints + skin binds
  u32 skin_bind_count;
  u32 max_depth;
  u32 group_size;  // 64, 128, 256 or 0
  u32 rigs_per_group;
  u32* joint_order;
  i32* parent;
  f32* bound_radius;
  u32* skin_joint;
  f32* skin_radius;
  f32* rest_translation_length;
  f32* rest_scale;  // absolute
  f32 armature_translation[3];
  f32 armature_scale;
  u32 morph_target_count;
  u32 mesh_count;
  u32* mesh_first_target;  // mesh_count + 1 prefix sums
  u32 entity_count;
  u32 binding_count;
};

struct GpuAnimClip {
  u32 gpu_offset, word_count, allocation, joint_count;
  f32 length;
  u32 binding_count;
};

struct GpuAnimBinding {
  u64 rig, clip;
  u32 gpu_offset, word_count, allocation;
  f32 clip_length;
  f32* translation_bound;  // per rig joint
  f32* scale_bound;        // per rig joint
};

// One playing binding of an entity (10 words). Clip time at t seconds after the system's base:
// clip_time + speed x t; weight: weight_from before fade_start, weight_to after fade_start +
// fade_duration, linear in between.
struct GpuAnimLayer {
  u64 binding;
  u32 gpu_offset;
  f32 clip_time;
  f32 speed;
  u32 loop;
  f32 weight_from;
  f32 weight_to;
  f32 fade_start;
  f32 fade_duration;
};
static_assert(sizeof(GpuAnimLayer) == 40, "GPU animation layer: 10 words");

struct GpuAnimEntity {
  u64 rig;
  u64 instance;  // the renderer's model instance
  u32 palette_offset;
  u32 morph_offset;      // GPU_ANIM_NONE: no morph table
  u32 morph_allocation;
  f32 transform[10];     // RendererTransform: position, rotation (x, y, z, w), scale
  u32 visible;
  u32 layer_count;
  GpuAnimLayer layers[GPU_ANIM_MAX_LAYERS];
  f32 bounds[6];  // minimum x, y, z, maximum x, y, z
};

struct GpuAnimEntityDesc {
  u64 rig;
  u64 instance;
  const RendererTransform* transform;
};

// Play settings: speed 0 plays at speed 1; fade in seconds (0: instant).
struct GpuAnimPlayDesc {
  f32 speed;
  u32 loop;
  f32 start_time;
  f32 fade;
};

struct GpuAnimSystem {
  Allocator allocator;  // CPU tables
  u32 max_entities, max_rigs, max_clips, max_bindings;
  RendererState* renderer;  // served renderer: set by the first entity
  f64 now, base;            // seconds
  HandleArray<GpuAnimRig> rigs;
  HandleArray<GpuAnimClip> clips;
  HandleArray<GpuAnimBinding> bindings;
  // entity slots
  GpuAnimEntity* entities;
  u32* generations;
  u8* alive;
  u32* free_slots;
  u32 free_count;
  u32 high_water;  // one past the highest slot ever used
  u32 live_count;
  u32 morph_count;
  u8* state_dirty;
  u8* layers_dirty;
  u32* queued;  // set by atomic exchange
  u32* dirty_queue;
  u32 dirty_count;  // appended by atomic fetch-add
  u32 consumed;     // the queue length the last evaluation pass took (entities changed since the pass before)
  // per rig slot
  u32* rig_entities;
  u8* rig_table_dirty;
  GpuStagedBuffer words;  // 4-byte elements
};

// Creation (main thread; the allocator record is copied) and destruction of every table and word.
void gpu_anim_system_create(GpuAnimSystem* out, const GpuAnimDesc* desc, const Allocator* allocator);
void gpu_anim_system_destroy(GpuAnimSystem* system);

// Registration: handles (generation << 32 | slot), 0 on refusal (logged).
u64 gpu_anim_rig_register(GpuAnimSystem* system, const ModelBlobAsset* model);
u64 gpu_anim_clip_register(GpuAnimSystem* system, const AnimationBlobAsset* clip);
u64 gpu_anim_bind(GpuAnimSystem* system, const ModelBlobAsset* model, u64 rig, const AnimationBlobAsset* clip_asset, u64 clip);

// Entities. Stale handles do nothing.
u64 gpu_anim_entity_create(GpuAnimSystem* system, RendererState* renderer, const GpuAnimEntityDesc* desc);
void gpu_anim_entity_play(GpuAnimSystem* system, u64 entity, u64 binding, const GpuAnimPlayDesc* desc);
// Any lane, for different entities at once.
void gpu_anim_entity_set_transform(GpuAnimSystem* system, u64 entity, const RendererTransform* transform);
void gpu_anim_entity_set_visible(GpuAnimSystem* system, u64 entity, bool visible);
// Frees the entity's slot and morph table and uncounts it from its rig; the model instance is
// not touched (it may be gone already).
void gpu_anim_entity_destroy(GpuAnimSystem* system, u64 entity);
// Releasing registrations (main thread). A rig still used by entities or bindings, or a clip
// still used by bindings, is refused (logged, false). Releasing a binding first drops the layers
// that play it from every entity (their bounds follow). Each frees the record's words and CPU
// arrays; its slot is reused by the next registration. Stale handles do nothing (false).
bool gpu_anim_rig_release(GpuAnimSystem* system, u64 rig);
bool gpu_anim_clip_release(GpuAnimSystem* system, u64 clip);
bool gpu_anim_binding_release(GpuAnimSystem* system, u64 binding);
// The entity's record, or null for a stale handle.
GpuAnimEntity* gpu_anim_entity_get(GpuAnimSystem* system, u64 entity);
void gpu_anim_advance_clips(GpuAnimSystem* system, f32 dt);
// The evaluation pass (main thread, once per frame after the clock advanced): every alive entity
// with layers gets its bone palette and morph weights from the records' words; then the queue
// and the flags are cleared. Without a device or a served renderer only the flags are cleared.
void gpu_anim_evaluate(GpuAnimSystem* system);
// One entity's evaluation at the system's current time: the rig's palette size of 3 x 4 row
// matrices (joints, then skin binds) into out_matrices and, when out_weights is set, the rig's
// morph target weights (targets no curve drives are 0). 0 (nothing written) for a stale entity,
// no device or no layer with weight.
u32 gpu_anim_evaluate_entity(GpuAnimSystem* system, u64 entity, f32* out_matrices, f32* out_weights);
// The evaluation pass's side: forgets the queue and clears the entities' flags.
void gpu_anim_dirty_clear(GpuAnimSystem* system);

// Steps shared by the system's source files.
// The words (null without a device).
u32* gpu_anim_words(GpuAnimSystem* system);
// Allocates n words, copies them in (when there is a device) and marks them dirty; the offset.
u32 gpu_anim_words_put(GpuAnimSystem* system, const u32* words, u32 n, u32* out_allocation);
// Per clip joint translation and scale bounds (out arrays of the clip's joint count).
void gpu_anim_clip_joint_bounds(const AnimationBlobAsset* clip, f32* translation, f32* scale);
void gpu_anim_entity_mark_dirty(GpuAnimSystem* system, u32 slot);
void gpu_anim_entity_mark_layers_dirty(GpuAnimSystem* system, u32 slot);
// The dispatch group of a rig of J joints: group size and rigs per group (both 0 above 256).
void gpu_anim_dispatch_group(u32 joints, u32* group_size, u32* rigs_per_group);
// 8 floats per joint (translation, rotation x, y, z, w, uniform scale) of the model's rest pose.
void gpu_anim_rest_poses(const ModelBlobAsset* model, f32* out, u32 joints);
