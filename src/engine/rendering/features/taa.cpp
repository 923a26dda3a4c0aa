// Temporal anti-aliasing: the history targets, the resolve and sharpening programs, the Halton
// jitter and the hardware upscaler at 1:1.
#include "engine/rendering/features/taa.h"

#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

// Blends each frame with an accumulated history to smooth edges, through either the hardware
// upscaler at equal input and output size or a full-screen resolve of its own with optional
// sharpening. taa_init picks the path, and taa_resize can fall back from hardware to software. In
// a frame, taa_jitter offsets the projection first and taa_resolve runs after the scene is drawn;
// both work from frame_count, which the resolve advances. The flag history_valid decides whether
// old colour may be used, and a resize or reset clears it.
static const u32 taa_resolve_words[] = {
#include "taa_resolve.frag.inc"
};
static const u32 taa_resolve_mv_words[] = {
#include "taa_resolve_mv.frag.inc"
};
static const u32 taa_cas_words[] = {
#include "taa_cas.comp.inc"
};

// The resolve's inputs in slot order are colour, previous history, motion, depth and G-buffer. The
// pipeline's bindings and the array in taa_resolve both depend on this count and order.
static const u32 TAA_TEXTURES = 5;

// Mirrors the digits of n behind the point. For n = 6 in base 2, binary 110 becomes 0.011: the
// digits 0, 1, 1 add 0, 0.25 and 0.125, giving 0.375. Zero gives 0. The base must be at least 2,
// since the loop would never end with 1.
f32 taa_radical_inverse(u32 n, u32 base) {
  const f32 inv = base == 2 ? 0.5f : base == 3 ? 0.33333334f : 1.0f / (f32)base;
  f32 f = inv, r = 0.0f;
  while (n) {
    r += (f32)(n % base) * f;
    n /= base;
    f *= inv;
  }
  return r;
}

// A handle counts as live if its upper 32 bits are not zero, so a field cleared to 0 reads as not
// made.
static bool taa_live(u64 handle) { return (handle >> 32) != 0; }

// ---- GPU objects -------------------------------------------------------------------------------

static bool taa_make_hardware(TaaState* s) {
  GpuTemporalUpscalerDesc d = {};
  d.render_width = d.output_width = s->width;
  d.render_height = d.output_height = s->height;
  d.output_format = GPU_TEXTURE_FORMAT_R11G11B10F;
  d.depth_inverted = 1;
  // The scene's motion is in UV units (previous place minus current): pixels are UV x size.
  d.motion_vector_scale_x = (f32)s->width;
  d.motion_vector_scale_y = (f32)s->height;
  s->hardware = gpu_make_temporal_upscaler(&d);
  s->hardware_active = taa_live(s->hardware) ? 1u : 0u;
  return s->hardware_active != 0;
}

// Two history targets are needed because a resolve reads the previous one while writing the other.
static void taa_make_targets(TaaState* s) {
  for (u32 k = 0; k < 2; k++) {
    GpuRenderTargetDesc d = {};
    d.name = "taa history";
    d.width = s->width, d.height = s->height;
    d.color_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    d.sample_count = 1;
    d.mip_levels = 1;
    // The state holds at least 1 here, but a single-view target is described with 0.
    d.view_count = s->view_count > 1 ? s->view_count : 0;
    s->history[k] = gpu_make_render_target(&d);
  }
  if (s->sharpen_enabled) {
    GpuStorageTextureDesc sd = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, s->width, s->height, 1, 1, 1};
    s->cas_out = gpu_make_storage_texture(&sd);
  }
}

// Copes with a partly made set, and clears the handles so that a second call does nothing.
static void taa_destroy_targets(TaaState* s) {
  for (u32 k = 0; k < 2; k++) {
    if (taa_live(s->history[k])) gpu_destroy_render_target(s->history[k]);
    s->history[k] = 0;
  }
  if (taa_live(s->cas_out)) gpu_destroy_texture(s->cas_out);
  s->cas_out = 0;
}

