// Shared memory services: the process-wide memory tracker, block lists, the lock wrappers over
// the OS layer, the zstd bridge and an unaligned store.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct OsMutex;
struct OsSemaphore;
struct OsCond;

// ---------------------------------------------------------------------------------------------
// Records

// Lock handles: the OS layer's objects.
typedef OsMutex* Mutex;
typedef OsSemaphore* Semaphore;
typedef OsCond* Cond;

// Entries in the tracker's table, and the index returned when it is full.
static constexpr u32 MEM_TRACK_MAX = 4096;
static constexpr u32 MEM_TRACK_INVALID = 0xFFFFFFFFu;

typedef u64 (*MemTrackQuery)(void* object);

// One tracked allocator. An entry whose reserved_fn is null is empty.
struct MemTrackEntry {
  const char* file;  // creation file
  const char* name;  // display name or null
  u32 line;
  const char* kind;  // "arena" or "tlsf"
  MemTrackQuery reserved_fn;
  MemTrackQuery committed_fn;
  MemTrackQuery used_fn;
  void* object;
};

struct MemTrackInfo {
  const char* file;
  const char* name;
  u32 line;
  const char* kind;
  u64 reserved;
  u64 committed;
  u64 used;
};

// Process-wide; overwritten by each mem_track_collect.
struct MemTrackSnapshot {
  u32 count;
  MemTrackInfo items[MEM_TRACK_MAX];
};

struct BlockListBlock {
  u8* block;
  u32 used;
  u32 capacity;
};

// A bump allocator over a growing set of blocks taken from an Allocator.
struct BlockList {
  BlockListBlock* blocks;
  u32 count;       // blocks in use
  u32 capacity;    // capacity of the blocks array
  u32 block_size;  // size of a new block
  Allocator* allocator;
};

// ---------------------------------------------------------------------------------------------
// Memory tracker

// Index of the entry, or MEM_TRACK_INVALID when all MEM_TRACK_MAX entries are taken.
u32 mem_track_register(const MemTrackEntry* entry);
// Clears the entry; an index at or above the count is ignored.
void mem_track_unregister(u32 index);
// Replaces the entry's object and name; an index at or above the count is ignored.
void mem_track_update(u32 index, void* object, const char* name);
// Queries every entry and returns the process-wide snapshot.
MemTrackSnapshot* mem_track_collect(void);

// ---------------------------------------------------------------------------------------------
// Block list

void block_list_init(BlockList* list, u32 block_size, Allocator* allocator);
void* block_list_alloc(BlockList* list, u32 size, u32 align);
// Whether the next allocation of that size would fit in the last block (false when empty).
bool block_list_fits(const BlockList* list, u32 size, u32 align);

// ---------------------------------------------------------------------------------------------
// Locks (forward to the OS layer)

Mutex mutex_create(void);
void mutex_lock(Mutex mutex);
void mutex_unlock(Mutex mutex);
void mutex_destroy(Mutex mutex);
Semaphore semaphore_create(i32 initial_count);
void semaphore_post(Semaphore semaphore);
void semaphore_wait(Semaphore semaphore);
Cond cond_create(void);
void cond_destroy(Cond cond);
void cond_broadcast(Cond cond);
// timeout_us 0 waits forever, otherwise whole milliseconds rounded up; false on timeout or null.
bool cond_wait(Cond cond, Mutex mutex, u64 timeout_us);

// ---------------------------------------------------------------------------------------------
// Unaligned store

static inline void mem_store_u32(void* address, u32 value) { __builtin_memcpy(address, &value, 4); }

// ---------------------------------------------------------------------------------------------
// zstd bridge

// Decompresses a whole zstd input into `out`; true only when it decodes to exactly `expected`.
bool zstd_decompress_exact(void* out, u32 expected, const void* src, u32 src_size, Allocator* allocator);
// The content size recorded in the frame header; 0 when absent, invalid or 4 GiB or more.
u32 zstd_content_size(const void* src, u32 size);
// zstd's custom-memory callbacks; `opaque` is the Allocator.
void* zstd_alloc_cb(void* opaque, size_t size);
void zstd_free_cb(void* opaque, void* ptr);
