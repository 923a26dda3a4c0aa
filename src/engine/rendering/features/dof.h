// Depth of field: the circle of confusion per pixel from a physical camera model (focal length,
// aperture, focus distance) or from a sharp depth range, worked on 8 x 8-pixel tiles. This file
// holds the settings read from the frame's post-processing parameters, the sizes, the 160-byte
// parameter block, the confusion pass ("coc" and its 2 x 2 min-max at half size), the tile lists,
// the gather chain on the listed tiles and the renderer feature "qx_dof".
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct PostProcessingParams;
struct RendererState;

enum DofMode : u32 { DOF_MODE_OFF = 0, DOF_MODE_PHYSICAL = 1, DOF_MODE_RANGE = 2 };
enum DofQuality : u32 { DOF_QUALITY_DEFAULT = 0, DOF_QUALITY_LOW = 1, DOF_QUALITY_MEDIUM = 2, DOF_QUALITY_HIGH = 3 };

struct DofSizes {
  u32 width, height, half_width, half_height, quarter_width, quarter_height, tile_columns, tile_rows;
  u32 color_mips;
};

static constexpr u32 DOF_BLOCK_BYTES = 160;

struct Dof {
  DofSizes sizes;
  u32 quality;  // DofQuality derived from the renderer's level (0 until first told)
  GpuTexture coc, coc_minmax_half;
  GpuComputePipeline coc_program, coc_r32f_program;
  // Tiles: min-max at quarter size and per tile, dilated, distance to the nearest blurred tile.
  GpuTexture coc_minmax_quarter, tiles, tiles_dilate_x, tiles_dilated, tiles_dist_x, tiles_dist;
  GpuBuffer list_rows, list_info, tile_list;
  GpuComputePipeline tiles_program, dilate_program, distance_program, count_program, prefix_program, scatter_program;
  // The gather chain: colour pyramid, gather span, near and far layers, the result.
  GpuTexture color_mips, tiles_span_x, tiles_span, near_layer, far_layer, near_filtered, far_filtered, output;
  GpuComputePipeline downsample_program, downsample_mip_program, dilate_gather_program, blur_program, postfilter_program,
      combine_program, copy_program;
  // 0 for one view; with several views drawn together the confusion, downsample, combine and
  // copy programs are the layered twins (the view's layer of the depth and colour arrays) and
  // "output" has one layer per view.
  u32 view_count;
  u32 feature;
  RendererState* renderer;
  Allocator allocator;
  u32 runs;       // confusion passes recorded
  u32 runs_r32f;  // of them from the renderer's R32F depth copy
};

DofSizes dof_sizes(u32 width, u32 height);
// The renderer level's quality: LOW, MEDIUM, HIGH (ULTRA gives HIGH).
u32 dof_quality_for_level(u32 level);
// The parameter block of one view. proj: the view's projection (column-major); render and full
// sizes give the scale words; scale: the renderer's first two frame scale values (null: 2, 1).
void dof_block_build(u8 out[DOF_BLOCK_BYTES], const PostProcessingParams* pp, const DofSizes* s, const f32 proj[16], u32 render_width,
                     u32 render_height, u32 renderer_quality, const f32* scale, u32 view_index);
// Dilation radius D1 = ceil(R x 0.25) + 1 and distance radius D2 = min(ceil((2^(mips - 1) + R) x
// 0.25) + 2, max(columns, rows)), in tiles.
u32 dof_dilate_radius(f32 max_radius);
u32 dof_distance_radius(f32 max_radius, u32 color_mips, u32 columns, u32 rows);
bool dof_make_resources(Dof* d);
void dof_free(Dof* d);
// The confusion pass: depth (device depth in .r; r32f: the renderer's R32F depth copy) into
// "coc" (full size, signed, negative in front of the focus) and "coc_minmax_half".
void dof_run_coc(Dof* d, GpuTexture depth, u32 r32f, const u8 block[DOF_BLOCK_BYTES]);
// The tile passes after the confusion: min-max per tile, dilation, distance, and the blur and
// copy lists with their indirect dispatch arguments (see dof_lists.comp for the layouts).
void dof_run_tiles(Dof* d, f32 max_radius);
// The passes on the lists: downsample into the colour pyramid, blur, post-filter, combine and copy
// into "output" from the HDR colour (sampled at the pixel times the block's render scale).
void dof_run_gather(Dof* d, GpuTexture hdr, const u8 block[DOF_BLOCK_BYTES]);
// The whole chain of one view: confusion, tiles, lists, gather. False when a program still compiles
// or a texture is missing (nothing is recorded then).
bool dof_run(Dof* d, GpuTexture depth, u32 r32f, GpuTexture hdr, const u8 block[DOF_BLOCK_BYTES]);
// The feature "qx_dof" (records after the resolve while the frame's dof_mode is not OFF; its output
// replaces the colour of the final chain). 0 when refused.
u32 renderer_dof_add(RendererState* r, const Allocator* allocator);
Dof* renderer_dof_feature(RendererState* r);
