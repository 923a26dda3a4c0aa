// The frame driver: renderer_draw_frame runs on every lane of the frame's lane group. Lane 0 does
// the frame's bookkeeping (quality, feature activation and prepares), all lanes drain the uploads
// queued since the last frame (texture copies, geometry packing), the prepare stage sets up the
// views and the scene block, and the draw step records the pass tables.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/host/host_queries.h"
#include "engine/perf/perf.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

static const char* RCH = "rendering";

static bool first_lane(void) { return tctx_get() == nullptr || lane_is_first(); }
static u32 lane_index(void) {
  ThreadContext* c = tctx_get();
  return c ? c->group_lane : 0;
}
static void sync_lanes(void) {
  ThreadContext* c = tctx_get();
  if (c && c->group_lanes > 1) lane_sync(c);
}

void renderer_frame_init(RendererState* r) {
  if (r->frame) return;
  RendererFrameState* f = (RendererFrameState*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererFrameState), 64, 1);
  f->upload_pending[0] = 1;
  f->upload_pending[1] = 0;
  r->frame = f;
}

u32 renderer_in_draw_window(RendererState* r) { return r->frame ? r->frame->in_draw : 0; }

u8 renderer_view_mask(RendererState* r) { return r->view_mask; }

void renderer_frame_scale_params(RendererState* r, f32* a, f32* b, f32* c) {
  *a = r->frame_scale[0];
  *b = r->frame_scale[1];
  *c = r->frame_scale[2];
}

// ---- queues ---------------------------------------------------------------------------------------

template <typename T>
static void grow(RendererState* r, T** items, u32* capacity, u32 need) {
  if (need <= *capacity) return;
  u32 cap = *capacity < 8 ? 8 : *capacity * 2;
  while (cap < need) cap *= 2;
  *items = (T*)r->allocator.realloc(r->allocator.ctx, *items, (u64)cap * sizeof(T), 0);
  *capacity = cap;
}

void renderer_queue_texture_upload(RendererState* r, const void* ktx, u32 length, GpuTexture* out_texture) {
  RendererFrameState* f = r->frame;
  grow(r, &f->texture_queue, &f->texture_capacity, f->texture_count + 1);
  f->texture_queue[f->texture_count++] = RendererTextureQueueItem{ktx, length, out_texture};
  // The next frame reads the flag of the parity lane 0 holds now: its drain begins the file.
  f->upload_pending[f->parity[0]] = 1;
}

void renderer_queue_geometry(RendererState* r, const GeometryBlobQueueEntry* item) {
  RendererFrameState* f = r->frame;
  grow(r, &f->geometry_queue, &f->geometry_capacity, f->geometry_count + 1);
  f->geometry_queue[f->geometry_count++] = *item;
}

void renderer_set_geometry_packer(RendererState* r, RendererGeometryPackFn fn, void* user) {
  r->frame->pack = fn;
  r->frame->pack_user = user;
}

// Lane 0: begins the queued uploads in queue order until the staging ring is full (the first
// always begins). A file the GPU layer cannot read is dropped with its message.
static void begin_texture_uploads(RendererState* r) {
  RendererFrameState* f = r->frame;
  grow(r, &f->begun, &f->begun_capacity, f->texture_count);
  u32 n = 0;
  for (; n < f->texture_count; n++) {
    const RendererTextureQueueItem& it = f->texture_queue[n];
    u32 retry = 0;
    GpuTextureUpload* up = gpu_texture_upload_begin_ex(it.data, it.size, &r->allocator, &retry);
    if (!up && retry) {
      if (n > 0) break;
      up = gpu_texture_upload_begin(it.data, it.size, &r->allocator);
    }
    f->begun[n] = up;
    if (!up) continue;
    if (it.out_texture) *it.out_texture = up->texture;
    f->uploads_begun++;
    for (u32 k = 0; k < up->region_count; k++)
      f->bytes_begun += (u64)up->regions[k].rows * up->regions[k].row_size * up->regions[k].depth;
  }
  f->copy_counter = 0;
  f->upload_runs++;
  // Items processed this drain: the prefix [0, n).
  f->stamps[3] = n;
}

