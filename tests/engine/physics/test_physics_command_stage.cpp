#include "physics_test_util.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace phys_test;

namespace {

constexpr u32 kBodies = 40;

struct Scenario {
  PhysicsWorld* world = nullptr;
  PhysicsHandle handles[kBodies] = {};
  std::atomic<u32> created_seen{0};
  std::atomic<u32> pending_in_hook{0};
  u32 command_hook_calls = 0;
  std::vector<f64> digest;
};

void created_hook(PhysicsWorld* w, u32 first, u32 count, void* user) {
  Scenario* s = (Scenario*)user;
  u32 n = 0;
  const PhysicsCreatedBody* c = physics_world_get_created_bodies(w, &n);
  for (u32 i = first; i < first + count; ++i) {
    s->handles[c[i].user] = c[i].handle;
    // Nothing of the step has been applied yet: the body is still pending.
    if (!physics_body_get_pose(w, c[i].handle, nullptr, nullptr)) s->pending_in_hook++;
    s->created_seen++;
  }
}

void command_hook(PhysicsWorld* w, void* user) { ((Scenario*)user)->command_hook_calls++; }

// Keys are a permutation of 0..kBodies-1; body i is prepared on lane i % lanes.
u64 key_of(u32 i) { return (i * 17u + 5u) % kBodies; }

void run_scenario(Scenario* s, u32 lanes, bool swap_lanes) {
  static PhysicsBodyShapeDesc sphere = sphere_shape(0.25f, 2.0f);
  static PhysicsBodyShapeDesc box = box_shape(v3{0.5f, 0.25f, 0.5f});
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      PhysicsWorldDesc wd = {};
      wd.gravity = {0, -9.81f, 0};
      s->world = physics_world_create(&wd);
    }
    lane_barrier_sync();
    PhysicsWorld* w = s->world;
    u32 me = swap_lanes ? lanes - 1 - lane : lane;
    for (u32 i = 0; i < kBodies; ++i) {
      if (i % lanes != me) continue;
      PhysicsBodyDesc d = body_desc(i % 5 == 0 ? PHYSICS_BODY_KINEMATIC : PHYSICS_BODY_DYNAMIC,
                                    v3{(f32)i, 1.0f + (f32)(i % 3), 0}, i % 2 ? &sphere : &box, 1);
      if (i == 0) d.type = PHYSICS_BODY_STATIC;
      if (i % 7 == 3) d.start_asleep = 1;
      d.user_data = 1000 + i;
      ASSERT_EQ(physics_body_prepare(w, &d, key_of(i), (i32)i), 1u);
    }
    PhysicsStepDesc sd = {};
    sd.dt = 1.0f / 60;
    sd.created_hook = created_hook;
    sd.command_hook = command_hook;
    sd.command_hook_if_pending = 1;
    sd.user = s;
    physics_step(w, &sd);
    lane_barrier_sync();

    // Commands for the same bodies from different lanes, pushed in different orders.
    for (u32 i = 1; i < kBodies; ++i) {
      PhysicsHandle h = s->handles[i];
      if (i % lanes == me) {
        // Two velocity commands of one body from two lanes apply in lane order, which differs
        // between lane counts: bodies moved kinematically below get no second one.
        if (i % 5 != 0) physics_body_set_velocity(w, h, v3{0, (f32)i, 0}, v3{0.1f * (f32)i, 0, 0});
        physics_body_set_transform(w, h, v3{(f32)i, 5, 5}, quat{0, 0, 0, 0});
      }
      if ((i + 1) % lanes == me) {
        physics_body_apply_linear_impulse(w, h, v3{1, 0, 0});
        if (i % 4 == 1) physics_body_set_mass(w, h, 4.0f);
        if (i % 6 == 2) {
          PhysicsMassData m = {3, {0, 0.1f, 0}, 1, 1, 1, 0, 0, 0};
          physics_body_set_mass_data(w, h, &m);
        }
      }
      if ((i + 2) % lanes == me) {
        if (i % 9 == 4) physics_body_set_locks(w, h, PHYSICS_LOCK_LINEAR_Y | PHYSICS_LOCK_ANGULAR_X);
        if (i % 11 == 5) physics_body_destroy(w, h);
        if (i % 13 == 6) physics_body_set_awake(w, h, 0);
        if (i % 5 == 0) physics_body_move_kinematic_queued(w, h, v3{(f32)i, 2, 1}, quat{0, 0, 0, 1}, 0.5f);
      }
    }
    physics_step(w, &sd);
    lane_barrier_sync();
    if (lane == 0) s->digest.push_back(physics_world_get_stats(w)->words[PHYS_STAT_COMMANDS_APPLIED]);
    if (lane == 0) s->digest.push_back(w->moved_kinematic_count);
    physics_step(w, &sd);  // kinematic bodies no longer driven stop here
    lane_barrier_sync();
    if (lane == 0) {
      const PhysicsStepStats* st = physics_world_get_stats(w);
      for (u32 k = 0; k < 12; ++k) s->digest.push_back(st->words[k]);
      for (u32 i = 0; i < kBodies; ++i) {
        PhysicsHandle h = s->handles[i];
        s->digest.push_back((f64)h);
        v3 p = {}, l = {}, a = {};
        quat q = {};
        s->digest.push_back(physics_body_get_pose(w, h, &p, &q));
        physics_body_get_velocity(w, h, &l, &a);
        for (f32 v : {p.x, p.y, p.z, q.x, q.y, q.z, q.w, l.x, l.y, l.z, a.x, a.y, a.z}) s->digest.push_back(v);
        s->digest.push_back(physics_body_is_awake(w, h));
      }
      EXPECT_TRUE(phys_sse42::phys_tree_check(&w->trees[0]));
      EXPECT_TRUE(phys_sse42::phys_tree_check(&w->trees[1]));
      physics_world_destroy(w);
    }
  });
}

