// Custom materials: an engine material description stored as "qx_material" in a glTF material's
// extras, read with the reflected JSON reader and written as a MaterialBlobAsset. The description
// comes from the model file (possibly sent by another player), so every path it names is confined:
// textures to the document's own images or the import's texture prefix, shaders to "/shaders/".
#pragma once

#include "engine/assets/asset_blobs.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_types.h"

struct Allocator;
struct BlobBuilder;
struct GltfDocument;
struct MaterialOverrideMatches;
struct MaterialShaderBlobAsset;
struct MaterialShaderLookup;

enum : u32 {
  CUSTOM_MATERIAL_MAX_PROPERTIES = 64,
  CUSTOM_MATERIAL_MAX_KEYWORDS = 32,
  CUSTOM_MATERIAL_MAX_PASSES = 8,
};

struct GltfCustomMaterialKeyword {
  char* name;
  char* value;
};

struct GltfCustomMaterialProperty {
  char* name;
  u32 type;  // MaterialPropertyType
  u32 _pad;
  char* texture_path;
  union {  // the JSON key chooses the member; the type decides how many bytes are used
    f32 f;
    f32 v2[2];
    f32 v3[3];
    f32 v4[4];
    f32 c3[4];
    f32 c4[4];
    u32 texture_index;
    u32 u;
  };
};

struct GltfCustomMaterialPass {
  char* source;
  u32 phase;
  i32 order;
  u32 state_mask, cull_mode, depth_compare, depth_write;
  f32 depth_bias, slope_scaled_depth_bias;
  GpuBlendStateBlob blend;
  u32 keyword_count;
  GltfCustomMaterialKeyword keywords[CUSTOM_MATERIAL_MAX_KEYWORDS];
};

struct GltfCustomMaterial {
  char* material_shader;
  u32 depth_test, depth_write, depth_compare, cull_mode, is_transparent, alpha_cutoff;
  GpuBlendStateBlob blend;
  u32 property_count;
  GltfCustomMaterialProperty properties[CUSTOM_MATERIAL_MAX_PROPERTIES];
  u32 keyword_count;
  GltfCustomMaterialKeyword keywords[CUSTOM_MATERIAL_MAX_KEYWORDS];
  char* shadow_shader;
  u32 shadow_keyword_count;
  GltfCustomMaterialKeyword shadow_keywords[CUSTOM_MATERIAL_MAX_KEYWORDS];
  u32 pass_count;
  GltfCustomMaterialPass passes[CUSTOM_MATERIAL_MAX_PASSES];
};

extern const TypeInfo type_info_gltf_custom_material;
extern const TypeInfo type_info_gltf_custom_material_property;
extern const TypeInfo type_info_gltf_custom_material_keyword;
extern const TypeInfo type_info_gltf_custom_material_pass;

// A copy of the raw JSON of the top-level "qx_material" member of an extras object, or null.
char* material_extras_description(const char* extras, Allocator* allocator);
// Parses a description; null after a logged failure.
GltfCustomMaterial* material_description_parse(const char* text, Allocator* allocator);
// The blob of a custom material at the start of the builder, or null after a logged ERROR.
MaterialBlobAsset* material_cook_from_description(const GltfCustomMaterial* desc, const GltfDocument* doc,
                                                  const char* texture_prefix, const MaterialShaderLookup* lookup,
                                                  const MaterialOverrideMatches* matches, Allocator* allocator,
                                                  BlobBuilder* b);
bool material_cook_pass_keywords(BlobBuilder* b, BlobPtr* field, const GltfCustomMaterialKeyword* keywords, u32 count,
                                 const char* label);
u32 material_shader_color_type(const MaterialShaderBlobAsset* shader, const char* property_name);
// True when a shader path a file names is safe to follow: under "/shaders/", no ".." segment, no
// backslash, no scheme.
bool material_shader_path_allowed(const char* path);
