// Asset paths: the mapping from the paths callers know ("cooked/...", "assets/...", shader sources,
// bare game paths) to the one file name that names an asset, the source-extension rules that turn
// a source file's name into its cooked name, the catalog of cooked files ("catalog.qxa") and the
// source roots read from the project file ("qxproject.qxt").
#pragma once

#include "engine/assets/asset_system.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"

// ---------------------------------------------------------------------------------------------
// Records (cooked layouts, little-endian)

#define ASSET_PROJECT_FILE "qxproject.qxt"
#define ASSET_SDK_FILE "qxsdk.qxt"
static constexpr u32 ASSET_CATALOG_MIN_SLOTS = 16;

// "catalog.qxa": the cooked files that exist. 72 bytes.
struct AssetCatalogBlob {
  BlobAssetHeader header;
  BlobPtr entries;  // AssetCatalogEntryBlob
};
// 24 bytes.
struct AssetCatalogEntryBlob {
  StringBlob path;         // the cooked file name (under "cooked/")
  u64 type_id;             // FNV-1a 32 of the blob type name
  StringBlob source_path;  // the file it was cooked from
};
static_assert(sizeof(AssetCatalogBlob) == 72, "catalog layout");
static_assert(sizeof(AssetCatalogEntryBlob) == 24, "catalog entry layout");

struct QxPublishConfig {
  StringBlob product_name, version, company, copyright, icon, windows_icon, macos_icon, windows_signing_identity,
      telemetry;
  BlobPtr embed_files;
};

// The project file. Texts are StringBlob, lists BlobPtr of StringBlob, booleans 4 bytes.
struct QxProjectConfig {
  BlobAssetHeader header;
  StringBlob name, id, template_name, engine;
  BlobPtr src_roots, asset_roots, shader_roots, test_roots, defines, include_dirs, windows_defines,
      windows_link_libs, windows_compile_flags;
  StringBlob windows_subsystem;
  BlobPtr macos_defines, macos_frameworks;
  StringBlob macos_bundle_name, macos_bundle_id, macos_signing_identity, macos_notary_profile;
  BlobPtr ios_defines, ios_frameworks;
  StringBlob ios_bundle_name, ios_bundle_id, ios_team_id, ios_signing_identity, ios_provisioning_profile,
      ios_simulator_id;
  BlobPtr ios_public_headers, wasm_defines, linux_defines;
  StringBlob engine_version;
  QxPublishConfig publish;
  BlobPtr modules;
  b32 runtime_model_import;
  StringBlob orientation;
  b32 xr;
  StringBlob android_package, android_keystore, android_key_alias;
  u32 android_version_code;
  b32 xr_eye_tracking, xr_frame_synthesis, xr_passthrough;
  BlobPtr xr_headsets, stores, windows_dlls;
  u32 wasm_memory_mb, wasm_memory_initial_mb;
  BlobPtr forbid_strings;
  StringBlob physics_fp;
  b32 multiplayer;
};

// A module file ("<module>/module.qxt").
struct QxModuleConfig {
  BlobAssetHeader header;
  StringBlob name, description, engine;
  BlobPtr src_roots, asset_roots, test_roots;
  StringBlob wiki;
  BlobPtr shader_roots;
};

// Reflected records of the layouts above.
extern const TypeInfo type_info_asset_catalog_blob;
extern const TypeInfo type_info_asset_catalog_entry_blob;
extern const TypeInfo type_info_qx_publish_config;
extern const TypeInfo type_info_qx_project_config;
extern const TypeInfo type_info_qx_module_config;
// The table of them, for the engine's type registration.
const TypeInfo* const* asset_reflect_types(u32* out_count);
// Registers the asset system's reflected types and its blob records (asset_blob_reflect_types)
// with the process-wide type table; called once before type_table_finalize.
void asset_register_reflect_types(void);

// ---------------------------------------------------------------------------------------------
// Mapping

// Base mapping (new NUL-terminated text). With probe_later: a bare path gets "cooked/" without
// looking at the disk and *probe_later is set to 1; without it, the catalog and the disk decide.
String asset_map_path(AssetSystem* system, const char* path, u32* probe_later, Allocator* allocator);
// The source-extension rule: the cooked name, or the path itself (a copy) when no rule matches.
String asset_map_source_ext(AssetSystem* system, String path, Allocator* allocator);
// The key of a request (mapping scratch from `allocator`).
AssetRequestKey asset_request_make(AssetSystem* system, const char* path, const char* type_name, u32 raw,
                                   u32 compressed, u64 type_hash, u32 probe_later_form, Allocator* allocator);
// The mapped path (probing form) copied into the asset heap; the caller owns it.
char* asset_resolve_path(AssetSystem* system, const char* path);
// The handle of the ready entry for a caller's path (0 when none).
u64 asset_find_ready_handle(AssetSystem* system, const char* path);
// The ready entry for a caller's path, or null. Caller holds the system's lock.
AssetEntry* asset_find_ready_entry(AssetSystem* system, const char* path);
// "cooked/" + rest + suffix for "assets/..." paths, else path + suffix.
String asset_compressed_path(String path, const char* suffix, Allocator* allocator);

// ---------------------------------------------------------------------------------------------
// Source extensions

// Registers the built-in rules (".qxt", models, images, sounds, fonts, ".glsl").
void asset_register_source_exts(AssetSystem* system);
// Appends one (extension, rule) pair.
void asset_add_source_ext(AssetSystem* system, const char* ext, AssetSourceExtFn fn);

// ---------------------------------------------------------------------------------------------
// Catalog and roots

// True when the index is built and lists the path.
bool asset_catalog_contains(AssetSystem* system, const char* path);
// Builds the index once the catalog is ready; true when the index exists afterwards.
bool asset_catalog_read(AssetSystem* system);
// Validates a catalog blob and builds the index over it (the caller publishes catalog_ready).
// False, with a message, for a blob that is refused.
bool asset_catalog_build(AssetSystem* system, const void* blob, u32 size);
// Reads the project file (and its modules' files) into a roots list from `allocator`.
AssetSourceRoots asset_roots_load(const char* project_path, Allocator* allocator);
