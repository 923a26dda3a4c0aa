// Content made from assets: the texture table, the asset-to-material map and the asset system's
// unload hooks.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"

struct AssetSystem;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Textures from texture assets: one GPU texture per TextureBlobAsset handle, kept in an
// open-addressing table; KTX images are queued for the frame driver's upload step, other images
// (encoded pictures, raw 16-bit data) are made at once. Main thread, outside the frame.

struct RendererTextureItem {
  u64 asset;
  GpuTexture texture;
};
struct RendererMaterialAssetEntry {
  u64 asset;
  u64 material;
};
struct RendererContentState {
  Arena* arena;  // "renderer: textures": the table's items and buckets
  RendererTextureItem* items;
  u32 texture_count, texture_capacity, texture_maximum;  // maximum 0 = none
  u64* buckets;  // {u32 hash, u32 item index}; index 0xFFFFFFFF = empty
  u32 bucket_mask;
  // the asset-to-material map: the one material made from each material asset (searched linearly)
  RendererMaterialAssetEntry* material_map;
  u32 material_map_count, material_map_capacity;
  // per model slot, the model asset it was uploaded from ({asset, model}; zero when none): such a
  // model owns its submeshes and blendshape sets
  u64* model_assets;
  u32 model_asset_count;
  u32 dropped_instances_warned;
  // materials whose asset's textures were not ready when its values were applied (the refresh
  // tries them again even when the asset's revision did not change)
  u64* texture_waits;
  u32 texture_wait_count, texture_wait_capacity;
};

// The content state (made on first use).
RendererContentState* renderer_content(RendererState* r);
// Makes sure the asset's texture exists or is queued; false when it cannot be had now.
bool renderer_upload_texture_asset(RendererState* r, AssetSystem* assets, u64 texture_asset);
// The asset's texture, made at once when absent; 0 when it cannot be made.
GpuTexture renderer_texture_from_asset(RendererState* r, AssetSystem* assets, u64 texture_asset);
// True when the asset is ready and its texture exists or can be made now.
bool renderer_texture_uploaded(RendererState* r, AssetSystem* assets, u64 texture_asset);
bool renderer_find_texture(RendererState* r, u64 texture_asset);
u32 renderer_texture_count(RendererState* r);
// The item at `index` and its asset; out of range: 0 and *out_asset 0.
GpuTexture renderer_texture_at(RendererState* r, u32 index, u64* out_asset);
// Forgets the asset's queued upload or destroys its texture; materials binding that texture get
// their property's default texture first.
void renderer_drop_asset_texture(RendererState* r, u64 texture_asset);
// Enters a finished texture in the table unless the asset is there already (the upload flush).
void renderer_texture_table_insert(RendererState* r, u64 texture_asset, GpuTexture texture);
// Buckets of the texture table (a power of two).
u32 renderer_texture_bucket_count(RendererState* r);

// The asset-to-material map: one material per material asset, shared by every user of the asset
// (models' submeshes included). Adding keeps an existing entry; releasing destroys the material.
void renderer_map_material_asset(RendererState* r, u64 material_asset, u64 material);
u64 renderer_find_material_for_asset(RendererState* r, u64 material_asset);
void renderer_release_material_asset(RendererState* r, u64 material_asset);

// The asset system's unload hooks (registered by renderer_register_asset_unloaders).
void renderer_unload_model_asset(AssetSystem* assets, u64 handle, void* renderer);
void renderer_unload_material_asset(AssetSystem* assets, u64 handle, void* renderer);
void renderer_unload_texture_asset(AssetSystem* assets, u64 handle, void* renderer);
void renderer_unload_hdr_environment_asset(AssetSystem* assets, u64 handle, void* renderer);
// Installs the renderer's settings table for the asset system's material readers.
void renderer_install_asset_settings(RendererState* r);
u32 renderer_asset_setting(RendererState* r, u32 which);
