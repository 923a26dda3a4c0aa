/*
 * Hands out and takes back ranges of a 32-bit budget, keeping all bookkeeping in side arrays of
 * nodes. Every range, used or free, is a node linked to its physical neighbours; free ones also
 * sit in a size bin's list, with a two-level bitmap marking the non-empty bins. Allocation rounds
 * the request up to a bin, takes the head of the first non-empty bin from there and files the
 * remainder again. Freeing joins the range with free neighbours before filing it. Nodes come from
 * an index stack that the filing and unfiling helpers pop and push, so oa_init must run first.
 */
#include "lib/heap/heap_offset.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

static constexpr u32 OA_MANTISSA_BITS = 3;
static constexpr u32 OA_MANTISSA_VALUE = 1u << OA_MANTISSA_BITS;
static constexpr u32 OA_MANTISSA_MASK = OA_MANTISSA_VALUE - 1;

// ---------------------------------------------------------------------------------------------
// Size bins

u32 oa_size_to_bin_round_down(u32 size) {
  // Sizes below 8 are their own bin. Above that the top set bit gives the exponent and the next
  // three bits the mantissa: 100 has h = 6, exp = 4 and mantissa = 4, so bin 36, whose lower bound
  // is 96.
  if (size < OA_MANTISSA_VALUE) return size;
  u32 h = 31u - (u32)__builtin_clz(size);
  u32 exp = h - OA_MANTISSA_BITS + 1;
  u32 mantissa = (size >> (h - OA_MANTISSA_BITS)) & OA_MANTISSA_MASK;
  return (exp << OA_MANTISSA_BITS) + mantissa;
}

// Gives the first bin whose ranges all hold `size`: 100 has bits set below its mantissa, so it
// moves from bin 36 to 37, which starts at 104. The largest result is 240, within the 256 bins.
u32 oa_size_to_bin_round_up(u32 size) {
  if (size < OA_MANTISSA_VALUE) return size;
  u32 h = 31u - (u32)__builtin_clz(size);
  u32 low_bits = h - OA_MANTISSA_BITS;
  u32 exp = low_bits + 1;
  u32 mantissa = (size >> low_bits) & OA_MANTISSA_MASK;
  u32 bin = (exp << OA_MANTISSA_BITS) + mantissa;
  // Any bit below the mantissa rounds up; a mantissa of 7 carries into the next exponent.
  if (size & ((1u << low_bits) - 1)) bin++;
  return bin;
}

u32 oa_bin_to_size(u32 bin) {
  u32 exp = bin >> OA_MANTISSA_BITS;
  u32 mantissa = bin & OA_MANTISSA_MASK;
  // Bins 0 to 7 hold exact sizes; the others get back the leading bit that the mantissa leaves
  // out.
  if (exp == 0) return mantissa;
  return (mantissa | OA_MANTISSA_VALUE) << (exp - 1);
}

u32 oa_size_bin_round_up(u32 size) {
  if (size < OA_MANTISSA_VALUE) return size;
  return oa_bin_to_size(oa_size_to_bin_round_up(size));
}

// ---------------------------------------------------------------------------------------------
// Nodes

static void oa_clear_node(OffsetAllocatorNode* n) {
  n->data_offset = 0;
  n->data_size = 0;
  n->bin_list_prev = OA_UNUSED;
  n->bin_list_next = OA_UNUSED;
  n->neighbor_prev = OA_UNUSED;
  n->neighbor_next = OA_UNUSED;
  n->used = 0;
}

static void oa_clear_bin_bits(OffsetAllocator* oa, u32 bin) {
  u32 top = bin >> 3, leaf = bin & 7;
  oa->used_bins[top] &= (u8)~(1u << leaf);
  // The top bit falls only with the last leaf bit, so a set top bit guarantees oa_alloc a non-zero
  // byte to scan.
  if (oa->used_bins[top] == 0) oa->used_bins_top &= ~(1u << top);
}

// Files a free range in its round-down bin on a node popped from the stack; returns the node.
static u32 oa_insert_node(OffsetAllocator* oa, u32 size, u32 offset) {
  u32 bin = oa_size_to_bin_round_down(size);
  u32 top = bin >> 3, leaf = bin & 7;
  if (oa->bin_indices[bin] == OA_UNUSED) {
    oa->used_bins[top] |= (u8)(1u << leaf);
    oa->used_bins_top |= 1u << top;
  }
  u32 head = oa->bin_indices[bin];
  // Callers must ensure free_offset is above 0: oa_alloc tests it, and oa_free pushes a node just
  // before.
  u32 index = oa->free_nodes[oa->free_offset--];
  OffsetAllocatorNode* n = &oa->nodes[index];
  n->data_offset = offset;
  n->data_size = size;
  n->bin_list_prev = OA_UNUSED;
  n->bin_list_next = head;
  n->neighbor_prev = OA_UNUSED;
  n->neighbor_next = OA_UNUSED;
  n->used = 0;
  if (head != OA_UNUSED) oa->nodes[head].bin_list_prev = index;
  oa->bin_indices[bin] = index;
  oa->free_storage += size;
  return index;
}

