// Depth of field: sizes, quality, the parameter block, the confusion pass, the tile lists, the
// gather chain and the renderer feature.
#include "engine/rendering/features/dof.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/rendering.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_scene.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_state.h"
#include "engine/rendering/renderer_transient.h"
#include "os/core/os_log.h"

// Blurs the out-of-focus parts of the HDR picture with a chain of compute passes and hands the
// result on as the new post colour. dof_sizes fixes the texture sizes, dof_make_resources builds
// programs and textures from them, and dof_block_build packs the settings into the byte block that
// the shaders read. For each view, dof_record runs dof_run: dof_run_coc turns depth into confusion
// values, dof_run_tiles reduces them to a tile grid and writes the tile lists with their indirect
// dispatch sizes, and dof_run_gather blurs and combines from those lists. The order matters, since
// each stage reads what the one before wrote. Programs compile asynchronously, so passes check
// their status before running.
static const u32 dof_coc_words[] = {
#include "dof_coc.comp.inc"
};
// Takes the place of dof_coc when the caller of dof_run_coc passes r32f; both programs are built
// through dof_program and share its bindings.
static const u32 dof_coc_r32f_words[] = {
#include "dof_coc_r32f.comp.inc"
};
static const u32 dof_tiles_words[] = {
#include "dof_tiles.comp.inc"
};
static const u32 dof_dilate_words[] = {
#include "dof_dilate.comp.inc"
};
static const u32 dof_tile_distance_words[] = {
#include "dof_tile_distance.comp.inc"
};
static const u32 dof_list_count_words[] = {
#include "dof_list_count.comp.inc"
};
static const u32 dof_list_prefix_words[] = {
#include "dof_list_prefix.comp.inc"
};
static const u32 dof_list_scatter_words[] = {
#include "dof_list_scatter.comp.inc"
};
static const u32 dof_downsample_words[] = {
#include "dof_downsample.comp.inc"
};
static const u32 dof_downsample_mip_words[] = {
#include "dof_downsample_mip.comp.inc"
};
static const u32 dof_dilate_gather_words[] = {
#include "dof_dilate_gather.comp.inc"
};
static const u32 dof_blur_words[] = {
#include "dof_blur.comp.inc"
};
static const u32 dof_postfilter_words[] = {
#include "dof_postfilter.comp.inc"
};
static const u32 dof_combine_words[] = {
#include "dof_combine.comp.inc"
};
static const u32 dof_copy_words[] = {
#include "dof_copy.comp.inc"
};
// The layered twins of the programs that read the view's depth or colour or write its output.
static const u32 dof_coc_layered_words[] = {
#include "dof_coc_layered.comp.inc"
};
static const u32 dof_coc_r32f_layered_words[] = {
#include "dof_coc_r32f_layered.comp.inc"
};
static const u32 dof_downsample_layered_words[] = {
#include "dof_downsample_layered.comp.inc"
};
static const u32 dof_combine_layered_words[] = {
#include "dof_combine_layered.comp.inc"
};
static const u32 dof_copy_layered_words[] = {
#include "dof_copy_layered.comp.inc"
};

// Halves three times, rounding up, so a tile covers 8 x 8 output pixels, 4 x 4 half-size texels or
// 2 x 2 quarter-size texels, and odd edges still get a tile. 1921 x 1080 gives 961 x 540, then 481
// x 270, then 241 x 135 tiles. A zero size becomes 1, so no later division or texture size sees
// zero.
DofSizes dof_sizes(u32 w, u32 h) {
  DofSizes s = {};
  s.width = w ? w : 1;
  s.height = h ? h : 1;
  s.half_width = (s.width + 1) / 2, s.half_height = (s.height + 1) / 2;
  s.quarter_width = (s.half_width + 1) / 2, s.quarter_height = (s.half_height + 1) / 2;
  s.tile_columns = (s.quarter_width + 1) / 2, s.tile_rows = (s.quarter_height + 1) / 2;
  // The shorter half-size side limits the colour pyramid to at most 4 mips. A side of 540 halves
  // to 270, 135 and 67 and stops at 4 mips; a side of 3 halves to 1 and stops at 2.
  u32 m = s.half_width < s.half_height ? s.half_width : s.half_height;
  s.color_mips = 1;
  while (m > 1 && s.color_mips < 4) m >>= 1, s.color_mips++;
  return s;
}

// A level at or above RENDERER_QUALITY_COUNT gives 0, and the valid levels other than low and
// medium give high.
u32 dof_quality_for_level(u32 level) {
  if (level == RENDERER_QUALITY_LOW) return DOF_QUALITY_LOW;
  if (level == RENDERER_QUALITY_MEDIUM) return DOF_QUALITY_MEDIUM;
  return level < RENDERER_QUALITY_COUNT ? (u32)DOF_QUALITY_HIGH : 0u;
}

// Offsets are in bytes. The copy through memcpy writes a 4-byte value into the byte block without
// breaking the aliasing rules.
static void put_f(u8* b, u32 at, f32 v) { memcpy(b + at, &v, 4); }
static void put_u(u8* b, u32 at, u32 v) { memcpy(b + at, &v, 4); }

