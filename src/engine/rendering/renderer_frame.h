// The frame driver: renderer_draw_frame on every lane of the frame's lane group, with the upload
// queues it drains.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_passes.h"
#include "engine/rendering/renderer_scene.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct GeometryBlobQueueEntry;
struct RendererState;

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
