/*
 * Sorts integer keys, with optional 32-bit values, by counting and scattering one digit at a time
 * from the lowest bit up. The public entry points resolve the desc; a rejected one is logged and
 * the input pair comes back unsorted. The automatic sorts pick insertion sort or a digit width
 * from the count, while radix_sort takes its width from the desc. Both radix routes end in
 * radix_passes, which borrows a counting table for the call and reports which pair holds the data.
 */
#include "lib/algo/algo_radix.h"

#include <string.h>

#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Checks

static void radix_sort_log_invalid_desc(const RadixSortDesc* desc) {
  LOG_ERROR("lib",
            "radix_sort: invalid desc lo_bit % hi_bit % digit_bits % for % bit keys (digit_bits 1..16, lo_bit <= hi_bit <= "
            "key bits)",
            desc->lo_bit, desc->hi_bit, desc->digit_bits, 64);
}

static bool radix_sort_auto_check(const RadixSortDesc* desc, u32 key_bits) {
  u32 top = desc->hi_bit ? desc->hi_bit : key_bits;
  if (desc->digit_bits == 0 && desc->lo_bit <= top && top <= key_bits) return true;
  LOG_ERROR("lib", "radix_sort_auto: digit_bits % must be 0 (the size picks it); lo_bit % hi_bit % for % bit keys",
            desc->digit_bits, desc->lo_bit, desc->hi_bit, key_bits);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Counting tables: the calling lane's temp arena; threads without a lane context use their
// fallback arena while the table fits and whole pages beyond it.

struct RadixTable {
  u32* counts;
  TempScope scope;
  u64 pages;  // bytes taken from the OS layer, 0 when from an arena
};

static u32* radix_table_acquire(RadixTable* t, u64 bytes) {
  Arena* arena = tctx_scratch_arena(nullptr);
  t->pages = 0;
  // The 16 spare bytes cover the worst padding for 16-byte alignment, so the arena_alloc below
  // stays within the reserve; running past it would be fatal. A thread with a lane context skips
  // this test.
  if (tctx_get() || bytes + 16 <= arena_available(arena)) {
    temp_scope_begin(&t->scope, arena);
    t->counts = (u32*)arena_alloc(arena, bytes, 16, 1);
  } else {
    t->scope.arena = nullptr;
    t->counts = (u32*)os_mem_alloc(bytes);
    QX_ASSERTF(t->counts, "radix_sort: no memory for % counting bytes", fmt_bytes(bytes));
    t->pages = bytes;
  }
  return t->counts;
}

static void radix_table_release(RadixTable* t) {
  // pages, not scope, tells the two sources apart: no temp scope was begun for an OS block.
  if (t->pages) {
    os_mem_free(t->counts, t->pages);
  } else {
    temp_scope_end(&t->scope);
  }
}

// ---------------------------------------------------------------------------------------------
// Sorts

template <typename K>
static inline K radix_mask(u32 lo, u32 top) {
  u32 bits = top - lo;
  if (bits == 0) return 0;
  K ones = (K)~(K)0;
  // Shifting by the full type width is undefined, so a full range takes all ones instead. For lo 4
  // and top 12, bits is 8 and 0xFF becomes 0xFF0.
  K low = bits >= sizeof(K) * 8 ? ones : (K)(((K)1 << bits) - 1);
  return (K)(low << lo);
}

template <typename K>
static RadixSortResult radix_passes(K* keys, u32* values, K* scratch_keys, u32* scratch_values, u32 count, u32 lo, u32 top,
                                    u32 digit, u32 flags) {
  RadixSortResult result = {keys, values};
  u32 bits = top - lo;
  if (count < 2 || bits == 0) return result;
  // Rounds up so that a partial top digit gets its own pass: 32 bits at digit 11 give 42 / 11 = 3
  // passes, the last covering 10 bits.
  u32 passes = (bits + digit - 1) / digit;
  u32 radix = 1u << digit;
  u32 digit_mask = radix - 1;
  K mask = radix_mask<K>(lo, top);

  RadixTable table;
  u32* counts = radix_table_acquire(&table, (u64)passes * radix * sizeof(u32));

  // One read: every pass's digit histogram and whether the masked keys are non-decreasing.
  bool sorted = true;
  K prev = keys[0] & mask;
  for (u32 i = 0; i < count; i++) {
    K k = keys[i] & mask;
    sorted &= k >= prev;
    prev = k;
    K v = (K)(k >> lo);
    // Scattering reorders keys but never changes how many share a digit, so counts taken in input
    // order stay valid for every later pass.
    for (u32 p = 0; p < passes; p++) counts[p * radix + (u32)((v >> (digit * p)) & digit_mask)]++;
  }
  if (sorted && !(flags & RADIX_SORT_NO_SORTED_CHECK)) {
    radix_table_release(&table);
    return result;
  }

  K* src = keys;
  u32* src_values = values;
  K* dst = scratch_keys;
  u32* dst_values = scratch_values;
  for (u32 p = 0; p < passes; p++) {
    u32* c = counts + p * radix;
    u32 shift = lo + digit * p;
    u32 first = (u32)(((src[0] & mask) >> shift) & digit_mask);
    // When the first key's bucket holds all keys, the pass would only copy them in the same order,
    // so it is skipped without swapping the pairs. Where the result lands thus depends on the
    // scatters done: 3 leave it in scratch, 4 in the input.
    if (!(flags & RADIX_SORT_ALWAYS_SCATTER) && c[first] == count) continue;
    u32 sum = 0;
    // Turns counts into start positions: 2, 0, 3 become 0, 2, 2.
    for (u32 d = 0; d < radix; d++) {
      u32 n = c[d];
      c[d] = sum;
      sum += n;
    }
    if (values) {
      for (u32 i = 0; i < count; i++) {
        // Reading forwards and advancing the bucket position after each write keeps keys with
        // equal digits in their previous order, which preserves the order set by the lower digits.
        u32 pos = c[(u32)(((src[i] & mask) >> shift) & digit_mask)]++;
        dst[pos] = src[i];
        dst_values[pos] = src_values[i];
      }
    } else {
      for (u32 i = 0; i < count; i++) dst[c[(u32)(((src[i] & mask) >> shift) & digit_mask)]++] = src[i];
    }
    K* tk = src;
    src = dst;
    dst = tk;
    u32* tv = src_values;
    src_values = dst_values;
    dst_values = tv;
  }
  radix_table_release(&table);
  result.keys = src;
  result.values = values ? src_values : nullptr;
  return result;
}

// Stable in-place insertion sort on the masked key.
template <typename K>
static void radix_insertion_sort(K* keys, u32* values, u32 count, K mask) {
  for (u32 i = 1; i < count; i++) {
    K k = keys[i];
    u32 v = values ? values[i] : 0;
    u32 j = i;
    // The strict comparison stops at an equal masked key, which keeps the sort stable.
    while (j > 0 && (keys[j - 1] & mask) > (k & mask)) {
      keys[j] = keys[j - 1];
      if (values) values[j] = values[j - 1];
      j--;
    }
    keys[j] = k;
    if (values) values[j] = v;
  }
}

template <typename K>
static RadixSortResult radix_sort_auto(K* keys, u32* values, K* scratch_keys, u32* scratch_values, u32 count,
                                       const RadixSortDesc* desc) {
  static const RadixSortDesc defaults = {};
  if (!desc) desc = &defaults;
  const u32 key_bits = sizeof(K) * 8;
  RadixSortResult input = {keys, values};
  if (!radix_sort_auto_check(desc, key_bits)) return input;
  u32 top = desc->hi_bit ? desc->hi_bit : key_bits;
  if (count <= RADIX_SORT_INSERTION_MAX) {
    radix_insertion_sort<K>(keys, values, count, radix_mask<K>(desc->lo_bit, top));
    return input;
  }
  // A count of exactly 6144 takes the wide digit. A full u64 key then needs 6 passes instead of 8,
  // at the price of 2048 counters per pass instead of 256.
  u32 digit = count < RADIX_SORT_WIDE_DIGIT_COUNT ? RADIX_SORT_NARROW_DIGIT_BITS : RADIX_SORT_WIDE_DIGIT_BITS;
  return radix_passes<K>(keys, values, scratch_keys, scratch_values, count, desc->lo_bit, top, digit, desc->flags);
}

RadixSortResult radix_sort(u64* keys, u32* values, u64* scratch_keys, u32* scratch_values, u32 count, const RadixSortDesc* desc) {
  static const RadixSortDesc defaults = {};
  if (!desc) desc = &defaults;
  u32 digit = desc->digit_bits ? desc->digit_bits : RADIX_SORT_DEFAULT_DIGIT_BITS;
  u32 top = desc->hi_bit ? desc->hi_bit : 64;
  if (digit > RADIX_SORT_MAX_DIGIT_BITS || top > 64 || desc->lo_bit > top) {
    radix_sort_log_invalid_desc(desc);
    return RadixSortResult{keys, values};
  }
  return radix_passes<u64>(keys, values, scratch_keys, scratch_values, count, desc->lo_bit, top, digit, desc->flags);
}

RadixSortResult radix_sort_auto_u32(u32* keys, u32* values, u32* scratch_keys, u32* scratch_values, u32 count,
                                    const RadixSortDesc* desc) {
  return radix_sort_auto<u32>(keys, values, scratch_keys, scratch_values, count, desc);
}

RadixSortResult radix_sort_auto_u64(u64* keys, u32* values, u64* scratch_keys, u32* scratch_values, u32 count,
                                    const RadixSortDesc* desc) {
  return radix_sort_auto<u64>(keys, values, scratch_keys, scratch_values, count, desc);
}
