#include "engine/assets/asset_types.h"

#include <string.h>

#include "engine/assets/asset_internal.h"
#include "engine/assets/asset_system.h"
#include "lib/formats/formats_types.h"

// The built-in types in their fixed order. Callbacks that read a type's own fields (models,
// materials, scenes, textures' data files, ...) belong to the loaders of those types; until a
// loader is linked into this table its type loads with the default resolve and no dependencies.
struct AssetBuiltinType {
  const char* name;
  AssetResolveFn resolve;
  AssetDependenciesFn dependencies;
};

static const AssetBuiltinType k_builtin_types[ASSET_BUILTIN_TYPE_COUNT] = {
    {"ModelBlobAsset", asset_resolve_default, nullptr},
    {"MaterialBlobAsset", asset_resolve_default, nullptr},
    {"TextureBlobAsset", asset_resolve_first_ref, nullptr},
    {"AnimationBlobAsset", asset_resolve_default, nullptr},
    {"AssetCatalogBlob", asset_resolve_default, nullptr},
    {"ClothAuthoringBlobAsset", asset_resolve_default, nullptr},
    {"ExpressionSetBlobAsset", asset_resolve_default, nullptr},
    {"IkRigBlobAsset", asset_resolve_default, nullptr},
    {"RagdollBlobAsset", asset_resolve_default, nullptr},
    {"LipSyncProfileBlobAsset", asset_resolve_default, nullptr},
    {"UIFontBlobAsset", asset_resolve_default, nullptr},
    {"UIFontPageBlobAsset", asset_resolve_default, nullptr},
    {"UIFontFamilyBlobAsset", asset_resolve_default, nullptr},
    {"AudioClipBlobAsset", asset_resolve_first_ref, nullptr},
    {"SplatSceneBlobAsset", asset_resolve_first_ref, nullptr},
    {"SceneBlobAsset", asset_resolve_default, nullptr},
    {"EntityChunkBlobAsset", asset_resolve_default, nullptr},
    {"PrefabBlobAsset", asset_resolve_default, nullptr},
    {"MaterialShaderBlobAsset", asset_resolve_default, nullptr},
    {"NnGraphBlobAsset", asset_resolve_default, nullptr},
    {"ParticleMaterialShaderBlobAsset", asset_resolve_default, nullptr},
    {"ParticleMaterialBlobAsset", asset_resolve_default, nullptr},
    {"TerrainBlobAsset", asset_resolve_default, nullptr},
    {"ReflectionProbeCaptureBlobAsset", asset_resolve_first_ref, nullptr},
    {"HdrEnvironmentBlobAsset", asset_resolve_first_ref, nullptr},
    {"VfxBlobAsset", asset_resolve_default, nullptr},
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
  if (system->type_count == system->type_capacity) {
    system->types = (AssetTypeEntry*)asset_list_grow(system, system->types, &system->type_capacity,
                                                     sizeof(AssetTypeEntry));
  }
  AssetTypeEntry* t = &system->types[system->type_count++];
  t->type_hash = type_hash;
  t->resolve = resolve ? resolve : asset_resolve_default;
  t->dependencies = dependencies;
  t->compressed = compressed;
}

void asset_type_table_init(AssetSystem* system) {
  for (u32 i = 0; i < ASSET_BUILTIN_TYPE_COUNT; ++i) {
    const AssetBuiltinType* b = &k_builtin_types[i];
    asset_type_add(system, asset_type_hash(b->name), b->resolve, b->dependencies, 0);
  }
  for (u32 i = 0; i < array_count(k_compressed_types); ++i) {
    u64 h = asset_type_hash(k_compressed_types[i]);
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
  if (!type_hash) return false;
  const AssetTypeEntry* t = asset_type_find(system, type_hash);
  return t && t->compressed;
}

void* asset_resolve_default(const AssetResolveContext* ctx) { return ctx->result; }

void* asset_resolve_first_ref(const AssetResolveContext* ctx) {
  // A blob too short to hold the reference keeps its bytes as they are.
  if (ctx->dependency_count >= 1 && ctx->dependencies && ctx->size >= ASSET_FIRST_REF_HANDLE_OFFSET + 8) {
    u64 h = ctx->dependencies[0];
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
