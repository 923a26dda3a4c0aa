// God rays: the pass uniforms, the targets and programs, the four passes and the feature.
#include "engine/rendering/features/god_rays.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_state.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Draws light shafts around the main light when it is in or near the view. Each frame the record
// callback turns the light direction into a uniform block, runs four full-screen passes over scene
// depth and colour, and hands the resulting texture index and strength to shading. One
// heap-allocated GodRays object carries the settings, targets and pipelines, and reaches every
// feature callback as user data. Resize and quality changes can replace the ray targets, so both
// callbacks publish the result texture again afterwards.
static const u32 god_rays_mask_words[] = {
#include "god_rays_mask.frag.inc"
};
static const u32 god_rays_mask_r32f_words[] = {
#include "god_rays_mask_r32f.frag.inc"
};
static const u32 god_rays_blur_words[] = {
#include "god_rays_blur.frag.inc"
};
static const u32 god_rays_sun_words[] = {
#include "god_rays_sun.frag.inc"
};
static const u32 god_rays_sun_r32f_words[] = {
#include "god_rays_sun_r32f.frag.inc"
};

static const char k_god_rays[] = "qx_god_rays";
static const u32 GOD_RAYS_NO_TEXTURE = 0xFFFFFFFFu;

// A handle counts as live when its upper 32 bits are non-zero, so a zeroed field reads as "no
// object".
static bool live(u64 h) { return (h >> 32) != 0; }
// Expects t in 0..1, so callers clamp first; t = 2 would give -4.
static f32 smooth01(f32 t) { return t * t * (3.0f - 2.0f * t); }
static f32 clamp01(f32 v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// The values 0.85, 0.96, 32, 0.75 and 12 are repeated as fallbacks in god_rays_frame_params for
// fields left unset; change both places together.
GodRaysParams god_rays_default_params(void) { return GodRaysParams{1.0f, 0.85f, 0.96f, 32, 0.75f, 0.0f, 0.0f, 0.0f, 12.0f}; }

// Returns false when there is nothing to draw. Every such return comes before the first write to
// out, so the block is then all zero. M and P are column-major, and s points towards the sun.
bool god_rays_frame_params(const GodRays* g, const f32 M[16], const f32 P[16], const f32 s[3], f32 aspect, GodRaysPassParams* out) {
  memset(out, 0, sizeof(*out));
  const GodRaysParams* p = &g->params;
  // Written as a negated comparison so that a NaN intensity is rejected too.
  if (!(p->intensity > 0.0f)) return false;
  // The direction projected with w = 0 (column-major: element [col][row] at col * 4 + row).
  const f32 x = M[0] * s[0] + M[4] * s[1] + M[8] * s[2];
  const f32 y = M[1] * s[0] + M[5] * s[1] + M[9] * s[2];
  const f32 w = M[3] * s[0] + M[7] * s[1] + M[11] * s[2];
  // With w at or below zero the sun is behind the camera, and the division would mirror it onto
  // the screen.
  if (fabsf(w) <= 1e-6f || w <= 0.0f) return false;
  // Offsets from the screen centre in screen sizes, so the edges lie at -0.5 and 0.5; y is negated
  // because v grows downwards.
  const f32 xs = 0.5f * x / w, ys = -0.5f * y / w;
  // Fades the rays out as the sun leaves the screen: full strength up to 0.55, just past the edge,
  // and none from 0.9. At xs = 0.725, ys = 0, e is 0.5 and half the strength remains.
  const f32 e = clamp01((fmaxf(fabsf(xs), fabsf(ys)) - 0.55f) / 0.35f);
  // A second fade for a sun nearly side-on to the camera: zero at w = 0.05, full from w = 0.25.
  const f32 n = clamp01((w - 0.05f) * 5.0f);
  const f32 fade = (1.0f - smooth01(e)) * smooth01(n);
  if (fade <= 0.001f) return false;
  // May lie outside 0..1, since the fade lets the sun go up to 0.9 from the centre.
  out->sun_u = xs + 0.5f, out->sun_v = ys + 0.5f;
  out->aspect = aspect;
  out->step_scale = 1.0f;
  out->density = p->density > 0.0f ? p->density : 0.85f;
  out->decay = p->decay > 0.0f ? p->decay : 0.96f;
  const u32 samples = p->samples ? p->samples : 32;
  const u32 div = g->sample_divisor ? g->sample_divisor : 1;
  // 32 samples with a divisor of 2 give 16; 12 would give 6 and is raised to the minimum of 8.
  out->samples = samples / div < 8 ? 8 : samples / div;
  out->strength = fade * p->intensity;
  // Sky threshold: the depth of the point at view depth sky_distance on the view axis.
  f32 sky = 1e-5f;
  if (p->sky_distance > 0.0f) {
    const f32 z = -p->sky_distance;
    // The view looks down negative z. With P[10] = 0, P[14] = 0.1, P[11] = -1 and P[15] = 0, a
    // sky_distance of 1000 gives 0.1 / 1000 = 0.0001. The 1e-5 floor also serves when no distance
    // is set.
    const f32 cz = P[10] * z + P[14], cw = P[11] * z + P[15];
    if (cw > 1e-6f) sky = fmaxf(cz / cw, 1e-5f);
  }
  out->sky_depth = sky;
  out->falloff = p->falloff_radius > 0.0f ? p->falloff_radius : 0.75f;
  out->luma_min = p->luma_min, out->luma_max = p->luma_max;
  out->clamp_value = p->clamp_max > 0.0f ? p->clamp_max : 12.0f;
  return true;
}

// Divides rounding up and never returns 0: 1081 / 4 gives 271, and 0 gives 1. The divisor must not
// be 0.
static u32 scaled(u32 v, u32 div) {
  const u32 s = (v + div - 1) / div;
  return s ? s : 1;
}

static GpuRenderTarget god_rays_target(const char* name, u32 w, u32 h) {
  GpuRenderTargetDesc d = {};
  d.name = name;
  d.width = w, d.height = h;
  d.color_count = 1;
  d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  return gpu_make_render_target(&d);
}

// Overwrites rays_a and rays_b, so the old ones must be destroyed first. The 1 x 1 sun visibility
// target does not depend on the output size and is kept once made.
static void god_rays_make_targets(GodRays* g) {
  if (!gpu_created()) return;
  const u32 w = scaled(g->width, g->divisor), h = scaled(g->height, g->divisor);
  g->rays_a = god_rays_target("god rays a", w, h);
  g->rays_b = god_rays_target("god rays b", w, h);
  if (!live(g->sun_visibility)) g->sun_visibility = god_rays_target("god rays sun visibility", 1, 1);
}

static void god_rays_destroy_rays(GodRays* g) {
  if (live(g->rays_a)) gpu_destroy_render_target(g->rays_a);
  if (live(g->rays_b)) gpu_destroy_render_target(g->rays_b);
  g->rays_a = g->rays_b = 0;
}

static void god_rays_make_programs(GodRays* g) {
  if (!gpu_created()) return;
  struct Program {
    const char* name;
    const u32* words;
    u32 bytes;
  };
  // The order must match the GOD_RAYS_ program constants, which god_rays_draw uses to index
  // g->programs.
  const Program programs[GOD_RAYS_PROGRAM_COUNT] = {
      {"god_rays_mask", god_rays_mask_words, sizeof(god_rays_mask_words)},
      {"god_rays_mask_r32f", god_rays_mask_r32f_words, sizeof(god_rays_mask_r32f_words)},
      {"god_rays_blur", god_rays_blur_words, sizeof(god_rays_blur_words)},
      {"god_rays_sun", god_rays_sun_words, sizeof(god_rays_sun_words)},
      {"god_rays_sun_r32f", god_rays_sun_r32f_words, sizeof(god_rays_sun_r32f_words)},
  };
  Allocator* al = &g->allocator;
  GpuPipelineDesc* d = (GpuPipelineDesc*)al->alloc(al->ctx, sizeof(GpuPipelineDesc), 16, 1);
  // The pipelines then stay zero, which god_rays_init reports as failure.
  if (!d) return;
  for (u32 k = 0; k < GOD_RAYS_PROGRAM_COUNT; k++) {
    memset(d, 0, sizeof(*d));
    d->name = programs[k].name;
    u32 vs_bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_bytes);
    d->vs_code_len = vs_bytes;
    d->fs_code = programs[k].words;
    d->fs_code_len = programs[k].bytes;
    d->uniform_block_count = 1;
    d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, sizeof(GodRaysPassParams), 0, 0, renderer_fnv1a32("_GodRaysParams")};
    // All the programs share one layout of two textures and two samplers, so god_rays_pass can
    // bind for any of them.
    d->texture_binding_count = 2;
    for (u32 t = 0; t < 2; t++) {
      d->texture_bindings[t].stage = GPU_STAGE_FRAGMENT;
      d->texture_bindings[t].texture_binding = t;
      d->texture_bindings[t].array_size = 1;
    }
    d->sampler_binding_count = 2;
    d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
    d->sampler_bindings[1] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 1, 0, 0};
    d->cull_mode = GPU_CULL_NONE;
    d->no_depth = 1;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    d->sample_count = 1;
    gpu_pipeline_blend_masks(d);
    g->programs[k] = gpu_make_pipeline(d);
  }
  al->free(al->ctx, d);
}