// Fills the block at fixed byte offsets, which have to agree with the layout the shaders declare.
// Everything is zeroed first, so the offsets a mode does not write (48 and 52 in range mode, 64 to
// 72 otherwise) read as 0. `scale` may be null, and `rw` and `rh` are the render size, while `s`
// comes from the output size.
void dof_block_build(u8 out[DOF_BLOCK_BYTES], const PostProcessingParams* pp, const DofSizes* s, const f32 proj[16], u32 rw, u32 rh,
                     u32 renderer_quality, const f32* scale, u32 view_index) {
  memset(out, 0, DOF_BLOCK_BYTES);
  const f32 fw = (f32)s->width, fh = (f32)s->height, hw = (f32)s->half_width, hh = (f32)s->half_height;
  put_f(out, 0, fw), put_f(out, 4, fh), put_f(out, 8, hw), put_f(out, 12, hh);
  put_f(out, 16, 1.0f / fw), put_f(out, 20, 1.0f / fh), put_f(out, 24, 1.0f / hw), put_f(out, 28, 1.0f / hh);
  // Rounding up by 8 at once gives the same counts as the three halvings in dof_sizes, so these
  // equal tile_columns and tile_rows: 1921 gives 241 both ways.
  const f32 tc = (f32)((s->width + 7) / 8), tr = (f32)((s->height + 7) / 8);
  put_f(out, 32, tc), put_f(out, 36, tr), put_f(out, 40, 1.0f / tc), put_f(out, 44, 1.0f / tr);
  const f32 p11 = proj[5], p22 = proj[10], p32 = proj[14];
  f32 R;
  if (pp->dof_mode == DOF_MODE_RANGE) {
    // The radius is scaled by half width over 1080 and capped at 2. With a half width of 960, a
    // setting of 1.8 gives 1.6, and a setting of 2.25 or more gives 2.
    R = fminf(hw * pp->dof_range_max_radius / 1080.0f, 2.0f);
    put_f(out, 60, 2.0f);
    put_f(out, 64, pp->dof_range_start);
    // An end before the start is raised to the start, so the range never has a negative length.
    put_f(out, 68, fmaxf(pp->dof_range_end, pp->dof_range_start));
    put_f(out, 72, R);
  } else {
    // Focal length and aperture fall back to 0.05 and 5.6 when they are zero or negative, which
    // keeps K away from a division by zero.
    const f32 f = pp->dof_focal_length > 0.0f ? pp->dof_focal_length : 0.05f;
    const f32 n = pp->dof_aperture > 0.0f ? pp->dof_aperture : 5.6f;
    // Focus is held just beyond the focal length, so F - f below stays positive and K finite.
    const f32 F = fmaxf(pp->dof_focus_distance, f * 1.0001f);
    // K is the size, in output pixels, that the blur circle approaches far behind the focus. With
    // fh 1080, p11 2, f 0.05, n 2.5 and F 2.05 it is 1080 * 2 * 0.025 / (2 * 5) = 5.4.
    const f32 K = fh * p11 * (f * 0.5f) / ((F - f) * 2.0f * n);
    // Offsets 48 and 52 are the slope and offset of a line in device depth d. With 1 / z = (d +
    // p22) / p32 the line equals K / 2 * (F / z - 1): zero at the focus distance, positive in
    // front and negative behind. For K 5.4 it gives 2.7 at half the focus distance and tends to
    // -2.7 far away. The factor one half turns output pixels into half-size texels.
    put_f(out, 48, K * 0.5f * F / p32);
    put_f(out, 52, (F * K * p22 / p32 - K) * 0.5f);
    // The limit is given for a picture 2160 pixels high and scales with the height: the default of
    // 32 becomes 16 at 1080.
    R = (pp->dof_max_coc_pixels > 0.0f ? pp->dof_max_coc_pixels : 32.0f) * fh / 2160.0f;
    put_f(out, 60, 1.0f);
  }
  // dof_run reads the radius back from offset 56 to size the tile passes, so this offset must not
  // move without changing it there too.
  put_f(out, 56, R);
  put_f(out, 80, p32), put_f(out, 84, p22);
  put_f(out, 88, (f32)rw / fw), put_f(out, 92, (f32)rh / fh);
  // Fewer than 3 blades make no polygon, so they count as 0, which also keeps the division in the
  // cosine below from being reached.
  const u32 blades = pp->dof_blade_count >= 3 ? pp->dof_blade_count : 0;
  put_f(out, 96, (f32)blades);
  put_f(out, 100, fminf(fmaxf(1.0f - pp->dof_blade_curvature, 0.0f), 1.0f));
  put_f(out, 104, pp->dof_blade_rotation * 0.017453292f);
  // This is the distance from the centre to an edge of a regular polygon whose corners lie on the
  // unit circle: about 0.866 for 6 blades, and 1 for a round opening.
  put_f(out, 108, blades ? cosf(3.14159265f / (f32)blades) : 1.0f);
  // A quality set in the post-processing parameters wins over the renderer's level. Low becomes 2,
  // high 4 and anything else 3.
  const u32 q = pp->dof_quality != DOF_QUALITY_DEFAULT ? pp->dof_quality : renderer_quality;
  put_f(out, 112, q == DOF_QUALITY_LOW ? 2.0f : q == DOF_QUALITY_HIGH ? 4.0f : 3.0f);
  put_u(out, 116, pp->dof_debug_view);
  put_u(out, 120, s->color_mips);
  put_f(out, 124, R);
  // The scale pair is taken only when its first value is positive; otherwise 2 and 1 stand in for
  // it. A third value in the caller's array is not read.
  const bool own = scale && scale[0] > 0.0f;
  put_f(out, 128, own ? scale[0] : 2.0f), put_f(out, 132, own ? scale[1] : 1.0f);
  put_u(out, 144, view_index);
}

// Builds a confusion program, whose bindings mirror dof_run_coc: one depth texture, the R32F
// confusion image in slot 0, the RG32F half-size min-max in slot 1. The result is 0 when the
// descriptor cannot be allocated. A nonzero handle may still be compiling, so callers have to test
// its status before a dispatch.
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

// Converts the radius to tiles, 4 half-size texels to a tile, rounds up and adds one tile of
// margin. A radius of 16 gives 5.
u32 dof_dilate_radius(f32 R) { return (u32)ceilf(R * 0.25f) + 1; }

// Widens the blur radius by the texel size of the coarsest colour mip before converting to tiles,
// with two tiles of margin. For R 16 and 4 mips it is (8 + 16) / 4 + 2 = 8. The result is capped
// at the longer side of the grid, since a search past that finds no more tiles. Zero mips count as
// one.
u32 dof_distance_radius(f32 R, u32 mips, u32 columns, u32 rows) {
  const u32 d = (u32)ceilf(((f32)(1u << (mips ? mips - 1 : 0)) + R) * 0.25f) + 2;
  const u32 most = columns > rows ? columns : rows;
  return d < most ? d : most;
}

