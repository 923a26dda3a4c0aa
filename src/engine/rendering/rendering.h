// The renderer core: one RendererState per process made by renderer_init from a
// RendererInitDesc, its pools and GPU buffers, the feature registry (plug-ins recorded at fixed
// phases of every frame) and the render-pass graph (declared targets and passes, run in order,
// with a load/store plan per pass). All of it runs on the main thread.
#pragma once

#include "engine/assets/asset_builtin.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_model_view.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_offset.h"
#include "lib/math/math_base.h"

struct AssetSystem;
struct Camera;
struct RendererState;
struct RendererPipeline;
struct RendererPipelineRun;

// ---------------------------------------------------------------------------------------------
// Enumerations

enum RendererOutputMode : u32 { RENDERER_OUTPUT_FULL = 0, RENDERER_OUTPUT_TILE = 1, RENDERER_OUTPUT_DIRECT = 2 };
enum RendererRenderMode : u32 { RENDERER_MODE_FORWARD = 0, RENDERER_MODE_GBUFFER = 1, RENDERER_MODE_TAAU = 2 };
enum RendererAlphaCoverage : u32 { RENDERER_ALPHA_COVERAGE_HW = 1, RENDERER_ALPHA_COVERAGE_MASK = 2 };
enum RendererQuality : u32 {
  RENDERER_QUALITY_LOW = 0,
  RENDERER_QUALITY_MEDIUM = 1,
  RENDERER_QUALITY_HIGH = 2,
  RENDERER_QUALITY_ULTRA = 3,
  RENDERER_QUALITY_COUNT = 4,
};

enum RendererPhase : u32 {
  RENDERER_PHASE_SHADOW = 0,
  RENDERER_PHASE_HDR_OPAQUE = 1,
  RENDERER_PHASE_BEFORE_TRANSPARENT = 2,
  RENDERER_PHASE_HDR_TRANSPARENT = 3,
  RENDERER_PHASE_AFTER_RESOLVE = 4,
  RENDERER_PHASE_OVERLAY = 5,
  RENDERER_PHASE_DEPTH_PREPASS = 6,
  RENDERER_PHASE_AFTER_SHADOWS = 7,
  RENDERER_PHASE_AFTER_DEPTH_PREPASS = 8,
  RENDERER_PHASE_BEFORE_RESOLVE = 9,
  RENDERER_PHASE_BEFORE_SHADOWS = 10,
  RENDERER_PHASE_HDR_BACKGROUND = 11,
  RENDERER_PHASE_MOTION = 12,
  RENDERER_PHASE_COUNT = 13,
};

// What a feature reads and writes. Image bits (0x4F) are screen images a pipeline maps onto its
// targets; pass-written bits (0xA0) are produced by passes of the pipeline itself.
enum RendererResource : u32 {
  RENDERER_RESOURCE_SCENE_DEPTH = 1u << 0,
  RENDERER_RESOURCE_SCENE_NORMALS = 1u << 1,
  RENDERER_RESOURCE_SCENE_SECOND_COLOR = 1u << 2,
  RENDERER_RESOURCE_HDR_COLOR = 1u << 3,
  RENDERER_RESOURCE_POST_COLOR = 1u << 4,
  RENDERER_RESOURCE_SHADOW_MAPS = 1u << 5,
  RENDERER_RESOURCE_CUSTOM_IMAGE = 1u << 6,
  RENDERER_RESOURCE_SHADOW_SETUP = 1u << 7,
};
static constexpr u32 RENDERER_RESOURCE_IMAGE_MASK = 0x4F;
static constexpr u32 RENDERER_RESOURCE_PASS_WRITTEN_MASK = 0xA0;

enum RendererSampleCountStep : u32 {
  RENDERER_SAMPLE_COUNT_PREPARE = 0,
  RENDERER_SAMPLE_COUNT_COMMIT = 1,
  RENDERER_SAMPLE_COUNT_CANCEL = 2,
};

enum RendererPassKind : u32 { RENDERER_PASS_RENDER = 0, RENDERER_PASS_OPEN = 1 };

static constexpr u32 RENDERER_MAX_TARGETS = 32;
static constexpr u32 RENDERER_MAX_PASSES = 32;
static constexpr u32 RENDERER_MAX_FEATURE_OUTPUTS = 16;
static constexpr u32 RENDERER_MAX_FEATURE_BUFFERS = 8;
static constexpr u32 RENDERER_MAX_REQUIRED_PIPELINES = 16;
static constexpr u8 RENDERER_NONE = 255;
static constexpr u8 RENDERER_DEPTH_ATTACHMENT = 254;

// ---------------------------------------------------------------------------------------------
// Creation settings

// The blendshape system's sizes (0 selects each default).
struct RendererBlendshapeDesc {
  u32 max_meshes, max_instances, max_targets, data_reserve_u32, delta_reserve, data_max_u32;
};

// Settings records of features added by start-up; their layouts belong to those features, the
// renderer only tests the words named in RendererInitDesc and passes them on.
struct RendererShadowSettings { u32 words[16]; };
struct RendererBloomSettings { u32 words[16]; };
struct RendererExposureSettings { f32 words[16]; };
struct RendererAtmosphereSettings { f32 words[32]; };
struct RendererFogSettings { f32 words[16]; };
struct RendererCloudSettings { u32 words[64]; };
struct RendererReflectionSettings { u32 words[16]; };
struct RendererWaterSettings { u32 words[32]; };
struct RendererProbeSettings { u32 words[16]; };
struct RendererGtaoSettings { u32 words[16]; };

struct RendererPipelineDesc;

struct RendererInitDesc {
  u32 msaa_samples;
  u32 alpha_coverage;            // RendererAlphaCoverage
  u64 vertex_buffer_initial;     // 8 MiB
  u64 index_buffer_initial;      // 4 MiB
  u32 material_buffer_initial;   // 256 KiB
  u64 vertex_buffer_reserve;     // 1 GiB, clamped to the device's storage-buffer range
  u64 index_buffer_reserve;      // 512 MiB, clamped to the device's buffer limit
  u32 material_buffer_reserve;   // not above the initial: no growth
  u8 buffer_growth;              // 2: growable buffers take their whole capacity at creation
  u32 max_buckets;               // 256
  u32 max_bones;                 // 1024
  u32 max_gpu_bones;
  u32 max_gpu_morph_weights;
  u32 max_lights;
  u32 max_decals;
  u32 max_submeshes;             // 4096
  u32 max_submesh_instances;     // 8192
  u32 max_transform_records;     // max_submesh_instances
  u32 max_batch_instances;
  u32 max_instance_batches;      // 64
  u32 max_visible_instances;     // max_submesh_instances
  u32 max_passes_per_instance;   // 1, at most 5
  u32 max_skinned_model_instances;  // max_model_instances
  u32 max_shadow_caster_instances;  // max_submesh_instances
  u32 max_transparent_instances;    // at most 32768
  u8 max_lods;                   // 8
  u32 max_materials;             // 1024
  u32 max_models;                // 256
  u32 max_model_instances;       // 1024
  u64 output_target;             // GpuRenderTarget; generation 0: the window
  u32 output_width, output_height;
  f32 clear_color[3];            // sRGB
  u32 clear_color_w;
  u32 shadows_enabled;
  RendererShadowSettings shadow_settings;
  u32 scene_color_copy_enabled;
  f32 scene_color_copy_scale;    // (0, 1], 0.5
  u32 bloom_enabled;
  RendererBloomSettings bloom_settings;
  u32 dof_enabled;
  u32 lens_flare_enabled;
  u64 lens_flare_setting;
  u32 god_rays_enabled;
  u64 god_rays_setting;
  u32 auto_exposure_enabled;
  RendererExposureSettings exposure_settings;
  u32 atmosphere_enabled;
  RendererAtmosphereSettings atmosphere_settings;
  u32 fog_enabled;
  RendererFogSettings fog_settings;
  u32 clouds_enabled;
  RendererCloudSettings cloud_settings;
  u32 ssr_enabled;
  RendererReflectionSettings reflection_settings;
  u32 water_enabled;
  RendererWaterSettings water_settings;
  u32 reflection_probes_enabled;
  RendererProbeSettings probe_settings;
  RendererBlendshapeDesc blendshape;
  AssetSystem* assets;
  u32 gbuffer_enabled;
  u32 motion_vectors;
  u32 view_modes;
  f32 render_scale;              // (0, 1], 1
  u32 depth_prepass;
  u32 gtao_enabled;
  RendererGtaoSettings gtao_settings;
  u32 prepass_normals;
  u32 software_upscaler;
  u32 temporal_settings[3];
  u32 upscale;
  u32 upscale_quality;           // 0..5
  f32 upscale_scale;
  u32 hardware_upscaler;
  u32 output_mode;               // RendererOutputMode
  u32 output_coverage;
  u32 view_count;                // 1
  u64 arena_size;                // 64 MiB
  u32 dynamic_quality_off;
  f32 target_fps;
  u32 quality_set;
  u32 quality_level;             // RendererQuality
  const RendererPipelineDesc* main_pipeline;  // null: forward3d
};

// ---------------------------------------------------------------------------------------------
// Features

struct RendererPrepareInfo;

// What every record callback receives (fields not named for a phase are zero).
struct RendererRecordContext {
  const Camera* camera;
  f32 view_proj[16];
  u32 view_count;
  f32 view_view_proj[2][16];
  f32 view_camera_pos[2][3];
  u32 width, height;
  f32 time;
  u32 phase;
  GpuTexture color_image;
  GpuTexture next_image;
  GpuTexture extra_images[4];
  GpuTexture depth_image;
  GpuTexture resolve_image;
  GpuTexture shadow_depth;
  u32 normals;
  GpuTexture structure_image;
  u32 frame_index;
  u32 cascade_count;
  i32 cascade;
  f32 cascade_view_proj[4][16];
  f32 light_dir[3];
  u32 shadow_pass;
  u32 cascade_mask;
  f32 cascade_rects[4][4];
  f32 cascade_planes[4][6][4];
};

typedef void (*RendererRecordFn)(RendererState* r, const RendererRecordContext* ctx, void* user);
typedef int (*RendererWillRecordFn)(void* user);
typedef void (*RendererPrepareFn)(RendererState* r, const RendererPrepareInfo* info, void* user);
typedef void (*RendererResizeFn)(RendererState* r, u32 render_w, u32 render_h, u32 output_w, u32 output_h, void* user);
typedef void (*RendererResetHistoryFn)(RendererState* r, u32 reason, void* user);
typedef void (*RendererDestroyFn)(RendererState* r, void* user);
typedef void (*RendererQualityChangedFn)(RendererState* r, u32 quality, void* user);
typedef int (*RendererReadyFn)(void* user);
typedef int (*RendererSampleCountFn)(RendererState* r, u32 step, u32 sample_count, void* user);

struct RendererFeatureOutput {
  const char* name;
  u32 texture_kind;
  u32 default_texture;
};

struct RendererFeatureDesc {
  const char* name;  // 1..31 bytes, unique among live features
  void* user_data;
  RendererRecordFn record[RENDERER_PHASE_COUNT];
  RendererWillRecordFn will_record[RENDERER_PHASE_COUNT];
  u32 reads, writes;
  RendererPrepareFn prepare;
  RendererResizeFn resize;
  RendererResetHistoryFn reset_history;
  RendererDestroyFn destroy;
  RendererQualityChangedFn quality_changed;
  RendererReadyFn ready;
  RendererReadyFn busy;
  RendererSampleCountFn sample_count;
  i32 shadow_pass;
  RendererFeatureOutput outputs[RENDERER_MAX_FEATURE_OUTPUTS];
  u32 lighting_slots;
  i32 order;
  u8 views;
  i32 stereo_layers;
};

struct RendererFeatureOutputRecord {
  char name[32];
  u32 name_hash;
  u32 texture_kind;
  u32 default_texture;
  GpuTexture published;
  GpuTexture bound;
};

struct RendererFeatureBufferRecord {
  u32 name_hash;
  u64 buffer;
};

struct RendererFeatureRecord {
  char name[32];
  void* user_data;
  RendererRecordFn record[RENDERER_PHASE_COUNT];
  RendererWillRecordFn will_record[RENDERER_PHASE_COUNT];
  RendererPrepareFn prepare;
  RendererResizeFn resize;
  RendererResetHistoryFn reset_history;
  RendererDestroyFn destroy;
  RendererQualityChangedFn quality_changed;
  u32 quality_pending;
  RendererReadyFn ready;
  RendererReadyFn busy;
  RendererSampleCountFn sample_count;
  u32 reads, writes;
  i32 order;
  u8 views;
  u32 sequence;
  u32 generation;
  u32 live;
  const GpuPipeline* required_pipelines;
  const GpuComputePipeline* required_compute;
  u32 required_pipeline_count, required_compute_count;
  u32 disabled;
  u32 depth_prepass_warned;
  u32 active;
  i32 shadow_pass;
  i32 stereo_layers;
  RendererFeatureOutputRecord outputs[RENDERER_MAX_FEATURE_OUTPUTS];
  u32 output_count;
  RendererFeatureBufferRecord buffers[RENDERER_MAX_FEATURE_BUFFERS];
  u32 buffer_count;
  u32 lighting_slots;
  char* zone_record;   // "f.<name>", made on first use
  char* zone_prepare;  // "p.<name>"
};

// ---------------------------------------------------------------------------------------------
// Render-pass graph

struct RendererTargetDesc {
  const char* name;
  u32 color_formats[8];  // GpuTextureFormat
  u32 color_format_count;
  u32 has_depth;
  u32 depth_format;      // GpuDepthFormat
  u32 size_mode;         // 0 render size, 1 output size, 2 fixed
  u32 fixed_width, fixed_height;
  u8 sample_count;       // 0: the renderer's current count
  u32 transient;
  u32 depth_always;
  u32 follows_resolve;
  u32 clear_to_zero;
  u32 keep_on_reuse;
  u32 external;
  u32 tile_memory;
};

struct RendererImageRead {
  u8 target;
  u8 attachment;  // 0..5 colour, 254 depth
};

struct RendererPassDesc {
  const char* name;
  u32 kind;      // RendererPassKind
  u8 phases[4];  // 255 ends the list
  u8 color_target, depth_target, resolve_target, spare;
  u32 depth_read_only;
  u8 read_count;
  RendererImageRead reads[8];
  u32 in_place_reads;  // mask of target indices
  u32 clear_color, clear_depth, load;
  u32 shading_rate;
  u8 render_mode;
  u32 writes;
  const char* profile;
};

typedef void* (*RendererPipelineInitFn)(RendererState* r, RendererPipeline* pipeline);
typedef void (*RendererPipelineResizeFn)(RendererState* r, void* user, u32 render_w, u32 render_h, u32 output_w, u32 output_h);
typedef void (*RendererPipelineFrameFn)(RendererState* r, void* user, RendererPipelineRun* run);
typedef void (*RendererPhaseHookFn)(RendererState* r, void* user, RendererPipelineRun* run, u32 phase, RendererRecordContext* ctx);
typedef u32 (*RendererSkipPassesFn)(RendererState* r, void* user);
typedef void (*RendererSampleCountHookFn)(RendererState* r, void* user, u32 sample_count, void* msaa_state);
typedef void (*RendererPipelineHookFn)(RendererState* r, void* user, u32 phase, GpuPipelineDesc* desc, u32 variant);

struct RendererPipelineDesc {
  const char* name;
  RendererTargetDesc targets[RENDERER_MAX_TARGETS];
  u32 target_count;
  RendererPassDesc passes[RENDERER_MAX_PASSES];
  u32 pass_count;
  u8 output_target;
  RendererImageRead image_map[8];  // pair k for resource bit k
  u32 mapped_images;
  u32 stereo;
  RendererPipelineInitFn init;
  RendererPipelineResizeFn resize;
  RendererPipelineFrameFn frame;
  RendererPhaseHookFn phase_hook;
  RendererSkipPassesFn skip_passes;
  RendererSampleCountHookFn sample_count_hook;
  RendererPipelineHookFn pipeline_hook;
};

// Per pass: load colour, load depth, discard colour, discard depth, hold.
enum RendererPlanByte : u32 { RP_LOAD_COLOR = 0, RP_LOAD_DEPTH = 1, RP_DISCARD_COLOR = 2, RP_DISCARD_DEPTH = 3, RP_HOLD = 4 };

// The shape a pipeline target was made in.
struct RendererTargetShape {
  u32 width, height, samples, layers, has_depth, made;
};

struct RendererPipeline {
  RendererPipelineDesc desc;
  void* user;
  u32 continue_mask;
  u32 hosted_phases;
  u8 phase_to_pass[RENDERER_PHASE_COUNT];
  u32 hdr_render_modes;
  u32 phase_reads[RENDERER_PHASE_COUNT];
  GpuRenderTarget targets[RENDERER_MAX_TARGETS];
  RendererTargetShape shapes[RENDERER_MAX_TARGETS];
  RendererPipeline* next;
  u8 plan[RENDERER_MAX_PASSES][5];
  u32 plan_skip;
  u32 plan_keep;
  u32 plan_valid;
  u32 plan_builds;  // how many times the plan was computed
  u32 index;        // slot among the registered pipelines (0 main)
};

// The frame description (the fields the pass graph reads).
typedef GpuRenderTarget (*RendererAcquireOutputFn)(RendererState* r, void* user);
typedef GpuRenderTarget (*RendererAcquireMotionFn)(void* user);
struct RendererBeginFrameDesc {
  const Camera* camera;
  f32 clear_color[4];  // sRGB red, green, blue, then alpha
  f32 time;
  u32 keep_contents;
  const Camera* views[2];
  RendererAcquireOutputFn acquire_output;
  void* acquire_output_user;
  RendererAcquireMotionFn acquire_motion;  // null: no motion vectors wanted
  void* acquire_motion_user;
};

