// The environment prefilter: the input chain's level 0 resampled from the input with
// env_mip_downsample and each further level reduced from the one above with env_mip_reduce, then
// level 0 of the output copied from it and every rougher level filtered by env_prefilter_uav.
#include "engine/rendering/features/environment_ibl.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_features.h"
#include "os/core/os_log.h"

// Records compute dispatches that turn one environment cube into a chain whose levels grow
// rougher. ibl_init must come first, because it clears the struct and fixes the sizes the rest
// rely on. ibl_prefilter is the per-frame entry: it has ibl_objects make what is still absent,
// picks or builds a source chain, then writes the output level by level. Nothing is recorded until
// the pipelines and textures involved are ready, so a caller simply asks again on a later frame.
// The handle of the last filtered input is kept, so an unchanged input costs no dispatch.
static const u32 env_mip_downsample_words[] = {
#include "env_mip_downsample.comp.inc"
};
static const u32 env_mip_reduce_words[] = {
#include "env_mip_reduce.comp.inc"
};
static const u32 env_prefilter_uav_words[] = {
#include "env_prefilter_uav.comp.inc"
};

// Groups of 8 texels rounded up, so that small levels still get one: 256 gives 32, 20 gives 3 and
// 1 gives 1.
static u32 div8(u32 v) { return (v + 7) / 8; }

f32 ibl_level_roughness(u32 level, u32 count) {
  // A single level would make the divisor count - 1 zero; it is taken as the mirror level.
  if (count <= 1) return 0.0f;
  f32 t = (f32)level / (f32)(count - 1);
  t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
  // The smaller root of 0.7 r^2 - 1.7 r + t = 0, divided through by 1.4. With 5 levels, level 1 (t
  // = 0.25) gives about 0.157, level 2 (t = 0.5) about 0.342 and level 4 gives 1. The fmaxf keeps
  // rounding from passing a negative number to sqrtf.
  const f32 r = 1.2142857f - sqrtf(fmaxf(1.4744898f - 1.4285713f * t, 0.0f));
  return r < 0.0f ? 0.0f : r > 1.0f ? 1.0f : r;
}

// Halves until one texel is left: 256 gives 9 levels and 1 gives 1. A size of 0 also gives 1.
u32 ibl_full_chain_levels(u32 size) {
  u32 n = 1;
  while (size > 1) size >>= 1, n++;
  return n;
}

// images: 1 (a sampled cube and a storage level) or 2 (two storage levels of one chain).
static GpuComputePipeline ibl_pipeline(Allocator* al, const char* name, const u32* words, u32 bytes, u32 images = 1) {
  // The descriptor is only needed during the make call and is freed below. A failed allocation
  // returns 0, which ibl_objects takes as not made yet and tries again on its next call.
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)al->alloc(al->ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  cd->uniform_block_count = 1;
  // 16 bytes, the four words that each dispatch of these programs uploads; the parameter blocks
  // below must keep that size.
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, 16, 0, 0, renderer_fnv1a32("_Params")};
  cd->storage_image_count = images;
  for (u32 i = 0; i < images; i++) cd->storage_images[i] = {i, GPU_TEXTURE_FORMAT_RGBA16F, {0, 0, 0}};
  // The two-image program reads its source level as a storage image, so it has no cube texture or
  // sampler to declare.
  if (images == 1) {
    cd->texture_binding_count = 1;
    cd->texture_bindings[0].stage = GPU_STAGE_COMPUTE;
    cd->texture_bindings[0].bind_mode = GPU_TEX_BIND_CUBE;
    cd->sampler_binding_count = 1;
    cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
  }
  cd->thread_group_x = 8, cd->thread_group_y = 8, cd->thread_group_z = 1;
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  al->free(al->ctx, cd);
  return p;
}