// ULTRA traces at half resolution with the full sample count, the other levels at quarter
// resolution with half the samples: 960 x 540 against 480 x 270 for a 1920 x 1080 output. Targets
// are remade only when the divisor changes; LOW keeps its targets and is switched off through
// god_rays_is_active.
void god_rays_set_quality(GodRays* g, u32 level) {
  g->low_quality = level == RENDERER_QUALITY_LOW;
  g->sample_divisor = level == RENDERER_QUALITY_ULTRA ? 1 : 2;
  const u32 divisor = level == RENDERER_QUALITY_ULTRA ? 2 : 4;
  if (divisor != g->divisor) {
    g->divisor = divisor;
    god_rays_destroy_rays(g);
    god_rays_make_targets(g);
  }
}

void god_rays_resize(GodRays* g, u32 width, u32 height) {
  g->width = width ? width : 1, g->height = height ? height : 1;
  god_rays_destroy_rays(g);
  god_rays_make_targets(g);
}

// On failure whatever was already made stays in g, and the caller must release it. Without a GPU
// it succeeds with no targets or pipelines.
bool god_rays_init(GodRays* g, const Allocator* allocator, u32 width, u32 height, const GodRaysParams* params) {
  // Must come first: god_rays_make_targets tests the sun visibility handle, which would otherwise
  // be uninitialised memory.
  memset(g, 0, sizeof(*g));
  g->allocator = *allocator;
  g->params = params ? *params : god_rays_default_params();
  g->width = width ? width : 1, g->height = height ? height : 1;
  g->divisor = 4, g->sample_divisor = 2;
  god_rays_make_targets(g);
  god_rays_make_programs(g);
  if (!gpu_created()) return true;
  if (!live(g->rays_a) || !live(g->rays_b) || !live(g->sun_visibility)) return false;
  for (GpuPipeline p : g->programs)
    if (!live(p)) return false;
  return true;
}

