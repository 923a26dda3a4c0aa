// Generational handle arrays: items packed densely for one-pass iteration, each named by a stable
// slot whose generation makes stale handles harmless. Generic over the item type; every operation
// is inline. Items are plain records (copied bytewise, moved by swap-remove).
#pragma once

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Records

// Marks an empty free list.
static constexpr u32 HANDLE_SLOT_NONE = 0xFFFFFFFFu;
// Capacity of the first growth of an empty array.
static constexpr u32 HANDLE_ARRAY_FIRST_CAPACITY = 8;

// A slot: the dense position of its item while live, the next free slot while released; and its
// generation (odd while live; raised on every hand-out and release).
struct HandleSlot {
  u32 index;
  u32 generation;
};

// Handles are (generation << 32) | slot; every value up to 0xFFFFFFFF is invalid.
typedef u64 Handle;

template <typename T>
struct HandleArray {
  T* items;            // live items at positions 0 .. count - 1
  u32* dense;          // per dense position, the owning slot
  HandleSlot* slots;   // one per slot
  void* base;          // the one allocation holding items, dense and slots
  u32 capacity;        // slots (and item places) allocated
  u32 max_capacity;    // growth limit; 0 = none
  u32 count;           // live items
  u32 next_unused;     // first slot never handed out
  u32 free_head;       // first released slot; HANDLE_SLOT_NONE when none
  Allocator* allocator;  // grows base; null for a fixed array
};

// ---------------------------------------------------------------------------------------------
// Layout

// Bytes of `base` for capacity c: c items and c dense entries rounded up to 8, then c slots.
static inline u64 handle_array_slots_offset(u64 capacity, u64 item_size) { return align_up_pow2(capacity * (item_size + 4), 8); }
static inline u64 handle_array_memory_size(u64 capacity, u64 item_size) {
  return handle_array_slots_offset(capacity, item_size) + capacity * sizeof(HandleSlot);
}

template <typename T>
static inline void handle_array_place(HandleArray<T>* a, void* base, u32 capacity) {
  a->base = base;
  a->items = (T*)base;
  a->dense = (u32*)((u8*)base + (u64)capacity * sizeof(T));
  a->slots = (HandleSlot*)((u8*)base + handle_array_slots_offset(capacity, sizeof(T)));
  a->capacity = capacity;
}

// ---------------------------------------------------------------------------------------------
// Operations

// One zeroed allocation (alignment 16) of `capacity` slots from `allocator`; max_capacity 0 = no
// limit. A fixed pool passes max_capacity = capacity.
template <typename T>
static inline void handle_array_init(HandleArray<T>* a, u32 capacity, u32 max_capacity, Allocator* allocator) {
  memset(a, 0, sizeof(*a));
  a->max_capacity = max_capacity;
  a->free_head = HANDLE_SLOT_NONE;
  a->allocator = allocator;
  void* base = nullptr;
  if (capacity) {
    base = allocator->alloc(allocator->ctx, handle_array_memory_size(capacity, sizeof(T)), 16, 1);
    QX_ASSERTF(base, "HandleArray could not allocate % slots", capacity);
  }
  handle_array_place(a, base, capacity);
}

// A fixed array over caller memory of handle_array_memory_size(capacity, sizeof(T)) bytes
// (16-byte aligned); it never grows.
template <typename T>
static inline void handle_array_init_buffer(HandleArray<T>* a, void* memory, u32 capacity) {
  memset(a, 0, sizeof(*a));
  memset(memory, 0, handle_array_memory_size(capacity, sizeof(T)));
  a->max_capacity = capacity;
  a->free_head = HANDLE_SLOT_NONE;
  handle_array_place(a, memory, capacity);
}

