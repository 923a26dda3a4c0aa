// Lock-free lookups while other threads register components (run under ThreadSanitizer too).
#include <atomic>

#include "ecs_test_util.h"

namespace {

// Two writer threads register 200 new components each while two reader threads keep looking up 40
// known components, 3000 entities and the half-registered names. Readers count mismatches in a
// shared atomic, and the main thread asserts on it after joining. It then checks that the 400 new
// ids are nonzero, distinct, stable on re-registration and alive.
TEST(EcsConcurrency, LookupsWhileRegistering) {
  EcsTestContext context;
  EcsWorld* world = ecs_world_create();
  constexpr u32 KNOWN = 40;
  constexpr u32 PER_WRITER = 200;  // two writers pass the 248 small ids into the large ones
  static char known[KNOWN][16];
  static char fresh[2][PER_WRITER][16];
  u64 known_ids[KNOWN];
  for (u32 i = 0; i < KNOWN; i++) {
    snprintf(known[i], sizeof(known[i]), "Known%u", i);
    // Sizes run from 4 to 43, one per component, so a lookup that returns another component's info
    // shows up as a wrong size.
    known_ids[i] = ecs_component_register(world, 4 + i, 4, known[i]);
  }
  for (u32 wr = 0; wr < 2; wr++)
    for (u32 i = 0; i < PER_WRITER; i++) snprintf(fresh[wr][i], sizeof(fresh[wr][i]), "W%uC%u", wr, i);
  std::vector<u64> entities;
  for (u32 i = 0; i < 3000; i++) entities.push_back(ecs_entity_new(world));

  std::atomic<u32> writers_done{0};
  std::atomic<u32> failures{0};
  u64 fresh_ids[2][PER_WRITER] = {};
  std::vector<std::thread> threads;
  for (u32 wr = 0; wr < 2; wr++) {
    threads.emplace_back([&, wr] {
      for (u32 i = 0; i < PER_WRITER; i++) {
        // Each writer fills only its own row, so the plain array needs no lock; the main thread
        // reads it after the joins.
        fresh_ids[wr][i] = ecs_component_register(world, 8, 8, fresh[wr][i]);
      }
      writers_done.fetch_add(1);
    });
  }
  for (u32 rd = 0; rd < 2; rd++) {
    threads.emplace_back([&, rd] {
      u32 rounds = 0;
      // Readers overlap the writers to the end, and still make three passes if the writers finish
      // first.
      while (writers_done.load() < 2 || rounds < 3) {
        for (u32 i = 0; i < KNOWN; i++) {
          if (ecs_component_register(world, 4 + i, 4, known[i]) != known_ids[i]) failures.fetch_add(1);
          if (ecs_component_find_hash(world, ecs_name_hash(known[i])) != known_ids[i]) failures.fetch_add(1);
          EcsComponentInfo* info = ecs_component_info_try(world, known_ids[i]);
          if (!info || info->size != 4 + i) failures.fetch_add(1);
          if (!ecs_is_alive(world, known_ids[i])) failures.fetch_add(1);
        }
        // Reader 0 checks entities 0, 7, 14 and so on, reader 1 checks 1, 8, 15.
        for (u32 i = rd; i < entities.size(); i += 7)
          if (!ecs_is_alive(world, entities[i])) failures.fetch_add(1);
        // Components being registered right now: found complete, or not yet found.
        for (u32 wr = 0; wr < 2; wr++) {
          for (u32 i = 0; i < PER_WRITER; i += 13) {
            u64 id = ecs_component_find_hash(world, ecs_name_hash(fresh[wr][i]));
            if (!id) continue;
            EcsComponentInfo* info = ecs_component_info_try(world, id);
            if (!info || info->size != 8 || info->id != id || !ecs_is_alive(world, id)) failures.fetch_add(1);
          }
        }
        rounds++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  // 40 + 2 * 200 = 440: repeated registrations by the readers must add nothing.
  EXPECT_EQ(world->component_count, (i32)(KNOWN + 2 * PER_WRITER));
  std::vector<u64> all;
  for (u32 wr = 0; wr < 2; wr++)
    for (u32 i = 0; i < PER_WRITER; i++) {
      ASSERT_NE(fresh_ids[wr][i], 0u);
      EXPECT_EQ(ecs_component_register(world, 8, 8, fresh[wr][i]), fresh_ids[wr][i]);
      EXPECT_TRUE(ecs_is_alive(world, fresh_ids[wr][i]));
      all.push_back(fresh_ids[wr][i]);
    }
  std::sort(all.begin(), all.end());
  // After sorting, equal ids would be neighbours, and unique would return an earlier position than
  // the end.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  for (u64 e : entities) EXPECT_TRUE(ecs_is_alive(world, e));
  ecs_world_destroy(world);
}

}  // namespace
