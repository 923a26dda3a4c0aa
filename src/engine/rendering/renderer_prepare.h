// The prepare stage and draw buckets: per-lane culling, transform upload and bucketing, levels of
// detail and lane 0's merge.
#pragma once

#include "engine/rendering/renderer_camera.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct Camera;
struct RendererModelInstance;
struct RendererState;
struct RendererTransform;

// ---------------------------------------------------------------------------------------------
// Prepare stage and draw buckets: per-lane culling, transform upload and bucketing of submesh
// instances, levels of detail, and lane 0's merge into the global buckets, the sorted transparent
// list and the two GPU index lists.

// A growable list of one lane (doubling from 8, bounded by `maximum` when non-zero), in its own arena.
template <typename T>
struct RendererLaneList {
  u32 capacity, count, maximum;
  T* items;
  Arena* arena;
};

struct RendererLaneBucket {
  u32 pipeline;
  u32 first_index;  // FIRST_INDEX_REV_PENDING: the reversed copy of the low 31 bits is still to be made
  u32 index_count;
  u64 material;
  u32 start;
  i32 pass_order;
  u32 pass_kind;
  u32 moving;  // 1 once an entry's instance still counts down its motion frames
  u32* items;
  u32 count;
  u64 binding;
};

struct RendererTransparentDraw {
  u64 key;
  u32 slot;
  u32 pipeline;
  u32 first_index;
  u32 index_count;
  u64 material;
  u64 binding;
};

struct RendererLaneShadowBucket {
  u32 first_index;
  u32 index_count;
  u32 shadow_pipeline;
  u64 material;
  u64 key;
  u32 cached;
  u32 start;
  u32* items;
  u32 count;
};

struct RendererLaneScratch {
  RendererLaneList<RendererLaneBucket> buckets;
  RendererLaneList<u32> bucket_pool;
  RendererLaneList<u64> entries;
  u16* bucket_hash;
  u32 bucket_hash_slots, bucket_hash_mask;
  RendererLaneList<RendererTransparentDraw> transparent;
  u32 transparent_dropped;
  u32 needs_opaque_depth_copy;
  RendererLaneList<u32> mirror_pairs;
  RendererLaneList<RendererLaneShadowBucket> shadow_buckets;
  RendererLaneList<u32> shadow_pool;
  RendererLaneList<u64> shadow_entries;
  u16* shadow_hash;
  u32 shadow_hash_slots, shadow_hash_mask;
  u32 cached_views_changed;
  u32 shadow_casters_moved;  // a shadow caster's transform was uploaded this frame
  f32 dirty_rects[4][4];
  u32 transform_range[2];
  RendererLaneList<u32> palette_ranges;
  u8 parity;
  u32 ceiling_warned[2];  // draw, shadow
  Arena* hash_arena;
  // the shadow bucket hash's own arena (made with the shadow lists), and whether this frame's
  // instance words or shadow words outgrew their list (the merge then drops them as a short reserve)
  Arena* shadow_hash_arena;
  u32 words_short, shadow_short;
};

struct RendererBucket {
  u32 pipeline;
  u32 first_index;
  u32 index_count;
  u64 material;
  u32 start;
  u32 count;
  i32 pass_order;
  u32 pass_kind;
  u64 binding;
  u32 variant;  // all ones: no pipeline for the render mode in use
  u32 moving;   // 1 when a lane marked one of its instances as still in motion
};

struct RendererShadowBucket {
  u32 first_index;
  u32 index_count;
  u32 shadow_pipeline;
  u32 cascade;
  u32 cached;
  u32 start;
  u32 count;
  u64 material;
  u64 key;
};

struct RendererFrustumSet {
  v4 planes[8][6];
  u32 count;
};

// What the shadow provider's setup hook fills each frame (the fields the prepare stage reads).
struct RendererShadowSetup {
  u32 view_count;  // at most 4
  mat4 view_proj[4];
  v4 frusta[4][6];
  f32 view_records[4][6];  // atlas x, y, width, height, then two words of the provider
  f32 extents[4];
  u32 resolutions[4];
  f32 texel_scale;
  mat4 light_matrix;          // containment: only the x and y rows are read
  f32 containment[3][4];      // cascades 1..3: min x, min y, max x, max y
  u32 containment_mask;       // bits 1..3
  u32 kept_cached_views;
  u32 refreshed_cached_views;
  f32 biases[4][4];  // per view: depth bias, normal bias, 0, 0 (the caster programs' offsets)
};

