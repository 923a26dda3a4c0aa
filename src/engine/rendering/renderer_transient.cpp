// Small services of the frame: the motion-vector target the application lends, the pool of
// transient render targets passes borrow for one frame, the debug-view override and the pause of
// the overlay pass that lets another system record into the output.
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Supplies passes with borrowed or derived GPU resources: motion vectors, pooled render targets, a
// copy of the opaque depth and an R32F version of a depth texture. Their pipelines, targets and
// counters live in one state created on first need, so code that reads r->transient directly has
// to accept null. For motion, the acquire step makes the built-in pipeline that the draw step
// later looks up. For opaque depth, preparation readies the target, a later call records the copy,
// and readers choose between it and the scene depth. Pool loans last until the upkeep call.
static const char* RCH = "rendering";

static const u32 motion_vectors_vs_words[] = {
#include "motion_vectors.vert.inc"
};
static const u32 motion_vectors_fs_words[] = {
#include "motion_vectors.frag.inc"
};
static const u32 depth_r32f_words[] = {
#include "depth_r32f.comp.inc"
};

static bool on_main_thread(void) { return tctx_get() == nullptr || lane_is_first(); }

static RendererTransientState* transient_state(RendererState* r) {
  if (!r->transient) r->transient = (RendererTransientState*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererTransientState), 16, 1);
  return r->transient;
}

// ---- motion vectors -------------------------------------------------------------------------------

// The built-in `motion_vectors` pipeline for the motion pass's layout (one RGBA16F colour, depth
// test and write), made on the first acquire (compiled there, so that the first frame that asks
// for motion vectors has them): the instance depth program's state with the motion program,
// _SceneParams read by both stages.
static GpuPipeline motion_vectors_pipeline(RendererState* r) {
  RendererTransientState* t = transient_state(r);
  // A handle whose upper 32 bits are zero counts as absent, here and in the similar tests below,
  // so a creation that failed is tried again on the next acquire.
  if (t->motion_vectors >> 32) return t->motion_vectors;
  RendererTargetLayout l = renderer_phase_target_layout(r, RENDERER_PHASE_MOTION);
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  renderer_depth_program_desc(d, 0);
  d->name = "motion_vectors";
  d->vs_code = motion_vectors_vs_words;
  d->vs_code_len = sizeof(motion_vectors_vs_words);
  d->fs_code = motion_vectors_fs_words;
  d->fs_code_len = sizeof(motion_vectors_fs_words);
  d->uniform_blocks[0].stage = GPU_STAGE_VERTEX | GPU_STAGE_FRAGMENT;
  pipeline_desc_set_targets(r, &l, d);
  // Assigned after pipeline_desc_set_targets, so that the single RGBA16F colour with writes
  // enabled stands whatever that call stored.
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  d->color_write_disabled = 0;
  d->cull_mode = GPU_CULL_NONE;
  pipeline_set_view_count(d, l.view_count);
  gpu_pipeline_blend_masks(d);
  t->motion_vectors = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  return t->motion_vectors;
}

u32 renderer_motion_pass_enabled(RendererState* r) { return r->motion_vectors_needed; }

GpuRenderTarget renderer_acquire_motion_target(RendererState* r) {
  RendererFrameState* f = r->frame;
  // Cleared before the early returns, so a frame without a usable target leaves 0 rather than the
  // previous handle.
  f->motion_target = 0;
  if (!r->motion_vectors_needed) return 0;
  // A reset costs one frame of motion vectors. The flag stays pending while they are not needed,
  // because the test above returns first.
  if (f->motion_reset) {
    f->motion_reset = 0;
    return 0;
  }
  if (!f->acquire_motion) return 0;
  GpuPipeline mv = motion_vectors_pipeline(r);
  // The pipeline is checked before the callback, so the application is not asked for a target
  // while the built-in program cannot draw.
  if (!(mv >> 32) || gpu_pipeline_status(mv) != 1) return 0;
  GpuRenderTarget t = f->acquire_motion(f->acquire_motion_user);
  if (!(t >> 32)) return 0;
  GpuRenderTargetInfo info = {};
  gpu_get_render_target_info(&info, t);
  u32 views = info.view_count ? info.view_count : 1, want = r->view_count ? r->view_count : 1;
  bool ok = info.sample_count <= 1 && info.has_depth && views == want && gpu_get_render_target_format(t, 0) == GPU_TEXTURE_FORMAT_RGBA16F;
  if (!ok) {
    // The flag limits the message to one, and this function does not clear it; an unsuitable
    // target is still refused on later frames.
    if (!f->motion_error_logged)
      LOG_ERROR(RCH, "renderer: acquire_motion returned a target that is not single-sample RGBA16F + depth, unmapped, with % views; motion vectors skipped",
                want);
    f->motion_error_logged = 1;
    return 0;
  }
  f->motion_target = t;
  return t;
}

