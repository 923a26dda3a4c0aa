// The final chain's passes around the output pass: the RCAS pre-pass over the HDR colour, the
// split final that grades at render size into an RGBA8 target, and the spatial upscaler
// (bilinear or GSR1) that draws the split result into the output.
#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/renderer_internal.h"

// Makes the pipelines for these passes and records their draws, sharing its results through
// RendererFinalState. renderer_final_passes_init comes first; then in each frame
// renderer_final_begin chooses the colour input, may swap it for a sharpened copy and may leave a
// graded image in split_result. It opens passes of its own, so it must run before the output pass
// opens. renderer_draw_spatial_upscale runs inside that output pass and returns 0 when there is no
// split result or ready pipeline, which leaves the output for another final to draw.
static const u32 final_rcas_words[] = {
#include "final_rcas.frag.inc"
};
static const u32 upscale_bilinear_words[] = {
#include "final_upscale_bilinear.frag.inc"
};
static const u32 upscale_gsr1_words[] = {
#include "final_upscale_gsr1.frag.inc"
};
static const u32 split_words[] = {
#include "standard_final_split.frag.inc"
};
static const u32 split_source_words[] = {
#include "standard_final_split_source.frag.inc"
};
static const u32 split_display_words[] = {
#include "standard_final_split_display.frag.inc"
};
static const u32 split_source_display_words[] = {
#include "standard_final_split_source_display.frag.inc"
};

struct FsProgram {
  const char* name;
  const u32* words;
  // Bytes, not words: a program of 250 words has 1000 here.
  u32 bytes;
};
// Indexed by the low two bits of the effect mask, bit 0 for source and bit 1 for display, so mask
// 2 picks the display program. split_pipelines has the same order, and renderer_final_begin uses
// one index for both.
static const FsProgram kSplit[4] = {
    {"standard_final_split", split_words, sizeof(split_words)},
    {"standard_final_split_source", split_source_words, sizeof(split_source_words)},
    {"standard_final_split_display", split_display_words, sizeof(split_display_words)},
    {"standard_final_split_source_display", split_source_display_words, sizeof(split_source_display_words)},
};
// Indexed by the upscaler setting minus one: BILINEAR (1) is entry 0 and GSR1 (2) is entry 1. NONE
// has no entry.
static const FsProgram kUpscale[2] = {
    {"final_upscale_bilinear", upscale_bilinear_words, sizeof(upscale_bilinear_words)},
    {"final_upscale_gsr1", upscale_gsr1_words, sizeof(upscale_gsr1_words)},
};

// Byte sizes of the float arrays copied into the uniform space: 4 floats make 16 and 12 make 48.
// Grow an array and its size must grow with it, and for the upscale block last_upscale as well.
static const u32 kRcasBlock = 16, kUpscaleBlock = 48;

// A full-screen program's pipeline: the blit vertex program, one uniform block (and with
// `feature_inputs` the frame's _QxLighting), `textures` textures and a point sampler, drawing into `layout`.
static GpuPipeline fs_pipeline(RendererState* r, const FsProgram& fp, u32 block, const char* block_name, u32 textures,
                               const RendererTargetLayout* layout, u32 feature_inputs = 0) {
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  d->name = fp.name;
  u32 vs_bytes = 0;
  d->vs_code = builtin_blit_simple_vs(&vs_bytes);
  d->vs_code_len = vs_bytes;
  d->fs_code = fp.words;
  d->fs_code_len = fp.bytes;
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, block, 0, 0, renderer_fnv1a32(block_name)};
  d->texture_binding_count = textures;
  for (u32 k = 0; k < textures; k++) {
    d->texture_bindings[k].stage = GPU_STAGE_FRAGMENT;
    d->texture_bindings[k].texture_binding = k;
    d->texture_bindings[k].array_size = 1;
    d->texture_bindings[k].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  d->sampler_binding_count = 1;
  d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  if (feature_inputs) renderer_final_declare_feature_inputs(d);
  d->cull_mode = GPU_CULL_NONE;
  pipeline_desc_set_targets(r, layout, d);
  // A layout without colour targets still gets one attachment, set before the blend masks are
  // worked out from the description.
  if (!d->color_attachment_count) d->color_attachment_count = 1;
  gpu_pipeline_blend_masks(d);
  GpuPipeline p = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  return p;
}

static RendererTargetLayout single_target(u32 format) {
  RendererTargetLayout l = {};
  l.color_count = 1;
  l.color_formats[0] = format;
  l.sample_count = 1;
  return l;
}

// The upper half of a handle is its generation, so a zero handle is turned away before its status
// is asked for. Callers skip the pass when this is false; they do not wait.
static bool ready(GpuPipeline p) { return (p >> 32) && gpu_pipeline_status(p) == 1; }

