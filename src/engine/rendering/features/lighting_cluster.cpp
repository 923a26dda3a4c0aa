// Clustered local lights: the light table, its GPU records and the cluster grid.
#include "engine/rendering/features/lighting_cluster.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/screen_compute.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_features.h"
#include "os/core/os_log.h"

// Keeps a CPU table of local lights as 48-byte rows, mirrors it to a GPU stream buffer and sorts
// the lights into screen tiles and depth slices with compute passes. Edits go through
// cluster_light_write, which rebuilds a slot's row and marks the kept clustering as out of date.
// In a frame, an optional depth fit comes first; the view dispatch then flushes the rows, computes
// view-space bounds and writes the light bitmasks. It also stores the planes that
// cluster_lights_gpu_params hands to the lit programs, so that block is built after it.
static const u32 cluster_light_bounds_words[] = {
#include "cluster_light_bounds.comp.inc"
};
static const u32 cluster_assign_words[] = {
#include "cluster_assign.comp.inc"
};
static const u32 cluster_depth_range_words[] = {
#include "cluster_depth_range.comp.inc"
};
static const u32 cluster_depth_range_layered_words[] = {
#include "cluster_depth_range_layered.comp.inc"
};

// Division rounding up: 1080 pixels in tiles of 32 give 34. b must not be 0.
static u32 cluster_div_up(u32 a, u32 b) { return (a + b - 1) / b; }

// Each cluster takes one bit per light, one further word per 32 of those words, and one more word;
// two words are added per view. For 64 lights that is 2 + 1 + 1 = 4 words, so 32640 clusters need
// 130562.
u32 cluster_words_per_view(u32 clusters, u32 max_lights) {
  u32 w = cluster_div_up(max_lights, 32);
  u32 w2 = cluster_div_up(w, 32);
  return clusters * (w + w2 + 1) + 2;
}

ClusterSlicing cluster_slicing(f32 near_plane, f32 far_plane, u32 z_slices) {
  // The limits keep log2 away from zero and the far to near ratio at 2 or more, so the division
  // below is by at least 1.
  f32 n = near_plane > 1e-6f ? near_plane : 1e-6f;
  f32 f = far_plane > 2.0f * n ? far_plane : 2.0f * n;
  ClusterSlicing s;
  // The slice is log2(depth) * scale + bias. Near 0.5, far 128 and 16 slices give scale 2 and bias
  // 2: depth 0.5 lands on 0, depth 8 on 8 and depth 128 on 16.
  s.scale = (f32)z_slices / log2f(f / n);
  s.bias = -log2f(n) * s.scale;
  return s;
}

void cluster_light_bounds_sphere(const ClusterLightRecord* rec, const f32 m[16], f32 out[4]) {
  // Radius 0 marks a freed or masked slot, which gets an empty sphere.
  if (rec->radius == 0.0f) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    return;
  }
  const f32* p = rec->position;
  f32 c[3];
  for (u32 i = 0; i < 3; i++) c[i] = m[i] * p[0] + m[4 + i] * p[1] + m[8 + i] * p[2] + m[12 + i];
  // Table rows store a negative radius for lights with a nonzero w, so the sign is removed before
  // the size is used.
  f32 r = fabsf(rec->radius);
  // w 0 is a light without a direction: the sphere is its full range, and the output radius stays
  // positive.
  if (rec->w == 0.0f) {
    out[0] = c[0], out[1] = c[1], out[2] = c[2], out[3] = r;
    return;
  }
  const f32* d = rec->direction;
  f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  f32 a[3];
  // Rotated without the translation and normalised afterwards, because an encoded spot direction
  // is not of unit length.
  for (u32 i = 0; i < 3; i++) a[i] = m[i] * d[0] + m[4 + i] * d[1] + m[8 + i] * d[2];
  f32 alen = sqrtf(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  if (alen > 0.0f) a[0] /= alen, a[1] /= alen, a[2] /= alen;
  // A rect light lights a half space (cos 0); a spot its outer cone.
  f32 cs = rec->w > 0.0f && len > 0.0f ? (rec->w - 1.0f) / len : 0.0f;
  f32 off, rad;
  // The split is at 45 degrees. A wider cone is enclosed by a sphere centred on its rim's plane: r
  // 10 and cosine 0.5 give offset 5 and radius 8.66. A narrower one fits a smaller sphere through
  // the apex and the rim: cosine 0.8 gives 6.25 for both.
  if (cs < 0.70710677f) {
    off = r * cs;
    rad = r * sqrtf(1.0f - cs * cs);
  } else {
    off = r / (2.0f * cs);
    rad = off;
  }
  out[0] = c[0] + a[0] * off, out[1] = c[1] + a[1] * off, out[2] = c[2] + a[2] * off;
  // The negative sign tells the reader that this is a spot or rect light, not a point light.
  out[3] = -rad;
}

