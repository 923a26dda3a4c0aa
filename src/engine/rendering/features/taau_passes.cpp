// The temporal upscaler's software frames: the compute chain at the render size (previous-depth
// reconstruction with dilated motion, the desktop reactive mask, the luminance pyramid and the
// exposure, the depth clip, the locks) and the output-size accumulation pass.
#include <math.h>
#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/features/taau_internal.h"
#include "engine/rendering/renderer_internal.h"

// Records one software-upscaled frame as a chain of compute dispatches that ends in a full-screen
// draw into the output-size resolve target. Both variants scatter depth and motion, build
// luminance and exposure, clip by depth, find locks, resolve, and close with taau_finish. History
// is kept in pairs: index f or d is written this frame while f ^ 1 or d ^ 1 holds last frame's
// data. The steps share the textures and buffers of TaauState, so the barriers between them carry
// the order. The frames apply their pipelines unchecked, so taau_software_ready must have answered
// true beforehand.
static u32 taau_groups(u32 n) { return (n + 7) / 8; }

// At GPU profile level 2 the upscaler's passes are zones of their own (the feature's zone closes
// where they begin).
static void taau_zone(const char* name) {
  // Each zone ends the open scope and begins its own, so one scope is open at either profile level
  // and the single perf_gpu_scope_end at the end of a frame stays balanced. Call it only after the
  // frame has opened "g.taau".
  if (perf_gpu_profile_mode() < 2) return;
  perf_gpu_scope_end();
  perf_gpu_scope_begin(name);
}

static void taau_barriers(const GpuTexture* textures, u32 count, u32 access) {
  for (u32 i = 0; i < count; i++) gpu_texture_barrier(textures[i], access);
}

bool taau_software_ready(const TaauState* s) {
  const GpuComputePipeline shared[5] = {s->scatter_pipeline, s->pyramid_pipeline, s->downsample_pipeline, s->exposure_pipeline,
                                        s->lock_pipeline};
  // Liveness is tested before the status, so the status is not asked of a dead handle.
  for (GpuComputePipeline p : shared)
    if (!taau_live(p) || gpu_compute_pipeline_status(p) != 1) return false;
  // The mobile variant replaces the autogen and depth clip compute pipelines with one graphics
  // pipeline. Only the running variant's pipelines are asked for, or a frame would wait for some
  // it does not use.
  if (s->mobile)
    return taau_live(s->clip_pipeline) && gpu_pipeline_status(s->clip_pipeline) == 1 && taau_live(s->mobile_pipeline) &&
           gpu_pipeline_status(s->mobile_pipeline) == 1 && taau_live(s->mobile_resolve_targets[0]);
  return taau_live(s->autogen_pipeline) && gpu_compute_pipeline_status(s->autogen_pipeline) == 1 && taau_live(s->depthclip_pipeline) &&
         gpu_compute_pipeline_status(s->depthclip_pipeline) == 1 && taau_live(s->resolve_pipeline) &&
         gpu_pipeline_status(s->resolve_pipeline) == 1 && taau_live(s->resolve_targets[0]);
}

// One compute dispatch with its binding record (the frame's only allocation).
struct TaauDispatch {
  // The array sizes are those of the desktop depth clip, which fills all three: 2 buffers, 3
  // images and 6 textures. A step that needs more must enlarge them, as nothing checks the counts.
  GpuBuffer buffers[2];
  u32 buffer_count;
  GpuComputeImageBinding images[3];
  u32 image_count;
  GpuTexture textures[6];
  u32 texture_count;
};

static void taau_dispatch(TaauState* s, GpuComputePipeline p, const void* block, u32 block_bytes, const TaauDispatch& d, u32 gx, u32 gy) {
  gpu_apply_compute_pipeline(p);
  gpu_apply_compute_uniforms(0, block, block_bytes);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  // The record is zeroed first, so binding kinds that a step does not use keep a count of 0.
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->uav_buffer_count = d.buffer_count;
  // Only the filled front part of each array is copied, so entries must be packed from index 0 and
  // their order is the slot order the program sees.
  memcpy(b->uav_buffers, d.buffers, d.buffer_count * sizeof(GpuBuffer));
  b->image_count = d.image_count;
  memcpy(b->images, d.images, d.image_count * sizeof(GpuComputeImageBinding));
  b->texture_count = d.texture_count;
  memcpy(b->textures, d.textures, d.texture_count * sizeof(GpuTexture));
  gpu_apply_compute_bindings(b);
  gpu_dispatch(gx, gy, 1);
}