void renderer_final_passes_init(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  if (r->direct || !gpu_created()) return;
  // Must stay the format rcas_pass requests for its target, just as the RGBA8 layout below must
  // match the split target in renderer_final_begin.
  RendererTargetLayout hdr = single_target(GPU_TEXTURE_FORMAT_RGBA16F);
  static const FsProgram rcas = {"final_rcas", final_rcas_words, sizeof(final_rcas_words)};
  fc->rcas_pipeline = fs_pipeline(r, rcas, kRcasBlock, "_FSUniforms", 1, &hdr);
  // The split finals exist only where an upscaler may be set: FULL, mono, no temporal upscaling.
  if (r->output_mode != RENDERER_OUTPUT_FULL || r->view_count >= 2 || r->render_mode == RENDERER_MODE_TAAU) return;
  RendererTargetLayout ldr = single_target(GPU_TEXTURE_FORMAT_RGBA8);
  // Programs with the display bit (m 2 and 3) bind a third texture, the canvas; the other two bind
  // two. The final 1 declares the feature inputs, matching the 1 that renderer_final_begin passes
  // to renderer_final_draw.
  for (u32 m = 0; m < 4; m++)
    fc->split_pipelines[m] = fs_pipeline(r, kSplit[m], RENDERER_FINAL_PARAMS_SIZE, "_FinalParams", m & 2 ? 3 : 2, &ldr, 1);
}

// The upscaler's pipeline for an output layout, made once per layout.
static GpuPipeline upscale_pipeline(RendererState* r, const RendererTargetLayout* layout) {
  RendererFinalState* fc = r->final_chain;
  // NONE yields a zero handle, which ready() rejects, and `u` stays within the two-entry arrays.
  if (fc->upscaler < 1 || fc->upscaler > 2) return 0;
  u32 u = fc->upscaler - 1;
  // Adding `u` to the seed keeps the two upscalers' keys apart for the same layout.
  u64 key = renderer_target_layout_key(layout, 0x55505330u + u);
  if ((fc->upscale_pipelines[u] >> 32) && fc->upscale_keys[u] == key) return fc->upscale_pipelines[u];
  // One pipeline is kept per upscaler, for the last layout asked for, so switching back and forth
  // between two layouts rebuilds it at each switch.
  if (fc->upscale_pipelines[u] >> 32) gpu_destroy_pipeline(fc->upscale_pipelines[u]);
  fc->upscale_pipelines[u] = fs_pipeline(r, kUpscale[u], kUpscaleBlock, "_FSUniforms", 1, layout);
  fc->upscale_keys[u] = key;
  return fc->upscale_pipelines[u];
}

// One full-screen draw of `p` over `input` into a single-colour target.
static void draw_into(GpuRenderTarget target) {
  // Opens the pass and no more: the caller draws and must call gpu_end_pass. Old contents are not
  // loaded, so a target whose draw was skipped holds nothing usable, and both callers then discard
  // it.
  GpuPassDesc pd = {};
  pd.render_target = target;
  pd.load_color = 0;
  gpu_begin_pass(&pd);
}

static GpuTexture rcas_pass(RendererState* r, GpuTexture color, u32 w, u32 h) {
  RendererFinalState* fc = r->final_chain;
  RendererTransientRequest q = {w, h, GPU_TEXTURE_FORMAT_RGBA16F, 1, 1, 0, "renderer: rcas"};
  GpuRenderTarget t = renderer_transient_target(r, &q);
  if (!(t >> 32)) return 0;
  gpu_texture_barrier(color, GPU_ACCESS_READ);
  perf_gpu_scope_begin("g.rcas");
  draw_into(t);
  gpu_apply_pipeline(fc->rcas_pipeline);
  GpuBindings b = {};
  b.texture_count = 1;
  b.textures[0] = color;
  gpu_apply_bindings(&b);
  void* cpu = nullptr;
  GpuUniformRange range = gpu_upload_uniforms(kRcasBlock, &cpu);
  // Without uniform space the draw is skipped, but the pass and the timing scope are still closed.
  // The 0 returned makes the caller keep the unsharpened colour.
  if (cpu) {
    f32 block[4] = {fc->sharpen, 0, 0, 0};
    memcpy(cpu, block, sizeof(block));
    gpu_apply_uniforms(0, &range);
    gpu_draw(3, 1);
  }
  gpu_end_pass();
  perf_gpu_scope_end();
  GpuTexture out = gpu_get_render_target_color(t, 0);
  gpu_texture_barrier(out, GPU_ACCESS_READ);
  fc->rcas_runs++;
  return cpu ? out : 0;
}

