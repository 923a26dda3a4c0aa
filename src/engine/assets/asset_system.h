// The asset system: the registry of cooked assets. A caller names an asset by path (and usually by
// its blob type); the system hands back a 64-bit handle at once, loads the asset and whatever it
// depends on in the load step of a later frame, then reports it ready through callbacks and the
// queries below. Assets are shared and counted: the same path gives the same handle, and the
// last asset_unload frees the asset, its dependencies and its memory.
#pragma once

#include "engine/assets/asset_types.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_memory.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"
#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_tlsf.h"

struct FileRead;
struct HttpRequest;
struct AssetCatalogBlob;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u64 ASSET_DEFAULT_RESERVE_SIZE = 0x4000000;        // 64 MiB asset heap
static constexpr u64 ASSET_DEFAULT_LANE_RESERVE_SIZE = 0x10000000;  // 256 MiB per lane file heap
static constexpr u64 ASSET_DEFAULT_COMMIT_SIZE = 0x400000;          // 4 MiB committed at creation
static constexpr u32 ASSET_DEFAULT_LANE_READ_CAPACITY = 64;
// The game's asset system.
static constexpr u64 ASSET_GAME_RESERVE_SIZE = 0x40000000;  // 1 GiB
static constexpr u64 ASSET_GAME_COMMIT_SIZE = 0x800000;     // 8 MiB
// Reads in flight over all lanes never exceed this (nor half the open-file limit).
static constexpr u32 ASSET_MAX_READS_IN_FLIGHT = 640;
static constexpr u32 ASSET_MAX_LANES = 254;
// Initial capacities.
static constexpr u32 ASSET_ENTRY_CAPACITY = 1024;
static constexpr u32 ASSET_UNLOADER_CAPACITY = 8;
static constexpr u32 ASSET_SOURCE_EXT_CAPACITY = 32;
static constexpr u32 ASSET_MEMORY_CAPACITY = 16;
static constexpr u32 ASSET_QUEUE_CAPACITY = 256;
static constexpr u32 ASSET_WAITING_CAPACITY = 256;
static constexpr u32 ASSET_INDEX_SLOTS = 4096;
// Mixed into the path index key of raw entries, so a path can be both cooked and raw.
static constexpr u32 ASSET_RAW_KEY_XOR = 0x9e3779b9u;
// The catalog every system with the built-in types requests at creation.
#define ASSET_CATALOG_PATH "catalog.qxa"
#define ASSET_CATALOG_TYPE "AssetCatalogBlob"
// Log channel.
#define ASSET_LOG "assets"

// ---------------------------------------------------------------------------------------------
// Records

// Load states. No live entry has 0; queries answer 0 for a handle that names no live entry.
enum AssetState : u32 {
  ASSET_QUEUED = 1,   // in the load queue
  ASSET_LOADING = 2,  // taken by a lane
  ASSET_WAITING = 3,  // loaded, waiting for its dependencies
  ASSET_READY = 4,
  ASSET_FAILED = 5,
};

// All fields optional; zero means the default.
struct AssetSystemCreateDesc {
  u64 reserve_size;             // address space of the asset heap (64 MiB)
  u64 lane_reserve_size;        // address space of each lane's file heap (256 MiB)
  u64 commit_size;              // committed at creation in every heap (4 MiB)
  u32 lane_read_capacity;       // reads one lane may have in flight (64)
  const char* remote_url;       // base URL for HTTP fetches; null or empty: local files only
  u32 remote_only;              // with remote_url: never read or write a local copy
  u32 skip_builtin_types;       // no built-in type table and no catalog request
  u32 skip_source_extensions;   // no source-extension rules
};

// The argument of a ready callback.
struct AssetReadyInfo {
  u64 handle;
  void* data;
  u64 size;
  void* user;
};
typedef void (*AssetReadyFn)(const AssetReadyInfo* info);
// Called when an entry of the registered type unloads, before its memory is freed.
typedef void (*AssetUnloadFn)(AssetSystem* system, u64 handle, void* user);
// Cooked name of a source file: (path, allocator, extension, extension length) -> new
// NUL-terminated text from the allocator.
typedef char* (*AssetSourceExtFn)(const char* path, Allocator* allocator, const char* ext, u32 ext_len);

// A request.
struct AssetLoadDesc {
  const char* path;
  AssetReadyFn on_ready;  // may be null
  const char* type_name;  // blob type name such as "TextureBlobAsset"; may be null
  void* user;             // handed to on_ready
  i32 priority;           // higher loads first
};

