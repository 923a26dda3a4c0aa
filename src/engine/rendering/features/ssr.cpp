// The screen-space reflections feature: its trace state by size and quality, the last-frame
// capture, and the downsample, depth pyramid, trace, resolve, colour pyramid and composite passes.
#include "engine/rendering/features/ssr.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/features/screen_compute.h"
#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

// Reflections come from a chain of compute passes built around a half-size trace, with two
// pyramids and a composite added at full quality. Two renderer callbacks share the Ssr record:
// ssr_record_trace runs the chain after the depth pre-pass, and ssr_record_capture later copies
// the lit colour with its matrix and exposure, so a trace reads what an earlier frame left. The
// flag last_frame_valid ties them together: the capture sets it, a rebuild or history reset clears
// it. Size and quality changes go through ssr_rebuild, which remakes textures and publishes the
// output again.
static const u32 ssr_downsample_words[] = {
#include "ssr_downsample.comp.inc"
};
static const u32 ssr_trace_words[] = {
#include "ssr_trace.comp.inc"
};
static const u32 ssr_resolve_words[] = {
#include "ssr_resolve.comp.inc"
};
static const u32 ssr_hiz_words[] = {
#include "ssr_hiz.comp.inc"
};
static const u32 ssr_filter_words[] = {
#include "ssr_filter.comp.inc"
};
static const u32 ssr_composite_words[] = {
#include "ssr_composite.comp.inc"
};

// Registration and renderer_ssr_feature's lookup share this name; ssr_rebuild publishes the
// texture under the same text as a literal.
static constexpr const char* k_ssr = "qx_ssr";
// Thread groups needed to cover v pixels at 8 per group, rounded up so a partial group still runs:
// 8 gives 1, 9 gives 2, 540 gives 68.
static u32 div8(u32 v) { return (v + 7) / 8; }

// The values are positional, in the field order of SsrParams, so reordering that struct silently
// changes the defaults.
void ssr_params_default(SsrParams* p) { *p = SsrParams{64, 0.15f, 2.0f, 0.5f, 0.7f, 100.0f}; }

// Works out sizes without touching the GPU. The mip counts stay 1 below full quality, where no
// pyramid is built. At 1920 x 1080 and full quality the half size is 960 x 540, with 10 depth
// levels and 11 colour levels.
SsrSizes ssr_sizes(u32 w, u32 h, u32 full) {
  SsrSizes s = {};
  s.width = w, s.height = h;
  // An empty render size leaves the half sizes and mip counts at zero; a zero width is what the
  // other methods test for to mean there is nothing to trace.
  if (!w || !h) return s;
  // Keeps a one-pixel side from halving to zero: 1 gives 1, 3 gives 1, 5 gives 2.
  s.half_width = w < 4 ? 1 : w / 2;
  s.half_height = h < 4 ? 1 : h / 2;
  s.depth_mips = 1;
  s.color_mips = 1;
  if (full) {
    if (w >= 4) {
      u32 hw = s.half_width, hh = s.half_height;
      // Adds a level while the height can still halve, and stops after the level that takes a
      // width of 2 or 3 down to 1. A half size of 32 x 16 goes 16 x 8, 8 x 4, 4 x 2, 2 x 1: five
      // levels with the base.
      while (hh > 1) {
        s.depth_mips++;
        if (hw <= 3) break;
        hw /= 2, hh /= 2;
      }
    }
    // Counts from the full render size, since the colour pyramid's level 0 is the resolve's
    // full-size result. The chain ends when the shorter side reaches 1: 64 x 32 gives 6 levels,
    // the last 2 x 1.
    u32 cw = w, ch = h;
    while (cw > 1 && ch > 1) cw /= 2, ch /= 2, s.color_mips++;
  }
  return s;
}

// Below full quality 64 becomes 32 and 5 becomes 2, while 3 or less, zero included, becomes 1. At
// full quality the value passes through unchanged.
u32 ssr_trace_steps(u32 max_steps, u32 full) {
  if (full) return max_steps;
  return max_steps > 3 ? max_steps / 2 : 1;
}