// Gives 1 from a reset until taau_finish marks the history valid, so exactly the first software
// frame after a reset passes 1 to the exposure and desktop depth clip programs.
static f32 taau_reset_word(const TaauState* s) { return s->history_valid ? 0.0f : 1.0f; }

// First step of a view: from the scene's depth and motion it fills prev_depth and this frame's
// dilated texture, which the depth clip and the resolve read later.
static void taau_scatter(TaauState* s, const TaauInput* in, u32 v) {
  const u32 d = s->dilated_index;
  taau_zone("g.taau.scatter");
  gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_READ);
  gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(s->dilated[d], GPU_ACCESS_STORAGE);
  gpu_texture_barrier(in->depth_target, GPU_ACCESS_READ);
  gpu_texture_barrier(in->motion, GPU_ACCESS_READ);
  struct {
    u32 rw, rh;
    f32 ow, oh;
    // The three zeros pad the block to 32 bytes, two full rows of 16.
    u32 v, zero[3];
  } block = {s->render_width, s->render_height, (f32)s->output_width, (f32)s->output_height, v, {0, 0, 0}};
  TaauDispatch b = {};
  b.buffers[0] = s->prev_depth, b.buffer_count = 1;
  b.images[0] = {s->dilated[d], 0}, b.image_count = 1;
  b.textures[0] = in->depth_target, b.textures[1] = in->motion, b.texture_count = 2;
  taau_dispatch(s, s->scatter_pipeline, &block, sizeof(block), b, taau_groups(s->render_width), taau_groups(s->render_height));
  // Both results are left in read access, the state the later steps start from.
  gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_READ);
  gpu_texture_barrier(s->dilated[d], GPU_ACCESS_READ);
}

// Writes mip 0 of the luminance from the colour, halves it level by level, then meters the
// exposure from the finished chain. Each dispatch depends on the one before it.
static void taau_luminance(TaauState* s, const TaauInput* in, u32 v) {
  const u32 rw = s->render_width, rh = s->render_height;
  taau_zone("g.taau.luma");
  gpu_texture_barrier(in->color, GPU_ACCESS_READ);
  gpu_texture_barrier_subresource(s->luma_mip, 0, 1, GPU_ACCESS_STORAGE);
  const u32 pb[4] = {v, 0, 0, 0};
  TaauDispatch b = {};
  b.images[0] = {s->luma_mip, 0}, b.image_count = 1;
  b.textures[0] = in->color, b.texture_count = 1;
  taau_dispatch(s, s->pyramid_pipeline, pb, sizeof(pb), b, taau_groups(rw), taau_groups(rh));
  gpu_texture_barrier_subresource(s->luma_mip, 0, 1, GPU_ACCESS_READ);
  for (u32 m = 1; m < s->luma_mip_count; m++) {
    // Each side is held at 1 or more. For 1280 x 720 at m = 10 the width is 1 but 720 >> 10 is 0,
    // and a side of 0 would give 0 groups, so the level would not be written.
    const u32 mw = rw >> m ? rw >> m : 1, mh = rh >> m ? rh >> m : 1;
    // Here the source level comes first and the view second, unlike the pyramid block, which
    // starts with the view.
    const u32 db[4] = {m - 1, v, 0, 0};
    // The source level is bound as a storage image too, not as a texture, so it must go back from
    // read to storage access before the dispatch.
    gpu_texture_barrier_subresource(s->luma_mip, m - 1, 1, GPU_ACCESS_STORAGE);
    gpu_texture_barrier_subresource(s->luma_mip, m, 1, GPU_ACCESS_STORAGE);
    TaauDispatch dd = {};
    dd.images[0] = {s->luma_mip, m - 1}, dd.images[1] = {s->luma_mip, m}, dd.image_count = 2;
    taau_dispatch(s, s->downsample_pipeline, db, sizeof(db), dd, taau_groups(mw), taau_groups(mh));
    gpu_texture_barrier_subresource(s->luma_mip, m - 1, 1, GPU_ACCESS_READ);
    gpu_texture_barrier_subresource(s->luma_mip, m, 1, GPU_ACCESS_READ);
  }
  struct {
    f32 frame_ms, reset, last_mip;
    // The last level's index goes over as a float: 11 levels give 10.0. With a single level the
    // loop above is skipped and mip 0 is the one metered.
    u32 v;
  } eb = {in->frame_ms, taau_reset_word(s), (f32)(s->luma_mip_count - 1), v};
  gpu_texture_barrier(s->luma_mip, GPU_ACCESS_READ);
  gpu_buffer_barrier(s->exposure, GPU_ACCESS_STORAGE);
  TaauDispatch e = {};
  e.buffers[0] = s->exposure, e.buffer_count = 1;
  e.textures[0] = s->luma_mip, e.texture_count = 1;
  // One group is enough, since the result is a few numbers for view v in a buffer, not an image.
  taau_dispatch(s, s->exposure_pipeline, &eb, sizeof(eb), e, 1, 1);
  gpu_buffer_barrier(s->exposure, GPU_ACCESS_READ);
}