void god_rays_release(GodRays* g) {
  god_rays_destroy_rays(g);
  if (live(g->sun_visibility)) gpu_destroy_render_target(g->sun_visibility);
  g->sun_visibility = 0;
  for (GpuPipeline& p : g->programs) {
    if (live(p)) gpu_destroy_pipeline(p);
    p = 0;
  }
}

// The last blur writes rays_a, so that is the finished image.
GpuTexture god_rays_result(const GodRays* g) { return live(g->rays_a) ? gpu_get_render_target_color(g->rays_a, 0) : 0; }

static void god_rays_pass(GpuRenderTarget target, GpuPipeline p, const GodRaysPassParams* u, GpuTexture a, GpuTexture b) {
  gpu_texture_barrier(a, GPU_ACCESS_READ);
  if (b) gpu_texture_barrier(b, GPU_ACCESS_READ);
  GpuPassDesc pd = {};
  pd.render_target = target;
  gpu_begin_pass(&pd);
  gpu_apply_pipeline(p);
  gpu_apply_uniform_data(0, u, sizeof(*u));
  GpuBindings bind = {};
  bind.texture_count = 2;
  bind.textures[0] = a;
  // The pipeline layout declares two textures, so a pass with a single input binds it to both
  // slots.
  bind.textures[1] = b ? b : a;
  gpu_apply_bindings(&bind);
  gpu_draw(3, 1);
  gpu_end_pass();
}

