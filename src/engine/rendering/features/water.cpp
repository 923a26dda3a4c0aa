// The water feature: its block, its detail normal map and its registration.
#include "engine/rendering/features/water.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Fills the block that water materials read and owns the detail texture it refers to.
// renderer_water_add allocates one WaterFeature, takes over its settings, starts the detail
// pipeline where a GPU device exists, and registers callbacks that get the feature back through
// the user pointer. On each recorded frame water_record first tries to generate the detail
// texture, then rebuilds the block from the settings, the time, the jitter and the fields last set
// by water_quality_changed. water_free undoes all of this and also serves a failed registration.
static const u32 water_detail_words[] = {
#include "water_detail.comp.inc"
};

static constexpr const char* k_water = "qx_water";
static constexpr u32 k_detail_size = 256;

void water_params_default(WaterParams* p) {
  memset(p, 0, sizeof(*p));
  p->waves[0] = {0.0f, 18.0f, 0.35f};
  p->waves[1] = {30.0f, 11.0f, 0.2f};
  p->waves[2] = {-20.0f, 7.0f, 0.12f};
  p->waves[3] = {75.0f, 4.3f, 0.06f};
  p->wave_count = 4;
  p->steepness = 0.9f;
  p->detail_scroll[0] = 0.2f, p->detail_scroll[1] = 0.12f;
  p->detail_tile = 8.0f;
  p->detail_strength = 0.35f;
  p->foam_threshold = 0.4f;
  p->foam_softness = 0.2f;
  p->reflection_distance = 60.0f;
}

// Depends on its arguments alone. Waves past the eighth are dropped, and unused rows stay zero.
WaterInputBlock water_input_build(const WaterParams* p, f32 time, u32 high_quality, u32 steps, f32 jx, f32 jy, u32 detail_idx) {
  WaterInputBlock b = {};
  const u32 n = p->wave_count < 8 ? p->wave_count : 8;
  for (u32 i = 0; i < n; i++) {
    // Degrees become radians and the sine comes first: 0 degrees gives (0, 1), 90 gives (1, 0),
    // and 30 gives about (0.5, 0.866).
    const f32 a = p->waves[i].direction_deg * 3.14159265f / 180.0f;
    b.waves[i][0] = sinf(a);
    b.waves[i][1] = cosf(a);
    b.waves[i][2] = fmaxf(p->waves[i].wavelength, 0.001f);
    b.waves[i][3] = fmaxf(p->waves[i].amplitude, 0.0f);
    b.amplitude_sum += p->waves[i].amplitude;
  }
  b.wave_count = n;
  b.time = time;
  b.steepness = p->steepness;
  b.high_quality = high_quality;
  b.detail_scroll[0] = p->detail_scroll[0], b.detail_scroll[1] = p->detail_scroll[1];
  b.detail_tile = fmaxf(p->detail_tile, 0.001f);
  b.detail_strength = p->detail_strength;
  b.foam_threshold = p->foam_threshold;
  b.foam_softness = p->foam_softness;
  b.detail_idx = detail_idx;
  b.steps = steps;
  b.jittered = jx != 0.0f || jy != 0.0f ? 1u : 0u;
  b.reflection_distance = fmaxf(p->reflection_distance, 0.001f);
  return b;
}

WaterFeature* renderer_water_feature(RendererState* r) {
  // A null renderer is treated like one without the feature: handle 0, hence a null result.
  const u32 h = r ? renderer_find_feature(r, k_water) : 0;
  return h ? (WaterFeature*)renderer_feature_user_data(r, h) : nullptr;
}

// Serves as the renderer's callback and is also called once by renderer_water_add. A level at or
// past RENDERER_QUALITY_COUNT counts as not high.
void water_quality_changed(RendererState*, u32 quality, void* user) {
  WaterFeature* f = (WaterFeature*)user;
  f->high_quality = quality > RENDERER_QUALITY_MEDIUM && quality < RENDERER_QUALITY_COUNT ? 1u : 0u;
  f->steps = quality == RENDERER_QUALITY_ULTRA ? 64u : 32u;
}

