// Per-type callbacks of the blob type table for the types whose blobs name other assets: the
// material readers and shader keyword rules (shared with material creation in the renderer), the
// material and particle-material variant lists, the reference walks of models, font families,
// scenes, entity chunks, prefabs, terrain and effects, and the data files of textures, audio
// clips, HDR environments, probe captures and splat scenes.
#pragma once

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_types.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Renderer settings. The renderer installs its table when it starts; without one every setting
// reads as off (no renderer registered).

struct AssetRendererOps {
  void* user;
  u32 (*gbuffer_enabled)(void* user);      // render mode GBUFFER or TAAU
  u32 (*taau_enabled)(void* user);         // render mode TAAU
  u32 (*view_modes_enabled)(void* user);
  u32 (*view_count)(void* user);
  u32 (*alpha_coverage_mode)(void* user);  // 0 none, 1 hardware, other values the shader mask
  u32 (*motion_pass_enabled)(void* user);
  u32 (*other_render_modes)(void* user);   // bit 0 FORWARD, 1 GBUFFER, 2 TAAU; without the current one
};
// Installs the table (null uninstalls). The table must outlive its installation.
void asset_install_renderer(const AssetRendererOps* ops);

// One reading of the table.
struct AssetRendererSettings {
  u32 present;
  u32 gbuffer, taau, view_modes, view_count, alpha_coverage_mode, motion, other_render_modes;
};
void asset_renderer_settings(AssetRendererSettings* out);

// Block-compression family the GPU layer prefers for a texture format (TextureFamily values:
// bc3, bc5, bc7, otherwise bc1), and for HDR data (bc6h).
u32 gpu_get_preferred_bc_format(u32 texture_format);
u32 gpu_get_preferred_hdr_format(void);

// ---------------------------------------------------------------------------------------------
// Material readers and shader keywords

// One pass of a material: pointers into the loaded blob.
struct MaterialPassEntry {
  const StringBlob* shader_path;
  const BlobPtr* keywords;  // MaterialKeywordBlob
  u32 phase;                // RendererPhase
  i32 pass_index;           // -1 for the material's own pass
  void* material_shader_slot;  // u64 handle fields (possibly 4-byte aligned)
  void* variant_slot;
};

struct MaterialLayoutMismatch {
  const char* name;
  u32 base_offset, pass_offset;
  u32 base_size, pass_size;  // words
  u32 missing;
};

u32 material_blob_read_passes(const MaterialBlobAsset* material, MaterialPassEntry* out, u32 capacity);
u32 material_blob_keyword_strings(const MaterialKeywordBlob* keywords, u32 count, const char** out,
                                  Allocator* allocator);
u32 material_blob_read_keywords(const MaterialBlobAsset* material, u32 drop_mask, const char** out,
                                Allocator* allocator);
u32 material_blob_quality_drop(const MaterialBlobAsset* material, u32 level);
u32 material_blob_quality_drop_mask(const MaterialBlobAsset* material);
bool material_blob_validate_quality_drops(const MaterialBlobAsset* material, const char* name);
bool material_pass_layout_check(const MaterialShaderBlobAsset* base, const MaterialShaderBlobAsset* pass,
                                MaterialLayoutMismatch* out);
u32 material_property_word_count(u32 type, u32 array_count);

// Keyword lists: sorted by unsigned bytes, each keyword once; room for count + 8 entries.
bool shader_keywords_contains(const char* const* list, u32 count, const char* keyword);
void shader_keywords_sort(const char** list, u32 count);
u32 shader_keywords_add_render_mode(const char** list, u32 count, bool gbuffer, bool taau, bool view_modes,
                                    Allocator* allocator);
u32 shader_keywords_add_alpha_coverage(const char** list, u32 count, bool gbuffer, u32 mode, Allocator* allocator);
u32 shader_keywords_add_lod_fade(const char** list, u32 count, bool on, Allocator* allocator);
u32 shader_keywords_add_multiview(const char** list, u32 count, bool on, Allocator* allocator);
u32 shader_keywords_add_motion(const char** list, u32 count, bool multiview, Allocator* allocator);
// FNV-1a 64 over the keywords joined by "|"; 0 for an empty list.
u64 shader_keywords_hash(const char* const* list, u32 count);

// ---------------------------------------------------------------------------------------------
// Material callbacks

struct MaterialVariantOptions {
  u32 gbuffer, taau, view_modes, alpha_coverage, multiview, motion, lod_fade;
  const MaterialBlobAsset* drop_material;  // with it, its keywords for drop_mask replace the pass keywords
  u32 drop_mask;
};

// Writes one variant's three entries at out[index]; returns 3.
u32 asset_deps_material_variant(AssetDependency* out, u32 index, const StringBlob* shader_path, const BlobPtr* keywords,
                                const MaterialVariantOptions* options, Allocator* scratch);
u32 material_other_render_modes(const MaterialPassEntry* passes, u32 count);

AssetDependencyList* asset_deps_material(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                         Allocator* scratch);
void* asset_resolve_material(const AssetResolveContext* ctx);
AssetDependencyList* asset_deps_particle_material(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                                  Allocator* scratch);
void* asset_resolve_particle_material(const AssetResolveContext* ctx);

// ---------------------------------------------------------------------------------------------
// Reference callbacks

AssetDependencyList* asset_deps_model(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                      Allocator* scratch);
void* asset_resolve_model(const AssetResolveContext* ctx);
AssetDependencyList* asset_deps_font_family(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                            Allocator* scratch);
void* asset_resolve_font_family(const AssetResolveContext* ctx);
AssetDependencyList* asset_deps_scene(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                      Allocator* scratch);
void* asset_resolve_scene(const AssetResolveContext* ctx);
AssetDependencyList* asset_deps_header_list(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                            Allocator* scratch);
AssetDependencyList* asset_deps_terrain(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                        Allocator* scratch);
void* asset_resolve_terrain(const AssetResolveContext* ctx);
AssetDependencyList* asset_deps_vfx(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                    Allocator* scratch);
void* asset_resolve_vfx(const AssetResolveContext* ctx);

// ---------------------------------------------------------------------------------------------
// Data file callbacks (resolved by asset_resolve_first_ref)

AssetDependencyList* asset_loader_texture(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                          Allocator* scratch);
AssetDependencyList* asset_loader_audio_clip(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                             Allocator* scratch);
AssetDependencyList* asset_deps_hdr_environment(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                                Allocator* scratch);
AssetDependencyList* asset_deps_reflection_probe(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                                 Allocator* scratch);
AssetDependencyList* asset_deps_splat_scene(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                            Allocator* scratch);