// The motion draw list's entries with their materials' motion pipelines (one still compiling is
// not drawn); an entry whose material has none is drawn with the built-in motion program, its
// _SceneParams and the instance buffers bound, unless the material asks to be skipped
// (RENDERER_MOTION_SKIP). The pipeline and the material's resources are
// applied when the entry changes, the bindings when the material does.
void renderer_motion_draw(RendererState* r) {
  const RendererPrepareState* p = r->prepare_state;
  if (!p || !p->motion_draw_count) return;
  u32 current = 0xFFFFFFFFu;
  u64 bound = 0;
  bool ready = false;
  // On the stack: the renderer's arena gives nothing back, and this runs every frame.
  GpuBindings bindings;
  memset(&bindings, 0, sizeof(bindings));
  GpuBindings* b = &bindings;
  for (u32 i = 0; i < p->motion_draw_count; i++) {
    const RendererMotionDraw& d = p->motion_draws[i];
    if (d.kind == 1 || d.bucket >= p->bucket_count) continue;
    const RendererBucket& k = p->buckets[d.bucket];
    RendererMaterial* m = k.material ? renderer_material_data(r, k.material) : nullptr;
    u32 entry = m ? m->motion_pipeline_index : RENDERER_MOTION_GENERIC;
    if (entry == RENDERER_MOTION_SKIP) continue;
    // An index past the pipeline table selects the built-in program. RENDERER_MOTION_SKIP is
    // tested earlier so that it cannot end up here.
    if (entry >= r->pipeline_entry_count) {
      const u32 builtin = 0xFFFFFFFEu;
      // The pipeline is looked up here, not made, so without an earlier acquire that made it these
      // draws are dropped.
      GpuPipeline mv = r->transient ? r->transient->motion_vectors : 0;
      if (!(mv >> 32) || gpu_pipeline_status(mv) != 1) continue;
      if (current != builtin) {
        current = builtin;
        gpu_apply_pipeline(mv);
        GpuUniformRange scene = renderer_upload_scene_params(r);
        gpu_apply_uniforms(0, &scene);
        renderer_depth_program_bindings(r, b);
        gpu_apply_bindings(b);
        bound = 0;
      }
      u32 base = d.base;
      gpu_set_root_constants(&base, 4);
      gpu_draw_indexed(k.index_count, d.count, k.first_index, d.base);
      transient_state(r)->motion_draws++;
      r->transient->motion_fallback_draws++;
      continue;
    }
    if (entry != current) {
      current = entry;
      GpuPipeline gp = r->pipeline_entries[entry].pipeline;
      // Status is read once per run of equal entries. An entry that is not ready becomes current
      // without being applied, and its draws are passed over; the next different entry applies its
      // own pipeline.
      ready = (gp >> 32) && gpu_pipeline_status(gp) == 1;
      if (ready) {
        gpu_apply_pipeline(gp);
        renderer_bind_material_resources(r, entry);
      }
      bound = 0;
    }
    if (!ready) continue;
    // A pipeline change resets bound, so the same material can be bound again: entries 3, 3, 5
    // with materials a, b, b apply two pipelines and three sets of bindings.
    if (k.material != bound) {
      RendererSrvBuffers srv;
      memset(&srv, 0, sizeof(srv));
      renderer_resolve_srv_buffers(r, entry, m, &srv);
      memset(b, 0, sizeof(*b));
      b->index_buffer = r->geometry ? r->geometry->indices.device_buffer : r->index_buffer;
      b->index_format = GPU_INDEX_FORMAT_U16;
      const GpuPipelineDesc* pd = r->pipeline_entries[entry].desc;
      u32 n = pd ? pd->srv_buffer_count : srv.count;
      if (n > 32) n = 32;
      b->storage_buffer_count = n;
      // Slots from 16 up, unwritten slots and null buffers get the neutral buffer, so the pipeline
      // does not meet an empty slot. With n at 3 and written at 5 (binary 101), slot 1 is neutral.
      for (u32 s = 0; s < n; s++) b->storage_buffers[s] = s < 16 && (srv.written >> s & 1) && srv.buffers[s] ? srv.buffers[s] : r->neutral_storage;
      gpu_apply_bindings(b);
      bound = k.material;
    }
    u32 base = d.base;
    gpu_set_root_constants(&base, 4);
    gpu_draw_indexed(k.index_count, d.count, k.first_index, d.base);
    transient_state(r)->motion_draws++;
  }
}