struct AssetReadyCallback {
  AssetReadyFn fn;
  void* user;
  AssetReadyCallback* next;
};

// One requested asset.
struct AssetEntry {
  u32 state;              // AssetState
  char* path;             // the system's copy of the mapped path (NUL-terminated)
  u32 path_len;
  u32 path_hash;          // FNV-1a 32 of path
  void* data;             // what callers see once ready; null before
  void* allocation;       // the buffer holding the loaded bytes
  u32 size;               // its length
  u8 owner;               // 0: asset heap; k + 1: lane k's file heap
  void* memory_data;      // a registered in-memory blob the load uses instead of a file
  u32 memory_size;
  u32 in_memory;
  u64 type_hash;          // requested type, then the header's asset_type_hash
  u32 dependency_count;
  u64* dependencies;      // handles in the order of the type's dependency list
  u32 dependencies_ready;
  AssetReadyCallback* callbacks_head;
  AssetReadyCallback* callbacks_tail;
  u32 raw;                // bytes without a header
  u32 compressed;         // stored as "<path>.zst"
  u32 ref_count;
  i32 priority;
  u32 revision;           // 0; nothing changes it
  u32 publishing;         // a resolve runs on its bytes without the lock
  u32 release_pending;    // its last reference went while publishing; the commit frees it
};

struct AssetUnloader {
  u64 type_hash;
  AssetUnloadFn fn;
  void* user;
};

struct AssetMemoryRegistration {
  u32 path_hash;
  char* path;  // owned copy of the resolved path
  u32 path_len;
  void* data;
  u32 size;
};

struct AssetSourceExt {
  const char* ext;  // with the leading dot
  u32 ext_len;
  AssetSourceExtFn fn;
};

// What identifies a request: the mapped path and how it loads.
struct AssetRequestKey {
  String path;        // mapped path (scratch memory)
  u32 hash;           // FNV-1a 32 of path
  u32 raw;
  u32 compressed;
  u64 type_hash;
  u32 probe_later;    // the mapping added "cooked/" without looking at the disk
};

// A slot of the path index; empty while the generation half of handle is 0.
struct AssetPathSlot {
  u32 key;
  u64 handle;
};

// An element of the load queue (a max-heap by priority, then first in first out).
struct AssetQueueItem {
  i32 priority;
  u32 sequence;
  u64 handle;
};

// One load a lane has taken.
struct AssetRead {
  u64 handle;
  const char* path;   // the entry's
  u32 path_len;
  u32 path_hash;
  void* memory_data;  // owned by the read once taken
  u32 memory_size;
  u32 in_memory;
  u32 raw;
  u32 compressed;
  u32 failed;         // could not be started
  u32 http_started;
  u32 cancel;         // its entry was unloaded; dropped once it has ended
  FileRead* read;
  HttpRequest* http;
};

// What a lane produced for a read that ended; lives in the lane's scratch memory until the commit.
struct AssetLoadResult {
  u64 handle;
  const char* path;
  u8* bytes;
  u32 length;
  void* data;                     // after the resolve callback, for assets without dependencies
  u64 type_hash;
  AssetDependencyList dependency_list;
  AssetRequestKey* keys;          // one per dependency
  u32 dependency_count;
  u64* dependency_handles;
  u32 raw;
  u32 ok;
  u32 has_dependencies;
  u32 copy;                       // bytes are scratch memory: the commit copies them
  u8 owner;                       // 0 or lane + 1
  i32 priority;                   // of the depending entry, for its dependencies
};

// Per-lane state.
struct alignas(64) AssetLane {
  Tlsf* heap;                 // the lane's file heap
  LockedAllocator locked;     // heap + its mutex: any thread may allocate or free
  Allocator allocator;        // over `locked`
  AssetRead* reads;
  u32 count;
  u32 capacity;
  u32 outstanding;            // reads that are started HTTP requests
  AssetLoadResult* results;   // handed to the commit
  u32 result_count;
};

// A source root: "@engine" or "@module:<name>" and its folder.
struct AssetSourceRoot {
  char* name;
  char* directory;
};

struct AssetSourceRoots {
  AssetSourceRoot* items;
  u32 count;
};

struct AssetSystem {
  // Memory: the asset heap behind a locked allocator (any thread may allocate from it).
  Tlsf* heap;
  LockedAllocator heap_locked;
  Allocator allocator;

  HandleArray<AssetEntry> entries;
  AssetPathSlot* index;
  u32 index_mask;

