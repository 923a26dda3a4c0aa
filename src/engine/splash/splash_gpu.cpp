// The splash's GPU calls filled with the GPU layer: the mark as a one-channel texture with its
// mip chain, the "splash" programs (a full-target triangle that shows the mark in its rectangle,
// alpha blended), passes on the window's target or a headset image, and the draw.
#include "engine/gpu/gpu.h"
#include "engine/splash/splash.h"

#include <string.h>

static const u32 g_splash_vs[] = {
#include "splash.vert.inc"
};
static const u32 g_splash_fs[] = {
#include "splash.frag.inc"
};

static u64 splash_gpu_texture_make(void* user, const char* name, u32 width, u32 height, u32 mips, u32 format,
                                   const void* pixels, u64 size) {
  GpuTextureMipsDesc d = {};
  d.kind = GPU_TEXTURE_2D;
  d.format = format;
  d.width = width;
  d.height = height;
  d.depth_or_layers = 1;
  d.mip_count = mips;
  d.data = pixels;
  d.data_size = size;
  d.name = name;
  return gpu_make_texture_mips(&d);
}

static void splash_gpu_texture_destroy(void* user, u64 texture) { gpu_destroy_texture(texture); }

// Colour format 0 is the window's back buffer (its sRGB view, with the D32 depth its passes bind). Main
// thread only, like every splash call.
static u64 splash_gpu_pipeline_make(void* user, const char* template_name, u32 color_format) {
  static GpuPipelineDesc desc;
  GpuPipelineDesc* d = &desc;
  memset(d, 0, sizeof(*d));
  d->name = template_name;
  d->vs_code = g_splash_vs;
  d->vs_code_len = sizeof(g_splash_vs);
  d->fs_code = g_splash_fs;
  d->fs_code_len = sizeof(g_splash_fs);
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, 32, 0, 0, 0};
  d->texture_binding_count = 1;
  d->texture_bindings[0] = {GPU_STAGE_FRAGMENT, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, 0};
  d->sampler_binding_count = 1;
  d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  d->blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE,
              GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
  d->color_attachment_count = 1;
  d->color_formats[0] = color_format ? color_format : GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  if (color_format == 0) {
    d->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
  } else {
    d->no_depth = 1;
  }
  return gpu_make_pipeline(d);
}

static void splash_gpu_pipeline_destroy(void* user, u64 pipeline) { gpu_destroy_pipeline(pipeline); }

static void splash_gpu_pass_begin_window(void* user) {
  GpuPassDesc p = {};
  gpu_begin_pass(&p);
}

static void splash_gpu_pass_end(void* user) { gpu_end_pass(); }
static void splash_gpu_pipeline_apply(void* user, u64 pipeline) { gpu_apply_pipeline(pipeline); }
static void splash_gpu_uniforms(void* user, u32 slot, const void* data, u32 size) { gpu_apply_uniform_data(slot, data, size); }

static void splash_gpu_texture_bind(void* user, u32 slot, u64 texture) {
  GpuBindings b = {};
  b.texture_count = slot + 1;
  b.textures[slot] = texture;
  gpu_apply_bindings(&b);
}

static void splash_gpu_draw(void* user, u32 vertices, u32 instances) { gpu_draw(vertices, instances); }

const SplashGpuOps* splash_gpu_ops(void) {
  static const SplashGpuOps ops = {
      nullptr,
      splash_gpu_texture_make,
      splash_gpu_texture_destroy,
      splash_gpu_pipeline_make,
      splash_gpu_pipeline_destroy,
      splash_gpu_pass_begin_window,
      nullptr,  // headset images: the XR layer's own passes
      splash_gpu_pass_end,
      splash_gpu_pipeline_apply,
      splash_gpu_uniforms,
      splash_gpu_texture_bind,
      splash_gpu_draw,
  };
  return &ops;
}
