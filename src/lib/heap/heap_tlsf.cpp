#include "lib/heap/heap_tlsf.h"

#include <string.h>

#include "os/core/os_core.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Block helpers

static constexpr u64 BLOCK_FREE_BIT = 1;
static constexpr u64 BLOCK_PREV_FREE_BIT = 2;
// Bit 2 of a size word is never part of a size (sizes are multiples of 8); tlsf_check borrows it
// to mark the free blocks it reached through the lists.
static constexpr u64 BLOCK_CHECK_MARK = 4;
static constexpr u64 BLOCK_FLAG_MASK = 7;
// Requests whose size rounded up to 8 reaches this fail.
static constexpr u64 TLSF_SIZE_LIMIT = 1ull << 32;
// A block splits when the rest can hold a minimum block and its size word.
static constexpr u64 TLSF_SPLIT_MIN = TLSF_MIN_BLOCK + TLSF_BLOCK_OVERHEAD;
// The first block's prev_phys field overlaps the last 8 bytes of the control record.
static constexpr u64 TLSF_FIRST_BLOCK_OFFSET = TLSF_CONTROL_SIZE - 8;
// Offset of the user pointer from its block header.
static constexpr u64 TLSF_PTR_OFFSET = 16;

static inline u64 block_size(const TlsfBlock* b) { return b->size & ~BLOCK_FLAG_MASK; }
static inline void block_set_size(TlsfBlock* b, u64 size) { b->size = size | (b->size & BLOCK_FLAG_MASK); }
static inline bool block_is_free(const TlsfBlock* b) { return (b->size & BLOCK_FREE_BIT) != 0; }
static inline bool block_is_prev_free(const TlsfBlock* b) { return (b->size & BLOCK_PREV_FREE_BIT) != 0; }
static inline void block_set_prev_free(TlsfBlock* b) { b->size |= BLOCK_PREV_FREE_BIT; }
static inline void block_set_prev_used(TlsfBlock* b) { b->size &= ~BLOCK_PREV_FREE_BIT; }
static inline TlsfBlock* block_from_ptr(const void* p) { return (TlsfBlock*)((u8*)p - TLSF_PTR_OFFSET); }
static inline void* block_to_ptr(TlsfBlock* b) { return (u8*)b + TLSF_PTR_OFFSET; }
static inline TlsfBlock* block_next(const TlsfBlock* b) { return (TlsfBlock*)((u8*)b + 8 + block_size(b)); }
static inline TlsfBlock* block_first(TlsfControl* c) { return (TlsfBlock*)((u8*)c + TLSF_FIRST_BLOCK_OFFSET); }

static inline TlsfBlock* block_link_next(TlsfBlock* b) {
  TlsfBlock* next = block_next(b);
  next->prev_phys = b;
  return next;
}

static inline void block_mark_free(TlsfBlock* b) {
  TlsfBlock* next = block_link_next(b);
  block_set_prev_free(next);
  b->size |= BLOCK_FREE_BIT;
}

static inline void block_mark_used(TlsfBlock* b) {
  block_set_prev_used(block_next(b));
  b->size &= ~BLOCK_FREE_BIT;
}

static inline u32 highest_bit(u64 x) { return 63u - (u32)__builtin_clzll(x); }

// Request sizes: rounded up to 8, at least 24; 0 for size 0 and for sizes reaching 4 GiB.
static inline u64 adjust_request(u64 size) {
  if (size == 0 || size > TLSF_SIZE_LIMIT - 8) return 0;
  u64 r = align_up_pow2(size, 8);
  return r < TLSF_MIN_BLOCK ? TLSF_MIN_BLOCK : r;
}

// The size rounded up to the lower bound of the next class, so that any block of the class fits.
static inline u64 round_to_class(u64 size) {
  if (size < TLSF_SMALL_LIMIT) return size;
  u64 granule = 1ull << (highest_bit(size) - 5);
  return (size + granule - 1) & ~(granule - 1);
}

// ---------------------------------------------------------------------------------------------
// Size classes

void tlsf_mapping_insert(u64 size, u32* fl, u32* sl) {
  if (size < TLSF_SMALL_LIMIT) {
    *fl = 0;
    *sl = (u32)(size / 8);
    return;
  }
  if (size >= TLSF_SIZE_LIMIT) {
    // Only merged free blocks of heaps reserved beyond 4 GiB get here; the last class holds them
    // (every search that lands there is satisfied by them).
    *fl = TLSF_FL_COUNT - 1;
    *sl = TLSF_SL_COUNT - 1;
    return;
  }
  u32 f = highest_bit(size);
  *fl = f - 7;
  *sl = (u32)(size >> (f - 5)) - 32;
}

