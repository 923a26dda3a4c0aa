// The bloom feature: its targets, the four programs, the chain and the _QxBloomInput block.
#include "engine/rendering/features/bloom.h"

#include <math.h>
#include <string.h>

#include "engine/perf/perf.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_state.h"
#include "os/core/os_log.h"

// Picks out the bright part of the HDR colour, spreads it over a chain of shrinking targets and
// adds it back to the frame. Once a frame bloom_record runs bloom_run_chain, feeds its result to
// bloom_composite and hands the outcome to the renderer as the post colour. A Bloom holds the
// shared state: its chain targets follow the output size and level limit, while its pipelines last
// from bloom_init to bloom_release. The resize and quality callbacks destroy old targets before
// making new ones, then publish the result again because its texture may have changed. Until the
// programs are ready the frame's colour stays untouched.
static const u32 bloom_prefilter_words[] = {
#include "bloom_prefilter.frag.inc"
};
static const u32 bloom_blur_h_words[] = {
#include "bloom_blur_h.frag.inc"
};
static const u32 bloom_blur_v_words[] = {
#include "bloom_blur_v.frag.inc"
};
static const u32 bloom_upsample_words[] = {
#include "bloom_upsample.frag.inc"
};
static const u32 bloom_composite_words[] = {
#include "bloom_composite.frag.inc"
};

// Used as the feature name, the published output's name and the lookup key in
// renderer_bloom_set_enabled, so these cannot drift apart.
static const char* k_bloom = "qx_bloom";
static const u32 BLOOM_NO_TEXTURE = 0xFFFFFFFFu;

// A handle counts as live when its upper 32 bits are set, so the zero left by memset or by a
// release reads as no object.
static bool bloom_live(u64 h) { return (h >> 32) != 0; }

// Follows the sRGB decoding curve below 1 and a plain 2.2 power from there on, since HDR
// thresholds may exceed 1: 0.5 gives about 0.214 and 2 gives about 4.59. The linear branch also
// catches negative input, which powf could not take.
f32 bloom_linear_threshold(f32 t) {
  if (t <= 0.04045f) return t / 12.92f;
  if (t < 1.0f) return powf((t + 0.055f) / 1.055f, 2.4f);
  return powf(t, 2.2f);
}

// Counts how often the longer side halves before reaching 1, less one, then applies the limits.
// For 960 x 540 that is 9 halvings, so 8 levels, cut to 6 when max_levels is 6. The subtraction is
// signed because a 1 x 1 target gives -1, which is raised to 1. max_levels must be at least 1, as
// the later clamp would otherwise return 0.
u32 bloom_level_count(u32 w, u32 h, u32 max_levels) {
  u32 m = w > h ? w : h, halvings = 0;
  while (m > 1) m >>= 1, halvings++;
  i32 n = (i32)halvings - 1;
  if (n < 1) n = 1;
  if (n > (i32)max_levels) n = (i32)max_levels;
  if (n > (i32)BLOOM_MAX_LEVELS) n = BLOOM_MAX_LEVELS;
  return (u32)n;
}

u32 bloom_quality_levels(i32 quality, u32 fallback) {
  static const u32 by_level[4] = {4, 5, 6, 7};
  return quality >= 0 && quality < 4 ? by_level[quality] : fallback;
}

// Dividing by luminance makes the tint shift hue without changing brightness, which is left to the
// intensity: (1, 0.5, 0.25) has luminance 0.588 and becomes about (1.70, 0.85, 0.42).
void bloom_normalized_tint(const f32 tint[3], f32 out[3]) {
  f32 y = 0.2126729f * tint[0] + 0.7151522f * tint[1] + 0.072175f * tint[2];
  for (u32 k = 0; k < 3; k++) out[k] = y > 0.0f ? tint[k] / y : 1.0f;
}

// Never falls below one texel, so a narrow target can still run down a long chain, and the texel
// sizes computed as 1 / size stay finite.
static u32 level_size(u32 first, u32 i) { return first >> i ? first >> i : 1; }

// With a single level no upsample pass runs, so up[0] is never written and down[0] holds the
// answer. Gives 0 while the targets do not exist.
GpuTexture bloom_result(const Bloom* b) {
  GpuRenderTarget t = b->levels > 1 ? b->up[0] : b->down[0];
  return bloom_live(t) ? gpu_get_render_target_color(t, 0) : 0;
}

