// Animation: cooked clips and their sampler, the clip-to-model remap, layers that play, crossfade
// and inertialize clips, pose evaluation with blending, and the bone palette (skinning matrices,
// joint matrices and bounds) a model instance uploads. Plain CPU code; scratch memory comes from
// the calling thread's temp arena.
//
// Per frame, for each animated model: animation_advance, animation_evaluate,
// animation_poses_to_matrices.
#pragma once

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_types.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"
#include "lib/math/math_base.h"

struct AssetSystem;

// ---------------------------------------------------------------------------------------------
// Records

// One joint's local transform. 32 bytes, blob-compatible.
struct JointPose {
  v3 translation;
  quat rotation;  // x, y, z, w
  f32 scale;      // uniform
};
static_assert(sizeof(JointPose) == 32, "JointPose layout");

// Class byte of a track.
enum : u32 {
  ANIM_TRACK_DEFAULT = 0,
  ANIM_TRACK_CONSTANT = 1,
  ANIM_TRACK_ANIMATED = 2,
  ANIM_TRACK_KIND_MASK = 0x0F,
  ANIM_TRACK_STEP = 0x80,
};
// Rate byte of an animated track in one segment.
enum : u32 {
  ANIM_RATE_WIDTH_MASK = 0x1F,
  ANIM_RATE_RAW = 24,      // the stored 32-bit float itself
  ANIM_RATE_FIXED = 0x80,  // rotation: left-out index fixed for the segment (bits 5-6)
};

// A cooked clip (blob type "AnimationBlobAsset"). 288 bytes, the cooked layout.
#pragma pack(push, 4)
struct AnimationBlobAsset {
  BlobAssetHeader header;
  f32 length;        // seconds
  f32 sample_rate;   // as cooked; the sampler uses length and num_samples alone
  u32 joint_count;
  u32 num_samples;
  u32 animated_track_count;
  u32 animated_comp_count;
  u32 segment_count;
  u32 loop_wrap;
  BlobPtr track_class;               // u8: 3 per joint, then one per curve
  BlobPtr constant_values;           // f32
  BlobPtr clip_ranges;               // f32: minimum, extent per animated component
  BlobPtr segment_bit_rate;          // u8: per segment and animated track
  BlobPtr segment_starts;            // u32
  BlobPtr segment_stride;            // u32: bits per frame
  BlobPtr segment_bit_offset;        // u32
  BlobPtr segment_track_bit_offset;  // u32: per segment and animated track, or empty
  BlobPtr segment_ranges;            // u8: minimum, extent (1/255 of the clip range) per segment and component
  BlobPtr sample_bits;               // u8
  BlobPtr joint_names;               // StringBlob
  u32 curve_count;
  BlobPtr curve_names;  // StringBlob: mesh name, morph-target name per curve
  u32 _pad;
};
#pragma pack(pop)
static_assert(sizeof(AnimationBlobAsset) == 288, "AnimationBlobAsset layout");

struct AnimationRemap;

// One clip's playback state.
struct AnimationState {
  const AnimationBlobAsset* animation;  // never owned
  f32 time;                             // seconds
  f32 speed;                            // 1 = real time; negative plays backwards
  f32 weight;
  u32 loop;
  AnimationRemap* remap;  // null: the clip's joints are the model's; never owned
  u16 lod_shift;
  u8 lod_skipped;
  u8 _pad0;
  u32 lod_primed;
};

// Ties one clip to one model.
struct AnimationRemap {
  i32* joint_map;        // per model joint: driving clip joint or -1; null = identity
  JointPose* rest_pose;  // per model joint: local bind pose; null exactly when joint_map is
  u32 joint_count;
  i32* curve_map;  // per clip curve: morph target or -1; null = no curves
  u32 curve_count;
  u32 bound_curve_count;
};