// Returns false without drawing anything unless all three pipelines it needs are ready; the caller
// then leaves the effect off for the frame.
bool god_rays_draw(GodRays* g, GpuTexture hdr, GpuTexture depth, u32 r32f, const GodRaysPassParams* frame) {
  if (!(g->params.intensity > 0.0f) || !hdr || !depth || !live(g->rays_a)) return false;
  const GpuPipeline sun = g->programs[r32f ? GOD_RAYS_SUN_R32F : GOD_RAYS_SUN];
  const GpuPipeline mask = g->programs[r32f ? GOD_RAYS_MASK_R32F : GOD_RAYS_MASK];
  const GpuPipeline blur = g->programs[GOD_RAYS_BLUR];
  const GpuPipeline used[3] = {sun, mask, blur};
  for (GpuPipeline p : used)
    if (!live(p) || gpu_pipeline_status(p) != 1) return false;
  GodRaysPassParams u = *frame;
  u.step_scale = 1.0f, u.final_pass = 0.0f;
  const GpuTexture a = gpu_get_render_target_color(g->rays_a, 0), b = gpu_get_render_target_color(g->rays_b, 0);
  const GpuTexture vis = gpu_get_render_target_color(g->sun_visibility, 0);
  // The order matters: the sun pass fills the visibility texture both blurs read, and the mask in
  // rays_a feeds the first blur. The blurs alternate between rays_a and rays_b because a target
  // cannot be sampled while it is being written.
  god_rays_pass(g->sun_visibility, sun, &u, depth, 0);
  god_rays_pass(g->rays_a, mask, &u, depth, hdr);
  god_rays_pass(g->rays_b, blur, &u, a, vis);
  // The second blur takes steps 0.3 times as long as the first and is flagged as the final one.
  u.step_scale = 0.3f, u.final_pass = 1.0f;
  god_rays_pass(g->rays_a, blur, &u, b, vis);
  gpu_texture_barrier(a, GPU_ACCESS_READ);
  g->draws++;
  g->draws_r32f += r32f ? 1u : 0u;
  return true;
}

// ---- the feature --------------------------------------------------------------------------------

static void god_rays_publish(RendererState* r, GodRays* g) {
  // The handle is 0 until renderer_god_rays_add stores it, so earlier calls do nothing; that
  // function publishes once itself afterwards.
  if (g->feature) renderer_feature_publish(r, g->feature, k_god_rays, god_rays_result(g));
}

