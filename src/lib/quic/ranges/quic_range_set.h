#pragma once
// Sorted sets of disjoint half-open ranges of u64 numbers: received packet numbers, acknowledged
// and pending CRYPTO and stream bytes. One contiguous array, binary searches, in-place edits.

#include "lib/base/base_types.h"

struct Allocator;

struct QuicRange {
  u64 start;  // inclusive
  u64 end;    // exclusive
};

// Create empty by zeroing and setting max_count and allocator; nothing is allocated until the
// first insertion. Neighbouring ranges never touch (they are merged).
struct QuicRangeSet {
  QuicRange* ranges;  // owned, 16-byte aligned, from allocator
  u32 count;
  u32 capacity;
  u32 max_count;  // the most ranges kept (the lowest go first); 0 = no limit
  Allocator* allocator;
};

// Adds start..end-1, merging with every range it overlaps or touches, then applies max_count.
void quic_range_set_add(QuicRangeSet* set, u64 start, u64 end);
// Removes start..end-1, shortening, splitting or deleting ranges (max_count is not applied).
void quic_range_set_subtract(QuicRangeSet* set, u64 start, u64 end);
// Index of the first range whose end >= value; count when there is none.
u32 quic_range_set_lower_bound(const QuicRangeSet* set, u64 value);
// Raw insertion at index without merging (grows the array: 8, then doubling).
void quic_range_set_insert_at(QuicRangeSet* set, u32 index, u64 start, u64 end);
// Removes n ranges from index on.
void quic_range_set_erase(QuicRangeSet* set, u32 index, u32 n);
// Returns the array to the allocator; count and capacity become 0 (limit and allocator stay).
void quic_range_set_free(QuicRangeSet* set);
