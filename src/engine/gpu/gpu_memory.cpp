// The GPU memory tracker: a list of every device allocation (free entries reused through a stack)
// and the named pools whose element counts say how much of an allocation is in use. Its memory
// comes from one TLSF heap made on first use and kept for the process. Main thread only.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/gpu/gpu_internal.h"
#include "os/core/os_log.h"

// Keeps the books on device memory and reports them on request. Registering an allocation fills an
// entry and adds its size to a running total, and unregistering undoes both. Pools are held apart
// from entries and store only the address of a live counter, so nothing is multiplied out until a
// stats call walks both lists. That call matches a pool to its entries by comparing name pointers,
// not text. All functions share the one static tracker, whose arrays double when full and may
// move.
struct GpuMemoryTracker {
  Tlsf* heap;
  Allocator allocator;
  GpuMemoryStats stats;
  u32 entry_capacity;
  u32* free_stack;
  u32 free_count;
  GpuMemoryPool* pools;
  u32 pool_capacity;
};

static GpuMemoryTracker g_tracker;

static constexpr u32 GPU_TRACKER_ENTRIES_FIRST = 1024;
static constexpr u32 GPU_TRACKER_POOLS_FIRST = 64;
static constexpr u32 GPU_TRACKER_RESIDENT_PAGES_MAX = 4096;

Allocator* gpu_memory_tracker_allocator(void) {
  GpuMemoryTracker* t = &g_tracker;
  if (!t->heap) {
    t->heap = tlsf_create_loc(MB(16), KB(256), __FILE__, __LINE__);
    tlsf_allocator(&t->allocator, t->heap);
  }
  return &t->allocator;
}

// A recycled slot is taken before the array is extended, so an index can come back for a different
// resource after an unregister.
u32 gpu_memory_tracker_register(const void* resource, const char* name, u32 kind, u64 size, void* mapped, u64 mapped_size) {
  GpuMemoryTracker* t = &g_tracker;
  Allocator* a = gpu_memory_tracker_allocator();
  u32 index;
  if (t->free_count) {
    index = t->free_stack[--t->free_count];
  } else {
    if (t->stats.entry_count == t->entry_capacity) {
      u32 cap = t->entry_capacity ? t->entry_capacity * 2 : GPU_TRACKER_ENTRIES_FIRST;
      t->stats.entries = (GpuMemoryTrackerEntry*)a->realloc(a->ctx, t->stats.entries, (u64)cap * sizeof(GpuMemoryTrackerEntry), 1);
      // The free stack grows in step with the entries, so it has a place for every index and the
      // push in unregister needs no capacity check.
      t->free_stack = (u32*)a->realloc(a->ctx, t->free_stack, (u64)cap * sizeof(u32), 1);
      QX_ASSERTF(t->stats.entries && t->free_stack, "gpu memory tracker: heap exhausted at % entries", cap);
      t->entry_capacity = cap;
    }
    index = t->stats.entry_count++;
  }
  GpuMemoryTrackerEntry* e = &t->stats.entries[index];
  memset(e, 0, sizeof(*e));
  // A non-null name is what marks a slot as live in the other loops, so a missing label has to be
  // replaced here.
  e->name = name ? name : "unlabeled";
  e->kind = kind;
  e->size = size;
  e->mapped = mapped;
  e->mapped_size = mapped_size;
  e->resource = resource;
  t->stats.allocated += size;
  return index;
}

void gpu_memory_tracker_unregister(const void* resource) {
  GpuMemoryTracker* t = &g_tracker;
  if (!resource) return;
  for (u32 i = 0; i < t->stats.entry_count; i++) {
    GpuMemoryTrackerEntry* e = &t->stats.entries[i];
    if (!e->name || e->resource != resource) continue;
    t->stats.allocated -= e->size;
    // Clearing the name turns the slot into a hole that the scans skip; entry_count stays as it
    // is.
    memset(e, 0, sizeof(*e));
    t->free_stack[t->free_count++] = i;
    return;
  }
}

