// TLSF heaps: two-level segregated-fit allocation over one reserved range that commits more of
// itself on demand. Constant-time alloc and free, immediate merging of free neighbours. A heap is
// offered to the rest of the program as an Allocator (tlsf_allocator).
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// First-level classes (256 bytes up to 4 GiB, plus level 0 for small sizes) and second-level
// lists per first level.
static constexpr u32 TLSF_FL_COUNT = 25;
static constexpr u32 TLSF_SL_COUNT = 32;
// Sizes below this map to first level 0, in classes of 8 bytes.
static constexpr u64 TLSF_SMALL_LIMIT = 256;
// Smallest block payload, and the block overhead while in use (its size word).
static constexpr u64 TLSF_MIN_BLOCK = 24;
static constexpr u64 TLSF_BLOCK_OVERHEAD = 8;
// Bytes of the control record, and the smallest creation commit (control + first block overhead).
static constexpr u64 TLSF_CONTROL_SIZE = 6536;
static constexpr u64 TLSF_MIN_COMMIT = 6552;
// Bytes of the heap header area (rounded up to the page size at creation).
static constexpr u64 TLSF_HEADER_SIZE = 96;

// The header before each block's memory. prev_phys is only valid while the previous physical block
// is free (it occupies that block's last 8 bytes); next_free and prev_free only while this block is
// free (they occupy its first 16 payload bytes). The user pointer is &next_free.
struct TlsfBlock {
  TlsfBlock* prev_phys;
  u64 size;  // payload bytes (multiple of 8); bit 0 = free, bit 1 = previous physical block free
  TlsfBlock* next_free;
  TlsfBlock* prev_free;
};

// Size-class bitmaps and free-list heads. Empty lists point at null_block.
struct TlsfControl {
  TlsfBlock null_block;
  u32 fl_bitmap;                 // bit i: first level i has a non-empty list
  u32 sl_bitmap[TLSF_FL_COUNT];  // bit j of entry i: list (i, j) is not empty
  TlsfBlock* blocks[TLSF_FL_COUNT][TLSF_SL_COUNT];
};
static_assert(sizeof(TlsfControl) == TLSF_CONTROL_SIZE, "control record size");

// The heap's header record, at the start of its reserved range.
struct Tlsf {
  TlsfControl* control;   // at the start of the usable range
  u64 reserved;           // bytes reserved behind the header
  u64 committed;          // bytes committed, counted from control
  u64 grow_step;          // the creation commit size; growth commits whole multiples of it
  TlsfBlock* last_block;  // the sentinel block at the end of the committed range
  u64 used;               // sum of the sizes of live blocks
  u32 fatal_when_full;    // non-zero: a failed allocation stops the program
  u32 owner_flag;         // for the owner's use
  const char* file;       // creation file for the memory tracker (null: never tracked)
  const char* name;       // display name
  u32 line;
  u32 tracked;
  u32 track_slot;
};
static_assert(sizeof(Tlsf) <= TLSF_HEADER_SIZE, "heap header area");

// ---------------------------------------------------------------------------------------------
// Creation and life

// Reserves reserve + header bytes and commits `commit` (> 6552, <= reserve) of them.
Tlsf* tlsf_create(u64 reserve, u64 commit);
// tlsf_create, recording the creation file and line for the memory tracker.
Tlsf* tlsf_create_loc(u64 reserve, u64 commit, const char* file, u32 line);
#define TLSF_CREATE(reserve, commit) tlsf_create_loc((reserve), (commit), __FILE__, __LINE__)
// Unregisters from the tracker and releases the whole range. Null-safe.
void tlsf_destroy(Tlsf* heap);

// ---------------------------------------------------------------------------------------------
// Allocation

// A block of `size` bytes at `align` (power of two); null when the heap is full (or the fatal
// out-of-memory assertion with fatal_when_full). Size 0 and sizes of 4 GiB and above fail.
void* tlsf_alloc(Tlsf* heap, u64 size, u64 align, i32 zero);
// Fills `out` with the heap's Allocator operations (ctx = heap).
Allocator* tlsf_allocator(Allocator* out, Tlsf* heap);
// Allocator slot bodies.
void* tlsf_allocator_alloc(void* ctx, u64 size, u64 align, i32 zero);
void* tlsf_allocator_realloc(void* ctx, void* ptr, u64 size, i32 zero);
void tlsf_allocator_free(void* ctx, void* ptr);
void tlsf_allocator_destroy(void* ctx);

// ---------------------------------------------------------------------------------------------
// Queries

// reserved, or committed when reserved is 0.
u64 tlsf_size_reserved(void* heap);
u64 tlsf_size_committed(void* heap);
u64 tlsf_size_used(void* heap);
// reserved - committed (0 when negative); all ones when reserved is 0.
u64 tlsf_size_remaining(void* heap);
// The largest request the heap can still be expected to satisfy.
u64 tlsf_largest_free(Tlsf* heap);
// Payload bytes of the block behind a user pointer.
u64 tlsf_block_size_of(const void* ptr);

// Size-class mapping: the (first, second) list a free block of `size` is filed in.
void tlsf_mapping_insert(u64 size, u32* fl, u32* sl);
// The list a search for `size` starts from (size first rounded up to its class boundary);
// false when the rounded size is beyond the largest class.
bool tlsf_mapping_search(u64 size, u32* fl, u32* sl);

// Walks the heap and checks every invariant (physical tiling, flags and links, no two free
// neighbours, free lists and bitmaps, used and committed bytes); logs and returns false on the
// first violation. For tests and debugging; cost grows with the number of blocks.
bool tlsf_check(Tlsf* heap);