void ibl_init(IblPrefilter* p, const IblSettings* s, const Allocator* allocator) {
  // Clears the handles without destroying anything, so a prefilter in use has to go through
  // ibl_destroy first.
  memset(p, 0, sizeof(*p));
  p->allocator = *allocator;
  p->size = s && s->size ? s->size : 256;
  p->mip_count = s && s->mip_count ? s->mip_count : 5;
  p->sample_count = s && s->sample_count ? s->sample_count : 64;
  const u32 most = ibl_full_chain_levels(p->size);
  // A level count beyond the full chain is cut down: a size of 8 has levels 8, 4, 2 and 1, so the
  // default of 5 becomes 4.
  if (p->mip_count > most) p->mip_count = most;
}

// The pipelines and the output, made on the first prefilter (a renderer without an environment
// pays for none of them).
static bool ibl_objects(IblPrefilter* p) {
  // Each object is tested on its own, so a later call makes only those still absent. All three
  // pipelines must report status 1, even for a caller that only wants the input chain.
  if (!gpu_created()) return false;
  if (!p->downsample) p->downsample = ibl_pipeline(&p->allocator, "env_mip_downsample", env_mip_downsample_words, sizeof(env_mip_downsample_words));
  if (!p->reduce) p->reduce = ibl_pipeline(&p->allocator, "env_mip_reduce", env_mip_reduce_words, sizeof(env_mip_reduce_words), 2);
  if (!p->prefilter) p->prefilter = ibl_pipeline(&p->allocator, "env_prefilter_uav", env_prefilter_uav_words, sizeof(env_prefilter_uav_words));
  if (!p->ibl_cubemap) {
    GpuStorageTextureDesc d = {GPU_TEXTURE_CUBE, GPU_TEXTURE_FORMAT_RGBA16F, p->size, p->size, 1, 6, p->mip_count};
    p->ibl_cubemap = gpu_make_storage_texture(&d);
    if (!p->ibl_cubemap) LOG_ERROR("features", "sky: the % x % environment cube (lighting_skybox: ibl_cubemap) could not be made", p->size, p->size);
  }
  return p->ibl_cubemap && gpu_compute_pipeline_status(p->downsample) == 1 &&
         gpu_compute_pipeline_status(p->reduce) == 1 && gpu_compute_pipeline_status(p->prefilter) == 1;
}

static void ibl_downsample(IblPrefilter* p, GpuTexture src, GpuTexture dst, u32 dst_mip, u32 face, u32 src_mip) {
  gpu_apply_compute_pipeline(p->downsample);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->image_count = 1;
  b->images[0] = {dst, dst_mip};
  b->texture_count = 1;
  b->textures[0] = src;
  gpu_apply_compute_bindings(b);
  // "face" is the edge of the destination level in texels, not the index of a cube face; the six
  // faces are the z groups of the dispatch.
  const u32 params[4] = {face, src_mip, 0, 0};
  gpu_apply_compute_uniforms(0, params, sizeof(params));
  gpu_dispatch(div8(face), div8(face), 6);
  p->dispatches++;
}

GpuTexture ibl_build_input_chain(IblPrefilter* p, GpuTexture input) {
  if (!ibl_objects(p)) return 0;
  // The source chain runs down to one texel whatever mip_count says: at size 256 it has 9 levels
  // while the default output has 5.
  const u32 levels = ibl_full_chain_levels(p->size);
  if (!p->src_chain) {
    GpuStorageTextureDesc d = {GPU_TEXTURE_CUBE, GPU_TEXTURE_FORMAT_RGBA16F, p->size, p->size, 1, 6, levels};
    p->src_chain = gpu_make_storage_texture(&d);
  }
  if (!p->src_chain || !gpu_texture_is_ready(p->src_chain)) return 0;
  ibl_downsample(p, input, p->src_chain, 0, p->size, 0);
  for (u32 i = 1; i < levels; i++) {
    // Edge of level i: with size 256, level 3 is 32 texels wide and takes 4 x 4 groups per face.
    const u32 d = p->size >> i ? p->size >> i : 1;
    gpu_apply_compute_pipeline(p->reduce);
    // On the stack: the renderer's arena gives nothing back.
    GpuComputeBindings b_store;
    memset(&b_store, 0, sizeof(b_store));
    GpuComputeBindings* b = &b_store;
    b->image_count = 2;
    // Source and destination are two levels of one texture. The levels must be made in rising
    // order, since each reads the one before.
    b->images[0] = {p->src_chain, i - 1};
    b->images[1] = {p->src_chain, i};
    gpu_apply_compute_bindings(b);
    const u32 params[4] = {d, i - 1, 0, 0};
    gpu_apply_compute_uniforms(0, params, sizeof(params));
    gpu_dispatch(div8(d), div8(d), 6);
    p->dispatches++;
  }
  // The chain was written as storage and is sampled next, so it has to change to a readable state
  // here.
  gpu_texture_barrier(p->src_chain, GPU_ACCESS_READ);
  return p->src_chain;
}

