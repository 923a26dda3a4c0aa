// Levels of detail of a model instance: the wanted LOD list's entries and the calls that set them.
#pragma once

#include "lib/base/base_types.h"

struct AssetSystem;
struct RendererState;

// One entry of a wanted LOD list (20 bytes, packed): the model asset, the switch coverage and a
// model handle used instead of the asset (0: the model uploaded from it).
#pragma pack(push, 4)
struct RendererLodEntry {
  u64 asset;
  f32 switch_coverage;
  u64 model;
};
#pragma pack(pop)
static_assert(sizeof(RendererLodEntry) == 20, "LOD entry");

// Levels of detail
void add_lod(RendererState* r, u64 handle, u64 model, f32 switch_coverage);
void renderer_add_lod_asset(RendererState* r, AssetSystem* assets, u64 handle, u64 asset, f32 switch_coverage);
void set_lods(RendererState* r, AssetSystem* assets, u64 handle, const RendererLodEntry* entries, u32 count);
u32 renderer_model_instance_lods_equal(RendererState* r, u64 handle, const RendererLodEntry* entries, u32 count);