// Doubles the capacity (8 when 0), limited by max_capacity; fatal when that does not grow it.
template <typename T>
static inline void handle_array_grow(HandleArray<T>* a) {
  u32 old = a->capacity;
  u64 want = old ? (u64)old * 2 : HANDLE_ARRAY_FIRST_CAPACITY;
  if (want > 0xFFFFFFFEull) want = 0xFFFFFFFEull;
  if (a->max_capacity && want > a->max_capacity) want = a->max_capacity;
  u32 cap = (u32)want;
  QX_ASSERTF(cap > old, "HandleArray exceeded max_capacity %", a->max_capacity);
  u8* base = (u8*)a->allocator->realloc(a->allocator->ctx, a->base, handle_array_memory_size(cap, sizeof(T)), 1);
  QX_ASSERTF(base, "HandleArray could not grow to % slots", cap);
  // Both regions only move up: slots first (they lie highest), then the dense entries.
  u8* old_dense = base + (u64)old * sizeof(T);
  u8* old_slots = base + handle_array_slots_offset(old, sizeof(T));
  u8* new_dense = base + (u64)cap * sizeof(T);
  u8* new_slots = base + handle_array_slots_offset(cap, sizeof(T));
  memmove(new_slots, old_slots, (u64)old * sizeof(HandleSlot));
  memmove(new_dense, old_dense, (u64)old * sizeof(u32));
  memset(new_slots + (u64)old * sizeof(HandleSlot), 0, (u64)(cap - old) * sizeof(HandleSlot));
  handle_array_place(a, base, cap);
}

// Hands out a live slot whose item the caller fills (its bytes as the place left them) and
// returns its handle; the item's place in `*out`.
template <typename T>
static inline Handle handle_array_alloc_place(HandleArray<T>* a, T** out) {
  if (a->free_head == HANDLE_SLOT_NONE && a->next_unused >= a->capacity && a->allocator) handle_array_grow(a);
  u32 slot;
  if (a->free_head != HANDLE_SLOT_NONE) {
    slot = a->free_head;
    a->free_head = a->slots[slot].index;
  } else {
    QX_ASSERTF(a->next_unused < a->capacity, "handle array full (capacity %)", a->capacity);
    slot = a->next_unused++;
  }
  u32 n = a->count++;
  HandleSlot* s = &a->slots[slot];
  s->generation++;
  s->index = n;
  a->dense[n] = slot;
  *out = &a->items[n];
  return ((u64)s->generation << 32) | slot;
}

// Stores a copy of the item and returns its handle.
template <typename T>
static inline Handle handle_array_alloc(HandleArray<T>* a, const T* item) {
  T* place;
  Handle h = handle_array_alloc_place(a, &place);
  memcpy((void*)place, (const void*)item, sizeof(T));
  return h;
}

// The live slot a handle names, or null. Live generations are odd: an even generation only
// ever belongs to a released slot, whose index word is a free-list link.
template <typename T>
static inline HandleSlot* handle_array_slot(const HandleArray<T>* a, Handle handle) {
  if (handle <= 0xFFFFFFFFull) return nullptr;
  u32 slot = (u32)handle;
  u32 generation = (u32)(handle >> 32);
  if (slot >= a->capacity || !(generation & 1)) return nullptr;
  HandleSlot* s = &a->slots[slot];
  return s->generation == generation ? s : nullptr;
}

// The item of a live handle, or null for stale, foreign and invalid handles.
template <typename T>
static inline T* handle_array_get(const HandleArray<T>* a, Handle handle) {
  HandleSlot* s = handle_array_slot(a, handle);
  return s ? &a->items[s->index] : nullptr;
}

// Releases the slot; the last item moves into the freed place. Invalid handles do nothing.
template <typename T>
static inline void handle_array_free(HandleArray<T>* a, Handle handle) {
  HandleSlot* s = handle_array_slot(a, handle);
  if (!s) return;
  u32 p = s->index;
  u32 last = a->count - 1;
  if (p != last) {
    memcpy((void*)&a->items[p], (const void*)&a->items[last], sizeof(T));
    a->dense[p] = a->dense[last];
    a->slots[a->dense[p]].index = p;
  }
  a->count--;
  s->generation++;
  s->index = a->free_head;
  a->free_head = (u32)handle;
}

// The handle of the item at dense position `n` (< count).
template <typename T>
static inline Handle handle_array_handle_at(const HandleArray<T>* a, u32 n) {
  u32 slot = a->dense[n];
  return ((u64)a->slots[slot].generation << 32) | slot;
}