// Builds both programs from descriptions that live on the allocator just until the pipeline is
// made. The programs do not depend on the size, so a resize of the software path keeps them.
static void taa_make_pipelines(TaaState* s) {
  Allocator* al = s->allocator;
  GpuPipelineDesc* d = (GpuPipelineDesc*)al->alloc(al->ctx, sizeof(GpuPipelineDesc), 16, 1);
  d->name = "taa";
  u32 vs_bytes = 0, mv_vs_bytes = 0;
  d->vs_code = builtin_blit_simple_vs(&vs_bytes);
  d->vs_code_len = vs_bytes;
  d->fs_code = taa_resolve_words;
  d->fs_code_len = sizeof(taa_resolve_words);
  d->multiview_vs_code = renderer_fullscreen_vs(2, &mv_vs_bytes, nullptr);
  d->multiview_vs_code_len = mv_vs_bytes;
  d->multiview_fs_code = taa_resolve_mv_words;
  d->multiview_fs_code_len = sizeof(taa_resolve_mv_words);
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, (u32)sizeof(TaaParams), 0, 0, renderer_fnv1a32("_TaaParams")};
  d->texture_binding_count = TAA_TEXTURES;
  for (u32 k = 0; k < TAA_TEXTURES; k++) {
    d->texture_bindings[k].stage = GPU_STAGE_FRAGMENT;
    d->texture_bindings[k].texture_binding = k;
    d->texture_bindings[k].array_size = 1;
    d->texture_bindings[k].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  // Slot 3 is the depth input, matching the order of the array in taa_resolve.
  d->texture_bindings[3].is_depth = 1;
  d->sampler_binding_count = 1;
  d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->sampler_bindings[0].sampler_type = GPU_SAMPLER_LINEAR_CLAMP;
  d->cull_mode = GPU_CULL_NONE;
  d->depth_test = 0, d->depth_write = 0, d->no_depth = 1;
  d->color_attachment_count = 1;
  d->color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
  d->sample_count = 1;
  if (s->view_count > 1 && !gpu_pipeline_desc_set_view_count(d, s->view_count))
    LOG_ERROR("features", "taa: taa has no multiview twin");
  gpu_pipeline_blend_masks(d);
  s->pipeline = gpu_make_pipeline(d);
  al->free(al->ctx, d);

  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)al->alloc(al->ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  cd->name = "cas";
  cd->cs_code = taa_cas_words;
  cd->cs_code_len = sizeof(taa_cas_words);
  cd->uniform_block_count = 1;
  // 16 bytes: the four floats of the block that taa_resolve fills, with the sharpness first.
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 16, 0, 0, renderer_fnv1a32("_CasParams")};
  cd->texture_binding_count = 1;
  cd->texture_bindings[0].stage = GPU_STAGE_COMPUTE;
  cd->texture_bindings[0].array_size = 1;
  cd->sampler_binding_count = 1;
  cd->sampler_bindings[0].stage = GPU_STAGE_COMPUTE;
  cd->sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  cd->storage_image_count = 1;
  cd->storage_images[0].binding = 0;
  cd->storage_images[0].format = GPU_TEXTURE_FORMAT_RGBA16F;
  // The dispatch in taa_resolve divides the size by this same 8, so the two must change together.
  cd->thread_group_x = 8, cd->thread_group_y = 8, cd->thread_group_z = 1;
  s->cas_pipeline = gpu_make_compute_pipeline(cd);
  al->free(al->ctx, cd);
}

// The software path: its own targets and programs.
static void taa_make_software(TaaState* s) {
  taa_make_targets(s);
  taa_make_pipelines(s);
}

// ---- lifecycle ---------------------------------------------------------------------------------

void taa_init(TaaState* s, const TaaDesc* desc) {
  TaaDesc d = desc ? *desc : TaaDesc{};
  memset(s, 0, sizeof(*s));
  s->allocator = d.allocator;
  s->width = d.width, s->height = d.height;
  // Zero means the default, so it does not switch sharpening off; no_sharpen does.
  s->sharpness = d.sharpness > 0.0f ? d.sharpness : 0.4f;
  s->view_count = d.view_count > 1 ? d.view_count : 1;
  // Always ends up between 1 and 256, which the modulo in taa_jitter_offset relies on: 0 becomes
  // 16 and 300 becomes 256.
  s->jitter_phases = d.jitter_phases == 0 ? 16 : d.jitter_phases < 256 ? d.jitter_phases : 256;
  // The order is fixed by taa_params: variance gamma, clip blend, velocity scale, deviation floor.
  s->tuning[0] = 1.5f, s->tuning[1] = 1.0f, s->tuning[2] = 64.0f, s->tuning[3] = 0.005f;
  s->tuning_low = 0.03125f, s->tuning_high = 0.125f;
  s->sharpen_enabled = s->view_count < 2 && !d.no_sharpen ? 1u : 0u;
  if (!gpu_created()) return;
  QX_ASSERTF(s->allocator, "taa_init: the description needs an allocator");
  // The upscaler is tried for a single view; if it is unsupported, refused or fails, the software
  // path is made instead.
  if (d.view_count < 2 && !d.no_hardware && gpu_supports_temporal_upscaler() && taa_make_hardware(s)) return;
  taa_make_software(s);
}

