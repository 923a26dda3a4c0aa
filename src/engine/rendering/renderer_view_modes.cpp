// Debug view modes (feature qx_view_modes): after the transparent passes every visible instance is
// drawn from the main view with the mode's override pipeline (world normals, layer count or
// wireframe) into a transient image, which the feature's OVERLAY record composites over the
// output with one full-screen triangle.
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

static const u32 composite_fs[] = {
#include "view_mode_composite.frag.inc"
};

static bool on_main_thread(void) { return tctx_get() == nullptr || lane_is_first(); }
static bool mode_draws(u32 mode) { return mode >= 2 && mode <= 5; }
static bool ready(GpuPipeline p) { return (p >> 32) && gpu_pipeline_status(p) == 1; }

void renderer_set_view_mode(RendererState* r, u32 mode) {
  QX_ASSERTF(on_main_thread() && !renderer_in_draw_window(r), "renderer_set_view_mode: main thread, outside draw_frame");
  r->view_mode = mode;
  // The override pipelines are made here: the maker refuses inside a frame, where the pass needs them.
  if (mode_draws(mode) && r->view_modes_feature) renderer_make_override_pipeline(r, mode);
}

void renderer_view_modes_prepass(RendererState* r) {
  RendererPhaseState* s = renderer_phase_state(r);
  s->view_mode_image = 0;  // the previous frame's image is forgotten
  const u32 mode = r->view_mode;
  RendererFeatureRecord* f = renderer_feature_get(r, r->view_modes_feature);
  if (!mode_draws(mode) || !f || !r->instance_state) return;
  const u32 slot = mode == 4 ? 0 : mode == 5 ? 1 : 2;
  GpuPipeline over = s->override_pipelines[slot];
  if (!ready(over)) return;
  HandleArray<RendererSubmeshInstance>* a = &r->instance_state->submesh_instances;
  if (!a->count) return;
  // Modes 4 and 5 show geometry density and edges at the output's resolution when the render
  // size is upscaled temporally.
  const bool output_size = (mode == 4 || mode == 5) && r->render_mode == RENDERER_MODE_TAAU;
  RendererTransientRequest q = {};
  q.width = output_size ? r->output_width : r->render_width;
  q.height = output_size ? r->output_height : r->render_height;
  q.format = mode == 4 ? GPU_TEXTURE_FORMAT_R16F : GPU_TEXTURE_FORMAT_RGBA8;
  q.name = "view_mode";
  if (!q.width || !q.height) return;
  GpuRenderTarget t = renderer_transient_target(r, &q);
  if (!t) return;
  // The instances: every live one (the draw skips hidden ones).
  ThreadContext* c = tctx_get();
  TempScope scope = {};
  Arena* scratch = c ? c->temp[0] : nullptr;
  if (scratch) temp_scope_begin(&scope, scratch);
  const u64 bytes = (u64)a->count * sizeof(u64);
  u64* handles = scratch ? (u64*)arena_alloc(scratch, bytes, 8, 0) : (u64*)r->allocator.alloc(r->allocator.ctx, bytes, 8, 0);
  for (u32 i = 0; i < a->count; i++) handles[i] = handle_array_handle_at(a, i);
  // The main view as the frame's scene parameters hold it.
  const SceneParams& sp = r->scene;
  RendererViewParams view = {};
  view.jittered_view_proj = sp.view_proj;
  view.view = sp.view;
  view.view_proj = sp.view_proj_unjittered;
  view.prev_view_proj = sp.prev_view_proj;
  view.pos = sp.camera_pos;
  view.near_plane = sp.near_plane;
  view.far_plane = sp.far_plane;
  view.inv_view_proj_rot = sp.inv_view_proj_rot;
  view.render_width = q.width;
  view.render_height = q.height;
  RendererTargetLayout layout = {};
  layout.color_count = 1;
  layout.color_formats[0] = q.format;
  layout.sample_count = 1;
  GpuPassDesc pass = {};
  pass.render_target = t;
  if (mode == 5) {
    pass.clear_color[0] = 0.075f, pass.clear_color[1] = 0.08f, pass.clear_color[2] = 0.09f, pass.clear_color[3] = 1.0f;
  }
  RendererDrawInstancesDesc d = {};
  d.view = &view;
  d.instances = handles;
  d.count = a->count;
  d.mode = RENDERER_DRAW_OVERRIDE;
  d.override_pipeline = over;
  d.no_clusters = 1;
  d.no_shadows = 1;
  d.view_mask = 0xFF;
  // The pass records as the view-mode feature in AFTER_RESOLVE (the stage whose passes it may open).
  const i32 saved_feature = r->recording_feature;
  const u32 saved_phase = r->recording_phase;
  r->recording_feature = (i32)((r->view_modes_feature & 0xFFFF) - 1);
  r->recording_phase = RENDERER_PHASE_AFTER_RESOLVE;
  renderer_begin_view_pass(r, &pass, &layout);
  renderer_draw_instances(r, &d);
  renderer_end_view_pass(r);
  r->recording_feature = saved_feature;
  r->recording_phase = saved_phase;
  if (scratch) temp_scope_end(&scope);
  else r->allocator.free(r->allocator.ctx, handles);
  s->view_mode_image = t;
  s->view_mode_image_mode = mode;
  s->view_mode_draws++;
}

