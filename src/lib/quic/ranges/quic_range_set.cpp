/*
 * Keeps a sorted array of disjoint half-open ranges [start, end), merging those that overlap or
 * touch. Adding and subtracting find their place by binary search, then edit the array through the
 * insert and erase helpers, which shift the tail. The helpers do not check order, so their callers
 * must pick an index that preserves it.
 */
#include "lib/quic/ranges/quic_range_set.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

// Returns the first range whose end is at or above value, or count if there is none. A range
// ending exactly at value qualifies, which lets add merge touching ranges.
u32 quic_range_set_lower_bound(const QuicRangeSet* set, u64 value) {
  u32 lo = 0, hi = set->count;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (set->ranges[mid].end < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// May move the array, so pointers into set->ranges are stale afterwards.
void quic_range_set_insert_at(QuicRangeSet* set, u32 index, u64 start, u64 end) {
  QX_ASSERT(index <= set->count);
  if (set->count == set->capacity) {
    u32 capacity = set->capacity == 0 ? 8 : set->capacity * 2;
    QuicRange* grown = (QuicRange*)set->allocator->alloc(set->allocator->ctx, (u64)capacity * sizeof(QuicRange), 16, 0);
    // A failed allocation leaves the set as it was: the range is dropped, never half-stored.
    if (!grown) return;
    if (set->count) memcpy(grown, set->ranges, (u64)set->count * sizeof(QuicRange));
    if (set->ranges && set->allocator->free) set->allocator->free(set->allocator->ctx, set->ranges);
    set->ranges = grown;
    set->capacity = capacity;
  }
  memmove(set->ranges + index + 1, set->ranges + index, (u64)(set->count - index) * sizeof(QuicRange));
  set->ranges[index].start = start;
  set->ranges[index].end = end;
  set->count++;
}

void quic_range_set_erase(QuicRangeSet* set, u32 index, u32 n) {
  QX_ASSERT(index <= set->count && n <= set->count - index);
  memmove(set->ranges + index, set->ranges + index + n, (u64)(set->count - index - n) * sizeof(QuicRange));
  set->count -= n;
}

void quic_range_set_add(QuicRangeSet* set, u64 start, u64 end) {
  if (start >= end) return;
  if (set->count) {
    QuicRange* last = &set->ranges[set->count - 1];
    // The common in-order case: one past the highest range.
    if (last->end == start) {
      last->end = end;
      return;
    }
  }
  if (set->count == 0 || set->ranges[set->count - 1].end < start) {
    quic_range_set_insert_at(set, set->count, start, end);
  } else {
    // Ranges i to j - 1 overlap or touch the new one and collapse into slot i. Adding [3,9) to
    // [0,3) [5,7) [9,12) gives i = 0, j = 3 and leaves [0,12).
    u32 i = quic_range_set_lower_bound(set, start);
    u32 j = i;
    while (j < set->count && set->ranges[j].start <= end) j++;
    if (j == i) {
      quic_range_set_insert_at(set, i, start, end);
    } else {
      QuicRange* r = &set->ranges[i];
      u64 last_end = set->ranges[j - 1].end;
      if (start < r->start) r->start = start;
      r->end = end > last_end ? end : last_end;
      if (j - i > 1) quic_range_set_erase(set, i + 1, j - i - 1);
    }
  }
  // Over the limit, the lowest ranges are dropped; a max_count of 0 means no limit.
  if (set->max_count != 0 && set->count > set->max_count) quic_range_set_erase(set, 0, set->count - set->max_count);
}

void quic_range_set_subtract(QuicRangeSet* set, u64 start, u64 end) {
  if (start >= end || set->count == 0) return;
  // First range whose end > start.
  u32 lo = 0, hi = set->count;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    // Unlike the lower bound above, a range ending exactly at start is skipped, as it shares no
    // value with the removed span.
    if (set->ranges[mid].end <= start) lo = mid + 1;
    else hi = mid;
  }
  u32 i = lo;
  while (i < set->count) {
    QuicRange* r = &set->ranges[i];
    if (r->start >= end) break;
    if (r->start < start) {
      // Saved before the cut, since the part above end may have to become its own range: [0,10)
      // minus [3,5) leaves [0,3) and [5,10).
      u64 old_end = r->end;
      r->end = start;
      i++;
      if (old_end > end) {
        quic_range_set_insert_at(set, i, end, old_end);
        break;
      }
    } else if (r->end > end) {
      r->start = end;
      break;
    } else {
      quic_range_set_erase(set, i, 1);
    }
  }
}

// An allocator without a free function is allowed. The allocator and max_count are kept, so the
// set can be filled again.
void quic_range_set_free(QuicRangeSet* set) {
  if (set->ranges && set->allocator && set->allocator->free) set->allocator->free(set->allocator->ctx, set->ranges);
  set->ranges = nullptr;
  set->count = 0;
  set->capacity = 0;
}