void renderer_texture_upload_worker(RendererState* r) {
  RendererFrameState* f = r->frame;
  u32 n = (u32)f->stamps[3];
  for (;;) {
    u32 i = __atomic_fetch_add(&f->copy_counter, 1, __ATOMIC_RELAXED);
    if (i >= n) break;
    if (f->begun[i]) gpu_texture_upload_copy(f->begun[i], f->texture_queue[i].data);
  }
}

void renderer_flush_texture_uploads(RendererState* r) {
  RendererFrameState* f = r->frame;
  u32 n = (u32)f->stamps[3];
  for (u32 i = 0; i < n; i++) {
    if (!f->begun[i]) {
      LOG_ERROR(RCH, "renderer: texture upload of % bytes failed to begin", f->texture_queue[i].size);
      continue;
    }
    GpuTextureUpload* up = f->begun[i];
    gpu_texture_upload_bytes(up);
    if (f->texture_queue[i].asset && up->texture) renderer_texture_table_insert(r, f->texture_queue[i].asset, up->texture);
    if (up->regions) r->allocator.free(r->allocator.ctx, up->regions);
    r->allocator.free(r->allocator.ctx, up);
    f->begun[i] = nullptr;
  }
  memmove(f->texture_queue, f->texture_queue + n, (u64)(f->texture_count - n) * sizeof(RendererTextureQueueItem));
  f->texture_count -= n;
  f->stamps[3] = 0;
}

static void pack_geometry(RendererState* r) {
  RendererFrameState* f = r->frame;
  ThreadContext* ctx = tctx_get();
  for (;;) {
    u32 i = __atomic_fetch_add(&f->geometry_claim, 1, __ATOMIC_RELAXED);
    if (i >= f->geometry_count) break;
    TempScope scope = {};
    if (ctx) temp_scope_begin(&scope, ctx->temp[0]);
    if (f->pack) f->pack(r, &f->geometry_queue[i], f->pack_user);
    if (ctx) temp_scope_end(&scope);
  }
}

// ---- the driver -----------------------------------------------------------------------------------

static void feature_prepares(RendererState* r, const RendererBeginFrameDesc* desc) {
  RendererPrepareInfo info = {};
  info.camera = &r->frame->camera;
  info.width = r->output_width;
  info.height = r->output_height;
  info.time = desc->time;
  bool profile = perf_gpu_profile_mode() != 0;
  for (u32 i = 0; i < r->feature_count; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (!f->live || !f->active || !f->prepare) continue;
    if (profile && !f->zone_prepare) {
      u64 len = strlen(f->name);
      f->zone_prepare = (char*)r->allocator.alloc(r->allocator.ctx, len + 3, 1, 0);
      memcpy(f->zone_prepare, "p.", 2);
      memcpy(f->zone_prepare + 2, f->name, len + 1);
    }
    if (profile) perf_gpu_scope_begin(f->zone_prepare);
    f->prepare(r, &info, f->user_data);
    if (profile) perf_gpu_scope_end();
  }
}