// Builds the block that lighting reads. With no render size it stays all zero, which also avoids
// dividing by zero in the inverse sizes.
SsrReflectionInput ssr_reflection_input(const Ssr* s) {
  SsrReflectionInput in = {};
  if (!s->sizes.width) return in;
  in.last_frame_valid = s->last_frame_valid;
  in.output_index = s->output ? gpu_get_descriptor_index(s->output) : 0;
  in.inv_width = 1.0f / (f32)s->sizes.width;
  in.inv_height = 1.0f / (f32)s->sizes.height;
  in.roughness_cutoff = s->params.roughness_cutoff;
  return in;
}

// ---- resources ----------------------------------------------------------------------------------

static GpuComputePipeline ssr_program(Ssr* s, const char* name, const u32* words, u32 bytes, u32 block_bytes, const char* block,
                                      u32 textures, const u32* formats, u32 images) {
  return renderer_screen_compute_program(&s->allocator, name, words, bytes, block_bytes, block, textures, formats, images, 2);
}

// Makes the programs that are still missing, so it can be called on each rebuild. The pyramid and
// composite programs are made the first time full quality is asked for, and stay until ssr_free
// even if the quality drops again.
static void ssr_programs_make(Ssr* s) {
  // Storage image formats in binding order. They have to agree with the textures made in
  // ssr_make_resources and with the order in which ssr_run binds them: the downsample writes R32F
  // depth first, then RGBA8 normals.
  static const u32 down[2] = {GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_RGBA8};
  static const u32 r32x2[2] = {GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R32F};
  static const u32 trace[1] = {GPU_TEXTURE_FORMAT_RGBA16F};
  static const u32 rgba16[2] = {GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGBA16F};
  GpuComputePipeline* p = s->programs;
  // The byte count is the size of the uniform block ssr_run fills for this program, and the number
  // after the block name is its count of sampled textures. Change them together with the struct
  // and the texture array there.
  if (!p[SSR_DOWNSAMPLE]) p[SSR_DOWNSAMPLE] = ssr_program(s, "ssr_downsample", ssr_downsample_words, sizeof(ssr_downsample_words), 32, "_SsrDownsampleParams", 2, down, 2);
  if (!p[SSR_TRACE]) p[SSR_TRACE] = ssr_program(s, "ssr_trace", ssr_trace_words, sizeof(ssr_trace_words), 320, "_SsrTraceParams", 3, trace, 1);
  if (!p[SSR_RESOLVE]) p[SSR_RESOLVE] = ssr_program(s, "ssr_resolve", ssr_resolve_words, sizeof(ssr_resolve_words), 32, "_SsrResolveParams", 6, rgba16, 1);
  if (s->full_quality) {
    if (!p[SSR_HIZ]) p[SSR_HIZ] = ssr_program(s, "ssr_hiz", ssr_hiz_words, sizeof(ssr_hiz_words), 16, "_SsrHizParams", 0, r32x2, 2);
    if (!p[SSR_FILTER]) p[SSR_FILTER] = ssr_program(s, "ssr_filter", ssr_filter_words, sizeof(ssr_filter_words), 16, "_SsrFilterParams", 0, rgba16, 2);
    if (!p[SSR_COMPOSITE])
      p[SSR_COMPOSITE] = ssr_program(s, "ssr_composite", ssr_composite_words, sizeof(ssr_composite_words), 32, "_SsrCompositeParams", 3, rgba16, 1);
  }
  // The list is built afresh from the programs that exist. ssr_run waits for all of them, and
  // ssr_rebuild hands the same list to the renderer.
  s->required_count = 0;
  for (u32 i = 0; i < SSR_PROGRAM_COUNT; i++)
    if (p[i]) s->required[s->required_count++] = p[i];
}

// Clearing the handle matters as much as the destroy: ssr_make_resources takes a zero handle to
// mean that the texture has to be made.
static void ssr_drop(GpuTexture* t) {
  if (*t) gpu_destroy_texture(*t), *t = 0;
}

// Releases what depends on the render size; the programs do not, and stay. Resetting the made
// sizes makes the next comparison in ssr_make_resources fail, so nothing stale is kept.
static void ssr_textures_free(Ssr* s) {
  GpuTexture* t[5] = {&s->half_depth, &s->half_normals, &s->hit, &s->color_pyramid, &s->output};
  for (GpuTexture* x : t) ssr_drop(x);
  if (s->last_frame) gpu_destroy_render_target(s->last_frame), s->last_frame = 0;
  s->made = SsrSizes{};
}

