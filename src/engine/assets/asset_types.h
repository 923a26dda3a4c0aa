// Blob types: the table of cooked blob types the asset system knows, each with the callback that
// lists the assets a blob needs (its dependencies) and the callback that, once they are loaded,
// writes their handles into the blob (resolve). Types not in the table load as plain blobs.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

struct AssetSystem;

// ---------------------------------------------------------------------------------------------
// Records

// Initial capacity of a system's type table, and the number of built-in types.
static constexpr u32 ASSET_TYPE_TABLE_CAPACITY = 16;
static constexpr u32 ASSET_BUILTIN_TYPE_COUNT = 26;
// Where the first asset reference after the header keeps its handle (reference at 56, handle at
// 16 within it).
static constexpr u32 ASSET_FIRST_REF_HANDLE_OFFSET = 72;

// Block-compression families as the GPU layer names them for a texture kind.
enum TextureCompressionFamily : u32 {
  TEXTURE_FAMILY_UNKNOWN = 0,
  TEXTURE_FAMILY_BC1 = 1,
  TEXTURE_FAMILY_BC2 = 2,
  TEXTURE_FAMILY_BC3 = 3,
  TEXTURE_FAMILY_BC5 = 4,
  TEXTURE_FAMILY_BC7 = 5,
  TEXTURE_FAMILY_ETC2 = 6,
  TEXTURE_FAMILY_ASTC = 7,
  TEXTURE_FAMILY_BC6H = 8,
  TEXTURE_FAMILY_RGB9E5 = 9,
};

// One asset a blob needs, in the order its resolve callback receives the handles.
struct AssetDependency {
  const char* path;  // NUL-terminated, as a caller would name it (mapped like any request)
  u32 raw;           // the file's bytes as they are: no header, no source-extension rule, no type
  u64 type_hash;     // FNV-1a 32 of the dependency's blob type name, or 0
  u32 compressed;    // stored zstd-compressed (also implied by a compressed type)
};

// What a dependencies callback hands back; (null, 0) means none. Allocated from the scratch
// allocator the callback is given; valid until the commit of the same frame.
struct AssetDependencyList {
  AssetDependency* items;
  u32 count;
};

// The one argument of a resolve callback.
struct AssetResolveContext {
  void* blob;                // the loaded bytes
  u32 size;
  void* result;              // the blob again: what a callback returns to keep it unchanged
  const char* path;          // the entry's path
  u32 path_hash;
  u64 type_hash;
  const u64* dependencies;   // handles in list order; null without dependencies
  u32 dependency_count;
  AssetSystem* system;
  Allocator* allocator;      // asset heap in the commit, the lane's scratch during the load
};

// Returns the blob callers will see, or null to fail the asset. A type without dependencies must
// return an address inside the blob's bytes.
typedef void* (*AssetResolveFn)(const AssetResolveContext* ctx);
// Fills `out` (zeroed entries from `scratch`) and returns it. `remote` is non-zero when the system
// fetches over HTTP or the blob came from registered memory: callbacks then do not look at the disk.
typedef AssetDependencyList* (*AssetDependenciesFn)(AssetDependencyList* out, const void* blob, u32 size, u32 remote,
                                                    Allocator* scratch);

// One blob type of the table.
struct AssetTypeEntry {
  u64 type_hash;                     // FNV-1a 32 of the type name, zero-extended
  AssetResolveFn resolve;            // never null
  AssetDependenciesFn dependencies;  // may be null
  u32 compressed;                    // blobs of this type are stored as "<path>.zst"
  u32 needs_layout;                  // its callbacks read the blob's arrays: a blob is loaded only
                                     // when its reflected type is registered (and so validated)
};

// ---------------------------------------------------------------------------------------------
// Table

// Appends the built-in types in their fixed order and marks the compressed ones.
void asset_type_table_init(AssetSystem* system);
// Appends one type (done at creation, before any request). A null resolve means the default.
void asset_type_add(AssetSystem* system, u64 type_hash, AssetResolveFn resolve, AssetDependenciesFn dependencies,
                    u32 compressed);
// The first entry with that hash, or null for a type the table does not know.
const AssetTypeEntry* asset_type_find(const AssetSystem* system, u64 type_hash);
// Whether blobs of the type are stored compressed (false for unknown types and hash 0).
bool asset_type_compressed(const AssetSystem* system, u64 type_hash);
// FNV-1a 32 of a type name (0 for null), zero-extended: the hash the cooked header carries.
u64 asset_type_hash(const char* type_name);

// ---------------------------------------------------------------------------------------------
// Shared callbacks

// Returns the blob unchanged.
void* asset_resolve_default(const AssetResolveContext* ctx);
// With at least one dependency: writes the first handle into the handle of the asset reference that
// follows the header. Returns the blob.
void* asset_resolve_first_ref(const AssetResolveContext* ctx);
// "bc1" ... "rgb9e5" for families 1-9; "unknown" for 0 and every other value.
const char* texture_compression_name(u32 family);
