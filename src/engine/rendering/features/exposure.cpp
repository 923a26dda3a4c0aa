// Auto exposure: the buffers, the two methods' programs, the measurement, the readback and the
// feature.
#include "engine/rendering/features/exposure.h"

#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_state.h"
#include "os/core/os_log.h"

// Meters the scene colour on the GPU and feeds the resulting exposure back to the renderer through
// a CPU readback. The auto_exposure functions are a core usable without the feature; the exposure
// callbacks below tie it to the frame. In a frame, exposure_prepare first applies a finished
// readback, then exposure_record measures, queues the next read and publishes the state buffer.
// Every measurement is two dispatches, measure then reduce, with "mode" choosing the pipeline pair
// and its intermediate buffer. The state buffer carries the adaptation from frame to frame, and
// first_frame tells the programs to start it afresh.
static const u32 exposure_histogram_words[] = {
#include "exposure_histogram.comp.inc"
};
static const u32 exposure_histogram_layered_words[] = {
#include "exposure_histogram_layered.comp.inc"
};
static const u32 exposure_histogram_reduce_words[] = {
#include "exposure_histogram_reduce.comp.inc"
};
static const u32 exposure_average_words[] = {
#include "exposure_average.comp.inc"
};
static const u32 exposure_average_layered_words[] = {
#include "exposure_average_layered.comp.inc"
};
static const u32 exposure_average_reduce_words[] = {
#include "exposure_average_reduce.comp.inc"
};

static const char* k_exposure = "qx_exposure";

// A handle counts as live when its upper 32 bits are not zero, so a zeroed struct has nothing to
// destroy.
static bool live(u64 h) { return (h >> 32) != 0; }

// The values are positional and must follow the field order of AutoExposureParams.
AutoExposureParams auto_exposure_defaults(void) { return AutoExposureParams{-1.0f, 16.0f, 0.0f, 3.0f, 1.0f, 0.4f, 0.9f, AUTO_EXPOSURE_METER_CENTER}; }

static GpuBuffer exposure_buffer(const char* label, u32 size, u32 readback) {
  GpuBufferDesc d = {};
  d.type = GPU_BUFFER_STORAGE;
  d.usage = GPU_USAGE_GPU_WRITE;
  d.size = size;
  d.stride = 4;
  d.allow_readback = readback;
  d.label = label;
  return gpu_make_buffer(&d);  // no data: zero-filled
}

// One program: `measure` reads the colour (a texture) and writes a storage buffer; the reduce
// programs read the tiles (tile reduce) and write the state (and the histogram).
static GpuComputePipeline exposure_pipeline(AutoExposure* e, const char* name, const u32* words, u32 bytes, const u32* layered,
                                            u32 layered_bytes, u32 textures, u32 srv, u32 uav, u32 gx, u32 gy) {
  Allocator* al = &e->allocator;
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)al->alloc(al->ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  // Only the measuring programs have a layered twin, for colour with one layer per view; the
  // reduce programs pass null because they read buffers alone.
  cd->alt_cs_code = layered;
  cd->alt_cs_code_len = layered_bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, (u32)sizeof(AutoExposureBlock), 0, 0, renderer_fnv1a32("_ExposureParams")};
  cd->texture_binding_count = textures;
  if (textures) cd->texture_bindings[0].stage = GPU_STAGE_COMPUTE, cd->texture_bindings[0].array_size = 1;
  cd->srv_buffer_count = srv;
  for (u32 i = 0; i < srv; i++) cd->srv_buffers[i] = {GPU_STAGE_COMPUTE, i, 1, 8, 0};
  cd->uav_buffer_count = uav;
  for (u32 i = 0; i < uav; i++) cd->uav_buffers[i] = {GPU_STAGE_COMPUTE, i, 0, 4, 0};
  cd->thread_group_x = gx, cd->thread_group_y = gy, cd->thread_group_z = 1;
  // The twin is chosen here, when the pipeline is made, so view_count has to be final before the
  // first call. A refusal is logged and the pipeline is still made.
  if (e->view_count > 1 && textures && !gpu_pipeline_desc_use_alt_code(cd, 1))
    LOG_ERROR("rendering", "auto exposure: % has no layered twin", name);
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  al->free(al->ctx, cd);
  return p;
}

