/*
 * Checks that the physics code built for three instruction sets is chosen correctly and behaves as
 * one implementation. A world's table is looked up from its level, set by a CpuLevelScope around
 * creation, and later calls take only the world. The tests go from the static tables, through
 * several worlds alive together, to a byte comparison of simulated results, and end with calls on
 * a null world.
 */
#include "../physics/physics_test_util.h"

#include <gtest/gtest.h>

using namespace phys_test;

namespace {

TEST(PhysicsDispatch, TablesAgreeOnLayout) {
  const PhysicsBackend* tables[3] = {&phys_backend_sse42, &phys_backend_avx, &phys_backend_avx2};
  const u32 widths[3] = {4, 4, 8};
  for (u32 l = 0; l < 3; ++l) {
    EXPECT_EQ(tables[l]->level, l);
    EXPECT_EQ(tables[l]->simd_width, widths[l]);
    // The test reads w->shapes and w->bodies directly, so each build must agree with this one on
    // the size of PhysicsWorld.
    EXPECT_EQ(tables[l]->world_size, sizeof(PhysicsWorld));
    EXPECT_NE(tables[l]->world_create, nullptr);
    EXPECT_NE(tables[l]->step, nullptr);
    EXPECT_NE(tables[l]->body_set_mass, nullptr);
    // The levels are separate compilations: their operations are different functions.
    if (l) {
      EXPECT_NE((void*)tables[l]->body_create, (void*)tables[0]->body_create);
    }
  }
  EXPECT_EQ(physics_backend_for_level(2), &phys_backend_avx2);
  EXPECT_EQ(physics_backend_for_level(1), &phys_backend_avx);
  EXPECT_EQ(physics_backend_for_level(0), &phys_backend_sse42);
  // A level without a table, such as 7, falls back to sse42.
  EXPECT_EQ(physics_backend_for_level(7), &phys_backend_sse42);
}

TEST(PhysicsDispatch, LevelChosenAtCreationAndKept) {
  __builtin_cpu_init();
  // Highest level this CPU can run. The loops stop there, since executing unsupported instructions
  // would kill the process; with avx but no avx2, levels 0 and 1 run.
  u32 machine = __builtin_cpu_supports("avx2") ? 2 : (__builtin_cpu_supports("avx") ? 1 : 0);
  PhysicsWorld* worlds[3] = {};
  const char* names[3] = {"sse42", "avx", "avx2"};
  for (u32 l = 0; l <= machine; ++l) {
    // The scope ends with each iteration, so the loop below must get its level from the world
    // itself.
    CpuLevelScope scope(names[l]);
    worlds[l] = physics_world_create(nullptr);
    EXPECT_EQ(physics_world_backend(worlds[l])->level, l);
  }
  // Each world keeps its own table while the others exist.
  for (u32 l = 0; l <= machine; ++l) {
    PhysicsBodyShapeDesc s = sphere_shape(1);
    PhysicsBodyDesc d = body_desc(2, {0, 0, 0}, &s, 1);
    EXPECT_NE(physics_body_create(worlds[l], &d), 0u);
    physics_step_dt(worlds[l], 0);
    EXPECT_EQ(physics_world_backend(worlds[l])->level, l);
  }
  for (u32 l = 0; l <= machine; ++l) physics_world_destroy(worlds[l]);
}

// The same commands give bit-identical bodies at every level the machine runs.
TEST(PhysicsDispatch, SameResultsAtEveryLevel) {
  __builtin_cpu_init();
  u32 machine = __builtin_cpu_supports("avx2") ? 2 : (__builtin_cpu_supports("avx") ? 1 : 0);
  const char* names[3] = {"sse42", "avx", "avx2"};
  std::vector<f32> results[3];
  for (u32 l = 0; l <= machine; ++l) {
    CpuLevelScope scope(names[l]);
    PhysicsWorld* w = physics_world_create(nullptr);
    PhysicsBodyShapeDesc shapes[2] = {sphere_shape(0.3f, 2.0f, {0.1f, 0.2f, 0}), box_shape(v3{0.4f, 0.2f, 0.7f}, 0.5f)};
    shapes[1].rotation = quat{0.1f, 0.2f, 0.3f, 0.9f};
    PhysicsHandle h[16];
    for (u32 i = 0; i < 16; ++i) {
      PhysicsBodyDesc d = body_desc(2, {(f32)i * 0.37f, 1, -(f32)i}, shapes, 2);
      d.rotation = quat{0, 0.38268343f, 0, 0.9238795f};
      h[i] = physics_body_create(w, &d);
    }
    physics_step_dt(w, 0);
    for (u32 i = 0; i < 16; ++i) {
      physics_body_apply_impulse_at(w, h[i], v3{0.3f, (f32)i, -1}, v3{(f32)i, 1.5f, 0.25f});
      physics_body_apply_point_velocity(w, h[i], v3{0, 1, 0}, v3{1, 0.5f, 0}, 2.5f);
      // Bodies 0, 3, 6, 9, 12 and 15 get explicit mass data, so both mass paths feed the
      // comparison.
      if (i % 3 == 0) {
        PhysicsMassData m = {2, {0, 0.3f, 0}, 1, 2, 3, 0.1f, 0, 0};
        physics_body_set_mass_data(w, h[i], &m);
      }
    }
    physics_step_dt(w, 0);
    for (u32 i = 0; i < 16; ++i) {
      v3 l2, a;
      physics_body_get_velocity(w, h[i], &l2, &a);
      for (f32 v : {l2.x, l2.y, l2.z, a.x, a.y, a.z}) results[l].push_back(v);
      // Handle to body slot to its first shape; the second shape's box is not compared.
      aabb b = w->shapes[w->bodies[physics_handle_index(h[i])].first_shape].fat;
      for (f32 v : {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z}) results[l].push_back(v);
    }
    physics_world_destroy(w);
  }
  for (u32 l = 1; l <= machine; ++l) {
    // Must stop on a mismatch, because memcmp reads level 0's byte count from both buffers: 16
    // bodies of 12 floats, 768 bytes.
    ASSERT_EQ(results[l].size(), results[0].size());
    EXPECT_EQ(memcmp(results[l].data(), results[0].data(), results[0].size() * sizeof(f32)), 0) << names[l];
  }
}

TEST(PhysicsDispatch, NullWorldUsesTheBaseline) {
  // Starts nonzero so that the 0 below proves the call wrote it.
  u32 n = 3;
  EXPECT_EQ(physics_world_get_slept_bodies(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(physics_world_get_step_times(nullptr), nullptr);
  PhysicsSensorEvents se;
  EXPECT_EQ(physics_world_get_sensor_events(nullptr, &se)->end_count, 0u);
  physics_world_set_contact_reports(nullptr, 1);
  physics_world_destroy(nullptr);
}

}  // namespace