// A tile program: storage images of the given formats, uniforms, buffers, thread group.
static GpuComputePipeline dof_tile_program(Dof* d, const char* name, const u32* words, u32 bytes, const u32* formats, u32 images,
                                           u32 block_bytes, u32 buffers, u32 tx) {
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)d->allocator.alloc(d->allocator.ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = name;
  cd->cs_code = words;
  cd->cs_code_len = bytes;
  if (block_bytes) {
    cd->uniform_block_count = 1;
    // The block name depends on whether the program uses the list buffers, and so must match the
    // name its shader declares. A program with block_bytes 0 gets no uniform block, and
    // dof_tile_pass then has to be called with 0 bytes.
    cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, block_bytes, 0, 0, renderer_fnv1a32(buffers ? "_DofListParams" : "_DofTileParams")};
  }
  cd->storage_image_count = images;
  for (u32 i = 0; i < images; i++) cd->storage_images[i] = {i, formats[i], {0, 0, 0}};
  static const char* names[3] = {"DofListRows", "DofListInfo", "DofTileList"};
  cd->uav_buffer_count = buffers;
  // The slot order here is rows, info, list, the same order in which dof_tile_pass binds the
  // buffers. The name table limits `buffers` to 3.
  for (u32 i = 0; i < buffers; i++) cd->uav_buffers[i] = {GPU_STAGE_COMPUTE, i, 0, 4, renderer_fnv1a32(names[i])};
  // A tx of 8 means 8 x 8 groups over the grid. Other values make a one-dimensional group: 64 for
  // the passes dispatched by row, 1 for the single prefix invocation.
  cd->thread_group_x = tx, cd->thread_group_y = tx == 8 ? 8 : 1, cd->thread_group_z = 1;
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  d->allocator.free(d->allocator.ctx, cd);
  return p;
}

// One mip and one layer, which suits the intermediates: they are reused from view to view instead
// of being layered.
static GpuTexture dof_texture(u32 format, u32 w, u32 h) {
  GpuStorageTextureDesc t = {GPU_TEXTURE_2D, format, w, h, 1, 1, 1};
  return gpu_make_storage_texture(&t);
}

// Written by the GPU as 4-byte words; `bytes` is the full size, not a word count.
static GpuBuffer dof_buffer(const char* label, u32 bytes) {
  GpuBufferDesc bd = {};
  bd.type = GPU_BUFFER_STORAGE;
  bd.usage = GPU_USAGE_GPU_WRITE;
  bd.size = bytes;
  bd.stride = 4;
  bd.allow_readback = 1;
  bd.label = label;
  return gpu_make_buffer(&bd);
}

// A gather-chain program: the parameter block (or a small block of its own), the list buffers as
// read-only buffers, sampled textures with point and linear samplers, storage images.
struct DofProgramForm {
  const char* name;
  const u32* words;
  u32 bytes;
  const char* block_name;
  u32 block_bytes;
  // At most 2 buffers, because dof_gather_program names them from a table of two.
  u32 buffers, textures;
  u32 images;
  u32 formats[4];
  // For the list-driven passes the group covers exactly one tile: 4 for those working on half-size
  // texels, 8 for those writing output pixels. Changing it breaks the match of one group to one
  // list entry.
  u32 group;  // 4 or 8 (square groups)
};

static GpuComputePipeline dof_gather_program(Dof* d, const DofProgramForm* f) {
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)d->allocator.alloc(d->allocator.ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  if (!cd) return 0;
  cd->name = f->name;
  cd->cs_code = f->words;
  cd->cs_code_len = f->bytes;
  cd->uniform_block_count = 1;
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, f->block_bytes, 0, 0, renderer_fnv1a32(f->block_name)};
  // The order is list, then info, as dof_list_pass binds them, and differs from the order in
  // dof_tile_program.
  static const char* names[2] = {"DofTileList", "DofListInfo"};
  cd->srv_buffer_count = f->buffers;
  for (u32 i = 0; i < f->buffers; i++) cd->srv_buffers[i] = {GPU_STAGE_COMPUTE, i, 1, 4, renderer_fnv1a32(names[i])};
  cd->texture_binding_count = f->textures;
  for (u32 i = 0; i < f->textures; i++) {
    cd->texture_bindings[i].stage = GPU_STAGE_COMPUTE;
    cd->texture_bindings[i].texture_binding = i;
    cd->texture_bindings[i].array_size = 1;
    cd->texture_bindings[i].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  // Programs without sampled textures, such as the post-filter, read their inputs as storage
  // images and need no samplers.
  if (f->textures) {
    cd->sampler_binding_count = 2;
    cd->sampler_bindings[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_NEAREST_CLAMP, 0, 0, 0};
    cd->sampler_bindings[1] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 1, 0, 0};
  }
  cd->storage_image_count = f->images;
  for (u32 i = 0; i < f->images; i++) cd->storage_images[i] = {i, f->formats[i], {0, 0, 0}};
  cd->thread_group_x = f->group, cd->thread_group_y = f->group, cd->thread_group_z = 1;
  cd->compile_async = 1;
  GpuComputePipeline p = gpu_make_compute_pipeline(cd);
  d->allocator.free(d->allocator.ctx, cd);
  return p;
}

