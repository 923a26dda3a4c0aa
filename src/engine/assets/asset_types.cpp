/*
 * Fills and searches the per-system table of blob types, which maps a type hash to the callbacks
 * and flags that apply to its blobs. asset_type_table_init appends the static built-in rows
 * through asset_type_add and then turns on the compressed flag in a second pass, because that pass
 * finds entries by hash and needs them in place. Lookups are linear scans that return a pointer
 * into the system's own array, so such a pointer should not be held across a later append, which
 * may replace the array. The resolve callbacks shared by several rows are here too.
 */
#include "engine/assets/asset_types.h"

#include <string.h>

#include "engine/assets/asset_callbacks.h"
#include "engine/assets/asset_internal.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"

// The built-in types in their fixed order.
struct AssetBuiltinType {
  const char* name;
  AssetResolveFn resolve;
  AssetDependenciesFn dependencies;
};

// The two callbacks of a row belong together: resolve receives its handles in the order in which
// dependencies listed the assets. The array length is fixed by ASSET_BUILTIN_TYPE_COUNT, so a new
// row needs that constant raised as well.
static const AssetBuiltinType k_builtin_types[ASSET_BUILTIN_TYPE_COUNT] = {
    {"ModelBlobAsset", asset_resolve_model, asset_deps_model},
    {"MaterialBlobAsset", asset_resolve_material, asset_deps_material},
    {"TextureBlobAsset", asset_resolve_first_ref, asset_loader_texture},
    {"AnimationBlobAsset", asset_resolve_default, nullptr},
    {"AssetCatalogBlob", asset_resolve_default, nullptr},
    {"ClothAuthoringBlobAsset", asset_resolve_default, nullptr},
    {"ExpressionSetBlobAsset", asset_resolve_default, nullptr},
    {"IkRigBlobAsset", asset_resolve_default, nullptr},
    {"RagdollBlobAsset", asset_resolve_default, nullptr},
    {"LipSyncProfileBlobAsset", asset_resolve_default, nullptr},
    {"UIFontBlobAsset", asset_resolve_default, nullptr},
    {"UIFontPageBlobAsset", asset_resolve_default, nullptr},
    {"UIFontFamilyBlobAsset", asset_resolve_font_family, asset_deps_font_family},
    {"AudioClipBlobAsset", asset_resolve_first_ref, asset_loader_audio_clip},
    {"SplatSceneBlobAsset", asset_resolve_first_ref, asset_deps_splat_scene},
    {"SceneBlobAsset", asset_resolve_scene, asset_deps_scene},
    {"EntityChunkBlobAsset", asset_resolve_default, asset_deps_header_list},
    {"PrefabBlobAsset", asset_resolve_default, asset_deps_header_list},
    {"MaterialShaderBlobAsset", asset_resolve_default, nullptr},
    {"NnGraphBlobAsset", asset_resolve_default, nullptr},
    {"ParticleMaterialShaderBlobAsset", asset_resolve_default, nullptr},
    {"ParticleMaterialBlobAsset", asset_resolve_particle_material, asset_deps_particle_material},
    {"TerrainBlobAsset", asset_resolve_terrain, asset_deps_terrain},
    {"ReflectionProbeCaptureBlobAsset", asset_resolve_first_ref, asset_deps_reflection_probe},
    {"HdrEnvironmentBlobAsset", asset_resolve_first_ref, asset_deps_hdr_environment},
    {"VfxBlobAsset", asset_resolve_vfx, asset_deps_vfx},
};

// Stored as "<path>.zst".
static const char* const k_compressed_types[] = {
    "AnimationBlobAsset",
    "UIFontPageBlobAsset",
    "EntityChunkBlobAsset",
    "PrefabBlobAsset",
};

u64 asset_type_hash(const char* type_name) { return type_name ? (u64)reflect_typehash(type_name) : 0; }

