// Which material variants the import cooks for a glTF material and how they are named, and which
// material shader each variant gets: the import's default, a settings override by material name,
// or an asset pack's assignment by name pattern.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct GltfDocument;
struct GltfMaterial;
struct MaterialShaderBlobAsset;

enum : u32 {
  MATERIAL_VARIANT_SKINNED = 1,
  MATERIAL_VARIANT_MORPH = 2,
  MATERIAL_NAME_MAX = 127,      // characters kept of a material's name
  MATERIAL_VARIANT_NAME_CAP = 160,
};

static constexpr const char* MATERIAL_STANDARD_SHADER = "/shaders/renderer/standard.glsl";
static constexpr const char* MATERIAL_MTOON_SHADER = "/shaders/mutuals/mtoon.glsl";

// Returns the cooked MaterialShaderBlobAsset of a shader path, or null when it is not cooked.
typedef const MaterialShaderBlobAsset* (*MaterialShaderLookupFn)(void* user, const char* path, Allocator* allocator);
struct MaterialShaderLookup {
  MaterialShaderLookupFn fn;
  void* user;
};

// An import setting: the material named `material` (exactly) takes `shader`; empty: no change.
struct MaterialShaderOverride {
  const char* material;
  const char* shader;
};

// An asset pack's assignment: `match` is an exact name, or a prefix ending in "*".
struct PackMaterialShader {
  const char* match;
  const char* shader;
};

struct AssetPackMaterialShaders {
  const PackMaterialShader* entries;
  u32 count;
};

// The import's shader state, kept across the materials of one cook.
struct MaterialShaderChoice {
  const char* default_path;                        // the standard or toon shader unless the caller chose
  const MaterialShaderBlobAsset* default_shader;   // found once, or given by the caller
  MaterialShaderLookup lookup;
  const MaterialShaderOverride* overrides;
  u32 override_count;
  const AssetPackMaterialShaders* pack;
};

// Writes `name` cleaned: its first 127 characters, with " * / : < > ? \ | turned into '_'.
// Returns the characters written (at most capacity - 1).
u32 material_name_sanitize(char* out, u32 capacity, const char* name);
// The unique base names of a document's materials (from allocator): the cleaned name, or
// "material_%" for an unnamed one; a material whose base repeats an earlier one's takes "_%" with
// its index, so two materials never share a cooked path.
char** material_base_names(const GltfMaterial* materials, u32 count, Allocator* allocator);
// The variant's name: its base name, then "_skinned" for bit 0 and "_morph" for bit 1. The cook and
// the model build both name variants through this one function.
u32 material_variant_name(char* out, u32 capacity, const char* base_name, u32 variant_bits);
// The set of variant bits values (bit v for value v) that material `index` is cooked for.
u32 material_variant_mask(const GltfDocument* doc, u32 index);
// The shader a pack assigns to a material name, or null (no pack, no name, no match, or a first
// match with an empty shader).
const char* asset_pack_material_shader(const AssetPackMaterialShaders* pack, const char* material_name);
// Finds the default shader when not yet held. False after "material shader % is not cooked".
bool material_shader_default(MaterialShaderChoice* choice, Allocator* allocator);
// The shader of one variant of the material named `material_name` (null when unnamed): its path and
// layout. False after "% for material '%' names an uncooked shader %" when the chosen candidate is
// not cooked (also written to `message` when given). Call material_shader_default first.
bool material_shader_choose(const MaterialShaderChoice* choice, const char* material_name, Allocator* allocator,
                            const char** out_path, const MaterialShaderBlobAsset** out_shader,
                            char* message = nullptr, u32 message_capacity = 0);
