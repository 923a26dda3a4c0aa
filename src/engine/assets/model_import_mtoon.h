// VRM toon materials: the "VRMC_materials_mtoon" values of a VRM (GLB) file's materials, read
// straight from its JSON chunk, and the material blob that maps them onto a toon material shader.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct BlobBuilder;
struct GltfDocument;
struct GltfMaterial;
struct JsonReader;
struct MaterialBlobAsset;
struct MaterialOverrideMatches;
struct MaterialShaderBlobAsset;

enum : u32 { MTOON_MAX_MATERIALS = 1024 };

struct MtoonParams {
  u32 present;
  f32 shade_color[3];
  i32 shade_texture;
  f32 shading_shift;
  f32 shading_toony;
  i32 shading_shift_texture;
  f32 shading_shift_texture_scale;
  f32 gi_equalization;
  f32 matcap_color[3];
  i32 matcap_texture;
  f32 rim_color[3];
  f32 rim_fresnel_power;
  f32 rim_lift;
  f32 rim_lighting_mix;
  i32 rim_texture;
  f32 highlight_color[3];
  f32 highlight_shift;
  f32 highlight_toony;
  f32 highlight_enabled;
  f32 highlight_uses_texture;
  i32 highlight_texture;
  f32 face_normal_blend;
  f32 face_center[3];
  f32 outline_color[3];
  f32 outline_width;
  f32 outline_lighting_mix;
  u32 outline_width_mode;
  f32 blush_tint[3];
  f32 blush_value;
  i32 blush_texture;
  f32 nervous_tint[3];
  f32 nervous_value;
  i32 nervous_texture;
  f32 star_eyes_tint[3];
  f32 star_eyes_value;
  i32 star_eyes_texture;
  f32 teary_enabled;
  f32 teary_value;
  f32 teary_frequency;
  f32 teary_speed;
  f32 teary_amplitude;
  i32 teary_noise_texture;
  i32 teary_mask_texture;
  f32 rim_vertex_color_mask;
  f32 outline_vertex_color_mask;
};

struct MtoonParamSet {
  MtoonParams* params;  // MTOON_MAX_MATERIALS records
  u32 count;            // materials read
};

void mtoon_params_init(MtoonParams* out);
// The toon values of a GLB's materials, or null when the bytes are no GLB with a JSON chunk first,
// the JSON is not an object, or no material carries the extension. Never fails an import.
MtoonParamSet* vrm_read_mtoon(const void* bytes, u64 size, Allocator* allocator);
// Reads one extension object at the reader into `out` (present = 1).
void vrm_read_mtoon_material(JsonReader* r, MtoonParams* out);
// The integer "index" of a textureInfo object (its "scale" too when asked), or -1.
i32 json_read_texture_index(JsonReader* r, f32* out_scale = nullptr);
// The first three numbers of an array; missing elements and non-arrays give 0.
void json_read_vec3(JsonReader* r, f32 out[3]);
i32 mtoon_texture_slot(const GltfMaterial* material, const MtoonParams* p, const char* property_name);
void mtoon_vec4_property(const GltfMaterial* material, const MtoonParams* p, const char* property_name, f32 out[4]);
// The toon material blob at the start of the builder, or null when the override keywords fail.
MaterialBlobAsset* mtoon_build_material(const MtoonParamSet* set, const GltfDocument* doc, u32 material_index,
                                        const MaterialShaderBlobAsset* shader, const char* shader_path,
                                        const char* texture_prefix, const MaterialOverrideMatches* matches,
                                        BlobBuilder* b);