// Runs after the depth clip in both variants: `prepared` is the desktop's compute output or the
// mobile clip pass's first colour. It writes new_locks for the resolve.
static void taau_locks(TaauState* s, GpuTexture prepared, u32 v) {
  taau_zone("g.taau.locks");
  gpu_texture_barrier(prepared, GPU_ACCESS_READ);
  gpu_texture_barrier(s->new_locks, GPU_ACCESS_STORAGE);
  // The lock program has prev_depth among its read-write buffers, so the buffer needs storage
  // access here and returns to read access afterwards.
  gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_STORAGE);
  const u32 lb[4] = {s->render_width, s->render_height, v, 0};
  TaauDispatch b = {};
  b.buffers[0] = s->prev_depth, b.buffer_count = 1;
  b.images[0] = {s->new_locks, 0}, b.image_count = 1;
  b.textures[0] = prepared, b.texture_count = 1;
  taau_dispatch(s, s->lock_pipeline, lb, sizeof(lb), b, taau_groups(s->render_width), taau_groups(s->render_height));
  gpu_texture_barrier(s->new_locks, GPU_ACCESS_READ);
  gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_READ);
}

// Nothing is drawn: beginning and ending the pass is what clears the target's colours.
static void taau_clear(GpuRenderTarget t) {
  GpuPassDesc pd = {};
  pd.render_target = t;
  gpu_begin_pass(&pd);
  gpu_end_pass();
}

static void taau_draw_fullscreen(const TaauState* s) {
  u32 vertices = 3, vs_bytes = 0;
  // With two views the renderer's multiview vertex program decides the vertex count; one view
  // keeps the single triangle of 3 vertices. The byte size it also reports is not needed.
  if (s->view_count > 1) renderer_fullscreen_vs(2, &vs_bytes, &vertices);
  gpu_draw(vertices, 1);
}

// The resolve programs' switch in the program constant (the surface programs own its other bits):
// with the output exactly twice the render size each 2 x 2 quad of output pixels lies over one
// render texel, and its variant fetches that neighbourhood once per quad (the same picture).
static constexpr u32 TAAU_QUAD_SHARES_TEXEL = 0x80000000u;

// Begins the resolve pass on `target` with `pipeline` in the variant for the sizes; returns the
// program constant to restore after the pass.
static u32 taau_begin_resolve(const TaauState* s, GpuRenderTarget target, GpuPipeline pipeline) {
  // Read before it is overwritten, because the caller has to put this value back after the pass;
  // otherwise later surface programs would run with the resolve's bits.
  const u32 constant = gpu_program_constant();
  // Both axes must match exactly: 1280 x 720 to 2560 x 1440 takes the quad variant, while 1706 x
  // 960 to the same output does not.
  const bool quad = s->output_width == 2 * s->render_width && s->output_height == 2 * s->render_height;
  // One fixed value a variant: the surface programs' bits mean nothing here.
  gpu_set_program_constant(quad ? TAAU_QUAD_SHARES_TEXEL : 0u);
  GpuPassDesc pd = {};
  pd.render_target = target;
  taau_zone("g.taau.resolve");
  gpu_begin_pass(&pd);
  gpu_apply_pipeline(pipeline);
  return constant;
}