static void exposure_make_method(AutoExposure* e, u32 mode) {
  // The first pipeline stands for the pair: once it is live, switching back to this method makes
  // nothing new.
  if (!gpu_created() || live(e->pipelines[mode][0])) return;
  if (mode == 1) {
    // The last two numbers are the thread group. 16 x 8 here must agree with the division by 16
    // and 8 in auto_exposure_measure, and the reduce has 128 threads for the 128 counters.
    e->pipelines[1][0] = exposure_pipeline(e, "exposure_histogram", exposure_histogram_words, sizeof(exposure_histogram_words),
                                           exposure_histogram_layered_words, sizeof(exposure_histogram_layered_words), 1, 0, 1, 16, 8);
    e->pipelines[1][1] = exposure_pipeline(e, "exposure_histogram_reduce", exposure_histogram_reduce_words,
                                           sizeof(exposure_histogram_reduce_words), nullptr, 0, 0, 0, 2, 128, 1);
  } else {
    // One 8 x 8 group covers exactly one tile, so the group counts of this dispatch are the tile
    // counts.
    e->pipelines[0][0] = exposure_pipeline(e, "exposure_average", exposure_average_words, sizeof(exposure_average_words),
                                           exposure_average_layered_words, sizeof(exposure_average_layered_words), 1, 0, 1, 8, 8);
    e->pipelines[0][1] = exposure_pipeline(e, "exposure_average_reduce", exposure_average_reduce_words, sizeof(exposure_average_reduce_words),
                                           nullptr, 0, 0, 1, 1, 256, 1);
  }
  e->pipelines_made[mode]++;
}

void auto_exposure_init(AutoExposure* e, const Allocator* allocator, const AutoExposureParams* params, u32 view_count) {
  memset(e, 0, sizeof(*e));
  e->allocator = *allocator;
  e->mode = 1;
  e->params = params ? *params : auto_exposure_defaults();
  e->first_frame = 1;
  e->view_count = view_count > 1 ? view_count : 1;
  // Without a GPU the handles stay 0, and auto_exposure_measure then returns false instead of
  // recording.
  if (!gpu_created()) return;
  // Four f32, the only one of the buffers that the CPU reads back. The histogram's 512 bytes are
  // 128 counters of 4 bytes.
  e->state = exposure_buffer("auto exposure state", 16, 1);
  e->histogram = exposure_buffer("auto exposure histogram", 512, 0);
  // Only the histogram pair is made up front; the tile pair waits until auto_exposure_set_mode
  // first asks for it.
  exposure_make_method(e, 1);
}

void auto_exposure_release(AutoExposure* e) {
  if (live(e->state)) gpu_destroy_buffer(e->state);
  if (live(e->histogram)) gpu_destroy_buffer(e->histogram);
  if (live(e->tiles)) gpu_destroy_buffer(e->tiles);
  // Zeroed handles make a second release find nothing to destroy.
  e->state = e->histogram = e->tiles = 0;
  for (u32 m = 0; m < 2; m++)
    for (u32 k = 0; k < 2; k++) {
      if (live(e->pipelines[m][k])) gpu_destroy_compute_pipeline(e->pipelines[m][k]);
      e->pipelines[m][k] = 0;
    }
}

void auto_exposure_set_mode(AutoExposure* e, u32 mode) {
  // Any non-zero value means the histogram. Without this, a value such as 2 would index past the
  // pipeline array.
  mode = mode ? 1u : 0u;
  if (mode == e->mode) return;
  e->mode = mode;
  e->first_frame = 1;
  exposure_make_method(e, mode);
}

