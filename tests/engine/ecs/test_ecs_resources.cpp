// Resources.
#include "ecs_test_util.h"

namespace {

using EcsResourceTest = EcsWorldTest;

// Indices count from 1, so 0 is free to mean "not found", for an unknown name as well as an empty
// one.
TEST_F(EcsResourceTest, AddFindGetSet) {
  EXPECT_EQ(ecs_resource_find(world, "Input"), 0u);
  EXPECT_EQ(ecs_resource_find(world, ""), 0u);
  u32 input = ecs_resource_add(world, 64, 16, "Input");
  EXPECT_EQ(input, 1u);
  u8* data = (u8*)ecs_resource_get(world, input);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ((uintptr_t)data % 16, 0u);
  for (u32 i = 0; i < 64; i++) ASSERT_EQ(data[i], 0);
  // A nonzero marker byte: if adding the name again cleared or replaced the storage, the 42 would
  // be gone.
  data[3] = 42;
  // Adding again returns the same index and storage, untouched.
  EXPECT_EQ(ecs_resource_add(world, 64, 16, "Input"), input);
  EXPECT_EQ(((u8*)ecs_resource_get(world, input))[3], 42);
  EXPECT_EQ(ecs_resource_find(world, "Input"), input);

  u32 assets = ecs_resource_declare(world, "Assets");
  EXPECT_EQ(assets, 2u);
  EXPECT_EQ(ecs_resource_get(world, assets), nullptr);
  EXPECT_EQ(ecs_resource_declare(world, "Assets"), assets);
  // Read after the add and the declare, so the differences below count the set calls alone:
  // binding gives +1, the same pointer adds nothing, unbinding gives +2.
  u64 v0 = ecs_resource_version(world);
  int record = 5;
  ecs_resource_set(world, assets, &record);
  EXPECT_EQ(ecs_resource_get(world, assets), &record);
  EXPECT_EQ(ecs_resource_version(world), v0 + 1);
  ecs_resource_set(world, assets, &record);  // same pointer: version unchanged
  EXPECT_EQ(ecs_resource_version(world), v0 + 1);
  ecs_resource_set(world, assets, nullptr);  // unbound again
  EXPECT_EQ(ecs_resource_version(world), v0 + 2);
  // A declared entry added later keeps its index (a declared entry records no layout).
  EXPECT_EQ(ecs_resource_add(world, 8, 8, "Assets"), assets);

  // Invalid indices.
  for (u32 bad : {0u, world->resource_count + 1}) {
    // With two resources the bad indices are 0 and 3, one below and one past the valid range 1 to
    // 2.
    EXPECT_EQ(ecs_resource_get(world, bad), nullptr);
    EXPECT_EQ(ecs_resource_ensure(world, bad), nullptr);
    ecs_resource_set(world, bad, &record);
  }
  // Still +2: neither the add on the declared entry nor the sets on bad indices moved the version.
  EXPECT_EQ(ecs_resource_version(world), v0 + 2);
}

TEST_F(EcsResourceTest, EnsureAllocatesRecordedSize) {
  u32 a = ecs_resource_add(world, 100, 8, "Sized");
  void* first = ecs_resource_get(world, a);
  // Unbinding drops the pointer but keeps the recorded size of 100, which ensure needs to allocate
  // again.
  ecs_resource_set(world, a, nullptr);
  // Taken after the unbinding, so the +1 below belongs to ensure alone.
  u64 v = ecs_resource_version(world);
  u8* p = (u8*)ecs_resource_ensure(world, a);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, first);
  EXPECT_EQ((uintptr_t)p % ECS_RESOURCE_ENSURE_ALIGN, 0u);
  for (u32 i = 0; i < 100; i++) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(ecs_resource_version(world), v + 1);
  EXPECT_EQ(ecs_resource_ensure(world, a), p);  // bound: no new storage
  EXPECT_EQ(ecs_resource_version(world), v + 1);
}

TEST_F(EcsResourceTest, ChunksHoldManyResources) {
  char names[70][12];
  for (u32 i = 0; i < 70; i++) {
    snprintf(names[i], sizeof(names[i]), "R%u", i);
    // The pointers are made-up values that are only compared, never dereferenced. Resource i gets
    // i + 1 as both pointer and index, so index 33 must hold 33.
    ASSERT_EQ(ecs_resource_insert(world, (void*)(uintptr_t)(i + 1), 4, names[i]), i + 1);
  }
  EXPECT_EQ(ecs_resource_find(world, "R32"), 33u);  // the 33rd opens the second chunk
  EXPECT_EQ(ecs_resource_get(world, 33), (void*)(uintptr_t)33);
  EXPECT_EQ(ecs_resource_find(world, "R69"), 70u);
  EXPECT_EQ(ecs_resource_entry(world, 70)->name_hash, ecs_name_hash("R69"));
}

using EcsResourceDeathTest = EcsWorldTest;

TEST_F(EcsResourceDeathTest, CollisionsAndLayoutChangesAreRefused) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ecs_resource_add(world, 32, 8, "declinate");
  // FNV-1a 32 ("declinate") == FNV-1a 32 ("macallums"): a lookup of the other name finds nothing.
  EXPECT_EQ(ecs_resource_find(world, "macallums"), 0u);
  // The death happens in a child process, so the parent's world still holds only 'declinate' for
  // the checks that follow.
  EXPECT_DEATH(ecs_resource_add(world, 32, 8, "macallums"),
               "assert triggered: ecs: resource names 'declinate' and 'macallums' have the same hash");
  EXPECT_DEATH(ecs_resource_declare(world, "macallums"), "have the same hash");
  EXPECT_DEATH(ecs_resource_add(world, 48, 8, "declinate"),
               "assert triggered: ecs: resource 'declinate' added again with size 48 and alignment 8 "
               "\\(it has size 32 and alignment 8\\)");
  // The size matches here, so a different alignment alone is enough to be refused.
  EXPECT_DEATH(ecs_resource_add(world, 32, 16, "declinate"), "added again with size 32 and alignment 16");
}

}  // namespace
