// Clustered local lights, GPU side: the table of point, spot and rect lights mirrored into 48-byte
// GPU records, the cluster grid (screen tiles times exponential depth slices) and its buffers, the
// slice mapping and the per-light bounding spheres. The local lights feature owns one of these.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/heap/heap_handles.h"

static constexpr u32 CLUSTER_GPU_MAX_LIGHTS_LIMIT = 2097120;  // 65,535 words of 32 lights
static constexpr u32 CLUSTER_GPU_MAX_Z_SLICES = 32;
static constexpr u32 CLUSTER_GPU_TILE_LIGHT_CAP = 1024;        // lights kept per tile
static constexpr u32 CLUSTER_QX_CLUSTERS_PARAMS_SIZE = 48;    // the _QxClusters block
// The _ClusterLightRows uniform block: a 16-byte head (word 0 the rows it holds, 0 for none) and
// room for 128 rows, so a table of up to 64 lights (2 x max_lights rows) is read from it by the
// lit programs (a uniform block is read with one gather per word where a software rasterizer
// loads a storage buffer lane by lane); a larger table is read from the light buffer.
static constexpr u32 CLUSTER_UNIFORM_ROWS = 128;
static constexpr u32 CLUSTER_UNIFORM_BLOCK_SIZE = 16 + CLUSTER_UNIFORM_ROWS * 48;

// One light's GPU record: position and radius, linear colour and intensity, then the direction
// words (point: zeros; spot: direction / a and cos(outer) / a + 1; rect: unit direction and
// -(extra row + 1)).
struct ClusterLightRecord {
  f32 position[3];
  f32 radius;
  f32 color[3];
  f32 intensity;
  f32 direction[3];
  f32 w;
};
static_assert(sizeof(ClusterLightRecord) == 48, "cluster light record");

// A rect light's second record: its axes, half sizes and barn doors.
struct ClusterLightExtra {
  f32 right[3];
  f32 half_width;
  f32 up[3];
  f32 half_height;
  f32 barn_cos;
  f32 barn_length;
  f32 zero[2];
};
static_assert(sizeof(ClusterLightExtra) == 48, "cluster light extra record");

struct ClusterLight {
  ClusterLightRecord main;
  ClusterLightExtra extra;
  u32 has_extra;
  u8 view_mask;  // 0: every view
};

struct ClusterLightsGpuDesc {
  Allocator* allocator;
  u32 width, height;
  f32 pixel_scale;
  u32 max_lights;  // 0: 64
  u32 tile_size;   // 0: 32
  u32 z_slices;    // 0: 16
  f32 max_distance;  // not positive: 1000
  u32 view_count;  // 0: 1
};

struct ClusterLightsGpu {
  Allocator* allocator;
  GpuStreamBuffer light_buffer;  // "cluster light buffer": 2 x max_lights rows of 48 bytes
  GpuBuffer bounds_buffer;       // "cluster light bounds"
  GpuBuffer bitmask_buffer;      // "cluster bitmask buffer"
  GpuBuffer stats_buffer;        // "cluster tile stats"
  GpuBuffer depth_range_buffer;  // "cluster depth range"
  GpuComputePipeline bounds_pipeline, assign_pipeline, depth_range_pipeline, depth_range_layered_pipeline;
  i32 ready_depth_slot;
  u32 next_depth_slot;
  HandleArray<ClusterLight> lights;
  u32 max_lights;
  f32 intensity_scale;
  u8 frame_view_mask;
  u32 tile_size, tiles_x, tiles_y, z_slices, cluster_count, view_count, words_per_view;
  u32 width, height;
  f32 pixel_scale, max_distance;
  f32 near_plane, far_plane, cluster_far;
  u8* rows;     // CPU copy of the 2 x max_lights rows, as last written
  u32 has_gpu;  // the buffers were made (a device existed at init)
  // The last clustering of a one-view frame without a depth range: its assignment parameters (the
  // 240 bytes of ClusterAssignParams, which carry the view matrix and the light count of the bounds
  // pass too) and the bitmask buffer it wrote. Valid until a light row is written; a frame with the
  // same parameters finds its bounds and bitmask already in the buffers and dispatches nothing.
  u32 kept_assign[60];
  GpuBuffer kept_bitmask;
  u32 kept_valid;
};

// The CPU slice mapping of a view: slice of view depth z = floor(log2(z) x scale + bias).
struct ClusterSlicing {
  f32 scale, bias;
};

