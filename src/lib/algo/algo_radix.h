// Least-significant-digit radix sorts of integer keys, each optionally carrying a 32-bit value.
// The caller supplies an equal-sized scratch pair; the sort ping-pongs between the pairs and the
// result names the pair that holds the sorted data (no copy back). All sorts are stable.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// flags bit 0: scatter on every pass, even when all keys share the pass's digit.
static constexpr u32 RADIX_SORT_ALWAYS_SCATTER = 1u << 0;
// flags bit 1: do not test whether the input is already sorted.
static constexpr u32 RADIX_SORT_NO_SORTED_CHECK = 1u << 1;
// Digit width of radix_sort when digit_bits is 0, and its largest allowed width.
static constexpr u32 RADIX_SORT_DEFAULT_DIGIT_BITS = 8;
static constexpr u32 RADIX_SORT_MAX_DIGIT_BITS = 16;
// Automatic sorts: insertion sort up to this count, 8-bit digits below the switch count, 11-bit
// digits from it on.
static constexpr u32 RADIX_SORT_INSERTION_MAX = 64;
static constexpr u32 RADIX_SORT_WIDE_DIGIT_COUNT = 6144;
static constexpr u32 RADIX_SORT_NARROW_DIGIT_BITS = 8;
static constexpr u32 RADIX_SORT_WIDE_DIGIT_BITS = 11;

struct RadixSortDesc {
  u32 lo_bit;      // lowest key bit sorted
  u32 hi_bit;      // one past the highest key bit sorted; 0 = the key width
  u32 digit_bits;  // bits per pass; radix_sort: 0 = 8, 1..16 allowed; automatic sorts: must be 0
  u32 flags;       // RADIX_SORT_*
};

// The arrays holding the sorted data: each is either the input or the scratch array.
struct RadixSortResult {
  void* keys;
  u32* values;  // null when sorting keys alone
};

// ---------------------------------------------------------------------------------------------
// Sorting (desc may be null: all bits, default digits, no flags)

// 64-bit keys with an explicit digit width. Counting tables come from the calling lane's temp arena.
RadixSortResult radix_sort(u64* keys, u32* values, u64* scratch_keys, u32* scratch_values, u32 count, const RadixSortDesc* desc);
// 32-bit keys; the digit width follows from the count, insertion sort for tiny inputs.
RadixSortResult radix_sort_auto_u32(u32* keys, u32* values, u32* scratch_keys, u32* scratch_values, u32 count,
                                    const RadixSortDesc* desc);
// 64-bit keys; as radix_sort_auto_u32.
RadixSortResult radix_sort_auto_u64(u64* keys, u32* values, u64* scratch_keys, u32* scratch_values, u32 count,
                                    const RadixSortDesc* desc);