// ---- the table ---------------------------------------------------------------------------------

static void cluster_row_store(ClusterLightsGpu* gpu, u32 row, const void* bytes) {
  // Every table change passes through here, so the CPU copy, the GPU stream and the kept
  // clustering's validity stay in step.
  memcpy(gpu->rows + (u64)row * 48, bytes, 48);
  gpu->kept_valid = 0;
  if (gpu->has_gpu) gpu_stream_buffer_write(&gpu->light_buffer, row, bytes, 1);
}

// Writes the slot's row (and a rect light's extra row): zeros for a freed slot or a light masked
// out of this frame.
static void cluster_light_write(ClusterLightsGpu* gpu, u32 slot, const ClusterLight* e) {
  ClusterLightRecord rec = {};
  // A view mask of 0 means the light belongs to all views; otherwise it needs a bit in common with
  // the frame's mask.
  if (e && (!e->view_mask || (e->view_mask & gpu->frame_view_mask))) {
    rec = e->main;
    // The scale goes into the copy, not into the stored light, so repeated scale changes do not
    // build up.
    rec.intensity *= gpu->intensity_scale;
    if (e->has_extra) {
      u32 extra_row = gpu->max_lights + slot;
      cluster_row_store(gpu, extra_row, &e->extra);
      // A negative w names the extra row: with max_lights 64, slot 3 uses row 67 and w becomes
      // -68. The reader gets the row back as -w - 1.
      rec.w = -(f32)(extra_row + 1);
    }
    // Marks lights with a direction by a negative radius; cluster_light_bounds_sphere takes the
    // absolute value.
    if (rec.w != 0.0f) rec.radius = -rec.radius;
  }
  // A zeroed row has w 0, so nothing refers to the slot's extra row, which can keep its old
  // contents.
  cluster_row_store(gpu, slot, &rec);
}

static u64 cluster_light_add(ClusterLightsGpu* gpu, const ClusterLightRecord* main, const ClusterLightExtra* extra) {
  // The rows are sized for max_lights: a light past that would land outside the buffer.
  if (gpu->lights.count >= gpu->max_lights) {
    LOG_ERROR("rendering", "cluster lights: % lights live, max_lights is %; the light is refused", gpu->lights.count, gpu->max_lights);
    return 0;
  }
  ClusterLight* e;
  u64 h = handle_array_alloc_place(&gpu->lights, &e);
  // A reused slot could still hold the previous light's mask and extra data.
  memset(e, 0, sizeof(*e));
  e->main = *main;
  if (extra) e->extra = *extra, e->has_extra = 1;
  // The lower 32 bits of a handle are the slot, which is also the row number.
  cluster_light_write(gpu, (u32)h, e);
  return h;
}

u64 cluster_light_create(ClusterLightsGpu* gpu, const ClusterLightRecord* main) { return cluster_light_add(gpu, main, nullptr); }

u64 cluster_light_create_rect(ClusterLightsGpu* gpu, const ClusterLightRecord* main, const ClusterLightExtra* extra) {
  return cluster_light_add(gpu, main, extra);
}

// Also turns a rect light into one without an extra. A stale handle is ignored.
void cluster_light_set(ClusterLightsGpu* gpu, u64 handle, const ClusterLightRecord* main) {
  ClusterLight* e = handle_array_get(&gpu->lights, handle);
  if (!e) return;
  // An unchanged light writes nothing, which leaves the kept clustering valid; callers can set
  // every light each frame at little cost.
  if (!e->has_extra && !memcmp(&e->main, main, sizeof(*main))) return;
  e->main = *main;
  memset(&e->extra, 0, sizeof(e->extra));
  e->has_extra = 0;
  cluster_light_write(gpu, (u32)handle, e);
}

