/*
 * Checks a sorted set of half-open ranges [start, end) against fixed cases and against a plain set
 * of numbers. Each test gets a fresh set on a counting heap; the fixture frees the set and then
 * expects no live blocks, so every test is also a leak check. The fixed cases compare the whole
 * list after one add or subtract, while the random test compares contents and order as the
 * operations pile up.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/base/base_arena.h"
#include "lib/quic/quic_test_heap.h"
#include "lib/quic/ranges/quic_range_set.h"

namespace {

struct RangeSetTest : ::testing::Test {
  CountingHeap heap;
  QuicRangeSet set = {};
  void SetUp() override {
    counting_heap_init(&heap);
    // The set takes its memory from this allocator, so it must be in place before the first add.
    set.allocator = &heap.allocator;
  }
  void TearDown() override {
    // The set has to be released before the count is read, or its own array would show up as a
    // leak.
    quic_range_set_free(&set);
    EXPECT_EQ(heap.live, 0);
  }
  void fill(std::vector<QuicRange> ranges) {
    for (const QuicRange& r : ranges) quic_range_set_add(&set, r.start, r.end);
  }
  std::vector<std::pair<u64, u64>> dump() const {
    std::vector<std::pair<u64, u64>> out;
    for (u32 i = 0; i < set.count; i++) out.push_back({set.ranges[i].start, set.ranges[i].end});
    return out;
  }
};

using Ranges = std::vector<std::pair<u64, u64>>;

TEST_F(RangeSetTest, AddMergesWhatOverlapsOrTouches) {
  struct Case {
    std::vector<QuicRange> before;
    QuicRange added;
    Ranges after;
  };
  // Ends are exclusive, so [1, 5) and [5, 6) touch and become [1, 6). An empty range such as [6,
  // 6) or a reversed one such as [9, 2) changes nothing.
  const Case cases[] = {
      {{{1, 5}}, {5, 6}, {{1, 6}}},
      {{{1, 5}}, {0, 1}, {{0, 5}}},
      {{{0, 1}, {3, 4}}, {2, 3}, {{0, 1}, {2, 4}}},
      {{{0, 1}, {3, 4}, {6, 7}, {10, 11}}, {2, 9}, {{0, 1}, {2, 9}, {10, 11}}},
      {{{0, 1}, {3, 4}, {6, 7}, {10, 11}}, {0, 11}, {{0, 11}}},
      {{{4, 8}}, {5, 6}, {{4, 8}}},
      {{{4, 8}}, {6, 6}, {{4, 8}}},
      {{{4, 8}}, {9, 2}, {{4, 8}}},
      {{}, {7, 9}, {{7, 9}}},
  };
  for (const Case& c : cases) {
    // A freed set can be filled again, which lets the cases share one set.
    quic_range_set_free(&set);
    fill(c.before);
    quic_range_set_add(&set, c.added.start, c.added.end);
    EXPECT_EQ(dump(), c.after) << "adding [" << c.added.start << ", " << c.added.end << ")";
  }
}

TEST_F(RangeSetTest, SubtractShortensSplitsAndDeletes) {
  struct Case {
    std::vector<QuicRange> before;
    QuicRange removed;
    Ranges after;
  };
  // Removing [4, 6) between [2, 4) and [6, 8) changes nothing, because 4 is already outside the
  // first range and 6 is not removed.
  const Case cases[] = {
      {{{0, 10}}, {3, 5}, {{0, 3}, {5, 10}}},
      {{{2, 4}, {6, 8}}, {0, 10}, {}},
      {{{2, 4}, {6, 8}, {9, 12}}, {0, 7}, {{7, 8}, {9, 12}}},
      {{{2, 4}, {6, 8}}, {4, 6}, {{2, 4}, {6, 8}}},
      {{{2, 4}, {6, 8}}, {3, 7}, {{2, 3}, {7, 8}}},
      {{{2, 4}}, {5, 5}, {{2, 4}}},
  };
  for (const Case& c : cases) {
    quic_range_set_free(&set);
    fill(c.before);
    quic_range_set_subtract(&set, c.removed.start, c.removed.end);
    EXPECT_EQ(dump(), c.after) << "removing [" << c.removed.start << ", " << c.removed.end << ")";
  }
  quic_range_set_free(&set);
  quic_range_set_subtract(&set, 0, 5);  // empty set
  EXPECT_EQ(set.count, 0u);
}

TEST_F(RangeSetTest, LimitDropsTheLowestAndGrowthDoubles) {
  set.max_count = 32;
  // The ranges start at 10, 20 and so on up to 320 with gaps between them, so none merge and the
  // count reaches the limit exactly.
  for (u64 i = 0; i < 32; i++) quic_range_set_add(&set, 10 * i + 10, 10 * i + 11);
  EXPECT_EQ(set.count, 32u);
  quic_range_set_add(&set, 1000, 1001);  // above all: the lowest goes
  EXPECT_EQ(set.count, 32u);
  EXPECT_EQ(set.ranges[0].start, 20u);
  EXPECT_EQ(set.ranges[31].start, 1000u);
  quic_range_set_add(&set, 0, 1);  // below all: added, then dropped itself
  EXPECT_EQ(set.count, 32u);
  EXPECT_EQ(set.ranges[0].start, 20u);

  QuicRangeSet fresh = {};
  fresh.allocator = &heap.allocator;
  quic_range_set_add(&fresh, 0, 1);
  EXPECT_EQ(fresh.capacity, 8u);
  // The gaps of one number keep these ranges apart: eight fill the first allocation, and the ninth
  // doubles it.
  for (u64 i = 1; i < 8; i++) quic_range_set_add(&fresh, 2 * i, 2 * i + 1);
  EXPECT_EQ(fresh.capacity, 8u);
  quic_range_set_add(&fresh, 100, 101);
  EXPECT_EQ(fresh.capacity, 16u);
  EXPECT_EQ(fresh.count, 9u);
  quic_range_set_free(&fresh);
  EXPECT_EQ(fresh.ranges, nullptr);
}

TEST_F(RangeSetTest, RandomOperationsMatchASetOfNumbers) {
  Pcg32 rng;
  pcg32_seed(&rng, 7, 3);
  std::set<u64> model;
  for (int step = 0; step < 20000; step++) {
    // Starts lie in 0 to 499 and lengths in 0 to 11, so overlaps, touching ranges and empty ranges
    // come up often.
    u64 start = pcg32_next(&rng) % 500;
    u64 end = start + pcg32_next(&rng) % 12;
    // Two of three steps add, which keeps the set well filled for the subtractions.
    if (pcg32_next(&rng) % 3 != 0) {
      quic_range_set_add(&set, start, end);
      for (u64 v = start; v < end; v++) model.insert(v);
    } else {
      quic_range_set_subtract(&set, start, end);
      for (u64 v = start; v < end; v++) model.erase(v);
    }
    // Rebuilding the numbers is slow, so it is done only every 97th step.
    if (step % 97 == 0) {
      std::set<u64> seen;
      for (u32 i = 0; i < set.count; i++) {
        // Stored ranges are never empty, and with the check below they are in ascending order with
        // a gap between neighbours.
        ASSERT_LT(set.ranges[i].start, set.ranges[i].end);
        if (i) {
          ASSERT_LT(set.ranges[i - 1].end, set.ranges[i].start);  // never touching
        }
        for (u64 v = set.ranges[i].start; v < set.ranges[i].end; v++) seen.insert(v);
      }
      ASSERT_EQ(seen, model) << "step " << step;
    }
  }
}

}  // namespace