static GpuTexture ssr_texture(u32 format, u32 w, u32 h, u32 mips) {
  GpuStorageTextureDesc d = {GPU_TEXTURE_2D, format, w, h, 1, 1, mips};
  return gpu_make_storage_texture(&d);
}

// A quality change at the same render size keeps the textures whose shape stays (normals, hit,
// output, last frame) and remakes only the depth pyramid and the colour pyramid: textures freed
// and made again in one frame hold twice their slots until the GPU has finished the frame.
bool ssr_make_resources(Ssr* s) {
  // Without a GPU there is nothing to make, and this counts as success.
  if (!gpu_created()) return true;
  ssr_programs_make(s);
  const SsrSizes* z = &s->sizes;
  // The output's handle stands for the whole set: if it is missing, the textures are freed and
  // made again even at an unchanged size.
  const bool same_size = s->output && s->made.width == z->width && s->made.height == z->height;
  if (!same_size) ssr_textures_free(s);
  // Tested after the free, so going to a zero width also releases the old textures.
  if (!z->width) return true;
  if (same_size) {
    // Going from half to full quality at 1920 x 1080 changes the count from 1 to 10, so this
    // texture is remade while the normals and the hit texture stay.
    if (s->made.depth_mips != z->depth_mips) ssr_drop(&s->half_depth);
    // Below full quality the pyramid has no use and is released. It is also dropped if the last
    // set was made without it or with another level count.
    if (!s->full_quality || s->made.color_mips != z->color_mips || !s->made_full) ssr_drop(&s->color_pyramid);
  }
  if (!s->half_depth) s->half_depth = ssr_texture(GPU_TEXTURE_FORMAT_R32F, z->half_width, z->half_height, z->depth_mips);
  if (!s->half_normals) s->half_normals = ssr_texture(GPU_TEXTURE_FORMAT_RGBA8, z->half_width, z->half_height, 1);
  if (!s->hit) s->hit = ssr_texture(GPU_TEXTURE_FORMAT_RGBA16F, z->half_width, z->half_height, 1);
  if (s->full_quality && !s->color_pyramid)
    s->color_pyramid = ssr_texture(GPU_TEXTURE_FORMAT_RGBA16F, z->width, z->height, z->color_mips);
  if (!s->output) s->output = ssr_texture(GPU_TEXTURE_FORMAT_RGBA16F, z->width, z->height, 1);
  s->made = *z;
  s->made_full = s->full_quality;
  // The last-frame target survives a quality change, so the method can end here without making it
  // again.
  if (s->last_frame) return s->half_depth && s->half_normals && s->hit && s->output;
  GpuRenderTargetDesc td = {};
  td.name = "ssr last frame";
  td.width = z->width, td.height = z->height;
  td.color_count = 1;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
  s->last_frame = gpu_make_render_target(&td);
  return s->half_depth && s->half_normals && s->hit && s->output && s->last_frame;
}

// Releases the GPU objects but not the Ssr record itself, which ssr_destroy or the failure path of
// renderer_ssr_add gives back to the allocator.
void ssr_free(Ssr* s) {
  ssr_textures_free(s);
  for (u32 i = 0; i < SSR_PROGRAM_COUNT; i++)
    if (s->programs[i]) gpu_destroy_compute_pipeline(s->programs[i]), s->programs[i] = 0;
}

// ---- passes -------------------------------------------------------------------------------------

static void ssr_dispatch(Ssr* s, u32 program, const GpuTexture* tex, u32 tex_count, const GpuComputeImageBinding* images, u32 image_count,
                         const void* block, u32 bytes, u32 gx, u32 gy) {
  gpu_apply_compute_pipeline(s->programs[program]);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  // The binding counts and slots not filled below have to read as zero rather than stack garbage.
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->texture_count = tex_count;
  for (u32 i = 0; i < tex_count; i++) b->textures[i] = tex[i];
  b->image_count = image_count;
  for (u32 i = 0; i < image_count; i++) b->images[i] = images[i];
  gpu_apply_compute_bindings(b);
  gpu_apply_compute_uniforms(0, block, bytes);
  // A dispatch of zero groups would do no work, so a side is raised to at least one group.
  gpu_dispatch(gx ? gx : 1, gy ? gy : 1, 1);
}