void cluster_light_set_with_extra(ClusterLightsGpu* gpu, u64 handle, const ClusterLightRecord* main, const ClusterLightExtra* extra) {
  ClusterLight* e = handle_array_get(&gpu->lights, handle);
  if (!e) return;
  // Both the presence and the bytes of the extra must match before the write is skipped.
  if (e->has_extra == (extra != nullptr) && !memcmp(&e->main, main, sizeof(*main)) &&
      (!extra || !memcmp(&e->extra, extra, sizeof(*extra))))
    return;
  e->main = *main;
  if (extra) e->extra = *extra;
  else memset(&e->extra, 0, sizeof(e->extra));
  e->has_extra = extra != nullptr;
  cluster_light_write(gpu, (u32)handle, e);
}

// The row is rewritten at once, because the mask decides whether it holds the light or zeros.
void cluster_light_set_view_mask(ClusterLightsGpu* gpu, u64 handle, u8 mask) {
  ClusterLight* e = handle_array_get(&gpu->lights, handle);
  if (!e || e->view_mask == mask) return;
  e->view_mask = mask;
  cluster_light_write(gpu, (u32)handle, e);
}

void cluster_light_free(ClusterLightsGpu* gpu, u64 handle) {
  if (!handle_array_get(&gpu->lights, handle)) return;
  // Clears the row before the slot goes back to the table. The slot still lies below the
  // high-water mark, so the shaders go on reading it and must find zeros.
  cluster_light_write(gpu, (u32)handle, nullptr);
  handle_array_free(&gpu->lights, handle);
}

static void cluster_lights_rewrite(ClusterLightsGpu* gpu, u32 masked_only) {
  for (u32 n = 0; n < gpu->lights.count; n++) {
    const ClusterLight* e = &gpu->lights.items[n];
    // Lights with mask 0 show in every frame, so a new frame mask cannot change their rows.
    if (masked_only && !e->view_mask) continue;
    // The items are packed, and dense gives the slot that item n belongs to; n itself is not the
    // row.
    cluster_light_write(gpu, gpu->lights.dense[n], e);
  }
}

void cluster_lights_set_intensity_scale(ClusterLightsGpu* gpu, f32 scale) {
  if (scale == gpu->intensity_scale) return;
  gpu->intensity_scale = scale;
  cluster_lights_rewrite(gpu, 0);
}

// Has to come before the frame's dispatch, whose flush sends the rewritten rows to the GPU.
void cluster_lights_set_frame_view_mask(ClusterLightsGpu* gpu, u8 mask) {
  if (mask == gpu->frame_view_mask) return;
  gpu->frame_view_mask = mask;
  cluster_lights_rewrite(gpu, 1);
}

// Bounds the rows that the loops and passes have to visit. Freed slots below it are included and
// hold zeros.
u32 cluster_lights_high_water(const ClusterLightsGpu* gpu) { return gpu->lights.next_unused; }

void cluster_lights_read_row(const ClusterLightsGpu* gpu, u32 row, void* out48) {
  // Twice max_lights, since the extra rows follow the main ones.
  QX_ASSERT(row < 2 * gpu->max_lights);
  memcpy(out48, gpu->rows + (u64)row * 48, 48);
}

// ---- encoders ----------------------------------------------------------------------------------

void local_light_encode_spot(ClusterLightRecord* rec, const f32 d[3], f32 cos_inner, f32 cos_outer) {
  // Scales the direction so the cone's falloff is one dot product minus w - 1. Inner 0.9 and outer
  // 0.8 give a = 0.1, length 10 and w 9: cosine 0.8 yields 8 - 8 = 0 and cosine 0.9 yields 9 - 8 =
  // 1.
  f32 a = cos_inner - cos_outer;
  // Equal cosines would divide by zero; the minimum leaves a very sharp edge instead.
  if (a < 0.0001f) a = 0.0001f;
  for (u32 i = 0; i < 3; i++) rec->direction[i] = d[i] / a;
  f32 w = cos_outer / a + 1.0f;
  // A spot's w stays at 1 or above, apart from the 0 of point lights and the negatives of rect
  // lights. An outer cosine below 0 is therefore treated as 0, a half space.
  rec->w = w < 1.0f ? 1.0f : w;
}