// ---- transient targets ----------------------------------------------------------------------------

GpuRenderTarget renderer_transient_target(RendererState* r, const RendererTransientRequest* q) {
  QX_ASSERTF(on_main_thread(), "renderer_transient_target: main thread only");
  RendererTransientState* t = r->transient;
  if (!t) t = r->transient = (RendererTransientState*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererTransientState), 16, 1);
  // Zeros become 1 before the search, so requests for 0 and for 1 view or sample share an entry.
  u32 views = q->views ? q->views : 1, samples = q->samples ? q->samples : 1;
  for (u32 i = 0; i < t->count; i++) {
    RendererTransientEntry& e = t->entries[i];
    // Name and flags are not part of the match, so a reused target keeps those of its first
    // request.
    if (e.in_use || e.width != q->width || e.height != q->height || e.format != q->format || e.views != views || e.samples != samples)
      continue;
    e.in_use = 1;
    e.last_use = r->frame_counter;
    return e.target;
  }
  GpuRenderTargetDesc d = {};
  d.name = q->name ? q->name : "renderer: transient";
  d.width = q->width;
  d.height = q->height;
  d.color_count = 1;
  d.color_formats[0] = q->format;
  d.sample_count = samples;
  d.view_count = views > 1 ? views : 0;
  GpuRenderTarget rt = gpu_make_render_target(&d);
  if (!rt) return 0;
  // Capacity grows from 0 to 8, then 16 and so on. The array may move, so the reference to the new
  // entry is taken after this step.
  if (t->count == t->capacity) {
    u32 cap = t->capacity < 8 ? 8 : t->capacity * 2;
    t->entries = (RendererTransientEntry*)r->allocator.realloc(r->allocator.ctx, t->entries, (u64)cap * sizeof(RendererTransientEntry), 0);
    t->capacity = cap;
  }
  RendererTransientEntry& e = t->entries[t->count++];
  // The clear also leaves the final zero byte that strncpy omits when it cuts a long name.
  memset(&e, 0, sizeof(e));
  e.width = q->width, e.height = q->height, e.format = q->format, e.views = views, e.samples = samples, e.flags = q->flags;
  strncpy(e.name, d.name, sizeof(e.name) - 1);
  e.target = rt;
  e.last_use = r->frame_counter;
  e.in_use = 1;
  return rt;
}

// Ends the loans of the frame: a later request may hand out a listed target again, so borrowers
// must be finished with theirs before this runs.
void renderer_transient_upkeep(RendererState* r) {
  RendererTransientState* t = r->transient;
  if (!t) return;
  for (u32 i = 0; i < t->count;) {
    RendererTransientEntry& e = t->entries[i];
    e.in_use = 0;
    // A target last used at frame 100 is destroyed once the counter reaches 221. The last entry
    // takes its place and i does not advance, so the moved entry is examined too.
    if (r->frame_counter >= e.last_use + 121) {
      gpu_destroy_render_target(e.target);
      t->entries[i] = t->entries[--t->count];
      continue;
    }
    i++;
  }
}

// ---- debug view and the overlay pause -------------------------------------------------------------

void renderer_set_debug_view(RendererState* r, GpuTexture texture) {
  QX_ASSERTF(r->recording_feature >= 0, "renderer_set_debug_view: call it from a record fn");
  r->frame->debug_view = texture;
  // The final samples it: outside a render pass it moves to shader reads now.
  if (texture && !r->view_pass_open) gpu_texture_barrier(texture, GPU_ACCESS_READ);
}

// ---- scene colour copy ----------------------------------------------------------------------------