// ---- GPU objects -------------------------------------------------------------------------------

static void bloom_make_targets(Bloom* b) {
  // Starts the chain at half or quarter of the output: 1920 x 1080 gives 960 x 540, or 480 x 270.
  // Handles are overwritten without a check, so callers destroy the old targets first.
  u32 shift = b->quarter_res ? 2 : 1;
  b->first_width = b->output_width >> shift ? b->output_width >> shift : 1;
  b->first_height = b->output_height >> shift ? b->output_height >> shift : 1;
  b->levels = bloom_level_count(b->first_width, b->first_height, b->max_levels);
  // Sizes and level count are already set here, so they hold even when there is no GPU device.
  if (!gpu_created()) return;
  for (u32 i = 0; i < b->levels; i++) {
    GpuRenderTargetDesc d = {};
    d.width = level_size(b->first_width, i), d.height = level_size(b->first_height, i);
    d.color_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    d.view_count = b->view_count;
    d.name = "bloom: down";
    b->down[i] = gpu_make_render_target(&d);
    d.name = "bloom: up";
    b->up[i] = gpu_make_render_target(&d);
  }
}

static void bloom_destroy_targets(Bloom* b) {
  // Walks the whole array rather than b->levels, and zeroes each handle so that a repeated call
  // does nothing. The composite target is not touched; bloom_composite compares its size for
  // itself.
  for (u32 i = 0; i < BLOOM_MAX_LEVELS; i++) {
    if (bloom_live(b->down[i])) gpu_destroy_render_target(b->down[i]);
    if (bloom_live(b->up[i])) gpu_destroy_render_target(b->up[i]);
    b->down[i] = b->up[i] = 0;
  }
}

static void bloom_make_pipelines(Bloom* b) {
  if (!gpu_created()) return;
  struct Program {
    const char* name;
    const u32* words;
    u32 bytes;
    u32 block;
    const char* block_name;
    u32 textures;
  };
  // The row order is the index into b->pipelines that the chain and the composite use. The block
  // sizes must equal the bytes handed to bloom_pass: 32 for BloomPrefilterParams, 16 for the
  // four-float arrays.
  const Program programs[5] = {
      {"bloom_prefilter", bloom_prefilter_words, sizeof(bloom_prefilter_words), 32, "_BloomPrefilterParams", 1},
      {"bloom_blur_h", bloom_blur_h_words, sizeof(bloom_blur_h_words), 16, "_BloomParams", 1},
      {"bloom_blur_v", bloom_blur_v_words, sizeof(bloom_blur_v_words), 16, "_BloomParams", 1},
      {"bloom_upsample", bloom_upsample_words, sizeof(bloom_upsample_words), 16, "_BloomParams", 2},
      {"bloom_composite", bloom_composite_words, sizeof(bloom_composite_words), 16, "_BloomParams", 2},
  };
  Allocator* al = &b->allocator;
  GpuPipelineDesc* d = (GpuPipelineDesc*)al->alloc(al->ctx, sizeof(GpuPipelineDesc), 16, 1);
  for (u32 k = 0; k < 5; k++) {
    // One descriptor serves all five programs, so it is cleared each round to keep the previous
    // program's bindings from leaking into the next.
    memset(d, 0, sizeof(*d));
    const Program& p = programs[k];
    d->name = p.name;
    u32 vs_bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_bytes);
    d->vs_code_len = vs_bytes;
    d->fs_code = p.words;
    d->fs_code_len = p.bytes;
    d->uniform_block_count = 1;
    d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, p.block, 0, 0, renderer_fnv1a32(p.block_name)};
    d->texture_binding_count = p.textures;
    for (u32 t = 0; t < p.textures; t++) {
      d->texture_bindings[t].stage = GPU_STAGE_FRAGMENT;
      d->texture_bindings[t].texture_binding = t;
      d->texture_bindings[t].array_size = 1;
    }
    d->sampler_binding_count = 1;
    d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
    d->sampler_bindings[0].sampler_type = GPU_SAMPLER_LINEAR_CLAMP;
    d->cull_mode = GPU_CULL_NONE;
    d->no_depth = 1;
    d->color_attachment_count = 1;
    // Must match the format of the chain targets and of the composite target, as these pipelines
    // draw into both.
    d->color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    d->sample_count = 1;
    gpu_pipeline_blend_masks(d);
    b->pipelines[k] = gpu_make_pipeline(d);
  }
  al->free(al->ctx, d);
}

