// Arenas (linear allocators over reserved address space that commit in steps) and the Allocator
// interface (made from an arena, a TLSF heap, or a locked wrapper around either).
#pragma once

#include "lib/base/base_memory.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Bytes of the arena header area.
static constexpr u64 ARENA_HEADER_SIZE = 96;
// Commit step of an arena created with commit 0.
static constexpr u64 ARENA_DEFAULT_COMMIT = 65536;

// The arena header, at the start of the memory it manages.
// Invariants: position <= committed <= reserved; last_offset <= position.
struct Arena {
  u8* buffer;          // first usable byte
  u64 reserved;        // usable bytes of address space behind buffer
  u64 committed;       // usable bytes that are committed
  u64 last_offset;     // offset of the most recent allocation
  u64 position;        // offset of the first free byte; bytes in use
  u64 commit_step;     // commit granularity (power of two, page multiple); 0 = never grows
  u32 owns_memory;     // 1 when the arena reserved its own range
  const char* file;    // creation file, or null
  const char* name;    // display name, or null
  u32 line;            // creation line
  u32 tracked;         // 1 once entered into the memory tracker
  u32 track_slot;      // memory tracker entry index
};
static_assert(sizeof(Arena) <= ARENA_HEADER_SIZE, "arena header area");

// The allocator interface: eight operation slots and the context handed to each of them.
// alloc, realloc and free are always present; the others may be null in some records.
struct Allocator {
  void* (*alloc)(void* ctx, u64 size, u64 align, i32 zero);
  void* (*realloc)(void* ctx, void* ptr, u64 size, i32 zero);  // null ptr allocates
  void (*reset)(void* ctx);
  void (*destroy)(void* ctx);
  void (*free)(void* ctx, void* ptr);
  u64 (*size_reserved)(void* ctx);
  u64 (*size_used)(void* ctx);
  u64 (*size_remaining)(void* ctx);
  void* ctx;
};

// An Allocator serialised by a mutex. Fill inner and mutex, then call locked_allocator.
struct LockedAllocator {
  Allocator inner;
  Mutex mutex;
};

// ---------------------------------------------------------------------------------------------
// Creation and life

// Usable bytes start at this offset of an arena's own range: 96 rounded up to the page size.
u64 arena_header_size(void);
// Reserves reserve + header bytes and commits the first step; null when the commit fails.
Arena* arena_create(u64 reserve, u64 commit);
// arena_create, recording the creation file and line (every engine arena is made this way).
Arena* arena_create_loc(u64 reserve, u64 commit, const char* file, u32 line);
#define ARENA_CREATE(reserve, commit) arena_create_loc((reserve), (commit), __FILE__, __LINE__)
// An arena inside caller memory (header in its first 96 bytes); null when size <= 96.
Arena* arena_init_buffer(void* buffer, u64 size, const char* file, u32 line);
// Unregisters from the tracker and releases the range when owned. Null-safe.
void arena_destroy(Arena* arena);
// Stores the display name ("module: purpose") and updates the tracker entry when tracked.
static inline void arena_set_name(Arena* arena, const char* name) {
  arena->name = name;
  if (arena->tracked) mem_track_update(arena->track_slot, arena, name);
}

// ---------------------------------------------------------------------------------------------
// Allocation

// The whole allocation path: tracker entry, rule checks, growth, out-of-memory assertion.
void* arena_alloc_slow(Arena* arena, u64 size, u64 align, i32 zero);
// Never null: running out is a fatal assertion naming the arena. The common case (already
// tracked or untracked, fits the committed part) is a pointer bump inlined at the call site.
static inline void* arena_alloc(Arena* a, u64 size, u64 align, i32 zero) {
  uintptr_t base = (uintptr_t)a->buffer;
  u64 offset = (u64)(((base + a->position + align - 1) & ~(uintptr_t)(align - 1)) - base);
  // A null buffer has nothing committed, so it takes the slow path and its assertion.
  if (QX_LIKELY(((a->tracked != 0) | (a->file == nullptr)) && is_power_of_two(align) && offset < a->committed &&
                size <= a->committed - offset)) {
    u64 end = offset + size;
    if (zero) __builtin_memset(a->buffer + a->position, 0, end - a->position);
    a->last_offset = offset;
    a->position = end;
    return a->buffer + offset;
  }
  return arena_alloc_slow(a, size, align, zero);
}
// Grows or shrinks the most recent block in place, otherwise copies; null for a foreign pointer.
void* arena_realloc(Arena* arena, void* ptr, u64 size, i32 zero);
// Rewinds to empty; committed memory stays committed and is not cleared.
void arena_reset(Arena* arena);
// Gives committed pages above the used part back (keeps at least one commit step).
void arena_decommit_unused(Arena* arena);
// Enters the arena into the memory tracker once (only arenas with a creation file).
void arena_track_register(Arena* arena);

// ---------------------------------------------------------------------------------------------
// Queries

static inline u64 arena_size_reserved(const Arena* a) { return a->reserved; }
static inline u64 arena_size_committed(const Arena* a) { return a->committed; }
static inline u64 arena_size_used(const Arena* a) { return a->position; }
// reserved - position, unclamped.
static inline u64 arena_size_remaining(const Arena* a) { return a->reserved - a->position; }
// reserved - position, or 0 when position >= reserved.
static inline u64 arena_available(const Arena* a) { return a->position >= a->reserved ? 0 : a->reserved - a->position; }

// ---------------------------------------------------------------------------------------------
// Allocator records

// Fills `out` with the arena's operations; destroy destroys the arena itself.
Allocator* arena_allocator(Allocator* out, Arena* arena);
// The arena behind an arena allocator record, else null.
Arena* allocator_get_arena(const Allocator* allocator);
// Fills `out` with the locked wrapper's operations over `locked`.
Allocator* locked_allocator(Allocator* out, LockedAllocator* locked);

// Slot bodies of arena allocator records.
void* arena_allocator_alloc(void* ctx, u64 size, u64 align, i32 zero);
void* arena_allocator_realloc(void* ctx, void* ptr, u64 size, i32 zero);
void arena_allocator_reset(void* ctx);
void arena_allocator_destroy(void* ctx);

// Shorthands for the common call: zeroed, 16-byte aligned.
static inline void* allocator_alloc(const Allocator* a, u64 size) { return a->alloc(a->ctx, size, 16, 1); }
static inline void allocator_free(const Allocator* a, void* ptr) { a->free(a->ctx, ptr); }