// One decaying scalar: a t^5 + b t^4 + c t^3 + d t^2 + velocity t + offset for t < end, else 0.
struct InertializerPolynomial {
  f32 a, b, c, d, velocity, offset, end;
};
static_assert(sizeof(InertializerPolynomial) == 28, "InertializerPolynomial layout");

// Four lanes (0 rotation angle, 1 translation distance, 2 unused, 3 scale), lane-interleaved.
struct JointInertializer {
  f32 coef[6][4];  // rows t^5, t^4, t^3, t^2, t, 1
  f32 end[4];
  f32 axis[3];
  f32 direction[3];
};
static_assert(sizeof(JointInertializer) == 136, "JointInertializer layout");

enum AnimationBlendMode : u32 {
  ANIMATION_SNAP = 0,
  ANIMATION_CROSSFADE = 1,
  ANIMATION_INERTIALIZE = 2,
};

// Plays clips on one skeleton (the EcsAnimationLayer component).
struct AnimationLayer {
  Allocator* allocator;
  u32 state_capacity;
  u32 state_count;
  u32 max_states;  // 0 = no limit
  AnimationState* states;
  Allocator* state_allocator;
  u32 fade_target;
  f32 fade_duration;
  f32 fade_elapsed;
  u32 fading;
  u32 base_state;
  u32 blend_mode;
  JointPose* history_pose;
  JointPose* history_prev_pose;
  JointInertializer* joint_inertializers;
  u32 history_capacity;
  u32 history_failed;
  u32 history_ready;
  f32* curve_history;
  f32* curve_history_prev;
  InertializerPolynomial* curve_inertializers;
  u32 curve_capacity;
  u32 curve_failed;
  u32 curve_history_ready;
  u32 curve_inertialization_active;
  u32 inertialization_active;
  f32 inertialization_time;
  f32 prev_dt;
  f32 last_dt;
  u32 inertialize_pending;
  f32 inertialize_duration;
  u16 lod_shift;
  u8 lod_skipped;
  u8 _pad0;
  u32 lod_primed;
};

struct AnimationLodTable {
  f32 thresholds[3];  // descending
  u8 rates[5];        // every n-th frame above thresholds[0], [1], [2], above 0, at 0 or below
  u8 max_interpolated_rate;
};

struct AnimationLodParams {
  f32 dt;
  f32 lod_metric;
  u32 frame;
  const AnimationLodTable* table;  // null = every frame
};

struct AnimationLodDecision {
  u32 evaluate;
  u32 interpolate;
  f32 fraction;
  u32 changed;
};

// Outputs of evaluation and of the bone palette, filled by the owner.
struct AnimationPoseBuffers {
  u32 joint_count;
  JointPose* pose;
  f32* skin_matrices;  // 12 f32 each: three rows of the affine matrix
  u32 skin_matrix_capacity;
  f32* joint_matrices;  // 16 f32 each, column-major; or null
  JointPose* lod_prev_pose;
  JointPose* lod_next_pose;
  f32* bounds;  // min x, y, z, max x, y, z; or null
  f32* morph_weights;
  u32 morph_weight_count;
  f32* lod_prev_weights;
  f32* lod_next_weights;
};

// Internal accumulator of one evaluation (exposed for animation_blend_state).
struct AnimationBlendAccumulator {
  JointPose* pose;
  u32 joint_count;
  f32 total_weight;
  u32 any;
  f32* weights;
  u32 weight_count;
};

// ---------------------------------------------------------------------------------------------
// Clips

// Reflected records of this module (JointPose, AnimationBlobAsset, AnimationState), for
// type_table_register.
extern const TypeInfo type_info_joint_pose, type_info_animation_blob_asset, type_info_animation_state;
const TypeInfo* const* animation_reflect_types(u32* out_count);
// Gives the system's AnimationBlobAsset entry the clip check as its resolve and makes its loads
// wait for the reflected layout (register animation_reflect_types before finalizing the table).
void animation_register_asset_type(AssetSystem* system);
// The resolve: the blob when animation_clip_check passes, else null with a log line.
void* animation_resolve_clip(const AssetResolveContext* ctx);
// Whether a validated clip's counts, tables and bit array agree, so that sampling reads only
// inside it. On refusal *out_reason (when given) names the first fault.
bool animation_clip_check(const AnimationBlobAsset* clip, const char** out_reason);

