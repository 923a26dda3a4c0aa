// The memory tracker, block lists, lock wrappers and the zstd bridge.
#include "lib/base/base_memory.h"

#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced (custom memory functions)
#include <zstd.h>

#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Memory tracker

static MemTrackEntry g_track_entries[MEM_TRACK_MAX];
// High-water mark of the table. Slots below it may have been emptied, so each loop over the table
// also tests reserved_fn.
static u32 g_track_count;  // entries ever used; never shrinks
static u32 g_track_lock;
// Static because 4096 records take about 224 KiB on a 64-bit target, too much for many stacks, and
// collecting then needs no allocation.
static MemTrackSnapshot g_track_snapshot;

// A spinlock that is not recursive: a thread that takes it twice spins forever.
static inline void track_lock(void) {
  for (;;) {
    // Reset on every pass, because a failed compare-exchange stores the value it found here.
    u32 expected = 0;
    if (__atomic_compare_exchange_n(&g_track_lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    __builtin_ia32_pause();
  }
}

static inline void track_unlock(void) { __atomic_exchange_n(&g_track_lock, 0u, __ATOMIC_RELEASE); }

// Stores the entry by value but its strings by pointer, so they must outlive the registration. A
// null reserved_fn would leave the slot marked empty, and the next caller would get the same
// index.
u32 mem_track_register(const MemTrackEntry* entry) {
  u32 index = MEM_TRACK_INVALID;
  track_lock();
  // Holes are reused before the table grows: with slots 0 to 2 used and slot 1 unregistered, the
  // next entry gets index 1.
  for (u32 i = 0; i < g_track_count; i++) {
    if (!g_track_entries[i].reserved_fn) {
      index = i;
      break;
    }
  }
  if (index == MEM_TRACK_INVALID && g_track_count < MEM_TRACK_MAX) index = g_track_count++;
  if (index != MEM_TRACK_INVALID) g_track_entries[index] = *entry;
  track_unlock();
  return index;
}

void mem_track_unregister(u32 index) {
  track_lock();
  // Zeroing nulls reserved_fn, which frees the slot. MEM_TRACK_INVALID fails the bound, so an
  // owner whose registration failed may still call this.
  if (index < g_track_count) memset(&g_track_entries[index], 0, sizeof(MemTrackEntry));
  track_unlock();
}

void mem_track_update(u32 index, void* object, const char* name) {
  track_lock();
  if (index < g_track_count) {
    g_track_entries[index].object = object;
    g_track_entries[index].name = name;
  }
  track_unlock();
}

// The query callbacks run under the lock, so an unregister waits until they finish; an owner must
// unregister before it frees its object. A callback must not call the tracker itself, or it
// deadlocks.
MemTrackSnapshot* mem_track_collect(void) {
  track_lock();
  u32 n = 0;
  for (u32 i = 0; i < g_track_count; i++) {
    const MemTrackEntry* e = &g_track_entries[i];
    if (!e->reserved_fn) continue;
    MemTrackInfo* info = &g_track_snapshot.items[n++];
    info->file = e->file;
    info->name = e->name;
    info->line = e->line;
    info->kind = e->kind;
    info->reserved = e->reserved_fn(e->object);
    info->committed = e->committed_fn ? e->committed_fn(e->object) : 0;
    info->used = e->used_fn ? e->used_fn(e->object) : 0;
  }
  g_track_snapshot.count = n;
  track_unlock();
  return &g_track_snapshot;
}

// ---------------------------------------------------------------------------------------------
// Block list

void block_list_init(BlockList* list, u32 block_size, Allocator* allocator) {
  // No memory is taken here; the first block_list_alloc creates both the array and a block.
  memset(list, 0, sizeof(*list));
  list->block_size = block_size;
  list->allocator = allocator;
}

// Only the last block is tried. Space left in earlier blocks is not revisited once a new one is
// added.
void* block_list_alloc(BlockList* list, u32 size, u32 align) {
  if (list->count > 0) {
    QX_ASSERT(is_power_of_two(align));
    BlockListBlock* last = &list->blocks[list->count - 1];
    // With used 10, align 8 and size 20 the offset is 16 and used becomes 36. The 64-bit sum
    // cannot wrap.
    u64 offset = align_up_pow2(last->used, align);
    if ((u64)last->capacity >= offset + size) {
      last->used = (u32)(offset + size);
      return last->block + offset;
    }
  }
  // An oversized request gets a block of its own size: 100 bytes against a block_size of 64 gives
  // a capacity of 112.
  u32 capacity = size > list->block_size ? (u32)align_up_pow2(size, 16) : list->block_size;
  Allocator* al = list->allocator;
  if (list->count == list->capacity) {
    u32 new_capacity = list->capacity ? list->capacity * 2 : 4;
    // The array may move, but the blocks it points to do not, so pointers already handed out stay
    // valid.
    list->blocks = (BlockListBlock*)al->realloc(al->ctx, list->blocks, (u64)new_capacity * sizeof(BlockListBlock), 1);
    list->capacity = new_capacity;
  }
  u8* block = (u8*)al->alloc(al->ctx, capacity, 16, 0);
  BlockListBlock* b = &list->blocks[list->count++];
  b->block = block;
  b->used = size;
  b->capacity = capacity;
  return block;
}

// Must keep the same arithmetic as block_list_alloc, or its answer no longer predicts whether a
// new block is added.
bool block_list_fits(const BlockList* list, u32 size, u32 align) {
  if (list->count == 0) return false;
  const BlockListBlock* last = &list->blocks[list->count - 1];
  return (u64)last->capacity >= align_up_pow2(last->used, align) + size;
}

// ---------------------------------------------------------------------------------------------
// Locks

Mutex mutex_create(void) { return os_mutex_create(); }
void mutex_lock(Mutex mutex) { os_mutex_lock(mutex); }
void mutex_unlock(Mutex mutex) { os_mutex_unlock(mutex); }
void mutex_destroy(Mutex mutex) { os_mutex_destroy(mutex); }
Semaphore semaphore_create(i32 initial_count) { return os_semaphore_create(initial_count); }
void semaphore_post(Semaphore semaphore) { os_semaphore_post(semaphore); }
void semaphore_wait(Semaphore semaphore) { os_semaphore_wait(semaphore); }
Cond cond_create(void) { return os_cond_create(); }
void cond_destroy(Cond cond) { os_cond_destroy(cond); }
void cond_broadcast(Cond cond) { os_cond_broadcast(cond); }
bool cond_wait(Cond cond, Mutex mutex, u64 timeout_us) { return os_cond_wait(cond, mutex, timeout_us); }

// ---------------------------------------------------------------------------------------------
// zstd bridge

void* zstd_alloc_cb(void* opaque, size_t size) {
  Allocator* a = (Allocator*)opaque;
  return a->alloc(a->ctx, size, 16, 0);
}

void zstd_free_cb(void* opaque, void* ptr) {
  Allocator* a = (Allocator*)opaque;
  a->free(a->ctx, ptr);
}

bool zstd_decompress_exact(void* out, u32 expected, const void* src, u32 src_size, Allocator* allocator) {
  ZSTD_DCtx* dctx;
  if (allocator) {
    // Only the context's working memory comes from the allocator; the output buffer belongs to the
    // caller. ZSTD_freeDCtx releases through the same callbacks.
    ZSTD_customMem mem = {zstd_alloc_cb, zstd_free_cb, allocator};
    dctx = ZSTD_createDCtx_advanced(mem);
  } else {
    dctx = ZSTD_createDCtx();
  }
  if (!dctx) return false;
  size_t r = ZSTD_decompressDCtx(dctx, out, expected, src, src_size);
  ZSTD_freeDCtx(dctx);
  // The result is either an error code or the number of bytes written, so a frame that decodes
  // short is refused too.
  return !ZSTD_isError(r) && r == expected;
}

u32 zstd_content_size(const void* src, u32 size) {
  unsigned long long n = ZSTD_getFrameContentSize(src, size);
  // A frame that records a length of zero also gives 0, so callers cannot tell it from an absent
  // size.
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR || n >= (1ull << 32)) return 0;
  return (u32)n;
}