struct RendererPipelineRun {
  u32 pipeline_index;
  RendererBeginFrameDesc frame;
  f32 clear_color[4];
  GpuRenderTarget targets[RENDERER_MAX_TARGETS];
  u32 skip_mask;
  RendererPipeline* pipeline;
  u32 next_pass, current_pass, begun_mask;
  u32 skipped;
  u32 pass_skipped;  // the current pass has no target to draw into
  GpuRenderTarget output;
};

struct RendererTargetLayout {
  u32 color_count;
  u32 color_formats[6];
  u32 sample_count;
  u32 depth_read_only;
  u32 has_depth;
  u32 writes_normals;
  u32 depth_format;
  u32 tile_pass;
  u32 tile_continuation;
  u32 tile_format;
  u32 view_count;
  u32 density_map;
};

// ---------------------------------------------------------------------------------------------
// Scene-resource records kept in the pools (their operations belong to the scene resources)

// A growable array header: the items live in the owner's memory.
template <typename T>
struct RendererList {
  u32 capacity, count, maximum;  // maximum 0: none
  T* items;
  Allocator* allocator;
};

// World transform: position, rotation quaternion (x, y, z, w), scale; a scale of exactly (0, 0, 0)
// stands for the identity.
struct RendererTransform {
  f32 position[3];
  f32 rotation[4];
  f32 scale[3];
};
static_assert(sizeof(RendererTransform) == 40, "transform record");

struct RendererSubmeshInstanceDesc {
  u64 submesh;
  u64 material;  // generation 0: the submesh's own material
  RendererTransform transform;
  i32 casts_shadow;
  i32 static_shadow;
  i16 sort_priority;
  u32 bone_count;
  const f32* bounds;             // 6 floats or null
  const u32* borrowed_palette;   // or null
  u8 view_mask;                  // 0 is stored as 1
};

enum RendererInstanceFlag : u8 {
  RENDERER_INSTANCE_TRANSPARENT = 0x01,
  RENDERER_INSTANCE_TRANSFORM_DIRTY = 0x02,
  RENDERER_INSTANCE_SHARED_TRANSFORM = 0x04,
  RENDERER_INSTANCE_VISIBLE = 0x08,
  RENDERER_INSTANCE_MOTION_COUNTDOWN = 0x30,
  RENDERER_INSTANCE_STATIC_SHADOW = 0x40,
  RENDERER_INSTANCE_CASTS_SHADOW = 0x80,
};

struct RendererSubmeshInstance {
  RendererTransform transform;
  f32 world_min[3], world_max[3];
  u16 draw_template;  // 0xFFFF: none
  u8 flags;           // RendererInstanceFlag
  u8 pass_mask;
  u8 shadow_bits;     // bits 0-3 cascades, bit 7 hidden shadow
  u8 static_cascades;
  u8 view_mask;
  u8 lod_fade;
};

struct RendererInstanceSlotInfo {
  u64 submesh;
  u32 palette_offset;  // all ones: none
  u32 bone_count;
  u32 palette_node;
  i16 sort_priority;
};

// One draw slot's 16 words in the draw-data buffer.
struct RendererDrawData {
  u32 vertex_base;        // words into the vertex buffer
  u32 vertex_stride;      // words
  u32 material_offset;    // the material's data block
  u32 palette_offset;     // all ones: none
  f32 box_min[3];
  f32 box_extent[3];
  u32 uv_min;             // two halves, x low
  u32 uv_extent;
  u32 blendshape_data;    // all ones: none
  u32 blendshape_weights;
  u32 flags;              // bits 0-5 vertex layout, 8-10 LOD, 23 projection override, 24-31 set
  u32 transform_offset;
};
static_assert(sizeof(RendererDrawData) == 64, "draw data record");
static constexpr u32 FIRST_INDEX_REV_PENDING = 0x80000000u;
static constexpr u32 RENDERER_DRAW_PROJECTION_OVERRIDE = 1u << 23;

struct RendererDrawTemplate {
  u64 material;
  u64 binding;
  u32 pipeline;
  u32 shadow_pipeline;  // all ones: none
  u32 first_index;
  u32 index_count;
  u32 ref_count;
  u8 extra_pass_count;
  u8 writes_depth;
};

// Geometry of one submesh in the geometry pool: its two ranges, the packed layout (stride, joint
// width and the five flags), the quantisation box and the UV range.
struct GeometryRange {
  GpuStagedRange vertex_range;  // words of the vertex buffer
  GpuStagedRange index_range;   // 16-bit indices of the index buffer
  u32 index_count, vertex_count;
  u32 vertex_stride;            // words per vertex, 4..12
  u32 joint_index_bits;         // 0, 8 or 16
  u32 has_uv1, has_colors, colors_f16, has_aux, has_outline_normals;
  aabb bounds;
  f32 uv_min[2], uv_extent[2];
};

struct GeometryPoolDesc {
  u64 vertex_initial_bytes, vertex_reserve_bytes, index_initial_bytes, index_reserve_bytes;
  u32 max_ranges;
  const char* vertex_name;
  const char* index_name;
  const char* vertex_reserve_setting;
  const char* index_reserve_setting;
};

struct SubMeshBlobAsset;
struct GeometryBlobQueueEntry {
  GeometryRange range;
  const SubMeshBlobAsset* blob;
};

struct GeometryRetireEntry {
  u32 vertex_token, index_token;
  u32 free_vertex, free_index;
  u64 frame;
};

// The submesh record: its geometry, blendshape targets and data offset, and its own material
// (0: none).
struct RendererSubmesh {
  GeometryRange range;
  u32 blendshape_target_count;
  u32 blendshape_offset;
  u64 material;
};

struct RendererModelMesh {
  RendererList<u64> submeshes;
  u32 skinned;
  u64 blendshapes;
  u32 morph_target_count;
  u32 attach_joint;  // all ones: none
  f32 attach_local[16];
};

struct RendererModel {
  RendererList<RendererModelMesh> meshes;
  f32 bounds_min[3], bounds_max[3];
  // the skeleton words, filled by the model upload (0 for a model made from submeshes)
  u32 attached_mesh_count;
  u32 has_skeleton;
  u32 skin_matrix_count;
  u32 extra;
};

struct ModelInstanceLodMesh {
  RendererList<u64> instances;
  u64 storage;  // OffsetAllocation
  u64 blendshape_instance;
  u32 weights_offset;
  u32 morph_target_count;
};

struct ModelInstanceLod {
  u64 model;
  f32 switch_coverage;
  RendererList<ModelInstanceLodMesh> meshes;
  u64 table;  // OffsetAllocation
  u8 row_flags;  // bits 0-3 cascades drawing the row, bit 7 drawn for shadows only
};

// One placed model: its rows of detail (row 0 for its whole life), its palette (own, borrowed or
// none) and the transform record its submesh instances share.
struct RendererModelInstance {
  u64 model;
  RendererTransform transform;
  f32 world_bounds[6];
  f32 last_bounds[6];
  f32 local_bounds[6];
  RendererList<ModelInstanceLod> lods;
  u64 lods_range;  // OffsetAllocation in the instance tables
  u32 current_lod;  // the row count while culled by coverage
  f32 cull_coverage;
  u32 lod_ignores_quality;
  u32 visible, casts_shadow, static_shadow, hidden_shadow;
  i16 sort_priority;
  u32 palette_base;  // all ones: none
  u32 palette_bones, extra_bones;
  u32 palette_borrowed;
  u32 gpu_animated;
  u64 palette_range;
  u64 transform_range;
  u32 transform_slot;
  u32 bounds_dirty;
  u64 bones_frame;
  u32 weights_dirty;
  u32 transform_dirty;
  u8 shadow_lods[4];
  u32 lod_flags_altered;
  u8 view_mask;
  // palette lending: the lender's handle (borrowers) and the live borrowers (lenders); the
  // once-per-instance report of an oversized set_bones
  u64 bone_source;
  u32 borrowers;
  u32 bones_overflow_reported;
};

// One material handle's entry: the shared data it names, the asset it follows, its instance list
// and its place in the dirty (pending) and asset-following lists.
struct MaterialHandleRecord {
  u64 data;             // RendererMaterial handle
  u64 asset;            // MaterialBlobAsset followed; 0 none
  u32 asset_revision;
  u32 references;       // holders of this handle
  u32 first_instance;   // 0xFFFFFFFF: none
  u32 asset_list_index; // 0xFFFFFFFF: absent
  u32 dirty_index;      // 0xFFFFFFFF: not pending
  u32 dirty_epoch;      // material epoch of the last change
  u32 no_asset_list;    // never joins the asset-following list
};

enum MaterialPropertyType : u32 {
  MAT_PROP_FLOAT = 0, MAT_PROP_VEC2 = 1, MAT_PROP_VEC3 = 2, MAT_PROP_VEC4 = 3, MAT_PROP_MAT4 = 4,
  MAT_PROP_TEXTURE = 5, MAT_PROP_COLOR3 = 6, MAT_PROP_COLOR4 = 7, MAT_PROP_RENDER_TARGET = 8, MAT_PROP_UINT = 9,
};
enum MaterialPropertySemantic : u32 {
  MAT_SEMANTIC_NONE = 0, MAT_SEMANTIC_ALBEDO = 1, MAT_SEMANTIC_NORMAL = 2, MAT_SEMANTIC_MODEL_MATRIX = 3,
  MAT_SEMANTIC_VIEW_MATRIX = 4, MAT_SEMANTIC_PROJ_MATRIX = 5, MAT_SEMANTIC_VIEW_PROJ = 6, MAT_SEMANTIC_CAMERA_POS = 7,
  MAT_SEMANTIC_TIME = 8, MAT_SEMANTIC_PREV_MODEL = 9, MAT_SEMANTIC_PREV_VIEW_PROJ = 10, MAT_SEMANTIC_LIGHTS = 11,
  MAT_SEMANTIC_SHADOWS = 12, MAT_SEMANTIC_CLUSTER_PARAMS = 13, MAT_SEMANTIC_SHADOW_MAP = 14,
};
enum MaterialSampler : u32 {
  MATERIAL_SAMPLER_LINEAR_REPEAT = 0, MATERIAL_SAMPLER_LINEAR_CLAMP = 1, MATERIAL_SAMPLER_NEAREST_REPEAT = 2,
  MATERIAL_SAMPLER_NEAREST_CLAMP = 3,
};
enum MaterialSrvSemantic : u32 {
  MAT_SRV_NONE = 0, MAT_SRV_VERTEX_DATA = 1, MAT_SRV_DRAW_DATA = 2, MAT_SRV_INSTANCE_INDICES = 3,
  MAT_SRV_INSTANCE_MODELS = 4, MAT_SRV_TRANSFORMS = 5, MAT_SRV_BONE_DATA = 6, MAT_SRV_BONE_OFFSET_DATA = 7,
  MAT_SRV_BS_DATA = 8, MAT_SRV_BS_WEIGHTS = 9, MAT_SRV_CLUSTER_CELLS = 10, MAT_SRV_LIGHT_INDICES = 11,
  MAT_SRV_MATERIAL_DATA = 12, MAT_SRV_SHADOW_MAP = 13, MAT_SRV_EXTERNAL = 14, MAT_SRV_SHADOW_INDICES = 15,
  MAT_SRV_INSTANCE_MODELS_PACKED = 16, MAT_SRV_INSTANCE_MODELS_PREV = 17, MAT_SRV_INSTANCE_MODELS_PACKED_PREV = 18,
  MAT_SRV_BONE_DATA_PREV = 19, MAT_SRV_BS_WEIGHTS_PREV = 20,
};
enum MaterialUbSemantic : u32 {
  MAT_UB_NONE = 0, MAT_UB_SCENE = 1, MAT_UB_SHADOW_PASS = 2, MAT_UB_DRAW_PARAMS = 3, MAT_UB_FINAL = 4,
  MAT_UB_NAMED = 5, MAT_UB_LIGHTING = 6,
};
enum MaterialTextureSemantic : u32 {
  MAT_TEX_NONE = 0, MAT_TEX_SCENE_COLOR = 1, MAT_TEX_SCENE_DEPTH = 2, MAT_TEX_FINAL_COLOR = 3,
  MAT_TEX_FINAL_GRADE_LUT = 4, MAT_TEX_FINAL_DEPTH = 5, MAT_TEX_FINAL_VELOCITY = 6, MAT_TEX_FINAL_CANVAS = 7,
};

struct ColorF32 {
  f32 r, g, b, a;
};

struct MaterialTextureRef {
  GpuTexture texture;
  BlobAssetRef asset;  // a TextureBlobAsset
};

struct MaterialProperty {
  const char* name;
  u32 name_hash;
  u8 binding;
  u16 offset;  // words into the data block
  u32 semantic;  // MaterialPropertySemantic
  u32 per_pass;
  u8 default_texture;
  u8 texture_kind;  // 0 2D, 1 cube, 2 2D array, 3 3D
  u32 array_count;
  u32 type;  // MaterialPropertyType
  union {
    f32 f;
    f32 v2[2];
    f32 v3[3];
    f32 v4[4];
    f32 m4[16];
    MaterialTextureRef tex;
    ColorF32 c3;
    ColorF32 c4;
    u64 rt;
    u32 u;
  } value;
};

static constexpr u32 MATERIAL_MAX_PROPERTIES = 64;

struct Material {
  GpuPipeline pipeline;
  u32 property_count;
  MaterialProperty properties[MATERIAL_MAX_PROPERTIES];
  u32 srv_slots[16];  // MaterialSrvSemantic
  u32 srv_slot_count;
  u32 sampler;        // MaterialSampler
};

struct MaterialBufferView {
  u32 offset, size, allocation;  // words
};

#pragma pack(push, 4)
struct MaterialExternalBuffer {
  u32 name_hash;
  GpuBuffer buffer;
};
#pragma pack(pop)
static_assert(sizeof(MaterialExternalBuffer) == 12, "external buffer entry");

struct RendererMaterial {
  Material mat;
  u32 pipeline_index;
  u32 shadow_pipeline_index;
  u32 motion_pipeline_index;
  u32 lod_fade_pipeline_index;
  u32 quality_pipeline[4];
  u32 quality_fade_pipeline[4];
  u32 extra_pipeline[4];
  i32 extra_order[4];
  u32 extra_pass_count;
  u8 transparent_pass_seq[5];
  u32 transparent_writes_depth;
  MaterialBufferView buffer_view;
  MaterialExternalBuffer ext_bufs[4];
  u32 ext_buf_count;
  u64 binding_id;
  u64 ext_binding_id;
  u32 tex_mat_prop[32];
  u32 skips_depth_prepass;
  u32 share_count;
  u32 content_hash;
  u32 in_map;
};

// ShaderVariantBlobAsset (280 bytes) is the cooked layout of engine/assets/asset_builtin.h.

struct MaterialPropertyDesc {
  const char* name;
  u32 type;      // MaterialPropertyType
  u32 semantic;  // MaterialPropertySemantic
  u8 binding;
  u16 offset;
  u32 per_pass;
  u8 default_texture;
  u32 array_count;
  u8 texture_kind;
};

struct MaterialTextureDesc {
  const char* name;
  u32 index;
  u32 nearest_filter;
  u32 semantic;  // MaterialTextureSemantic
};

struct MaterialDesc {
  GpuPipelineDesc pipeline;
  u64 variant_hash;
  u32 is_transparent, is_cutout, alpha_to_coverage, skips_depth_prepass, transparent_depth_write, is_gbuffer, is_taau;
  const ShaderVariantBlobAsset* motion_variant;
  const ShaderVariantBlobAsset* lod_fade_variant;
  const ShaderVariantBlobAsset* mode_variants[3];
  const ShaderVariantBlobAsset* mode_fade_variants[3];
  u32 srv_semantics[16];  // MaterialSrvSemantic
  u32 ub_semantics[12];   // MaterialUbSemantic
  u32 material_data_size;
  u32 property_count;
  MaterialPropertyDesc properties[MATERIAL_MAX_PROPERTIES];
  u32 texture_count;
  MaterialTextureDesc textures[MATERIAL_MAX_PROPERTIES];
  u32 sampler;  // MaterialSampler
};

// The material tables: handles, shared data, the deduplication map's count (its buckets are
// RendererState.dedup_table), the dirty list with its epoch, the asset-following list, the
// resolved quality level and the draw templates.
struct RendererMaterialTables {
  u32 ready;
  Arena* scratch;  // descriptions and copies made inside one call (rewound when it returns)
  HandleArray<MaterialHandleRecord> handles;
  HandleArray<RendererMaterial> data;
  u32 max_materials;
  u32 map_count;
  u64* dirty;
  u32 dirty_count, dirty_capacity;
  u64* asset_list;
  u32 asset_list_count, asset_list_capacity;
  u32 epoch;
  u32 resolved_quality;  // 0xFFFFFFFF until the first pass
  u32 frame_synthesis;   // motion pipelines at creation (no setting turns it on yet)
  u32 srv_warned_entries[8];  // pipeline entries whose unsupplied EXTERNAL block was reported
  u32 srv_warned_count;
  // draw templates
  RendererDrawTemplate* templates;
  u32 template_count, template_capacity, template_max;
  u16* template_free;
  u32 template_free_count, template_free_capacity;
  u32 template_live;
  u64 template_mask;  // buckets of RendererState.template_hash minus one
  u32 template_ceiling_reported;
  // A front of the template table: per slot pair of a quick hash of the key's material-data
  // handle and index range, the indices of live templates found or made there (0xFFFF none); a
  // template leaves it with its last reference, and a hit still compares the whole key.
  u16* template_front;
  // The setters' last lookup: a material handle and its data record, forgotten whenever a handle
  // is freed, a handle names other data, or data records are made, freed or moved.
  u64 last_material;
  RendererMaterial* last_data;
  // The draw-template field of the instance in a slot (null: none); set by the instance tables.
  u16* (*instance_template)(RendererState* r, u32 slot);
  u32 motion_variant_warned;  // the missing motion variant under frame synthesis was reported
  // The material buffer's mapped words as last looked up, with the buffer and size they belong to.
  u32* words_base;
  u64 words_buffer;
  u32 words_committed;
  // The draw template list's and its free list's own pools (null: the shared arena): each list
  // doubles in place inside its arena from 64 entries.
  Allocator *template_allocator, *template_free_allocator;
  // The template hash's own pool (null: the shared arena), the table alone in it, doubling in place.
  Allocator* template_hash_allocator;
  // The setters' name hashes remembered by the name's address and its first 16 bytes (names whose
  // NUL lies among them), and whether the sRGB conversion gives 1 for 1.
  struct MaterialNameMemo* name_memo;
  u32 srgb_one_fixed;
  // Creation's property-name hashes remembered by the name's address and its first 32 bytes.
  struct MaterialLongNameMemo* create_memo;
  // Creation's last pipeline-state hash: the bytes it was taken from (blend state, then the
  // raster and depth words) and the hash.
  u32 state_hash_key[15];
  u32 state_hash_known;
  u64 state_hash;
};