void bloom_init(Bloom* b, const Allocator* allocator, u32 output_width, u32 output_height, u32 max_levels, u32 quarter_res) {
  memset(b, 0, sizeof(*b));
  b->allocator = *allocator;
  b->enabled = 1;
  // A zero size is raised to 1 because the prefilter takes the reciprocal of both sides.
  b->output_width = output_width ? output_width : 1, b->output_height = output_height ? output_height : 1;
  b->quarter_res = quarter_res;
  b->max_levels = max_levels < 1 ? 1 : max_levels > BLOOM_MAX_LEVELS ? BLOOM_MAX_LEVELS : max_levels;
  bloom_make_targets(b);
  bloom_make_pipelines(b);
}

// Handles are zeroed as they are destroyed, so a second release is harmless. The Bloom memory
// itself stays; bloom_free returns that.
void bloom_release(Bloom* b) {
  bloom_destroy_targets(b);
  if (bloom_live(b->composite)) gpu_destroy_render_target(b->composite);
  b->composite = 0;
  for (GpuPipeline& p : b->pipelines) {
    if (bloom_live(p)) gpu_destroy_pipeline(p);
    p = 0;
  }
}

static void bloom_free(Bloom* b) {
  bloom_release(b);
  // The allocator is stored inside the block being freed, so it is copied out first.
  Allocator al = b->allocator;
  al.free(al.ctx, b);
}

// ---- the chain ---------------------------------------------------------------------------------

static void bloom_pass(GpuRenderTarget target, GpuPipeline p, const void* block, u32 size, GpuTexture a, GpuTexture c) {
  // The sources are moved to the read state before the pass begins; c may be 0 for programs with
  // one texture. The draw is a single triangle of three vertices.
  gpu_texture_barrier(a, GPU_ACCESS_READ);
  if (c) gpu_texture_barrier(c, GPU_ACCESS_READ);
  GpuPassDesc pd = {};
  pd.render_target = target;
  gpu_begin_pass(&pd);
  gpu_apply_pipeline(p);
  gpu_apply_uniform_data(0, block, size);
  GpuBindings bind = {};
  bind.texture_count = c ? 2 : 1;
  bind.textures[0] = a;
  bind.textures[1] = c;
  gpu_apply_bindings(&bind);
  gpu_draw(3, 1);
  gpu_end_pass();
}

static GpuTexture color_of(GpuRenderTarget t) { return gpu_get_render_target_color(t, 0); }

GpuTexture bloom_run_chain(Bloom* b, GpuTexture hdr, f32 threshold, f32 scatter, f32 clamp_value) {
  // All five pipelines must be ready, the composite one included, so the chain does no work whose
  // result could not be added. These checks come before the perf scope opens, which keeps its
  // begin and end paired.
  for (GpuPipeline p : b->pipelines)
    if (!bloom_live(p) || gpu_pipeline_status(p) != 1) return 0;
  if (!hdr || !bloom_live(b->down[0])) return 0;
  perf_gpu_scope_begin("g.bloom");
  f32 t = bloom_linear_threshold(threshold);
  BloomPrefilterParams pp = {1.0f / (f32)b->output_width, 1.0f / (f32)b->output_height, clamp_value, t, t * 0.5f, {0, 0, 0}};
  bloom_pass(b->down[0], b->pipelines[0], &pp, sizeof(pp), hdr, 0);
  // Each level takes two passes, with up[i] as scratch. The horizontal blur reads down[i - 1] and
  // shrinks into up[i], then the vertical blur reads up[i] into down[i] at equal size. The texel
  // size passed is the source's: for level 1 of a 960 x 540 chain, 1/960 and 1/540, then 1/480 and
  // 1/270.
  for (u32 i = 1; i < b->levels; i++) {
    f32 h[4] = {1.0f / (f32)level_size(b->first_width, i - 1), 1.0f / (f32)level_size(b->first_height, i - 1), 0.0f, 0.0f};
    bloom_pass(b->up[i], b->pipelines[1], h, sizeof(h), color_of(b->down[i - 1]), 0);
    f32 v[4] = {1.0f / (f32)level_size(b->first_width, i), 1.0f / (f32)level_size(b->first_height, i), 0.0f, 0.0f};
    bloom_pass(b->down[i], b->pipelines[2], v, sizeof(v), color_of(b->up[i]), 0);
  }
  // Maps scatter from 0..1 to 0.05..0.95, so neither level is ever dropped completely from the
  // blend: 0.7 becomes 0.68.
  f32 s = fminf(fmaxf(scatter, 0.0f), 1.0f) * 0.9f + 0.05f;
  f32 u[4] = {s, 0.0f, 0.0f, 0.0f};
  // Runs from the second smallest level up to 0. The index is signed because one level makes it
  // start at -1, which skips the loop.
  for (i32 i = (i32)b->levels - 2; i >= 0; i--) {
    // The first step reads the smallest down target, since the up target of that level holds just
    // the horizontal half of a blur. Later steps read the up level written one step before.
    GpuTexture lower = (u32)i == b->levels - 2 ? color_of(b->down[b->levels - 1]) : color_of(b->up[i + 1]);
    bloom_pass(b->up[i], b->pipelines[3], u, sizeof(u), color_of(b->down[i]), lower);
  }
  GpuTexture result = bloom_result(b);
  gpu_texture_barrier(result, GPU_ACCESS_READ);
  perf_gpu_scope_end();
  b->chains++;
  return result;
}

