/*
 * Exercises an allocator that hands out offsets within a numeric budget rather than memory. Free
 * ranges are filed in size bins: a range goes into the bin at or below its size, while a request
 * searches from the bin at or above its own, so what is found is large enough. The tests check the
 * bin arithmetic first, then exhaustion of space and of nodes, merging on release, and misuse that
 * must assert.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/heap/heap_offset.h"
#include "lib/heap/heap_tlsf.h"

namespace {

struct Fixture {
  Tlsf* heap;
  Allocator alloc;
  OffsetAllocator oa;
  Fixture(u32 size, u32 max_count) {
    heap = tlsf_create(MB(16), KB(256));
    tlsf_allocator(&alloc, heap);
    oa_init(&oa, size, max_count, &alloc);
  }
  ~Fixture() {
    // The node arrays come from the TLSF heap, so they are given back before the heap is
    // destroyed.
    oa_release(&oa, &alloc);
    tlsf_destroy(heap);
  }
};

u32 bin_size_up(u32 s) { return oa_bin_to_size(oa_size_to_bin_round_up(s)); }

TEST(OffsetAllocator, BinEncoding) {
  struct Case {
    u32 size, down, up;
  };
  // From 16 on, each power of two is split into 8 equal steps. Between 16 and 32 the step is 2, so
  // 17 lies between bin 16 (size 16) and bin 17 (size 18). Between 512 and 1024 it is 64, so 1000
  // lies between 960 and 1024.
  const Case cases[] = {
      {0, 0, 0},    {1, 1, 1},    {7, 7, 7},    {8, 8, 8},    {15, 15, 15}, {16, 16, 16},
      {17, 16, 17}, {31, 23, 24}, {32, 24, 24}, {33, 24, 25}, {960, 63, 63}, {1000, 63, 64},
      {1024, 64, 64}, {0xFFFFFFFFu, 239, 240},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oa_size_to_bin_round_down(c.size), c.down) << c.size;
    EXPECT_EQ(oa_size_to_bin_round_up(c.size), c.up) << c.size;
  }
  EXPECT_EQ(oa_bin_to_size(17), 18u);
  EXPECT_EQ(oa_bin_to_size(24), 32u);
  EXPECT_EQ(oa_bin_to_size(63), 960u);
  EXPECT_EQ(oa_bin_to_size(64), 1024u);
  EXPECT_EQ(oa_size_bin_round_up(5), 5u);
  EXPECT_EQ(oa_size_bin_round_up(17), 18u);
  EXPECT_EQ(oa_size_bin_round_up(1000), 1024u);
  // Every bin's size maps back to the bin, and every size lies between its two bins' sizes.
  for (u32 b = 0; b < 240; b++) {
    EXPECT_EQ(oa_size_to_bin_round_down(oa_bin_to_size(b)), b);
    EXPECT_EQ(oa_size_to_bin_round_up(oa_bin_to_size(b)), b);
  }
  Pcg32 rng;
  pcg32_seed(&rng, 1, 2);
  for (u32 i = 0; i < 10000; i++) {
    // The random shift of 0 to 31 spreads the sizes over all magnitudes instead of mostly huge
    // ones.
    u32 s = pcg32_next(&rng) >> (pcg32_next(&rng) % 32);
    EXPECT_LE(oa_bin_to_size(oa_size_to_bin_round_down(s)), s);
    // 0xF0000000 is the size of bin 239, the last one. Anything larger rounds up to 240, whose
    // size would be 2^32 and doesn't fit in a u32.
    if (s < 0xF0000000u) {
      EXPECT_GE(bin_size_up(s), s);
    }
  }
}

TEST(OffsetAllocator, WholeBudgetAndExhaustion) {
  {
    Fixture f(1024, 16);
    OffsetAllocation a = oa_alloc(&f.oa, 1024);
    ASSERT_NE(a, OA_NO_SPACE);
    EXPECT_EQ(oa_allocation_offset(a), 0u);
    EXPECT_EQ(oa_allocation_size(&f.oa, a), 1024u);
    EXPECT_EQ(oa_alloc(&f.oa, 1), OA_NO_SPACE);
    EXPECT_EQ(oa_largest_free(&f.oa), 0u);  // no bin in use, nothing free
  }
  {
    // 1000 is filed in the bin of 960; a request of 1000 searches from the bin of 1024.
    Fixture f(1000, 16);
    // The high half is the lower bound of the largest occupied bin, the low half the total free
    // space. They differ here because 1000 isn't a bin size.
    EXPECT_EQ(oa_largest_free(&f.oa), (960ull << 32) | 1000u);
    EXPECT_EQ(oa_alloc(&f.oa, 1000), OA_NO_SPACE);
    OffsetAllocation a = oa_alloc(&f.oa, 960);
    ASSERT_NE(a, OA_NO_SPACE);
    EXPECT_EQ(f.oa.free_storage, 40u);
    // 40 is itself a bin size (32 plus two steps of 4), so both halves agree.
    EXPECT_EQ(oa_largest_free(&f.oa), (40ull << 32) | 40u);
  }
  {
    // A range of 17 lies in bin 16; a request of 17 searches from bin 17 and fails.
    Fixture f(17, 16);
    EXPECT_EQ(oa_alloc(&f.oa, 17), OA_NO_SPACE);
    EXPECT_NE(oa_alloc(&f.oa, 16), OA_NO_SPACE);
  }
  {
    // Running out of nodes: max_count allocations, then none.
    Fixture f(1u << 20, 4);
    std::vector<OffsetAllocation> got;
    for (;;) {
      OffsetAllocation a = oa_alloc(&f.oa, 16);
      if (a == OA_NO_SPACE) break;
      got.push_back(a);
      // Stops the loop if the node limit isn't enforced, since the budget alone would allow 65536
      // allocations of 16.
      ASSERT_LT(got.size(), 16u);
    }
    EXPECT_EQ(got.size(), 4u);
    // Reports 0 although 2^20 - 64 units are still free, because without a node no request can be
    // served.
    EXPECT_EQ(oa_largest_free(&f.oa), 0u);  // no node left
    // Growing the node arrays makes room.
    ASSERT_TRUE(oa_grow_nodes(&f.oa, 2 * f.oa.max_allocs - 4, &f.alloc));
    // 2 * 7 - 4 = 10: max_allocs was 7 before growing, more than the 4 allocations asked for.
    EXPECT_EQ(f.oa.max_allocs, 10u);
    for (u32 i = 0; i < 4; i++) EXPECT_NE(oa_alloc(&f.oa, 16), OA_NO_SPACE);
    EXPECT_TRUE(oa_grow_nodes(&f.oa, 4, &f.alloc));  // already large enough
  }
  // The allocator pointer is null, so OA_NO_SPACE must be answered without reading through it.
  EXPECT_EQ(oa_allocation_size(nullptr, OA_NO_SPACE), 0u);
}

TEST(OffsetAllocator, FreeMergesNeighbours) {
  Fixture f(3072, 32);
  OffsetAllocation a = oa_alloc(&f.oa, 1024);
  OffsetAllocation b = oa_alloc(&f.oa, 1024);
  OffsetAllocation c = oa_alloc(&f.oa, 1024);
  ASSERT_NE(c, OA_NO_SPACE);
  EXPECT_EQ(oa_allocation_offset(a), 0u);
  EXPECT_EQ(oa_allocation_offset(b), 1024u);
  EXPECT_EQ(oa_allocation_offset(c), 2048u);
  EXPECT_EQ(f.oa.free_storage, 0u);
  EXPECT_EQ(oa_largest_free(&f.oa), 0u);  // no bin in use
  // This order covers both directions: a merges with the free range after it, then c with the one
  // before it. The merged sizes 2048 and 3072 are bin sizes, so the high half shows them exactly.
  oa_free(&f.oa, b);
  EXPECT_EQ(f.oa.free_storage, 1024u);
  oa_free(&f.oa, a);
  EXPECT_EQ(oa_largest_free(&f.oa), (2048ull << 32) | 2048u);
  oa_free(&f.oa, c);
  EXPECT_EQ(oa_largest_free(&f.oa), (3072ull << 32) | 3072u);
  // One range covers everything again.
  OffsetAllocation again = oa_alloc(&f.oa, 3072);
  ASSERT_NE(again, OA_NO_SPACE);
  EXPECT_EQ(oa_allocation_offset(again), 0u);
}

// Random churn: ranges never overlap, stay inside the budget, and everything merges back.
TEST(OffsetAllocator, RandomChurnMergesBack) {
  // A power of two is a bin size, so once everything has merged a request for the whole budget can
  // succeed.
  const u32 budget = 1u << 22;
  Fixture f(budget, 600);
  Pcg32 rng;
  pcg32_seed(&rng, 3, 5);
  struct Range {
    OffsetAllocation a;
    u32 off, size;
  };
  std::vector<Range> live;
  std::vector<u8> owner(budget, 0);
  for (u32 op = 0; op < 8000; op++) {
    if (live.size() < 500 && (pcg32_next(&rng) % 3 != 0 || live.empty())) {
      // The shift of 14 to 31 gives sizes from 1 to 2^18, with small ones frequent.
      u32 size = 1 + (pcg32_next(&rng) >> (14 + pcg32_next(&rng) % 18));
      OffsetAllocation a = oa_alloc(&f.oa, size);
      if (a == OA_NO_SPACE) continue;
      u32 off = oa_allocation_offset(a);
      ASSERT_LE((u64)off + size, budget);
      // Samples every 97th unit and the last one, while the marking below covers the whole range.
      for (u32 i = off; i < off + size; i += 97) ASSERT_EQ(owner[i], 0) << "overlap at " << i;
      ASSERT_EQ(owner[off + size - 1], 0);
      for (u32 i = off; i < off + size; i++) owner[i] = 1;
      live.push_back({a, off, size});
    } else {
      u32 i = pcg32_next(&rng) % (u32)live.size();
      for (u32 k = live[i].off; k < live[i].off + live[i].size; k++) owner[k] = 0;
      oa_free(&f.oa, live[i].a);
      live[i] = live.back();
      live.pop_back();
    }
    u64 used = 0;
    for (const Range& r : live) used += r.size;
    // Free space drops by exactly the requested size: bin rounding guides the search but isn't
    // charged to the allocation.
    ASSERT_EQ(f.oa.free_storage, budget - used);
  }
  for (const Range& r : live) oa_free(&f.oa, r.a);
  EXPECT_EQ(f.oa.free_storage, budget);
  EXPECT_EQ(oa_largest_free(&f.oa), ((u64)budget << 32) | budget);
  EXPECT_NE(oa_alloc(&f.oa, budget), OA_NO_SPACE);
}

TEST(OffsetAllocatorDeathTest, Misuse) {
  Fixture f(4096, 8);
  OffsetAllocation a = oa_alloc(&f.oa, 100);
  oa_free(&f.oa, a);
  // Each death check runs in a child process, so the parent's allocator keeps its state for the
  // next one.
  EXPECT_DEATH(oa_free(&f.oa, a), "assert triggered: oa_free: double free");
  EXPECT_DEATH(oa_free(&f.oa, OA_NO_SPACE), "assert triggered: oa_free: invalid allocation");
  EXPECT_DEATH(oa_free(&f.oa, (500ull << 32) | 0), "assert triggered: oa_free: invalid allocation");
}

}  // namespace