void local_light_encode_rect_extra(ClusterLightExtra* x, const f32 right[3], const f32 up[3], f32 half_width, f32 half_height,
                                   f32 barn_cos, f32 barn_length) {
  memcpy(x->right, right, 12);
  memcpy(x->up, up, 12);
  x->half_width = half_width;
  x->half_height = half_height;
  x->barn_cos = barn_cos;
  x->barn_length = barn_length;
  // Cleared because cluster_light_set_with_extra compares whole records by their bytes.
  x->zero[0] = x->zero[1] = 0.0f;
}

// ---- grid and buffers --------------------------------------------------------------------------

static void cluster_grid(ClusterLightsGpu* gpu) {
  // 1920 x 1080 with tiles of 32 and 16 slices gives 60 x 34 x 16 = 32640 clusters. Partial tiles
  // at the right and bottom edges count as full ones.
  gpu->tiles_x = cluster_div_up(gpu->width, gpu->tile_size);
  gpu->tiles_y = cluster_div_up(gpu->height, gpu->tile_size);
  gpu->cluster_count = gpu->tiles_x * gpu->tiles_y * gpu->z_slices;
  gpu->words_per_view = cluster_words_per_view(gpu->cluster_count, gpu->max_lights);
}

static GpuBuffer cluster_storage(u32 size, const void* data, u32 readback, const char* label) {
  GpuBufferDesc d = {};
  d.type = GPU_BUFFER_STORAGE;
  d.usage = GPU_USAGE_GPU_WRITE;
  d.size = size;
  d.stride = 4;
  d.data = data;
  d.allow_readback = readback;
  d.label = label;
  return gpu_make_buffer(&d);
}

static void cluster_grid_buffers(ClusterLightsGpu* gpu) {
  if (!gpu->has_gpu) return;
  // The views lie one after another, words_per_view apart; view_base in the assign parameters
  // selects one. The stats buffer has a single word per tile, shared by the views.
  gpu->bitmask_buffer = cluster_storage(gpu->words_per_view * 4 * gpu->view_count, nullptr, 1, "cluster bitmask buffer");
  gpu->stats_buffer = cluster_storage(gpu->tiles_x * gpu->tiles_y * 4, nullptr, 1, "cluster tile stats");
}

static void cluster_pipelines(ClusterLightsGpu* gpu) {
  Allocator* al = gpu->allocator;
  // The byte sizes, buffer counts and group sizes here must match the shaders, the uniform structs
  // and the dispatch arithmetic in the passes below.
  gpu->bounds_pipeline = renderer_tile_compute_program(al, "cluster_light_bounds", cluster_light_bounds_words, sizeof(cluster_light_bounds_words), 80,
                                          "_ClusterLightBoundsParams", 1, 1, 0, 64, 1);
  gpu->assign_pipeline = renderer_tile_compute_program(al, "cluster_assign", cluster_assign_words, sizeof(cluster_assign_words), 240,
                                          "_ClusterAssignParams", 3, 2, 0, 64, 1);
  gpu->depth_range_pipeline = renderer_tile_compute_program(al, "cluster_depth_range", cluster_depth_range_words, sizeof(cluster_depth_range_words), 32,
                                               "_ClusterDepthRangeParams", 0, 1, 1, 8, 8);
  // The layered variant is made just for multiview. If it is missing, fitting a layered depth
  // texture is skipped and the slices keep the plain range.
  if (gpu->view_count > 1) {
    gpu->depth_range_layered_pipeline =
        renderer_tile_compute_program(al, "cluster_depth_range_layered", cluster_depth_range_layered_words, sizeof(cluster_depth_range_layered_words), 32,
                         "_ClusterDepthRangeParams", 0, 1, 1, 8, 8);
    if (!gpu->depth_range_layered_pipeline)
      LOG_ERROR("rendering", "cluster lights gpu: cluster_depth_range has no layered twin; stereo slices stay unfitted");
  }
}