i32 renderer_set_scene_color_copy(RendererState* r, i32 enable) {
  QX_ASSERTF(!r->inside_draw_frame, "renderer_set_scene_color_copy: outside draw_frame");
  r->scene_color_copy = enable ? 1u : 0u;
  return 1;
}

// Ends the open pass but leaves current_color_target in place, where renderer_overlay_resume finds
// it. On a result of 0 the pass goes on and out is untouched; a second suspend before a resume
// also gives 0.
i32 renderer_overlay_suspend(RendererState* r, GpuRenderTarget* out) {
  if (!r->in_overlay || r->overlay_suspended || !(r->current_color_target >> 32)) return 0;
  gpu_end_pass();
  r->overlay_suspended = 1;
  if (out) *out = r->current_color_target;
  return 1;
}

void renderer_overlay_resume(RendererState* r) {
  QX_ASSERTF(r->overlay_suspended, "renderer_overlay_resume without renderer_overlay_suspend");
  GpuPassDesc p = {};
  p.render_target = r->current_color_target;
  // Loading keeps what the overlay and the other system have drawn so far; a clear would erase it.
  p.load_color = 1;
  p.load_depth = 1;
  gpu_begin_pass(&p);
  r->overlay_suspended = 0;
}

// ---- the opaque depth copy ------------------------------------------------------------------------

void renderer_prepare_opaque_depth_copy(RendererState* r) {
  RendererTransientState* t = transient_state(r);
  // Reset first, so that an early return below sends renderer_scene_depth_target to the scene's
  // own depth.
  t->opaque_depth_filled = 0;
  const RendererPrepareState* p = r->prepare_state;
  if (!p || !p->needs_opaque_depth_copy || r->direct || r->output_mode != RENDERER_OUTPUT_FULL) return;
  u32 reads = 0;
  for (u32 i = 0; i < r->feature_count; i++)
    if (r->features[i].live) reads |= r->features[i].reads;
  bool default_final = !r->final_chain || r->final_chain->current_material == r->final_chain->default_material;
  // One reason is enough to go on: a live feature with read bit 3, 4, 5 or 9, a final material
  // other than the default, multiview output, or a transparent draw.
  if (!(reads & 0x238u) && default_final && !renderer_multiview_output(r) && p->transparent_count == 0) return;
  RendererPipeline* pl = r->pipelines[0];
  if (!pl || !pl->desc.targets[0].has_depth) return;
  u32 w = r->render_width ? r->render_width : 1, h = r->render_height ? r->render_height : 1;
  if (t->opaque_depth_copy >> 32) {
    GpuExtent e = gpu_get_render_target_extent(t->opaque_depth_copy, 0);
    if ((u32)e.width != w || (u32)e.height != h) gpu_resize_render_target(t->opaque_depth_copy, w, h);
  } else {
    GpuRenderTargetDesc d = {};
    d.name = "renderer: opaque depth copy";
    d.width = w;
    d.height = h;
    d.depth_only = 1;
    d.needs_depth = 1;
    // Takes the scene target's depth format because the two textures are copied directly, with no
    // conversion pass between them.
    d.depth_format = pl->desc.targets[0].depth_format;
    d.sample_count = 1;
    d.view_count = r->view_count >= 2 ? r->view_count : 0;
    t->opaque_depth_copy = gpu_make_render_target(&d);
    if (!(t->opaque_depth_copy >> 32)) return;
  }
  // Set once the target is ready, before renderer_copy_opaque_depth records the copy; a read
  // between the two would not see this frame's depth.
  t->opaque_depth_filled = 1;
}

u32 renderer_opaque_depth_copy_filled(RendererState* r) { return r->transient && r->transient->opaque_depth_filled; }

void renderer_copy_opaque_depth(RendererState* r, RendererPipelineRun* run) {
  RendererTransientState* t = r->transient;
  if (!t || !t->opaque_depth_filled || !run->targets[0]) return;
  // A multisampled scene depth is resolved first; the copy takes the single-sample depth.
  renderer_resolve_scene_depth(r);
  GpuTexture src = gpu_get_render_target_depth(run->targets[0]);
  GpuTexture dst = gpu_get_render_target_depth(t->opaque_depth_copy);
  if (!src || !dst) return;
  gpu_copy_texture(dst, src);
  gpu_texture_barrier(dst, GPU_ACCESS_READ);
  t->opaque_depth_copies++;
}

