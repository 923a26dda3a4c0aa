// The ECS binding: the resource "AssetSystem", and the load, commit and index systems run by the
// world's flush on every lane.
#include <gtest/gtest.h>

#include <thread>

#include "asset_test_util.h"
#include "engine/assets/asset_ecs.h"
#include "engine/ecs/ecs.h"

static void ecs_frames(u32 lanes) {
  TempCwd cwd;
  write_file("cooked/catalog.qxa", make_plain("AssetCatalogBlob", 72, 0));  // no entries
  write_file("cooked/m.qxa", make_node(1, {"cooked/t.qxa"}));
  write_file("cooked/t.qxa", make_node(2));
  LaneRig rig(lanes);  // contexts of the group; the threads below take them
  EcsWorld* world = nullptr;
  AssetSystem* system = nullptr;
  u64 model = 0;
  bool ready_after_first = false, catalog_after_first = false;
  i32 enqueued_twice = 0;
  auto lane_body = [&](u32 lane) {
    if (lane == 0) {
      world = ecs_world_create();
      AssetSystemCreateDesc d{};
      d.reserve_size = MB(64);
      d.lane_reserve_size = MB(64);
      d.commit_size = KB(256);
      system = ecs_asset_add(world, &d);
      add_test_node_type(system);
      AssetLoadDesc load{};
      load.path = "cooked/m.qxa";
      model = asset_load(system, &load);
    }
    lane_group_sync(&rig.group, lanes);
    for (int frame = 0; frame < 2; ++frame) {
      ecs_asset_schedule(world);
      ecs_asset_schedule(world);  // a second call in the same frame adds nothing
      if (lane == 0 && frame == 0) enqueued_twice = world->enqueue_count;
      ecs_flush(world, 1.0f / 60.0f);
      lane_group_sync(&rig.group, lanes);
      if (lane == 0 && frame == 0) {
        ready_after_first = asset_is_ready(system, model);
        catalog_after_first = system->catalog_ready != 0;
      }
      lane_group_sync(&rig.group, lanes);
      tctx_reset_temp();
    }
  };
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; ++i) {
    threads.emplace_back([&, i] {
      tctx_set_current(&rig.ctx[i]);
      lane_body(i);
      tctx_set_current(nullptr);
    });
  }
  lane_body(0);
  for (auto& t : threads) t.join();

  EXPECT_EQ(ecs_resource_get(world, ecs_resource_find(world, "AssetSystem")), system);
  EXPECT_EQ(system->lane_count, lanes);
  EXPECT_EQ(enqueued_twice, 3);
  EXPECT_TRUE(ready_after_first) << lanes;
  EXPECT_TRUE(catalog_after_first) << lanes;  // indexed right after the commit that loaded it
  const TestNodeBlob* m = (const TestNodeBlob*)asset_get_data(system, model);
  ASSERT_TRUE(m);
  EXPECT_TRUE(asset_is_ready(system, m->ref.handle));
  ecs_world_destroy(world);
}

TEST(AssetEcs, FlushRunsLoadCommitAndIndexOneLane) { ecs_frames(1); }
TEST(AssetEcs, FlushRunsLoadCommitAndIndexFourLanes) { ecs_frames(4); }