void asset_type_add(AssetSystem* system, u64 type_hash, AssetResolveFn resolve, AssetDependenciesFn dependencies,
                    u32 compressed) {
  // Growth has to come before the slot's address is taken, since it reassigns system->types.
  // Starting from a capacity of 16, the 26 built-in types get here at the 17th append.
  if (system->type_count == system->type_capacity) {
    system->types = (AssetTypeEntry*)asset_list_grow(system, system->types, &system->type_capacity,
                                                     sizeof(AssetTypeEntry));
  }
  AssetTypeEntry* t = &system->types[system->type_count++];
  // Duplicate hashes are not rejected. The earlier entry wins, because asset_type_find stops at
  // the first match.
  t->type_hash = type_hash;
  t->resolve = resolve ? resolve : asset_resolve_default;
  t->dependencies = dependencies;
  t->compressed = compressed;
  // Stays 0 even for a type with a dependencies callback; asset_type_table_init raises it
  // afterwards for the built-in ones.
  t->needs_layout = 0;
}

void asset_type_table_init(AssetSystem* system) {
  for (u32 i = 0; i < ASSET_BUILTIN_TYPE_COUNT; ++i) {
    const AssetBuiltinType* b = &k_builtin_types[i];
    asset_type_add(system, asset_type_hash(b->name), b->resolve, b->dependencies, 0);
    // The callbacks of the built-in types walk the blob's arrays: they only ever see validated blobs.
    system->types[system->type_count - 1].needs_layout = b->dependencies ? 1 : 0;
  }
  for (u32 i = 0; i < array_count(k_compressed_types); ++i) {
    u64 h = asset_type_hash(k_compressed_types[i]);
    // Marks the first match, the same entry asset_type_find would return. A listed name that has
    // no entry is passed over silently.
    for (u32 j = 0; j < system->type_count; ++j) {
      if (system->types[j].type_hash == h) {
        system->types[j].compressed = 1;
        break;
      }
    }
  }
}

const AssetTypeEntry* asset_type_find(const AssetSystem* system, u64 type_hash) {
  for (u32 i = 0; i < system->type_count; ++i) {
    if (system->types[i].type_hash == type_hash) return &system->types[i];
  }
  return nullptr;
}

bool asset_type_compressed(const AssetSystem* system, u64 type_hash) {
  // Hash 0 stands for "no type", so it is answered before the scan and can never match an entry.
  if (!type_hash) return false;
  const AssetTypeEntry* t = asset_type_find(system, type_hash);
  return t && t->compressed;
}

void* asset_resolve_default(const AssetResolveContext* ctx) { return ctx->result; }

void* asset_resolve_first_ref(const AssetResolveContext* ctx) {
  // A blob too short to hold the reference keeps its bytes as they are.
  if (ctx->dependency_count >= 1 && ctx->dependencies && ctx->size >= ASSET_FIRST_REF_HANDLE_OFFSET + 8) {
    u64 h = ctx->dependencies[0];
    // Writes bytes 72 to 79, hence the minimum size of 80: a 79-byte blob is left untouched. Only
    // the first handle is used, and memcpy puts no alignment demand on the blob.
    memcpy((u8*)ctx->blob + ASSET_FIRST_REF_HANDLE_OFFSET, &h, 8);
  }
  return ctx->result;
}

const char* texture_compression_name(u32 family) {
  switch (family) {
    case TEXTURE_FAMILY_BC1: return "bc1";
    case TEXTURE_FAMILY_BC2: return "bc2";
    case TEXTURE_FAMILY_BC3: return "bc3";
    case TEXTURE_FAMILY_BC5: return "bc5";
    case TEXTURE_FAMILY_BC7: return "bc7";
    case TEXTURE_FAMILY_ETC2: return "etc2";
    case TEXTURE_FAMILY_ASTC: return "astc";
    case TEXTURE_FAMILY_BC6H: return "bc6h";
    case TEXTURE_FAMILY_RGB9E5: return "rgb9e5";
    default: return "unknown";
  }
}