// Creates the missing gather programs and remakes the textures for the current sizes. On failure
// it returns false and leaves what it did create in `d`, for dof_free to release. view_count must
// be set before the first call, because it chooses between the plain and the layered programs, and
// existing programs are not rebuilt.
static bool dof_make_gather_resources(Dof* d) {
  const u32 RG = GPU_TEXTURE_FORMAT_RG32F, RGBA = GPU_TEXTURE_FORMAT_RGBA16F;
  const bool layered = d->view_count > 1;
  // Entries pair by index with the pipeline pointers in `ps` below, so a program added or moved
  // here has to be moved there as well. The formats of each entry follow the order in which
  // dof_run_tiles or dof_run_gather binds its images.
  const DofProgramForm forms[7] = {
      layered ? DofProgramForm{"dof_downsample", dof_downsample_layered_words, sizeof(dof_downsample_layered_words), "_DofParams", DOF_BLOCK_BYTES, 2, 2, 1, {RGBA}, 4}
              : DofProgramForm{"dof_downsample", dof_downsample_words, sizeof(dof_downsample_words), "_DofParams", DOF_BLOCK_BYTES, 2, 2, 1, {RGBA}, 4},
      {"dof_downsample_mip", dof_downsample_mip_words, sizeof(dof_downsample_mip_words), "_DofMipParams", 16, 0, 0, 2, {RGBA, RGBA}, 8},
      {"dof_dilate_gather", dof_dilate_gather_words, sizeof(dof_dilate_gather_words), "_DofTileParams", 32, 0, 0, 3, {RG, RG, RG}, 8},
      {"dof_blur", dof_blur_words, sizeof(dof_blur_words), "_DofParams", DOF_BLOCK_BYTES, 2, 2, 4, {RG, RG, RGBA, RGBA}, 4},
      {"dof_postfilter", dof_postfilter_words, sizeof(dof_postfilter_words), "_DofParams", DOF_BLOCK_BYTES, 2, 0, 4, {RGBA, RGBA, RGBA, RGBA}, 4},
      layered ? DofProgramForm{"dof_combine", dof_combine_layered_words, sizeof(dof_combine_layered_words), "_DofParams", DOF_BLOCK_BYTES, 2, 4, 2, {RG, RGBA}, 8}
              : DofProgramForm{"dof_combine", dof_combine_words, sizeof(dof_combine_words), "_DofParams", DOF_BLOCK_BYTES, 2, 4, 2, {RG, RGBA}, 8},
      layered ? DofProgramForm{"dof_copy", dof_copy_layered_words, sizeof(dof_copy_layered_words), "_DofParams", DOF_BLOCK_BYTES, 2, 2, 2, {RG, RGBA}, 8}
              : DofProgramForm{"dof_copy", dof_copy_words, sizeof(dof_copy_words), "_DofParams", DOF_BLOCK_BYTES, 2, 2, 2, {RG, RGBA}, 8},
  };
  GpuComputePipeline* ps[7] = {&d->downsample_program, &d->downsample_mip_program, &d->dilate_gather_program, &d->blur_program,
                               &d->postfilter_program, &d->combine_program, &d->copy_program};
  // Programs do not depend on the picture size, so a resize keeps them and avoids compiling again;
  // the textures below are always replaced.
  for (u32 i = 0; i < 7; i++)
    if (!*ps[i]) *ps[i] = dof_gather_program(d, &forms[i]);
  GpuTexture* ts[8] = {&d->color_mips, &d->tiles_span_x, &d->tiles_span, &d->near_layer, &d->far_layer, &d->near_filtered, &d->far_filtered, &d->output};
  for (GpuTexture* t : ts)
    if (*t) gpu_destroy_texture(*t), *t = 0;
  const DofSizes* z = &d->sizes;
  GpuStorageTextureDesc m = {GPU_TEXTURE_2D, RGBA, z->half_width, z->half_height, 1, 1, z->color_mips};
  d->color_mips = gpu_make_storage_texture(&m);
  d->tiles_span_x = dof_texture(RG, z->tile_columns, z->tile_rows);
  d->tiles_span = dof_texture(RG, z->tile_columns, z->tile_rows);
  d->near_layer = dof_texture(RGBA, z->half_width, z->half_height);
  d->far_layer = dof_texture(RGBA, z->half_width, z->half_height);
  d->near_filtered = dof_texture(RGBA, z->half_width, z->half_height);
  d->far_filtered = dof_texture(RGBA, z->half_width, z->half_height);
  // One layer per view when several views are drawn together.
  GpuStorageTextureDesc o = {layered ? (u32)GPU_TEXTURE_2D_ARRAY : (u32)GPU_TEXTURE_2D, RGBA, z->width, z->height, 1, layered ? d->view_count : 1, 1};
  d->output = gpu_make_storage_texture(&o);
  for (GpuTexture* t : ts)
    if (!*t) return false;
  for (u32 i = 0; i < 7; i++)
    if (!*ps[i]) return false;
  return true;
}

// Can be called again after `sizes` changed: programs are kept, size-dependent textures and
// buffers are destroyed and remade. Without a GPU it succeeds and creates nothing. A failure in
// the gather resources returns before the confusion textures are made, and the caller decides
// whether to free the rest.
bool dof_make_resources(Dof* d) {
  if (gpu_created()) {
    static const u32 rg2[2] = {GPU_TEXTURE_FORMAT_RG32F, GPU_TEXTURE_FORMAT_RG32F};
    static const u32 dist[3] = {GPU_TEXTURE_FORMAT_RG32F, GPU_TEXTURE_FORMAT_R32F, GPU_TEXTURE_FORMAT_R32F};
    static const u32 r1[1] = {GPU_TEXTURE_FORMAT_R32F};
    if (!d->tiles_program) d->tiles_program = dof_tile_program(d, "dof_tiles", dof_tiles_words, sizeof(dof_tiles_words), rg2, 2, 0, 0, 8);
    if (!d->dilate_program) d->dilate_program = dof_tile_program(d, "dof_dilate", dof_dilate_words, sizeof(dof_dilate_words), rg2, 2, 32, 0, 8);
    if (!d->distance_program)
      d->distance_program = dof_tile_program(d, "dof_tile_distance", dof_tile_distance_words, sizeof(dof_tile_distance_words), dist, 3, 32, 0, 8);
    if (!d->count_program) d->count_program = dof_tile_program(d, "dof_list_count", dof_list_count_words, sizeof(dof_list_count_words), r1, 1, 16, 3, 64);
    if (!d->prefix_program) d->prefix_program = dof_tile_program(d, "dof_list_prefix", dof_list_prefix_words, sizeof(dof_list_prefix_words), r1, 1, 16, 3, 1);
    if (!d->scatter_program)
      d->scatter_program = dof_tile_program(d, "dof_list_scatter", dof_list_scatter_words, sizeof(dof_list_scatter_words), r1, 1, 16, 3, 64);
    GpuTexture* old[6] = {&d->coc_minmax_quarter, &d->tiles, &d->tiles_dilate_x, &d->tiles_dilated, &d->tiles_dist_x, &d->tiles_dist};
    for (GpuTexture* t : old)
      if (*t) gpu_destroy_texture(*t), *t = 0;
    GpuBuffer* oldb[3] = {&d->list_rows, &d->list_info, &d->tile_list};
    for (GpuBuffer* b : oldb)
      if (*b) gpu_destroy_buffer(*b), *b = 0;
    const DofSizes* z = &d->sizes;
    d->coc_minmax_quarter = dof_texture(GPU_TEXTURE_FORMAT_RG32F, z->quarter_width, z->quarter_height);
    d->tiles = dof_texture(GPU_TEXTURE_FORMAT_RG32F, z->tile_columns, z->tile_rows);
    d->tiles_dilate_x = dof_texture(GPU_TEXTURE_FORMAT_RG32F, z->tile_columns, z->tile_rows);
    d->tiles_dilated = dof_texture(GPU_TEXTURE_FORMAT_RG32F, z->tile_columns, z->tile_rows);
    d->tiles_dist_x = dof_texture(GPU_TEXTURE_FORMAT_R32F, z->tile_columns, z->tile_rows);
    d->tiles_dist = dof_texture(GPU_TEXTURE_FORMAT_R32F, z->tile_columns, z->tile_rows);
    // Two words for each tile row, filled by the count pass and then reworked by the prefix pass.
    d->list_rows = dof_buffer("dof list rows", z->tile_rows * 8);
    // Holds three sets of indirect dispatch arguments, 12 bytes each, at offsets 8, 20 and 32,
    // which dof_run_gather uses; the last one ends at 44, inside the 48 bytes.
    d->list_info = dof_buffer("dof list info", 48);
    // Room for two words for every tile of the grid: 240 x 135 tiles take 259200 bytes.
    d->tile_list = dof_buffer("dof tile list", z->tile_columns * z->tile_rows * 8);
  }
  if (gpu_created() && !dof_make_gather_resources(d)) return false;
  if (!gpu_created()) return true;
  const bool layered = d->view_count > 1;
  if (!d->coc_program)
    d->coc_program = layered ? dof_program(d, "dof_coc", dof_coc_layered_words, sizeof(dof_coc_layered_words))
                             : dof_program(d, "dof_coc", dof_coc_words, sizeof(dof_coc_words));
  if (!d->coc_r32f_program)
    d->coc_r32f_program = layered ? dof_program(d, "dof_coc_r32f", dof_coc_r32f_layered_words, sizeof(dof_coc_r32f_layered_words))
                                  : dof_program(d, "dof_coc_r32f", dof_coc_r32f_words, sizeof(dof_coc_r32f_words));
  if (d->coc) gpu_destroy_texture(d->coc);
  if (d->coc_minmax_half) gpu_destroy_texture(d->coc_minmax_half);
  GpuStorageTextureDesc c = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_R32F, d->sizes.width, d->sizes.height, 1, 1, 1};
  d->coc = gpu_make_storage_texture(&c);
  GpuStorageTextureDesc m = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RG32F, d->sizes.half_width, d->sizes.half_height, 1, 1, 1};
  d->coc_minmax_half = gpu_make_storage_texture(&m);
  return d->coc && d->coc_minmax_half && d->coc_program && d->coc_r32f_program;
}

