// The custom asset store: every blob a table names by content.
#pragma once

#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_digest.h"

// ---- custom asset store -------------------------------------------------------------------------
// Every blob a table names by content (card sheets, token and mat images, scripts, other blobs),
// held once under the SHA-256 of its bytes with an index that stays valid for the whole run.

enum : u32 {
  TT_ASSET_MAX = 128,
  TT_ASSET_KIND_IMAGE = 0,
  TT_ASSET_KIND_SCRIPT = 2,
};

struct TtAssetEntry {
  String128Bytes hash;   // 64 lower-case hex digits
  String64Bytes key;     // the first 60 digits of hash
  u32 kind;              // 0 image, 2 table script, others kept as given
  String64Bytes label;   // "asset" when none was given
  String256Bytes path;   // the local file the blob came from, empty when none
  const u8* data;        // in the store's arena, 16-byte aligned
  u32 size;
  u64 texture;           // the decoded image (images only; 0 until textures exist)
  u32 width, height;
  u32 has_texture;
  u32 dark;              // mean luma below 140 of 255
  u64 material;
  u64 mat_material;
};

// The store (a member of the game's state). The arena is created by the caller (256 MiB reserved,
// 2 MiB commit steps) and never reset; entries are only appended.
struct TtAssetStore {
  Arena* arena;
  Allocator allocator;
  TtAssetEntry entries[TT_ASSET_MAX];
  u32 count;
  u32 saved_object_count;
  RendererState* renderer;  // decodes images into textures; null without one (set when attached)
  u64 token_mesh;           // the image tokens' disc (44 mm across, 4.4 mm thick), 0 without a renderer
  u32 table_save_busy;   // progress flags of the game's long tasks
  u32 tile_image_busy;
  String64Bytes package_name;  // the last loaded package: its manifest name or "custom"
  String64Bytes package_id;    // and the first 16 digits of the SHA-256 of its file
  // The saved-objects list (saved_object_count of them): display name, file path, listed flag.
  String64Bytes saved_object_names[32];
  String256Bytes saved_object_paths[32];
  u32 saved_object_listed[32];
};

// Adds a blob (bytes copied) or finds it already stored (only a missing path is filled in);
// the index, or -1 for no bytes or a full store ("custom asset store full (128 blobs)").
i32 tt_asset_store_add(TtAssetStore* store, u32 kind, const char* label, const char* path, const void* data,
                       u32 size);
// A picture drawn in memory (8-bit RGBA, width x 4 bytes a row) stored as a PNG of kind 0 under
// `label` with no path (written in the lane's temporary memory, released before returning; images
// are decoded with `renderer` when one is given); the index, or -1 when the PNG cannot be written
// or the store refuses it.
i32 tt_asset_store_add_rgba(TtAssetStore* store, RendererState* renderer, const char* label, const u8* pixels, u32 width,
                            u32 height);
// The same with the bytes' SHA-256 already computed by the caller over these bytes (null: computed here).
i32 tt_asset_store_add_digest(TtAssetStore* store, u32 kind, const char* label, const char* path, const void* data,
                              u32 size, const TtSha256Digest* digest);
// The first entry whose key or hash equals the name; -1 for an empty name or none.
i32 tt_asset_store_find(const TtAssetStore* store, const char* name);
// The first entry whose key, or else hash, has the 64-bit FNV-1a hash h (0 counts as 1); -1 for none.
i32 tt_asset_store_find_hash(const TtAssetStore* store, u64 h);
// FNV-1a of a text, 0 mapped to 1.
u64 tt_asset_name_hash(const char* text);
// Decodes an image entry (PNG, JPEG or WebP): its size, whether it is dark (mean luma of a 24 x 24
// sample grid below 140), and with a renderer its texture and its two materials (pieces: a copy of
// the default material, white, smoothness 0.28; mats: 0.14), both pointing at the new texture. False
// on a decode failure (logged, entry unchanged) or without a texture.
bool tt_custom_image_decode(TtAssetEntry* entry, RendererState* renderer);
// A blob kept as "<saves>/assets/<name>" (name: 60 or 64 lower-case hex digits) brought back
// when its content matches its name; -1 otherwise.
i32 tt_asset_store_load(TtAssetStore* store, const char* saves_dir, const char* name, const char* label);
// Keeps every stored picture that a table document names (by its key or hash) as
// "<saves>/assets/<hash>", so that a later run brings it back; files already there are kept. The
// number of files written.
u32 tt_asset_store_save_named(const TtAssetStore* store, const char* text, u32 length, const char* saves_dir);
// Brings back from "<saves>/assets" every blob that a table document names by a 60- or 64-digit
// key or hash the store lacks (only files whose content matches their name); the number added.
u32 tt_asset_store_load_named(TtAssetStore* store, const char* text, const char* saves_dir);