// Must come last in a frame. It swaps the pairs, so what was just written becomes the next frame's
// history, and it ends the reset. The frames captured f on entry, so the swap does not change
// which target they return.
static void taau_finish(TaauState* s) {
  s->frame_count++;
  s->resolve_index ^= 1;
  s->dilated_index ^= 1;
  s->history_valid = 1;
  s->software_frames++;
}

GpuTexture taau_desktop_frame(TaauState* s, const TaauInput* in) {
  // With resolve_index 1, this frame writes the entries at 1 and reads those at 0 as history.
  const u32 f = s->resolve_index, fp = f ^ 1, d = s->dilated_index, dp = d ^ 1;
  const u32 views = s->view_count > 1 ? s->view_count : 1;
  // Groups cover 8 x 8 pixels and are rounded up: a width of 1285 gives 161 groups, which reach
  // 1288, so the right edge is not left out.
  const u32 gx = taau_groups(s->render_width), gy = taau_groups(s->render_height);
  perf_gpu_scope_begin("g.taau");
  // The previous target is cleared, not the current one, because the resolve below binds its
  // colours as history whether or not they are valid.
  if (!s->history_valid) {
    taau_clear(s->resolve_targets[fp]);
    s->cleared_frames++;
  }
  // Without a separate image from before the alpha passes, the reactive step gets the scene colour
  // in both slots.
  GpuTexture pre_alpha_color = in->pre_alpha_color ? in->pre_alpha_color : in->color;
  // All steps of one view finish before the next view starts; v in each block tells the program
  // which view it works on.
  for (u32 v = 0; v < views; v++) {
    taau_scatter(s, in, v);
    // Reactive generation.
    taau_zone("g.taau.autogen");
    struct {
      f32 cutoff, scale, binary_value, reactive_max;
      u32 v, zero[3];
    } ab = {0.05f, 1.0f, 1.0f, 0.9f, v, {0, 0, 0}};
    {
    const GpuTexture ts[5] = {pre_alpha_color, in->color, in->motion, s->pre_alpha[fp], s->post_alpha[fp]};
    taau_barriers(ts, 5, GPU_ACCESS_READ);
  }
    {
    const GpuTexture ts[3] = {s->gen_reactive, s->pre_alpha[f], s->post_alpha[f]};
    taau_barriers(ts, 3, GPU_ACCESS_STORAGE);
  }
    TaauDispatch a = {};
    a.images[0] = {s->gen_reactive, 0}, a.images[1] = {s->pre_alpha[f], 0}, a.images[2] = {s->post_alpha[f], 0}, a.image_count = 3;
    a.textures[0] = pre_alpha_color, a.textures[1] = in->color, a.textures[2] = in->motion;
    a.textures[3] = s->pre_alpha[fp], a.textures[4] = s->post_alpha[fp], a.texture_count = 5;
    taau_dispatch(s, s->autogen_pipeline, &ab, sizeof(ab), a, gx, gy);
    {
    const GpuTexture ts[3] = {s->gen_reactive, s->pre_alpha[f], s->post_alpha[f]};
    taau_barriers(ts, 3, GPU_ACCESS_READ);
  }
    taau_luminance(s, in, v);
    // Depth clip.
    taau_zone("g.taau.clip");
    // TaauInput holds four views; an index beyond them falls back to view 0.
    const TaauViewParams& w = in->views[v < 4 ? v : 0];
    struct {
      u32 rw, rh;
      f32 near_plane, far_plane, fov_factor, ow, oh, reset;
      // fov_factor is the length of the vector (1, extent_x, extent_y): extents of 1 and 0.5625
      // give sqrt(2.316), about 1.52.
      u32 v, zero[3];
    } cb = {s->render_width, s->render_height, w.near_plane, w.far_plane, sqrtf(1.0f + w.extent_x * w.extent_x + w.extent_y * w.extent_y),
            (f32)s->output_width, (f32)s->output_height, taau_reset_word(s), v, {0, 0, 0}};
    {
    const GpuTexture ts[2] = {s->dilated[dp], s->accumulation[fp]};
    taau_barriers(ts, 2, GPU_ACCESS_READ);
  }
    {
    const GpuTexture ts[3] = {s->prepared, s->dilated_reactive, s->accumulation[f]};
    taau_barriers(ts, 3, GPU_ACCESS_STORAGE);
  }
    gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_STORAGE);
    gpu_buffer_barrier(s->exposure, GPU_ACCESS_STORAGE);
    TaauDispatch c = {};
    c.buffers[0] = s->prev_depth, c.buffers[1] = s->exposure, c.buffer_count = 2;
    c.images[0] = {s->prepared, 0}, c.images[1] = {s->dilated_reactive, 0}, c.images[2] = {s->accumulation[f], 0}, c.image_count = 3;
    // Slot 1 takes this frame's dilated texture and slot 4 last frame's; swapping them would
    // exchange present and past.
    c.textures[0] = in->color, c.textures[1] = s->dilated[d], c.textures[2] = in->motion, c.textures[3] = s->gen_reactive;
    c.textures[4] = s->dilated[dp], c.textures[5] = s->accumulation[fp], c.texture_count = 6;
    taau_dispatch(s, s->depthclip_pipeline, &cb, sizeof(cb), c, gx, gy);
    {
    const GpuTexture ts[3] = {s->prepared, s->accumulation[f], s->dilated_reactive};
    taau_barriers(ts, 3, GPU_ACCESS_READ);
  }
    // Going back to read here and to storage again in taau_locks separates the two dispatches that
    // share prev_depth.
    gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_READ);
    gpu_buffer_barrier(s->exposure, GPU_ACCESS_READ);
    taau_locks(s, s->prepared, v);
  }
  GpuTexture prev[3];
  for (u32 k = 0; k < 3; k++) {
    prev[k] = gpu_get_render_target_color(s->resolve_targets[fp], k);
    gpu_texture_barrier(prev[k], GPU_ACCESS_READ);
  }
  const u32 constant = taau_begin_resolve(s, s->resolve_targets[f], s->resolve_pipeline);
  TaauResolveParams p = taau_resolve_params(s);
  gpu_apply_uniform_data(0, &p, sizeof(p));
  GpuBindings b = {};
  b.storage_buffer_count = 1;
  b.storage_buffers[0] = s->exposure;
  // Slot order is fixed by the resolve program. Last frame's three colours sit at slots 1, 4 and 7
  // here, but at 1, 4 and 5 in the mobile frame.
  const GpuTexture tex[9] = {s->prepared, prev[0], s->dilated[d], s->dilated_reactive, prev[1], s->new_locks, s->luma_mip, prev[2],
                             s->accumulation[f]};
  b.texture_count = 9;
  memcpy(b.textures, tex, sizeof(tex));
  gpu_apply_bindings(&b);
  taau_draw_fullscreen(s);
  gpu_end_pass();
  gpu_set_program_constant(constant);
  for (u32 k = 0; k < 3; k++) gpu_texture_barrier(gpu_get_render_target_color(s->resolve_targets[f], k), GPU_ACCESS_READ);
  perf_gpu_scope_end();
  taau_finish(s);
  // Colour 0 is also the next frame's prev[0], so the caller may read it but must not draw into
  // it.
  return gpu_get_render_target_color(s->resolve_targets[f], 0);
}