GpuTexture bloom_composite(Bloom* b, GpuTexture hdr, GpuTexture result, const f32 scale[3]) {
  if (!hdr || !result || !bloom_live(b->pipelines[4]) || gpu_pipeline_status(b->pipelines[4]) != 1) return 0;
  GpuTextureInfo info = {};
  gpu_get_texture_desc(hdr, &info);
  GpuTextureInfo have = {};
  if (bloom_live(b->composite)) gpu_get_texture_desc(gpu_get_render_target_color(b->composite, 0), &have);
  // Follows the colour's own size, which need not be the output size, and rebuilds when either
  // side differs.
  if (!bloom_live(b->composite) || have.width != info.width || have.height != info.height) {
    if (bloom_live(b->composite)) gpu_destroy_render_target(b->composite);
    GpuRenderTargetDesc d = {};
    d.name = "bloom: composite";
    d.width = info.width ? info.width : 1, d.height = info.height ? info.height : 1;
    d.color_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    d.view_count = b->view_count;
    b->composite = gpu_make_render_target(&d);
    if (!bloom_live(b->composite)) return 0;
  }
  perf_gpu_scope_begin("g.bloom_composite");
  f32 v[4] = {scale[0], scale[1], scale[2], 0.0f};
  bloom_pass(b->composite, b->pipelines[4], v, sizeof(v), hdr, result);
  GpuTexture out = color_of(b->composite);
  gpu_texture_barrier(out, GPU_ACCESS_READ);
  perf_gpu_scope_end();
  b->composites++;
  return out;
}

// ---- the feature -------------------------------------------------------------------------------

static void bloom_publish(RendererState* r, Bloom* b) { renderer_feature_publish(r, b->handle, k_bloom, bloom_result(b)); }

static void bloom_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  Bloom* b = (Bloom*)user;
  const PostProcessingParams* pp = renderer_get_post_processing(r);
  BloomInputBlock block = {};
  // The block is set on every path, so a disabled or not yet ready bloom overwrites the last
  // texture index instead of leaving it in use.
  block.texture_index = BLOOM_NO_TEXTURE;
  if (b->enabled && pp && pp->bloom_intensity > 0.0f) {
    // The colour the final pass reads: the temporal resolve's when it ran before, else the scene's.
    GpuTexture source = r->post_color ? r->post_color : ctx->color_image;
    GpuTexture result = bloom_run_chain(b, source, pp->bloom_threshold, pp->bloom_scatter, pp->bloom_clamp);
    if (result) {
      f32 tint[3] = {pp->bloom_tint.x, pp->bloom_tint.y, pp->bloom_tint.z};
      bloom_normalized_tint(tint, block.tint);
      block.intensity = pp->bloom_intensity;
      block.texture_index = renderer_view_texture_index(r, result);
      const f32 scale[3] = {block.tint[0] * block.intensity, block.tint[1] * block.intensity, block.tint[2] * block.intensity};
      GpuTexture composed = bloom_composite(b, source, result, scale);
      if (composed) renderer_set_post_color(r, composed);
    }
  }
  renderer_set_uniforms(r, b->handle, "_QxBloomInput", &block, sizeof(block));
}