// Unfiles a free range and pushes its node back on the stack.
static void oa_remove_node(OffsetAllocator* oa, u32 index) {
  OffsetAllocatorNode* n = &oa->nodes[index];
  if (n->bin_list_prev != OA_UNUSED) {
    oa->nodes[n->bin_list_prev].bin_list_next = n->bin_list_next;
    if (n->bin_list_next != OA_UNUSED) oa->nodes[n->bin_list_next].bin_list_prev = n->bin_list_prev;
  } else {
    // Only a list head needs its bin, recomputed from data_size, which must therefore be unchanged
    // since filing.
    u32 bin = oa_size_to_bin_round_down(n->data_size);
    oa->bin_indices[bin] = n->bin_list_next;
    if (n->bin_list_next != OA_UNUSED) oa->nodes[n->bin_list_next].bin_list_prev = OA_UNUSED;
    if (oa->bin_indices[bin] == OA_UNUSED) oa_clear_bin_bits(oa, bin);
  }
  oa->free_nodes[++oa->free_offset] = index;
  oa->free_storage -= n->data_size;
}

// ---------------------------------------------------------------------------------------------
// Allocator

void oa_init(OffsetAllocator* oa, u32 size, u32 max_count, Allocator* allocator) {
  oa->size = size;
  // One extra node holds the initial free range; the other stays in stack entry 0, because a
  // free_offset of 0 counts as empty. That leaves max_count allocations that split a range.
  oa->max_allocs = max_count + 2;
  oa->free_storage = 0;
  oa->used_bins_top = 0;
  memset(oa->used_bins, 0, sizeof(oa->used_bins));
  for (u32 i = 0; i < OA_NUM_LEAF_BINS; i++) oa->bin_indices[i] = OA_UNUSED;
  oa->nodes = (OffsetAllocatorNode*)allocator->alloc(allocator->ctx, (u64)oa->max_allocs * sizeof(OffsetAllocatorNode), 16, 1);
  oa->free_nodes = (u32*)allocator->alloc(allocator->ctx, (u64)oa->max_allocs * sizeof(u32), 16, 1);
  QX_ASSERTF(oa->nodes && oa->free_nodes, "oa_init: no memory for % nodes", oa->max_allocs);
  for (u32 i = 0; i < oa->max_allocs; i++) {
    oa_clear_node(&oa->nodes[i]);
    // Filled in reverse so that node 0 is popped first.
    oa->free_nodes[i] = oa->max_allocs - 1 - i;
  }
  oa->free_offset = oa->max_allocs - 1;
  oa_insert_node(oa, size, 0);
}

void oa_release(OffsetAllocator* oa, Allocator* allocator) {
  if (allocator->free) {
    allocator->free(allocator->ctx, oa->nodes);
    allocator->free(allocator->ctx, oa->free_nodes);
  }
  oa->nodes = nullptr;
  oa->free_nodes = nullptr;
  // With both counts at 0, oa_alloc reports no space and oa_free asserts before either touches the
  // null arrays.
  oa->free_offset = 0;
  oa->max_allocs = 0;
}

OffsetAllocation oa_alloc(OffsetAllocator* oa, u32 size) {
  if (oa->free_offset == 0) return OA_NO_SPACE;

  // Rounding up means any range in the chosen bin fits without walking its list. The price is that
  // a free range of 100, filed in bin 36, is not considered for a request of 100, which starts at
  // bin 37.
  u32 min_bin = oa_size_to_bin_round_up(size);
  u32 top = min_bin >> 3;
  u32 leaf = min_bin & 7;
  u32 bin = OA_UNUSED;
  if (oa->used_bins_top & (1u << top)) {
    u32 leaf_mask = oa->used_bins[top] & (0xFFu << leaf);
    if (leaf_mask) bin = (top << 3) | (u32)__builtin_ctz(leaf_mask);
  }
  if (bin == OA_UNUSED) {
    // Any leaf under a higher top bin is large enough. The guard avoids a shift by 32, which is
    // undefined.
    u32 top_mask = top + 1 < OA_NUM_TOP_BINS ? oa->used_bins_top & (~0u << (top + 1)) : 0;
    if (!top_mask) return OA_NO_SPACE;
    top = (u32)__builtin_ctz(top_mask);
    bin = (top << 3) | (u32)__builtin_ctz(oa->used_bins[top]);
  }

  u32 index = oa->bin_indices[bin];
  OffsetAllocatorNode* n = &oa->nodes[index];
  u32 total = n->data_size;
  // The old size is saved in `total` first. The node stays with the allocation, so it is unlinked
  // here instead of through oa_remove_node, which would push it back on the stack.
  n->data_size = size;
  n->used = 1;
  oa->bin_indices[bin] = n->bin_list_next;
  if (n->bin_list_next != OA_UNUSED) oa->nodes[n->bin_list_next].bin_list_prev = OA_UNUSED;
  n->bin_list_next = OA_UNUSED;
  oa->free_storage -= total;
  if (oa->bin_indices[bin] == OA_UNUSED) oa_clear_bin_bits(oa, bin);

  // An exact fit takes no new node. Otherwise the remainder goes directly behind: 100 from a fresh
  // budget of 1000 leaves node 0 at offset 0 and node 1 at offset 100 with size 900.
  if (total > size) {
    u32 rest = oa_insert_node(oa, total - size, n->data_offset + size);
    n = &oa->nodes[index];
    if (n->neighbor_next != OA_UNUSED) oa->nodes[n->neighbor_next].neighbor_prev = rest;
    oa->nodes[rest].neighbor_prev = index;
    oa->nodes[rest].neighbor_next = n->neighbor_next;
    n->neighbor_next = rest;
  }
  // Node 0 at offset 0 encodes as 0, so zero is a valid allocation; only OA_NO_SPACE means none.
  return ((u64)index << 32) | n->data_offset;
}