void renderer_draw_frame(RendererState* r, const RendererBeginFrameDesc* desc) {
  QX_ASSERTF(desc && desc->camera, "renderer_draw_frame: a frame needs its description and camera");
  RendererFrameState* f = r->frame;
  bool first = first_lane();
  if (first) {
    f->camera = *desc->camera;
    PerfRenderInfo info = {};
    info.quality = r->quality_level;
    info.render_width = r->render_width;
    info.render_height = r->render_height;
    info.display_width = r->output_width;
    info.display_height = r->output_height;
    info.upscaler = r->render_mode == RENDERER_MODE_TAAU ? "taau" : r->upscaling ? "upscaler" : "off";
    perf_render_info_set(&info);
    // In this order: material commit, quality, quality_changed calls, material quality, the
    // sample-count switch and feature activation (each once a frame).
    renderer_commit_dirty_materials(r);
    if (!f->paused) {
      renderer_quality_update(r, desc);
      f->quality_runs++;
      renderer_flush_quality_changes(r);
    }
    renderer_apply_material_quality(r);
    renderer_feature_activate(r);
    if (r->sample_switch_pending) renderer_sample_count_progress(r);
    r->inside_draw_frame = 1;
    feature_prepares(r, desc);
    f->bytes_begun = 0;
    f->uploads_begun = 0;
  }
  perf_scope_begin("r.drain");
  // Parity: every lane flips its byte; the flag of the old parity says whether uploads run.
  u32 lane = lane_index();
  u32 old = f->parity[lane];
  f->parity[lane] = (u8)(old ^ 1u);
  bool uploads = f->upload_pending[old] != 0;
  if (uploads) {
    if (first) begin_texture_uploads(r);
    sync_lanes();
    renderer_texture_upload_worker(r);
  }
  sync_lanes();
  // Static-shadow boxes queued by setters on other lanes reach the shadow provider here, on lane 0.
  if (first) renderer_drain_static_shadow_boxes(r);
  pack_geometry(r);
  // The geometry pool's blob queue: every lane decodes and packs its claimed items.
  if (r->geometry) geometry_pool_drain(r->geometry);
  sync_lanes();
  if (first) {
    f->geometry_count = 0;
    f->geometry_claim = 0;
  }
  if (uploads) {
    sync_lanes();
    if (first && f->uploads_begun + (u32)f->stamps[3] > 0) renderer_flush_texture_uploads(r);
  }
  if (first) f->upload_pending[old ^ 1u] = f->texture_count != 0;
  perf_scope_end();
  perf_scope_begin("r.prepare");
  renderer_prepare(r, desc);
  perf_scope_end();
  perf_scope_begin("r.draw");
  renderer_draw_step(r, desc);
  perf_scope_end();
  if (first) {
    r->frame_counter++;
    r->inside_draw_frame = 0;
  }
}

// ---- prepare --------------------------------------------------------------------------------------

static void prepare_lane_job(u64 user) {
  // The per-lane culling and bucket work: every lane of the wide scope takes its share of the
  // instances, then lane 0 merges the lanes' buckets.
  RendererState* r = (RendererState*)user;
  ThreadContext* c = tctx_get();
  renderer_prepare_lane(r, &r->frame->camera, c ? c->group_lane : 0, c && c->group_lanes ? c->group_lanes : 1);
  if (first_lane()) r->frame->stamps[1] = os_time_ns();
}

static v4 plane_of(const Camera* c, u32 k) { return c->frustum.planes[k]; }

void renderer_view_temporal_constants(RendererState* r, const Camera* camera, const mat4* jittered, mat4* prev, QxProjectionOverride* out) {
  out->view_proj = mat4_mul(jittered, &camera->view);
  out->view_proj_unjittered = mat4_mul(&camera->proj, &camera->view);
  out->prev_view_proj = r->frame->history_valid ? *prev : out->view_proj_unjittered;
  *prev = out->view_proj_unjittered;
  out->band = v4{2.0f, 1.0f, 1.0f, 0.0f};
  f32 p8 = jittered->m[8], p9 = jittered->m[9];
  CameraClipConventions cc = camera_clip_conventions();
  f32 y = cc.ndc_y_down ? (0.5f - p9 / 2.0f) : (0.5f + p9 / 2.0f);
  out->remap = v4{(0.5f - p8 / 2.0f) * (f32)r->render_width, y * (f32)r->render_height, 0.0f, 0.0f};
  r->frame_scale[0] = out->band.x;
  r->frame_scale[1] = out->band.x > 1.0f ? 1.0f : 1.0f / out->band.y;
  r->frame_scale[2] = out->band.z;
}

// The frame wants a scene-colour copy when it kept transparent draws or a live feature that reads
// the HDR colour records among the transparent ones.
static bool scene_copy_wanted(RendererState* r) {
  if (r->prepare_state && r->prepare_state->transparent_count) return true;
  for (u32 i = 0; i < r->feature_count; i++) {
    const RendererFeatureRecord* f = &r->features[i];
    if (f->live && (f->reads & RENDERER_RESOURCE_HDR_COLOR) && f->record[RENDERER_PHASE_HDR_TRANSPARENT]) return true;
  }
  return false;
}

