#include <gtest/gtest.h>

#include <unordered_map>
#include <vector>

#include "lib/algo/algo_random.h"
#include "lib/quic/map/quic_map.h"
#include "lib/quic/quic_test_heap.h"

namespace {

struct QuicMapTest : ::testing::Test {
  CountingHeap heap;
  QuicMap map = {};
  int records[64] = {};
  void SetUp() override { counting_heap_init(&heap); }
  void TearDown() override {
    quic_map_free(&map);
    EXPECT_EQ(heap.live, 0);
  }
  // Keys whose home slot (under `mask`) is `home`, searched from `from` upwards.
  static std::vector<u64> keys_with_home(u32 mask, u32 home, u32 n, u64 from = 1) {
    std::vector<u64> keys;
    for (u64 k = from; keys.size() < n; k++)
      if ((quic_map_hash(k) & mask) == home) keys.push_back(k);
    return keys;
  }
};

TEST_F(QuicMapTest, KeyZeroReplacementAndGrowth) {
  quic_map_init(&map, &heap.allocator, 16);
  quic_map_put(&map, 0, &records[0]);
  EXPECT_EQ(quic_map_find(&map, 0), &records[0]);
  for (u64 k = 1; k < 8; k++) quic_map_put(&map, k, &records[k]);
  EXPECT_EQ(map.count, 8u);
  EXPECT_EQ(map.mask, 15u);
  // Replacing at exactly half full neither counts nor grows.
  quic_map_put(&map, 3, &records[40]);
  EXPECT_EQ(map.count, 8u);
  EXPECT_EQ(map.mask, 15u);
  EXPECT_EQ(quic_map_find(&map, 3), &records[40]);
  // The ninth distinct key doubles the slots; every earlier key is still found.
  quic_map_put(&map, 8, &records[8]);
  EXPECT_EQ(map.mask, 31u);
  EXPECT_EQ(map.count, 9u);
  for (u64 k = 0; k < 9; k++) EXPECT_EQ(quic_map_find(&map, k), k == 3 ? &records[40] : &records[k]);
  quic_map_remove(&map, 0);
  EXPECT_EQ(quic_map_find(&map, 0), nullptr);
  quic_map_remove(&map, 12345);  // absent: nothing changes
  EXPECT_EQ(map.count, 8u);
  quic_map_free(&map);
  EXPECT_EQ(map.slots, nullptr);
  EXPECT_EQ(map.count, 0u);
  EXPECT_EQ(quic_map_find(&map, 1), nullptr);
  quic_map_remove(&map, 1);
  quic_map_init(&map, &heap.allocator, 4);  // usable again
  quic_map_put(&map, 1, &records[1]);
  EXPECT_EQ(quic_map_find(&map, 1), &records[1]);
}

TEST_F(QuicMapTest, RemovalInsideAClusterThatWraps) {
  quic_map_init(&map, &heap.allocator, 16);
  // Homes 14, 15, 15 and 0, placed at 14, 15, 0 and 1.
  u64 a = keys_with_home(15, 14, 1)[0];
  std::vector<u64> b = keys_with_home(15, 15, 2);
  u64 d = keys_with_home(15, 0, 1)[0];
  const u64 keys[4] = {a, b[0], b[1], d};
  for (int i = 0; i < 4; i++) quic_map_put(&map, keys[i], &records[i]);
  EXPECT_EQ(map.slots[14].key, a);
  EXPECT_EQ(map.slots[15].key, b[0]);
  EXPECT_EQ(map.slots[0].key, b[1]);
  EXPECT_EQ(map.slots[1].key, d);
  quic_map_remove(&map, b[0]);
  EXPECT_EQ(quic_map_find(&map, a), &records[0]);
  EXPECT_EQ(quic_map_find(&map, b[1]), &records[2]);
  EXPECT_EQ(quic_map_find(&map, d), &records[3]);
  EXPECT_EQ(quic_map_find(&map, b[0]), nullptr);
  // Backward shift: b[1] moved home to 15, d to its home 0, and slot 1 is free again.
  EXPECT_EQ(map.slots[15].key, b[1]);
  EXPECT_EQ(map.slots[0].key, d);
  EXPECT_EQ(map.slots[1].value, nullptr);
}

TEST_F(QuicMapTest, RandomOperationsMatchAnUnorderedMap) {
  quic_map_init(&map, &heap.allocator, 16);
  Pcg32 rng;
  pcg32_seed(&rng, 11, 5);
  std::unordered_map<u64, void*> model;
  for (int step = 0; step < 50000; step++) {
    // Small key range so removals hit live clusters often; some keys land on slot 0's neighbours.
    u64 key = pcg32_next(&rng) % 300;
    void* value = &records[pcg32_next(&rng) % 64];
    switch (pcg32_next(&rng) % 3) {
      case 0:
      case 1:
        quic_map_put(&map, key, value);
        model[key] = value;
        break;
      default:
        quic_map_remove(&map, key);
        model.erase(key);
        break;
    }
    ASSERT_LE(2 * map.count, map.mask + 1);
    if (step % 101 == 0) {
      ASSERT_EQ(map.count, model.size());
      for (u64 k = 0; k < 300; k++) {
        auto it = model.find(k);
        ASSERT_EQ(quic_map_find(&map, k), it == model.end() ? nullptr : it->second) << "key " << k;
      }
    }
  }
}

TEST(QuicMapDeathTest, SlotCountMustBeAPowerOfTwo) {
  CountingHeap heap;
  counting_heap_init(&heap);
  QuicMap map = {};
  EXPECT_DEATH(quic_map_init(&map, &heap.allocator, 12), "slot_count && \\(slot_count & \\(slot_count - 1\\)\\) == 0");
  EXPECT_DEATH(quic_map_init(&map, &heap.allocator, 0), "assert triggered");
}

}  // namespace