void cluster_lights_gpu_init(ClusterLightsGpu* gpu, const ClusterLightsGpuDesc* desc) {
  QX_ASSERTF(desc->max_lights <= CLUSTER_GPU_MAX_LIGHTS_LIMIT, "cluster_lights_gpu_init: max_lights above CLUSTER_GPU_MAX_LIGHTS_LIMIT");
  QX_ASSERTF(desc->z_slices <= CLUSTER_GPU_MAX_Z_SLICES, "cluster_lights_gpu_init: z_slices above CLUSTER_GPU_MAX_Z_SLICES");
  memset(gpu, 0, sizeof(*gpu));
  gpu->allocator = desc->allocator;
  // Zero fields take defaults. The allocator is kept by pointer and used again in destroy, so it
  // has to outlive the system.
  gpu->max_lights = desc->max_lights ? desc->max_lights : 64;
  gpu->tile_size = desc->tile_size ? desc->tile_size : 32;
  gpu->z_slices = desc->z_slices ? desc->z_slices : 16;
  gpu->max_distance = desc->max_distance > 0.0f ? desc->max_distance : 1000.0f;
  gpu->view_count = desc->view_count ? desc->view_count : 1;
  gpu->width = desc->width, gpu->height = desc->height, gpu->pixel_scale = desc->pixel_scale;
  gpu->intensity_scale = 1.0f;
  // With all bits set, any nonzero light mask passes until a frame mask is set.
  gpu->frame_view_mask = 0xFF;
  // -1 means that no fitted depth range is waiting for a dispatch.
  gpu->ready_depth_slot = -1;
  // The table never grows past max_lights: slot s owns rows s and max_lights + s.
  handle_array_init(&gpu->lights, gpu->max_lights, gpu->max_lights, gpu->allocator);
  // Two rows of 48 bytes per light: the main rows first, then the extra rows.
  gpu->rows = (u8*)gpu->allocator->alloc(gpu->allocator->ctx, (u64)gpu->max_lights * 96, 16, 1);
  cluster_grid(gpu);
  gpu->has_gpu = gpu_created() ? 1 : 0;
  if (gpu->has_gpu) {
    GpuStreamBufferDesc sd = {};
    sd.kind = GPU_BUFFER_STORAGE;
    sd.stride = 48;
    sd.initial_count = 2 * gpu->max_lights;
    sd.allocator = gpu->allocator;
    sd.name = "cluster light buffer";
    gpu_stream_buffer_create(&gpu->light_buffer, &sd);
    gpu_stream_buffer_write(&gpu->light_buffer, 0, gpu->rows, 2 * gpu->max_lights);
    gpu->bounds_buffer = cluster_storage(gpu->max_lights * 16, nullptr, 1, "cluster light bounds");
    // Two slots of two words, each starting as an empty range with its low end above its high end.
    const u32 empty[4] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0};
    gpu->depth_range_buffer = cluster_storage(16, empty, 1, "cluster depth range");
    cluster_grid_buffers(gpu);
    cluster_pipelines(gpu);
  }
  LOG_INFO("rendering", "cluster lights gpu: %x%x% grid (% clusters)", gpu->tiles_x, gpu->tiles_y, gpu->z_slices, gpu->cluster_count);
}

void cluster_lights_gpu_resize(ClusterLightsGpu* gpu, u32 width, u32 height, f32 pixel_scale) {
  gpu->width = width, gpu->height = height, gpu->pixel_scale = pixel_scale;
  u32 tx = cluster_div_up(width, gpu->tile_size), ty = cluster_div_up(height, gpu->tile_size);
  // The new size is stored even when the grid stays the same: 1910 x 1070 still gives 60 x 34
  // tiles, so the buffers are kept.
  if (tx == gpu->tiles_x && ty == gpu->tiles_y) return;
  cluster_grid(gpu);
  if (gpu->has_gpu) {
    // The bitmask buffer is replaced here, so callers have to fetch it again after a resize.
    gpu_destroy_buffer(gpu->bitmask_buffer);
    gpu_destroy_buffer(gpu->stats_buffer);
    cluster_grid_buffers(gpu);
  }
  LOG_INFO("rendering", "cluster lights resized: %x%x% grid (% clusters)", gpu->tiles_x, gpu->tiles_y, gpu->z_slices, gpu->cluster_count);
}