void renderer_prepare(RendererState* r, const RendererBeginFrameDesc* desc) {
  RendererFrameState* f = r->frame;
  bool first = first_lane();
  const Camera* cam = &f->camera;
  if (first) {
    f->stamps[0] = os_time_ns();
    // 2. Motion history.
    u32 needed = r->motion_vectors_needed && (r->render_mode != RENDERER_MODE_FORWARD || desc->acquire_motion) ? 1u : 0u;
    if (needed && !f->motion_needed_last) f->motion_reset = 1;
    f->motion_needed_last = needed;
    // 3. Views.
    for (u32 k = 0; k < 6; k++) f->frusta[0][k] = plane_of(cam, k);
    f->drawn_views = 1;
    if (r->view_count == 2) {
      if (!desc->views[0] || !desc->views[1])
        LOG_ERROR(RCH, "renderer: a stereo frame needs RendererBeginFrameDesc.views[0..1]; both eyes draw `camera`");
      for (u32 v = 0; v < 2 && desc->views[v]; v++)
        for (u32 k = 0; k < 6; k++) f->frusta[v][k] = plane_of(desc->views[v], k);
      f->drawn_views = desc->views[0] && desc->views[1] ? 2 : 1;
    }
  }
  // 4. The lane job (a wide scope over every lane of the group; one lane outside a group).
  if (tctx_get() && tctx_get()->group) {
    lane_scope_run(prepare_lane_job, (u64)r);
  } else {
    renderer_prepare_lane(r, cam, 0, 1);
    f->stamps[1] = os_time_ns();
  }
  if (!first) return;
  f->stamps[2] = os_time_ns();
  f->prepare_runs++;
  SceneParams& s = r->scene;
  // 6-7. Camera constants.
  mat4 jittered = renderer_jitter_projection(r, cam, 1);
  s.view_proj = mat4_mul(&jittered, &cam->view);
  s.view_proj_unjittered = cam->view_proj;
  renderer_view_temporal_constants(r, cam, &jittered, &f->prev_view_proj[0], &s.projection_override);
  s.prev_view_proj = s.projection_override.prev_view_proj;
  // 8. Stereo views.
  if (r->view_count == 2) {
    for (u32 k = 0; k < 2; k++) {
      const Camera* vc = desc->views[k] ? desc->views[k] : cam;
      SceneViewRecord& v = r->scene_views[k];
      mat4 vj = renderer_jitter_projection(r, vc, 0);
      v.view = vc->view;
      v.view_proj_unjittered = vc->view_proj;
      renderer_view_temporal_constants(r, vc, &vj, &f->prev_view_proj[1 + k], &v.projection_override);
      v.view_proj = r->jitter_fn ? v.projection_override.view_proj : vc->view_proj;
      v.prev_view_proj = v.projection_override.prev_view_proj;
      v.camera_pos = vc->pos;
      v.near_plane = vc->near_plane;
      v.far_plane = vc->far_plane;
      RendererViewParams vp = {};
      renderer_build_scene_params(&vp, vc, &vj, r->render_width, r->render_height, 1, nullptr);
      v.inv_view_proj_rot = vp.inv_view_proj_rot;
    }
  }
  // 10. History and the rest of the main block.
  f->history_valid = 1;
  RendererViewParams vp = {};
  renderer_build_scene_params(&vp, cam, &jittered, r->render_width, r->render_height, 1, nullptr);
  s.view = cam->view;
  s.camera_pos = cam->pos;
  s.lod_origin = v4{cam->lod_origin.x, cam->lod_origin.y, cam->lod_origin.z, 0.0f};
  s.inv_view_proj_rot = vp.inv_view_proj_rot;
  s.volume_view_proj_rot = vp.inv_view_proj_rot;
  s.time = desc->time;
  if (f->motion_needed_last && f->has_prev_time) {
    s.prev_time = f->prev_time;
  } else {
    s.prev_time = desc->time;
  }
  if (f->motion_needed_last) {
    f->prev_time = desc->time;
    f->has_prev_time = 1;
  }
  s.view_mode = r->view_mode >= 1 && r->view_mode <= 3 ? r->view_mode : 0;
  // 11. Skinning and blendshape bases.
  bool odd = r->frame_counter & 1;
  if (r->motion_vectors_needed) {
    s.bone_cur_base = odd ? (u32)r->plan.palette_slots : 0;
    s.bone_prev_base = odd ? 0 : (u32)r->plan.palette_slots;
  } else {
    s.bone_cur_base = s.bone_prev_base = 0;
  }
  u32 parity = (u32)(r->frame_counter & 1);
  u32 stride = (u32)r->plan.blendshape_weight_slots;
  s.bs_weights_cur_base = parity * stride;
  s.bs_weights_prev_base = (1 - parity) * stride;
  // 12. Scene colour copy.
  s.scene_color_idx = 0xFFFFFFFFu;
  if (r->scene_color_copy && scene_copy_wanted(r)) {
    RendererTransientRequest q = {};
    q.width = (u32)(r->scene_color_copy_scale * r->render_width);
    q.height = (u32)(r->scene_color_copy_scale * r->render_height);
    if (!q.width) q.width = 1;
    if (!q.height) q.height = 1;
    q.format = GPU_TEXTURE_FORMAT_R11G11B10F;
    q.views = r->view_count == 2 && r->output_mode != RENDERER_OUTPUT_TILE ? r->view_count : 0;
    q.name = "renderer: scene color copy";
    GpuRenderTarget t = renderer_transient_target(r, &q);
    if (t) s.scene_color_idx = renderer_view_texture_index(r, gpu_get_render_target_color(t, 0));
  }
  if (r->output_mode == RENDERER_OUTPUT_TILE) s.view_flags = 1;
  // 13. The depth later passes sample: the opaque depth copy when this frame makes one.
  renderer_prepare_opaque_depth_copy(r);
  GpuTexture depth = renderer_scene_depth_target(r);
  s.scene_depth_idx = depth ? renderer_view_texture_index(r, depth) : 0;
  // 14. Statistics.
  u64 end = os_time_ns();
  f->stats.models_ns = f->stamps[1] > f->stamps[0] ? f->stamps[1] - f->stamps[0] : 0;
  f->stats.instances_ns = f->stamps[2] > f->stamps[1] ? f->stamps[2] - f->stamps[1] : 0;
  f->stats.merge_ns = end > f->stamps[2] ? end - f->stamps[2] : 0;
  f->stats.total_ns = end > f->stamps[0] ? end - f->stamps[0] : 0;
  r->scene_dirty = 1;
}

