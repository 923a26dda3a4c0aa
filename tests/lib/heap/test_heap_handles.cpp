/*
 * Exercises an array that keeps its items packed while callers hold 64-bit handles, with the slot
 * index in the low half and a generation in the high half. A generation is odd while its slot is
 * in use and even once released, so a handle kept past its release stops matching. The tests
 * follow that rule through reuse, swap-removal, growth and counter wrap, over an arena, a TLSF
 * heap and a stack buffer.
 */
#include <gtest/gtest.h>

#include "lib/heap/heap_handles.h"
#include "lib/heap/heap_tlsf.h"

namespace {

struct Item {
  u64 id;
  u8 body[64];
};

struct Fixture {
  Arena* arena;
  Allocator alloc;
  Fixture() : arena(arena_create(MB(8), 0)) { arena_allocator(&alloc, arena); }
  ~Fixture() { arena_destroy(arena); }
};

Item make(u64 id) {
  Item it = {};
  it.id = id;
  // The bytes depend on id as well as position, so comparing whole items with memcmp exposes a
  // copy that is torn or belongs to another id.
  for (u32 i = 0; i < sizeof(it.body); i++) it.body[i] = (u8)(id + i);
  return it;
}

TEST(HandleArray, GenerationsRefuseStaleHandles) {
  Fixture f;
  HandleArray<Item> a;
  handle_array_init(&a, 4, 0, &f.alloc);
  Item x = make(7);
  Handle h = handle_array_alloc(&a, &x);
  EXPECT_EQ(h, 0x100000000ull);  // slot 0, generation 1
  ASSERT_NE(handle_array_get(&a, h), nullptr);
  EXPECT_EQ(handle_array_get(&a, h)->id, 7u);
  // Releasing moves slot 0 from generation 1 to 2 and the next allocation moves it to 3, so h,
  // which still carries 1, can't reach the new item.
  handle_array_free(&a, h);
  EXPECT_EQ(handle_array_get(&a, h), nullptr);
  Item y = make(8);
  Handle h2 = handle_array_alloc(&a, &y);
  EXPECT_EQ(h2, 0x300000000ull);  // the same slot, generation 3
  EXPECT_EQ(handle_array_get(&a, h), nullptr);
  EXPECT_EQ(handle_array_get(&a, h2)->id, 8u);
  handle_array_free(&a, h);  // stale: nothing happens
  EXPECT_EQ(a.count, 1u);
  // Invalid handles: 0, anything below 2^32, slots past the capacity, even (released) generations.
  for (Handle bad : {0ull, 1ull, 0xFFFFFFFFull, (1ull << 32) | 1000u, 2ull << 32, 4ull << 32}) {
    // The live handle is slot 0 with generation 3. 2 << 32 and 4 << 32 name the same slot with
    // other generations, and index 1000 lies past the capacity of 4.
    EXPECT_EQ(handle_array_get(&a, bad), nullptr) << bad;
    handle_array_free(&a, bad);
  }
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(handle_array_get(&a, h2)->id, 8u);
}

TEST(HandleArray, SwapRemoveKeepsOtherHandles) {
  Fixture f;
  HandleArray<Item> a;
  handle_array_init(&a, 8, 0, &f.alloc);
  Item items[3] = {make(1), make(2), make(3)};
  Handle h[3];
  for (u32 i = 0; i < 3; i++) h[i] = handle_array_alloc(&a, &items[i]);
  // Removing the middle item moves the third from position 1 + 1 to 1. Its slot must be redirected
  // there, or h[2] would look up the old position.
  handle_array_free(&a, h[1]);
  EXPECT_EQ(a.count, 2u);
  EXPECT_EQ(a.items[1].id, 3u);  // the last item moved into the freed place
  ASSERT_NE(handle_array_get(&a, h[2]), nullptr);
  EXPECT_EQ(memcmp(handle_array_get(&a, h[2]), &items[2], sizeof(Item)), 0);
  EXPECT_EQ(handle_array_get(&a, h[0])->id, 1u);
  EXPECT_EQ(handle_array_handle_at(&a, 1), h[2]);
  EXPECT_EQ(handle_array_handle_at(&a, 0), h[0]);
}

TEST(HandleArray, GrowsAndKeepsEverything) {
  Tlsf* heap = tlsf_create(MB(16), KB(64));
  Allocator alloc;
  tlsf_allocator(&alloc, heap);
  HandleArray<Item> a;
  handle_array_init(&a, 8, 0, &alloc);
  Handle h[100];
  for (u32 i = 0; i < 100; i++) {
    Item it = make(i);
    h[i] = handle_array_alloc(&a, &it);
    if (i == 8) {
      EXPECT_EQ(a.capacity, 16u);  // the ninth allocation doubles the capacity
    }
    // The first release is h[11] at i = 12 and the last is h[98] at i = 99, so releases are
    // interleaved with growth. The formula for freed below restates this from the released index:
    // 30 items go, 70 stay.
    if (i % 3 == 0 && i > 9) handle_array_free(&a, h[i - 1]);
  }
  EXPECT_GE(a.capacity, 64u);
  for (u32 i = 0; i < 100; i++) {
    bool freed = (i + 1) % 3 == 0 && i + 1 >= 12 && i + 1 < 100;
    Item* it = handle_array_get(&a, h[i]);
    if (freed) {
      EXPECT_EQ(it, nullptr) << i;
    } else {
      ASSERT_NE(it, nullptr) << i;
      Item want = make(i);
      EXPECT_EQ(memcmp(it, &want, sizeof(Item)), 0) << i;
    }
  }
  tlsf_destroy(heap);
}

TEST(HandleArray, GenerationZeroIsNeverHandedOut) {
  u8 memory[1024] __attribute__((aligned(16)));
  HandleArray<u64> a;
  ASSERT_LE(handle_array_memory_size(4, sizeof(u64)), sizeof(memory));
  handle_array_init_buffer(&a, memory, 4);
  // Drive slot 0 around the 32-bit counter: released at 0xFFFFFFFF + 1 = 0, handed out again as 1.
  u64 v = 5;
  Handle h = handle_array_alloc(&a, &v);
  a.slots[0].generation = 0xFFFFFFFFu;  // as if 2^31 - 1 more cycles had passed
  // The handle is fetched again because the one from the allocation carries generation 1 and would
  // be refused after the counter is overwritten.
  h = handle_array_handle_at(&a, 0);
  handle_array_free(&a, h);
  EXPECT_EQ(a.slots[0].generation, 0u);
  Handle again = handle_array_alloc(&a, &v);
  // Slot 0 with generation 0 would make the handle 0, which is reserved as invalid.
  EXPECT_EQ(again >> 32, 1u);
  EXPECT_NE(handle_array_get(&a, again), nullptr);
}

TEST(HandleArrayDeathTest, Limits) {
  Fixture f;
  HandleArray<Item> capped;
  handle_array_init(&capped, 8, 8, &f.alloc);
  Item it = make(1);
  for (u32 i = 0; i < 8; i++) handle_array_alloc(&capped, &it);
  // The death statement runs in a child process, so the array here still holds its eight items.
  EXPECT_DEATH(handle_array_alloc(&capped, &it), "assert triggered: HandleArray exceeded max_capacity 8");

  u8 memory[512] __attribute__((aligned(16)));
  HandleArray<u32> fixed;
  handle_array_init_buffer(&fixed, memory, 2);
  u32 v = 1;
  handle_array_alloc(&fixed, &v);
  handle_array_alloc(&fixed, &v);
  EXPECT_DEATH(handle_array_alloc(&fixed, &v), "assert triggered: handle array full \\(capacity 2\\)");
}

}  // namespace
