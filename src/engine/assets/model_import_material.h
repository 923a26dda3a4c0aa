// The material cook of a model import: every glTF material becomes one cooked MaterialBlobAsset
// per variant its primitives need, mapped from its PBR values onto its material shader's
// properties, then merged with the import settings' keywords, passes and quality drops. Two passes
// after the build settle transparency from the textures' alpha and mark textures whose alpha no
// material samples.
#pragma once

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_shader.h"
#include "lib/base/base_types.h"

struct Allocator;
struct BlobBuilder;
struct GltfDocument;
struct GltfMaterial;
struct ModelImportTexture;

// Import settings (plain records; the caller owns the memory).
struct MaterialKeywordSpec {
  const char* name;   // null or empty: refused
  const char* value;  // null: empty
};
struct MaterialDropSpec {
  const char* keyword;
  u32 below;  // RendererQuality
};
// Applies to the material named `material`, or to every named material for "*".
struct MaterialOverride {
  const char* material;
  const MaterialKeywordSpec* keywords;
  u32 keyword_count;
  const MaterialDropSpec* drops;
  u32 drop_count;
};
struct MaterialPassSpec {
  const char* source;
  u32 phase;
  i32 order;
  u32 state_mask, cull_mode, depth_compare, depth_write;
  f32 depth_bias, slope_scaled_depth_bias;
  GpuBlendStateBlob blend;
  u64 material_shader_handle, variant_handle;
  const MaterialKeywordSpec* keywords;
  u32 keyword_count;
};
struct MaterialPassOverride {
  const char* material;
  const MaterialPassSpec* passes;
  u32 pass_count;
};
struct ModelImportMaterialSettings {
  const MaterialOverride* material_override;
  u32 material_override_count;
  const MaterialPassOverride* pass_override;
  u32 pass_override_count;
};

struct MaterialOverrideMatches {
  const MaterialOverride** items;
  u32 count;
};

// One cooked variant.
struct CookedMaterial {
  char* name;  // the variant name (160-byte buffer)
  void* data;  // the finished MaterialBlobAsset
  u32 size;
};
struct CookedMaterialList {
  u32 count, capacity;
  CookedMaterial* items;
  Allocator* allocator;
};

// The cook's state over one document.
struct MaterialCook {
  const GltfDocument* doc;
  MaterialShaderChoice shaders;
  const ModelImportMaterialSettings* settings;  // may be null
  f32 cutout_shadow_bias;                       // the asset pack's; 0 for none
  const struct MtoonParamSet* mtoon;            // a VRM file's toon values: every material is a toon one
  char** base_names;                            // unique base names, set by material_cook_all
  char message[256];                            // the failure, when the cook failed
};

// Builds every variant of every material into `out` (from allocator). False after the first
// failure, whose message is kept in cook->message; blobs already built stay in the list.
bool material_cook_all(MaterialCook* cook, const char* texture_prefix, Allocator* allocator, CookedMaterialList* out);
// One variant's blob in the builder (root first), or null after a logged failure.
MaterialBlobAsset* material_cook_variant(MaterialCook* cook, u32 material_index, const MaterialShaderBlobAsset* shader,
                                         const char* shader_path, const char* texture_prefix, u32 variant_bits,
                                         const MaterialOverrideMatches* matches, BlobBuilder* b);
MaterialBlobAsset* material_cook_from_gltf(MaterialCook* cook, u32 material_index, const MaterialShaderBlobAsset* shader,
                                           const char* shader_path, const char* texture_prefix, u32 variant_bits,
                                           const MaterialOverrideMatches* matches, BlobBuilder* b);
u32 material_pick_sampler(const GltfDocument* doc, u32 material_index);
u32 gltf_texture_sampler_mode(const GltfDocument* doc, u32 texture_index);
u32 gltf_material_texture_by_role(const GltfMaterial* material, const char* property_name);
// Writes the given keywords merged with the overrides' keywords (same name: the value is replaced
// in place; new: appended). False, writing nothing, when an override keyword has no name.
bool material_cook_keywords(BlobBuilder* b, MaterialBlobAsset* blob, const char* const* names,
                            const char* const* values, u32 count, const MaterialOverrideMatches* matches,
                            const char* label);
// The overrides of a named material: "*" entries first, then those naming it exactly.
void material_overrides_for(MaterialOverrideMatches* out, const ModelImportMaterialSettings* settings,
                            const char* material_name, Allocator* allocator);
bool material_cook_pass_override(BlobBuilder* b, MaterialBlobAsset* blob, const ModelImportMaterialSettings* settings,
                                 const char* material_name);
// Merges the overrides' quality drops into the blob (checked once it is finished).
bool material_cook_quality_drops(BlobBuilder* b, MaterialBlobAsset* blob, const MaterialOverrideMatches* matches,
                                 const char* variant_name);
void material_cook_mark_alpha_unused(const MaterialCook* cook, const char* texture_prefix,
                                     ModelImportTexture* textures, u32 texture_count, const CookedMaterialList* list);
void material_cook_infer_alpha(const MaterialCook* cook, const char* texture_prefix, const ModelImportTexture* textures,
                               u32 texture_count, CookedMaterialList* list, Allocator* allocator);
u32 material_shader_alpha_is_data(const MaterialShaderBlobAsset* shader, const char* property_name);
// "/<prefix><cleaned image name>.qxt" of a glTF texture. False after an ERROR when the texture or
// its image index is out of range.
bool material_texture_path(const GltfDocument* doc, u32 texture_index, const char* texture_prefix, char* out,
                           u32 capacity);
// The 32-bit float whose sRGB decoding lies closest to the linear value x.
f32 material_linear_to_srgb(f32 x);