void cluster_lights_gpu_init(ClusterLightsGpu* gpu, const ClusterLightsGpuDesc* desc);
void cluster_lights_gpu_destroy(ClusterLightsGpu* gpu);
void cluster_lights_gpu_resize(ClusterLightsGpu* gpu, u32 width, u32 height, f32 pixel_scale);
// Fills the first 40 bytes of the _QxClusters block and zeroes the last 8. Word 7 is the count of
// light words, with bit 31 set while a light of the frame is a rect.
void cluster_lights_gpu_params(void* out, const ClusterLightsGpu* gpu);
GpuBuffer cluster_lights_gpu_light_buffer(const ClusterLightsGpu* gpu);
// Fills the CLUSTER_UNIFORM_BLOCK_SIZE bytes of the _ClusterLightRows block: the 2 x max_lights
// rows as last written when they fit (word 0 their count), else a head of zeros; the rest zeros.
void cluster_lights_gpu_uniform_rows(void* out, const ClusterLightsGpu* gpu);
GpuBuffer cluster_lights_gpu_bitmask_buffer(const ClusterLightsGpu* gpu);

// Words of one view's bitmask block for a grid of `clusters` and a table of max_lights.
u32 cluster_words_per_view(u32 clusters, u32 max_lights);
// The mapping of z_slices slices between near and far (near floored at 1e-6, far at 2 x near).
ClusterSlicing cluster_slicing(f32 near_plane, f32 far_plane, u32 z_slices);
// A record's view-space bounding sphere (centre, radius; the radius negated for lights with a
// direction; four zeros for a record of radius 0) under a column-major view matrix.
void cluster_light_bounds_sphere(const ClusterLightRecord* record, const f32 view[16], f32 out[4]);

// The light table. Handles: generation in the high 32 bits, slot in the low 32; stale and invalid
// handles are ignored. A creation that would make more than max_lights live is refused (handle 0).
u64 cluster_light_create(ClusterLightsGpu* gpu, const ClusterLightRecord* main);
u64 cluster_light_create_rect(ClusterLightsGpu* gpu, const ClusterLightRecord* main, const ClusterLightExtra* extra);
void cluster_light_set(ClusterLightsGpu* gpu, u64 handle, const ClusterLightRecord* main);
void cluster_light_set_with_extra(ClusterLightsGpu* gpu, u64 handle, const ClusterLightRecord* main, const ClusterLightExtra* extra_or_null);
void cluster_light_set_view_mask(ClusterLightsGpu* gpu, u64 handle, u8 mask);
void cluster_light_free(ClusterLightsGpu* gpu, u64 handle);
void cluster_lights_set_intensity_scale(ClusterLightsGpu* gpu, f32 scale);
void cluster_lights_set_frame_view_mask(ClusterLightsGpu* gpu, u8 mask);
// Slots ever handed out (the GPU walks lights up to this mark).
u32 cluster_lights_high_water(const ClusterLightsGpu* gpu);
// The row as it stands in the light stream buffer's CPU copy (row < 2 x max_lights).
void cluster_lights_read_row(const ClusterLightsGpu* gpu, u32 row, void* out48);

struct Camera;

// The _ClusterAssignParams block (240 bytes) of one view's clustering.
struct ClusterAssignParams {
  f32 view_matrix[16];
  f32 frustum_corners[8][4];  // near (x min, y min), (x max, y min), (x min, y max), (x max, y max); then far
  u32 tiles_x, tiles_y, z_slices, light_count;
  f32 near_plane, far_plane;
  u32 bitmask_words;
  f32 slice_scale, slice_bias, slice_far;
  u32 depth_slot, view_base;
};
static_assert(sizeof(ClusterAssignParams) == 240, "_ClusterAssignParams");

// The depth pass (after the depth prepass): folds the depth target's nearest and farthest view
// depths into the next depth-range slot, which becomes the ready one.
void cluster_lights_gpu_fit_depth_range(ClusterLightsGpu* gpu, const Camera* view, GpuTexture depth_texture);
// The clustering of one view (before the shadows): bounds, then assignment into the view's block.
void cluster_lights_gpu_dispatch_view(ClusterLightsGpu* gpu, const Camera* view, u32 view_index);
void cluster_lights_gpu_dispatch(ClusterLightsGpu* gpu, const Camera* view);
// The assignment block of a view as the dispatch builds it (depth_slot as given).
void cluster_assign_params_build(const ClusterLightsGpu* gpu, const Camera* view, u32 view_index, i32 depth_slot, ClusterAssignParams* out);

// Record encoders: a spot's direction words (0 on the outer cone, 1 on the inner one) and a rect
// light's extra record.
void local_light_encode_spot(ClusterLightRecord* record, const f32 unit_direction[3], f32 cos_inner, f32 cos_outer);
void local_light_encode_rect_extra(ClusterLightExtra* extra, const f32 right[3], const f32 up[3], f32 half_width, f32 half_height,
                                   f32 barn_cos, f32 barn_length);