bool tlsf_mapping_search(u64 size, u32* fl, u32* sl) {
  u64 rounded = round_to_class(size);
  if (rounded >= TLSF_SIZE_LIMIT) return false;
  tlsf_mapping_insert(rounded, fl, sl);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Free lists

static void tlsf_list_remove(TlsfControl* c, TlsfBlock* b, u32 fl, u32 sl) {
  TlsfBlock* prev = b->prev_free;
  TlsfBlock* next = b->next_free;
  next->prev_free = prev;
  prev->next_free = next;
  if (c->blocks[fl][sl] == b) {
    c->blocks[fl][sl] = next;
    if (next == &c->null_block) {
      c->sl_bitmap[fl] &= ~(1u << sl);
      if (c->sl_bitmap[fl] == 0) c->fl_bitmap &= ~(1u << fl);
    }
  }
}

static void tlsf_block_insert(TlsfControl* c, TlsfBlock* b) {
  u32 fl, sl;
  tlsf_mapping_insert(block_size(b), &fl, &sl);
  TlsfBlock* head = c->blocks[fl][sl];
  b->next_free = head;
  b->prev_free = &c->null_block;
  head->prev_free = b;
  c->blocks[fl][sl] = b;
  c->fl_bitmap |= 1u << fl;
  c->sl_bitmap[fl] |= 1u << sl;
}

static void tlsf_block_remove(TlsfControl* c, TlsfBlock* b) {
  u32 fl, sl;
  tlsf_mapping_insert(block_size(b), &fl, &sl);
  tlsf_list_remove(c, b, fl, sl);
}

// Removes and returns the head of the first non-empty list that fits `size`; null when none.
static TlsfBlock* tlsf_block_find(TlsfControl* c, u64 size) {
  if (size == 0) return nullptr;
  u32 fl, sl;
  if (!tlsf_mapping_search(size, &fl, &sl)) return nullptr;
  u32 sl_map = c->sl_bitmap[fl] & (~0u << sl);
  if (!sl_map) {
    u32 fl_map = c->fl_bitmap & (~0u << (fl + 1));
    if (!fl_map) return nullptr;
    fl = (u32)__builtin_ctz(fl_map);
    sl_map = c->sl_bitmap[fl];
  }
  sl = (u32)__builtin_ctz(sl_map);
  TlsfBlock* b = c->blocks[fl][sl];
  tlsf_list_remove(c, b, fl, sl);
  return b;
}

// Absorbs a free predecessor into `b` (which is free and not in a list); returns the result.
static TlsfBlock* tlsf_block_merge_prev(TlsfControl* c, TlsfBlock* b) {
  if (!block_is_prev_free(b)) return b;
  TlsfBlock* prev = b->prev_phys;
  tlsf_block_remove(c, prev);
  block_set_size(prev, block_size(prev) + block_size(b) + 8);
  block_link_next(prev);
  return prev;
}

// Absorbs a free successor into `b`.
static TlsfBlock* tlsf_block_merge_next(TlsfControl* c, TlsfBlock* b) {
  TlsfBlock* next = block_next(b);
  if (!block_is_free(next)) return b;
  tlsf_block_remove(c, next);
  block_set_size(b, block_size(b) + block_size(next) + 8);
  block_link_next(b);
  return b;
}

// Cuts the tail of `b` beyond `size` off as a free block (merged with a free successor) and files
// it. `b` keeps its flags; the caller marks it used.
static void tlsf_split_tail(TlsfControl* c, TlsfBlock* b, u64 size) {
  TlsfBlock* rest = (TlsfBlock*)((u8*)b + 8 + size);
  u64 rest_size = block_size(b) - size - 8;
  block_set_size(b, size);
  rest->size = rest_size | BLOCK_FREE_BIT;  // its predecessor `b` is about to be used
  block_mark_free(rest);
  rest = tlsf_block_merge_next(c, rest);
  tlsf_block_insert(c, rest);
}

// Takes `size` bytes of a free block that is out of its list; returns the user pointer.
static void* tlsf_block_use(TlsfControl* c, TlsfBlock* b, u64 size) {
  if (block_size(b) >= size + TLSF_SPLIT_MIN) tlsf_split_tail(c, b, size);
  block_mark_used(b);
  return block_to_ptr(b);
}

// ---------------------------------------------------------------------------------------------
// Pool operations

static void* tlsf_pool_alloc(TlsfControl* c, u64 size) {
  u64 req = adjust_request(size);
  TlsfBlock* b = tlsf_block_find(c, req);
  return b ? tlsf_block_use(c, b, req) : nullptr;
}

// Search size of an aligned request: request + align + 32 rounded up to align; 0 when too large.
static u64 tlsf_aligned_search_size(u64 req, u64 align) {
  if (req == 0) return 0;
  u64 s = align_up_pow2(req + align + TLSF_SPLIT_MIN, align);
  if (s >= TLSF_SIZE_LIMIT) return 0;
  return s < TLSF_MIN_BLOCK ? TLSF_MIN_BLOCK : s;
}

static void* tlsf_pool_alloc_aligned(TlsfControl* c, u64 req, u64 align, u64 search) {
  TlsfBlock* b = tlsf_block_find(c, search);
  if (!b) return nullptr;
  u8* ptr = (u8*)block_to_ptr(b);
  u8* aligned = (u8*)align_up_pow2((u64)(uintptr_t)ptr, align);
  u64 gap = (u64)(aligned - ptr);
  if (gap && gap < TLSF_SPLIT_MIN) {
    // The front piece must be able to stand as a free block of its own.
    u64 step = TLSF_SPLIT_MIN - gap;
    if (step < align) step = align;
    aligned = (u8*)align_up_pow2((u64)(uintptr_t)(aligned + step), align);
    gap = (u64)(aligned - ptr);
  }
  if (gap) {
    if (block_size(b) < gap + TLSF_SPLIT_MIN) {
      // Cannot happen with the search size above; give the block back rather than misalign.
      tlsf_block_insert(c, b);
      return nullptr;
    }
    u64 total = block_size(b);
    TlsfBlock* rest = (TlsfBlock*)((u8*)b + gap);
    rest->size = (total - gap) | BLOCK_FREE_BIT | BLOCK_PREV_FREE_BIT;
    block_set_size(b, gap - 8);
    block_link_next(b);   // rest->prev_phys = b
    block_link_next(rest);
    tlsf_block_insert(c, b);
    b = rest;
  }
  return tlsf_block_use(c, b, req);
}

static void tlsf_pool_free(TlsfControl* c, void* ptr) {
  if (!ptr) return;
  TlsfBlock* b = block_from_ptr(ptr);
  block_mark_free(b);
  b = tlsf_block_merge_prev(c, b);
  b = tlsf_block_merge_next(c, b);
  tlsf_block_insert(c, b);
}

static void* tlsf_pool_realloc(TlsfControl* c, void* ptr, u64 size) {
  if (ptr && size == 0) {
    tlsf_pool_free(c, ptr);
    return nullptr;
  }
  if (!ptr) return tlsf_pool_alloc(c, size);
  u64 req = adjust_request(size);
  if (req == 0) return nullptr;
  TlsfBlock* b = block_from_ptr(ptr);
  TlsfBlock* next = block_next(b);
  u64 cur = block_size(b);
  u64 combined = cur + block_size(next) + 8;
  if (req > cur && (!block_is_free(next) || req > combined)) {
    void* p = tlsf_pool_alloc(c, size);
    if (p) {
      memcpy(p, ptr, cur < size ? cur : size);
      tlsf_pool_free(c, ptr);
    }
    return p;
  }
  if (req > cur) {
    tlsf_block_merge_next(c, b);
    block_mark_used(b);
  }
  if (block_size(b) >= req + TLSF_SPLIT_MIN) {
    tlsf_split_tail(c, b, req);
    block_mark_used(b);
  }
  return ptr;
}

// ---------------------------------------------------------------------------------------------
// Heap

static u64 tlsf_header_size(void) {
  u64 align = os_page_size();
  QX_ASSERT(is_power_of_two(align));
  return align_up_pow2(TLSF_HEADER_SIZE, align);
}

static void tlsf_track_register(Tlsf* heap) {
  if (!heap->file || heap->tracked) return;
  MemTrackEntry e = {};
  e.file = heap->file;
  e.name = heap->name;
  e.line = heap->line;
  e.kind = "tlsf";
  e.reserved_fn = tlsf_size_reserved;
  e.committed_fn = tlsf_size_committed;
  e.used_fn = tlsf_size_used;
  e.object = heap;
  heap->track_slot = mem_track_register(&e);
  heap->tracked = 1;
}

Tlsf* tlsf_create(u64 reserve, u64 commit) {
  u64 header = tlsf_header_size();
  QX_ASSERTF(commit > TLSF_MIN_COMMIT && commit <= reserve, "tlsf: commit % must exceed % and not exceed the reserve %",
             commit, TLSF_MIN_COMMIT, reserve);
  u64 total = reserve + header;
  u8* base = (u8*)os_mem_reserve(total);
  if (!base) QX_FATAL("tlsf: failed to reserve memory");
  u64 page = os_page_size();
  u64 initial = align_up_pow2(header + commit, page);
  if (initial > total) initial = total;
  if (!os_mem_commit(base, initial)) {
    os_mem_free(base, total);
    QX_FATAL("tlsf: failed to commit initial memory");
  }

  TlsfControl* c = (TlsfControl*)(base + header);
  c->null_block.next_free = &c->null_block;
  c->null_block.prev_free = &c->null_block;
  c->fl_bitmap = 0;
  for (u32 i = 0; i < TLSF_FL_COUNT; i++) {
    c->sl_bitmap[i] = 0;
    for (u32 j = 0; j < TLSF_SL_COUNT; j++) c->blocks[i][j] = &c->null_block;
  }

  // The first block's prev_phys field is the control record's last word; it is never read
  // because nothing precedes the first block.
  TlsfBlock* first = block_first(c);
  first->size = ((commit - TLSF_MIN_COMMIT) & ~7ull) | BLOCK_FREE_BIT;
  TlsfBlock* sentinel = block_link_next(first);
  sentinel->size = BLOCK_PREV_FREE_BIT;
  tlsf_block_insert(c, first);

  Tlsf* heap = (Tlsf*)base;
  memset(heap, 0, sizeof(*heap));
  heap->control = c;
  heap->reserved = reserve;
  heap->committed = commit;
  heap->grow_step = commit;
  heap->last_block = sentinel;
  return heap;
}

Tlsf* tlsf_create_loc(u64 reserve, u64 commit, const char* file, u32 line) {
  Tlsf* heap = tlsf_create(reserve, commit);
  heap->file = file;
  heap->line = line;
  return heap;
}

void tlsf_destroy(Tlsf* heap) {
  if (!heap) return;
  if (heap->tracked) mem_track_unregister(heap->track_slot);
  os_mem_free(heap, heap->reserved + tlsf_header_size());
}

// Commits one more chunk (a multiple of grow_step) and files it as a free block that can hold a
// request of `request` bytes; false when the reserve cannot.
static bool tlsf_grow(Tlsf* heap, u64 request) {
  if (request == 0) return false;
  u64 need = round_to_class(request);
  if (need == 0 || need >= TLSF_SIZE_LIMIT) return false;
  if (heap->committed >= heap->reserved) return false;
  u64 step = heap->grow_step;
  u64 chunk = ((need + 8 + step - 1) / step) * step;
  u64 avail = heap->reserved - heap->committed;
  if (chunk > avail) chunk = avail;
  if (chunk < need + 8) return false;
  u8* start = (u8*)heap->control + heap->committed;
  if (!os_mem_commit(start, chunk)) return false;

  TlsfControl* c = heap->control;
  TlsfBlock* b = heap->last_block;
  b->size = ((chunk - 8) & ~7ull) | BLOCK_FREE_BIT | (b->size & BLOCK_PREV_FREE_BIT);
  TlsfBlock* sentinel = block_link_next(b);
  sentinel->size = BLOCK_PREV_FREE_BIT;
  heap->committed += chunk;
  heap->last_block = sentinel;
  b = tlsf_block_merge_prev(c, b);
  tlsf_block_insert(c, b);
  return true;
}

// One attempt at an allocation; `searched` receives the size that was looked for.
static void* tlsf_try_alloc(Tlsf* heap, u64 req, u64 align, u64* searched) {
  if (align <= 8) {
    *searched = req;
    return tlsf_pool_alloc(heap->control, req);
  }
  u64 search = tlsf_aligned_search_size(req, align);
  *searched = search;
  if (search == 0) return nullptr;
  return tlsf_pool_alloc_aligned(heap->control, req, align, search);
}

void* tlsf_alloc(Tlsf* heap, u64 size, u64 align, i32 zero) {
  tlsf_track_register(heap);
  if (align > 8) QX_ASSERT(is_power_of_two(align));
  u64 req = adjust_request(size);
  u64 searched = 0;
  void* p = req ? tlsf_try_alloc(heap, req, align, &searched) : nullptr;
  if (!p && tlsf_grow(heap, searched)) p = tlsf_try_alloc(heap, req, align, &searched);
  if (!p) {
    if (heap->fatal_when_full) {
      QX_FATAL("tlsf: out of memory: request %, reserved %, committed %, used %", fmt_bytes(size),
               fmt_bytes(heap->reserved), fmt_bytes(heap->committed), fmt_bytes(heap->used));
    }
    return nullptr;
  }
  heap->used += block_size(block_from_ptr(p));
  if (zero) memset(p, 0, size);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Allocator record

void* tlsf_allocator_alloc(void* ctx, u64 size, u64 align, i32 zero) { return tlsf_alloc((Tlsf*)ctx, size, align, zero); }

void* tlsf_allocator_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  Tlsf* heap = (Tlsf*)ctx;
  tlsf_track_register(heap);
  u64 old = ptr ? block_size(block_from_ptr(ptr)) : 0;
  void* p = tlsf_pool_realloc(heap->control, ptr, size);
  if (!p) {
    if (size == 0) {
      heap->used -= old;
      return nullptr;
    }
    if (!tlsf_grow(heap, adjust_request(size))) return nullptr;
    p = tlsf_pool_realloc(heap->control, ptr, size);
    if (!p) return nullptr;
  }
  heap->used += block_size(block_from_ptr(p));
  heap->used -= old;
  if (zero && size > old) memset((u8*)p + old, 0, size - old);
  return p;
}

void tlsf_allocator_free(void* ctx, void* ptr) {
  if (!ptr) return;
  Tlsf* heap = (Tlsf*)ctx;
  heap->used -= block_size(block_from_ptr(ptr));
  tlsf_pool_free(heap->control, ptr);
}

void tlsf_allocator_destroy(void* ctx) { tlsf_destroy((Tlsf*)ctx); }

Allocator* tlsf_allocator(Allocator* out, Tlsf* heap) {
  out->alloc = tlsf_allocator_alloc;
  out->realloc = tlsf_allocator_realloc;
  out->reset = noop_stub;
  out->destroy = tlsf_allocator_destroy;
  out->free = tlsf_allocator_free;
  out->size_reserved = tlsf_size_reserved;
  out->size_used = tlsf_size_committed;
  out->size_remaining = tlsf_size_remaining;
  out->ctx = heap;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Queries

u64 tlsf_size_reserved(void* ctx) {
  Tlsf* heap = (Tlsf*)ctx;
  return heap->reserved ? heap->reserved : heap->committed;
}

u64 tlsf_size_committed(void* ctx) { return ((Tlsf*)ctx)->committed; }

u64 tlsf_size_used(void* ctx) { return ((Tlsf*)ctx)->used; }

u64 tlsf_size_remaining(void* ctx) {
  Tlsf* heap = (Tlsf*)ctx;
  if (heap->reserved == 0) return ~0ull;
  return heap->reserved > heap->committed ? heap->reserved - heap->committed : 0;
}

u64 tlsf_block_size_of(const void* ptr) { return block_size(block_from_ptr(ptr)); }

u64 tlsf_largest_free(Tlsf* heap) {
  TlsfControl* c = heap->control;
  i64 a = 0;
  if (c->fl_bitmap) {
    u32 fl = 31u - (u32)__builtin_clz(c->fl_bitmap);
    u32 sl = 31u - (u32)__builtin_clz(c->sl_bitmap[fl]);
    i64 lower = fl == 0 ? (i64)sl * 8 : (i64)(32 + sl) << (fl + 2);
    a = lower - (lower / 32 + 256);
    if (a < 0) a = 0;
  }
  i64 b = heap->reserved > heap->committed ? (i64)(heap->reserved - heap->committed) : 0;
  i64 d = b - (b / 16 + 4096);
  if (d < 0) d = 0;
  return (u64)(a > d ? a : d);
}

// ---------------------------------------------------------------------------------------------
// Invariant checker

#define TLSF_CHECK(cond, ...)                   \
  do {                                          \
    if (!(cond)) {                              \
      LOG_ERROR("lib", "tlsf check: " __VA_ARGS__); \
      ok = false;                               \
      goto done;                                \
    }                                           \
  } while (0)

bool tlsf_check(Tlsf* heap) {
  TlsfControl* c = heap->control;
  u8* lo = (u8*)block_first(c);
  u8* hi = (u8*)c + heap->committed;
  bool ok = true;
  u64 list_free = 0, phys_free = 0, used_sum = 0;
  TlsfBlock* b = nullptr;
  TlsfBlock* prev = nullptr;

  // Free lists and bitmaps; every listed block gets the check mark.
  for (u32 fl = 0; fl < TLSF_FL_COUNT; fl++) {
    TLSF_CHECK(((c->fl_bitmap >> fl) & 1) == (c->sl_bitmap[fl] != 0), "fl bitmap bit % disagrees with its sl word", fl);
    for (u32 sl = 0; sl < TLSF_SL_COUNT; sl++) {
      TlsfBlock* e = c->blocks[fl][sl];
      TLSF_CHECK(((c->sl_bitmap[fl] >> sl) & 1) == (e != &c->null_block), "sl bitmap bit (%, %) disagrees with its list", fl, sl);
      TlsfBlock* back = &c->null_block;
      while (e != &c->null_block) {
        TLSF_CHECK((u8*)e >= lo && (u8*)e < hi, "list (%, %) holds a block outside the heap", fl, sl);
        TLSF_CHECK(block_is_free(e), "list (%, %) holds a used block", fl, sl);
        TLSF_CHECK(!(e->size & BLOCK_CHECK_MARK), "block listed twice (list %, %)", fl, sl);
        TLSF_CHECK(e->prev_free == back, "broken prev_free link in list (%, %)", fl, sl);
        u32 efl, esl;
        tlsf_mapping_insert(block_size(e), &efl, &esl);
        TLSF_CHECK(efl == fl && esl == sl, "block of % bytes filed in (%, %), belongs in (%, %)", block_size(e), fl, sl, efl, esl);
        e->size |= BLOCK_CHECK_MARK;
        list_free++;
        back = e;
        e = e->next_free;
      }
    }
  }

  // Physical walk: blocks tile the committed range up to the sentinel.
  b = block_first(c);
  TLSF_CHECK(!block_is_prev_free(b), "first block claims a free predecessor");
  for (;;) {
    TLSF_CHECK((u8*)b >= lo && (u8*)b + 16 <= hi, "block header beyond the committed range");
    u64 size = block_size(b);
    if (b == heap->last_block) {
      TLSF_CHECK(size == 0 && !block_is_free(b), "sentinel is not an empty used block");
      TLSF_CHECK(block_is_prev_free(b) == (prev && block_is_free(prev)), "sentinel's previous-free bit is wrong");
      break;
    }
    TLSF_CHECK(size >= TLSF_MIN_BLOCK && (size & 7) == 0, "block size % is invalid", size);
    if (prev) {
      TLSF_CHECK(block_is_prev_free(b) == block_is_free(prev), "previous-free bit disagrees with the previous block");
      if (block_is_free(prev)) TLSF_CHECK(b->prev_phys == prev, "previous-physical link of a block after a free one is wrong");
      TLSF_CHECK(!(block_is_free(prev) && block_is_free(b)), "two free blocks are adjacent");
    }
    if (block_is_free(b)) {
      TLSF_CHECK(b->size & BLOCK_CHECK_MARK, "free block of % bytes is in no list", size);
      b->size &= ~BLOCK_CHECK_MARK;
      phys_free++;
    } else {
      TLSF_CHECK(!(b->size & BLOCK_CHECK_MARK), "used block carries a list mark");
      used_sum += size;
    }
    prev = b;
    b = block_next(b);
  }
  TLSF_CHECK(phys_free == list_free, "% free blocks in the heap, % in the lists", phys_free, list_free);
  TLSF_CHECK(used_sum == heap->used, "used is % but live blocks hold %", heap->used, used_sum);
  TLSF_CHECK((u8*)heap->last_block + 16 <= hi, "sentinel lies beyond the committed range");
  // With 8-byte multiples for the commit sizes the blocks tile the committed range exactly.
  if (heap->grow_step % 8 == 0 && heap->reserved % 8 == 0)
    TLSF_CHECK(hi - ((u8*)heap->last_block + 16) < 8, "sentinel does not end the committed range");
  TLSF_CHECK(heap->committed <= heap->reserved, "committed % beyond reserved %", heap->committed, heap->reserved);
done:
  if (!ok) {
    // Leave no marks behind on a failed check.
    for (TlsfBlock* w = block_first(c); (u8*)w >= lo && (u8*)w + 16 <= hi && w != heap->last_block; w = block_next(w)) {
      w->size &= ~BLOCK_CHECK_MARK;
      if (block_size(w) < TLSF_MIN_BLOCK) break;
    }
  }
  return ok;
}
