// Arenas over reserved address space, and the arena and locked Allocator records.
#include "lib/base/base_arena.h"

#include <string.h>

#include "os/core/os_core.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Creation and life

u64 arena_header_size(void) { return align_up_pow2(ARENA_HEADER_SIZE, os_page_size()); }

// Taking x - 1 lets a power of two map to itself: 4096 stays 4096, while 4097 becomes 8192. The
// early return keeps zero away from __builtin_clzll, whose result is undefined there.
static inline u64 round_up_pow2(u64 x) {
  if (x <= 1) return 1;
  return 1ull << (64 - __builtin_clzll(x - 1));
}

// Lays out one range as a page-rounded header followed by the usable bytes, so reserve does not
// include the header. A failed reservation is fatal, while a failed first commit returns null.
Arena* arena_create(u64 reserve, u64 commit) {
  u64 align = os_page_size();
  QX_ASSERT(is_power_of_two(align));
  u64 header = align_up_pow2(ARENA_HEADER_SIZE, align);
  u64 total = reserve + header;
  // A reserve so large that adding the header wraps around cannot be reserved either.
  u8* base = total > reserve ? (u8*)os_mem_reserve(total) : nullptr;
  if (!base) QX_FATAL("arena create failed to reserve % (commit %)", fmt_bytes(total), fmt_bytes(commit));

  // The commit step is a power of two of at least one page (so also a multiple of the page size):
  // growth rounds to it with a mask.
  u64 step = commit ? commit : ARENA_DEFAULT_COMMIT;
  // With 4096-byte pages, a commit of 100000 becomes a step of 131072.
  step = round_up_pow2(qx_max_u64(step, align));
  // The cap matters when the reserve is smaller than a step: 8192 reserved with a 65536 step and
  // 4096-byte pages commits 12288 bytes, header included, leaving committed equal to reserved.
  u64 initial = qx_min_u64(align_up_pow2(header + step, align), total);
  if (!os_mem_commit(base, initial)) {
    LOG_ERROR("lib", "arena create failed to commit initial memory. commit size % reserve size %", step, reserve);
    os_mem_free(base, total);
    return nullptr;
  }
  Arena* a = (Arena*)base;
  memset(a, 0, sizeof(*a));
  a->buffer = base + header;
  a->reserved = reserve;
  a->committed = initial - header;
  a->commit_step = step;
  a->owns_memory = 1;
  return a;
}

// Setting file is what makes the arena eligible for tracking: the inline arena_alloc then takes
// the slow path until the arena is registered.
Arena* arena_create_loc(u64 reserve, u64 commit, const char* file, u32 line) {
  Arena* a = arena_create(reserve, commit);
  if (a) {
    a->file = file;
    a->line = line;
  }
  return a;
}

Arena* arena_init_buffer(void* buffer, u64 size, const char* file, u32 line) {
  // Also keeps the subtraction below from wrapping. A 4096-byte buffer yields 4000 usable bytes.
  if (size <= ARENA_HEADER_SIZE) return nullptr;
  Arena* a = (Arena*)buffer;
  memset(a, 0, sizeof(*a));
  a->buffer = (u8*)buffer + ARENA_HEADER_SIZE;
  a->reserved = size - ARENA_HEADER_SIZE;
  // The caller's memory counts as committed throughout. commit_step and owns_memory stay 0 from
  // the memset, so the arena never grows and arena_destroy does not free the buffer.
  a->committed = a->reserved;
  a->file = file;
  a->line = line;
  return a;
}

void arena_destroy(Arena* a) {
  if (!a) return;
  // Must come before the free, because the tracker entry refers to this header and its query
  // functions read it.
  if (a->tracked) mem_track_unregister(a->track_slot);
  // The distance from header to buffer is the header size, so the sum restores the total that
  // arena_create reserved.
  if (a->owns_memory) os_mem_free(a, a->reserved + (u64)(a->buffer - (u8*)a));
}

static u64 arena_query_reserved(void* object) { return ((Arena*)object)->reserved; }
static u64 arena_query_committed(void* object) { return ((Arena*)object)->committed; }
static u64 arena_query_used(void* object) { return ((Arena*)object)->position; }

void arena_track_register(Arena* a) {
  if (!a->file || a->tracked) return;
  MemTrackEntry entry;
  entry.file = a->file;
  entry.name = a->name;
  entry.line = a->line;
  entry.kind = "arena";
  entry.reserved_fn = arena_query_reserved;
  entry.committed_fn = arena_query_committed;
  entry.used_fn = arena_query_used;
  entry.object = a;
  a->track_slot = mem_track_register(&entry);
  a->tracked = 1;
}