void cluster_lights_gpu_destroy(ClusterLightsGpu* gpu) {
  if (gpu->has_gpu) {
    gpu_stream_buffer_destroy(&gpu->light_buffer);
    gpu_destroy_buffer(gpu->bounds_buffer);
    gpu_destroy_buffer(gpu->bitmask_buffer);
    gpu_destroy_buffer(gpu->stats_buffer);
    gpu_destroy_buffer(gpu->depth_range_buffer);
    if (gpu->bounds_pipeline) gpu_destroy_compute_pipeline(gpu->bounds_pipeline);
    if (gpu->assign_pipeline) gpu_destroy_compute_pipeline(gpu->assign_pipeline);
    if (gpu->depth_range_pipeline) gpu_destroy_compute_pipeline(gpu->depth_range_pipeline);
    if (gpu->depth_range_layered_pipeline) gpu_destroy_compute_pipeline(gpu->depth_range_layered_pipeline);
  }
  if (gpu->lights.base) gpu->allocator->free(gpu->allocator->ctx, gpu->lights.base);
  if (gpu->rows) gpu->allocator->free(gpu->allocator->ctx, gpu->rows);
  // With the struct cleared, a second destroy finds nothing to free.
  memset(gpu, 0, sizeof(*gpu));
}

// Writes 48 bytes. The near plane and the far distance come from the last
// cluster_lights_gpu_dispatch_view, so this has to follow the view's dispatch.
void cluster_lights_gpu_params(void* out, const ClusterLightsGpu* gpu) {
  u32 w[12] = {};
  w[0] = gpu->tiles_x, w[1] = gpu->tiles_y, w[2] = gpu->z_slices;
  memcpy(&w[3], &gpu->near_plane, 4);
  memcpy(&w[4], &gpu->cluster_far, 4);
  w[5] = gpu->width, w[6] = gpu->height;
  const u32 high = cluster_lights_high_water(gpu);
  w[7] = cluster_div_up(high, 32);
  // Bit 31: some row of this frame is a rect light (its w names the extra row), so the lit
  // programs keep the rect lights' walk.
  for (u32 row = 0; gpu->rows && row < high; row++) {
    f32 lw;
    // w is the last float of a 48-byte row, at byte 44.
    memcpy(&lw, gpu->rows + (u64)row * 48 + 44, 4);
    if (lw < 0.0f) {
      w[7] |= 0x80000000u;
      break;
    }
  }
  memcpy(&w[8], &gpu->pixel_scale, 4);
  w[9] = gpu->words_per_view;
  memcpy(out, w, sizeof(w));
}

GpuBuffer cluster_lights_gpu_light_buffer(const ClusterLightsGpu* gpu) { return gpu->light_buffer.gpu_buffer; }

void cluster_lights_gpu_uniform_rows(void* out, const ClusterLightsGpu* gpu) {
  memset(out, 0, CLUSTER_UNIFORM_BLOCK_SIZE);
  const u32 rows = 2 * gpu->max_lights;
  // A table too large for the block leaves it all zero, so its row count reads 0.
  if (!gpu->rows || rows > CLUSTER_UNIFORM_ROWS) return;
  memcpy(out, &rows, 4);
  // The extra rows are copied too, after 16 header bytes, so the row numbers stored in rect lights
  // stay valid.
  memcpy((u8*)out + 16, gpu->rows, (u64)rows * 48);
}

GpuBuffer cluster_lights_gpu_bitmask_buffer(const ClusterLightsGpu* gpu) { return gpu->bitmask_buffer; }

// ---- the passes --------------------------------------------------------------------------------