bool ibl_prefilter(IblPrefilter* p, const IblInput* in) {
  if (!in || !in->cube) return false;
  // The handle alone is the cache key: new texels under the same handle do not start another
  // filtering while "valid" is set.
  if (p->valid && in->cube == p->last_input) return true;
  if (!ibl_objects(p) || !gpu_texture_is_ready(in->cube) || !gpu_texture_is_ready(p->ibl_cubemap)) return false;
  GpuTextureInfo info = {};
  gpu_get_texture_desc(in->cube, &info);
  // Direct use needs the caller's consent, the exact width and more than one level. With size 256,
  // a 512-wide cube is resampled even when it has mips.
  GpuTexture chain = in->may_use_directly && info.width == p->size && info.mip_count > 1 ? in->cube : ibl_build_input_chain(p, in->cube);
  if (!chain) return false;
  // Level 0 stands for roughness 0 and needs no filtering; source and destination edges are equal
  // here.
  ibl_downsample(p, chain, p->ibl_cubemap, 0, p->size, 0);
  for (u32 i = 1; i < p->mip_count; i++) {
    const u32 face = p->size >> i ? p->size >> i : 1;
    gpu_apply_compute_pipeline(p->prefilter);
    // On the stack: the renderer's arena gives nothing back.
    GpuComputeBindings b_store;
    memset(&b_store, 0, sizeof(b_store));
    GpuComputeBindings* b = &b_store;
    b->image_count = 1;
    b->images[0] = {p->ibl_cubemap, i};
    b->texture_count = 1;
    b->textures[0] = chain;
    gpu_apply_compute_bindings(b);
    // The layout must stay four words in this order for the uniform block. src_face_size can be
    // p->size because both possible chains have that width.
    struct {
      f32 roughness;
      u32 face_size, sample_count, src_face_size;
    } params = {ibl_level_roughness(i, p->mip_count), face, p->sample_count, p->size};
    gpu_apply_compute_uniforms(0, &params, sizeof(params));
    gpu_dispatch(div8(face), div8(face), 6);
    p->dispatches++;
  }
  gpu_texture_barrier(p->ibl_cubemap, GPU_ACCESS_READ);
  // Remembered only after every level is recorded, so that an earlier return of false leads to
  // another try.
  p->last_input = in->cube;
  p->valid = 1;
  return true;
}

void ibl_destroy(IblPrefilter* p) {
  if (p->downsample) gpu_destroy_compute_pipeline(p->downsample);
  if (p->reduce) gpu_destroy_compute_pipeline(p->reduce);
  if (p->prefilter) gpu_destroy_compute_pipeline(p->prefilter);
  if (p->ibl_cubemap) gpu_destroy_texture(p->ibl_cubemap);
  if (p->src_chain) gpu_destroy_texture(p->src_chain);
  // Cleared handles let a later ibl_prefilter make everything again from the sizes and allocator,
  // which stay in place.
  p->downsample = p->reduce = p->prefilter = 0;
  p->ibl_cubemap = p->src_chain = 0;
  p->valid = 0;
}