void ssr_run(Ssr* s, GpuTexture depth, GpuTexture normals, GpuTexture last_color, const f32 view_proj[16], const f32 prev_view_proj[16],
             const i32 cell_delta[3], f32 exposure_ratio, f32 frame_scale) {
  const SsrSizes* z = &s->sizes;
  if (!z->width || !depth || !normals || !last_color || !s->output) return;
  // If a program is not ready the whole chain is left out, since a later pass would read a texture
  // that an earlier one never wrote. The output then keeps its former contents.
  for (u32 i = 0; i < s->required_count; i++)
    if (gpu_compute_pipeline_status(s->required[i]) != 1) return;
  const f32 f = frame_scale > 0.0f ? frame_scale : 2.0f;
  // 1. Depth and normals at half size.
  struct {
    // 32 bytes, the size declared for _SsrDownsampleParams; the trailing pad fills the block out
    // to a multiple of 16.
    u32 hw, hh, w, h, signed_normals, zero;
    f32 scale;
    u32 pad;
  } dp = {z->half_width, z->half_height, z->width, z->height, 0, 0, f, 0};
  const GpuTexture din[2] = {depth, normals};
  const GpuComputeImageBinding dout[2] = {{s->half_depth, 0}, {s->half_normals, 0}};
  // Just level 0 is written here; the deeper levels get their own transitions in the pyramid loop.
  // Both results go back to read access afterwards because the trace and the resolve sample them.
  gpu_texture_barrier_subresource(s->half_depth, 0, 1, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(s->half_normals, GPU_ACCESS_STORAGE);
  ssr_dispatch(s, SSR_DOWNSAMPLE, din, 2, dout, 2, &dp, sizeof(dp), div8(z->half_width), div8(z->half_height));
  gpu_texture_barrier_subresource(s->half_depth, 0, 1, GPU_ACCESS_READ);
  gpu_texture_barrier(s->half_normals, GPU_ACCESS_READ);
  // 2. The depth pyramid: each cell keeps its nearest depth (the largest value).
  if (s->full_quality)
    for (u32 j = 1; j < z->depth_mips; j++) {
      // ssr_sizes stops its count before a shift could reach zero. For a half size of 960 x 540,
      // level 1 is 480 x 270 and takes 60 x 34 groups.
      const u32 mw = z->half_width >> j ? z->half_width >> j : 1, mh = z->half_height >> j ? z->half_height >> j : 1;
      const u32 hp[4] = {j - 1, 0, 0, 0};
      const GpuComputeImageBinding im[2] = {{s->half_depth, j - 1}, {s->half_depth, j}};
      // The source level is bound as a storage image as well, so both levels need storage access.
      // Going level by level matters: level j is built from j - 1, which has to be finished first.
      gpu_texture_barrier_subresource(s->half_depth, j - 1, 1, GPU_ACCESS_STORAGE);
      gpu_texture_barrier_subresource(s->half_depth, j, 1, GPU_ACCESS_STORAGE);
      ssr_dispatch(s, SSR_HIZ, nullptr, 0, im, 2, hp, sizeof(hp), mw < 2 ? 1 : div8(mw), mh < 2 ? 1 : div8(mh));
      gpu_texture_barrier_subresource(s->half_depth, j - 1, 1, GPU_ACCESS_READ);
      gpu_texture_barrier_subresource(s->half_depth, j, 1, GPU_ACCESS_READ);
    }
  // 3. This frame's clip space to the previous frame's, with the camera's cell change.
  mat4 vp, pvp;
  memcpy(vp.m, view_proj, 64);
  memcpy(pvp.m, prev_view_proj, 64);
  // Takes this frame's clip space back to the space its view-projection starts from; the trace
  // block and the reprojection both use it.
  const mat4 inv = mat4_inverse(&vp);
  mat4 shift;
  memset(&shift, 0, sizeof(shift));
  // Starts as the identity, so a null or zero cell_delta leaves the positions where they are.
  // ssr_record_trace passes zeros.
  shift.m[0] = shift.m[5] = shift.m[10] = shift.m[15] = 1.0f;
  if (cell_delta) shift.m[12] = (f32)cell_delta[0], shift.m[13] = (f32)cell_delta[1], shift.m[14] = (f32)cell_delta[2];
  const mat4 moved = mat4_mul(&shift, &inv);
  // Applied from right to left: the inverse leaves this frame's clip space, the shift applies the
  // cell change, and the previous view-projection enters the old frame's clip space. Swapping the
  // factors would give a different mapping.
  const mat4 reproj = mat4_mul(&pvp, &moved);
  // Four matrices take 256 bytes, the five integers 20, the five floats 20, the next three
  // integers 12, the cutoff 4 and the pad 8: 320 in all, the size declared in ssr_programs_make.
  struct {
    f32 m[4][16];
    u32 hw, hh, mips, full, steps;
    f32 tolerance, fade_in, fade_out, ratio, max_distance;
    u32 valid, four, zero;
    f32 roughness_cutoff;
    u32 pad[2];
  } tp = {};
  static_assert(sizeof(tp) == 320, "_SsrTraceParams");
  memcpy(tp.m[0], view_proj, 64);
  memcpy(tp.m[1], prev_view_proj, 64);
  memcpy(tp.m[2], inv.m, 64);
  memcpy(tp.m[3], reproj.m, 64);
  tp.hw = z->half_width, tp.hh = z->half_height, tp.mips = z->depth_mips, tp.full = s->full_quality;
  tp.steps = ssr_trace_steps(s->params.max_steps, s->full_quality);
  tp.tolerance = s->params.depth_tolerance, tp.fade_in = s->params.fade_in, tp.fade_out = s->params.fade_out;
  tp.ratio = exposure_ratio > 0.0f ? exposure_ratio : 1.0f;
  tp.max_distance = s->params.max_distance;
  // Tells the trace whether last_color holds a captured frame; the texture is bound either way.
  tp.valid = s->last_frame_valid;
  tp.four = 4;
  tp.roughness_cutoff = s->params.roughness_cutoff;
  // 4. The trace.
  const GpuTexture tin[3] = {last_color, s->half_depth, s->half_normals};
  // The trace writes at half size, while the resolve after it runs at full size and reads both the
  // full and the half-size depth and normals.
  const GpuComputeImageBinding tout = {s->hit, 0};
  gpu_texture_barrier(s->hit, GPU_ACCESS_STORAGE);
  ssr_dispatch(s, SSR_TRACE, tin, 3, &tout, 1, &tp, sizeof(tp), div8(z->half_width), div8(z->half_height));
  gpu_texture_barrier(s->hit, GPU_ACCESS_READ);
  // 5. The resolve: the reprojected last-frame colour of each hit.
  struct {
    u32 w, h, hw, hh;
    f32 scale, ratio;
    u32 pad[2];
  } rp = {z->width, z->height, z->half_width, z->half_height, f, tp.ratio, {0, 0}};
  const GpuTexture rin[6] = {depth, normals, s->half_depth, s->half_normals, s->hit, last_color};
  // At full quality the result lands in level 0 of the colour pyramid, from which the composite
  // makes the output. Otherwise the resolve writes the output directly and is the last pass.
  const GpuTexture target = s->full_quality ? s->color_pyramid : s->output;
  const GpuComputeImageBinding rout = {target, 0};
  gpu_texture_barrier_subresource(target, 0, 1, GPU_ACCESS_STORAGE);
  ssr_dispatch(s, SSR_RESOLVE, rin, 6, &rout, 1, &rp, sizeof(rp), div8(z->width), div8(z->height));
  gpu_texture_barrier_subresource(target, 0, 1, GPU_ACCESS_READ);
  if (s->full_quality) {
    // 6. The colour pyramid and the composite by roughness.
    for (u32 k = 1; k < z->color_mips; k++) {
      const u32 mw = z->width >> k ? z->width >> k : 1, mh = z->height >> k ? z->height >> k : 1;
      const u32 fp[4] = {mw, mh, k, 0};
      const GpuComputeImageBinding im[2] = {{s->color_pyramid, k - 1}, {s->color_pyramid, k}};
      // As in the depth pyramid, the level above is read as a storage image and must be complete
      // before this one is filtered from it.
      gpu_texture_barrier_subresource(s->color_pyramid, k - 1, 1, GPU_ACCESS_STORAGE);
      gpu_texture_barrier_subresource(s->color_pyramid, k, 1, GPU_ACCESS_STORAGE);
      ssr_dispatch(s, SSR_FILTER, nullptr, 0, im, 2, fp, sizeof(fp), div8(mw), div8(mh));
      gpu_texture_barrier_subresource(s->color_pyramid, k - 1, 1, GPU_ACCESS_READ);
      gpu_texture_barrier_subresource(s->color_pyramid, k, 1, GPU_ACCESS_READ);
    }
    struct {
      u32 w, h, signed_normals, max_mip;
      f32 roughness_cutoff, scale;
      u32 pad[2];
    } cp = {z->width, z->height, 0, z->color_mips - 1, s->params.roughness_cutoff, f, {0, 0}};
    const GpuTexture cin[3] = {s->color_pyramid, normals, depth};
    const GpuComputeImageBinding cout = {s->output, 0};
    gpu_texture_barrier(s->output, GPU_ACCESS_STORAGE);
    ssr_dispatch(s, SSR_COMPOSITE, cin, 3, &cout, 1, &cp, sizeof(cp), div8(z->width), div8(z->height));
    gpu_texture_barrier(s->output, GPU_ACCESS_READ);
  }
  // Counts chains that were recorded to the end; the early returns above leave it alone.
  s->traces++;
}

// ---- the feature --------------------------------------------------------------------------------

static void ssr_rebuild(RendererState* r, Ssr* s, u32 w, u32 h, u32 full) {
  if (w != s->sizes.width || h != s->sizes.height || full != s->full_quality || !s->output) {
    // Set before ssr_make_resources, which reads it to choose the programs and decide on the
    // colour pyramid.
    s->full_quality = full;
    s->sizes = ssr_sizes(w, h, full);
    ssr_make_resources(s);
    // Cleared even if the last-frame texture was kept, so the next trace is told that it has no
    // history until a capture has run.
    s->last_frame_valid = 0;
  }
  // The handle is zero until renderer_ssr_add has stored it, and without it there is no feature to
  // publish for.
  if (s->feature) {
    renderer_feature_publish(r, s->feature, "qx_ssr", s->output);
    renderer_feature_require(r, s->feature, nullptr, 0, s->required, s->required_count);
  }
}

static void ssr_record_trace(RendererState* r, const RendererRecordContext* ctx, void* user) {
  Ssr* s = (Ssr*)user;
  if (ctx->camera && ctx->depth_image && ctx->structure_image && s->sizes.width) {
    f32 a, b, c;
    renderer_frame_scale_params(r, &a, &b, &c);
    const SceneParams* sp = &r->scene;
    const i32 delta[3] = {0, 0, 0};  // the scene's matrices carry whole world positions
    const f32 now = renderer_get_exposure(r);
    // With no valid capture the current matrix stands in for the previous one, which makes the
    // reprojection close to the identity. The exposure ratio is now over then: 0.5 at the capture
    // and 1.0 now gives 2.
    ssr_run(s, ctx->depth_image, ctx->structure_image, gpu_get_render_target_color(s->last_frame, 0), sp->view_proj.m,
            s->last_frame_valid ? s->prev_view_proj : sp->view_proj.m, delta, s->prev_exposure > 0.0f ? now / s->prev_exposure : 1.0f, a);
  }
  // Outside the condition on purpose: lighting gets its block in frames without a trace too,
  // zeroed if there is no render size.
  const SsrReflectionInput in = ssr_reflection_input(s);
  renderer_set_uniforms(r, s->feature, "_QxReflectionInput", &in, sizeof(in));
}

// Saves the colour together with the matrix and exposure it was rendered with. The three have to
// come from the same frame, or the next trace reprojects or scales the image wrongly.
static void ssr_record_capture(RendererState* r, const RendererRecordContext* ctx, void* user) {
  Ssr* s = (Ssr*)user;
  if (!s->sizes.width || !ctx->color_image || !s->last_frame) return;
  gpu_copy_texture(gpu_get_render_target_color(s->last_frame, 0), ctx->color_image);
  const SceneParams* sp = &r->scene;
  memcpy(s->prev_view_proj, sp->view_proj.m, 64);
  s->prev_exposure = renderer_get_exposure(r);
  s->last_frame_valid = 1;
}

static void ssr_resize(RendererState* r, u32 w, u32 h, u32, u32, void* user) {
  Ssr* s = (Ssr*)user;
  ssr_rebuild(r, s, w, h, s->full_quality);
}

// Clearing the flag is enough: the old image and matrix remain in place but are marked unusable
// until the next capture overwrites them.
static void ssr_reset_history(RendererState*, u32, void* user) { ((Ssr*)user)->last_frame_valid = 0; }

static void ssr_quality_changed(RendererState* r, u32 level, void* user) {
  Ssr* s = (Ssr*)user;
  // Levels above MEDIUM get full quality. A value at or past RENDERER_QUALITY_COUNT falls back to
  // the half-quality path, as does anything at MEDIUM or below.
  ssr_rebuild(r, s, s->sizes.width, s->sizes.height, level > RENDERER_QUALITY_MEDIUM && level < RENDERER_QUALITY_COUNT ? 1u : 0u);
}

static int ssr_is_active(void* user) { return ((Ssr*)user)->active ? 1 : 0; }

static void ssr_destroy(RendererState*, void* user) {
  Ssr* s = (Ssr*)user;
  ssr_free(s);
  // Copied out first, because the allocator is stored inside the block that is about to be freed.
  Allocator a = s->allocator;
  a.free(a.ctx, s);
}

// Returns the feature's handle, or 0 if the renderer's setup does not fit, memory runs out or
// registration fails. The structure pass must write normals and must not be multisampled.
u32 renderer_ssr_add(RendererState* r, const Allocator* allocator, const SsrParams* params) {
  const RendererTargetLayout layout = renderer_phase_target_layout(r, RENDERER_PHASE_DEPTH_PREPASS);
  if (!renderer_gbuffer_enabled(r) || !layout.writes_normals || layout.sample_count > 1) {
    LOG_ERROR("features",
              "renderer_ssr_add: SSR reads the structure pass's depth and normal in the gbuffer mode: init the renderer with "
              "gbuffer_enabled, depth_prepass and prepass_normals");
    return 0;
  }
  Ssr* s = (Ssr*)allocator->alloc(allocator->ctx, sizeof(Ssr), 16, 1);
  if (!s) return 0;
  s->allocator = *allocator;
  // The parameters are copied, so the caller's struct need not outlive the call.
  if (params) s->params = *params;
  else ssr_params_default(&s->params);
  s->active = 1;
  RendererFeatureDesc fd = {};
  fd.name = k_ssr;
  fd.user_data = s;
  // The trace's phase comes before the capture's within a frame, which is why the trace sees the
  // preceding capture and not the current image.
  fd.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = ssr_record_trace;
  fd.record[RENDERER_PHASE_BEFORE_RESOLVE] = ssr_record_capture;
  fd.reads = RENDERER_RESOURCE_SCENE_DEPTH | RENDERER_RESOURCE_SCENE_NORMALS | RENDERER_RESOURCE_HDR_COLOR;
  fd.resize = ssr_resize;
  fd.reset_history = ssr_reset_history;
  fd.destroy = ssr_destroy;
  fd.quality_changed = ssr_quality_changed;
  fd.ready = ssr_is_active;
  fd.outputs[0] = {"qx_ssr", 0, 3};
  // Bit 6 stands for lighting slot 6.
  fd.lighting_slots = 1u << 6;
  fd.order = -1000000;
  const u32 h = renderer_add_feature_and_sync(r, &fd);
  if (!h) {
    ssr_free(s);
    allocator->free(allocator->ctx, s);
    return 0;
  }
  // Has to be stored before the rebuild below, which publishes the output and the required
  // programs just for a nonzero handle.
  s->feature = h;
  const u32 level = r->quality_level;
  ssr_rebuild(r, s, r->render_width, r->render_height, level > RENDERER_QUALITY_MEDIUM && level < RENDERER_QUALITY_COUNT ? 1u : 0u);
  return h;
}

// Gives null both for a null renderer and for one without this feature.
Ssr* renderer_ssr_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_ssr) : 0;
  return h ? (Ssr*)renderer_feature_user_data(r, h) : nullptr;
}