quat animation_quat_from_smallest_three(f32 a, f32 b, f32 c, u32 index);
// Writes min(joint_count, out_count) weighted poses and, with out_curves, curve_count curve values.
void animation_clip_sample(const AnimationState* state, JointPose* out_poses, u32 out_count, f32* out_curves);

// ---------------------------------------------------------------------------------------------
// Remap

AnimationRemap* animation_remap_create(Allocator* allocator, const AnimationBlobAsset* clip, const ModelBlobAsset* model);
void animation_remap_destroy(Allocator* allocator, AnimationRemap* remap);
i32* animation_curve_remap_create(Allocator* allocator, const AnimationBlobAsset* clip, const ModelBlobAsset* model,
                                  u32* out_bound_count);
u32 model_blendshape_target_count(const ModelBlobAsset* model);
void animation_state_sample(const AnimationState* state, JointPose* out_poses, u32 out_count, f32* out_curves,
                            u32 out_curve_count);
void animation_curves_accumulate(const AnimationState* state, const f32* curve_values, f32* out_curves,
                                 u32 out_curve_count);
// Whether two joint names match: equal, or equal after the last ':' or '|' of each.
bool animation_joint_names_match(const char* a, u32 a_len, const char* b, u32 b_len);

// ---------------------------------------------------------------------------------------------
// Layers

void animation_state_init(AnimationLayer* layer, Allocator* allocator);
void animation_state_free(AnimationLayer* layer);
void animation_layer(AnimationLayer* layer, const AnimationBlobAsset* clip, u32 mode, f32 blend_time, f32 speed,
                     u32 loop, f32 start_time);
void animation_layer_crossfade(AnimationLayer* layer, const AnimationBlobAsset* clip, f32 blend_time, f32 speed,
                               u32 loop);
u32 animation_layer_count(const AnimationLayer* layer);
AnimationState* animation_layer_at(AnimationLayer* layer, u32 i);
u32 animation_state_is_playing(const AnimationLayer* layer);
void animation_layer_ensure_buffers(AnimationLayer* layer, u32 joint_count, u32 morph_weight_count);
void animation_layer_reserve_history(AnimationLayer* layer, u32 joints);
void animation_layer_reserve_curves(AnimationLayer* layer, u32 curves);
AnimationLodDecision animation_advance(AnimationLayer* layer, const AnimationLodParams* params);
AnimationLodDecision animation_lod_decide(const AnimationLodParams* params, u16 lod_shift, u8* lod_skipped);

// ---------------------------------------------------------------------------------------------
// Evaluation

void animation_evaluate(AnimationLayer* layer, AnimationPoseBuffers* buffers);
void animation_blend_state(AnimationBlendAccumulator* acc, const AnimationState* state);
InertializerPolynomial animation_inertializer_fit(f32 offset, f32 velocity, f32 duration);
f32 animation_inertializer_value(const InertializerPolynomial* p, f32 t);
void animation_inertialize_curves(AnimationLayer* layer, f32* weights, u32 count, u32 new_transition, f32 inv_dt,
                                  f32 duration, f32 time);
void animation_inertializer_begin_joint(JointInertializer* record, const JointPose* pose, const JointPose* prev,
                                        const JointPose* prev2, f32 inv_dt, f32 duration);
void animation_inertializer_apply_joint(const JointInertializer* record, JointPose* pose, f32 time);

// ---------------------------------------------------------------------------------------------
// Bone palette

u32 model_skin_matrix_count(const ModelBlobAsset* model);
void animation_poses_to_matrices(AnimationPoseBuffers* buffers, const ModelBlobAsset* model);
