// Depth of field: sizes, quality, the parameter block and the confusion pass.
#include "engine/rendering/features/dof.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

static const u32 dof_coc_words[] = {
#include "dof_coc.comp.inc"
};
static const u32 dof_coc_r32f_words[] = {
#include "dof_coc_r32f.comp.inc"
};

DofSizes dof_sizes(u32 w, u32 h) {
  DofSizes s = {};
  s.width = w ? w : 1;
  s.height = h ? h : 1;
  s.half_width = (s.width + 1) / 2, s.half_height = (s.height + 1) / 2;
  s.quarter_width = (s.half_width + 1) / 2, s.quarter_height = (s.half_height + 1) / 2;
  s.tile_columns = (s.quarter_width + 1) / 2, s.tile_rows = (s.quarter_height + 1) / 2;
  u32 m = s.half_width < s.half_height ? s.half_width : s.half_height;
  s.color_mips = 1;
  while (m > 1 && s.color_mips < 4) m >>= 1, s.color_mips++;
  return s;
}

u32 dof_quality_for_level(u32 level) {
  if (level == RENDERER_QUALITY_LOW) return DOF_QUALITY_LOW;
  if (level == RENDERER_QUALITY_MEDIUM) return DOF_QUALITY_MEDIUM;
  return level < RENDERER_QUALITY_COUNT ? DOF_QUALITY_HIGH : 0;
}

static void put_f(u8* b, u32 at, f32 v) { memcpy(b + at, &v, 4); }
static void put_u(u8* b, u32 at, u32 v) { memcpy(b + at, &v, 4); }

void dof_block_build(u8 out[DOF_BLOCK_BYTES], const PostProcessingParams* pp, const DofSizes* s, const f32 proj[16], u32 rw, u32 rh,
                     u32 renderer_quality, const f32* scale, u32 view_index) {
  memset(out, 0, DOF_BLOCK_BYTES);
  const f32 fw = (f32)s->width, fh = (f32)s->height, hw = (f32)s->half_width, hh = (f32)s->half_height;
  put_f(out, 0, fw), put_f(out, 4, fh), put_f(out, 8, hw), put_f(out, 12, hh);
  put_f(out, 16, 1.0f / fw), put_f(out, 20, 1.0f / fh), put_f(out, 24, 1.0f / hw), put_f(out, 28, 1.0f / hh);
  const f32 tc = (f32)((s->width + 7) / 8), tr = (f32)((s->height + 7) / 8);
  put_f(out, 32, tc), put_f(out, 36, tr), put_f(out, 40, 1.0f / tc), put_f(out, 44, 1.0f / tr);
  const f32 p11 = proj[5], p22 = proj[10], p32 = proj[14];
  f32 R;
  if (pp->dof_mode == DOF_MODE_RANGE) {
    R = fminf(hw * pp->dof_range_max_radius / 1080.0f, 2.0f);
    put_f(out, 60, 2.0f);
    put_f(out, 64, pp->dof_range_start);
    put_f(out, 68, fmaxf(pp->dof_range_end, pp->dof_range_start));
    put_f(out, 72, R);
  } else {
    const f32 f = pp->dof_focal_length > 0.0f ? pp->dof_focal_length : 0.05f;
    const f32 n = pp->dof_aperture > 0.0f ? pp->dof_aperture : 5.6f;
    const f32 F = fmaxf(pp->dof_focus_distance, f * 1.0001f);
    const f32 K = fh * p11 * (f * 0.5f) / ((F - f) * 2.0f * n);
    put_f(out, 48, K * 0.5f * F / p32);
    put_f(out, 52, (F * K * p22 / p32 - K) * 0.5f);
    R = (pp->dof_max_coc_pixels > 0.0f ? pp->dof_max_coc_pixels : 32.0f) * fh / 2160.0f;
    put_f(out, 60, 1.0f);
  }
  put_f(out, 56, R);
  put_f(out, 80, p32), put_f(out, 84, p22);
  put_f(out, 88, (f32)rw / fw), put_f(out, 92, (f32)rh / fh);
  const u32 blades = pp->dof_blade_count >= 3 ? pp->dof_blade_count : 0;
  put_f(out, 96, (f32)blades);
  put_f(out, 100, fminf(fmaxf(1.0f - pp->dof_blade_curvature, 0.0f), 1.0f));
  put_f(out, 104, pp->dof_blade_rotation * 0.017453292f);
  put_f(out, 108, blades ? cosf(3.14159265f / (f32)blades) : 1.0f);
  const u32 q = pp->dof_quality != DOF_QUALITY_DEFAULT ? pp->dof_quality : renderer_quality;
  put_f(out, 112, q == DOF_QUALITY_LOW ? 2.0f : q == DOF_QUALITY_HIGH ? 4.0f : 3.0f);
  put_u(out, 116, pp->dof_debug_view);
  put_u(out, 120, s->color_mips);
  put_f(out, 124, R);
  const bool own = scale && scale[0] > 0.0f;
  put_f(out, 128, own ? scale[0] : 2.0f), put_f(out, 132, own ? scale[1] : 1.0f);
  put_u(out, 144, view_index);
}