// Releases whatever exists and zeroes each handle, so it also works on a half-built `d` and does
// nothing on a second call. It does not free `d` itself.
void dof_free(Dof* d) {
  GpuTexture* gts[8] = {&d->color_mips, &d->tiles_span_x, &d->tiles_span, &d->near_layer, &d->far_layer, &d->near_filtered, &d->far_filtered, &d->output};
  for (GpuTexture* t : gts)
    if (*t) gpu_destroy_texture(*t), *t = 0;
  GpuComputePipeline* gps[7] = {&d->downsample_program, &d->downsample_mip_program, &d->dilate_gather_program, &d->blur_program,
                                &d->postfilter_program, &d->combine_program, &d->copy_program};
  for (GpuComputePipeline* p : gps)
    if (*p) gpu_destroy_compute_pipeline(*p), *p = 0;
  GpuTexture* ts[6] = {&d->coc_minmax_quarter, &d->tiles, &d->tiles_dilate_x, &d->tiles_dilated, &d->tiles_dist_x, &d->tiles_dist};
  for (GpuTexture* t : ts)
    if (*t) gpu_destroy_texture(*t), *t = 0;
  GpuBuffer* bs[3] = {&d->list_rows, &d->list_info, &d->tile_list};
  for (GpuBuffer* b : bs)
    if (*b) gpu_destroy_buffer(*b), *b = 0;
  GpuComputePipeline* ps[6] = {&d->tiles_program, &d->dilate_program, &d->distance_program, &d->count_program, &d->prefix_program, &d->scatter_program};
  for (GpuComputePipeline* p : ps)
    if (*p) gpu_destroy_compute_pipeline(*p), *p = 0;
  if (d->coc) gpu_destroy_texture(d->coc), d->coc = 0;
  if (d->coc_minmax_half) gpu_destroy_texture(d->coc_minmax_half), d->coc_minmax_half = 0;
  if (d->coc_program) gpu_destroy_compute_pipeline(d->coc_program), d->coc_program = 0;
  if (d->coc_r32f_program) gpu_destroy_compute_pipeline(d->coc_r32f_program), d->coc_r32f_program = 0;
}

// Writes the full-size confusion image and the half-size min-max from the depth. It returns
// without a sign to the caller when an input is missing or the program is still compiling; `runs`
// grows only after a dispatch, and dof_run relies on that to tell the cases apart.
void dof_run_coc(Dof* d, GpuTexture depth, u32 r32f, const u8 block[DOF_BLOCK_BYTES]) {
  const GpuComputePipeline p = r32f ? d->coc_r32f_program : d->coc_program;
  if (!depth || !d->coc || gpu_compute_pipeline_status(p) != 1) return;
  gpu_texture_barrier(d->coc, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->coc_minmax_half, GPU_ACCESS_STORAGE);
  gpu_apply_compute_pipeline(p);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->texture_count = 1;
  b->textures[0] = depth;
  b->image_count = 2;
  b->images[0] = {d->coc, 0};
  b->images[1] = {d->coc_minmax_half, 0};
  gpu_apply_compute_bindings(b);
  gpu_apply_compute_uniforms(0, block, DOF_BLOCK_BYTES);
  // The dispatch covers the half-size grid with 8 x 8 groups, so one invocation stands for up to 2
  // x 2 texels of the full-size image. 960 x 540 needs 120 x 68 groups.
  gpu_dispatch((d->sizes.half_width + 7) / 8, (d->sizes.half_height + 7) / 8, 1);
  gpu_texture_barrier(d->coc, GPU_ACCESS_READ);
  gpu_texture_barrier(d->coc_minmax_half, GPU_ACCESS_READ);
  d->runs++;
  d->runs_r32f += r32f ? 1u : 0u;
}

// One tile pass over images with optional uniforms and the three list buffers.
static void dof_tile_pass(Dof* d, GpuComputePipeline p, const GpuTexture* images, u32 image_count, const void* block, u32 bytes,
                          bool buffers, u32 gx, u32 gy) {
  gpu_apply_compute_pipeline(p);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->image_count = image_count;
  for (u32 i = 0; i < image_count; i++) b->images[i] = {images[i], 0};
  if (buffers) {
    b->uav_buffer_count = 3;
    b->uav_buffers[0] = d->list_rows, b->uav_buffers[1] = d->list_info, b->uav_buffers[2] = d->tile_list;
  }
  gpu_apply_compute_bindings(b);
  if (bytes) gpu_apply_compute_uniforms(0, block, bytes);
  // A group count of zero is raised to 1, so the pass still runs.
  gpu_dispatch(gx ? gx : 1, gy ? gy : 1, 1);
}