// Derives all the constants of one measurement. It copies first_frame out of the struct, so it has
// to be called before that flag is cleared.
AutoExposureBlock auto_exposure_block(const AutoExposure* e, u32 width, u32 height, f32 factor, f32 dt, u32 views) {
  const AutoExposureParams& p = e->params;
  AutoExposureBlock b = {};
  b.width = (f32)width, b.height = (f32)height;
  // The floor keeps a zero or negative factor from giving an infinite or negative reciprocal.
  b.inv_exposure = 1.0f / (factor > 1e-30f ? factor : 1e-30f);
  b.dt = dt;
  b.limit_min_ev = p.limit_min_ev, b.limit_max_ev = p.limit_max_ev, b.compensation_ev = p.compensation_ev;
  b.speed_dark_to_light = p.speed_dark_to_light, b.speed_light_to_dark = p.speed_light_to_dark;
  f32 range = p.limit_max_ev - p.limit_min_ev;
  // Scale and offset map an EV to 0..1 as ev x scale + offset. With the default limits of -1 and
  // 16 the range is 17 and both are about 0.0588, so -1 maps to 0 and 16 to 1. The floor also
  // catches equal or swapped limits.
  b.hist_scale = 1.0f / (range > 1e-5f ? range : 1e-5f);
  b.hist_offset = -p.limit_min_ev * b.hist_scale;
  b.percentile_low = p.percentile_low, b.percentile_high = p.percentile_high;
  b.metering = p.metering;
  b.first_frame = e->first_frame;
  // Half size and tiles both round up. 1920 x 1080 gives 960 x 540 places, thus 120 x 68 tiles or
  // 8160 per view.
  u32 hw = (width + 1) / 2, hh = (height + 1) / 2;
  b.tiles_x = (hw + 7) / 8;
  b.tiles_per_view = b.tiles_x * ((hh + 7) / 8);
  b.tile_count = b.tiles_per_view * views;
  // The scale is shared among the views: two views get 1024 each, which together equals the 2048
  // of one view.
  b.weight_scale = 2048.0f / (f32)views;
  return b;
}