// Without a GPU device both handles stay zero, which water_detail_generate, water_record and
// water_free all test for.
static void water_detail_init(WaterFeature* f) {
  if (!gpu_created()) return;
  GpuStorageTextureDesc td = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, k_detail_size, k_detail_size, 1, 1, 1};
  f->detail = gpu_make_storage_texture(&td);
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)f->allocator.alloc(f->allocator.ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return;
  cd->name = "water_detail";
  cd->cs_code = water_detail_words;
  cd->cs_code_len = sizeof(water_detail_words);
  cd->uniform_block_count = 1;
  // The 16 bytes must match the params struct in water_detail_generate: three u32 and one f32.
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 16, 0, 0, renderer_fnv1a32("_WaterDetailParams")};
  cd->storage_image_count = 1;
  cd->storage_images[0] = {0, GPU_TEXTURE_FORMAT_RGBA8, {0, 0, 0}};
  cd->thread_group_x = 8, cd->thread_group_y = 8, cd->thread_group_z = 1;
  // The pipeline may become usable some frames later, so water_detail_generate polls its status.
  cd->compile_async = 1;
  f->detail_pipeline = gpu_make_compute_pipeline(cd);
  f->allocator.free(f->allocator.ctx, cd);
}

// Once, in the first frame the pipeline is ready and the texture resident.
static void water_detail_generate(WaterFeature* f) {
  if (f->detail_generated || !f->detail || !f->detail_pipeline) return;
  // Returning here leaves detail_generated at 0, so the next recorded frame tries again.
  if (gpu_compute_pipeline_status(f->detail_pipeline) != 1 || !gpu_texture_is_ready(f->detail)) return;
  gpu_apply_compute_pipeline(f->detail_pipeline);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->image_count = 1;
  b->images[0] = {f->detail, 0};
  gpu_apply_compute_bindings(b);
  struct {
    u32 size, wave_count, seed;
    f32 strength;
  } params = {k_detail_size, 24, 7, 1.0f};
  gpu_apply_compute_uniforms(0, &params, sizeof(params));
  // 256 / 8 = 32 groups per axis, each covering the 8 x 8 texels declared in water_detail_init. A
  // size that 8 does not divide would leave an edge unwritten.
  gpu_dispatch(k_detail_size / 8, k_detail_size / 8, 1);
  // The dispatch has just written the texture; the barrier must come before any shader reads it.
  gpu_texture_barrier(f->detail, GPU_ACCESS_READ);
  f->detail_generated = 1;
  f->detail_dispatches++;
}

static void water_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  WaterFeature* f = (WaterFeature*)user;
  water_detail_generate(f);
  const RendererJitter j = renderer_frame_jitter(r);
  const u32 idx = f->detail ? gpu_get_descriptor_index(f->detail) : 0;
  f->block = water_input_build(&f->params, ctx->time, f->high_quality, f->steps, j.x, j.y, idx);
  renderer_set_uniforms(r, f->feature, "_QxWaterInput", &f->block, sizeof(f->block));
}

static int water_is_active(void* user) { return ((WaterFeature*)user)->enabled ? 1 : 0; }

static void water_free(WaterFeature* f) {
  if (f->detail_pipeline) gpu_destroy_compute_pipeline(f->detail_pipeline);
  if (f->detail) gpu_destroy_texture(f->detail);
  // The allocator is stored inside f, so it is copied out before the memory holding it is given
  // back.
  Allocator a = f->allocator;
  a.free(a.ctx, f);
}

static void water_destroy(RendererState*, void* user) { water_free((WaterFeature*)user); }

// Returns the feature's handle, or 0 if memory or registration fails. After a successful
// registration f is released through water_destroy; before that, this function must release it.
u32 renderer_water_add(RendererState* r, const Allocator* allocator, const WaterParams* params) {
  WaterFeature* f = (WaterFeature*)allocator->alloc(allocator->ctx, sizeof(WaterFeature), 16, 1);
  if (!f) return 0;
  f->allocator = *allocator;
  if (params && params->wave_count) f->params = *params;
  else water_params_default(&f->params);
  f->enabled = 1;
  // Holds if the quality level is out of range and the call near the end is skipped.
  f->steps = 32;
  water_detail_init(f);
  RendererFeatureDesc fd = {};
  fd.name = k_water;
  fd.user_data = f;
  fd.record[RENDERER_PHASE_BEFORE_SHADOWS] = water_record;
  fd.destroy = water_destroy;
  fd.quality_changed = water_quality_changed;
  fd.ready = water_is_active;
  fd.outputs[0] = {"qx_water_detail", 0, 3};
  fd.order = -1000000;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  if (!h) {
    water_free(f);
    return 0;
  }
  f->feature = h;
  if (f->detail_pipeline) renderer_feature_require(r, h, nullptr, 0, &f->detail_pipeline, 1);
  renderer_feature_publish(r, h, "qx_water_detail", f->detail);
  renderer_set_scene_color_copy(r, 1);
  // Applies the level already in force, so that high_quality and steps do not wait for a later
  // change.
  if (r->quality_level < RENDERER_QUALITY_COUNT) water_quality_changed(r, r->quality_level, f);
  return h;
}