void oa_free(OffsetAllocator* oa, OffsetAllocation allocation) {
  u32 index = (u32)(allocation >> 32);
  QX_ASSERTF(allocation != OA_NO_SPACE && index < oa->max_allocs, "oa_free: invalid allocation");
  OffsetAllocatorNode* n = &oa->nodes[index];
  QX_ASSERTF(n->used, "oa_free: double free");

  u32 offset = n->data_offset;
  u32 size = n->data_size;
  // Because every free merges at once, one step to each side is enough. oa_remove_node leaves the
  // node's neighbour links intact, so they can still be read after it.
  if (n->neighbor_prev != OA_UNUSED && !oa->nodes[n->neighbor_prev].used) {
    OffsetAllocatorNode* prev = &oa->nodes[n->neighbor_prev];
    offset = prev->data_offset;
    size += prev->data_size;
    oa_remove_node(oa, n->neighbor_prev);
    n->neighbor_prev = prev->neighbor_prev;
  }
  if (n->neighbor_next != OA_UNUSED && !oa->nodes[n->neighbor_next].used) {
    OffsetAllocatorNode* next = &oa->nodes[n->neighbor_next];
    size += next->data_size;
    oa_remove_node(oa, n->neighbor_next);
    n->neighbor_next = next->neighbor_next;
  }
  // Saved before filing, since oa_insert_node pops the node just pushed, this same one, and resets
  // its links.
  u32 neighbor_prev = n->neighbor_prev;
  u32 neighbor_next = n->neighbor_next;
  n->used = 0;
  oa->free_nodes[++oa->free_offset] = index;

  u32 merged = oa_insert_node(oa, size, offset);
  if (neighbor_next != OA_UNUSED) {
    oa->nodes[merged].neighbor_next = neighbor_next;
    oa->nodes[neighbor_next].neighbor_prev = merged;
  }
  if (neighbor_prev != OA_UNUSED) {
    oa->nodes[merged].neighbor_prev = neighbor_prev;
    oa->nodes[neighbor_prev].neighbor_next = merged;
  }
}

u32 oa_allocation_size(const OffsetAllocator* oa, OffsetAllocation allocation) {
  u32 index = (u32)(allocation >> 32);
  if (index == OA_UNUSED) return 0;
  // This is the exact size requested, not its bin's size: 100 stays 100.
  return oa->nodes[index].data_size;
}

bool oa_grow_nodes(OffsetAllocator* oa, u32 max_count, Allocator* allocator) {
  u32 want = max_count + 2;
  if (oa->max_allocs >= want) return true;
  OffsetAllocatorNode* nodes =
      (OffsetAllocatorNode*)allocator->realloc(allocator->ctx, oa->nodes, (u64)want * sizeof(OffsetAllocatorNode), 0);
  if (!nodes) return false;
  // Stored before the second realloc, so a failure there leaves a valid pointer with the old
  // max_allocs. Allocations carry node indices and survive the move.
  oa->nodes = nodes;
  u32* free_nodes = (u32*)allocator->realloc(allocator->ctx, oa->free_nodes, (u64)want * sizeof(u32), 0);
  if (!free_nodes) return false;
  oa->free_nodes = free_nodes;
  for (u32 i = oa->max_allocs; i < want; i++) oa_clear_node(&oa->nodes[i]);
  // Pushed from high to low, so the lowest new index is popped first: growing from 4 to 6 nodes
  // pushes 5, then 4.
  for (u32 i = want; i-- > oa->max_allocs;) oa->free_nodes[++oa->free_offset] = i;
  oa->max_allocs = want;
  return true;
}

u64 oa_largest_free(const OffsetAllocator* oa) {
  // Without a spare node oa_alloc refuses every request, so both halves read 0.
  if (oa->free_offset == 0) return 0;
  if (oa->used_bins_top == 0) return oa->free_storage;
  u32 top = 31u - (u32)__builtin_clz(oa->used_bins_top);
  u32 leaf = 31u - (u32)__builtin_clz((u32)oa->used_bins[top]);
  // The lower bound is a size that oa_alloc can serve: a free range of 900 sits in bin 62 and
  // reports 896.
  u32 largest = oa_bin_to_size((top << 3) | leaf);
  return ((u64)largest << 32) | oa->free_storage;
}