// The histogram method: bin the half-resolution places, then reduce into the state.
static void measure_histogram(AutoExposure* e, GpuComputeBindings* cb, const AutoExposureBlock& block, GpuTexture color, u32 groups_x,
                              u32 groups_y) {
  gpu_buffer_barrier(e->histogram, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(e->pipelines[1][0]);
  gpu_apply_compute_uniforms(0, &block, sizeof(block));
  cb->uav_buffer_count = 1;
  cb->uav_buffers[0] = e->histogram;
  cb->texture_count = 1;
  cb->textures[0] = color;
  gpu_apply_compute_bindings(cb);
  gpu_dispatch(groups_x, groups_y, e->view_count);
  // The reduce reads counters that the dispatch above has just written; without this barrier it
  // could run on unfinished counts.
  gpu_buffer_barrier(e->histogram, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(e->pipelines[1][1]);
  gpu_apply_compute_uniforms(0, &block, sizeof(block));
  // The bindings struct is reused, so it is emptied first; otherwise the colour texture would stay
  // bound for the reduce.
  memset(cb, 0, sizeof(*cb));
  cb->uav_buffer_count = 2;
  cb->uav_buffers[0] = e->histogram;
  cb->uav_buffers[1] = e->state;
  gpu_apply_compute_bindings(cb);
  gpu_dispatch(1, 1, 1);
}

// The tile method: one metered sum per 8 x 8 tile (the tile buffer only grows), then the reduce.
static void measure_tiles(AutoExposure* e, GpuComputeBindings* cb, const AutoExposureBlock& block, GpuTexture color, u32 tiles_y) {
  // A larger frame replaces the buffer without copying, since the tiles are written anew by each
  // measurement. 8160 tiles of 8 bytes take 65280 bytes; a smaller frame keeps the larger buffer.
  if (block.tile_count > e->tile_capacity) {
    if (live(e->tiles)) gpu_destroy_buffer(e->tiles);
    e->tiles = exposure_buffer("auto exposure tiles", block.tile_count * 8, 0);
    e->tile_capacity = block.tile_count;
  }
  gpu_buffer_barrier(e->tiles, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(e->pipelines[0][0]);
  gpu_apply_compute_uniforms(0, &block, sizeof(block));
  cb->uav_buffer_count = 1;
  cb->uav_buffers[0] = e->tiles;
  cb->texture_count = 1;
  cb->textures[0] = color;
  gpu_apply_compute_bindings(cb);
  gpu_dispatch(block.tiles_x, tiles_y, e->view_count);
  // Made readable, not storage as in the histogram method, because this reduce binds the tiles as
  // a read-only buffer.
  gpu_buffer_barrier(e->tiles, GPU_ACCESS_READ);
  gpu_apply_compute_pipeline(e->pipelines[0][1]);
  gpu_apply_compute_uniforms(0, &block, sizeof(block));
  memset(cb, 0, sizeof(*cb));
  cb->srv_buffer_count = 1;
  cb->srv_buffers[0] = e->tiles;
  cb->uav_buffer_count = 1;
  cb->uav_buffers[0] = e->state;
  gpu_apply_compute_bindings(cb);
  gpu_dispatch(1, 1, 1);
}

// Every check that can fail comes before any recording. A skipped call leaves first_frame set, so
// the first measurement that does run still starts the adaptation afresh.
bool auto_exposure_measure(AutoExposure* e, GpuTexture color, u32 width, u32 height, f32 factor, f32 dt) {
  if (!width || !height || !color || !live(e->state)) return false;
  GpuComputePipeline measure = e->pipelines[e->mode][0], reduce = e->pipelines[e->mode][1];
  if (!live(measure) || !live(reduce) || gpu_compute_pipeline_status(measure) != 1 || gpu_compute_pipeline_status(reduce) != 1) return false;
  AutoExposureBlock block = auto_exposure_block(e, width, height, factor, dt, e->view_count);
  // Cleared only now that the block holds the old value; the other way round the programs would
  // never see a first frame.
  e->first_frame = 0;
  // At 1920 x 1080 the histogram takes 60 x 68 groups of 16 x 8 places, and the tile method 120 x
  // 68 groups of 8 x 8.
  u32 hw = (width + 1) / 2, tiles_y = ((height + 1) / 2 + 7) / 8;
  perf_gpu_scope_begin("g.exposure");
  gpu_texture_barrier(color, GPU_ACCESS_READ);
  gpu_buffer_barrier(e->state, GPU_ACCESS_STORAGE);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings cb_store;
  memset(&cb_store, 0, sizeof(cb_store));
  GpuComputeBindings* cb = &cb_store;
  if (e->mode == 1)
    measure_histogram(e, cb, block, color, (hw + 15) / 16, tiles_y);
  else
    measure_tiles(e, cb, block, color, tiles_y);
  gpu_buffer_barrier(e->state, GPU_ACCESS_READ);
  perf_gpu_scope_end();
  e->measured++;
  return true;
}

// ---- the feature -------------------------------------------------------------------------------

AutoExposure* renderer_exposure_feature(RendererState* r) {
  u32 h = renderer_find_feature(r, k_exposure);
  RendererFeatureRecord* rec = h ? renderer_feature_get(r, h) : nullptr;
  return rec ? (AutoExposure*)rec->user_data : nullptr;
}

// Names the current mode's two pipelines as what the feature needs. It has to be repeated after a
// mode change, because the other mode has a different pair.
static void exposure_require(RendererState* r, AutoExposure* e) {
  renderer_feature_require(r, e->handle, nullptr, 0, e->pipelines[e->mode], 2);
}

static void exposure_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  AutoExposure* e = (AutoExposure*)user;
  // The step is 0 on the first frame, after a history reset and when the clock stands still or
  // runs backwards, so it is never negative.
  f32 dt = e->has_prev_time && ctx->time > e->prev_time ? ctx->time - e->prev_time : 0.0f;
  e->prev_time = ctx->time;
  e->has_prev_time = 1;
  f32 factor = renderer_get_exposure(r);
  auto_exposure_measure(e, ctx->color_image, ctx->width, ctx->height, factor, dt);
  // At most one read is under way. While it is pending no other is queued, so the renderer's EV100
  // can trail the GPU state by several frames.
  if (!e->readback_pending && live(e->state)) {
    gpu_buffer_barrier(e->state, GPU_ACCESS_COPY_SOURCE);
    gpu_queue_buffer_read(e->state);
    e->readback_pending = 1;
  }
  renderer_feature_publish_buffer(r, e->handle, "_QxExposureState", e->state);
  // 16 bytes with padding. The reciprocal comes from the same factor that was given to the
  // measurement above.
  struct {
    u32 on;
    f32 inv_exposure;
    u32 zero[2];
  } input = {1, 1.0f / (factor > 1e-30f ? factor : 1e-30f), {0, 0}};
  renderer_set_uniforms(r, e->handle, "_QxExposureInput", &input, sizeof(input));
}

static void exposure_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
  AutoExposure* e = (AutoExposure*)user;
  f32 state[4];
  // Any result but 1 leaves the flag set, and the next frame asks again.
  if (e->readback_pending && gpu_get_buffer_read(e->state, 0, state, sizeof(state)) == 1) {
    e->readback_pending = 0;
    // The frame's scene block is built after the prepares, so the new EV100 already lights this
    // frame; the setter's rule counts the whole frame as inside draw_frame, which the prepare
    // stage (like the resize the draw step applies) steps out of for the call.
    if (e->measured) {
      u32 inside = r->inside_draw_frame;
      r->inside_draw_frame = 0;
      renderer_set_exposure_ev100(r, state[1]);
      r->inside_draw_frame = inside;
      e->applied++;
      e->applied_ev100 = state[1];
    }
  }
}

static void exposure_reset_history(RendererState*, u32 reason, void* user) {
  AutoExposure* e = (AutoExposure*)user;
  // Only reason 0 restarts the adaptation; for other reasons it carries on from the current state.
  if (reason != 0) return;
  e->first_frame = 1;
  e->has_prev_time = 0;
}

static void exposure_quality_changed(RendererState* r, u32 quality, void* user) {
  AutoExposure* e = (AutoExposure*)user;
  // LOW takes the tile average and every other level the histogram. Changes between those other
  // levels return below without touching the adaptation.
  u32 mode = quality == RENDERER_QUALITY_LOW ? 0u : 1u;
  if (mode == e->mode) return;
  auto_exposure_set_mode(e, mode);
  exposure_require(r, e);
}

static void exposure_destroy(RendererState*, void* user) {
  AutoExposure* e = (AutoExposure*)user;
  auto_exposure_release(e);
  // The allocator is copied out first because it lives inside the memory being freed.
  Allocator al = e->allocator;
  al.free(al.ctx, e);
}

u32 renderer_exposure_add(RendererState* r, const Allocator* allocator, const AutoExposureParams* params) {
  AutoExposure* e = (AutoExposure*)allocator->alloc(allocator->ctx, sizeof(AutoExposure), 16, 1);
  if (!e) return 0;
  // The view count is read once here and decides which program variants are made.
  u32 views = renderer_multiview_count(r);
  auto_exposure_init(e, allocator, params, views);
  RendererFeatureDesc fd = {};
  fd.name = k_exposure;
  fd.user_data = e;
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = exposure_record;
  fd.reads = RENDERER_RESOURCE_HDR_COLOR;
  fd.prepare = exposure_prepare;
  fd.reset_history = exposure_reset_history;
  fd.destroy = exposure_destroy;
  fd.quality_changed = exposure_quality_changed;
  fd.order = -999999;
  fd.stereo_layers = 1;
  e->handle = renderer_add_feature_and_sync(r, &fd);
  // A refused feature is taken apart here by hand: the buffers and pipelines go first, then the
  // struct itself.
  if (!e->handle) {
    auto_exposure_release(e);
    Allocator al = *allocator;
    al.free(al.ctx, e);
    return 0;
  }
  // Must follow the registration, since the requirement is attached to the handle.
  exposure_require(r, e);
  return e->handle;
}