// ---------------------------------------------------------------------------------------------
// Pools

// The capacities and budgets renderer_init derives from a description (all in 64 bits).
struct RendererPoolPlan {
  u64 si, sm, mat, mo, mi, l, t, v, p, x, b, ib, k, tr, sk, sc, bo, gb, gm;
  u32 tr_clamped;         // the request above 32768 that was clamped; 0 none
  u64 draw_slots;         // SI + B
  u64 instance_entries;   // E
  u64 instance_runs;
  u64 instance_arena;     // 8 E + 4 KiB
  u64 instance_arrays_arena;
  u64 batches_arena;
  u64 dedup_slots;        // H
  u64 bucket_hash_slots;  // S
  u64 draw_data_initial, draw_data_max;
  u64 transforms_initial, transforms_max;
  u64 indices_initial, indices_max;
  u64 material_words_initial, material_words_max;
  u64 palette_slots;      // N
  u64 palette_gpu_start;
  u64 palette_entries;    // N or 2 N with motion vectors
  u64 vertex_reserve, index_reserve, vertex_initial, index_initial;
  u64 max_index_count;
  u32 vertex_clamped, index_clamped;
  u32 lanes;
  u64 lane_q, lane_r;
  u64 blendshape_weight_slots, blendshape_data_initial, blendshape_data_max;
};

// Device limits the plan clamps to.
struct RendererDeviceLimits {
  u64 storage_buffer_range;  // clamps the vertex reserve
  u64 buffer_size;           // clamps the index reserve
};

// Applies defaults to `desc` (in place) and derives every capacity. Logs the transparent clamp.
void renderer_pool_plan(RendererInitDesc* desc, u32 lanes, const RendererDeviceLimits* limits, u32 motion_vectors,
                        RendererPoolPlan* out);
// The creation-time invariants: stops the program when a plan breaks them.
void renderer_pool_plan_check(const RendererPoolPlan* plan);

// A pool's own arena with its label.
struct RendererPoolArena {
  Arena* arena;
  const char* label;
};

// ---------------------------------------------------------------------------------------------
// Camera and view math

// 16 floats column after column (translation in elements 12..14), acting on column vectors.
struct mat4 {
  f32 m[16];
};

// Six normalised planes (a, b, c, d): left, right, bottom, top, then the two depth planes.
struct Frustum {
  v4 planes[6];
};

// One view: right-handed view space looking down its local -Z with +Y up.
struct Camera {
  mat4 view;
  mat4 proj;
  mat4 view_proj;
  mat4 inv_view_proj;  // all zeros when view_proj is singular
  Frustum frustum;
  quat rot;
  v3 pos;
  v3 lod_origin;
  f32 fov;  // vertical, degrees (0..179)
  f32 near_plane, far_plane;  // 0 selects 0.3 and 10000
  f32 aspect;
  f32 tan_left, tan_right, tan_bottom, tan_top;  // all zero: the extents follow fov
  f32 lens_shift_x, lens_shift_y;  // in units of the half-extent
};

struct CameraDesc {
  v3 pos;
  v3 target;
  v3 euler;  // radians
  u32 use_euler;
  f32 fov;  // degrees
};

// The two clip conventions of the GPU layer: NDC y pointing down, clip depth running 0..1.
struct CameraClipConventions {
  u32 ndc_y_down;
  u32 depth_zero_to_one;
};
CameraClipConventions camera_clip_conventions(void);
// Replaces the answer of the GPU layer (tests); null restores it.
void camera_override_clip_conventions(const CameraClipConventions* conventions);

Camera* camera_init(Camera* camera, const CameraDesc* desc);
void camera_update(Camera* camera, u32 width, u32 height);
void camera_update_matrices(Camera* camera, u32 width, u32 height);
// Extents as tangents: out[0..3] = left, right, bottom, top.
void camera_projection_extents(const Camera* camera, f32 aspect, f32 out[4]);
void camera_extract_frustum(const Camera* camera, Frustum* out);
void camera_look_at(Camera* camera, v3 target);
v3 camera_screen_to_ray(const Camera* camera, f32 x, f32 y, u32 width, u32 height, v3* out_point, v3* out_dir);
void camera_world_to_screen(const mat4* view_proj, v3 point, f32 width, f32 height, f32 out[2]);
mat4 mat4_mul(const mat4* a, const mat4* b);
// Inverse by cofactors; all zeros when the determinant is exactly 0.
mat4 mat4_inverse(const mat4* a);

// The jitter source: called with a copy of a view's projection, which it may change, and answers
// the sub-pixel pair of that view.
struct RendererJitter {
  f32 x, y;
};
typedef RendererJitter (*RendererJitterFn)(void* user, mat4* projection);
void renderer_set_jitter_source(RendererState* r, u32 feature, RendererJitterFn fn, void* user);
RendererJitter renderer_frame_jitter(RendererState* r);
// Called by the prepare stage for the main view (kept as the frame jitter, main = 1) and every
// further view: answers the jittered projection (the camera's own without a source).
mat4 renderer_jitter_projection(RendererState* r, const Camera* camera, u32 main);

// ---------------------------------------------------------------------------------------------
// Scene parameters, lights and exposure. The GPU blocks are byte-exact (std140 in the programs,
// shaders/renderer/qx_scene.glsl); matrices are column-major.

struct SceneDirectionalLight {
  v3 direction;
  f32 _pad0;
  v3 color;       // linear
  f32 intensity;  // raw intensity × pre_exposure / π
};
struct SceneLightParams {
  SceneDirectionalLight directional[4];
  v3 ambient;  // linear
  f32 ambient_intensity;
  u32 directional_count;
  u32 _lp_pad0;
};
struct QxProjectionOverride {
  mat4 view_proj, view_proj_unjittered, prev_view_proj;
  v4 band, remap;
};
// _SceneParams: one per view, 880 bytes.
struct SceneParams {
  mat4 view_proj, view, view_proj_unjittered, prev_view_proj;
  v3 camera_pos;
  f32 time;
  u32 scene_color_idx, scene_depth_idx, xform_count;
  u32 bone_cur_base, bone_prev_base, bs_weights_cur_base, bs_weights_prev_base;
  f32 texture_lod_bias, pre_exposure;
  u32 render_width, render_height;
  f32 near_plane, far_plane;
  u32 sample_count, view_flags, view_mode;
  f32 prev_time;
  u32 _st_pad0, _st_pad1, _st_pad2;
  v4 lod_origin;
  mat4 inv_view_proj_rot, volume_view_proj_rot;
  SceneLightParams lights;
  u32 _pad_lights[2];
  QxProjectionOverride projection_override;
};
static_assert(sizeof(SceneDirectionalLight) == 32, "DirectionalLight is 32 bytes");
static_assert(sizeof(SceneLightParams) == 152, "LightParams is 152 bytes");
static_assert(sizeof(QxProjectionOverride) == 224, "QxProjectionOverride is 224 bytes");
static_assert(sizeof(SceneParams) == 880, "_SceneParams is 880 bytes");
static_assert(__builtin_offsetof(SceneParams, camera_pos) == 256 && __builtin_offsetof(SceneParams, time) == 268, "");
static_assert(__builtin_offsetof(SceneParams, texture_lod_bias) == 300 && __builtin_offsetof(SceneParams, prev_time) == 336, "");
static_assert(__builtin_offsetof(SceneParams, lod_origin) == 352 && __builtin_offsetof(SceneParams, inv_view_proj_rot) == 368, "");
static_assert(__builtin_offsetof(SceneParams, volume_view_proj_rot) == 432 && __builtin_offsetof(SceneParams, lights) == 496, "");
static_assert(__builtin_offsetof(SceneParams, projection_override) == 656, "");
static_assert(__builtin_offsetof(SceneLightParams, ambient) == 128 && __builtin_offsetof(SceneLightParams, directional_count) == 144, "");

// What differs per view of a multi-view frame (the rest is the shared image).
struct SceneViewRecord {
  mat4 view_proj, view, view_proj_unjittered, prev_view_proj;
  v3 camera_pos;
  f32 near_plane, far_plane;
  mat4 inv_view_proj_rot;
  QxProjectionOverride projection_override;
};

static constexpr u32 RENDERER_SCENE_PARAMS_SIZE = 880;
static constexpr u32 RENDERER_QX_LIGHTING_SIZE = 1360;
static constexpr u32 RENDERER_QX_LIGHTING_MEMBERS = 14;
static constexpr u32 RENDERER_MAX_VIEWS = 4;

struct RendererLightingMember {
  const char* name;
  u32 offset, size;
};
// The 14 member blocks of _QxLighting in order.
extern const RendererLightingMember renderer_lighting_members[RENDERER_QX_LIGHTING_MEMBERS];

struct RendererDirectionalLight {
  v3 direction;
  v3 color;  // sRGB
  f32 intensity;
  u32 cast_shadows;
  f32 shadow_strength, shadow_bias, shadow_normal_bias, source_angle_deg;
};

enum ShadowFilterQuality : u32 { SHADOW_FILTER_DEFAULT = 0, SHADOW_FILTER_HARD = 1, SHADOW_FILTER_LOW = 2, SHADOW_FILTER_HIGH = 3 };

struct RendererSceneSettings {
  ColorF32 ambient;  // sRGB
  f32 ambient_intensity;
  ColorF32 shadow_color;  // sRGB + alpha
  f32 max_shadow_distance;
  GpuTexture env_cubemap;
  f32 env_intensity;
  u32 env_specular_override;
  f32 env_specular_intensity;
  f32 skybox_intensity;
  u32 shadow_cascade_count;
  v3 shadow_cascade_splits;
  u32 shadow_filter;  // ShadowFilterQuality
  aabb shadow_fit_bounds;
  f32 shadow_fade_fraction, shadow_reach_fraction;
};

struct RendererMainLight {
  u32 valid;
  v3 direction;
  v3 color;
  f32 intensity;
};

// The main-light hook: answers an RGB tint for directional light 0.
typedef v3 (*RendererMainLightFn)(void* user, v3 direction, v3 color, f32 intensity);

// A named uniform block set by a feature (or added at start-up, then with a fallback copy).
struct RendererUniformBlock {
  u32 hash;
  u32 capacity;
  u32 owner;  // feature index, 0xFFFFFFFF for none
  void* data;
  void* fallback;
  char name[64];
};

void renderer_set_directional_lights(RendererState* r, const RendererDirectionalLight* lights, u32 count);
void renderer_set_scene_settings(RendererState* r, const RendererSceneSettings* settings);
u32 renderer_set_exposure_ev100(RendererState* r, f32 ev100);
f32 renderer_get_exposure(RendererState* r);
// One view's parameters, built each frame for the main view and for each capture view.
struct RendererViewParams {
  i32 cell[3];
  v3 pos;
  v3 right, up, back;
  f32 extents[4];  // tangents: left, right, bottom, top
  mat4 view, jitter_proj, jittered_view_proj, proj, view_proj, inv_view_proj_rot;
  mat4 prev_view_proj;
  v3 prev_pos;
  f32 near_plane, far_plane;
  u32 render_width, render_height;
  u32 history_reset;
};
struct RendererViewHistory {
  u32 valid;
  i32 cell[3];
  mat4 view_proj;
  v3 pos;
};
struct RendererCaptureView {
  i32 cell[3];
  v3 pos;
  mat4 view, proj;
  f32 jitter[2];  // added to the x and y of the projection's third column
  f32 near_plane, far_plane;
  u32 render_width, render_height;
  u32 reset_history;
};
RendererViewParams* renderer_build_scene_params(RendererViewParams* out, const Camera* camera, const mat4* jitter_proj, u32 render_width,
                                                u32 render_height, u32 reset_history, RendererViewHistory* history);
RendererViewParams* renderer_build_scene_params_for_view(RendererViewParams* out, const RendererCaptureView* view,
                                                         RendererViewHistory* history);
// Eight corners: at d0 then d1, (right, top), (left, top), (left, bottom), (right, bottom).
void renderer_view_frustum_corners(const RendererViewParams* view, f32 d0, f32 d1, v3 out[8]);
// The frame's exposure and light constants (pre_exposure, light intensities, the main-light tint).
void renderer_update_exposure(RendererState* r);
RendererMainLight* renderer_main_light_info(RendererMainLight* out, RendererState* r);
RendererMainLight* renderer_main_light(RendererMainLight* out, RendererState* r);
void renderer_set_main_light_source(RendererState* r, u32 feature, RendererMainLightFn fn, void* user);
// The bytes of _SceneParams for view i (the base image, with the per-view record when several).
void renderer_scene_params_for_view(RendererState* r, u32 view, SceneParams* out);
GpuUniformRange renderer_upload_scene_params(RendererState* r);
u32 renderer_multiview_count(RendererState* r);
void* renderer_set_uniforms(RendererState* r, u32 feature, const char* name, const void* data, u32 length);
void* renderer_set_uniforms_entry(RendererState* r, u32 feature, const char* name, const void* data, u32 length);
void renderer_add_uniform_block(RendererState* r, const char* name, const void* data, u32 length);
RendererUniformBlock* renderer_uniform_block_for_pipeline(RendererState* r, u32 name_hash, u32 size);
// Feature inputs: the neutral blocks and storage names, the _QxLighting assembly and its binding.
void renderer_feature_inputs_init(RendererState* r);
void renderer_feature_inputs_gather(RendererState* r);
GpuUniformRange renderer_feature_inputs_binding(RendererState* r);
// The 1 × 1 neutral textures: four 2D (white, flat normal, black, magenta), five 2D-array and
// five 3D by default-texture code, and five cubes (a cube-kind property samples a cube).
void renderer_neutral_textures_create(RendererState* r);
// texture kind: 0 2D, 1 cube, 2 2D array, 3 3D; codes above 4 count as 1.
GpuTexture renderer_default_texture_for(RendererState* r, u32 kind, u32 code);
// Scene defaults of start-up: EV100 15, one white directional light, the dark blue ambient.
void renderer_scene_defaults(RendererState* r);

// ---------------------------------------------------------------------------------------------
// Pipeline cache and shader bindings: one entry per (key, layout key, description hash), with
// the semantics of its buffers, uniform blocks and textures and its per-layout variants.

static constexpr u32 RENDERER_ENTRY_MAX_BUFFERS = 16;
static constexpr u32 RENDERER_ENTRY_MAX_UNIFORMS = 12;
static constexpr u32 RENDERER_ENTRY_MAX_TEXTURES = 32;

struct RendererPipelineVariant {
  u64 layout_key;
  u64 pipeline;
};

struct RendererPhaseParams {
  const GpuPipelineDesc* desc;  // unprepared
  u32 transparent, variant, depth_write;
};