struct RendererLodContext {
  f64 travel;
  f32 origin[3];
  f32 tangent, lod_tangent, cull_tangent;
  f32 shadow_scales[4];
  u32 shadow_view_count;
  u32 lod_fade;
  u32 changed;
};

// One motion draw: an opaque main-pass bucket holding an instance still counting down its motion.
struct RendererMotionDraw {
  u32 bucket, base, count, kind;
};

struct RendererPrepareState {
  RendererLaneScratch* lanes;
  u32 lane_count;
  // global draw buckets and their hash
  RendererBucket* buckets;
  u32 bucket_count, bucket_capacity, bucket_max;
  u16* bucket_hash;
  u32 bucket_hash_slots;
  RendererShadowBucket* shadow_buckets;
  u32 shadow_bucket_count, shadow_bucket_capacity;
  u16* shadow_hash;
  u32 shadow_hash_slots;
  u32 ceiling_warned[2];
  Arena* arena;  // the global tables (regrown by copy; a few doublings over a lifetime)
  // transparent list
  RendererTransparentDraw* transparent;
  u64* transparent_keys;
  u64* sort_scratch;
  u16* transparent_order;
  u32 transparent_count, transparent_capacity;
  u32 transparent_base;
  u32 needs_opaque_depth_copy;
  u32 visible, shadow_total, dropped;
  u32 shadow_casters_moved;  // the merged lanes': some shadow caster's transform was uploaded this frame
  f32 dirty_rects[4][4];
  RendererMotionDraw* motion_draws;
  u32 motion_draw_count, motion_draw_capacity;
  // shadow setup and frusta published by lane 0
  RendererShadowSetup setup;
  u32 has_setup;
  RendererFrustumSet shadow_frusta;
  RendererFrustumSet camera_frusta;  // used when no frame driver set one
  u32 camera_frusta_given;
  // LOD context kept for the next frame
  RendererLodContext lod;
  u32 lod_valid;
  u8 lod_view_mask;
  f32 lod_scale[4], cull_scale[4];
  u32 lod_fade_switch[4];
  Arena* shadow_index_pages;  // the shadow index list's pages (made with the list on first use)
  // shadow caster statistics, kept by the shadow feature for `rperf stats`
  u64 shadow_triangles, static_cache_triangles, static_cache_index_words;
  // the shadow provider's work buffer (its work_size) and the setups it made
  void* shadow_work;
  u32 shadow_work_size, shadow_setups;
  // bucket zone names
  u64* zone_keys;
  const char** zone_names;
  u32 zone_count, zone_capacity;
  // The pools' records: the global bucket list and its hash, each in its own arena; the transparent
  // list's draws in their own arena beside the three fixed blocks of 65536 keys, scratch keys and
  // positions; and the lane count start-up sized the lane scratch for (a frame on fewer lanes
  // runs that many shares).
  Arena *bucket_arena, *bucket_hash_arena, *transparent_arena;
  u32 bucket_hash_max, transparent_max;
  u32 lanes_counted;
  // The merged shadow buckets and their hash, each in its own arena once shadows draw.
  Arena *shadow_bucket_arena, *shadow_hash_arena;
  u32 shadow_bucket_max, shadow_hash_max;
};

RendererPrepareState* renderer_prepare_state(RendererState* r);
// The scratch of lane `lane` (the pools make one per lane counted at start-up; a lane past them
// gets its records made here, by lane 0 before the others look theirs up).
RendererLaneScratch* renderer_lane_scratch(RendererState* r, u32 lane);
// The shares a frame on `lanes` lanes works in: the lanes counted at start-up when fewer lanes run
// (lane l takes shares l, l + lanes, ...), else one per lane.
u32 renderer_prepare_shares(RendererState* r, u32 lanes);
u32 renderer_frusta_test(const RendererFrustumSet* set, const f32 box[6]);
// The 6 words of a transform record (rotation normalised; a zero or non-finite one packs the identity).
void renderer_encode_transform(const RendererTransform* t, u32 out[6]);
u32 lod_choose(const f32* thresholds, u32 stride, u32 count, f32 cull, u32 current, f32 coverage, f32 cull_coverage);
f32 lod_slack(const f32* thresholds, u32 stride, u32 count, f32 cull, u32 current, f32 distance, f32 lod_num, f32 cull_num);
void lod_choose_per_view(const f32* thresholds, u32 stride, u32 count, f32 cull, const f32* coverages, u32 view_count,
                         f32 scale, f32 cull_scale, u8* bytes);
