// A plain view of a cooked material asset for the renderer's sources, which cannot see the asset
// system's record types (both headers declare the material enumerations): the fields material
// creation reads, its extra passes, and the keyword lists the asset system's readers make.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct MaterialBlobAsset;
struct MaterialShaderBlobAsset;

struct MaterialAssetView {
  const char* shader_path;  // the base shader's path ("" when none)
  u64 material_shader_handle, variant_handle, motion_variant_handle, lod_fade_variant_handle;
  u32 depth_test, depth_write, depth_compare, cull_mode;
  u32 is_transparent, alpha_cutoff, alpha_to_coverage, lod_fade;
  u32 blend[7];  // GpuBlendState's fields in order
  f32 depth_bias, slope_scaled_depth_bias;
  u32 sampler;
  u32 keyword_count;       // records, empty names included
  u32 quality_drop_count;  // records
  u32 pass_count;          // extra pass records, the ones switched off (no source) included
};

struct MaterialAssetPassView {
  const char* source;  // "" when the pass is off
  u32 phase;           // RendererPhase
  i32 order;
  u32 state_mask, cull_mode, depth_compare, depth_write;
  f32 depth_bias, slope_scaled_depth_bias;
  u32 blend[7];
  u64 material_shader_handle, variant_handle;
  u32 keyword_count;
};

// The first place where a pass shader's properties leave the base shader's layout.
struct MaterialAssetLayoutMismatch {
  const char* name;
  u32 base_offset, pass_offset, base_size, pass_size, missing;
};

void material_asset_view(const MaterialBlobAsset* blob, MaterialAssetView* out);
// Extra pass `index` (0-based among the pass records); false past the last.
bool material_asset_pass(const MaterialBlobAsset* blob, u32 index, MaterialAssetPassView* out);
// The asset's keywords as sorted texts ("NAME_VALUE" or "NAME") without those dropped by
// `drop_mask`; `out` has room for keyword_count + 8.
u32 material_asset_keywords(const MaterialBlobAsset* blob, u32 drop_mask, const char** out, Allocator* allocator);
u32 material_asset_pass_keywords(const MaterialBlobAsset* blob, u32 index, const char** out, Allocator* allocator);
// The mask of quality drops in force at a level (0: nothing dropped).
u32 material_asset_quality_drop(const MaterialBlobAsset* blob, u32 level);
bool material_asset_layout_check(const MaterialShaderBlobAsset* base, const MaterialShaderBlobAsset* pass,
                                 MaterialAssetLayoutMismatch* out);

// The asset system's keyword rules (engine/assets/asset_callbacks.h).
void shader_keywords_sort(const char** list, u32 count);
u32 shader_keywords_add_render_mode(const char** list, u32 count, bool gbuffer, bool taau, bool view_modes,
                                    Allocator* allocator);
u32 shader_keywords_add_alpha_coverage(const char** list, u32 count, bool gbuffer, u32 mode, Allocator* allocator);
u32 shader_keywords_add_lod_fade(const char** list, u32 count, bool on, Allocator* allocator);
u32 shader_keywords_add_multiview(const char** list, u32 count, bool on, Allocator* allocator);
u32 shader_keywords_add_motion(const char** list, u32 count, bool multiview, Allocator* allocator);
u64 shader_keywords_hash(const char* const* list, u32 count);
char* shader_asset_path(const char* name, u64 keyword_hash, Allocator* allocator);