struct RendererPipelineEntry {
  u32 key;
  char name[48];
  u64 layout_key;
  u64 desc_hash;
  u64 pipeline;
  u32 wide_push_constants;
  u32 buffer_semantics[RENDERER_ENTRY_MAX_BUFFERS];
  u32 buffer_hashes[RENDERER_ENTRY_MAX_BUFFERS];
  u32 buffer_count;
  u32 ub_semantics[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_bindings[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_hashes[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_sizes[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_count;
  u32 tex_semantics[RENDERER_ENTRY_MAX_TEXTURES];
  u32 tex_hashes[RENDERER_ENTRY_MAX_TEXTURES];
  u8 tex_bind_modes[RENDERER_ENTRY_MAX_TEXTURES];
  u8 tex_is_depth[RENDERER_ENTRY_MAX_TEXTURES];
  u32 tex_count;
  u32 transparent;
  u32 reads_scene_depth;
  u32 depth_test, depth_write, depth_compare, cull_mode;
  GpuPipelineDesc* desc;  // the stored description, from which variants are made
  u32 variant_capacity, variant_count, variant_cap;
  RendererPipelineVariant* variants;
  GpuPipelineDesc* phase_desc;  // null without phase parameters
  u32 phase_transparent, phase_variant, phase_depth_write;
  i32 mode_entries[3];
  u8 warned_modes;
};

u64 renderer_pipeline_desc_hash(const GpuPipelineDesc* desc, u32 transparent);
void renderer_resolve_shader_bindings(RendererState* r, MaterialDesc* material, const GpuPipelineDesc* desc);
u32 renderer_get_pipeline(RendererState* r, u32 key, u64 layout_key, const GpuPipelineDesc* desc, const GpuPipelineDesc* stored,
                          u32 transparent, const MaterialDesc* material, u32 make_now, const RendererPhaseParams* phase);
// The standard texture semantic of a binding name hash (MAT_TEX_NONE for others).
u32 renderer_texture_semantic(u32 name_hash);
void renderer_bind_material_resources(RendererState* r, u32 entry);
u64 renderer_entry_view_variant(RendererState* r, u32 entry, u32 depth_only);
// A depth-only pipeline of the built-in static depth program for the current view-pass layout,
// made (compiling asynchronously) on first request per layout.
GpuPipeline renderer_view_fallback_pipeline(RendererState* r);
void renderer_register_buffer_name(RendererState* r, const char* name);

// ---------------------------------------------------------------------------------------------
// Shadow provider, main-light source and size services

// Lighting slots of features (bit = 1 << slot).
enum RendererLightingSlot : u32 { RENDERER_LIGHTING_SHADOW = 1, RENDERER_LIGHTING_MAIN_LIGHT = 2 };

struct RendererShadowSetup;
typedef void (*RendererShadowFitFn)(void* user, const Camera* camera, const SceneDirectionalLight* light,
                                    RendererShadowSetup* setup, void* work);
typedef void (*RendererShadowApplyFn)(void* user, void* work);
typedef void (*RendererShadowStaticFn)(void* user, const f32 box[6]);
typedef void (*RendererShadowInvalidateFn)(void* user, u32 view_mask);

struct RendererShadowProviderDesc {
  void* user;
  GpuRenderTarget atlas;
  u32 atlas_format;  // GpuTextureFormat
  u32 view_count;    // 1..4
  u32 work_size;
  RendererShadowFitFn fit;
  RendererShadowApplyFn apply;
  void* own;
  RendererShadowStaticFn static_changed;
  RendererShadowInvalidateFn invalidate;
};

struct RendererShadowView {
  v4 planes[6];
  u32 rect[4];
};
struct RendererShadowViews {
  u32 count;  // at most 32
  RendererShadowView views[32];
};

struct RendererStereoViews {
  u32 view_count;
  mat4 view_proj[RENDERER_MAX_VIEWS];
  v3 camera_pos[RENDERER_MAX_VIEWS];
};

u32 renderer_set_shadow_provider(RendererState* r, u32 feature, const RendererShadowProviderDesc* desc);
i32 renderer_shadow_provider_active(RendererState* r);
GpuTexture renderer_shadow_provider_depth(RendererState* r);
RendererShadowViews* renderer_shadow_views(RendererState* r);
u32 renderer_shadow_views_visible(const RendererShadowViews* views, const f32 box[6]);
void renderer_apply_resize(RendererState* r);
f32 renderer_output_size(RendererState* r, u32* out_width, u32* out_height);
u32 renderer_output_mode(RendererState* r);
i32 renderer_multiview_output(RendererState* r);
void renderer_stereo_view_matrices(RendererState* r, RendererStereoViews* out);
// Called when a feature is removed: the hooks it installed are cleared.
void renderer_services_feature_removed(RendererState* r, u32 handle);

// ---------------------------------------------------------------------------------------------
// forward3d: the built-in main pipeline and its FULL, TILE and DIRECT pass tables

enum Forward3dPass : u32 {
  F3D_BEFORE_SHADOWS = 0, F3D_SHADOWS = 1, F3D_AFTER_SHADOWS = 2, F3D_MOTION = 3,
  F3D_STRUCTURE_OWN_DEPTH = 4, F3D_STRUCTURE_HDR_DEPTH = 5, F3D_PREPASS_HDR = 6, F3D_AFTER_PREPASS = 7,
  F3D_LIT = 8, F3D_DEPTH_COPY = 9, F3D_BEFORE_TRANSPARENT = 10, F3D_SCENE_COPY = 11,
  F3D_TRANSPARENT = 12, F3D_TRANSPARENT_WRITE = 13, F3D_TRANSPARENT_LOADED = 14, F3D_BEFORE_RESOLVE = 15,
  F3D_VIEW_MODE = 16, F3D_AFTER_RESOLVE = 17, F3D_FINAL_INPUTS = 18, F3D_FINAL = 19, F3D_FINAL_NO_DEPTH = 20,
};

// Fills the forward3d description for the renderer's state (output mode, render mode, samples).
void forward3d_fill_desc(RendererState* r, RendererPipelineDesc* desc);
// Builds, registers and keeps forward3d as the main pipeline.
RendererPipeline* forward3d_select_pass_table(RendererState* r);
u32 forward3d_skip_passes(RendererState* r, void* user);
void forward3d_sample_count_hook(RendererState* r, void* user, u32 sample_count, void* msaa_state);
void forward3d_pipeline_hook(RendererState* r, void* user, u32 phase, GpuPipelineDesc* desc, u32 depth_write);
// The pipeline descriptions made for a pass layout or a phase of the main pipeline.
void renderer_prepare_pipeline_for_pass(RendererState* r, GpuPipelineDesc* desc, const RendererTargetLayout* layout,
                                        RendererPipeline* pipeline, u32 phase, u32 variant, u32 color_writes_off);
void renderer_prepare_pipeline_for_phase(RendererState* r, GpuPipelineDesc* desc, u32 phase, u32 variant, u32 depth_write);
// The entry's pipeline for a target layout key, made (compiling asynchronously) on first request.
u64 renderer_pipeline_variant(RendererState* r, RendererPipelineEntry* entry, u64 layout_key);
// Lists a pipeline made for `layout_key` among the entry's variants (the list grows by doubling).
void renderer_pipeline_variant_add(RendererState* r, RendererPipelineEntry* entry, u64 layout_key, u64 pipeline);
// A description for drawers outside the pass tables (the gizmo system) in a phase.
void renderer_pipeline_desc_for_phase(RendererState* r, u32 phase, GpuPipelineDesc* desc);
// With more than one sample, resolves the depth of the target image bit 0 maps to, at most once a
// frame (main thread, outside a GPU pass).
void renderer_resolve_scene_depth(RendererState* r);
// Records the HDR_TRANSPARENT features at a point of one view's transparent drawing: `point` is
// the phase's record context (null: the main scene parameters); nothing when no feature records.
void renderer_record_transparent_features(RendererState* r, const RendererRecordContext* point);
// The built-in depth pre-pass pipeline for the pass recording DEPTH_PREPASS: the static depth
// program (with normals when the prepass normals are on), depth test and write with GREATER;
// made by start-up when a pre-pass runs and again by the sample-count switch.
void renderer_prepass_pipeline_desc(RendererState* r, GpuPipelineDesc* desc);
GpuPipeline renderer_prepass_pipeline_create(RendererState* r);

// ---------------------------------------------------------------------------------------------
// The renderer

struct RendererState {
  Arena* arena;  // "renderer: shared"
  Allocator allocator;
  const RendererInitDesc* desc;  // the copied description

  // decisions of start-up
  u32 output_mode;  // FULL or TILE
  u32 direct;
  u32 view_count;
  u32 output_coverage;
  GpuRenderTarget output_target;
  u32 has_output_target;
  u32 output_width, output_height;
  f32 output_scale;
  u32 render_width, render_height;
  f32 render_ratio;
  f32 render_scale;
  f32 upscale_scale;
  u32 upscaling;
  u32 upscale_preset;
  u32 hw_upscaler_wanted;
  u32 software_upscaler;
  u32 temporal_settings[3];
  u32 render_mode;
  u32 sample_count;
  u32 motion_vectors_needed;
  u32 alpha_coverage;
  f32 clear_color[4];
  u32 clear_color_w;
  u8 view_mask;
  u32 scene_color_copy;
  f32 scene_color_copy_scale;
  u32 keep_render_within_output;
  u32 prepass_normals;
  u32 depth_prepass;
  u32 size_dirty;
  f32 frame_scale[3];
  f32 texture_lod_bias;
  u32 scene_dirty;
  f32 temporal_mip_bias;
  u32 temporal_mip_bias_set;
  u32 inside_draw_frame;
  u64 frame_counter;

  // quality
  u32 quality_level;
  u32 quality_level2;
  f32 lod_scales[4][2];
  u32 lod_switch[4];

  // feature registry
  RendererFeatureRecord* features;
  u32 feature_count, feature_capacity, feature_capacity_cap;
  i32 feature_changes;
  u32 feature_sequence;
  u32 feature_reads;
  i32 recording_feature;
  u32 recording_phase;
  u32* phase_lists[RENDERER_PHASE_COUNT];
  u32 phase_list_count[RENDERER_PHASE_COUNT];
  u32 phase_list_capacity[RENDERER_PHASE_COUNT];
  u32 phase_active[RENDERER_PHASE_COUNT];
  u32 depth_reading_phases;
  u32 shadow_feature_count;
  struct { u32 hash; char* name; }* buffer_names;
  u32 buffer_name_count, buffer_name_capacity;
  u32 fallback_buffer_hashes[8];
  u32 fallback_buffer_hash_count;
  u64 fallback_buffer;
  u32 sample_switch_pending;
  u32 sample_switch_count;
  u32 inside_sample_prepare;
  u32 jitter_feature, main_light_feature, shadow_feature;
  void* jitter_fn;
  void* jitter_user;
  f32 frame_jitter[2];
  u32 view_modes_feature;

  // pass graph
  RendererPipeline* pipelines[4];
  RendererPipeline* pipeline_list;
  u32 hdr_render_modes;
  RendererTargetLayout view_pass_layout;
  u32 view_pass_open;
  u32 current_render_mode, saved_render_mode;
  GpuRenderTarget current_color_target;
  u32 pass_may_split;
  u32 in_overlay, overlay_suspended, overlay_zones;
  u32 tile_coverage;
  GpuTexture post_color;
  RendererPipelineRun* current_run;

  // pools and GPU buffers
  RendererPoolPlan plan;
  RendererPoolArena pool_arenas[40];
  u32 pool_arena_count;
  OffsetAllocator instance_tables;
  OffsetAllocator transform_ranges;
  OffsetAllocator batch_ranges;
  OffsetAllocator palette_cpu, palette_gpu;
  OffsetAllocator material_ranges;
  GpuStagedBuffer material_buffer;
  GpuStagedBuffer draw_data;
  GpuStreamBuffer transforms;
  GpuStreamBuffer instance_indices;
  GpuStreamBuffer shadow_indices;
  GpuStreamBuffer bone_palette;
  GpuBuffer view_identity;
  GpuBuffer vertex_buffer, index_buffer;
  u64 vertex_capacity, index_capacity;
  u8* batch_slots;
  u64* draw_slot_bitmap;
  f64* model_instance_marks;
  u8* slot_arrays[4];
  u8* instance_materials[3];
  u64* dedup_table;
  u64 dedup_mask;
  u16* bucket_hash;
  u64 bucket_hash_mask;
  u64* template_hash;
  u64* texture_map;
  u64 texture_map_mask;
  u64* model_asset_records;  // per model slot {asset, model}, MO zeroed 16-byte records in their pool
  void* lane_scratch;
  u32 lane_count;
  u32 shadows_enabled;
  i32 shadow_pass_index;
  u32 shadow_view_count;
  void* blendshape_system;

  // built-in pipelines and neutral targets
  GpuPipeline blit_pipeline;
  u32 blit_view_count;  // views the blit pipeline draws (0: single-view)
  GpuRenderTarget default_depth;
  GpuRenderTarget default_views;
  u64 default_material;
  u64 default_skinned_material, default_blendshape_material;  // standard_skinned, standard_blendshape_gbuffer
  RendererMaterialTables materials;

  // scene parameters, lights and exposure
  SceneParams scene;
  SceneViewRecord scene_views[RENDERER_MAX_VIEWS];
  GpuUniformRange scene_binding;
  v3 light_colors[4];  // linear
  f32 light_intensities[4];  // raw
  i32 shadow_light;
  f32 ambient_intensity;  // raw
  f32 ev100;
  RendererMainLightFn main_light_fn;
  void* main_light_user;
  u32 main_light_feature_slot;
  RendererUniformBlock* uniform_blocks;
  u32 uniform_block_count, uniform_block_capacity, uniform_block_max;
  u32 lighting_hashes[RENDERER_QX_LIGHTING_MEMBERS];
  u8 lighting_cpu[RENDERER_QX_LIGHTING_SIZE];
  u32 lighting_dirty;
  GpuUniformRange lighting_binding;
  GpuTexture neutral_2d[4], neutral_array[5], neutral_3d[5], neutral_cube[5];
  u32* neutral_storage_names;
  u32 neutral_storage_count;
  GpuBuffer neutral_storage;

  // shadow provider and size services
  RendererShadowProviderDesc shadow_provider;
  u32 shadow_provider_feature;
  u32 caster_format, caster_views, caster_sized;
  RendererShadowViews shadow_views;
  u32 quality_applying;
  u32 history_invalid;
  f32 last_output_size;

  // forward3d: the MSAA answers of the main pipeline (first word 0, pre-pass, depth-primed lit,
  // tile resolve), the passes begun this frame and the transparent drawing switch
  u32 msaa_state[4];
  u32 pending_msaa_state[4];
  u32 passes_begun;
  u32 transparent_off;
  u32 transparent_writes_depth;  // -1 unknown: 0xFFFFFFFF until draw buckets say
  u32 view_mode;
  u32 motion_drawn;
  u64 scene_depth_resolved;  // frame_counter + 1 of the frame whose scene depth was resolved

  // pipeline cache
  RendererPipelineEntry* pipeline_entries;
  u32 pipeline_entry_count, pipeline_entry_capacity, pipeline_entry_cap;
  Allocator* pipeline_entry_allocator;  // the entry list's own pool (null: the shared arena)
  RendererPipelineVariant* view_fallbacks;  // the view fallback depth pipelines per layout key
  u32 view_fallback_count, view_fallback_capacity;

  AssetSystem* assets;
  // content made from assets: the texture table (made on first use)
  struct RendererContentState* content;

  // geometry: the pool of the shared vertex and index buffers, and the submesh table
  struct GeometryPool* geometry;
  HandleArray<RendererSubmesh> submeshes;

  // frame driver, final output chain, transient targets and dynamic quality
  struct RendererFrameState* frame;
  struct RendererFinalState* final_chain;
  struct RendererQualityState* quality;
  struct RendererTransientState* transient;
  // submesh and model instances, models and LOD rows (made on first use)
  struct RendererInstanceTables* instance_state;
  // prepare stage and draw buckets (made on first use)
  struct RendererPrepareState* prepare_state;
  // phase draws, view passes and the sample-count switch (made on first use)
  struct RendererPhaseState* phase_state;
};

// ---------------------------------------------------------------------------------------------
// Start-up and state

// Makes the one renderer (main thread, once). Never returns null: a missing device or an
// impossible capacity stops the program.
RendererState* renderer_init(const RendererInitDesc* desc);
void renderer_compute_render_size(RendererState* r);
void renderer_request_resize(RendererState* r);
int renderer_gbuffer_enabled(RendererState* r);
void renderer_check_upload_context(RendererState* r, const char* caller);
u8 renderer_view_texture_kind(RendererState* r);
u32 renderer_view_texture_index(RendererState* r, GpuTexture texture);
void renderer_update_lod_bias(RendererState* r);
// Sets the description's view count for a multi-view pass (the rule of mono _SceneParams blocks).
void pipeline_set_view_count(GpuPipelineDesc* desc, u32 view_count);
// The linear value of an sRGB component.
f32 renderer_srgb_to_linear(f32 c);
// Links the asset system's unload hooks (once; another system stops the program).
void renderer_register_asset_unloaders(RendererState* r, AssetSystem* assets);
// The built-in blit program (SPIR-V words).
const u32* builtin_blit_simple_vs(u32* out_bytes);
const u32* builtin_blit_simple_fs(u32* out_bytes);

// ---------------------------------------------------------------------------------------------
// Feature registry

u32 renderer_add_feature_and_sync(RendererState* r, const RendererFeatureDesc* desc);
u32 renderer_add_feature(RendererState* r, const RendererFeatureDesc* desc);
void renderer_remove_feature(RendererState* r, u32 handle);
u32 renderer_find_feature(RendererState* r, const char* name);
void* renderer_feature_user_data(RendererState* r, u32 handle);
u32 renderer_find_lighting_slot_provider(RendererState* r, u32 slot);
void renderer_feature_publish(RendererState* r, u32 handle, const char* output, GpuTexture texture);
void renderer_feature_publish_buffer(RendererState* r, u32 handle, const char* name, u64 buffer);
void renderer_feature_publish_buffer_entry(RendererState* r, u32 handle, const char* name, u64 buffer);
u64 renderer_find_published_buffer(RendererState* r, u32 name_hash);
void renderer_feature_require(RendererState* r, u32 handle, const GpuPipeline* pipelines, u32 count,
                              const GpuComputePipeline* compute, u32 compute_count);
void renderer_feature_activate(RendererState* r);
void renderer_flush_quality_changes(RendererState* r);
void renderer_rebuild_phase_lists(RendererState* r);
// Feature record of a live handle, else null.
RendererFeatureRecord* renderer_feature_get(RendererState* r, u32 handle);
u32 renderer_fnv1a32(const char* s);

// ---------------------------------------------------------------------------------------------
// Render-pass graph

RendererPipeline* renderer_register_pipeline(RendererState* r, const RendererPipelineDesc* desc);
void rp_pass_begin(RendererState* r, RendererPipelineRun* run, u32 pass, const GpuPassDesc* desc);
void rp_pass_begin_default(RendererState* r, RendererPipelineRun* run, u32 pass);
GpuPassDesc rp_pass_gpu_desc(RendererState* r, RendererPipelineRun* run, u32 pass);
void rp_draw_phase(RendererState* r, RendererPipelineRun* run, u32 phase);
void rp_pass_end(RendererState* r, RendererPipelineRun* run);
void rp_record_phase_features(RendererState* r, u32 phase, const RendererRecordContext* ctx);
// Fills the pipeline's plan for the skip mask and keep flag (reused while both are unchanged).
void rp_plan_passes(RendererPipeline* pipeline, u32 skip_mask, u32 keep_contents);
int renderer_acquire_output(RendererState* r, RendererPipelineRun* run);
RendererTargetLayout renderer_pass_target_layout(RendererState* r, RendererPipeline* pipeline, u32 pass,
                                                 GpuRenderTarget output, const GpuRenderTarget* run_targets);
RendererTargetLayout renderer_phase_target_layout(RendererState* r, u32 phase);
u64 renderer_target_layout_key(const RendererTargetLayout* layout, u32 tag);
void pipeline_desc_set_targets(RendererState* r, const RendererTargetLayout* layout, GpuPipelineDesc* desc);
// 1 when every wanted target exists in its shape; 0 when an in-place sample change failed.
u32 renderer_rebuild_pipeline_targets(RendererState* r, RendererPipeline* pipeline, u32* out_changed);
void renderer_resize_pipelines(RendererState* r);
u32 renderer_extra_hdr_modes(RendererState* r);
// Fills a run for one frame of a registered pipeline (targets, skip mask, clear colour).
void renderer_run_init(RendererState* r, RendererPipeline* pipeline, RendererPipelineRun* run,
                       const RendererBeginFrameDesc* frame);


// ---------------------------------------------------------------------------------------------
// Dynamic quality: a fixed level, or a controller that measures the GPU time of every frame and
// keeps its median inside the per-frame budget.

static constexpr u32 QUALITY_MAX_SAMPLES = 600;

struct QualityController {
  i32 level;    // 4 = unset
  i32 ceiling;  // 4 = none
  i32 state;    // 0 calibrate, 1 probation, 2 watch
  f32 budget_ms;
  f32 ratio[4];
  f64 phase_start_ms;
  u32 frames;
  u32 skip;
  f64 disturbed_ms;
  i32 active;
  i32 display_w, display_h;
  f32 dispatch_avg;  // -1: none yet
  u32 no_timer_frames;
  i32 no_timer_mode;
  f32 samples[QUALITY_MAX_SAMPLES];
  f32 cpu_samples[QUALITY_MAX_SAMPLES];
  f32 scratch[QUALITY_MAX_SAMPLES];
  u32 sample_count;
  f64 window_start_ms;
  f32 baseline_ms;
  i32 stepped_from;
  f32 down_median_ms;
  i32 recheck_pending;
  f64 recheck_at_ms;
  u32 over_count;
  f32 median_ms;
  const char* reason;
};

struct QualitySample {
  f64 now_ms;
  f32 frame_ms, cpu_ms, gpu_ms;
  i32 active, window_ok, drew, pipelines_ok, compiling;
  u64 uploaded;
  u32 dispatches;
  i32 busy;
  i32 display_w, display_h;
};

struct RendererQualityStatus {
  i32 fixed, level, ceiling;
  f32 median_ms, budget_ms;
  const char* reason;
};

// What the hardware start reads of the adapter and the display.
struct QualityHardware {
  u32 adapter_kind;  // GpuAdapterKind
  u64 memory;        // bytes, 0 unknown
  u32 tier;          // 0..4 (0 unknown)
  u32 display_w, display_h;
};

struct RendererQualityState {
  i32 upscaler_preset;
  u32 fixed;
  u32 changing;
  u32 dynamic_active;
  u32 follow_app;
  u64 start_ns, last_update_ns;
  u32 updates;  // controller updates run (one per frame)
  QualityController* controller;
  // Test and host overrides of the frame's facts (0 / null: the engine's own).
  const QualitySample* sample_override;
  const QualityHardware* hardware_override;
};

// The controller's step on one frame sample: 0 nothing, 1 a decision, 2 stepped down, 3 up.
void quality_controller_reset(QualityController* c, f32 budget_ms);
i32 quality_controller_step(QualityController* c, const QualitySample* s);
// The frame sample the controller measures (CPU time from the engine's frame statistics; drawn
// when the frame had a camera and the prepare stage counted items).
void renderer_quality_frame_sample(RendererState* r, const RendererBeginFrameDesc* frame, QualitySample* s, f64 now, f32 frame_ms);
// The rate the budget follows: the application's cap, lowered to a known display refresh; 60
// without a cap.
f32 renderer_quality_app_rate(f32 cap, f32 refresh);
// The hardware start level of an adapter and display.
i32 quality_hardware_level(const QualityHardware* hw);
const char* renderer_quality_name(i32 level);
void renderer_quality_start(RendererState* r, const RendererInitDesc* desc);
void renderer_quality_update(RendererState* r, const RendererBeginFrameDesc* frame);
void renderer_set_quality(RendererState* r, i32 level, i32 upscaler_preset);
i32 renderer_quality_level(RendererState* r);
void renderer_set_quality_mode(RendererState* r, u32 mode);
i32 renderer_set_quality_target_fps(RendererState* r, f32 fps);
void renderer_set_quality_preset(RendererState* r, i32 index);
void renderer_quality_apply_app_level(RendererState* r, i32 level, i32 upscaler_preset);
RendererQualityStatus* renderer_quality_status(RendererQualityStatus* out, RendererState* r);
i32 renderer_pipelines_ready(RendererState* r);

// ---------------------------------------------------------------------------------------------
// Frame driver: renderer_draw_frame runs on every lane of the frame's lane group; lane 0 does the
// frame's bookkeeping, all lanes drain the queued uploads, prepare and then the draw step records.

struct RendererPrepareInfo {
  const Camera* camera;
  u32 width, height;  // logical output size
  f32 time;
};

struct RendererPrepareStats {
  u64 models_ns, instances_ns, merge_ns, total_ns;
  u32 submesh_instances, visible_indices, transparent_draws, shadow_indices, draw_buckets, shadow_buckets;
  u64 dynamic_shadow_triangles, cached_shadow_triangles;
};

// One KTX file waiting for the drain; `out_texture` (or null) receives the texture when begun.
struct RendererTextureQueueItem {
  const void* data;
  u32 size;
  GpuTexture* out_texture;
  u64 asset;  // the texture asset it was queued for, 0 for none (the flush enters it in the texture table)
};

// The geometry items packed by every lane in the drain: the packer runs once per item.
typedef void (*RendererGeometryPackFn)(RendererState* r, const GeometryBlobQueueEntry* item, void* user);

struct RendererFrameState {
  Camera camera;
  u8 parity[128];  // per lane
  u32 upload_pending[2];
  u64 bytes_begun;
  u32 uploads_begun;
  u32 upload_runs;  // frames whose drain ran the upload barriers
  v4 frusta[8][6];
  u32 drawn_views;
  RendererPrepareStats stats;
  u64 stamps[4];
  // the texture queue (lane 0 keeps its order) and the begun uploads of this drain
  RendererTextureQueueItem* texture_queue;
  u32 texture_count, texture_capacity;
  GpuTextureUpload** begun;
  u32 begun_capacity;
  u32 copy_counter;
  // the geometry queue
  GeometryBlobQueueEntry* geometry_queue;
  u32 geometry_count, geometry_capacity;
  u32 geometry_claim;
  RendererGeometryPackFn pack;
  void* pack_user;
  // temporal history
  mat4 prev_view_proj[RENDERER_MAX_VIEWS];
  u32 history_valid;
  f32 prev_time;
  u32 has_prev_time;
  u32 motion_needed_last;
  u32 motion_reset;
  // the draw step's recording window
  u32 in_draw;
  u32 paused;
  GpuTexture debug_view;
  RendererAcquireMotionFn acquire_motion;
  void* acquire_motion_user;
  GpuRenderTarget motion_target;
  u32 motion_error_logged;
  u32 prepare_runs, draw_runs, quality_runs;
  u32 window_w, window_h;
  f32 window_scale;
};

void renderer_frame_init(RendererState* r);
void renderer_draw_frame(RendererState* r, const RendererBeginFrameDesc* desc);
u8 renderer_view_mask(RendererState* r);
void renderer_frame_scale_params(RendererState* r, f32* a, f32* b, f32* c);
void renderer_prepare(RendererState* r, const RendererBeginFrameDesc* desc);
void renderer_view_temporal_constants(RendererState* r, const Camera* camera, const mat4* jittered, mat4* prev, QxProjectionOverride* out);
void renderer_update_light_constants(RendererState* r, const Camera* camera);
void renderer_draw_step(RendererState* r, const RendererBeginFrameDesc* desc);
// 1 while the draw step's recording window is open (the "outside draw_frame" setters refuse).
u32 renderer_in_draw_window(RendererState* r);
// The texture queue (main thread): a KTX file begun by the next drain that has room for it.
void renderer_queue_texture_upload(RendererState* r, const void* ktx, u32 length, GpuTexture* out_texture);
// The geometry queue and its packer (the geometry pool's blob queue).
void renderer_queue_geometry(RendererState* r, const GeometryBlobQueueEntry* item);
void renderer_set_geometry_packer(RendererState* r, RendererGeometryPackFn fn, void* user);
// Copies the begun uploads' data into staging (every lane; items claimed through a counter).
void renderer_texture_upload_worker(RendererState* r);
// Records the copies of the begun uploads and removes them from the queue (lane 0).
void renderer_flush_texture_uploads(RendererState* r);

// ---------------------------------------------------------------------------------------------
// Motion vectors, transient targets and the overlay pause

struct RendererTransientRequest {
  u32 width, height, format, views, samples, flags;
  const char* name;
};

struct RendererTransientEntry {
  u32 width, height, format, views, samples, flags;
  char name[48];
  GpuRenderTarget target;
  u64 last_use;
  u32 in_use;
};

struct RendererTransientState {
  RendererTransientEntry* entries;
  u32 count, capacity;
  GpuRenderTarget opaque_depth_copy;  // "renderer: opaque depth copy", made once
  u32 opaque_depth_filled;            // the copy is this frame's scene depth
  u32 opaque_depth_copies;
  u32 motion_draws;                   // motion draw list entries drawn
  GpuPipeline motion_vectors;         // the built-in motion program (made on the first acquire)
  u32 motion_fallback_draws;          // entries drawn with it
};

// The opaque depth copy: once a frame after the merge, whether pass 9 copies the opaque depth (and
// the copy made or resized at the render size); the pass's copy; the depth later passes sample.
void renderer_prepare_opaque_depth_copy(RendererState* r);
u32 renderer_opaque_depth_copy_filled(RendererState* r);
void renderer_copy_opaque_depth(RendererState* r, RendererPipelineRun* run);
GpuTexture renderer_scene_depth_target(RendererState* r);

// A material's `motion_pipeline_index`: its own motion pipeline, or one of these (no pipeline of
// its own): the built-in motion program draws it, or the motion pass skips it.
enum : u32 { RENDERER_MOTION_GENERIC = 0xFFFFFFFFu, RENDERER_MOTION_SKIP = 0xFFFFFFFEu };
u32 renderer_motion_pass_enabled(RendererState* r);
GpuRenderTarget renderer_acquire_motion_target(RendererState* r);
void renderer_motion_draw(RendererState* r);
GpuRenderTarget renderer_transient_target(RendererState* r, const RendererTransientRequest* request);
// Draw step: every pooled target becomes free; those unused for 121 frames are destroyed.
void renderer_transient_upkeep(RendererState* r);
void renderer_set_debug_view(RendererState* r, GpuTexture texture);
// Asks for (or stops asking for) the frame's scene-colour copy; outside draw_frame only. 1.
i32 renderer_set_scene_color_copy(RendererState* r, i32 enable);
i32 renderer_overlay_suspend(RendererState* r, GpuRenderTarget* out_target);
void renderer_overlay_resume(RendererState* r);

// ---------------------------------------------------------------------------------------------
// Final output chain: grade table, tone mapping, display grade, vignette and screen effects,
// sharpening and spatial upscaling, drawn by the built-in feature qx_final in the OVERLAY phase.

enum TonemapMode : u32 {
  TONEMAP_NONE = 0, TONEMAP_LINEAR = 1, TONEMAP_REINHARD = 2, TONEMAP_CINEON = 3, TONEMAP_ACES = 4,
  TONEMAP_AGX = 5, TONEMAP_NEUTRAL = 6, TONEMAP_GT = 7, TONEMAP_ACES_FITTED = 8,
};
enum VignetteMode : u32 { VIGNETTE_PRE_TONEMAP = 0, VIGNETTE_POST_TONEMAP = 1 };
enum RendererSpatialUpscaler : u32 { RENDERER_UPSCALER_NONE = 0, RENDERER_UPSCALER_BILINEAR = 1, RENDERER_UPSCALER_GSR1 = 2 };

struct PostProcessingParams {
  f32 exposure;
  f32 contrast, brightness, saturation;
  f32 gamma;
  u32 tonemap_mode;  // TonemapMode
  f32 post_exposure;
  f32 hue_shift;
  v3 color_filter;
  f32 white_balance_temperature, white_balance_tint;
  v3 vignette_color;
  f32 vignette_center[2];
  f32 vignette_intensity, vignette_smoothness;
  u32 vignette_rounded;
  f32 bloom_intensity, bloom_threshold;
  f32 bloom_scatter;
  f32 bloom_clamp;
  v3 bloom_tint;
  v3 split_shadows, split_highlights;
  f32 split_balance;
  v3 mixer_red, mixer_green, mixer_blue;
  f32 display_saturation;
  v3 display_shadow_tint;
  f32 display_shadow_range;
  v3 display_highlight_tint;
  f32 display_highlight_start;
  f32 display_s_curve;
  v3 display_gain, display_lift, display_midtone_tint;
  u32 vignette_mode;  // VignetteMode
  f32 vignette_inner, vignette_outer;
  f32 chromatic_aberration;
  GpuTexture canvas_texture;
  f32 canvas_strength;
  f32 canvas_tile_px;
  v3 edge_tint_color;
  f32 edge_tint_amount;
  f32 edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer;
  f32 desaturate;
  v3 desaturate_tint;
  f32 flash;
  v3 flash_color;
  f32 fade;
  f32 grain, dither, speed_blur;
  v3 edge_tint2_color;
  f32 edge_tint2_amount;
  f32 edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner, edge_tint2_outer;
  u32 debug_nan;
  u32 dof_mode;
  f32 dof_focus_distance;
  f32 dof_focal_length;
  f32 dof_aperture;
  u32 dof_blade_count;
  f32 dof_blade_curvature;
  f32 dof_blade_rotation, dof_max_coc_pixels;
  f32 dof_range_start, dof_range_end;
  f32 dof_range_max_radius;
  u32 dof_quality;
  u32 dof_debug_view;
};

static constexpr u32 RENDERER_FINAL_PARAMS_SIZE = 240;
static constexpr u32 RENDERER_GRADE_PARAMS_SIZE = 224;

// The frame's facts the final parameter block reads besides the parameters.
struct RendererFinalFrame {
  u32 color_idx, grade_lut_idx, depth_idx, velocity_idx, material_offset;
  i32 sharpen_mode;
  f32 sharpen;
  i32 passthrough;
  f32 output_w, output_h;
  f32 window_w, window_h;
  u32 canvas_idx;  // the resolved canvas texture's index; 0xFFFFFFFF when it is gone
  u32 neutral_idx;
  f32 time;
  u32 tile_samples;  // TILE output's sample count, else 0
};

struct RendererFinalState {
  PostProcessingParams params;
  u32 direct_warned;
  u32 fx_pipelines[8][3];  // cell pipeline indices into `pipelines`, 0xFFFFFFFF none
  GpuPipeline split_pipelines[4];  // by the source and display bits of the effect mask
  u32 upscaler;            // RendererSpatialUpscaler
  u64 current_material, default_material, effects_material, coverage_material;
  u8 last_grade[RENDERER_GRADE_PARAMS_SIZE];
  u32 grade_valid;
  u32 grade_bakes;
  GpuTexture grade_lut;
  GpuComputePipeline grade_pipeline;
  GpuPipeline pipelines[24];
  u32 pipeline_count;
  const char* pipeline_programs[24];
  GpuPipeline rcas_pipeline, upscale_pipeline;
  u32 feature;
  f32 sharpen;
  i32 sharpen_mode;
  GpuTexture post_color_override;
  GpuTexture split_result;
  u32 rcas_runs, split_runs;
  const char* last_program;  // the program the last final draw used
  GpuPipeline default_pipeline;
  u64 default_layout_key;
  u64 pipeline_keys[24];
  u32 final_pipelines_made, final_draws;
  u8 last_final[RENDERER_FINAL_PARAMS_SIZE];
  GpuTexture color_input;            // the frame's colour input once the final's inputs are taken
  GpuPipeline upscale_pipelines[2];  // bilinear and GSR1, each for the last output layout
  u64 upscale_keys[2];
  u32 upscale_draws;
  u8 last_upscale[48];               // the last _FSUniforms block of the upscale pass
  struct RendererFinalForms* forms;  // the TILE and multi-view forms' pipelines (made on first use)
  // A custom final's multi-view form: its program with the full-screen quad vertex stage, made for
  // one pipeline entry and output-pass layout.
  GpuPipeline custom_multiview;
  u64 custom_multiview_key;
  u32 custom_multiview_entry;
};

// The reflected ranges: NaN takes the minimum (the maximum when only that exists).
void post_processing_clamp(PostProcessingParams* p);
void post_processing_neutral(PostProcessingParams* p);
u32 post_processing_fx_mask(const PostProcessingParams* p);
const char* post_processing_first_effect(const PostProcessingParams* p);
// The 240 bytes of _FinalParams and the 224 bytes of the grade table's _Params.
void renderer_final_params_pack(const PostProcessingParams* p, const RendererFinalFrame* f, u8 out[RENDERER_FINAL_PARAMS_SIZE]);
void renderer_grade_params_pack(const PostProcessingParams* p, u8 out[RENDERER_GRADE_PARAMS_SIZE]);
// White balance as CAT02 LMS coefficients.
void renderer_white_balance_coefficients(f32 temperature, f32 tint, f32 out[3]);
// The program of the effects table cell (mask 1..7, sharpen mode 0..2).
const char* renderer_final_fx_program(u32 mask, u32 sharpen_mode);
i32 renderer_set_post_processing(RendererState* r, const PostProcessingParams* params);
const PostProcessingParams* renderer_get_post_processing(RendererState* r);
void renderer_set_final_sharpen(RendererState* r, f32 amount, i32 mode);
void renderer_set_post_color(RendererState* r, GpuTexture texture);
i32 renderer_set_spatial_upscaler(RendererState* r, u32 upscaler);
void renderer_final_init(RendererState* r, const RendererInitDesc* desc);
void renderer_final_output_size(RendererState* r, f32* w, f32* h);
u32 renderer_final_pipelines_ready(RendererState* r);
// Re-bakes the grade table when its parameter block changed (inside a frame, outside a pass); 1 when baked.
u32 renderer_final_update_grade(RendererState* r);
// The draw step's start of the final chain: the frame's inputs cleared, the grade table brought up to date.
void renderer_final_begin_frame(RendererState* r);
// Fills and uploads the frame's _FinalParams for a final over `color`; `split`: the split final at
// the input's size (no sharpening, no pass-through). 0 when the uniform space ran out.
u32 renderer_final_params_upload(RendererState* r, GpuTexture color, u32 split, u32 material_offset, GpuUniformRange* out);
// Draws the final with a pipeline over a colour input (`display`: the canvas bound too). 0 when
// nothing was drawn.
u32 renderer_final_draw(RendererState* r, GpuPipeline p, GpuTexture color, u32 display, u32 split);
// A custom final material (0: the default final); 0 when refused. Legal outside draw_frame.
u32 renderer_set_final_material(RendererState* r, u64 material);
// The current custom final over `color` into the open output pass; 0 while its pipeline compiles
// (or when the material is gone), so the built-in final stands in.
u32 renderer_final_draw_material(RendererState* r, GpuTexture color);
// The qx_final feature's OVERLAY record callback: the output chain's last draw into the output.
void renderer_final_record(RendererState* r, const RendererRecordContext* ctx, void* user);
// The RCAS pre-pass, split and upscale pipelines (start-up, after the effects table).
void renderer_final_passes_init(RendererState* r);
// The frame's final inputs, once the output is acquired and before the output pass opens: the
// colour input, the RCAS pre-pass and the split final when their conditions hold.
void renderer_final_begin(RendererState* r);
// The spatial upscaler over the split result into the open output pass; 0 when its pipeline is
// not ready.
u32 renderer_draw_spatial_upscale(RendererState* r);

// ---------------------------------------------------------------------------------------------
// Geometry: mesh descriptions and splitting, vertex packing, cooked submesh decoding, the
// geometry pool, submesh upload and blendshapes

struct v2 {
  f32 x, y;
};

// One submesh's CPU geometry; the arrays are borrowed. Optional arrays are null when absent.
struct SubMeshDesc {
  u32 vertex_count;
  u32 index_count;
  u32 index_format;  // GpuIndexFormat
  const void* indices;
  const v3* positions;
  const v3* normals;
  const v4* tangents;
  const v2* uvs;
  const v2* uvs1;
  const v4* colors;
  u32 colors_f16;
  const u32* aux;
  const v3* outline_normals;
  const u16* joint_indices;  // four per vertex
  const v4* joint_weights;
  aabb bounds;               // all zero: computed at upload
  const MaterialDesc* material;
};

struct MeshDesc {
  SubMeshDesc* submeshes;
  u32 submesh_count;
};

struct ModelDesc {
  MeshDesc* meshes;
  u32 mesh_count;
  u32 has_skeleton;
};

// The vertex packer's input.
struct MeshPackVerticesDesc {
  u32 vertex_count;
  const v3* positions;
  const v3* normals;
  const v4* tangents;        // null packs (1, 0, 0, 1)
  const v2* uvs;             // null packs (0, 0)
  const v2* uvs1;
  const v4* colors;
  u32 colors_f16;
  const u32* aux;
  const v3* outline_normals;
  const u16* joint_indices;
  const v4* joint_weights;   // required with joint_indices
  u32 joint_index_bits;      // 16: 16-bit joints; else 8-bit
  f32 pos_min[3];
  f32 pos_extent[3];         // never zero
  f32 uv_min[2];
  f32 uv_extent[2];          // never zero
};

// Packed vertices of one submesh and the layout they were packed in.
struct MeshPackedVertices {
  u32* vertices;       // vertex_count x vertex_stride words
  const u16* indices;
  u32 vertex_count;
  u32 index_count;
  u32 vertex_stride;
  u32 joint_index_bits;
  u32 has_uv1, has_colors, colors_f16, has_aux, has_outline_normals;
  aabb bounds;
  f32 uv_min[2];
  f32 uv_extent[2];
};

// The corner table of a triangle list (corner c lies in triangle c / 3).
struct MeshCornerTable {
  const u16* indices;
  u32 index_count, vertex_count;
  i32* opposite;     // per corner: the corner across the opposite edge, -1 none
  i32* last_corner;  // per vertex: the highest corner using it, -1 none
};

struct GeometryReversedItem {
  u32 first_index;       // the forward range's first index (the key)
  u32 copy_first_index;
  u32 copy_index_count;
  u32 copy_token;
};

// The open-addressing map from a forward range's first index to its reversed copy: buckets hold
// the key's hash (low 32 bits) and the item index (high 32 bits; all ones = empty).
struct GeometryReversedMap {
  u64* buckets;
  u32 mask;
  GeometryReversedItem* items;
  u32 item_count, item_capacity, item_size;
  u32 (*hash)(const void* key);
  u32 (*equal)(const void* a, const void* b);
};

struct GeometryPool {
  Allocator* allocator;
  GpuStagedBuffer vertices;  // u32 words
  GpuStagedBuffer indices;   // u16 indices
  Arena* vertex_arena;
  Arena* index_arena;
  Allocator vertex_alloc, index_alloc;
  Arena* queue_arena;
  GeometryBlobQueueEntry* queue;
  u32 queue_count, queue_capacity;
  u32 drain_claim;  // 0 while no drain runs
  Arena* retire_arena;
  GeometryRetireEntry* retire;
  u32 retire_count, retire_capacity;
  Arena* map_arena;
  GeometryReversedMap reversed;
  Arena* scratch_arena;  // scratch for callers off the lanes (main thread)
};

static constexpr u32 MESH_MAX_PART_VERTICES = 0xFFFF;
static constexpr u32 GEOMETRY_RETIRE_FRAMES = 3;

// Mesh descriptions and splitting.
MeshDesc mesh_desc_split(const SubMeshDesc* desc, Allocator* allocator);
SubMeshDesc mesh_desc_split_part(const SubMeshDesc* desc, const u32* local_to_input, u32 vertex_count, const u16* indices,
                                 u32 index_count, Allocator* allocator);

// Vertex packing (pure functions; any lane).
u32 mesh_pack_stride(const MeshPackVerticesDesc* desc);
void mesh_pack_vertex_words(u32* words, const MeshPackVerticesDesc* desc);
u32 mesh_pack_weights(f32 w0, f32 w1, f32 w2, f32 w3);
u16 mesh_pack_half(f32 value);
// The description's indices must already be 16-bit; they are passed through by pointer.
MeshPackedVertices mesh_pack_submesh_desc(const SubMeshDesc* desc, Allocator* allocator);
// Decodes and packs a cooked submesh into words (sized by the caller from the blob), or into a
// new allocation when words is null.
MeshPackedVertices mesh_pack_vertices(const SubMeshBlobAsset* blob, u32* words, Allocator* allocator);

// A cooked submesh's fields: words = index_format, index_count, vertex_count, flags; floats =
// aabb_min, aabb_max, uv_min, uv_extent; streams (when given) = the index and vertex byte arrays
// with their lengths (null, 0 for an empty or mismatched array); name (when given).
void mesh_blob_read_submesh(const SubMeshBlobAsset* blob, u32* words, f32* floats, const u8** streams, u32* lengths,
                            const char** name);

// Cooked submesh decoding (any lane; arrays and scratch from the allocator).
SubMeshDesc submesh_blob_decode(const SubMeshBlobAsset* blob, Allocator* allocator);
// Decodes index_count / 3 whole triangles; returns the end of what was read.
const u8* mesh_index_buffer_decode(const u8* stream, u64 length, u32 index_count, u16* out);
u32 mesh_index_decode_varint(const u8** cursor, u32 last);
bool mesh_corner_table_build(MeshCornerTable* table, const u16* indices, u32 index_count, u32 vertex_count,
                             Allocator* allocator);
u32 mesh_traversal_order(const MeshCornerTable* table, u32 vertex_count, u32* order_of_vertex, i32* corner_of_order,
                         Allocator* allocator);
bool mesh_attr_decode_parallelogram(const i16* residuals, u32 order_count, u32 components, u32 bits,
                                    const MeshCornerTable* table, const u32* order_of_vertex, const i32* corner_of_order,
                                    u32* out_values);
const f32* mesh_dequant_table(u32 bits, Allocator* allocator);
void mesh_decode_joint_indices16(const u8* block, u64 length, u32 vertex_count, u32 per_vertex, u16* out,
                                 Allocator* allocator);

// The geometry pool. Adding, freeing and reversing run on the main thread outside the drain.
GeometryPool* geometry_pool_init(const GeometryPoolDesc* desc, Allocator* allocator);
void geometry_pool_destroy(GeometryPool* pool);
u64 geometry_pool_clamp_reserve(u64 requested, u64 default_bytes, const char* setting);
GeometryRange* geometry_range_from_blob(GeometryRange* out, const SubMeshBlobAsset* blob);
GeometryRange* geometry_pool_add_blob(GeometryRange* out, GeometryPool* pool, const SubMeshBlobAsset* blob, u32 deferred);
// Adds already packed vertices and 16-bit indices (the CPU upload path).
GeometryRange* geometry_pool_add_packed(GeometryRange* out, GeometryPool* pool, const MeshPackedVertices* packed);
void geometry_pool_free(GeometryPool* pool, const GeometryRange* range);
u32 geometry_pool_find_reversed(const GeometryPool* pool, u32 first_index);
u32 geometry_pool_reverse_indices(GeometryPool* pool, u32 first_index, u32 index_count);
// The frame's drain: called by every lane of the group at the same point; decodes the queued
// blobs into the buffers' CPU copies and empties the queue.
void geometry_pool_drain(GeometryPool* pool);
// The same on one thread (lane count 1), for callers outside the lanes.
void geometry_pool_drain_serial(GeometryPool* pool);
// Once a frame in the draw step (main thread): frees ranges retired three frames ago or more,
// then flushes both buffers.
void geometry_pool_retire(GeometryPool* pool, u64 frame);

// Submesh upload.
u64 renderer_upload_submesh(RendererState* r, const SubMeshDesc* desc);
// A description of any size split into parts of at most 65,535 vertices, each uploaded, grouped
// into a one-mesh model whose parts share the description's material (made once) or the default.
u64 renderer_upload_mesh(RendererState* r, const SubMeshDesc* desc);
RendererSubmesh* renderer_get_submesh(RendererState* r, u64 handle);
void renderer_destroy_submesh(RendererState* r, u64 handle);
// Creates the geometry pool and the submesh table (start-up).
void renderer_geometry_create(RendererState* r);

// Blendshapes: per-vertex tables of target deltas built once per mesh record, and per-instance
// weights in two halves (this frame's and the last). Main thread.
struct MeshBlobAsset;
struct BlendshapeTargetSubmesh;
struct RendererBlendshapeSystem;

static constexpr u32 BLENDSHAPE_SHADER_TARGETS_PER_VERTEX = 1024;

// One decoded target element: the vertices it moves and their deltas (3 floats each).
struct BlendshapeDecodedTarget {
  u32 affected_vertex_count;
  u16* vertex_indices;
  f32* deltas;
};

struct BlendshapeData {
  const MeshBlobAsset* blob;  // the cache key
  u32 submesh_count, target_count;
  u32* table_offsets;  // per submesh; all ones: no deltas
  u32 token;           // the data range's; all ones: none
};

struct BlendshapeInstance {
  u64 data;
  u32 weights_offset;  // first weight in a half (GPU-written ones include the region start)
  u32 target_count;
  u64 weights_allocation;  // OffsetAllocation; all ones: none
  u32 gpu_written;
};

// A mesh record's submeshes and targets (arrays resolved with the blob checks).
u32 mesh_blob_submesh_count(const MeshBlobAsset* mesh);
const SubMeshBlobAsset* mesh_blob_submesh(const MeshBlobAsset* mesh, u32 index);
u32 mesh_blob_target_count(const MeshBlobAsset* mesh);
// Element `index` of target `target` (null past the end), and the target's element count.
const BlendshapeTargetSubmesh* mesh_blob_target_element(const MeshBlobAsset* mesh, u32 target, u32 index, u32* out_count);
// words = submesh_index, affected_vertex_count; floats = delta_min, delta_extent; streams = the
// index and delta byte arrays.
void mesh_blob_read_target_element(const BlendshapeTargetSubmesh* element, u32* words, f32* floats, const u8** streams,
                                   u32* lengths);

u64 blendshapes_vtx(RendererBlendshapeSystem* system, const MeshBlobAsset* mesh, u32* out_table_offsets);
BlendshapeDecodedTarget* blendshapes_decode_target(BlendshapeDecodedTarget* out, const BlendshapeTargetSubmesh* element,
                                                   Allocator* allocator);
u64 blendshapes_instance_create(RendererBlendshapeSystem* system, u64 data, u32 gpu_written);
void blendshapes_instance_free(RendererBlendshapeSystem* system, u64 instance);
void blendshapes_set_weights(RendererBlendshapeSystem* system, u64 instance, const f32* weights, u32 count);
// The half written this frame (the frame counter's lowest bit).
void blendshapes_set_half(RendererBlendshapeSystem* system, u32 half);

// ---------------------------------------------------------------------------------------------
// Materials: creation from a description or a cooked shader, property setters with copy-on-write,
// sharing of equal data (deduplication one frame after the last change), pipeline variants and
// quality levels, the storage buffers of a draw, the draw templates and the instance lists.

struct MaterialRasterState {
  u8 cull_mode;  // GpuCullMode
  u32 depth_test, depth_write;
};

struct MaterialPipelineState {
  u32 found, depth_test, depth_write, is_transparent, depth_compare, cull_mode, status;
};

// Output of renderer_resolve_srv_buffers.
struct RendererSrvBuffers {
  GpuBuffer buffers[16];
  u32 count;
  u32 written;  // bit per slot written
};

// Shader reflection and descriptions. False (logged) when the variant is over the capacities of
// GpuPipelineDesc; the arrays are then cut at them.
bool shader_blob_read_reflection(const ShaderVariantBlobAsset* blob, const char* name, const MaterialRasterState* raster,
                                 GpuPipelineDesc* out);
// A variant blob from outside: header, then every array and name inside it with its element type.
bool shader_variant_blob_validate(const void* data, u64 size);
void material_desc_from_shader_blob(MaterialDesc* desc, const MaterialShaderBlobAsset* shader);
void material_from_desc(Material* out, const MaterialDesc* desc, GpuPipeline pipeline);

// Creation and lifetime
u64 renderer_create_material(RendererState* r, MaterialDesc* desc);
u64 renderer_create_material_from_shader(RendererState* r, const char* name, const ShaderVariantBlobAsset* variant,
                                         const MaterialShaderBlobAsset* shader, MaterialRasterState raster);
u64 renderer_clone_material(RendererState* r, u64 material);
void renderer_destroy_material(RendererState* r, u64 material);
// The handle's entry and its data (null when stale).
MaterialHandleRecord* renderer_material_entry(RendererState* r, u64 material);
RendererMaterial* renderer_material_data(RendererState* r, u64 material);
u64 renderer_default_material(RendererState* r);
// Copy-on-write: the handle's private data, queued for deduplication; null when stale.
RendererMaterial* renderer_material_data_for_write(RendererState* r, u64 material);
// Once per frame: entries left alone for a whole frame are shared with equal data or enter the map.
void renderer_commit_dirty_materials(RendererState* r);
void renderer_material_dedup(RendererState* r, MaterialHandleRecord* entry);
u32 renderer_material_content_hash(RendererState* r, const RendererMaterial* m);
bool renderer_material_data_equal(RendererState* r, const RendererMaterial* a, const RendererMaterial* b);
void renderer_material_map_insert(RendererState* r, u32 dense, RendererMaterial* m, u32 hash);
void renderer_material_map_remove(RendererState* r, u32 dense, RendererMaterial* m);
u64 renderer_material_data_clone(RendererState* r, u64 data);
void renderer_material_data_release(RendererState* r, u64 data);
void renderer_material_repoint_instances(RendererState* r, MaterialHandleRecord* entry);
void renderer_material_pending_remove(RendererState* r, MaterialHandleRecord* entry);
void renderer_material_asset_list_remove(RendererState* r, MaterialHandleRecord* entry);
// Bindings
u64 renderer_material_binding_hash(const RendererMaterial* m);
void renderer_material_map_texture_bindings(RendererState* r, RendererMaterial* m);
GpuTexture renderer_default_texture(RendererState* r, u8 kind, u8 code);
void renderer_material_bind_feature_textures(RendererState* r, RendererMaterial* m);
void renderer_rebind_texture_in_materials(RendererState* r, u32 name_hash, u8 kind, GpuTexture texture);
u32 material_texture_word(const RendererMaterial* m, u32 kind, GpuTexture texture);
void material_write_texture(RendererState* r, RendererMaterial* m, MaterialProperty* p, u32 element, GpuTexture texture,
                            u32 store);
void renderer_resolve_srv_buffers(RendererState* r, u32 entry, const RendererMaterial* m, RendererSrvBuffers* out);
// Setters (stale handles and unknown names change nothing).
bool material_find_property(RendererState* r, u64 material, const char* name, const RendererMaterial** out_data,
                            const MaterialProperty** out_property);
void material_set_float(RendererState* r, u64 material, const char* name, f32 value);
void material_set_uint(RendererState* r, u64 material, const char* name, u32 value);
void material_set_vec2(RendererState* r, u64 material, const char* name, f32 x, f32 y);
void material_set_vec3(RendererState* r, u64 material, const char* name, const f32* value);
void material_set_vec4(RendererState* r, u64 material, const char* name, const f32* value);
void material_set_color3(RendererState* r, u64 material, const char* name, ColorF32 value);
void material_set_color(RendererState* r, u64 material, const char* name, ColorF32 value);
void material_set_texture(RendererState* r, u64 material, const char* name, GpuTexture texture);
void material_set_sampler(RendererState* r, u64 material, u32 sampler);
void material_set_buffer(RendererState* r, u64 material, const char* block, GpuBuffer buffer);
// Variants and quality
void renderer_material_build_pipeline(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade);
void renderer_material_build_pipelines(RendererState* r, MaterialDesc* desc, u32* out_main, u32* out_fade);
u32 renderer_material_build_motion_pipeline(RendererState* r, const ShaderVariantBlobAsset* variant, const char* name,
                                            u64 variant_hash, MaterialRasterState raster, u32 depth_compare,
                                            MaterialDesc* desc);
u32 renderer_material_mode_variant(RendererState* r, u32 pipeline, u32 mode);
void renderer_set_mode_variant(RendererState* r, u32 base, u32 variant, u32 mode);
void renderer_apply_material_quality(RendererState* r);
MaterialPipelineState renderer_material_pipeline_state(RendererState* r, u64 material);
// Draw templates and the per-material instance lists
u32 draw_template_hash(const RendererDrawTemplate* t);
u16 renderer_acquire_draw_template(RendererState* r, u64 data, const RendererMaterial* m, u32 first_index, u32 index_count);
void renderer_release_draw_template(RendererState* r, u16 index);
void renderer_link_instance_material(RendererState* r, u64 material, u32 slot);
void renderer_material_unlink_instance(RendererState* r, u32 slot);

// ---------------------------------------------------------------------------------------------
// Submesh and model instances: creation with the 64-byte draw-data record, the setters, models
// and their LOD rows, levels of detail and bone palettes. Main thread, except where a call says
// it runs on lanes (the row switches and the per-instance setters on disjoint instances).

struct RendererModelInstanceDesc {
  u64 model;
  RendererTransform transform;
  u32 casts_shadow;
  u32 static_shadow;
  i16 sort_priority;
  u32 extra_bones;
  u64 bone_source;
  u32 gpu_animated;
  u8 view_mask;  // 0 is taken as 1
  f32 cull_coverage;
  u32 lod_ignores_quality;
};

// One entry of a wanted LOD list (20 bytes, packed): the model asset, the switch coverage and a
// model handle used instead of the asset (0: the model uploaded from it).
#pragma pack(push, 4)
struct RendererLodEntry {
  u64 asset;
  f32 switch_coverage;
  u64 model;
};
#pragma pack(pop)
static_assert(sizeof(RendererLodEntry) == 20, "LOD entry");

struct JointPose {
  f32 translation[3];
  f32 rotation[4];
  f32 scale;
};

// The side tables beside the instance records: the handle arrays, the instance tables' units, the
// projection-override bits, the uploaded-model table and the per-lane static-shadow box lists.
struct RendererInstanceTables {
  HandleArray<RendererSubmeshInstance> submesh_instances;
  HandleArray<RendererModel> models;
  HandleArray<RendererModelInstance> model_instances;
  u64* table_units;     // the instance tables' 8-byte units
  u64* override_bits;   // one bit per submesh instance slot
  u32 override_count;
  u64* uploaded;        // per asset slot: slot index | generation << 32, then the model handle
  u32 uploaded_count;
  Allocator* uploaded_allocator;  // the table's own pool (null: the shared arena); it doubles in place
  // palettes of lenders destroyed while borrowed: lender handle, range, gpu << 32 | borrowers
  u64* orphans;
  u32 orphan_count, orphan_capacity;
  Arena* shadow_boxes[128];  // per lane (the lane limit): f32[6] boxes queued off the first lane
};

RendererInstanceTables* renderer_instance_tables(RendererState* r);
// Hands the boxes queued on other lanes to the static-shadow hook (first lane, where lanes meet).
void renderer_drain_static_shadow_boxes(RendererState* r);
// Calls the static-shadow hook with a box (on the first lane; other lanes queue it).
void renderer_static_shadow_box(RendererState* r, const f32 box[6]);

// Submesh instances
u16 renderer_half_from_float(f32 v);
u32 submesh_vertex_layout_bits(const GeometryRange* g);
void renderer_pack_draw_data(RendererDrawData* out, const RendererSubmesh* submesh, const RendererMaterial* material,
                             u32 transform_offset, u32 palette_offset);
// The box of a local box under a transform (scale per axis, then rotation, then position).
void renderer_transform_box(const RendererTransform* t, const f32 local[6], f32 out[6]);
u64 instantiate(RendererState* r, const RendererSubmeshInstanceDesc* desc, const u64* shared_transform);
u64 renderer_instantiate_submesh(RendererState* r, const RendererSubmeshInstanceDesc* desc);
RendererSubmeshInstance* renderer_get_submesh_instance(RendererState* r, u64 handle);
void renderer_destroy_submesh_instance(RendererState* r, u64 handle);
u64 renderer_submesh_instance_get_material(RendererState* r, u64 handle);
void renderer_submesh_instance_set_material(RendererState* r, u64 handle, u64 material);
void renderer_submesh_instance_set_transform(RendererState* r, u64 handle, const RendererTransform* t);
void renderer_submesh_instance_set_visible(RendererState* r, u64 handle, u32 visible);
void renderer_submesh_instance_set_casts_shadow(RendererState* r, u64 handle, u32 value);
void renderer_submesh_instance_set_hidden_shadow(RendererState* r, u64 handle, u32 value);
void renderer_submesh_instance_set_static_shadow(RendererState* r, u64 handle, u32 value);
void renderer_submesh_instance_set_sort_priority(RendererState* r, u64 handle, i16 value);
void renderer_submesh_instance_set_projection_override(RendererState* r, u64 handle, u32 value);
u32 renderer_taau_enabled(RendererState* r);
u32 renderer_has_jitter_source(RendererState* r);
// The per-slot side arrays of an instance slot.
u64* renderer_instance_transform_alloc(RendererState* r, u32 slot);
RendererInstanceSlotInfo* renderer_instance_slot_info(RendererState* r, u32 slot);
const f32* renderer_instance_local_bounds(RendererState* r, u32 slot);

// Models and model instances
u64 create_model(RendererState* r, const u64* entries, u32 count, u32 extra);
RendererModel* renderer_get_model(RendererState* r, u64 model);
u32 model_morph_target_count(const RendererModel* m);
void* renderer_instance_tables_alloc(RendererState* r, u32 count, u32 size, u64* out_allocation);
RendererList<ModelInstanceLodMesh>* model_instance_build_lod_row(RendererList<ModelInstanceLodMesh>* out, RendererState* r,
                                                                 u64 model, u32 palette_offset, const RendererTransform* t,
                                                                 const u64* shared_transform, u32 lod_index, u32 visible,
                                                                 u32 casts_shadow, u32 static_shadow, u8 view_mask,
                                                                 i16 sort_priority, u32 gpu_weights, u64* out_table);
void model_instance_free_lod_row(RendererState* r, ModelInstanceLod* row);
u32 model_instance_lod_entry_matches(RendererState* r, const ModelInstanceLod* row, const RendererLodEntry* entry);
void model_instance_push_lod_transforms(RendererState* r, RendererModelInstance* mi, u32 row);
void model_instance_set_lod_row_flags(RendererState* r, RendererModelInstance* mi, u32 row, u8 flags);
void model_instance_set_lod_row_visible(RendererState* r, RendererModelInstance* mi, u32 row, u32 visible);
void model_instance_refresh_lod_flags(RendererState* r, RendererModelInstance* mi);
void renderer_report_gpu_morph_weights(RendererState* r, const char* name, const RendererModel* m);
u32 renderer_row_lacks_weights(RendererState* r, const RendererModel* m, const ModelInstanceLod* row);
u64 model_instantiate(RendererState* r, const RendererModelInstanceDesc* desc);
void renderer_destroy_model_instance(RendererState* r, u64 handle);
RendererModelInstance* renderer_get_model_instance(RendererState* r, u64 handle);
// The LOD evaluation stamp of a model instance's slot (null when stale).
f64* renderer_model_instance_stamp(RendererState* r, u64 handle);
u64 renderer_find_uploaded_model(RendererState* r, u64 asset);
// Records the model uploaded from a model asset (the model upload's table).
void renderer_set_uploaded_model(RendererState* r, u64 asset, u64 model);
void renderer_model_instance_set_transform(RendererState* r, u64 handle, const RendererTransform* t);
void renderer_model_instance_set_slot_transforms(RendererState* r, u64 handle, u32 slot, const RendererTransform* t);
void renderer_model_instance_set_visible(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_casts_shadow(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_hidden_shadow(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_static_shadow(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_sort_priority(RendererState* r, u64 handle, i16 value);
void renderer_model_instance_set_bounds(RendererState* r, u64 handle, const f32 box[6]);
void renderer_model_instance_set_projection_override(RendererState* r, u64 handle, u32 value);
void renderer_model_instance_set_material(RendererState* r, u64 handle, u64 material);

// Levels of detail
void add_lod(RendererState* r, u64 handle, u64 model, f32 switch_coverage);
void renderer_add_lod_asset(RendererState* r, AssetSystem* assets, u64 handle, u64 asset, f32 switch_coverage);
void set_lods(RendererState* r, AssetSystem* assets, u64 handle, const RendererLodEntry* entries, u32 count);
u32 renderer_model_instance_lods_equal(RendererState* r, u64 handle, const RendererLodEntry* entries, u32 count);

// Bone palettes and skinning data
u32 renderer_palette_double_buffered(RendererState* r);
void renderer_palette_write_identity(RendererState* r, u32 offset, u32 count);
void renderer_write_bone_matrices(RendererState* r, u32 palette_offset, const f32* matrices, u32 count);
void bone_palette_check_alloc(RendererState* r, u64 allocation, u32 requested);
void set_bones(RendererState* r, u64 handle, const f32* matrices, u32 count);
u32 renderer_model_instance_bones_written(RendererState* r, u64 handle);
void renderer_model_instance_set_blendshape_weights(RendererState* r, u64 handle, u32 mesh, const f32* weights, u32 count);
void renderer_model_instance_attach_to_bones(RendererState* r, u64 handle, const f32* joints, u32 count);
// A column-major 4x4 matrix as position, rotation and per-axis scale (mirrors negate the scale).
void renderer_transform_from_matrix(const f32 m[16], RendererTransform* out);
struct ModelBlobAsset;
void model_joint_rest_pose(const ModelBlobAsset* blob, JointPose* out, u32 count);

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

// Console commands (main thread, between frames).
struct QxCommandCall;
void renderer_rperf_command(QxCommandCall* call, void* user);
// The `rperf` argument "key=value": 1 with the key (RPERF_UNKNOWN for an unknown one) and the
// value when an unsigned decimal integer follows the "=" (cstr_parse_uint), else 0.
enum RendererRperfKey : u32 {
  RPERF_UNKNOWN = 0, RPERF_SCENECOPY, RPERF_TRANSPARENT, RPERF_MIPBIAS, RPERF_DYNAMIC, RPERF_LODFADE, RPERF_QUALITY,
  RPERF_UPSCALE, RPERF_SCALE, RPERF_STATS, RPERF_KEY_COUNT,
};
u32 renderer_rperf_parse(const char* arg, u32* out_key, u32* out_value);
void renderer_quality_target_fps_command(QxCommandCall* call, void* user);
void renderer_set_temporal_mip_bias(RendererState* r, f32 bias);
// The LOD fade switch of all four quality levels (main thread, outside draw_frame).
void renderer_set_lod_fade(RendererState* r, u32 on);

// ---------------------------------------------------------------------------------------------
// GPU tier table: known adapter families, each with a normalized name, a model key of whole tokens
// of that name and a frame rate measured at 1080p; desktop entries first, then mobile ones, each
// group sorted by model key and then name. Dynamic quality starts from the tier it gives.

// One family. 24 bytes, alignment 4.
struct GpuTierEntryBlob {
  StringBlob name;   // lower-case letters, digits and single spaces; at most 63 characters
  StringBlob model;  // one or more whole tokens of the name; at most 10 characters
  f32 fps_1080p;
  u32 mobile;        // 1 for mobile adapters
};
static_assert(sizeof(GpuTierEntryBlob) == 24, "GPU tier entry layout");
// The cooked table. 72 bytes before its arrays.
struct GpuTierTableBlob {
  BlobAssetHeader header;
  BlobPtr entries;  // GpuTierEntryBlob
};
static_assert(sizeof(GpuTierTableBlob) == 72, "GPU tier table layout");

// The program's built-in table (cooked at build time from the text table beside the renderer).
const GpuTierTableBlob* builtin_gpu_tier_table(void);
const GpuTierTableBlob* builtin_gpu_tier_table_blob(void);
// Normalizes an adapter description into `out` (at least 256 bytes): lower case, runs of anything
// but letters and digits become one space, no leading or trailing space, at most 255 bytes.
// Returns the length.
u32 gpu_tier_normalize(const char* description, char* out);
// Levenshtein distance between two byte strings with one row of (b_len + 1) cells in `row`.
u32 gpu_tier_edit_distance(const char* a, u32 a_len, const char* b, u32 b_len, u32* row);
// Tier of an adapter: 0 when no entry of its class (mobile 0 or 1) matches, else 1 (slow) to 4.
u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* description, u32 mobile);

// ---------------------------------------------------------------------------------------------
// Phase draws: the main pipeline's own drawing of its phases (the draw buckets, the depth
// pre-pass, the sorted transparent draws with the transparent features between them, the shadow
// casters), and the instance depth programs. Main thread, inside the draw step.

struct RendererPhaseState {
  GpuPipeline prepass_pipeline;  // the depth pre-pass pipeline in use (0: the pre-pass draws nothing)
  u32 scene_depth_resolved;
  u32 restored_mask;  // cascades restored from the static cache this frame
  // counts of the last recorded phases (statistics and tests)
  u32 bucket_draws, transparent_draws, prepass_draws, shadow_draws;
  u32 pipeline_applies, binding_applies, zone_switches;
  u32 transparent_feature_records;
  // view passes
  u32 own_view_pass;          // a view pass of renderer_begin_view_pass is open
  u32 draw_instances_warned;  // the draw-instances errors are logged once
  RendererPipelineVariant fallbacks[8];  // the depth fallback per view-pass layout
  u32 fallback_count;
  u64 override_pipelines[3];  // kinds 4, 5 and the others
  u32 view_draws, view_instances;
  // the sample-count switch: the next entry for the compile step, the wait list, commits made
  u32 switch_progress;
  u64* wait;
  u32 wait_count, wait_capacity;
  u32 switch_commits;
  // debug view modes: the image drawn this frame (the composite consumes it), the composite
  // pipeline per output layout, counts of the drawn images and composites
  GpuRenderTarget view_mode_image;
  u32 view_mode_image_mode;
  RendererPipelineVariant composites[4];
  u32 composite_count;
  u32 view_mode_draws, view_mode_composites;
};

RendererPhaseState* renderer_phase_state(RendererState* r);
// The opaque buckets (HDR_OPAQUE), the depth pre-pass, the transparent draws with the
// HDR_TRANSPARENT features recorded where the keys turn negative, and the shadow casters.
void renderer_draw_opaque_buckets(RendererState* r);
void renderer_draw_depth_prepass(RendererState* r);
void renderer_draw_transparent(RendererState* r, const RendererRecordContext* ctx);
void renderer_draw_shadows(RendererState* r, const RendererRecordContext* ctx);
// Per-draw GPU zones: ends and begins the pass again (contents loaded) inside a zone named name;
// 1 when switched.
u32 renderer_switch_draw_zone(RendererState* r, const char* name);
// The phases the renderer draws itself before their features in the main pipeline's run.
u32 renderer_phase_draws_builtin(u32 phase);
// The renderer's drawing of a phase of the main pipeline's run; 1 when it recorded the phase's
// features itself (SHADOW, HDR_TRANSPARENT).
u32 renderer_draw_builtin_phase(RendererState* r, RendererPipelineRun* run, u32 phase, const RendererRecordContext* ctx);
// The built-in depth programs of static instances (SPIR-V words): the vertex program, with the
// world normal out when `normals`, and the normals fragment program.
const u32* builtin_standard_static_depth_vs(u32* out_bytes, u32 normals);
const u32* builtin_standard_static_depth_normal_fs(u32* out_bytes);
// A depth program description: code, _SceneParams at uniform slot 0, the four instance buffers
// (_InstanceIndices, _DrawData, _VertexData, _Transforms), a 4-byte root constant, back-face
// culling, depth test and write with the reversed-depth compare. The caller sets the targets.
void renderer_depth_program_desc(GpuPipelineDesc* d, u32 normals);
// The fixed binding set of the depth programs: the index buffer and the four instance buffers.
void renderer_depth_program_bindings(RendererState* r, GpuBindings* out);

// View passes: a feature's own GPU pass (opened and closed in one record callback) into which
// submesh instances are drawn from its own view.
enum RendererDrawMode : u32 { RENDERER_DRAW_NORMAL = 0, RENDERER_DRAW_DEPTH = 1, RENDERER_DRAW_OVERRIDE = 2 };
struct RendererViewLight {
  f32 direction[3];
  f32 color[3];  // sRGB
  f32 intensity;
};
struct RendererViewLights {
  RendererViewLight lights[4];
  u32 light_count;
  f32 ambient_color[3];  // sRGB
  f32 ambient_intensity;
  f32 ev100;
};
struct RendererDrawInstancesDesc {
  const RendererViewParams* view;
  const u64* instances;
  u32 count;
  u32 mode;               // RendererDrawMode
  u64 override_pipeline;  // from renderer_make_override_pipeline (RENDERER_DRAW_OVERRIDE)
  u32 no_clusters;
  u32 no_shadows;
  u8 view_mask;           // 0 means 1
  const RendererViewLights* lights;
  const f32* planes;      // (x, y, z, w) each
  u32 plane_count;
};
void renderer_begin_view_pass(RendererState* r, const GpuPassDesc* pass, const RendererTargetLayout* layout);
void renderer_end_view_pass(RendererState* r);
void renderer_draw_instances(RendererState* r, const RendererDrawInstancesDesc* desc);
// A pass's own lights in its scene copy: directions normalised, sRGB colours made linear, the
// intensities scaled by 1 / (1.2 pi 2^EV100), the ambient intensity by the exposure
// 1 / (1.2 2^EV100), which becomes the copy's pre-exposure.
void renderer_apply_view_lights(SceneParams* sp, const RendererViewLights* lights);
// The lighting block of a view pass (1360 bytes into out): the frame's, with the clustered lights
// and probes off; no_clusters also drops the decals, no_shadows the shadow and cloud-shadow
// inputs; own lights drop the ambient and reflection inputs and put 1 / exposure (1.2 2^EV100) in
// the exposure input's first word.
enum : u32 {
  RENDERER_LIGHTING_MEMBER_CLUSTERS = 2, RENDERER_LIGHTING_MEMBER_DECALS = 3, RENDERER_LIGHTING_MEMBER_AMBIENT = 4, RENDERER_LIGHTING_MEMBER_REFLECTION = 5,
  RENDERER_LIGHTING_MEMBER_SHADOW = 7, RENDERER_LIGHTING_MEMBER_CLOUD_SHADOW = 8, RENDERER_LIGHTING_MEMBER_EXPOSURE = 11,
};
// view_flags bit of a view pass's scene copy drawn from another view than the main one.
static constexpr u32 RENDERER_VIEW_FLAG_SECONDARY = 2;
void renderer_view_pass_lighting(RendererState* r, u32 no_clusters, u32 no_shadows, const RendererViewLights* lights, u8* out);
// 1 when every variant those instances need for the layout has compiled (missing ones are made).
u32 renderer_draw_instances_ready(RendererState* r, const RendererTargetLayout* layout, const RendererDrawInstancesDesc* desc);
// Kind 4: additive R16F layer count; 5: wireframe; others: world normals (RGBA8). Outside frames.
u64 renderer_make_override_pipeline(RendererState* r, u32 kind);
// Debug view modes (feature qx_view_modes): 2 or 3 world normals, 4 layer count, 5 wireframe,
// others off. Main thread, outside draw_frame: makes the mode's override pipeline.
void renderer_set_view_mode(RendererState* r, u32 mode);
// The view-mode pass after the transparent passes: every visible instance drawn with the mode's
// override pipeline from the main view into a transient "view_mode" target kept for the overlay.
void renderer_view_modes_prepass(RendererState* r);
// The OVERLAY record: the kept image composited over the output (one full-screen triangle).
void renderer_view_modes_record(RendererState* r, const RendererRecordContext* ctx, void* user);

// The MSAA sample-count switch (main thread, outside renderer_draw_frame): 1 when the switch is
// pending, already pending or not needed, 0 when refused. The compile step runs once a frame
// and commits when every variant has compiled.
u32 renderer_set_sample_count(RendererState* r, u32 count);
// Only inside a PREPARE step: a pipeline the switch must wait for.
void renderer_sample_count_wait(RendererState* r, u64 pipeline);
void renderer_sample_count_progress(RendererState* r);
u32 renderer_sample_count_check(RendererState* r, u64 variant, u64 current, const char* name);
void renderer_sample_count_commit(RendererState* r);
void renderer_sample_count_cancel(RendererState* r);

// ---------------------------------------------------------------------------------------------
// Textures from texture assets: one GPU texture per TextureBlobAsset handle, kept in an
// open-addressing table; KTX images are queued for the frame driver's upload step, other images
// (encoded pictures, raw 16-bit data) are made at once. Main thread, outside the frame.

struct RendererTextureItem {
  u64 asset;
  GpuTexture texture;
};
struct RendererMaterialAssetEntry {
  u64 asset;
  u64 material;
};
struct RendererContentState {
  Arena* arena;  // "renderer: textures": the table's items and buckets
  RendererTextureItem* items;
  u32 texture_count, texture_capacity, texture_maximum;  // maximum 0 = none
  u64* buckets;  // {u32 hash, u32 item index}; index 0xFFFFFFFF = empty
  u32 bucket_mask;
  // the asset-to-material map: the one material made from each material asset (searched linearly)
  RendererMaterialAssetEntry* material_map;
  u32 material_map_count, material_map_capacity;
  // per model slot, the model asset it was uploaded from ({asset, model}; zero when none): such a
  // model owns its submeshes and blendshape sets
  u64* model_assets;
  u32 model_asset_count;
  u32 dropped_instances_warned;
  // materials whose asset's textures were not ready when its values were applied (the refresh
  // tries them again even when the asset's revision did not change)
  u64* texture_waits;
  u32 texture_wait_count, texture_wait_capacity;
};

// The content state (made on first use).
RendererContentState* renderer_content(RendererState* r);
// Makes sure the asset's texture exists or is queued; false when it cannot be had now.
bool renderer_upload_texture_asset(RendererState* r, AssetSystem* assets, u64 texture_asset);
// The asset's texture, made at once when absent; 0 when it cannot be made.
GpuTexture renderer_texture_from_asset(RendererState* r, AssetSystem* assets, u64 texture_asset);
// True when the asset is ready and its texture exists or can be made now.
bool renderer_texture_uploaded(RendererState* r, AssetSystem* assets, u64 texture_asset);
bool renderer_find_texture(RendererState* r, u64 texture_asset);
u32 renderer_texture_count(RendererState* r);
// The item at `index` and its asset; out of range: 0 and *out_asset 0.
GpuTexture renderer_texture_at(RendererState* r, u32 index, u64* out_asset);
// Forgets the asset's queued upload or destroys its texture; materials binding that texture get
// their property's default texture first.
void renderer_drop_asset_texture(RendererState* r, u64 texture_asset);
// Enters a finished texture in the table unless the asset is there already (the upload flush).
void renderer_texture_table_insert(RendererState* r, u64 texture_asset, GpuTexture texture);
// Buckets of the texture table (a power of two).
u32 renderer_texture_bucket_count(RendererState* r);

// The asset-to-material map: one material per material asset, shared by every user of the asset
// (models' submeshes included). Adding keeps an existing entry; releasing destroys the material.
void renderer_map_material_asset(RendererState* r, u64 material_asset, u64 material);
u64 renderer_find_material_for_asset(RendererState* r, u64 material_asset);
void renderer_release_material_asset(RendererState* r, u64 material_asset);

// The asset system's unload hooks (registered by renderer_register_asset_unloaders).
void renderer_unload_model_asset(AssetSystem* assets, u64 handle, void* renderer);
void renderer_unload_material_asset(AssetSystem* assets, u64 handle, void* renderer);
void renderer_unload_texture_asset(AssetSystem* assets, u64 handle, void* renderer);
void renderer_unload_hdr_environment_asset(AssetSystem* assets, u64 handle, void* renderer);
// Installs the renderer's settings table for the asset system's material readers.
void renderer_install_asset_settings(RendererState* r);
u32 renderer_asset_setting(RendererState* r, u32 which);

// Model assets: one renderer model per cooked model asset (the same handle again after the first
// upload), its submeshes in the geometry pool (deferred: written by the next frame's drain), their
// materials from the asset-to-material map (else the static or skinned default), blendshape sets
// and joint attachments. Content a model may not hold (static and skinned submeshes in one mesh,
// a skinned mesh without a skeleton, an attachment out of range or on a skinned mesh, arrays of
// the wrong records) is refused with an ERROR before anything is made: the result is 0.
u64 upload_model_asset(RendererState* r, AssetSystem* assets, u64 model_asset, u32 deferred);
u64 renderer_upload_model_asset(RendererState* r, AssetSystem* assets, u64 model_asset);
u64 renderer_upload_model_asset_deferred(RendererState* r, AssetSystem* assets, u64 model_asset);
u64 renderer_upload_submesh_asset(RendererState* r, const SubMeshBlobAsset* blob, AssetSystem* assets, u32 deferred);
// Frees a model and, when it was uploaded from an asset, its submeshes and blendshape sets. Live
// instances drawing that geometry are destroyed first (one WARN per renderer names the count).
void renderer_drop_model(RendererState* r, u64 model);
// Destroys the model instances with a row on `model` and the submesh instances of the given
// submeshes; returns how many instances went.
u32 renderer_destroy_instances_of(RendererState* r, u64 model, const u64* submeshes, u32 submesh_count);
// The one WARN per renderer naming how many instances a drop destroyed (nothing for 0).
void renderer_warn_destroyed_instances(RendererState* r, u32 gone, const char* what);

// The model upload's reader of cooked model records (ModelAssetMeshView: renderer_model_view.h).
bool model_blob_read(const void* blob, const void** out_meshes, u32* out_mesh_count, u32* out_joints, u32* out_skin_binds);
bool model_blob_read_mesh(const void* meshes, u32 index, ModelAssetMeshView* out);
const SubMeshBlobAsset* model_blob_submesh(const ModelAssetMeshView* m, u32 k);
u32 submesh_blob_flags(const SubMeshBlobAsset* s);
const BlobAssetRef* submesh_blob_material(const SubMeshBlobAsset* s);

// Materials from material assets: the asset's property values applied through the setters (vector
// and colour types of one size interchangeable, other mismatches logged and skipped, textures bound
// through the texture table); false when a texture cannot be bound yet. Following an asset keeps
// the material in the list the refresh re-applies after reloads and after textures become ready.
struct MaterialBlobAsset;
bool renderer_material_apply_asset_properties(RendererState* r, u64 material, AssetSystem* assets, const MaterialBlobAsset* blob);
void renderer_material_follow_asset(RendererState* r, u64 material, u64 asset, u32 revision);
void renderer_refresh_material_textures(RendererState* r, AssetSystem* assets);
// Creating the material of a ready material asset (its shader layout and base variant loaded):
// the description from the asset's shader, keywords and fixed state, its render-mode variants and
// quality levels, up to four extra passes and a shadow pass, the order of a transparent material's
// passes, its property values. 0 (logged) when the shader is not loaded or cannot be bound.
u64 renderer_create_material_from_asset(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* blob);
// The loaded variants of a shader for the render modes other passes draw with (and their LOD-fade
// twins with `lod_fade`) into desc's mode_variants and mode_fade_variants.
void renderer_material_find_mode_variants(RendererState* r, AssetSystem* assets, const char* shader_name,
                                          const char* const* keywords, u32 count, u32 lod_fade, MaterialDesc* desc);
// The pipelines of each quality level whose keywords the asset drops; the current level's selected.
void renderer_material_apply_quality_drops(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* blob, u64 material,
                                           const MaterialDesc* base, u32 alpha_coverage);

// ---------------------------------------------------------------------------------------------
// Lighting and environment features: clustered local lights ("qx_lights"), decals ("qx_decals"),
// reflection probes ("qx_reflection_probes"), the sky ("qx_sky") and fog ("qx_fog"). Each is a
// renderer feature of that name whose user data starts with a pointer to its operations record
// below. Every call here does nothing, or answers 0, when the renderer (or null) has no such
// feature; a local light made without one is reported and dropped.

struct RendererLocalLightDesc {
  v3 position;
  f32 radius;
  v3 color;
  f32 intensity;
  v3 direction;
  f32 outer_angle, inner_angle;  // radians
  u32 kind;                      // 0 point or spot, 1 rect
  v3 up;
  f32 width, height;
  f32 barn_door_angle;  // radians
  f32 barn_door_length;
  u32 extra;  // passed to the feature at creation
};

struct RendererDecalDesc {
  v3 position;
  f32 rotation[4];  // quaternion x, y, z, w
  v3 size;
  u64 albedo, normal, orm;  // texture asset handles
  f32 color[4];
  f32 emission_intensity, fade_upper, fade_lower, normal_fade, normal_strength;
  u8 layer_mask;
  u8 priority;
  u8 reserved;
};

enum RendererReflectionProbeAmbient : u32 {
  RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT = 0,
  RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED = 1,
  RENDERER_REFLECTION_PROBE_AMBIENT_COLOR = 2,
};
enum RendererReflectionProbeUpdate : u32 {
  RENDERER_REFLECTION_PROBE_UPDATE_ONCE = 0,
  RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS = 1,
};

struct RendererReflectionProbeDesc {
  v3 position;
  v3 size;
  v3 origin_offset;
  f32 intensity;
  u32 reserved;
  f32 blend_distance, max_distance;
  v3 projection_size;
  u32 box_projection, interior, enable_shadows;
  u32 ambient_mode;  // RendererReflectionProbeAmbient
  v3 ambient_color;
  f32 ambient_color_energy;
  u32 cull_mask;    // 0: every render list
  u32 update_mode;  // RendererReflectionProbeUpdate
  u32 locked;
  GpuTexture env_cubemap;
  f32 source_intensity;
};

// The submesh instances of one render list handed to the probes.
struct RendererCaptureList {
  const u64* handles;
  u32 count;
  u32 reserved;
};
static constexpr u32 RENDERER_CAPTURE_LIST_BITS = 32;

enum RendererFogMode : u32 { RENDERER_FOG_OFF = 0, RENDERER_FOG_LINEAR = 1, RENDERER_FOG_EXP = 2, RENDERER_FOG_EXP2 = 3 };

struct RendererFogDesc {
  u32 mode;  // RendererFogMode
  ColorF32 color;
  f32 density, start, end;
  u32 sky_unfogged;
};

struct RendererEnvironmentDesc {
  u64 asset;  // an HdrEnvironmentBlobAsset, or 0
  f32 intensity;
};

// Operations records, each taking the feature's user data first.
struct RendererLocalLightOps {
  u64 (*create)(void* feature, const RendererLocalLightDesc* desc);
  void (*set)(void* feature, u64 light, const RendererLocalLightDesc* desc);
  void (*destroy)(void* feature, u64 light);
};
struct RendererDecalOps {
  u32 (*textures_pending)(void* feature, const RendererDecalDesc* desc);
  u64 (*create)(void* feature, const RendererDecalDesc* desc);
  void (*set)(void* feature, u64 decal, const RendererDecalDesc* desc);
  const RendererDecalDesc* (*get)(void* feature, u64 decal);
  void (*set_visible)(void* feature, u64 decal, u32 visible);
  void (*destroy)(void* feature, u64 decal);
};
struct RendererReflectionProbeOps {
  u64 (*create)(void* feature, const RendererReflectionProbeDesc* desc);
  void (*set)(void* feature, u64 probe, const RendererReflectionProbeDesc* desc);
  void (*destroy)(void* feature, u64 probe);
  void (*set_capture_list)(void* feature, u32 bit, const RendererCaptureList* list);
};
struct RendererSkyOps {
  u64 (*environment_asset)(void* feature);
  void (*set_environment)(void* feature, AssetSystem* assets, const RendererEnvironmentDesc* env);
  u64 (*sky_material)(void* feature);
  void (*set_skybox_material)(void* feature, const u64* material);
};
struct RendererFogOps {
  void (*set_fog)(void* feature, const RendererFogDesc* desc);
};

// Local lights: the handle, or 0 (with an ERROR on "features") without the lights feature.
u64 renderer_create_local_light(RendererState* r, const RendererLocalLightDesc* desc);
void renderer_set_local_light(RendererState* r, u64 light, const RendererLocalLightDesc* desc);
void renderer_destroy_local_light(RendererState* r, u64 light);
// Decals. Pending: 0 resident (the decal can be made), 1 textures still loading, 2 no decal
// feature, other values: it cannot be made. get: the description the decal holds, or null.
u32 renderer_decal_textures_pending(RendererState* r, const RendererDecalDesc* desc);
u64 renderer_create_decal(RendererState* r, const RendererDecalDesc* desc);
void renderer_set_decal(RendererState* r, u64 decal, const RendererDecalDesc* desc);
const RendererDecalDesc* renderer_get_decal(RendererState* r, u64 decal);
void renderer_decal_set_visible(RendererState* r, u64 decal, u32 visible);
void renderer_destroy_decal(RendererState* r, u64 decal);
// Reflection probes and the render lists they capture (bit 0..31; a later bit is refused with an
// ERROR on "features").
u64 renderer_create_reflection_probe(RendererState* r, const RendererReflectionProbeDesc* desc);
void renderer_set_reflection_probe(RendererState* r, u64 probe, const RendererReflectionProbeDesc* desc);
void renderer_destroy_reflection_probe(RendererState* r, u64 probe);
void renderer_reflection_probes_set_capture_list(RendererState* r, u32 bit, const RendererCaptureList* list);
// Sky and fog.
u64 renderer_environment_asset(RendererState* r);
void renderer_set_environment(RendererState* r, AssetSystem* assets, const RendererEnvironmentDesc* env);
u64 renderer_sky_material(RendererState* r);
// material: the skybox material, or null / a pointer to 0 to clear it.
void renderer_set_skybox_material(RendererState* r, const u64* material);
void renderer_set_fog(RendererState* r, const RendererFogDesc* desc);

// ---------------------------------------------------------------------------------------------
// The standard materials' built-in variants and the default materials by kind

// The cooked variant blobs of the three standard programs (standard_static, standard_skinned,
// standard_blendshape_gbuffer), by render mode m0 FORWARD, m1 GBUFFER, m2 TAAU, one view (mono)
// or two (stereo, multiview).
const ShaderVariantBlobAsset* builtin_standard_static_m0_mono(void);
const ShaderVariantBlobAsset* builtin_standard_static_m1_mono(void);
const ShaderVariantBlobAsset* builtin_standard_static_m2_mono(void);
const ShaderVariantBlobAsset* builtin_standard_static_m0_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_static_m1_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_static_m2_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m0_mono(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m1_mono(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m2_mono(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m0_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m1_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_skinned_m2_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m0_mono(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m1_mono(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m2_mono(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m0_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m1_stereo(void);
const ShaderVariantBlobAsset* builtin_standard_blendshape_m2_stereo(void);
// program: 0 static, 1 skinned, 2 blendshape; render_mode: RendererRenderMode; stereo: two views.
const ShaderVariantBlobAsset* builtin_standard_variant(u32 program, u32 render_mode, u32 stereo);
// Start-up: the three standard materials, each from the standard material layout and its variant
// for the render mode and view count, back-face culled with depth test and write, "color" white.
void renderer_standard_materials_create(RendererState* r);
// The default material of a mesh: standard_blendshape_gbuffer with blendshapes, standard_skinned
// when skinned, else standard_static (each falls back to the static one when it was not made).
u64 renderer_default_material_for_mesh(RendererState* r, u32 skinned, u32 blendshapes);

// ---------------------------------------------------------------------------------------------
// GPU animation: rigs, clips and bindings as words in one staged buffer, and GPU-animated
// entities over gpu_animated model instances (records and API in their own header, which code
// that also reads the animation module's records includes alone).
#include "engine/rendering/renderer_gpu_anim.h"
