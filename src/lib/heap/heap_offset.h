// Offset allocators: constant-time allocation of ranges (offset, size) of a budget that lives
// elsewhere (a GPU buffer, a descriptor heap). Free ranges are filed in 256 size bins behind a
// two-level bitmap and merge with free neighbours at once. The allocator never touches the budget.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 OA_NUM_TOP_BINS = 32;
static constexpr u32 OA_BINS_PER_LEAF = 8;
static constexpr u32 OA_NUM_LEAF_BINS = OA_NUM_TOP_BINS * OA_BINS_PER_LEAF;
// "None" in node links and bin heads.
static constexpr u32 OA_UNUSED = 0xFFFFFFFFu;
// No allocation (both halves all ones).
static constexpr u64 OA_NO_SPACE = ~0ull;

// One range: its place in its size bin's list and between its physical neighbours.
struct OffsetAllocatorNode {
  u32 data_offset;
  u32 data_size;
  u32 bin_list_prev;
  u32 bin_list_next;
  u32 neighbor_prev;
  u32 neighbor_next;
  u32 used;  // 0 or 1
};
static_assert(sizeof(OffsetAllocatorNode) == 28, "node layout");

struct OffsetAllocator {
  u32 size;                          // the whole budget
  u32 max_allocs;                    // nodes in the node arrays
  u32 free_storage;                  // sum of the free ranges
  u32 used_bins_top;                 // bit t: top bin t has a non-empty leaf bin
  u8 used_bins[OA_NUM_TOP_BINS];     // byte t, bit l: bin 8t + l is not empty
  u32 bin_indices[OA_NUM_LEAF_BINS]; // head node of each bin; OA_UNUSED when empty
  OffsetAllocatorNode* nodes;
  u32* free_nodes;                   // stack of unused node indices
  u32 free_offset;                   // index of the top of that stack; 0 = no node left
};

// Node index in the high 32 bits, offset in the low 32 bits; OA_NO_SPACE = none.
typedef u64 OffsetAllocation;

// ---------------------------------------------------------------------------------------------
// Size bins (a 32-bit size as a small float with 3 mantissa bits)

u32 oa_size_to_bin_round_down(u32 size);
u32 oa_size_to_bin_round_up(u32 size);
u32 oa_bin_to_size(u32 bin);
// bin_to_size(size_to_bin_round_up(size)): the size a request of `size` is served as.
u32 oa_size_bin_round_up(u32 size);

// ---------------------------------------------------------------------------------------------
// Allocator

// The whole budget as one free range; node arrays of max_count + 2 entries from `allocator`.
void oa_init(OffsetAllocator* oa, u32 size, u32 max_count, Allocator* allocator);
// Gives the node arrays back to `allocator` (the one that made or last grew them).
void oa_release(OffsetAllocator* oa, Allocator* allocator);
// A range of `size`; OA_NO_SPACE when no bin holds a large enough range or no node is left.
OffsetAllocation oa_alloc(OffsetAllocator* oa, u32 size);
// Gives a range back; the all-ones value and double frees are fatal assertions.
void oa_free(OffsetAllocator* oa, OffsetAllocation allocation);
// The range's size; 0 for OA_NO_SPACE.
u32 oa_allocation_size(const OffsetAllocator* oa, OffsetAllocation allocation);
static inline u32 oa_allocation_offset(OffsetAllocation allocation) { return (u32)allocation; }
// Makes room for max_count + 2 nodes; false when the arrays cannot grow.
bool oa_grow_nodes(OffsetAllocator* oa, u32 max_count, Allocator* allocator);
// Largest free range (a bin's lower bound) in the high 32 bits, free_storage in the low 32 bits.
u64 oa_largest_free(const OffsetAllocator* oa);