// The composite pipeline for the overlay pass's layout, made on first use per layout.
static GpuPipeline composite_pipeline(RendererState* r) {
  RendererPhaseState* s = renderer_phase_state(r);
  RendererTargetLayout layout = renderer_phase_target_layout(r, RENDERER_PHASE_OVERLAY);
  if (!layout.color_count) return 0;
  const u64 key = renderer_target_layout_key(&layout, 6);
  for (u32 i = 0; i < s->composite_count; i++)
    if (s->composites[i].layout_key == key) return s->composites[i].pipeline;
  if (s->composite_count == 4) return 0;
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  memset(d, 0, sizeof(*d));
  d->name = "view_mode_composite";
  u32 vs_bytes = 0;
  d->vs_code = builtin_blit_simple_vs(&vs_bytes);
  d->vs_code_len = vs_bytes;
  d->fs_code = composite_fs;
  d->fs_code_len = (u32)sizeof(composite_fs);
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, 16, 0, 0, renderer_fnv1a32("_ViewModeParams")};
  d->texture_binding_count = 1;
  d->texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->texture_bindings[0].texture_binding = 0;
  d->texture_bindings[0].array_size = 1;
  d->texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  d->sampler_binding_count = 1;
  d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  d->cull_mode = GPU_CULL_NONE;
  pipeline_desc_set_targets(r, &layout, d);
  d->depth_test = 0;
  d->depth_write = 0;
  d->compile_async = 1;
  gpu_pipeline_blend_masks(d);
  GpuPipeline p = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  s->composites[s->composite_count++] = RendererPipelineVariant{key, p};
  return p;
}

void renderer_view_modes_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  (void)ctx;
  (void)user;
  RendererPhaseState* s = renderer_phase_state(r);
  GpuRenderTarget image = s->view_mode_image;
  if (!image) return;
  s->view_mode_image = 0;  // consumed
  GpuPipeline p = composite_pipeline(r);
  if (!ready(p)) return;
  const u32 mode = s->view_mode_image_mode;
  u32 words[4] = {mode == 4 ? 1u : mode == 5 ? 0u : 2u, 0, 0, 0};
  gpu_apply_pipeline(p);
  gpu_apply_uniform_data(0, words, 16);
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  b.texture_count = 1;
  b.textures[0] = gpu_get_render_target_color(image, 0);
  gpu_apply_bindings(&b);
  gpu_draw(3, 1);
  s->view_mode_composites++;
}