static GpuComputePipeline dof_program(Dof* d, const char* name, const u32* words, u32 bytes) {
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)d->allocator.alloc(d->allocator.ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, DOF_BLOCK_BYTES, 0, 0, renderer_fnv1a32("_DofParams")};
  cd->texture_binding_count = 1;
  cd->texture_bindings[0].stage = GPU_STAGE_COMPUTE;
  cd->texture_bindings[0].array_size = 1;
  cd->texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  cd->sampler_binding_count = 1;
  cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
  cd->storage_image_count = 2;
  cd->storage_images[0] = {0, GPU_TEXTURE_FORMAT_R32F, {0, 0, 0}};
  cd->storage_images[1] = {1, GPU_TEXTURE_FORMAT_RG32F, {0, 0, 0}};
  cd->thread_group_x = 8, cd->thread_group_y = 8, cd->thread_group_z = 1;
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  d->allocator.free(d->allocator.ctx, cd);
  return p;
}

bool dof_make_resources(Dof* d) {
  if (!gpu_created()) return true;
  if (!d->coc_program) d->coc_program = dof_program(d, "dof_coc", dof_coc_words, sizeof(dof_coc_words));
  if (!d->coc_r32f_program) d->coc_r32f_program = dof_program(d, "dof_coc_r32f", dof_coc_r32f_words, sizeof(dof_coc_r32f_words));
  if (d->coc) gpu_destroy_texture(d->coc);
  if (d->coc_minmax_half) gpu_destroy_texture(d->coc_minmax_half);
  GpuStorageTextureDesc c = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_R32F, d->sizes.width, d->sizes.height, 1, 1, 1};
  d->coc = gpu_make_storage_texture(&c);
  GpuStorageTextureDesc m = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RG32F, d->sizes.half_width, d->sizes.half_height, 1, 1, 1};
  d->coc_minmax_half = gpu_make_storage_texture(&m);
  return d->coc && d->coc_minmax_half && d->coc_program && d->coc_r32f_program;
}

void dof_free(Dof* d) {
  if (d->coc) gpu_destroy_texture(d->coc), d->coc = 0;
  if (d->coc_minmax_half) gpu_destroy_texture(d->coc_minmax_half), d->coc_minmax_half = 0;
  if (d->coc_program) gpu_destroy_compute_pipeline(d->coc_program), d->coc_program = 0;
  if (d->coc_r32f_program) gpu_destroy_compute_pipeline(d->coc_r32f_program), d->coc_r32f_program = 0;
}

void dof_run_coc(Dof* d, GpuTexture depth, u32 r32f, const u8 block[DOF_BLOCK_BYTES]) {
  const GpuComputePipeline p = r32f ? d->coc_r32f_program : d->coc_program;
  if (!depth || !d->coc || gpu_compute_pipeline_status(p) != 1) return;
  gpu_texture_barrier(d->coc, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->coc_minmax_half, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(p);
  GpuComputeBindings* b = (GpuComputeBindings*)d->allocator.alloc(d->allocator.ctx, sizeof(GpuComputeBindings), 16, 1);
  if (!b) return;
  b->texture_count = 1;
  b->textures[0] = depth;
  b->image_count = 2;
  b->images[0] = {d->coc, 0};
  b->images[1] = {d->coc_minmax_half, 0};
  gpu_apply_compute_bindings(b);
  d->allocator.free(d->allocator.ctx, b);
  gpu_apply_compute_uniforms(0, block, DOF_BLOCK_BYTES);
  gpu_dispatch((d->sizes.half_width + 7) / 8, (d->sizes.half_height + 7) / 8, 1);
  gpu_texture_barrier(d->coc, GPU_ACCESS_READ);
  gpu_texture_barrier(d->coc_minmax_half, GPU_ACCESS_READ);
  d->runs++;
}