void taa_destroy(TaaState* s) {
  // The two paths exclude each other, so an active upscaler means there are no targets or
  // pipelines to release.
  if (s->hardware_active) {
    gpu_destroy_temporal_upscaler(s->hardware);
    s->hardware = 0;
    s->hardware_active = 0;
    return;
  }
  taa_destroy_targets(s);
  if (taa_live(s->pipeline)) gpu_destroy_pipeline(s->pipeline);
  if (taa_live(s->cas_pipeline)) gpu_destroy_compute_pipeline(s->cas_pipeline);
  s->pipeline = 0;
  s->cas_pipeline = 0;
}

void taa_resize(TaaState* s, u32 width, u32 height) {
  if (width == s->width && height == s->height) return;
  s->width = width, s->height = height;
  // The old history has another size and cannot be blended with. The frame count stays, so the
  // jitter sequence runs on.
  s->history_valid = 0;
  if (!gpu_created()) return;
  if (s->hardware_active) {
    gpu_destroy_temporal_upscaler(s->hardware);
    s->hardware = 0;
    s->hardware_active = 0;
    if (taa_make_hardware(s)) return;
    // Without the upscaler the state would hand the final pass no colour: take the own resolve.
    LOG_WARN("features", "taa: the hardware upscaler could not be made again at %x%; using the software resolve", width, height);
    taa_make_software(s);
    return;
  }
  taa_destroy_targets(s);
  taa_make_targets(s);
}

// Unlike a resize, this also restarts the jitter sequence at its first phase.
void taa_reset_history(TaaState* s) {
  s->history_valid = 0;
  s->frame_count = 0;
}

// ---- per frame ---------------------------------------------------------------------------------

void taa_jitter_offset(u32 frame_count, u32 phases, u32 width, u32 height, f32* m, f32* out_x, f32* out_y) {
  // Counting from 1 skips the sequence's zero entry. Frame 0 gives n = 1, so hx = 0.5 and hy =
  // 0.333: no shift in x and -0.167 pixels in y.
  u32 n = frame_count % phases + 1;
  f32 hx = taa_radical_inverse(n, 2), hy = taa_radical_inverse(n, 3);
  f32 w = width ? (f32)width : 1.0f, h = height ? (f32)height : 1.0f;
  // Clip space is 2 units wide, so a shift of hx - 0.5 pixels is (2 hx - 1) / width. It goes into
  // the column that multiplies depth, so the perspective divide leaves it the same at all
  // distances.
  m[8] -= (2.0f * hx - 1.0f) / w;
  m[9] -= (2.0f * hy - 1.0f) / h;
  *out_x = hx - 0.5f;
  *out_y = hy - 0.5f;
}

// Keeps the offset in the state for the hardware path. Call it before taa_resolve, which moves
// frame_count on to the next phase.
void taa_jitter(TaaState* s, f32* m, f32* out_x, f32* out_y) {
  taa_jitter_offset(s->frame_count, s->jitter_phases, s->width, s->height, m, &s->jitter_x, &s->jitter_y);
  s->history_index = s->frame_count & 1;
  *out_x = s->jitter_x;
  *out_y = s->jitter_y;
}

// Must run before the resolve advances frame_count and sets history_valid, so that the phase
// matches this frame's jitter and a reset is still seen.
TaaParams taa_params(const TaaState* s, f32 history_scale) {
  TaaParams p = {};
  p.reset = s->history_valid ? 0.0f : 1.0f;
  p.blend_min = s->tuning_low, p.blend_max = s->tuning_high;
  p.variance_gamma = s->tuning[0], p.clip_blend = s->tuning[1];
  p.velocity_scale = s->tuning[2], p.deviation_floor = s->tuning[3];
  p.history_scale = history_scale;
  p.phase = s->frame_count % s->jitter_phases;
  p.history_frames = s->history_valid ? s->history_frames : 0u;
  return p;
}

static GpuTexture taa_resolve_hardware(TaaState* s, const TaaInput* in, f32 e) {
  // The exposure at a reset becomes the reference for the frames that follow: 2 at the reset and 3
  // now gives a pre-exposure of 1.5.
  if (!s->history_valid) s->first_exposure = e;
  GpuTemporalUpscaleInputs u = {};
  u.color = in->color;
  u.depth = in->depth;
  u.motion_vectors = in->motion;
  u.jitter_x = s->jitter_x, u.jitter_y = s->jitter_y;
  u.reset = s->history_valid ? 0u : 1u;
  u.pre_exposure = s->first_exposure > 0.0f ? e / s->first_exposure : 1.0f;
  gpu_temporal_upscale(s->hardware, &u);
  s->frame_count++;
  s->history_valid = 1;
  return gpu_temporal_upscaler_info(s->hardware);
}