TEST(PhysicsCommandStage, SameResultOnEveryLaneCount) {
  Scenario one;
  run_scenario(&one, 1, false);
  ASSERT_FALSE(one.digest.empty());
  EXPECT_EQ(one.created_seen.load(), kBodies);
  EXPECT_EQ(one.pending_in_hook.load(), kBodies);
  EXPECT_EQ(one.command_hook_calls, 1u);  // only the step with prepared bodies (the hook's flag is set)
  for (u32 lanes : {2u, 4u, 8u}) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(::testing::Message() << lanes << " lanes" << (swap ? ", swapped" : ""));
      Scenario s;
      run_scenario(&s, lanes, swap);
      EXPECT_EQ(s.created_seen.load(), kBodies);
      ASSERT_EQ(s.digest.size(), one.digest.size());
      for (size_t k = 0; k < s.digest.size(); ++k) {
        if (s.digest[k] != one.digest[k]) {
          ADD_FAILURE() << "digest differs at " << k << ": " << s.digest[k] << " vs " << one.digest[k];
          break;
        }
      }
    }
  }
}

TEST(PhysicsCommandStage, PreparedBodiesInKeyOrderAndCommandOrder) {
  PhysicsWorld* w = nullptr;
  PhysicsHandle h7 = 0, h3 = 0;
  static PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
  run_lanes(2, [&](u32 lane) {
    if (lane == 0) w = physics_world_create(nullptr);
    lane_barrier_sync();
    PhysicsBodyDesc d = body_desc(2, {0, 0, 0}, &sphere, 1);
    physics_body_prepare(w, &d, lane == 0 ? 7 : 3, (i32)lane);
    physics_step_dt(w, 0);
    lane_barrier_sync();
    if (lane == 0) {
      // Created in key order: key 3 (lane 1) took the first slot.
      for (u32 s = 0; s < w->slot_count; ++s) {
        PhysicsHandle h = physics_handle_make(s, w->slots[s].generation);
        if (w->bodies[s].user_data == 0 && s == 0) h3 = h;
        if (s == 1) h7 = h;
      }
    }
    lane_barrier_sync();
    // Lane 1 pushes the mass change first, lane 0 the impulse: the impulse (kind 7) still applies
    // before the mass change (kind 15), so it acts on the old mass.
    if (lane == 1) physics_body_set_mass(w, h3, 100.0f);
    lane_barrier_sync();
    if (lane == 0) physics_body_apply_linear_impulse(w, h3, v3{1, 0, 0});
    physics_step_dt(w, 0);
  });
  ASSERT_NE(h3, 0u);
  ASSERT_NE(h7, 0u);
  EXPECT_EQ(physics_handle_index(h3), 0u);
  v3 l, a;
  physics_body_get_velocity(w, h3, &l, &a);
  EXPECT_NEAR(l.x, 1.0f / 0.5235988f, 1e-4f);  // mass of a sphere of radius 0.5, density 1
  EXPECT_EQ(w->bodies[0].mass, 100.0f);
  physics_world_destroy(w);
}