static void god_rays_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  GodRays* g = (GodRays*)user;
  // Starts as "off" and is sent even when nothing is drawn, so an earlier frame's strength does
  // not linger.
  GodRaysInputBlock block = {0.0f, GOD_RAYS_NO_TEXTURE, {0, 0}};
  RendererMainLight light = {};
  if (ctx->camera && renderer_main_light_info(&light, r) && light.valid) {
    const f32 len = sqrtf(light.direction.x * light.direction.x + light.direction.y * light.direction.y + light.direction.z * light.direction.z);
    if (len > 0.0f) {
      // The light direction points away from the sun, hence the negation. It is normalised because
      // the fade compares w with fixed limits.
      const f32 to_sun[3] = {-light.direction.x / len, -light.direction.y / len, -light.direction.z / len};
      const f32 aspect = (f32)(ctx->width ? ctx->width : 1) / (f32)(ctx->height ? ctx->height : 1);
      GodRaysPassParams frame;
      u32 r32f = 0;
      const GpuTexture depth = renderer_record_depth(ctx, &r32f);
      if (god_rays_frame_params(g, ctx->view_proj, ctx->camera->proj.m, to_sun, aspect, &frame) &&
          god_rays_draw(g, ctx->color_image, depth, r32f, &frame)) {
        block.strength = 1.0f;
        block.texture_index = renderer_view_texture_index(r, god_rays_result(g));
      }
    }
  }
  renderer_set_uniforms(r, g->feature, "_QxGodRaysInput", &block, sizeof(block));
}

static int god_rays_is_active(void* user) {
  const GodRays* g = (const GodRays*)user;
  return g->params.intensity > 0.0f && !g->low_quality;
}

// Only the output size is used; the first size pair is ignored.
static void god_rays_resize_cb(RendererState* r, u32, u32, u32 output_w, u32 output_h, void* user) {
  GodRays* g = (GodRays*)user;
  god_rays_resize(g, output_w, output_h);
  god_rays_publish(r, g);
}

static void god_rays_quality_changed(RendererState* r, u32 level, void* user) {
  GodRays* g = (GodRays*)user;
  god_rays_set_quality(g, level);
  god_rays_publish(r, g);
}

static void god_rays_free(GodRays* g) {
  god_rays_release(g);
  // The allocator is stored inside g, so it is copied out before that memory is freed.
  Allocator a = g->allocator;
  a.free(a.ctx, g);
}

static void god_rays_destroy(RendererState*, void* user) { god_rays_free((GodRays*)user); }

// Returns 0 on failure, having freed g itself. After a successful registration g belongs to the
// feature, and god_rays_destroy frees it.
u32 renderer_god_rays_add(RendererState* r, const Allocator* allocator, const GodRaysParams* params) {
  QX_ASSERTF(tctx_get() == nullptr || lane_is_first(), "renderer_god_rays_add: main thread only");
  GodRays* g = (GodRays*)allocator->alloc(allocator->ctx, sizeof(GodRays), 16, 1);
  if (!g) return 0;
  u32 w = 0, h = 0;
  renderer_output_size(r, &w, &h);
  if (!god_rays_init(g, allocator, w, h, params)) {
    god_rays_free(g);
    return 0;
  }
  RendererFeatureDesc fd = {};
  fd.name = k_god_rays;
  fd.user_data = g;
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = god_rays_record;
  fd.reads = RENDERER_RESOURCE_SCENE_DEPTH | RENDERER_RESOURCE_HDR_COLOR;
  fd.resize = god_rays_resize_cb;
  fd.destroy = god_rays_destroy;
  fd.quality_changed = god_rays_quality_changed;
  fd.ready = god_rays_is_active;
  fd.outputs[0] = {k_god_rays, 0, 3};
  fd.order = 1000001;
  const u32 handle = renderer_add_feature_and_sync(r, &fd);
  if (!handle) {
    god_rays_free(g);
    return 0;
  }
  g->feature = handle;
  if (gpu_created()) renderer_feature_require(r, handle, g->programs, GOD_RAYS_PROGRAM_COUNT, nullptr, 0);
  god_rays_publish(r, g);
  return handle;
}

// Null when r is null or the feature is not registered.
GodRays* renderer_god_rays_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_god_rays) : 0;
  return h ? (GodRays*)renderer_feature_user_data(r, h) : nullptr;
}