GpuTexture renderer_scene_depth_target(RendererState* r) {
  if (renderer_opaque_depth_copy_filled(r)) return gpu_get_render_target_depth(r->transient->opaque_depth_copy);
  GpuRenderTarget rt = r->pipelines[0] && r->pipelines[0]->targets[0] ? r->pipelines[0]->targets[0] : r->default_depth;
  return rt ? gpu_get_render_target_depth(rt) : 0;
}

// ---- the R32F depth copy --------------------------------------------------------------------------

static GpuComputePipeline depth_r32f_program(RendererState* r) {
  RendererTransientState* t = transient_state(r);
  if (t->depth_r32f_program >> 32) return t->depth_r32f_program;
  // On the stack: the renderer's arena gives nothing back, and a device that refuses the program
  // is asked again each frame a feature wants the copy.
  GpuComputePipelineDesc desc;
  memset(&desc, 0, sizeof(desc));
  GpuComputePipelineDesc* d = &desc;
  d->name = "depth_r32f";
  d->cs_code = depth_r32f_words;
  d->cs_code_len = sizeof(depth_r32f_words);
  d->texture_binding_count = 1;
  d->texture_bindings[0] = {GPU_STAGE_COMPUTE, 0, 0, 1, GPU_TEX_BIND_SINGLE, 1, 0, 0};
  d->sampler_binding_count = 1;
  d->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
  d->storage_image_count = 1;
  d->storage_images[0] = {0, GPU_TEXTURE_FORMAT_R32F, {0, 0, 0}};
  d->thread_group_x = 8, d->thread_group_y = 8, d->thread_group_z = 1;
  // Compilation runs in the background, so renderer_depth_r32f returns 0 until the status becomes
  // 1.
  d->compile_async = 1;
  t->depth_r32f_program = gpu_make_compute_pipeline(d);
  return t->depth_r32f_program;
}

GpuTexture renderer_depth_r32f(RendererState* r, GpuTexture depth, bool make) {
  RendererTransientState* t = transient_state(r);
  if (!t) return 0;
  // Stored as the counter plus one, so that a zeroed state does not look like a copy made at frame
  // 0.
  const u64 frame = r->frame_counter + 1;
  // One copy serves the whole frame: later calls get it whatever depth they pass, and with make
  // false a caller can ask for it without causing the work.
  if (t->depth_r32f_frame == frame) return t->depth_r32f;
  if (!make || !(depth >> 32) || gpu_get_texture_kind(depth) != GPU_TEXTURE_2D) return 0;
  const GpuComputePipeline p = depth_r32f_program(r);
  if (!(p >> 32) || gpu_compute_pipeline_status(p) != 1) return 0;
  GpuTextureInfo info = {};
  if (!gpu_get_texture_desc(depth, &info) || !info.width || !info.height) return 0;
  if (t->depth_r32f && (t->depth_r32f_width != info.width || t->depth_r32f_height != info.height))
    gpu_destroy_texture(t->depth_r32f), t->depth_r32f = 0;
  if (!t->depth_r32f) {
    const GpuStorageTextureDesc sd = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_R32F, info.width, info.height, 1, 1, 1};
    t->depth_r32f = gpu_make_storage_texture(&sd);
    if (!t->depth_r32f) return 0;
    t->depth_r32f_width = info.width, t->depth_r32f_height = info.height;
  }
  gpu_texture_barrier(depth, GPU_ACCESS_READ);
  gpu_texture_barrier(t->depth_r32f, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(p);
  GpuComputeBindings b;
  memset(&b, 0, sizeof(b));
  b.texture_count = 1;
  b.textures[0] = depth;
  b.image_count = 1;
  b.images[0] = {t->depth_r32f, 0};
  gpu_apply_compute_bindings(&b);
  // Rounded up so that partial 8 by 8 groups are covered: 1920 by 1080 gives 240 by 135 groups,
  // and a width of 1921 gives 241 across.
  gpu_dispatch((info.width + 7) / 8, (info.height + 7) / 8, 1);
  gpu_texture_barrier(t->depth_r32f, GPU_ACCESS_READ);
  // Stamped after the dispatch, so a call that returned early can be tried again in the same
  // frame.
  t->depth_r32f_frame = frame;
  t->depth_r32f_copies++;
  return t->depth_r32f;
}
