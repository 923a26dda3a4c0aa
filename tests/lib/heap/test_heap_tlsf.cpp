#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/heap/heap_tlsf.h"

namespace {

struct Heap {
  Tlsf* h;
  Heap(u64 reserve, u64 commit) : h(tlsf_create(reserve, commit)) {}
  ~Heap() { tlsf_destroy(h); }
};

// Number of blocks in the free lists, from the bitmaps and list heads.
u32 free_block_count(Tlsf* h) {
  u32 n = 0;
  TlsfControl* c = h->control;
  for (u32 fl = 0; fl < TLSF_FL_COUNT; fl++)
    for (u32 sl = 0; sl < TLSF_SL_COUNT; sl++)
      for (TlsfBlock* b = c->blocks[fl][sl]; b != &c->null_block; b = b->next_free) n++;
  return n;
}

TEST(Tlsf, SizeClassMapping) {
  struct Case {
    u64 size;
    u32 fl, sl;
  };
  const Case inserts[] = {
      {24, 0, 3},         {248, 0, 31},          {256, 1, 0},         {264, 1, 1},
      {511, 1, 31},       {512, 2, 0},           {1000, 2, 30},       {1ull << 20, 13, 0},
      {(1ull << 31), 24, 0}, {(1ull << 32) - 8, 24, 31}, {(1ull << 33), 24, 31},
  };
  for (const Case& c : inserts) {
    u32 fl = 99, sl = 99;
    tlsf_mapping_insert(c.size, &fl, &sl);
    EXPECT_EQ(fl, c.fl) << "insert " << c.size;
    EXPECT_EQ(sl, c.sl) << "insert " << c.size;
  }
  // Searches round up to the next class boundary first, so any block of the class fits.
  const Case searches[] = {
      {24, 0, 3}, {256, 1, 0}, {257, 1, 1}, {264, 1, 1}, {1000, 2, 31}, {1008, 2, 31}, {1009, 3, 0},
      {(1ull << 31) + 1, 24, 1},
  };
  for (const Case& c : searches) {
    u32 fl = 99, sl = 99;
    ASSERT_TRUE(tlsf_mapping_search(c.size, &fl, &sl)) << c.size;
    EXPECT_EQ(fl, c.fl) << "search " << c.size;
    EXPECT_EQ(sl, c.sl) << "search " << c.size;
  }
  u32 fl, sl;
  EXPECT_FALSE(tlsf_mapping_search((1ull << 32) - 8, &fl, &sl));
}

TEST(Tlsf, CreateAndSmallRequests) {
  Heap heap(MB(16), KB(64));
  Tlsf* h = heap.h;
  EXPECT_EQ(h->committed, KB(64));
  EXPECT_EQ(h->grow_step, KB(64));
  EXPECT_EQ(h->used, 0u);
  ASSERT_TRUE(tlsf_check(h));
  EXPECT_EQ(free_block_count(h), 1u);

  void* p = tlsf_alloc(h, 1, 8, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(tlsf_block_size_of(p), 24u);
  EXPECT_EQ(h->used, 24u);
  // A request of 257 bytes is served as 264.
  void* q = tlsf_alloc(h, 257, 8, 1);
  EXPECT_EQ(tlsf_block_size_of(q), 264u);
  for (u32 i = 0; i < 257; i++) ASSERT_EQ(((u8*)q)[i], 0);
  EXPECT_EQ(h->used, 24u + 264u);
  EXPECT_TRUE(tlsf_check(h));

  // Size 0 and 4 GiB fail.
  EXPECT_EQ(tlsf_alloc(h, 0, 8, 0), nullptr);
  EXPECT_EQ(tlsf_alloc(h, 1ull << 32, 8, 0), nullptr);

  Allocator a;
  tlsf_allocator(&a, h);
  a.free(a.ctx, p);
  a.free(a.ctx, q);
  a.free(a.ctx, nullptr);
  EXPECT_EQ(h->used, 0u);
  EXPECT_TRUE(tlsf_check(h));
  EXPECT_EQ(free_block_count(h), 1u);
}

TEST(Tlsf, FreeingBetweenFreeNeighboursMergesAll) {
  Heap heap(MB(16), KB(64));
  Tlsf* h = heap.h;
  Allocator a;
  tlsf_allocator(&a, h);
  void* x = a.alloc(a.ctx, 100, 8, 0);
  void* y = a.alloc(a.ctx, 200, 8, 0);
  void* z = a.alloc(a.ctx, 300, 8, 0);
  void* guard = a.alloc(a.ctx, 64, 8, 0);  // keeps z away from the big free tail
  u64 sx = tlsf_block_size_of(x), sy = tlsf_block_size_of(y), sz = tlsf_block_size_of(z);
  a.free(a.ctx, x);
  a.free(a.ctx, z);
  ASSERT_TRUE(tlsf_check(h));
  u32 before = free_block_count(h);
  a.free(a.ctx, y);
  ASSERT_TRUE(tlsf_check(h));
  EXPECT_EQ(free_block_count(h), before - 1);
  // The merged block starts where x did: three sizes plus two absorbed size words.
  EXPECT_EQ(tlsf_block_size_of(x), sx + sy + sz + 16);
  a.free(a.ctx, guard);
  EXPECT_TRUE(tlsf_check(h));
  EXPECT_EQ(free_block_count(h), 1u);
}

TEST(Tlsf, AlignedAllocationReturnsTheGap) {
  Heap heap(MB(16), KB(64));
  Tlsf* h = heap.h;
  for (u64 align : {16ull, 32ull, 64ull, 256ull, 4096ull}) {
    std::vector<void*> ptrs;
    for (u32 i = 0; i < 12; i++) {
      void* p = tlsf_alloc(h, 40 + i * 24, align, 0);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ((uintptr_t)p % align, 0u) << "align " << align;
      memset(p, 0xAB, 40 + i * 24);
      ptrs.push_back(p);
      ASSERT_TRUE(tlsf_check(h));
    }
    for (void* p : ptrs) tlsf_allocator_free(h, p);
    ASSERT_TRUE(tlsf_check(h));
  }
  EXPECT_EQ(free_block_count(h), 1u);
  EXPECT_EQ(h->used, 0u);
}

TEST(Tlsf, GrowsInCommitStepsUntilTheReserveIsGone) {
  Heap heap(KB(64) * 10, KB(64));
  Tlsf* h = heap.h;
  void* big = tlsf_alloc(h, KB(100), 8, 0);
  ASSERT_NE(big, nullptr);
  memset(big, 1, KB(100));  // the pages are really committed
  EXPECT_EQ(h->committed % KB(64), 0u);
  EXPECT_GT(h->committed, KB(64));
  EXPECT_TRUE(tlsf_check(h));
  // More than the reserve can give fails with null.
  EXPECT_EQ(tlsf_alloc(h, KB(640), 8, 0), nullptr);
  EXPECT_TRUE(tlsf_check(h));
  // Fill the reserve completely.
  while (tlsf_alloc(h, KB(32), 8, 0)) ASSERT_TRUE(tlsf_check(h));
  EXPECT_EQ(h->committed, h->reserved);
  EXPECT_EQ(tlsf_size_remaining(h), 0u);
  EXPECT_EQ(tlsf_size_reserved(h), KB(640));
  EXPECT_TRUE(tlsf_check(h));
}

TEST(TlsfDeathTest, FatalWhenFullNamesTheNumbers) {
  Tlsf* h = tlsf_create(KB(128), KB(64));
  h->fatal_when_full = 1;
  EXPECT_DEATH(tlsf_alloc(h, MB(1), 8, 0), "assert triggered: tlsf: out of memory: request 1");
  tlsf_destroy(h);
}

TEST(Tlsf, ReallocGrowsInPlaceAndMoves) {
  Heap heap(MB(16), KB(64));
  Tlsf* h = heap.h;
  Allocator a;
  tlsf_allocator(&a, h);
  u8* p = (u8*)a.realloc(a.ctx, nullptr, 100, 0);
  ASSERT_NE(p, nullptr);
  for (u32 i = 0; i < 100; i++) p[i] = (u8)i;
  // The block is followed by the free tail: growing stays in place, new bytes zeroed on request.
  u8* q = (u8*)a.realloc(a.ctx, p, 1000, 1);
  EXPECT_EQ(q, p);
  for (u32 i = 0; i < 100; i++) ASSERT_EQ(q[i], (u8)i);
  for (u32 i = 104; i < 1000; i++) ASSERT_EQ(q[i], 0);
  EXPECT_EQ(h->used, tlsf_block_size_of(q));
  ASSERT_TRUE(tlsf_check(h));
  // Shrinking keeps the pointer and gives the tail back.
  q = (u8*)a.realloc(a.ctx, q, 50, 0);
  EXPECT_EQ(q, p);
  EXPECT_EQ(tlsf_block_size_of(q), 56u);
  ASSERT_TRUE(tlsf_check(h));
  // With a used block behind it, growing moves and keeps the contents.
  void* blocker = a.alloc(a.ctx, 64, 8, 0);
  u8* r = (u8*)a.realloc(a.ctx, q, 5000, 0);
  EXPECT_NE(r, q);
  for (u32 i = 0; i < 50; i++) ASSERT_EQ(r[i], (u8)i);
  ASSERT_TRUE(tlsf_check(h));
  // Growing past the committed part commits more; size 0 frees.
  u8* s = (u8*)a.realloc(a.ctx, r, MB(2), 0);
  ASSERT_NE(s, nullptr);
  for (u32 i = 0; i < 50; i++) ASSERT_EQ(s[i], (u8)i);
  ASSERT_TRUE(tlsf_check(h));
  EXPECT_EQ(a.realloc(a.ctx, s, 0, 0), nullptr);
  EXPECT_EQ(a.realloc(a.ctx, blocker, 1ull << 32, 0), nullptr);  // too large: the old block stays
  EXPECT_EQ(h->used, tlsf_block_size_of(blocker));
  a.free(a.ctx, blocker);
  EXPECT_EQ(h->used, 0u);
  EXPECT_TRUE(tlsf_check(h));
}

TEST(Tlsf, AllocatorRecordAndQueries) {
  Heap heap(MB(64), MB(1));
  Tlsf* h = heap.h;
  Allocator a;
  tlsf_allocator(&a, h);
  EXPECT_EQ(a.ctx, h);
  EXPECT_EQ(allocator_get_arena(&a), nullptr);
  EXPECT_EQ(a.size_reserved(a.ctx), MB(64));
  EXPECT_EQ(a.size_used(a.ctx), MB(1));  // committed bytes
  EXPECT_EQ(a.size_remaining(a.ctx), MB(63));
  a.reset(a.ctx);  // a heap cannot be reset: nothing happens
  // Largest free: the top class lower bound minus its margin, or the reserve's part.
  u64 largest = tlsf_largest_free(h);
  u64 b = MB(63);
  EXPECT_EQ(largest, b - (b / 16 + 4096));
  void* p = a.alloc(a.ctx, largest, 8, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(tlsf_check(h));
}

TEST(Tlsf, TracksItselfWhenCreatedWithAFile) {
  Tlsf* h = TLSF_CREATE(MB(4), KB(64));
  h->name = "test: heap";
  void* p = tlsf_alloc(h, 1000, 8, 0);
  ASSERT_TRUE(h->tracked);
  MemTrackSnapshot* snap = mem_track_collect();
  bool found = false;
  for (u32 i = 0; i < snap->count; i++) {
    const MemTrackInfo& info = snap->items[i];
    if (info.name && strcmp(info.name, "test: heap") == 0) {
      found = true;
      EXPECT_STREQ(info.kind, "tlsf");
      EXPECT_EQ(info.reserved, MB(4));
      EXPECT_EQ(info.committed, KB(64));
      EXPECT_EQ(info.used, tlsf_block_size_of(p));
    }
  }
  EXPECT_TRUE(found);
  tlsf_destroy(h);
}

// A heap whose reserve passes 4 GiB can merge free blocks beyond the largest class; they stay
// findable in the last class instead of indexing past the tables.
TEST(Tlsf, FreeBlocksBeyondFourGiBStayInTheLastClass) {
  Heap heap(GB(9), MB(1));
  Tlsf* h = heap.h;
  void* p[3];
  for (void*& x : p) {
    x = tlsf_alloc(h, GB(2) + MB(512), 8, 0);
    ASSERT_NE(x, nullptr);
  }
  ASSERT_TRUE(tlsf_check(h));
  for (void* x : p) tlsf_allocator_free(h, x);
  ASSERT_TRUE(tlsf_check(h));
  EXPECT_GT(tlsf_block_size_of(p[0]), 1ull << 32);
  void* again = tlsf_alloc(h, GB(3), 8, 0);
  EXPECT_EQ(again, p[0]);
  EXPECT_TRUE(tlsf_check(h));
}

// Randomised alloc / free / realloc churn with the invariant checker after every operation and a
// byte pattern in every live block that must survive until the block is freed.
TEST(Tlsf, RandomChurnKeepsEveryInvariant) {
  struct Live {
    u8* p;
    u64 size;
    u8 tag;
  };
  Heap heap(MB(512), KB(64));
  Tlsf* h = heap.h;
  Allocator a;
  tlsf_allocator(&a, h);
  Pcg32 rng;
  pcg32_seed(&rng, 7, 11);
  std::vector<Live> live;
  u64 live_bytes = 0;
  u8 next_tag = 1;

  auto pick_size = [&]() -> u64 {
    // Log-uniform from 1 byte to 6 MiB.
    u32 bits = pcg32_next(&rng) % 23;
    u64 lo = 1ull << bits;
    return lo + pcg32_next(&rng) % lo;
  };
  // The pattern covers the first and last 64 bytes and one byte per 64 KiB in between, so
  // multi-MiB blocks cost little to mark and check.
  auto mark = [](u8* p, u64 size, u8 tag) {
    for (u64 i = 0; i < size && i < 64; i++) p[i] = tag;
    for (u64 i = 65536; i < size; i += 65536) p[i] = tag;
    for (u64 i = size > 64 ? size - 64 : 0; i < size; i++) p[i] = tag;
  };
  auto check = [](const u8* p, u64 size, u64 upto, u8 tag) {
    // Checks the marks of a block of `size` bytes that lie below `upto`.
    for (u64 i = 0; i < upto && i < 64; i++) ASSERT_EQ(p[i], tag) << "byte " << i << " of " << size;
    for (u64 i = 65536; i < upto; i += 65536) ASSERT_EQ(p[i], tag) << "byte " << i << " of " << size;
    for (u64 i = size > 64 ? size - 64 : 0; i < upto; i++) ASSERT_EQ(p[i], tag) << "byte " << i << " of " << size;
  };
  auto verify = [&](const Live& l) { check(l.p, l.size, l.size, l.tag); };

  for (u32 op = 0; op < 4000; op++) {
    u32 r = pcg32_next(&rng) % 100;
    if (r < 45 || live.empty()) {
      u64 size = pick_size();
      if (live_bytes + size > MB(192)) continue;
      static const u64 aligns[] = {8, 8, 8, 16, 64, 256, 4096};
      u64 align = aligns[pcg32_next(&rng) % 7];
      u8* p = (u8*)a.alloc(a.ctx, size, align, 0);
      ASSERT_NE(p, nullptr) << "op " << op << " size " << size;
      ASSERT_EQ((uintptr_t)p % align, 0u);
      ASSERT_GE(tlsf_block_size_of(p), size);
      Live l = {p, size, next_tag++};
      if (!next_tag) next_tag = 1;
      mark(p, size, l.tag);
      live.push_back(l);
      live_bytes += size;
    } else if (r < 80) {
      u32 i = pcg32_next(&rng) % (u32)live.size();
      verify(live[i]);
      a.free(a.ctx, live[i].p);
      live_bytes -= live[i].size;
      live[i] = live.back();
      live.pop_back();
    } else {
      u32 i = pcg32_next(&rng) % (u32)live.size();
      Live& l = live[i];
      verify(l);
      u64 size = (pcg32_next(&rng) & 1) ? pick_size() : l.size / 2 + 1;
      if (live_bytes - l.size + size > MB(192)) continue;
      u8* p = (u8*)a.realloc(a.ctx, l.p, size, 0);
      ASSERT_NE(p, nullptr) << "op " << op;
      check(p, l.size, size < l.size ? size : l.size, l.tag);
      live_bytes = live_bytes - l.size + size;
      l.p = p;
      l.size = size;
      mark(p, size, l.tag);
    }
    ASSERT_TRUE(tlsf_check(h)) << "after op " << op;
  }
  for (const Live& l : live) {
    verify(l);
    a.free(a.ctx, l.p);
  }
  EXPECT_TRUE(tlsf_check(h));
  EXPECT_EQ(h->used, 0u);
  EXPECT_EQ(free_block_count(h), 1u);
}

}  // namespace
