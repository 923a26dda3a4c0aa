// Materials from material assets: property values, following an asset, and creation.
#pragma once

#include "lib/base/base_types.h"

struct AssetSystem;
struct MaterialDesc;
struct RendererState;

// Materials from material assets: the asset's property values applied through the setters (vector
// and colour types of one size interchangeable, other mismatches logged and skipped, textures bound
// through the texture table); false when a texture cannot be bound yet. Following an asset keeps
// the material in the list the refresh re-applies after reloads and after textures become ready.
struct MaterialBlobAsset;
bool renderer_material_apply_asset_properties(RendererState* r, u64 material, AssetSystem* assets, const MaterialBlobAsset* blob);
void renderer_material_follow_asset(RendererState* r, u64 material, u64 asset, u32 revision);
void renderer_refresh_material_textures(RendererState* r, AssetSystem* assets);
// Creating the material of a ready material asset (its shader layout and base variant loaded):
// the description from the asset's shader, keywords and fixed state, its render-mode variants and
// quality levels, up to four extra passes and a shadow pass, the order of a transparent material's
// passes, its property values. 0 (logged) when the shader is not loaded or cannot be bound.
u64 renderer_create_material_from_asset(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* blob);
// The loaded variants of a shader for the render modes other passes draw with (and their LOD-fade
// twins with `lod_fade`) into desc's mode_variants and mode_fade_variants.
void renderer_material_find_mode_variants(RendererState* r, AssetSystem* assets, const char* shader_name,
                                          const char* const* keywords, u32 count, u32 lod_fade, MaterialDesc* desc);
// The pipelines of each quality level whose keywords the asset drops; the current level's selected.
void renderer_material_apply_quality_drops(RendererState* r, AssetSystem* assets, const MaterialBlobAsset* blob, u64 material,
                                           const MaterialDesc* base, u32 alpha_coverage);