static void bloom_resize(RendererState* r, u32, u32, u32 output_w, u32 output_h, void* user) {
  Bloom* b = (Bloom*)user;
  // Only the output size matters; the render size arguments are ignored. Publishing happens even
  // without a rebuild.
  if (output_w != b->output_width || output_h != b->output_height) {
    bloom_destroy_targets(b);
    b->output_width = output_w ? output_w : 1, b->output_height = output_h ? output_h : 1;
    bloom_make_targets(b);
  }
  bloom_publish(r, b);
}

static void bloom_quality_changed(RendererState* r, u32 quality, void* user) {
  Bloom* b = (Bloom*)user;
  // An unknown quality falls back to the present maximum, so nothing is rebuilt for it.
  u32 m = bloom_quality_levels((i32)quality, b->max_levels);
  m = m < 1 ? 1 : m > BLOOM_MAX_LEVELS ? BLOOM_MAX_LEVELS : m;
  if (m != b->max_levels) {
    b->max_levels = m;
    bloom_destroy_targets(b);
    bloom_make_targets(b);
  }
  bloom_publish(r, b);
}

static void bloom_destroy(RendererState*, void* user) { bloom_free((Bloom*)user); }

u32 renderer_bloom_add(RendererState* r, const Allocator* allocator, const RendererBloomDesc* desc) {
  RendererBloomDesc d = desc ? *desc : RendererBloomDesc{};
  Bloom* b = (Bloom*)allocator->alloc(allocator->ctx, sizeof(Bloom), 16, 1);
  if (!b) return 0;
  u32 ow = 0, oh = 0;
  renderer_output_size(r, &ow, &oh);
  // A missing desc reads as zeros, giving 6 levels. This count takes effect only when the
  // renderer's quality is outside 0..3; otherwise bloom_quality_levels overrides it. Output size
  // and view count are asked from the renderer.
  u32 count = d.level_count == 0 ? 6 : d.level_count > BLOOM_MAX_LEVELS ? BLOOM_MAX_LEVELS : d.level_count;
  u32 views = renderer_multiview_count(r);
  if (views >= 2) {
    // Several views in one pass would need the programs' multiview twins, which are not built.
    LOG_ERROR("features", "bloom: the bloom programs have no multiview twin; % refused", k_bloom);
    // bloom_init has not run yet, so b holds no allocator and bloom_free cannot be used.
    Allocator al = *allocator;
    al.free(al.ctx, b);
    return 0;
  }
  bloom_init(b, allocator, ow, oh, bloom_quality_levels(renderer_quality_level(r), count), d.quarter_res);
  {
    RendererFeatureDesc fd = {};
    fd.name = k_bloom;
    fd.user_data = b;
    fd.record[RENDERER_PHASE_AFTER_RESOLVE] = bloom_record;
    fd.reads = RENDERER_RESOURCE_HDR_COLOR;
    fd.writes = RENDERER_RESOURCE_HDR_COLOR;  // the composite becomes the post colour
    fd.resize = bloom_resize;
    fd.destroy = bloom_destroy;
    fd.quality_changed = bloom_quality_changed;
    fd.outputs[0] = {k_bloom, renderer_view_texture_kind(r), 3};
    fd.order = 1000001;
    fd.stereo_layers = 1;
    b->handle = renderer_add_feature_and_sync(r, &fd);
  }
  // bloom_init has already made targets and pipelines, so a failed registration must release them
  // as well as the memory.
  if (!b->handle) {
    bloom_free(b);
    return 0;
  }
  bloom_publish(r, b);
  return b->handle;
}

Bloom* renderer_bloom_set_enabled(RendererState* r, int enabled) {
  u32 h = renderer_find_feature(r, k_bloom);
  RendererFeatureRecord* rec = h ? renderer_feature_get(r, h) : nullptr;
  Bloom* b = rec ? (Bloom*)rec->user_data : nullptr;
  // Takes effect at the next bloom_record. Targets and pipelines are kept while off, so switching
  // back on needs no rebuild.
  if (b) b->enabled = enabled ? 1u : 0u;
  return b;
}