GpuTexture taau_mobile_frame(TaauState* s, const TaauInput* in) {
  const u32 f = s->resolve_index, fp = f ^ 1, d = s->dilated_index, dp = d ^ 1;
  const u32 views = s->view_count > 1 ? s->view_count : 1;
  perf_gpu_scope_begin("g.taau");
  if (!s->history_valid) {
    taau_clear(s->mobile_resolve_targets[fp]);
    // The clip target is cleared as well, since its second colour is read back below as last
    // frame's clip result.
    taau_clear(s->clip_targets[fp]);
    s->cleared_frames++;
  }
  // Scatter and luminance finish for every view first, because the single clip pass below covers
  // all views at once.
  for (u32 v = 0; v < views; v++) {
    taau_scatter(s, in, v);
    taau_luminance(s, in, v);
  }
  // Depth clip, all views in one pass.
  GpuTexture reactive = in->reactive ? in->reactive : in->color;
  GpuTexture prev_clip = gpu_get_render_target_color(s->clip_targets[fp], 1);
  {
    const GpuTexture ts[6] = {in->color, in->motion, reactive, prev_clip, s->dilated[d], s->dilated[dp]};
    taau_barriers(ts, 6, GPU_ACCESS_READ);
  }
  // The clip is a graphics pass that binds both buffers as storage buffers under read access,
  // where the desktop's compute clip takes them as read-write.
  gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_READ);
  gpu_buffer_barrier(s->exposure, GPU_ACCESS_READ);
  TaauMobileClipParams cp = taau_mobile_clip_params(s, in);
  taau_zone("g.taau.clip");
  GpuPassDesc cpd = {};
  cpd.render_target = s->clip_targets[f];
  gpu_begin_pass(&cpd);
  gpu_apply_pipeline(s->clip_pipeline);
  gpu_apply_uniform_data(0, &cp, sizeof(cp));
  GpuBindings cb = {};
  cb.storage_buffer_count = 2;
  cb.storage_buffers[0] = s->prev_depth, cb.storage_buffers[1] = s->exposure;
  const GpuTexture ctex[6] = {in->color, s->dilated[d], in->motion, reactive, s->dilated[dp], prev_clip};
  cb.texture_count = 6;
  memcpy(cb.textures, ctex, sizeof(ctex));
  gpu_apply_bindings(&cb);
  taau_draw_fullscreen(s);
  gpu_end_pass();
  // clip0 feeds the locks and the resolve; clip1 feeds the resolve and becomes the next frame's
  // prev_clip.
  GpuTexture clip0 = gpu_get_render_target_color(s->clip_targets[f], 0), clip1 = gpu_get_render_target_color(s->clip_targets[f], 1);
  gpu_texture_barrier(clip0, GPU_ACCESS_READ);
  gpu_texture_barrier(clip1, GPU_ACCESS_READ);
  for (u32 v = 0; v < views; v++) {
    gpu_buffer_barrier(s->prev_depth, GPU_ACCESS_READ);
    taau_locks(s, clip0, v);
  }
  GpuTexture prev[3];
  for (u32 k = 0; k < 3; k++) {
    prev[k] = gpu_get_render_target_color(s->mobile_resolve_targets[fp], k);
    gpu_texture_barrier(prev[k], GPU_ACCESS_READ);
  }
  const u32 constant = taau_begin_resolve(s, s->mobile_resolve_targets[f], s->mobile_pipeline);
  // The parameters come from the state before taau_finish advances it.
  TaauResolveParams p = taau_resolve_params(s);
  gpu_apply_uniform_data(0, &p, sizeof(p));
  GpuBindings b = {};
  b.storage_buffer_count = 1;
  b.storage_buffers[0] = s->exposure;
  const GpuTexture tex[8] = {clip0, prev[0], s->dilated[d], clip1, prev[1], prev[2], s->new_locks, s->luma_mip};
  b.texture_count = 8;
  memcpy(b.textures, tex, sizeof(tex));
  gpu_apply_bindings(&b);
  taau_draw_fullscreen(s);
  gpu_end_pass();
  gpu_set_program_constant(constant);
  for (u32 k = 0; k < 3; k++) gpu_texture_barrier(gpu_get_render_target_color(s->mobile_resolve_targets[f], k), GPU_ACCESS_READ);
  perf_gpu_scope_end();
  taau_finish(s);
  return gpu_get_render_target_color(s->mobile_resolve_targets[f], 0);
}
