// The feature registry: plug-ins recorded at fixed phases of every frame, with what they read,
// write and publish.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_types.h"
#include "lib/base/base_types.h"

// Sets out the contract between the renderer and its plug-ins. A feature fills a
// RendererFeatureDesc with callbacks and declared resources and registers it, and the handle it is
// then known by goes into calls such as publish, require and remove. The callbacks get the
// feature's own `user` pointer back, and the record callbacks also get a RendererRecordContext
// with the frame's matrices, images and shadow data. RendererFeatureRecord is the registry's side
// of the same data, joined by state such as liveness, generation and published outputs.
struct Camera;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Features

struct RendererPrepareInfo;

// What every record callback receives (fields not named for a phase are zero).
struct RendererRecordContext {
  const Camera* camera;
  f32 view_proj[16];
  // view_view_proj and view_camera_pos have room for two views, so an index into them must be 0 or
  // 1; a third view would need both arrays widened.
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
  GpuTexture depth_r32f;  // the frame's R32F copy of the scene depth once made (0: none)
  GpuTexture resolve_image;
  GpuTexture shadow_depth;
  u32 normals;
  GpuTexture structure_image;
  u32 frame_index;
  u32 cascade_count;
  // Signed, unlike the count and the mask, so test for a negative value before using it as an
  // index. The cascade arrays below hold four entries, which makes 0..3 the valid range.
  i32 cascade;
  f32 cascade_view_proj[4][16];
  f32 light_dir[3];
  u32 shadow_pass;
  u32 cascade_mask;
  f32 cascade_rects[4][4];
  // Four cascades of six planes with four floats each: 96 floats, 384 bytes.
  f32 cascade_planes[4][6][4];
};

// The depth a record callback reads: the frame's R32F copy when the context carries one (its
// handle has a generation; *r32f becomes 1), else the depth texture (*r32f 0).
static inline GpuTexture renderer_record_depth(const RendererRecordContext* ctx, u32* r32f) {
  *r32f = ctx->depth_r32f >> 32 ? 1u : 0u;
  // For example, a depth_r32f of 0x0000000300000007 shifts down to 3, so that handle is returned
  // with *r32f 1. A zero handle shifts to 0 and depth_image is returned, so a shader must be told
  // which of the two formats it got.
  return *r32f ? ctx->depth_r32f : ctx->depth_image;
}

// Returns nothing and takes the context as const: a callback can neither report failure through
// the call nor pass changes on through the context.
typedef void (*RendererRecordFn)(RendererState* r, const RendererRecordContext* ctx, void* user);
// Gets no renderer, just `user`, as RendererReadyFn does; an answer that depends on renderer state
// needs that state reachable some other way.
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
  // Indexed by phase, in parallel with will_record: the same index in both arrays means the same
  // phase.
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
  // There is no count beside this array, unlike output_count in the record, so the entries in use
  // have to be told apart by their contents.
  RendererFeatureOutput outputs[RENDERER_MAX_FEATURE_OUTPUTS];
  u32 lighting_slots;
  i32 order;
  u8 views;
  i32 stereo_layers;
};

// The name is stored inline, 31 characters and the terminator at most, where RendererFeatureOutput
// just points at its text.
struct RendererFeatureOutputRecord {
  char name[32];
  u32 name_hash;
  u32 texture_kind;
  u32 default_texture;
  GpuTexture published;
  GpuTexture bound;
};

struct RendererFeatureBufferRecord {
  // No name text is kept, so two buffer names with the same 32-bit hash cannot be told apart here.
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
  // Pointers, with their counts below: the arrays they refer to must stay valid for as long as the
  // record points at them.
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
// Used beyond the registry too: fs_pipeline hashes its uniform block names with it, so a change to
// its result also reaches those pipeline descriptions.
u32 renderer_fnv1a32(const char* s);