  AssetTypeEntry* types;
  u32 type_count, type_capacity;
  AssetUnloader* unloaders;
  u32 unloader_count, unloader_capacity;
  AssetSourceExt* source_exts;
  u32 source_ext_count, source_ext_capacity;
  AssetMemoryRegistration* memory;
  u32 memory_count, memory_capacity;

  // Load pipeline.
  AssetQueueItem* queue;
  u32 queue_count, queue_capacity;
  u32 sequence;
  u64* waiting;
  u32 waiting_count, waiting_capacity;
  AssetLane* lanes;
  u32 lane_count;
  u32 lane_read_capacity;

  // Catalog and roots.
  u64 catalog_handle;
  volatile u32 catalog_ready;
  const AssetCatalogBlob* catalog;
  u32 catalog_entry_count;
  u32* catalog_keys;
  u32* catalog_indices;
  u32 catalog_mask;
  AssetSourceRoots roots;

  char* remote_url;  // null: local files only
  u32 remote_url_len;
  u32 remote_only;

  Mutex mutex;
  Cond wake;
  u32 waiting_lanes;
  u32 loads_in_progress;  // taken from the queue and not finished on a lane
  u32 reads_outstanding;  // HTTP requests carried between frames
  u32 import_count;       // model imports begun (the importer counts them)
};

// Counters that say whether loads are in flight.
struct AssetPendingCounts {
  u32 queued;
  u32 waiting;
  u32 loads_in_progress;
  u32 reads_outstanding;
};

// ---------------------------------------------------------------------------------------------
// Creation

// A new system (null desc: all defaults). The lane count comes from the calling thread's lane group.
AssetSystem* asset_system_create(const AssetSystemCreateDesc* desc);

// ---------------------------------------------------------------------------------------------
// Requests and queries (any thread)

// The handle of the entry for desc->path, never 0.
u64 asset_load(AssetSystem* system, const AssetLoadDesc* desc);
// The same with an explicit raw flag (the file's bytes are the asset).
u64 asset_load_ex(AssetSystem* system, const AssetLoadDesc* desc, u32 raw);
bool asset_is_ready(AssetSystem* system, u64 handle);
// AssetState, 0 for a stale or null handle.
u32 asset_get_state(AssetSystem* system, u64 handle);
// The entry's path, null for a stale handle.
const char* asset_get_path(AssetSystem* system, u64 handle);
// The data of a ready entry, else null.
void* asset_get_data(AssetSystem* system, u64 handle);
// Always 0 for a live entry (nothing reloads), 0 for a stale one.
u32 asset_get_revision(AssetSystem* system, u64 handle);
// The handle of the ready entry of an already mapped path (cooked, then raw), else 0.
u64 asset_find_ready(AssetSystem* system, const char* path);
// Maps the path and finds the ready entry; logs a warning and returns 0 when there is none.
u64 asset_get_handle_by_path(AssetSystem* system, const char* path);
// The same without the warning; the entry's data or null.
void* asset_get_data_by_path(AssetSystem* system, const char* path);
// Hands an in-memory blob (allocated from system->allocator) to the system for its path.
bool asset_register_memory(AssetSystem* system, const char* path, void* data, u32 size);
// Index of the registration for a resolved path, -1 when none. Caller holds the system's lock.
i32 asset_find_memory_entry(AssetSystem* system, u32 path_hash, const char* path);
// Removes the registration of a resolved path under the lock; hands back its path copy and data
// for the caller to free. False when there is none.
bool asset_unregister_memory(AssetSystem* system, const char* path, char** out_path, void** out_data);
// Appends an unloader; returns its index. Done at start-up (takes no lock).
u32 asset_register_unloader(AssetSystem* system, u64 type_hash, AssetUnloadFn fn, void* user);
// Drops one reference; the last one unloads the entry and its dependencies.
void asset_unload(AssetSystem* system, u64 handle);
// The data of the asset a reference names (asserts when it is not there).
void* asset_blob_get(AssetSystem* system, const BlobAssetRef* ref);
// The allocation and size of the asset a reference names.
void* asset_blob_ref_resolve(AssetSystem* system, const BlobAssetRef* ref, u64* out_size);
// The pending-work counters; all zero when nothing is loading.
AssetPendingCounts asset_pending_counts(AssetSystem* system);
bool asset_loads_in_flight(AssetSystem* system);

// ---------------------------------------------------------------------------------------------
// Helpers

// FNV-1a 32 of counted bytes.
static inline u32 asset_hash_bytes(const void* data, u64 len) {
  u32 h = 0x811c9dc5u;
  const u8* p = (const u8*)data;
  for (u64 i = 0; i < len; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}