TEST(PhysicsCommandStage, QuietStepOnlyPlans) {
  PhysicsWorld* w = physics_world_create(nullptr);
  physics_step_dt(w, 0);
  const PhysicsStepStats* st = physics_world_get_stats(w);
  EXPECT_EQ(st->step_count, 1u);
  EXPECT_EQ(st->words[PHYS_STAT_COMMANDS_APPLIED], 0u);
  EXPECT_EQ(st->words[PHYS_STAT_ONE], 1u);
  EXPECT_EQ(w->plan.find_pairs, 0u);
  EXPECT_EQ(w->plan.seed_count, 0u);
  // A kinematic body moved and destroyed in one step still gets its synthetic stop in the next
  // step, which the applier drops as stale.
  PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
  PhysicsBodyDesc d = body_desc(1, {0, 0, 0}, &sphere, 1);
  PhysicsHandle k = physics_body_create(w, &d);
  physics_step_dt(w, 0);
  physics_body_move_kinematic_queued(w, k, v3{1, 0, 0}, quat{0, 0, 0, 1}, 1.0f);
  physics_body_destroy(w, k);
  physics_step_dt(w, 0);
  EXPECT_EQ(w->moved_kinematic_count, 1u);
  EXPECT_FALSE(physics_body_is_valid(w, k));
  physics_step_dt(w, 0);
  EXPECT_EQ(st->words[PHYS_STAT_COMMANDS_APPLIED], 1u);
  EXPECT_EQ(st->words[PHYS_STAT_STALE_COMMANDS], 1u);
  EXPECT_EQ(w->moved_kinematic_count, 0u);
  physics_world_destroy(w);
}

TEST(PhysicsCommandStage, CrossSeeds) {
  PhysicsWorld* w = physics_world_create(nullptr);
  // Dynamic bodies over static ground: moved leaves of the awake tree overlap static leaves.
  PhysicsBodyShapeDesc box = box_shape(v3{0.5f, 0.5f, 0.5f});
  for (int i = 0; i < 200; ++i) {
    PhysicsBodyDesc g = body_desc(0, {(f32)(i % 20), 0, (f32)(i / 20)}, &box, 1);
    PhysicsBodyDesc b = body_desc(2, {(f32)(i % 20), 0.9f, (f32)(i / 20)}, &box, 1);
    physics_body_create(w, &g);
    physics_body_create(w, &b);
  }
  physics_step_dt(w, 0);
  // Planned before the step's end cleared the marks: pair finding ran with bounded seeds.
  EXPECT_EQ(w->plan.find_pairs, 1u);
  EXPECT_GT(w->plan.seed_count, 0u);
  EXPECT_LE(w->plan.seed_count, 64u);
  for (u32 i = 0; i < w->plan.seed_count; ++i) {
    const PhysSeed& s = w->plan.seeds[i];
    EXPECT_TRUE(aabb_overlaps(aabb{s.a.min, s.a.max}, aabb{s.b.min, s.b.max}));
  }
  // Nothing moved since: no pairs to find, no seeds.
  physics_step_dt(w, 0);
  EXPECT_EQ(w->plan.find_pairs, 0u);
  EXPECT_EQ(w->plan.seed_count, 0u);
  physics_world_destroy(w);
}

// One static shape under many awake bodies (a board or a terrain under the pieces): the awake
// subtree is split against the static leaf, so several lanes share the walk, and every pair is
// still found once.
TEST(PhysicsCommandStage, CrossSeedsSplitASubtreeAgainstOneLeaf) {
  PhysicsWorld* w = physics_world_create(nullptr);
  PhysicsBodyShapeDesc ground = box_shape(v3{40.0f, 0.5f, 40.0f});
  PhysicsBodyDesc g = body_desc(0, {20, 0, 20}, &ground, 1);
  physics_body_create(w, &g);
  PhysicsBodyShapeDesc box = box_shape(v3{0.4f, 0.4f, 0.4f});
  for (int i = 0; i < 200; ++i) {
    PhysicsBodyDesc b = body_desc(2, {2.0f * (f32)(i % 20), 0.8f, 2.0f * (f32)(i / 20)}, &box, 1);
    physics_body_create(w, &b);
  }
  physics_step_dt(w, 0);
  EXPECT_EQ(w->plan.find_pairs, 1u);
  EXPECT_GE(w->plan.seed_count, 16u);
  EXPECT_LE(w->plan.seed_count, 64u);
  EXPECT_EQ(w->contact_count, 200u);
  EXPECT_EQ(physics_world_validate(w), 1u);
  physics_world_destroy(w);
}

}  // namespace