void cluster_assign_params_build(const ClusterLightsGpu* gpu, const Camera* view, u32 view_index, i32 depth_slot, ClusterAssignParams* out) {
  // Cleared in full because the dispatch compares this struct byte for byte with the kept one.
  memset(out, 0, sizeof(*out));
  memcpy(out->view_matrix, view->view.m, 64);
  f32 n = view->near_plane, f = view->far_plane;
  // A camera without an aspect uses the grid's size, with a guard against height 0.
  f32 aspect = view->aspect > 0.0f ? view->aspect : (f32)gpu->width / (f32)(gpu->height ? gpu->height : 1);
  f32 e[4];
  camera_projection_extents(view, aspect, e);
  // The extents are per unit of depth. Bit 0 of i picks the x side, bit 1 the y side, and i from 4
  // up the far plane: corner 6 is e[0], e[3] at the far distance. View space looks down -z.
  for (u32 i = 0; i < 8; i++) {
    f32 d = i < 4 ? n : f;
    out->frustum_corners[i][0] = (i & 1 ? e[1] : e[0]) * d;
    out->frustum_corners[i][1] = (i & 2 ? e[3] : e[2]) * d;
    out->frustum_corners[i][2] = -d;
    out->frustum_corners[i][3] = 0.0f;
  }
  u32 count = cluster_lights_high_water(gpu);
  out->tiles_x = gpu->tiles_x, out->tiles_y = gpu->tiles_y, out->z_slices = gpu->z_slices;
  out->light_count = count;
  out->near_plane = n, out->far_plane = f;
  out->bitmask_words = cluster_div_up(count, 32);
  // The slices end at max_distance when the far plane is further away, so distant space does not
  // use up slices.
  f32 cf = f < gpu->max_distance ? f : gpu->max_distance;
  ClusterSlicing s = cluster_slicing(n, cf, gpu->z_slices);
  out->slice_scale = s.scale, out->slice_bias = s.bias, out->slice_far = cf;
  out->depth_slot = depth_slot < 0 ? 0xFFFFFFFFu : (u32)depth_slot;
  out->view_base = view_index * gpu->words_per_view;
}