void renderer_final_begin(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  if (!fc) return;
  // Cleared before the early returns, so that a frame without a split final cannot upscale the
  // previous frame's image.
  fc->split_result = 0;
  GpuTexture debug = r->frame ? r->frame->debug_view : 0;
  // A debug view wins over the colour override, which wins over the normal post colour.
  GpuTexture color = debug ? debug : fc->post_color_override ? fc->post_color_override : r->post_color;
  fc->color_input = color;
  if (!color || !fc->grade_valid) return;
  bool passthrough = debug || (r->scene.view_mode >= 1 && r->scene.view_mode <= 3);
  GpuTextureInfo info = {};
  if (!gpu_get_texture_desc(color, &info)) return;
  bool full_mono = r->output_mode == RENDERER_OUTPUT_FULL && !r->direct && r->view_count < 2;
  // RCAS with chromatic aberration: the source effect resamples the colour, so the sharpening runs
  // first in a pass of its own and the final then draws unsharpened.
  if (fc->sharpen_mode == 2 && fc->params.chromatic_aberration > 0.0f && full_mono && !passthrough && ready(fc->rcas_pipeline)) {
    if (GpuTexture sharp = rcas_pass(r, color, info.width, info.height)) {
      color = fc->color_input = sharp;
      // Cleared so that the final does not sharpen a second time. When rcas_pass returns 0 these
      // stay as they were, and sharpening is left to the final.
      fc->sharpen = 0.0f;
      fc->sharpen_mode = 0;
    }
  }
  // The split final: graded at render size for the spatial upscaler to draw at output size.
  f32 ow = 0, oh = 0;
  renderer_final_output_size(r, &ow, &oh);
  // One smaller axis is enough: 1280x720 for a 1920x1080 output counts, and so does 1920x720, but
  // an input of equal size does not.
  bool smaller = (f32)info.width < ow || (f32)info.height < oh;
  if (fc->upscaler && full_mono && !passthrough && !fc->params.debug_nan && fc->current_material == fc->default_material && smaller) {
    // Drops mask bits above source and display, so a mask of 6 selects entry 2.
    u32 m = post_processing_fx_mask(&fc->params) & 3;
    GpuPipeline sp = fc->split_pipelines[m];
    RendererPipelineRun* run = r->current_run;
    GpuPipeline up = 0;
    if (run && run->pipeline) {
      // The output pass is not open yet, so its layout is worked out from the current run. It has
      // to agree with the view_pass_layout used later, or renderer_draw_spatial_upscale would
      // replace the pipeline and might find the new one not ready.
      RendererTargetLayout l = renderer_pass_target_layout(r, run->pipeline, F3D_FINAL, run->output, run->targets);
      up = upscale_pipeline(r, &l);
    }
    // Both are needed up front: a split image without a ready upscaler could not be brought to the
    // output.
    if (ready(sp) && ready(up)) {
      RendererTransientRequest q = {info.width, info.height, GPU_TEXTURE_FORMAT_RGBA8, 1, 1, 0, "renderer: split final"};
      GpuRenderTarget t = renderer_transient_target(r, &q);
      if (t >> 32) {
        gpu_texture_barrier(color, GPU_ACCESS_READ);
        perf_gpu_scope_begin("g.final_split");
        draw_into(t);
        u32 drawn = renderer_final_draw(r, sp, color, m & 2, 1, 1);
        gpu_end_pass();
        perf_gpu_scope_end();
        // split_result is set just when the draw happened; otherwise the output pass falls back to
        // a final over `color`.
        if (drawn) {
          fc->split_result = gpu_get_render_target_color(t, 0);
          fc->split_runs++;
          fc->last_program = kSplit[m].name;
        }
      }
    }
  }
  // Whichever image the output pass will sample is made readable here, before that pass opens.
  if (fc->split_result) gpu_texture_barrier(fc->split_result, GPU_ACCESS_READ);
  else gpu_texture_barrier(color, GPU_ACCESS_READ);
}

u32 renderer_draw_spatial_upscale(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  GpuPipeline p = upscale_pipeline(r, &r->view_pass_layout);
  if (!ready(p) || !fc->split_result) return 0;
  GpuTextureInfo info = {};
  gpu_get_texture_desc(fc->split_result, &info);
  f32 ow = 0, oh = 0;
  renderer_final_output_size(r, &ow, &oh);
  // For a 1280x720 split result the block starts 0.00078125, 0.00138889, 1280, 720; then come
  // output size, grain, dither and time, with three zeros filling it to 48 bytes. Grain and dither
  // are passed here because this draw is the one at output size.
  f32 block[12] = {1.0f / (f32)info.width, 1.0f / (f32)info.height, (f32)info.width, (f32)info.height, ow, oh,
                   fc->params.grain, fc->params.dither, r->scene.time, 0, 0, 0};
  void* cpu = nullptr;
  GpuUniformRange range = gpu_upload_uniforms(kUpscaleBlock, &cpu);
  if (!cpu) return 0;
  memcpy(cpu, block, sizeof(block));
  memcpy(fc->last_upscale, block, sizeof(block));
  gpu_apply_pipeline(p);
  GpuBindings b = {};
  b.texture_count = 1;
  b.textures[0] = fc->split_result;
  gpu_apply_bindings(&b);
  gpu_apply_uniforms(0, &range);
  gpu_draw(3, 1);
  fc->upscale_draws++;
  fc->final_draws++;
  // The index is in range because upscale_pipeline returns a non-zero handle just for settings 1
  // and 2, and ready() has already rejected zero.
  fc->last_program = kUpscale[fc->upscaler - 1].name;
  return 1;
}