// Chooses each shadow view's row (never culled) and writes the rows' flags: views drawing a row in
// bits 0-3, bit 7 for a row other than the current one drawn for shadows only (the current row also
// takes the unused views, and bit 7 while the instance only casts shadows). 1 when a row turned on
// for shadows (its transform pushed, its skinned bounds refreshed).
u32 model_instance_choose_shadow_lods(RendererState* r, RendererModelInstance* mi, const f32* scales, u32 count, f32 scale);
u32 shadow_cascade_containment(const RendererShadowSetup* setup, u32 mask, const f32 box[6]);
void shadow_dirty_rects(const RendererShadowSetup* setup, const f32 box[6], u32 mask, f32 rects[4][4]);
u64 renderer_transparent_key(u32 overridden, i32 priority, f32 depth);
// Publishes the frame's shadow setup (null: none) and its frusta.
void renderer_publish_shadow_setup(RendererState* r, const RendererShadowSetup* setup);
// Sets the camera frustum set the lanes cull with (the frame driver's views otherwise).
void renderer_set_camera_frusta(RendererState* r, const RendererFrustumSet* set);
u16 renderer_lane_bucket_add(RendererState* r, RendererLaneScratch* k, u32 pipeline, u32 first, u32 count, u64 material,
                             u64 binding, i32 order, u32 kind);
u16 renderer_lane_shadow_bucket_add(RendererState* r, RendererLaneScratch* k, u32 first, u32 count, u32 shadow_pipeline,
                                    u32 cached, u64 material, u64 key);
// The instance phase of lane `lane` of `lanes` over its share of the submesh instances.
void renderer_prepare_instances_lane(RendererState* r, const Camera* camera, u32 lane, u32 lanes);
// The lane job: instances on every lane of the wide scope, then lane 0 merges.
void renderer_prepare_lane(RendererState* r, const Camera* camera, u32 lane, u32 lanes);
u16 renderer_bucket_add(RendererState* r, u32 pipeline, u32 first_index, u32 index_count, u64 binding, u64 material,
                        i32 pass_order, u32 pass_kind);
u16 renderer_bucket_find(RendererState* r, u32 pipeline, u32 first_index, u32 index_count, u64 binding);
u16 renderer_shadow_bucket_add(RendererState* r, u32 first_index, u32 index_count, u32 shadow_pipeline, u32 cascade,
                               u32 cached, u64 material, u64 key);
u16 renderer_shadow_bucket_find(RendererState* r, u32 first_index, u32 index_count, u32 shadow_pipeline, u32 cascade,
                                u32 cached, u64 key);
void renderer_warn_bucket_ceiling(u32* once, const char* kind);
const char* renderer_bucket_zone_name(RendererState* r, const RendererBucket* bucket);
// Lane 0 after the lane job: merges lanes 0 .. lanes - 1 into the global tables and index lists.
void renderer_merge_buckets(RendererState* r, u32 lanes);
RendererLodContext* renderer_lod_context(RendererLodContext* out, RendererState* r, const Camera* camera,
                                         const RendererShadowSetup* setup, f32 shadow_pixel_scale);
// The valid-until travel of a model instance (1e300 nothing to redo, -1 evaluate next frame again).
f64 renderer_model_instance_evaluate(RendererState* r, RendererModelInstance* mi, const RendererLodContext* ctx,
                                     const RendererShadowSetup* setup, RendererLaneScratch* k, const RendererFrustumSet* cams);
// The camera frustum set the lanes cull with.
void renderer_camera_frusta(RendererState* r, const Camera* camera, RendererFrustumSet* out);
// The model phase of lane `lane` of `lanes`; the context it built goes to out_ctx (or null).
void renderer_prepare_models_lane(RendererState* r, const Camera* camera, u32 lane, u32 lanes, RendererLodContext* out_ctx);
// New world boxes for the skinned meshes of a visible LOD row: the model instance's box for
// instances sharing its transform, else its local box under the instance's own transform
// (lanes; nothing for a row past the rows or a stale model).
void model_instance_refresh_row_bounds(RendererState* r, RendererModelInstance* mi, u32 row);
// Keeps the context for the next frame (lane 0, after the lanes met).
void renderer_store_lod_context(RendererState* r, const RendererLodContext* ctx);
