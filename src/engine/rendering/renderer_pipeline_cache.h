// The pipeline cache and shader bindings: one entry per (key, layout key, description hash).
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

struct MaterialDesc;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Pipeline cache and shader bindings: one entry per (key, layout key, description hash), with
// the semantics of its buffers, uniform blocks and textures and its per-layout variants.

static constexpr u32 RENDERER_ENTRY_MAX_BUFFERS = 16;
static constexpr u32 RENDERER_ENTRY_MAX_UNIFORMS = 12;
static constexpr u32 RENDERER_ENTRY_MAX_TEXTURES = 32;

struct RendererPipelineVariant {
  u64 layout_key;
  u64 pipeline;
};

struct RendererPhaseParams {
  const GpuPipelineDesc* desc;  // unprepared
  u32 transparent, variant, depth_write;
};

struct RendererPipelineEntry {
  u32 key;
  char name[48];
  u64 layout_key;
  u64 desc_hash;
  u64 pipeline;
  u32 wide_push_constants;
  u32 buffer_semantics[RENDERER_ENTRY_MAX_BUFFERS];
  u32 buffer_hashes[RENDERER_ENTRY_MAX_BUFFERS];
  u32 buffer_count;
  u32 ub_semantics[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_bindings[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_hashes[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_sizes[RENDERER_ENTRY_MAX_UNIFORMS];
  u32 ub_count;
  u32 tex_semantics[RENDERER_ENTRY_MAX_TEXTURES];
  u32 tex_hashes[RENDERER_ENTRY_MAX_TEXTURES];
  u8 tex_bind_modes[RENDERER_ENTRY_MAX_TEXTURES];
  u8 tex_is_depth[RENDERER_ENTRY_MAX_TEXTURES];
  u32 tex_count;
  u32 transparent;
  u32 reads_scene_depth;
  u32 depth_test, depth_write, depth_compare, cull_mode;
  GpuPipelineDesc* desc;  // the stored description, from which variants are made
  u32 variant_capacity, variant_count, variant_cap;
  RendererPipelineVariant* variants;
  GpuPipelineDesc* phase_desc;  // null without phase parameters
  u32 phase_transparent, phase_variant, phase_depth_write;
  i32 mode_entries[3];
  u8 warned_modes;
};

u64 renderer_pipeline_desc_hash(const GpuPipelineDesc* desc, u32 transparent);
void renderer_resolve_shader_bindings(RendererState* r, MaterialDesc* material, const GpuPipelineDesc* desc);
u32 renderer_get_pipeline(RendererState* r, u32 key, u64 layout_key, const GpuPipelineDesc* desc, const GpuPipelineDesc* stored,
                          u32 transparent, const MaterialDesc* material, u32 make_now, const RendererPhaseParams* phase);
// The standard texture semantic of a binding name hash (MAT_TEX_NONE for others).
u32 renderer_texture_semantic(u32 name_hash);
void renderer_bind_material_resources(RendererState* r, u32 entry);
u64 renderer_entry_view_variant(RendererState* r, u32 entry, u32 depth_only);
// A depth-only pipeline of the built-in static depth program for the current view-pass layout,
// made (compiling asynchronously) on first request per layout.
GpuPipeline renderer_view_fallback_pipeline(RendererState* r);
void renderer_register_buffer_name(RendererState* r, const char* name);
