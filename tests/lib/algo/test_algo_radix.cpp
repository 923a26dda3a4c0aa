/*
 * Checks a stable radix sort against std::stable_sort for 32-bit and 64-bit keys over several
 * sizes, bit ranges and digit widths. Generated keys go through one shared checker, which carries
 * each key's starting position as its value, so an unstable or mismatched move shows up as a wrong
 * position. Other tests pin down which of the two arrays holds the result and that a refused
 * description moves nothing. The fixture installs a thread context that the sorts draw temporary
 * memory from; the last test runs without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib/algo/algo_radix.h"
#include "lib/algo/algo_random.h"
#include "os/core/os_thread_context.h"

namespace {

enum Shape { RANDOM, SORTED, REVERSED, DUPLICATES };

template <typename K>
std::vector<K> make_keys(Shape shape, u32 count, Pcg32* rng) {
  std::vector<K> k(count);
  for (u32 i = 0; i < count; i++) {
    u64 r = ((u64)pcg32_next(rng) << 32) | pcg32_next(rng);
    // DUPLICATES leaves five distinct keys, 0 to 4 repeated in each of the low four bytes (3 gives
    // 0x03030303), so long runs of equal keys put stability to the test.
    k[i] = (K)(shape == DUPLICATES ? r % 5 * 0x01010101u : r);
  }
  if (shape == SORTED) std::sort(k.begin(), k.end());
  if (shape == REVERSED) std::sort(k.begin(), k.end(), [](K a, K b) { return a > b; });
  return k;
}

// Sorts keys with their positions as values and compares with std::stable_sort on the masked key.
template <typename K, typename SortFn>
void check_against_stable_sort(const std::vector<K>& input, u32 lo, u32 hi, SortFn sort) {
  u32 n = (u32)input.size();
  std::vector<K> keys = input, sk(n);
  std::vector<u32> values(n), sv(n);
  for (u32 i = 0; i < n; i++) values[i] = i;
  u32 top = hi ? hi : (u32)sizeof(K) * 8;
  // A hi of 0 means the full key width. Shifting by that width would be undefined, so a full range
  // takes all ones instead. Bits 3 to 50 give 47 ones shifted up by 3; an empty range such as 20
  // to 20 gives mask 0, which makes all keys equal and expects the input order back.
  K mask = top - lo >= sizeof(K) * 8 ? (K)~(K)0 : (K)((((K)1 << (top - lo)) - 1) << lo);
  std::vector<std::pair<K, u32>> want(n);
  for (u32 i = 0; i < n; i++) want[i] = {input[i], i};
  std::stable_sort(want.begin(), want.end(),
                   [mask](const std::pair<K, u32>& a, const std::pair<K, u32>& b) { return (a.first & mask) < (b.first & mask); });
  RadixSortResult r = sort(keys.data(), values.data(), sk.data(), sv.data(), n);
  ASSERT_TRUE(r.keys == keys.data() || r.keys == sk.data());
  // Keys and values must end on the same side: both in the input arrays or both in scratch.
  ASSERT_EQ(r.values == values.data(), r.keys == keys.data());
  const K* rk = (const K*)r.keys;
  for (u32 i = 0; i < n; i++) {
    ASSERT_EQ(rk[i], want[i].first) << "at " << i << " of " << n;
    ASSERT_EQ(r.values[i], want[i].second) << "at " << i << " of " << n;
  }
}

class RadixSort : public ::testing::Test {
 protected:
  void SetUp() override {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  void TearDown() override {
    // Detach the context before destroying its arenas, so the thread never points at freed ones.
    // The test without a context also relies on this reset when it shares the thread.
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  ThreadContext ctx;
};

TEST_F(RadixSort, AutomaticSortsMatchStableSortAcrossTheSwitchPoints) {
  Pcg32 rng;
  pcg32_seed(&rng, 1, 1);
  // 64/65 and 6143/6144 are neighbouring counts on either side of a switch point; 0 and 1 cover
  // inputs with nothing to order.
  for (u32 count : {0u, 1u, 2u, 64u, 65u, 1000u, 6143u, 6144u, 30000u}) {
    for (Shape shape : {RANDOM, SORTED, REVERSED, DUPLICATES}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " shape " << shape);
      check_against_stable_sort<u32>(make_keys<u32>(shape, count, &rng), 0, 0, [](u32* k, u32* v, u32* sk, u32* sv, u32 n) {
        return radix_sort_auto_u32(k, v, sk, sv, n, nullptr);
      });
      check_against_stable_sort<u64>(make_keys<u64>(shape, count, &rng), 0, 0, [](u64* k, u32* v, u64* sk, u32* sv, u32 n) {
        return radix_sort_auto_u64(k, v, sk, sv, n, nullptr);
      });
    }
  }
  EXPECT_EQ(ctx.temp[0]->position, 0u);  // the counting tables went back
}

TEST_F(RadixSort, ExplicitDigitsAndBitRanges) {
  Pcg32 rng;
  pcg32_seed(&rng, 2, 2);
  struct Case {
    u32 lo, hi, digit;
  };
  // Digit widths need not divide the range: bits 3 to 50 in 7-bit digits take six full digits and
  // one of 5 bits, and bit 63 alone is narrower than its 4-bit digit.
  const Case cases[] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 11}, {0, 0, 16}, {8, 16, 0}, {3, 50, 7}, {63, 64, 4}, {20, 20, 8}};
  for (const Case& c : cases) {
    for (Shape shape : {RANDOM, DUPLICATES, REVERSED}) {
      SCOPED_TRACE(testing::Message() << "lo " << c.lo << " hi " << c.hi << " digit " << c.digit << " shape " << shape);
      RadixSortDesc desc = {c.lo, c.hi, c.digit, 0};
      check_against_stable_sort<u64>(make_keys<u64>(shape, 5000, &rng), c.lo, c.hi,
                                     [&](u64* k, u32* v, u64* sk, u32* sv, u32 n) { return radix_sort(k, v, sk, sv, n, &desc); });
    }
  }
  // Bits 8 to 15 of 32-bit keys: ordered by that byte, input order kept among equal bytes.
  RadixSortDesc byte1 = {8, 16, 0, 0};
  check_against_stable_sort<u32>(make_keys<u32>(RANDOM, 3000, &rng), 8, 16, [&](u32* k, u32* v, u32* sk, u32* sv, u32 n) {
    return radix_sort_auto_u32(k, v, sk, sv, n, &byte1);
  });
  // 50 keys stay under the first switch point, so the small-count path must honour the bit range
  // too.
  check_against_stable_sort<u32>(make_keys<u32>(RANDOM, 50, &rng), 8, 16, [&](u32* k, u32* v, u32* sk, u32* sv, u32 n) {
    return radix_sort_auto_u32(k, v, sk, sv, n, &byte1);
  });
}

TEST_F(RadixSort, WhereTheResultLies) {
  const u32 n = 6144;  // 11-bit digits: 3 passes for 32-bit keys
  std::vector<u32> keys(n), sk(n);
  for (u32 i = 0; i < n; i++) keys[i] = i * 7;
  RadixSortResult r = radix_sort_auto_u32(keys.data(), nullptr, sk.data(), nullptr, n, nullptr);
  EXPECT_EQ(r.keys, keys.data());  // already sorted: one read, no pass
  EXPECT_EQ(r.values, nullptr);
  // Both flags are needed. The keys are sorted, which would end the sort early, and none exceeds
  // 43,001, so the third digit is zero throughout and its pass would be skipped, leaving the
  // result in the input array.
  RadixSortDesc force = {0, 0, 0, RADIX_SORT_NO_SORTED_CHECK | RADIX_SORT_ALWAYS_SCATTER};
  r = radix_sort_auto_u32(keys.data(), nullptr, sk.data(), nullptr, n, &force);
  EXPECT_EQ(r.keys, sk.data());  // three passes end in the scratch array
  for (u32 i = 0; i < n; i++) ASSERT_EQ(sk[i], i * 7);
  // Keys below 2^11 share every upper digit: only the first pass runs, so the result is scratch.
  for (u32 i = 0; i < n; i++) keys[i] = (n - i) % 2048;
  r = radix_sort_auto_u32(keys.data(), nullptr, sk.data(), nullptr, n, nullptr);
  EXPECT_EQ(r.keys, sk.data());
  EXPECT_TRUE(std::is_sorted(sk.begin(), sk.end()));
  // Two passes of the 8-bit digits (keys below 2^16) come back to the input array.
  std::vector<u32> k2(1000), s2(1000);
  // Keys fall from 60,000 to 60: descending, so the sorted check cannot stop early, with both low
  // bytes varying and both high bytes zero.
  for (u32 i = 0; i < 1000; i++) k2[i] = (1000 - i) * 60;
  r = radix_sort_auto_u32(k2.data(), nullptr, s2.data(), nullptr, 1000, nullptr);
  EXPECT_EQ(r.keys, k2.data());
  EXPECT_TRUE(std::is_sorted(k2.begin(), k2.end()));
}

TEST_F(RadixSort, InvalidDescriptionsLeaveTheDataAlone) {
  // The keys start unsorted, so finding them unchanged proves that nothing ran.
  std::vector<u64> keys = {5, 3, 9, 1}, sk(4);
  std::vector<u32> k32 = {5, 3, 9, 1}, s32(4);
  const RadixSortDesc bad[] = {{0, 0, 17, 0}, {10, 5, 0, 0}, {0, 65, 0, 0}};
  for (const RadixSortDesc& d : bad) {
    RadixSortResult r = radix_sort(keys.data(), nullptr, sk.data(), nullptr, 4, &d);
    EXPECT_EQ(r.keys, keys.data());
    EXPECT_EQ(keys, (std::vector<u64>{5, 3, 9, 1}));
  }
  // The automatic sort picks its own digit width, so even 8 is refused here, though radix_sort
  // accepts explicit widths up to 16.
  const RadixSortDesc bad_auto[] = {{0, 0, 8, 0}, {10, 5, 0, 0}, {0, 33, 0, 0}};
  for (const RadixSortDesc& d : bad_auto) {
    RadixSortResult r = radix_sort_auto_u32(k32.data(), nullptr, s32.data(), nullptr, 4, &d);
    EXPECT_EQ(r.keys, k32.data());
    EXPECT_EQ(k32, (std::vector<u32>{5, 3, 9, 1}));
  }
}

// A thread without a lane context still sorts (fallback arena, or pages for large tables).
TEST(RadixSortNoContext, SortsOnPlainThreads) {
  ASSERT_EQ(tctx_get(), nullptr);
  Pcg32 rng;
  pcg32_seed(&rng, 4, 4);
  for (u32 count : {1000u, 20000u}) {
    check_against_stable_sort<u64>(make_keys<u64>(RANDOM, count, &rng), 0, 0, [](u64* k, u32* v, u64* sk, u32* sv, u32 n) {
      return radix_sort_auto_u64(k, v, sk, sv, n, nullptr);
    });
  }
  // A 16-bit digit has 65,536 possible values to count, which makes the tables large even for
  // 5,000 keys.
  RadixSortDesc wide = {0, 0, 16, 0};
  check_against_stable_sort<u64>(make_keys<u64>(RANDOM, 5000, &rng), 0, 0,
                                 [&](u64* k, u32* v, u64* sk, u32* sv, u32 n) { return radix_sort(k, v, sk, sv, n, &wide); });
}

}  // namespace