// ---- the draw step --------------------------------------------------------------------------------

void renderer_update_light_constants(RendererState* r, const Camera* camera) {
  (void)camera;
  renderer_update_exposure(r);
}

// The additional output pass tables and then the main one, each with its view bit.
static void record_tables(RendererState* r, const RendererBeginFrameDesc* desc, const f32 clear[4]) {
  for (u32 k = 1; k <= 3; k++) {
    RendererPipeline* pl = r->pipelines[k];
    if (!pl) continue;
    u8 mask = r->view_mask;
    r->view_mask = (u8)(1u << (k + 2));
    RendererPipelineRun run;
    renderer_run_init(r, pl, &run, desc);
    memcpy(run.clear_color, clear, sizeof(run.clear_color));
    pl->desc.frame(r, pl->user, &run);
    r->view_mask = mask;
  }
  RendererPipeline* pl = r->pipelines[0];
  if (!pl) return;
  RendererPipelineRun run;
  renderer_run_init(r, pl, &run, desc);
  memcpy(run.clear_color, clear, sizeof(run.clear_color));
  // The motion target of this frame (the main pipeline's external "motion" target).
  GpuRenderTarget motion = renderer_acquire_motion_target(r);
  for (u32 t = 0; t < pl->desc.target_count; t++)
    if (pl->desc.targets[t].external && pl->desc.targets[t].name && !strcmp(pl->desc.targets[t].name, "motion")) run.targets[t] = motion;
  renderer_upload_scene_params(r);
  pl->desc.frame(r, pl->user, &run);
  r->current_run = nullptr;
}