// Turns the half-size min-max into dilated tiles, gather spans, distances and the tile lists. It
// does nothing until its seven programs are all compiled. R has to be the radius stored in the
// parameter block, so that the tiles reach as far as the blur.
void dof_run_tiles(Dof* d, f32 R) {
  const GpuComputePipeline ps[7] = {d->tiles_program,  d->dilate_program,  d->distance_program,     d->count_program,
                                    d->prefix_program, d->scatter_program, d->dilate_gather_program};
  for (GpuComputePipeline p : ps)
    if (gpu_compute_pipeline_status(p) != 1) return;
  if (!d->tiles || !d->tile_list) return;
  const DofSizes* z = &d->sizes;
  const u32 cols = z->tile_columns, rows = z->tile_rows;
  // Inputs are bound as storage images too, so they get the storage barrier as well. Repeating it
  // on an image already in that state makes the writes of the last pass visible to the next one.
  auto storage = [](GpuTexture t) { gpu_texture_barrier(t, GPU_ACCESS_STORAGE); };
  // 1. Min-max per tile: half into quarter, quarter into the grid.
  storage(d->coc_minmax_half), storage(d->coc_minmax_quarter);
  const GpuTexture a[2] = {d->coc_minmax_half, d->coc_minmax_quarter};
  dof_tile_pass(d, d->tiles_program, a, 2, nullptr, 0, false, (z->quarter_width + 7) / 8, (z->quarter_height + 7) / 8);
  storage(d->coc_minmax_quarter), storage(d->tiles);
  const GpuTexture b[2] = {d->coc_minmax_quarter, d->tiles};
  dof_tile_pass(d, d->tiles_program, b, 2, nullptr, 0, false, (cols + 7) / 8, (rows + 7) / 8);
  // 2. Dilation by D1, x then y.
  const u32 d1 = dof_dilate_radius(R);
  // Grid size, radius and axis; the rest pads the block to the 32 bytes the programs declare.
  // Element 3 is the axis: 0 for x, 1 for y.
  u32 tp[8] = {cols, rows, d1, 0, 0, 0, 0, 0};
  storage(d->tiles_dilate_x);
  const GpuTexture c[2] = {d->tiles, d->tiles_dilate_x};
  dof_tile_pass(d, d->dilate_program, c, 2, tp, sizeof(tp), false, (cols + 7) / 8, (rows + 7) / 8);
  tp[3] = 1;
  storage(d->tiles), storage(d->tiles_dilate_x), storage(d->tiles_dilated);
  const GpuTexture e[2] = {d->tiles_dilate_x, d->tiles_dilated};
  dof_tile_pass(d, d->dilate_program, e, 2, tp, sizeof(tp), false, (cols + 7) / 8, (rows + 7) / 8);
  // 3. The gather span, x then y.
  storage(d->tiles_dilated), storage(d->tiles_span_x), storage(d->tiles_span);
  const GpuTexture sx[3] = {d->tiles, d->tiles_dilated, d->tiles_span_x};
  // The axis goes back to x, since the dilation above left it at y.
  tp[3] = 0;
  dof_tile_pass(d, d->dilate_gather_program, sx, 3, tp, sizeof(tp), false, (cols + 7) / 8, (rows + 7) / 8);
  storage(d->tiles_span_x);
  const GpuTexture sy[3] = {d->tiles_span_x, d->tiles_dilated, d->tiles_span};
  tp[3] = 1;
  dof_tile_pass(d, d->dilate_gather_program, sy, 3, tp, sizeof(tp), false, (cols + 7) / 8, (rows + 7) / 8);
  // 4. Distance to the nearest blurred tile within D2, x then y.
  const u32 d2 = dof_distance_radius(R, z->color_mips, cols, rows);
  u32 dp[8] = {cols, rows, d2, 0, 0, 0, 0, 0};
  storage(d->tiles_dist_x), storage(d->tiles_dist);
  // The x pass binds tiles_dist in slot 1, where this run has written nothing yet, and puts its
  // result in slot 2. In the y pass slot 1 carries the x result and slot 2 is tiles_dist, so the
  // two passes share one program without reading and writing the same image.
  const GpuTexture g[3] = {d->tiles_dilated, d->tiles_dist, d->tiles_dist_x};
  dof_tile_pass(d, d->distance_program, g, 3, dp, sizeof(dp), false, (cols + 7) / 8, (rows + 7) / 8);
  dp[3] = 1;
  storage(d->tiles_dilated), storage(d->tiles_dist_x), storage(d->tiles_dist);
  const GpuTexture k[3] = {d->tiles_dilated, d->tiles_dist_x, d->tiles_dist};
  dof_tile_pass(d, d->distance_program, k, 3, dp, sizeof(dp), false, (cols + 7) / 8, (rows + 7) / 8);
  // 5. The lists.
  storage(d->tiles_dist);
  gpu_buffer_barrier(d->list_rows, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(d->list_info, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(d->tile_list, GPU_ACCESS_STORAGE);
  const u32 lp[4] = {cols, rows, 1, d2};
  // One invocation for each tile row: 135 rows take 3 groups of 64. The scatter pass uses the same
  // split and the same parameters, so its rows match the counted ones.
  dof_tile_pass(d, d->count_program, &d->tiles_dist, 1, lp, sizeof(lp), true, (rows + 63) / 64, 1);
  gpu_buffer_barrier(d->list_rows, GPU_ACCESS_STORAGE);
  const u32 pp[4] = {cols, rows, 0, 0};
  // A single invocation goes over the rows, because a running sum needs the counts in order. The
  // barriers around it keep count, prefix and scatter strictly one after the other.
  dof_tile_pass(d, d->prefix_program, &d->tiles_dist, 1, pp, sizeof(pp), true, 1, 1);
  gpu_buffer_barrier(d->list_rows, GPU_ACCESS_STORAGE);
  gpu_buffer_barrier(d->list_info, GPU_ACCESS_STORAGE);
  dof_tile_pass(d, d->scatter_program, &d->tiles_dist, 1, lp, sizeof(lp), true, (rows + 63) / 64, 1);
  // From here the list is read by shaders and the info buffer supplies dispatch sizes, so the
  // gather passes can start without the CPU knowing how many tiles there are.
  gpu_buffer_barrier(d->tile_list, GPU_ACCESS_READ);
  gpu_buffer_barrier(d->list_info, GPU_ACCESS_INDIRECT);
}

// ---- the gather chain ---------------------------------------------------------------------------

// One list-driven pass: the parameter block, the two list buffers, textures, storage images, and
// an indirect dispatch at `offset` of the info buffer.
static void dof_list_pass(Dof* d, GpuComputePipeline p, const GpuTexture* textures, u32 texture_count, const GpuComputeImageBinding* images,
                          u32 image_count, const u8* block, u32 offset) {
  gpu_apply_compute_pipeline(p);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->srv_buffer_count = 2;
  b->srv_buffers[0] = d->tile_list, b->srv_buffers[1] = d->list_info;
  b->texture_count = texture_count;
  for (u32 i = 0; i < texture_count; i++) b->textures[i] = textures[i];
  b->image_count = image_count;
  for (u32 i = 0; i < image_count; i++) b->images[i] = images[i];
  gpu_apply_compute_bindings(b);
  gpu_apply_compute_uniforms(0, block, DOF_BLOCK_BYTES);
  gpu_dispatch_indirect(d->list_info, offset);
}

static bool dof_gather_ready(const Dof* d) {
  const GpuComputePipeline ps[6] = {d->downsample_program, d->downsample_mip_program, d->blur_program,
                                    d->postfilter_program, d->combine_program,        d->copy_program};
  for (GpuComputePipeline p : ps)
    if (gpu_compute_pipeline_status(p) != 1) return false;
  return d->output && d->color_mips;
}

// Runs downsample, blur, post-filter and then combine with copy, and leaves the picture in layer
// `view_index` of the output when it is layered. It needs the confusion image and the tile lists
// of the same view.
void dof_run_gather(Dof* d, GpuTexture hdr, const u8 block[DOF_BLOCK_BYTES]) {
  if (!hdr || !dof_gather_ready(d)) return;
  const DofSizes* z = &d->sizes;
  // The info buffer serves two uses in the same pass, as a shader input and as the source of the
  // dispatch size, so both accesses are requested.
  gpu_buffer_barrier(d->list_info, GPU_ACCESS_READ);
  gpu_buffer_barrier(d->list_info, GPU_ACCESS_INDIRECT);
  gpu_texture_barrier(hdr, GPU_ACCESS_READ);
  gpu_texture_barrier(d->coc, GPU_ACCESS_READ);
  // Colour pyramid: mip 0 on the blur tiles, then each mip from the one before.
  gpu_texture_barrier(d->color_mips, GPU_ACCESS_STORAGE);
  const GpuTexture din[2] = {hdr, d->coc};
  const GpuComputeImageBinding dout = {d->color_mips, 0};
  dof_list_pass(d, d->downsample_program, din, 2, &dout, 1, block, 32);
  for (u32 i = 1; i < z->color_mips; i++) {
    // Just the source mip needs the barrier: it was written by the pass before, while mip i has
    // not been touched since the barrier on the whole texture.
    gpu_texture_barrier_subresource(d->color_mips, i - 1, 1, GPU_ACCESS_STORAGE);
    gpu_apply_compute_pipeline(d->downsample_mip_program);
    // On the stack: the renderer's arena gives nothing back.
    GpuComputeBindings b_store;
    memset(&b_store, 0, sizeof(b_store));
    GpuComputeBindings* b = &b_store;
    b->image_count = 2;
    b->images[0] = {d->color_mips, i - 1};
    b->images[1] = {d->color_mips, i};
    gpu_apply_compute_bindings(b);
    // The first word tells the shader which mip it reads from; the rest pads the block to 16
    // bytes.
    const u32 mp[4] = {i - 1, 0, 0, 0};
    gpu_apply_compute_uniforms(0, mp, sizeof(mp));
    // Mip sizes round down, unlike the sizes in dof_sizes: a half width of 961 gives 480 at mip 1.
    // A side that shifts to zero still gets one group.
    const u32 w = z->half_width >> i, h = z->half_height >> i;
    gpu_dispatch(w ? (w + 7) / 8 : 1, h ? (h + 7) / 8 : 1, 1);
  }
  gpu_texture_barrier(d->color_mips, GPU_ACCESS_READ);
  // Blur into the near and far layers.
  gpu_texture_barrier(d->tiles_dilated, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->tiles_span, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->near_layer, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->far_layer, GPU_ACCESS_STORAGE);
  const GpuTexture bin[2] = {d->color_mips, d->coc};
  const GpuComputeImageBinding bout[4] = {{d->tiles_dilated, 0}, {d->tiles_span, 0}, {d->near_layer, 0}, {d->far_layer, 0}};
  dof_list_pass(d, d->blur_program, bin, 2, bout, 4, block, 8);
  // Post-filter.
  gpu_texture_barrier(d->near_layer, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->far_layer, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->near_filtered, GPU_ACCESS_STORAGE);
  gpu_texture_barrier(d->far_filtered, GPU_ACCESS_STORAGE);
  const GpuComputeImageBinding pout[4] = {{d->near_layer, 0}, {d->far_layer, 0}, {d->near_filtered, 0}, {d->far_filtered, 0}};
  // The layers come in as storage images, so no textures are passed; the filtered results go to
  // separate images because neighbouring texels are still being read.
  dof_list_pass(d, d->postfilter_program, nullptr, 0, pout, 4, block, 8);
  gpu_texture_barrier(d->near_filtered, GPU_ACCESS_READ);
  gpu_texture_barrier(d->far_filtered, GPU_ACCESS_READ);
  // Combine on the blur tiles, copy on the others.
  gpu_texture_barrier(d->output, GPU_ACCESS_STORAGE);
  const GpuTexture cin[4] = {hdr, d->coc, d->near_filtered, d->far_filtered};
  const GpuComputeImageBinding cout_[2] = {{d->tiles_dilated, 0}, {d->output, 0}};
  // Both passes write the output with no barrier between them, which works because they handle
  // different tiles. Lists that overlap would make the result depend on their order.
  dof_list_pass(d, d->combine_program, cin, 4, cout_, 2, block, 8);
  dof_list_pass(d, d->copy_program, cin, 2, cout_, 2, block, 20);
  gpu_texture_barrier(d->output, GPU_ACCESS_READ);
}

// Returns true when the view's passes were issued and false when something is missing or still
// compiling, in which case the caller keeps the original colour.
bool dof_run(Dof* d, GpuTexture depth, u32 r32f, GpuTexture hdr, const u8 block[DOF_BLOCK_BYTES]) {
  if (!depth || !hdr || !dof_gather_ready(d)) return false;
  const u32 before = d->runs;
  dof_run_coc(d, depth, r32f, block);
  // An unchanged count means dof_run_coc skipped its work, so the tile passes would read old
  // confusion values.
  if (d->runs == before) return false;
  f32 R;
  memcpy(&R, block + 56, 4);
  dof_run_tiles(d, R);
  dof_run_gather(d, hdr, block);
  return true;
}

// ---- the feature --------------------------------------------------------------------------------

static const char k_dof[] = "qx_dof";

// Runs once per frame and goes through the views one after the other. The output alone has a layer
// per view; the confusion image, tiles and blur layers are shared, so each view has to finish its
// chain before the next overwrites them.
static void dof_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  Dof* d = (Dof*)user;
  if (!ctx->camera) return;
  const PostProcessingParams* pp = renderer_get_post_processing(r);
  f32 scale[3];
  renderer_frame_scale_params(r, &scale[0], &scale[1], &scale[2]);
  const u32 rw = ctx->width ? ctx->width : d->sizes.width, rh = ctx->height ? ctx->height : d->sizes.height;
  const u32 views = d->view_count ? d->view_count : 1;
  u32 r32f = 0;
  const GpuTexture depth = renderer_record_depth(ctx, &r32f);
  bool done = false;
  for (u32 v = 0; v < views; v++) {
    // Each view's own projection (the eyes' may differ in the terms [1][1], [2][2], [3][2] the
    // confusion reads): its unjittered view-projection times the inverse of its view.
    mat4 eye;
    const f32* proj = ctx->camera->proj.m;
    // With a single view the camera's own projection is used as it is.
    if (d->view_count > 1 && v < RENDERER_MAX_VIEWS) {
      const SceneViewRecord* sv = &r->scene_views[v];
      const mat4 inv_view = mat4_inverse(&sv->view);
      eye = mat4_mul(&sv->view_proj_unjittered, &inv_view);
      // `eye` is declared outside this branch because proj points into it until dof_block_build
      // has read it.
      proj = eye.m;
    }
    u8 block[DOF_BLOCK_BYTES];
    dof_block_build(block, pp, &d->sizes, proj, rw, rh, d->quality, scale, v);
    // The call stands left of the `||`, so it runs for each view even after an earlier one
    // succeeded; swapped, the second eye would be skipped.
    done = dof_run(d, depth, r32f, ctx->color_image, block) || done;
  }
  // When no view was drawn, nothing is set and the output, which may hold an old picture, is not
  // shown.
  if (!done) return;
  // The debug picture goes to the debug view only when view_count is 0; otherwise it travels as
  // the post colour like a normal result.
  if (pp->dof_debug_view && !d->view_count)
    renderer_set_debug_view(r, d->output);
  else
    renderer_set_post_color(r, d->output);
}

static int dof_is_active(void* user) {
  const Dof* d = (const Dof*)user;
  const PostProcessingParams* pp = renderer_get_post_processing(d->renderer);
  return pp && pp->dof_mode != DOF_MODE_OFF;
}

// Follows the output size and ignores the render size, so a change of render scale alone rebuilds
// nothing.
static void dof_resize(RendererState*, u32, u32, u32 output_w, u32 output_h, void* user) {
  Dof* d = (Dof*)user;
  const DofSizes s = dof_sizes(output_w, output_h);
  if (s.width == d->sizes.width && s.height == d->sizes.height) return;
  d->sizes = s;
  // Cleared up front because dof_make_resources can return before it reaches these two. A zero coc
  // then makes dof_run_coc skip, so no pass runs with textures of the old size.
  GpuTexture* ts[2] = {&d->coc, &d->coc_minmax_half};
  for (GpuTexture* t : ts)
    if (*t) gpu_destroy_texture(*t), *t = 0;
  dof_make_resources(d);
}

// Stores the level for the next dof_record, which passes it to dof_block_build; no resources are
// rebuilt.
static void dof_quality_changed(RendererState*, u32 level, void* user) { ((Dof*)user)->quality = dof_quality_for_level(level); }

static void dof_destroy(RendererState*, void* user) {
  Dof* d = (Dof*)user;
  dof_free(d);
  // The allocator lives inside the memory being freed, so it is copied out first.
  Allocator a = d->allocator;
  a.free(a.ctx, d);
}

// Creates the effect and registers it. On failure everything made so far is freed here and 0 is
// returned; on success the feature's destroy hook, dof_destroy, releases it.
u32 renderer_dof_add(RendererState* r, const Allocator* allocator) {
  Dof* d = (Dof*)allocator->alloc(allocator->ctx, sizeof(Dof), 16, 1);
  if (!d) return 0;
  // Zero handles mean "not created" to dof_make_resources and dof_free, so this has to come before
  // either is called.
  memset(d, 0, sizeof(*d));
  d->allocator = *allocator;
  d->renderer = r;
  u32 w = 0, h = 0;
  renderer_output_size(r, &w, &h);
  d->sizes = dof_sizes(w, h);
  // Sizes and view count must be set before the resources are made, since they decide the texture
  // sizes, the output layers and the choice of layered programs.
  d->view_count = renderer_multiview_count(r);
  if (!dof_make_resources(d)) {
    dof_free(d);
    allocator->free(allocator->ctx, d);
    return 0;
  }
  RendererFeatureDesc fd = {};
  fd.name = k_dof;
  fd.user_data = d;
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = dof_record;
  fd.reads = RENDERER_RESOURCE_SCENE_DEPTH | RENDERER_RESOURCE_HDR_COLOR;
  fd.writes = RENDERER_RESOURCE_HDR_COLOR;
  fd.resize = dof_resize;
  fd.destroy = dof_destroy;
  fd.quality_changed = dof_quality_changed;
  fd.ready = dof_is_active;
  fd.order = 1000000;
  fd.stereo_layers = 1;
  const u32 handle = renderer_add_feature_and_sync(r, &fd);
  if (!handle) {
    dof_free(d);
    allocator->free(allocator->ctx, d);
    return 0;
  }
  d->feature = handle;
  return handle;
}

// Looks the feature up by name and returns null for a null renderer or when it is not registered.
// The pointer stays owned by the feature and ends with dof_destroy.
Dof* renderer_dof_feature(RendererState* r) {
  const u32 h = r ? renderer_find_feature(r, k_dof) : 0;
  return h ? (Dof*)renderer_feature_user_data(r, h) : nullptr;
}