// ---------------------------------------------------------------------------------------------
// Allocation

// Commits from the committed end up to `end` rounded to the commit step (at most the reserve).
static bool arena_grow(Arena* a, u64 end) {
  QX_ASSERT(is_power_of_two(a->commit_step));
  // Callers come here only when end lies past committed and within reserved, so target covers end
  // and the commit size is above zero. With a 65536 step, an end of 70000 gives 131072, or
  // reserved if that is smaller.
  u64 target = qx_min_u64(align_up_pow2(end, a->commit_step), a->reserved);
  if (!os_mem_commit(a->buffer + a->committed, target - a->committed)) return false;
  // Moves only after the commit succeeded, so a failure leaves the arena as it was.
  a->committed = target;
  return true;
}

// Reached when the reserve is too small and also when a commit fails. The remaining figure ignores
// alignment padding, so it can exceed the request.
[[noreturn]] static void arena_out_of_memory(Arena* a, u64 size) {
  QX_FATAL("arena '%' (created at %:%) out of memory. request %, remaining %, reserved %", a->name ? a->name : "?",
           a->file ? a->file : "?", a->line, fmt_bytes(size), fmt_bytes(a->reserved - a->position),
           fmt_bytes(a->reserved));
  __builtin_unreachable();
}

void* arena_alloc_slow(Arena* a, u64 size, u64 align, i32 zero) {
  if (QX_UNLIKELY(!a->tracked && a->file)) arena_track_register(a);
  QX_ASSERT(a->buffer);
  QX_ASSERT(a->reserved);
  QX_ASSERT(is_power_of_two(align));
  uintptr_t base = (uintptr_t)a->buffer;
  // Aligns the address, not the offset, since a buffer in caller memory can start anywhere. With
  // buffer at 0x1008, position 20 and align 16, the block starts at 0x1020, which is offset 24.
  u64 offset = (u64)(((base + a->position + align - 1) & ~(uintptr_t)(align - 1)) - base);
  // Compared as "size fits behind offset" so that a huge request cannot wrap the end around.
  if (QX_LIKELY(offset <= a->committed && size <= a->committed - offset)) {
    u64 end = offset + size;
    if (zero) memset(a->buffer + a->position, 0, end - a->position);
    a->last_offset = offset;
    a->position = end;
    return a->buffer + offset;
  }
  if (offset <= a->reserved && size <= a->reserved - offset && a->commit_step != 0) {
    u64 end = offset + size;
    if (arena_grow(a, end)) {
      a->last_offset = offset;
      a->position = end;
      // Clears the whole block, not just the new pages: after arena_reset, bytes below the old
      // committed end can still hold earlier data.
      if (zero) memset(a->buffer + offset, 0, size);
      return a->buffer + offset;
    }
  }
  arena_out_of_memory(a, size);
}

void* arena_realloc(Arena* a, void* ptr, u64 size, i32 zero) {
  if (!ptr) return arena_alloc(a, size, 16, zero);
  u64 offset = (u64)((uintptr_t)ptr - (uintptr_t)a->buffer);
  // A pointer below buffer wraps to a huge offset, so this one test rejects both sides. Blocks
  // from before a reset also fail it until position passes them again.
  if (offset >= a->position) return nullptr;
  u64 old_position = a->position;
  if (offset == a->last_offset) {
    if (size <= a->committed - offset) {
      u64 end = offset + size;
      // Clears only the bytes gained. Shrinking moves position back and frees the tail for the
      // next allocation.
      if (zero && end > a->position) memset(a->buffer + a->position, 0, end - a->position);
      a->position = end;
      return ptr;
    }
    // A last block too big for the reserve falls through to the copy, where arena_alloc ends
    // fatally because even less space lies behind position.
    if (size <= a->reserved - offset && a->commit_step != 0 && arena_grow(a, offset + size)) {
      u64 end = offset + size;
      if (zero) memset(a->buffer + old_position, 0, end - old_position);
      a->position = end;
      return ptr;
    }
  }
  // Copy to a new block. The old size is not recorded, so the copy runs to the used end.
  void* q = arena_alloc(a, size, 16, zero);
  // old_position was read before the allocation, so the copy ends at or before the new block's
  // start and the two ranges cannot overlap. The old block's space stays in use until a reset.
  memcpy(q, ptr, qx_min_u64(size, old_position - offset));
  return q;
}

void arena_reset(Arena* a) {
  // Registers here too, so an arena that is reset before its first allocation still shows up in
  // the tracker.
  arena_track_register(a);
  a->position = 0;
  a->last_offset = 0;
}