void renderer_draw_step(RendererState* r, const RendererBeginFrameDesc* desc) {
  sync_lanes();
  if (!first_lane()) return;
  RendererFrameState* f = r->frame;
  f->draw_runs++;
  // The quality update and the quality_changed flush ran once in the drain. A pending resize is
  // applied here, before anything records (the only point inside the frame where it may be).
  if (r->size_dirty) {
    r->inside_draw_frame = 0;
    renderer_apply_resize(r);
    r->inside_draw_frame = 1;
  }
  renderer_update_lod_bias(r);
  // Open the recording window.
  r->recording_feature = -1;
  f->in_draw = 1;
  f->debug_view = 0;
  f->acquire_motion = desc ? desc->acquire_motion : nullptr;
  f->acquire_motion_user = desc ? desc->acquire_motion_user : nullptr;
  f->motion_target = 0;
  r->lighting_dirty = 1;
  renderer_update_light_constants(r, desc ? desc->camera : nullptr);
  if (!r->has_output_target) {
    WindowMetrics m = {};
    qx_window_metrics(&m);
    bool changed = m.width != f->window_w || m.height != f->window_h || fabsf(m.dpr - f->window_scale) > 1.1920929e-7f;
    if (m.width && m.height && m.dpr > 0.0f && changed) {
      f->window_w = m.width, f->window_h = m.height, f->window_scale = m.dpr;
      // The output follows the window: the render size (and every size-dependent target) is
      // computed from it by the resize below.
      r->output_width = m.width, r->output_height = m.height, r->output_scale = m.dpr;
      u32 w = (u32)(m.width * m.dpr), h = (u32)(m.height * m.dpr);
      gpu_resize_swapchain(w ? w : 1, h ? h : 1);
      renderer_request_resize(r);
    }
  }
  // Deferred geometry frees (three GPU frames late), then the frame's buffer flushes.
  renderer_note_shadow_uploads(r);
  if (r->geometry) geometry_pool_retire(r->geometry, gpu_get_frame_index());
  gpu_staged_buffer_flush(&r->material_buffer);
  gpu_staged_buffer_flush(&r->draw_data);
  gpu_stream_buffer_flush(&r->transforms);
  if (r->instance_indices.stride) gpu_stream_buffer_flush(&r->instance_indices);
  if (r->shadow_indices.stride) gpu_stream_buffer_flush(&r->shadow_indices);
  // Bone palettes and blendshape data and weights reach the programs that read them.
  gpu_stream_buffer_flush(&r->bone_palette);
  if (RendererBlendshapeSystem* bs = (RendererBlendshapeSystem*)r->blendshape_system; bs && bs->buffers_made) {
    gpu_staged_buffer_flush(&bs->data_buffer);
    gpu_stream_buffer_flush(&bs->weights);
  }
  r->scene.render_width = r->render_width;
  r->scene.render_height = r->render_height;
  if (desc && desc->camera) {
    r->scene.near_plane = desc->camera->near_plane;
    r->scene.far_plane = desc->camera->far_plane;
  }
  r->scene_dirty = 1;
  f32 clear[4] = {0, 0, 0, 0};
  if (desc && !desc->keep_contents) {
    for (u32 k = 0; k < 3; k++) clear[k] = renderer_srgb_to_linear(desc->clear_color[k]);
    clear[3] = desc->clear_color[3];
    if (r->output_coverage)
      for (u32 k = 0; k < 3; k++) clear[k] *= clear[3];
  }
  renderer_final_begin_frame(r);
  record_tables(r, desc, clear);
  // The output's final pass is recorded: a screenshot request copies it now.
  renderer_screenshot_step(r);
  renderer_transient_upkeep(r);
  f->in_draw = 0;
}