void gpu_memory_tracker_add(const char* name, const u32* count, u32 element_size) {
  GpuMemoryTracker* t = &g_tracker;
  Allocator* a = gpu_memory_tracker_allocator();
  if (t->stats.pool_count == t->pool_capacity) {
    u32 cap = t->pool_capacity ? t->pool_capacity * 2 : GPU_TRACKER_POOLS_FIRST;
    t->pools = (GpuMemoryPool*)a->realloc(a->ctx, t->pools, (u64)cap * sizeof(GpuMemoryPool), 1);
    QX_ASSERTF(t->pools != nullptr, "gpu memory tracker: heap exhausted at % pools", cap);
    t->pool_capacity = cap;
  }
  t->pools[t->stats.pool_count++] = GpuMemoryPool{name, count, element_size, 0};
}

// The counter's address is the pool's identity. It must be removed before the counter's memory
// goes away, because each stats call reads through it. The last pool fills the gap, so order is
// not kept.
void gpu_memory_tracker_remove(const u32* count) {
  GpuMemoryTracker* t = &g_tracker;
  for (u32 i = 0; i < t->stats.pool_count; i++) {
    if (t->pools[i].count != count) continue;
    t->pools[i] = t->pools[--t->stats.pool_count];
    return;
  }
}

u64 gpu_memory_tracker_total(void) { return g_tracker.stats.allocated; }

u64 gpu_memory_resident_bytes(const void* address, u64 length) {
  if (!address || length == 0) return 0;
  u64 page = (u64)sysconf(_SC_PAGESIZE);
  u64 first = (u64)address & ~(page - 1);
  // The start rounds down and the end rounds up, since mincore needs an aligned start. With
  // 4096-byte pages, address 0x1100 and length 0x1000 give 0x1000 to 0x3000, which is two pages.
  u64 last = ((u64)address + length + page - 1) & ~(page - 1);
  u64 pages = (last - first) / page;
  // The result vector sits on the stack with one byte per page, so longer ranges yield 0 and are
  // not measured.
  if (pages > GPU_TRACKER_RESIDENT_PAGES_MAX) return 0;
  unsigned char vec[GPU_TRACKER_RESIDENT_PAGES_MAX];
  if (mincore((void*)first, last - first, vec) != 0) return 0;
  u64 resident = 0;
  for (u64 i = 0; i < pages; i++)
    if (vec[i] & 1) resident++;
  return resident * page;
}

// The resident set of the process (/proc/self/statm's second field) in bytes; 0 when unreadable.
static u64 gpu_memory_working_set(void) {
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long total = 0, resident = 0;
  int n = fscanf(f, "%llu %llu", &total, &resident);
  fclose(f);
  if (n != 2) return 0;
  return (u64)resident * (u64)sysconf(_SC_PAGESIZE);
}

GpuMemoryStats gpu_get_memory_stats(void) {
  GpuMemoryTracker* t = &g_tracker;
  t->stats.resident = 0;
  for (u32 i = 0; i < t->stats.entry_count; i++) {
    GpuMemoryTrackerEntry* e = &t->stats.entries[i];
    e->resident = e->name && e->mapped ? gpu_memory_resident_bytes(e->mapped, e->mapped_size) : 0;
    t->stats.resident += e->resident;
  }
  t->stats.used = 0;
  for (u32 p = 0; p < t->stats.pool_count; p++) {
    const GpuMemoryPool* pool = &t->pools[p];
    u64 bytes = (u64)*pool->count * pool->element_size;
    for (u32 i = 0; i < t->stats.entry_count; i++)
      if (t->stats.entries[i].name && t->stats.entries[i].name == pool->name) t->stats.entries[i].used = bytes;
    t->stats.used += bytes;
  }
  t->stats.process_working_set = gpu_memory_working_set();
  // The copy still points at the tracker's own entries array, so read it before another register
  // call can move that array.
  return t->stats;
}