void arena_decommit_unused(Arena* a) {
  if (!a->buffer || a->commit_step == 0) return;
  // With position 70000, step 65536 and 262144 committed, this keeps 131072 bytes and gives back
  // the rest. Later allocations past that point commit again through arena_grow.
  u64 keep = qx_min_u64(align_up_pow2(qx_max_u64(a->position, a->commit_step), a->commit_step), a->reserved);
  if (keep < a->committed) {
    os_mem_decommit(a->buffer + keep, a->committed - keep);
    a->committed = keep;
  }
}

// ---------------------------------------------------------------------------------------------
// Allocator records

void* arena_allocator_alloc(void* ctx, u64 size, u64 align, i32 zero) { return arena_alloc((Arena*)ctx, size, align, zero); }
void* arena_allocator_realloc(void* ctx, void* ptr, u64 size, i32 zero) { return arena_realloc((Arena*)ctx, ptr, size, zero); }
void arena_allocator_reset(void* ctx) { arena_reset((Arena*)ctx); }
void arena_allocator_destroy(void* ctx) { arena_destroy((Arena*)ctx); }
static u64 arena_allocator_size_reserved(void* ctx) { return ((Arena*)ctx)->reserved; }
static u64 arena_allocator_size_used(void* ctx) { return ((Arena*)ctx)->position; }
static u64 arena_allocator_size_remaining(void* ctx) { return arena_size_remaining((Arena*)ctx); }

Allocator* arena_allocator(Allocator* out, Arena* arena) {
  out->alloc = arena_allocator_alloc;
  out->realloc = arena_allocator_realloc;
  out->reset = arena_allocator_reset;
  out->destroy = arena_allocator_destroy;
  // Freeing a single block does nothing; space comes back through reset or by shrinking the last
  // block.
  out->free = noop_stub;
  out->size_reserved = arena_allocator_size_reserved;
  out->size_used = arena_allocator_size_used;
  out->size_remaining = arena_allocator_size_remaining;
  out->ctx = arena;
  return out;
}

Arena* allocator_get_arena(const Allocator* allocator) {
  // The alloc slot serves as the type tag, so a locked wrapper around an arena yields null.
  if (allocator && allocator->alloc == arena_allocator_alloc) return (Arena*)allocator->ctx;
  return nullptr;
}

static void* locked_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  mutex_lock(l->mutex);
  void* p = l->inner.alloc(l->inner.ctx, size, align, zero);
  mutex_unlock(l->mutex);
  return p;
}

static void* locked_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  mutex_lock(l->mutex);
  void* p = l->inner.realloc(l->inner.ctx, ptr, size, zero);
  mutex_unlock(l->mutex);
  return p;
}

static void locked_reset(void* ctx) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  mutex_lock(l->mutex);
  if (l->inner.reset) l->inner.reset(l->inner.ctx);
  mutex_unlock(l->mutex);
}

// Runs without the mutex and leaves the mutex itself alone, so other threads must have stopped
// using the allocator first.
static void locked_destroy(void* ctx) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  if (l->inner.destroy) l->inner.destroy(l->inner.ctx);
}

static void locked_free(void* ctx, void* ptr) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  mutex_lock(l->mutex);
  l->inner.free(l->inner.ctx, ptr);
  mutex_unlock(l->mutex);
}

static u64 locked_size_reserved(void* ctx) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  return l->inner.size_reserved ? l->inner.size_reserved(l->inner.ctx) : 0;
}

static u64 locked_size_used(void* ctx) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  return l->inner.size_used ? l->inner.size_used(l->inner.ctx) : 0;
}

// The answer is a snapshot: another thread may allocate once the mutex is released, so it does not
// promise that the next request fits.
static u64 locked_size_remaining(void* ctx) {
  LockedAllocator* l = (LockedAllocator*)ctx;
  mutex_lock(l->mutex);
  u64 n = l->inner.size_remaining ? l->inner.size_remaining(l->inner.ctx) : 0;
  mutex_unlock(l->mutex);
  return n;
}

// Stores only a pointer to locked, which must outlive every use of out. All slots are filled even
// where the inner record has null ones; the wrappers then do nothing or return 0.
Allocator* locked_allocator(Allocator* out, LockedAllocator* locked) {
  out->alloc = locked_alloc;
  out->realloc = locked_realloc;
  out->reset = locked_reset;
  out->destroy = locked_destroy;
  out->free = locked_free;
  out->size_reserved = locked_size_reserved;
  out->size_used = locked_size_used;
  out->size_remaining = locked_size_remaining;
  out->ctx = locked;
  return out;
}