GpuTexture taa_resolve(TaaState* s, const TaaInput* in) {
  f32 e = in->exposure > 0.0f ? in->exposure : 1.0f;
  // Read before last_exposure is overwritten on the next line. It brings the history to the
  // current exposure: 0.5 last frame and 1 now gives 2.
  f32 history_scale = s->history_valid && s->last_exposure > 0.0f ? e / s->last_exposure : 1.0f;
  s->last_exposure = e;
  if (s->hardware_active) return taa_resolve_hardware(s, in, e);
  // Until the pipeline is ready the scene colour passes through unchanged, and frame_count stays
  // where it is.
  if (!taa_live(s->pipeline) || gpu_pipeline_status(s->pipeline) != 1 || !taa_live(s->history[0]) || !in->color || !in->depth)
    return in->color;
  // The jitter callback sets the index each frame; a frame drawn without it still alternates.
  s->history_index = s->frame_count & 1;
  // The two targets swap roles by the lowest bit of the frame count: even frames write 0 and read
  // 1, odd frames the reverse.
  u32 cur = s->history_index, prev = cur ^ 1;
  perf_gpu_scope_begin("g.taa");
  // After a reset the previous target is still bound as an input, so an empty pass runs over it
  // first; the reset parameter tells the shader there is no history.
  if (!s->history_valid) {
    GpuPassDesc pd = {};
    pd.render_target = s->history[prev];
    gpu_begin_pass(&pd);
    gpu_end_pass();
  }
  GpuTexture prev_color = gpu_get_render_target_color(s->history[prev], 0);
  // A missing motion or G-buffer texture is replaced by the colour so that no slot stays empty.
  GpuTexture inputs[TAA_TEXTURES] = {in->color, prev_color, in->motion ? in->motion : in->color, in->depth, in->gbuffer ? in->gbuffer : in->color};
  for (GpuTexture t : inputs)
    if (t) gpu_texture_barrier(t, GPU_ACCESS_READ);
  GpuPassDesc pd = {};
  pd.render_target = s->history[cur];
  gpu_begin_pass(&pd);
  gpu_apply_pipeline(s->pipeline);
  TaaParams p = taa_params(s, history_scale);
  gpu_apply_uniform_data(0, &p, sizeof(p));
  GpuBindings b = {};
  b.texture_count = TAA_TEXTURES;
  memcpy(b.textures, inputs, sizeof(inputs));
  gpu_apply_bindings(&b);
  u32 vertices = 3, vs_bytes = 0;
  // The multiview vertex shader comes with its own vertex count, which replaces the single
  // triangle's 3.
  if (s->view_count > 1) renderer_fullscreen_vs(2, &vs_bytes, &vertices);
  gpu_draw(vertices, 1);
  gpu_end_pass();
  s->frame_count++;
  s->history_frames = s->history_valid && s->history_frames < 65535u ? s->history_frames + 1 : 1u;
  // Set after the parameters and the history count, which both need the old value.
  s->history_valid = 1;
  s->resolves++;
  GpuTexture result = gpu_get_render_target_color(s->history[cur], 0);
  // Sharpening writes to a texture of its own, so the history stays unsharpened and the effect
  // does not build up from frame to frame.
  if (s->sharpen_enabled && taa_live(s->cas_out) && gpu_compute_pipeline_status(s->cas_pipeline) == 1) {
    gpu_texture_barrier(result, GPU_ACCESS_READ);
    gpu_texture_barrier(s->cas_out, GPU_ACCESS_STORAGE);
    gpu_apply_compute_pipeline(s->cas_pipeline);
    f32 block[4] = {s->sharpness, 0.0f, 0.0f, 0.0f};
    gpu_apply_compute_uniforms(0, block, sizeof(block));
    // On the stack: the renderer's arena gives nothing back.
    GpuComputeBindings cb_store;
    memset(&cb_store, 0, sizeof(cb_store));
    GpuComputeBindings* cb = &cb_store;
    cb->image_count = 1;
    cb->images[0] = GpuComputeImageBinding{s->cas_out, 0};
    cb->texture_count = 1;
    cb->textures[0] = result;
    gpu_apply_compute_bindings(cb);
    // Rounded up so the edge pixels are covered: 1920 x 1080 takes 240 x 135 groups.
    gpu_dispatch((s->width + 7) / 8, (s->height + 7) / 8, 1);
    result = s->cas_out;
  }
  gpu_texture_barrier(result, GPU_ACCESS_READ);
  perf_gpu_scope_end();
  return result;
}