// Call before the view's dispatch. When it returns early no slot becomes ready, and the dispatch
// uses the unfitted slices.
void cluster_lights_gpu_fit_depth_range(ClusterLightsGpu* gpu, const Camera* view, GpuTexture depth_texture) {
  if (!gpu->has_gpu || !view || !depth_texture || !cluster_lights_high_water(gpu)) return;
  GpuTextureInfo info = {};
  u32 layers = gpu_get_texture_desc(depth_texture, &info) && info.layer_count >= 2 ? info.layer_count : 1;
  GpuComputePipeline p = layers > 1 ? gpu->depth_range_layered_pipeline : gpu->depth_range_pipeline;
  if (!p || gpu_compute_pipeline_status(p) != 1) return;
  gpu_buffer_barrier(gpu->depth_range_buffer, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(depth_texture, GPU_ACCESS_READ);
  gpu_apply_compute_pipeline(p);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->uav_buffer_count = 1;
  b->uav_buffers[0] = gpu->depth_range_buffer;
  b->texture_count = 1;
  b->textures[0] = depth_texture;
  gpu_apply_compute_bindings(b);
  struct {
    u32 w, h;
    f32 n, f;
    u32 slot, pad[3];
  } params = {gpu->width, gpu->height, view->near_plane, view->far_plane, gpu->next_depth_slot, {0, 0, 0}};
  gpu_apply_compute_uniforms(0, &params, sizeof(params));
  // One 8 x 8 group per 64 x 64 pixels, so a thread stands for an 8 x 8 block; 1920 x 1080 takes
  // 30 x 17 groups for each layer.
  gpu_dispatch(cluster_div_up(gpu->width, 64), cluster_div_up(gpu->height, 64), layers);
  gpu->ready_depth_slot = (i32)gpu->next_depth_slot;
  // Alternates between the two slots, so the range written last time is not overwritten by the
  // next fit.
  gpu->next_depth_slot ^= 1;
}

void cluster_lights_gpu_dispatch_view(ClusterLightsGpu* gpu, const Camera* view, u32 view_index) {
  QX_ASSERTF(view_index < gpu->view_count, "cluster_lights_gpu_dispatch_view: view past the system's view_count");
  // Stored before the early returns, since the lit programs' parameters need the planes even when
  // no light exists.
  gpu->near_plane = view->near_plane;
  gpu->far_plane = view->far_plane;
  gpu->cluster_far = view->far_plane < gpu->max_distance ? view->far_plane : gpu->max_distance;
  i32 slot = gpu->ready_depth_slot;
  // A fitted range serves one dispatch; it is used up here even if the work below is skipped.
  gpu->ready_depth_slot = -1;
  u32 count = cluster_lights_high_water(gpu);
  if (!count || !gpu->has_gpu) return;
  if (gpu_compute_pipeline_status(gpu->bounds_pipeline) != 1 || gpu_compute_pipeline_status(gpu->assign_pipeline) != 1) return;
  // Sends the pending row writes, so the passes see this frame's lights.
  gpu_stream_buffer_flush(&gpu->light_buffer);
  ClusterAssignParams ap;
  cluster_assign_params_build(gpu, view, view_index, slot, &ap);
  // The same lights, view, grid and buffers as the clustering before: its results stand.
  const bool keepable = gpu->view_count == 1 && slot < 0;
  // Row writes clear kept_valid, the parameters cover the camera and the grid, and the buffer
  // comparison catches a bitmask replaced by a resize.
  if (keepable && gpu->kept_valid && gpu->kept_bitmask == gpu->bitmask_buffer && memcmp(&ap, gpu->kept_assign, sizeof(ap)) == 0) return;
  static_assert(sizeof(ap) == sizeof(gpu->kept_assign), "kept_assign holds ClusterAssignParams");
  memcpy(gpu->kept_assign, &ap, sizeof(ap));
  gpu->kept_bitmask = gpu->bitmask_buffer;
  gpu->kept_valid = keepable ? 1u : 0u;
  GpuBuffer lights = gpu->light_buffer.gpu_buffer;
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;

  gpu_buffer_barrier(lights, GPU_ACCESS_READ);
  gpu_buffer_barrier(gpu->bounds_buffer, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(gpu->bounds_pipeline);
  b->srv_buffer_count = 1;
  b->srv_buffers[0] = lights;
  b->uav_buffer_count = 1;
  b->uav_buffers[0] = gpu->bounds_buffer;
  gpu_apply_compute_bindings(b);
  struct {
    f32 view[16];
    u32 count, pad[3];
  } bp = {};
  memcpy(bp.view, view->view.m, 64);
  bp.count = count;
  gpu_apply_compute_uniforms(0, &bp, sizeof(bp));
  gpu_dispatch(cluster_div_up(count, 64), 1, 1);
  // The assign pass reads these spheres next, so the bounds writes must be finished first.
  gpu_buffer_barrier(gpu->bounds_buffer, GPU_ACCESS_READ);

  gpu_buffer_barrier(gpu->depth_range_buffer, GPU_ACCESS_READ);
  gpu_buffer_barrier(gpu->bitmask_buffer, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(gpu->stats_buffer, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(gpu->assign_pipeline);
  // The same bindings struct serves both passes; clearing it drops the bounds pass's entries.
  memset(b, 0, sizeof(*b));
  b->srv_buffer_count = 3;
  b->srv_buffers[0] = lights;
  b->srv_buffers[1] = gpu->bounds_buffer;
  b->srv_buffers[2] = gpu->depth_range_buffer;
  b->uav_buffer_count = 2;
  b->uav_buffers[0] = gpu->bitmask_buffer;
  b->uav_buffers[1] = gpu->stats_buffer;
  gpu_apply_compute_bindings(b);
  gpu_apply_compute_uniforms(0, &ap, sizeof(ap));
  // One group per screen tile.
  gpu_dispatch(gpu->tiles_x * gpu->tiles_y, 1, 1);
  // Leaves both results readable for the lit passes.
  gpu_buffer_barrier(gpu->bitmask_buffer, GPU_ACCESS_READ);
  gpu_buffer_barrier(gpu->stats_buffer, GPU_ACCESS_READ);
}

void cluster_lights_gpu_dispatch(ClusterLightsGpu* gpu, const Camera* view) { cluster_lights_gpu_dispatch_view(gpu, view, 0); }
