/*
 * Checks how a physics world is created, which body descriptions it accepts, and how queued
 * commands change bodies. Creation and most changes wait in a queue, so the tests follow one path:
 * describe or command, call physics_step_dt, then read the result. A step of zero seconds applies
 * what is pending without moving anything. Results are read through the handle getters and also
 * straight from the world's slots, sets, trees and counters, where a handle leads to a slot and
 * the slot to a set and row. The parameterised tests run once for each CPU level, and the death
 * tests cover broken internal rules.
 */
#include "physics_test_util.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace phys_test;

namespace {

const char* kLevelNames[] = {"sse42", "avx", "avx2"};

// The level member is built from the test parameter before the test body runs and is destroyed
// after it, so worlds created in the body live entirely within one CPU level.
class PhysicsLevel : public ::testing::TestWithParam<const char*> {
 protected:
  CpuLevelScope level{GetParam()};
};

// ---- world ------------------------------------------------------------------------------------

TEST_P(PhysicsLevel, WorldDefaultsAndCapacities) {
  // Each row pairs a description with the values the created world must hold, in the order of the
  // fields below. Zero and negative floats both fall back to the defaults. The last row probes the
  // pair table's growth: 513 contacts already need 2048 entries, where the default gives 1024.
  struct Case {
    const char* what;
    PhysicsWorldDesc desc;
    u32 substeps;
    f32 max_speed, event, hertz, damping, speed, threshold;
    u32 sleep, commands, pairs;
  } cases[] = {
      {"all zero", {}, 4, 400, 1, 30, 10, 3, 1, 1, 256, 1024},
      {"negative floats", {{0, -9.81f, 0}, 0, -1, 0, 0, 0, 0, -2, -3, -4, -5, -6}, 4, 400, 1, 30, 10, 3, 1, 1, 256, 1024},
      {"given values", {{0, 0, 0}, 8, 50, 100, 600, 32, 1, 2, 60, 5, 7, 0.5f}, 8, 50, 2, 60, 5, 7, 0.5f, 0, 32, 2048},
      {"contact capacity 513", {{0, 0, 0}, 0, 0, 0, 513}, 4, 400, 1, 30, 10, 3, 1, 1, 256, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsWorld* w = physics_world_create(&c.desc);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->substep_count, c.substeps);
    EXPECT_EQ(w->max_linear_speed, c.max_speed);
    EXPECT_EQ(w->event_threshold, c.event);
    EXPECT_EQ(w->contact_hertz, c.hertz);
    EXPECT_EQ(w->contact_damping_ratio, c.damping);
    EXPECT_EQ(w->contact_speed, c.speed);
    EXPECT_EQ(w->contact_threshold, c.threshold);
    EXPECT_EQ(w->sleep_enabled, c.sleep);
    EXPECT_EQ(w->lane_commands[0].capacity, c.commands);
    EXPECT_EQ(w->pair_table_size, c.pairs);
    // Two sets exist from the start: 0 for static bodies and 1 for awake ones. Sleeping bodies go
    // into further sets from index 2 on.
    EXPECT_EQ(w->set_count, 2u);
    EXPECT_EQ(w->set_capacity, 8u);
    EXPECT_EQ(w->gravity.y, c.desc.gravity.y);
    // An unused pair entry is all ones, so the table has to be filled at creation and not merely
    // zeroed.
    EXPECT_EQ(w->pair_table[0], ~0ull);
    EXPECT_EQ(w->convex_map.slots, 64u);
    EXPECT_EQ(w->mesh_map.slots, 16u);
    EXPECT_EQ(w->terrain_map.slots, 4u);
    EXPECT_EQ(w->lane_count, 1u);
    EXPECT_EQ(((uintptr_t)w) % 64, 0u);
    // An empty tree node spans the greatest finite f32 the wrong way round.
    EXPECT_EQ(w->trees[0].nodes[0].min.x, 3.4028235e38f);
    EXPECT_EQ(w->trees[1].nodes[1].max.z, -3.4028235e38f);
    EXPECT_EQ(w->trees[0].nodes[0].word, 0xbfffffffu);
    physics_world_destroy(w);
  }
  PhysicsWorldDesc big = {};
  big.contact_capacity = 600;
  big.body_capacity = 100;
  PhysicsWorld* w = physics_world_create(&big);
  EXPECT_EQ(w->pair_table_size, 2048u);
  // Set and touch bit storage may be rounded up, so they are only bounded from below, while the
  // island and contact capacities must equal the request exactly.
  EXPECT_GE(w->sets[PHYS_SET_AWAKE].capacity, 100u);
  EXPECT_EQ(w->island_capacity, 100u);
  EXPECT_EQ(w->contact_capacity, 600u);
  EXPECT_GE(w->touch_bit_capacity, 600u);
  physics_world_destroy(w);
  // Destroying a null world must be accepted and do nothing that ends the test.
  physics_world_destroy(nullptr);
}

TEST_P(PhysicsLevel, NullWorldAnswersEmpty) {
  // Starts at a nonzero value so that the zero below proves the getter wrote the count even
  // without a world.
  u32 n = 7;
  EXPECT_EQ(physics_world_get_body_states(nullptr, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(physics_world_get_stats(nullptr), nullptr);
  EXPECT_EQ(physics_body_get_state(nullptr, 1ull << 32), nullptr);
  EXPECT_EQ(physics_body_is_valid(nullptr, 1ull << 32), 0u);
  PhysicsContactEvents ev;
  // The returned pointer is dereferenced at once, so the call must return filled-in events and not
  // null when there is no world.
  EXPECT_EQ(physics_world_get_contact_events(nullptr, &ev)->begin_count, 0u);
}

TEST(PhysicsWorldDeath, FreeingFixedOrNonEmptySets) {
  // In this style each death statement runs in a freshly started copy of the test program, which
  // is the dependable choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Releases the chosen set of a fresh world. The value 99 stands for the set held in s: the empty
  // one made here or, with a body, the set that body sleeps in. Sets 0 and 1 are refused because
  // they are fixed, the sleeper's because it is not empty.
  auto free_set = [](u32 set, bool with_body) {
    PhysicsWorld* w = physics_world_create(nullptr);
    u32 s = phys_sse42::phys_body_set_create(w);
    if (with_body) {
      PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
      PhysicsBodyDesc d = body_desc(2, {0, 0, 0}, &sphere, 1);
      d.start_asleep = 1;
      PhysicsHandle h = physics_body_create(w, &d);
      // The body only gets its set when the pending creation is applied, so the step has to come
      // before the slot is read.
      physics_step_dt(w, 0);
      s = (u32)w->slots[physics_handle_index(h)].set;
    }
    phys_sse42::phys_body_set_release(w, set == 99 ? s : set);
  };
  EXPECT_DEATH(free_set(0, false), "physics: freeing a non-empty or fixed set");
  EXPECT_DEATH(free_set(1, false), "physics: freeing a non-empty or fixed set");
  EXPECT_DEATH(free_set(99, true), "physics: freeing a non-empty or fixed set");
}

// ---- bodies -----------------------------------------------------------------------------------

TEST_P(PhysicsLevel, RefusedDescriptions) {
  PhysicsWorld* w = physics_world_create(nullptr);
  PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
  // The copy keeps its sphere collider and only gains a mesh pointer, so in the cases below that
  // pointer alone makes the shape count as a mesh.
  PhysicsBodyShapeDesc mesh = sphere;
  PhysicsMeshBlob mesh_root = {};
  mesh_root.bounds = {{-1, -1, -1}, {1, 1, 1}};
  mesh.mesh = &mesh_root;
  i16 heights[4] = {};
  // One zeroed buffer serves as all four block levels of the terrain. A single cell has 2 x 2
  // corner samples, which is why heights holds four values.
  u8 blocks[TERRAIN_PATCH_BYTES] = {};
  PhysicsBodyShapeDesc terrain = {};
  terrain.collider.type = ColliderType_Terrain;
  TerrainCollider& t = terrain.collider.terrain;
  t.heights = heights;
  t.patches = t.tiles = t.quarters = t.sections = blocks;
  t.rows = t.cols = 1;
  t.scale = {1, 1, 1};
  PhysicsBodyShapeDesc wide = terrain;
  // Only the column count changes, while heights still holds four samples. The refusal therefore
  // has to come from the count itself, before any sample is read.
  wide.collider.terrain.cols = 32768;
  PhysicsBodyShapeDesc tri = {};
  tri.collider.type = ColliderType_Triangle;
  PhysicsBodyShapeDesc hull = {};
  hull.collider.type = ColliderType_Hull;
  PhysicsBodyShapeDesc nan_radius = sphere_shape(NAN);

  // The text after the function name. The world puts the name of the called function in front, as
  // the batch message further down shows.
  const std::string shape_msg =
      ": shape 0 is not a sphere, capsule, box, hull, a non-dynamic body's v2 mesh or a static body's cooked terrain";
  struct Case {
    const char* what;
    PhysicsBodyDesc desc;
    std::string message;  // empty: accepted
  } cases[] = {
      {"type 3", body_desc(3, {0, 0, 0}), "physics_body_create: bad type or shape list"},
      {"count without shapes", body_desc(2, {0, 0, 0}, nullptr, 1), "physics_body_create: bad type or shape list"},
      {"locks 64", [] { PhysicsBodyDesc d = body_desc(2, {0, 0, 0}); d.locks = 64; return d; }(),
       "physics_body_create: bad locks or mass override"},
      {"mass mode 3", [] { PhysicsBodyDesc d = body_desc(2, {0, 0, 0}); d.mass_mode = 3; return d; }(),
       "physics_body_create: bad locks or mass override"},
      {"negative inertia", [] { PhysicsBodyDesc d = body_desc(2, {0, 0, 0}); d.mass_mode = 2; d.mass_data.mass = 1; d.mass_data.xx = -1; return d; }(),
       "physics_body_create: the mass data is not finite, non-negative and of non-negative determinant"},
      {"negative determinant", [] { PhysicsBodyDesc d = body_desc(2, {0, 0, 0}); d.mass_mode = 2; d.mass_data.mass = 1;
         // The tensor has ones on the diagonal and 2 off it in the xy block, so its determinant is
         // 1 - 2 * 2 = -3 although no diagonal entry is negative.
         d.mass_data.xx = d.mass_data.yy = d.mass_data.zz = 1; d.mass_data.xy = 2; return d; }(),
       "physics_body_create: the mass data is not finite, non-negative and of non-negative determinant"},
      {"mesh on dynamic", body_desc(2, {0, 0, 0}, &mesh, 1), "physics_body_create" + shape_msg},
      {"mesh on kinematic", body_desc(1, {0, 0, 0}, &mesh, 1), ""},
      {"terrain on kinematic", body_desc(1, {0, 0, 0}, &terrain, 1), "physics_body_create" + shape_msg},
      {"terrain on static", body_desc(0, {0, 0, 0}, &terrain, 1), ""},
      {"terrain 32768 columns", body_desc(0, {0, 0, 0}, &wide, 1), "physics_body_create" + shape_msg},
      {"triangle", body_desc(0, {0, 0, 0}, &tri, 1), "physics_body_create" + shape_msg},
      {"hull without data", body_desc(2, {0, 0, 0}, &hull, 1), "physics_body_create" + shape_msg},
      {"NaN position", body_desc(2, {NAN, 0, 0}, &sphere, 1),
       "physics_body_create: a position, rotation, velocity, mass or shape size is not finite"},
      {"infinite velocity", [&] { PhysicsBodyDesc d = body_desc(2, {0, 0, 0}, &sphere, 1); d.linear_velocity.y = INFINITY; return d; }(),
       "physics_body_create: a position, rotation, velocity, mass or shape size is not finite"},
      {"NaN rotation", [&] { PhysicsBodyDesc d = body_desc(1, {0, 0, 0}); d.rotation = {NAN, 0, 0, 1}; return d; }(),
       "physics_body_create: a position, rotation, velocity, mass or shape size is not finite"},
      {"NaN radius", body_desc(2, {0, 0, 0}, &nan_radius, 1),
       "physics_body_create: a position, rotation, velocity, mass or shape size is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case keeps an earlier refusal's message from satisfying a later one.
    LogCapture log;
    PhysicsHandle h = physics_body_create(w, &c.desc);
    if (c.message.empty()) {
      // The accepted bodies stay in the world on purpose: the proxy counts at the end of the test
      // include them.
      EXPECT_NE(h, 0u);
      EXPECT_TRUE(log.messages.empty());
    } else {
      EXPECT_EQ(h, 0u);
      EXPECT_TRUE(log.has(c.message)) << (log.messages.empty() ? "no message" : log.messages[0]);
    }
  }
  // A batch with one refused description among three creates the other two.
  PhysicsBodyDesc batch[3] = {body_desc(2, {0, 0, 0}, &sphere, 1), body_desc(5, {0, 0, 0}), body_desc(0, {0, 0, 0}, &sphere, 1)};
  // Filled with ones so that the zero expected for the refused entry must have been written by the
  // call.
  PhysicsHandle out[3] = {1, 1, 1};
  {
    LogCapture log;
    EXPECT_EQ(physics_add_batch(w, batch, 3, out), 2u);
    EXPECT_TRUE(log.has("physics_add_batch: bad type or shape list"));
  }
  EXPECT_NE(out[0], 0u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_NE(out[2], 0u);
  // Bodies enter the trees when their creation is applied, so the tree checks have to follow a
  // step.
  physics_step_dt(w, 1.0f / 60);
  EXPECT_TRUE(physics_body_is_awake(w, out[0]));
  EXPECT_EQ(physics_body_get_type(w, out[2]), PHYSICS_BODY_STATIC);
  EXPECT_TRUE(phys_sse42::phys_tree_check(&w->trees[0]));
  EXPECT_TRUE(phys_sse42::phys_tree_check(&w->trees[1]));
  EXPECT_EQ(w->trees[0].proxy_count, 2);  // the kinematic mesh body and the batch's dynamic body
  // The static terrain from the accepted cases and the static sphere of the batch.
  EXPECT_EQ(w->trees[1].proxy_count, 2);
  physics_world_destroy(w);
}

TEST_P(PhysicsLevel, CreationStatesAndGenerations) {
  PhysicsWorld* w = physics_world_create(nullptr);
  PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
  PhysicsBodyDesc dyn = body_desc(2, {1, 2, 3}, &sphere, 1);
  PhysicsHandle a = physics_body_create(w, &dyn);
  // The upper 32 bits of a handle carry the generation. It starts at 1, so the first body's
  // handle, in slot 0, still differs from the null handle 0.
  EXPECT_EQ(a >> 32, 1u);
  // Pending: valid with its type, but no pose, velocity or state row yet.
  EXPECT_TRUE(physics_body_is_valid(w, a));
  EXPECT_EQ(physics_body_get_type(w, a), PHYSICS_BODY_DYNAMIC);
  v3 p;
  quat q;
  EXPECT_EQ(physics_body_get_pose(w, a, &p, &q), 0u);
  physics_step_dt(w, 0);
  ASSERT_EQ(physics_body_get_pose(w, a, &p, &q), 1u);
  EXPECT_EQ(p.y, 2);
  EXPECT_EQ(q.w, 1);  // four zeros became the identity
  const PhysicsBodyState* st = physics_body_get_state(w, a);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->index, physics_handle_index(a));
  EXPECT_EQ(st->position.z, 3);

  PhysicsBodyDesc sleeper = dyn;
  sleeper.position = {10, 2, 3};  // apart from the awake body, whose touch would wake it
  sleeper.start_asleep = 1;
  PhysicsBodyDesc never = sleeper;
  never.position = {20, 2, 3};
  never.never_sleep = 1;
  PhysicsBodyDesc stat = body_desc(0, {0, 0, 0}, &sphere, 1);
  // Asking a static body to sleep has no effect: it is expected in set 0 below and is not counted
  // among the sleeping bodies.
  stat.start_asleep = 1;
  PhysicsHandle s = physics_body_create(w, &sleeper);
  PhysicsHandle n = physics_body_create(w, &never);
  PhysicsHandle g = physics_body_create(w, &stat);
  physics_step_dt(w, 0);
  EXPECT_GE(w->slots[physics_handle_index(s)].set, 2);
  EXPECT_TRUE(physics_body_is_awake(w, n));
  EXPECT_EQ(w->slots[physics_handle_index(g)].set, 0);
  EXPECT_EQ(physics_body_get_state(w, s), nullptr);
  // Only s counts. The never_sleep flag overrides start_asleep for n, and g is static.
  EXPECT_EQ(physics_world_get_stats(w)->words[PHYS_STAT_SLEEPING_BODIES], 1u);

  // Destruction advances the generation, skipping 0, and slots are reused in destruction order.
  w->slots[physics_handle_index(n)].generation = -1;
  n = physics_handle_make(physics_handle_index(n), -1);
  // Queued in the order n, a, s, which differs from the slot order, so the reuse checks below can
  // tell the two orders apart.
  physics_body_destroy(w, n);
  physics_body_destroy(w, a);
  physics_body_destroy(w, s);
  physics_step_dt(w, 0);
  EXPECT_FALSE(physics_body_is_valid(w, a));
  EXPECT_EQ(w->slots[physics_handle_index(n)].generation, 1);
  // The set that held s must be released once its last body is gone.
  EXPECT_EQ(w->sleeping_set_count, 0u);
  PhysicsHandle r1 = physics_body_create(w, &dyn);
  PhysicsHandle r2 = physics_body_create(w, &dyn);
  // Commands apply in slot order, so a (slot 0) was freed first, then s (slot 1), then n (slot 2).
  EXPECT_EQ(physics_handle_index(r1), physics_handle_index(a));
  EXPECT_EQ(physics_handle_index(r2), physics_handle_index(s));
  // Slot 0 went from generation 1 to 2 when a was destroyed, so the old handle cannot reach the
  // new body.
  EXPECT_EQ(r1 >> 32, 2u);
  physics_step_dt(w, 0);
  // One shape each for g, r1 and r2; the three destroyed bodies must have given theirs back.
  EXPECT_EQ(physics_world_get_stats(w)->words[PHYS_STAT_SHAPES], 3u);
  EXPECT_TRUE(phys_sse42::phys_tree_check(&w->trees[0]));
  physics_world_destroy(w);
}

// Mode 0 derives mass and inertia from shape and density, mode 1 takes the mass and keeps the
// shape's distribution, and mode 2 takes the mass, centre and inertia tensor as given. The fourth
// body repeats the first with its linear axes locked.
TEST_P(PhysicsLevel, MassModes) {
  PhysicsWorld* w = physics_world_create(nullptr);
  PhysicsBodyShapeDesc zero_density = box_shape(v3{0.5f, 0.5f, 0.5f}, 0.0f);
  PhysicsBodyShapeDesc sphere = sphere_shape(1.0f, 2.0f);
  PhysicsBodyDesc d0 = body_desc(2, {0, 0, 0}, &sphere, 1);
  PhysicsBodyDesc d1 = body_desc(2, {0, 0, 0}, &zero_density, 1);
  d1.mass_mode = 1;
  d1.mass_data.mass = 2;
  PhysicsBodyDesc d2 = body_desc(2, {0, 0, 0}, &sphere, 1);
  d2.mass_mode = 2;
  d2.mass_data = {3, {0, 1, 0}, 1, 2, 3, 0, 0, 0};
  PhysicsBodyDesc locked = d0;
  // The three low bits lock translation along x, y and z and leave rotation free.
  locked.locks = 0x07;
  locked.linear_velocity = {1, 2, 3};
  PhysicsHandle h[4] = {physics_body_create(w, &d0), physics_body_create(w, &d1), physics_body_create(w, &d2),
                        physics_body_create(w, &locked)};
  physics_step_dt(w, 0);
  // Looks the row up through the slot on every call and returns a copy, since a body's handle
  // index is not its row number.
  auto mass_row = [&](PhysicsHandle x) { return w->sets[1].masses[w->slots[physics_handle_index(x)].row]; };
  auto state_row = [&](PhysicsHandle x) { return w->sets[1].states[w->slots[physics_handle_index(x)].row]; };
  // A sphere of radius 1 has a volume of 4.18879, so density 2 gives a mass of 8.37758.
  EXPECT_NEAR(mass_row(h[0]).mass, 2 * 4.1887903f, 1e-4f);
  // Density 0 with a given mass: the unit-density distribution scaled to mass 2 (a unit cube: I = m/6).
  EXPECT_FLOAT_EQ(mass_row(h[1]).mass, 2.0f);
  EXPECT_NEAR(mass_row(h[1]).inertia[0], 2.0f / 6.0f, 1e-5f);
  EXPECT_FLOAT_EQ(mass_row(h[2]).mass, 3.0f);
  EXPECT_FLOAT_EQ(mass_row(h[2]).inertia[1], 2.0f);
  EXPECT_FLOAT_EQ(mass_row(h[2]).inv_inertia[2], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(state_row(h[2]).local_center.y, 1.0f);
  // With the body at the origin and unrotated, the world centre equals the local one.
  EXPECT_FLOAT_EQ(state_row(h[2]).world_center.y, 1.0f);
  // With every translation axis locked the inverse mass is zero, so impulses cannot move the body,
  // and the starting velocity is cleared as well.
  EXPECT_EQ(state_row(h[3]).inv_mass, 0.0f);
  v3 lin, ang;
  physics_body_get_velocity(w, h[3], &lin, &ang);
  EXPECT_EQ(lin.x, 0);
  EXPECT_EQ(lin.z, 0);
  EXPECT_NEAR(mass_row(h[0]).extent.x, 1.0f, 1e-6f);
  EXPECT_NEAR(mass_row(h[0]).min_radius, 1.0f, 1e-6f);
  physics_world_destroy(w);
}

// ---- commands ---------------------------------------------------------------------------------

struct CommandWorld {
  // Owned by the struct and destroyed with it. Commands issued outside a step land in the world's
  // lane 0 queue, which several tests inspect directly.
  PhysicsWorld* w;
  PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
  CommandWorld() { w = physics_world_create(nullptr); }
  ~CommandWorld() { physics_world_destroy(w); }
  // Creates a body at the origin and applies the creation at once, so the queue is empty again and
  // the next step's counters cover only what the test itself sends.
  PhysicsHandle make(i32 type, u32 asleep = 0) {
    PhysicsBodyDesc d = body_desc(type, {0, 0, 0}, &sphere, 1);
    d.start_asleep = asleep;
    PhysicsHandle h = physics_body_create(w, &d);
    physics_step_dt(w, 0);
    return h;
  }
  v3 lin(PhysicsHandle h) {
    v3 l, a;
    physics_body_get_velocity(w, h, &l, &a);
    return l;
  }
  v3 ang(PhysicsHandle h) {
    v3 l, a;
    physics_body_get_velocity(w, h, &l, &a);
    return a;
  }
  u32 stat(u32 word) { return physics_world_get_stats(w)->words[word]; }
};

TEST_P(PhysicsLevel, VelocityAndStaleCommands) {
  CommandWorld c;
  PhysicsHandle a = c.make(2);
  physics_body_set_velocity(c.w, a, v3{1, 0, 0}, v3{0, 0, 0});
  physics_body_set_velocity(c.w, a, v3{2, 0, 0}, v3{0, 0, 0});
  physics_step_dt(c.w, 0);
  EXPECT_EQ(c.lin(a).x, 2);  // the later one wins
  PhysicsHandle b = c.make(2);
  // Commands of one body apply in kind order: the impulse (kind 7) follows the destruction (kind 6).
  physics_body_apply_linear_impulse(c.w, b, v3{1, 0, 0});
  physics_body_destroy(c.w, b);
  physics_step_dt(c.w, 0);
  EXPECT_EQ(c.stat(PHYS_STAT_STALE_COMMANDS), 1u);
  // Both commands count as applied, including the stale impulse that found its body gone.
  EXPECT_EQ(c.stat(PHYS_STAT_COMMANDS_APPLIED), 2u);
  EXPECT_EQ(c.stat(PHYS_STAT_BODIES_DESTROYED), 1u);
  // A command for a generation that no longer exists is stale too.
  physics_body_set_awake(c.w, physics_handle_make(physics_handle_index(a), 5), 1);
  physics_step_dt(c.w, 0);
  // The count is 1 and not 2, because the counters start afresh with each step.
  EXPECT_EQ(c.stat(PHYS_STAT_STALE_COMMANDS), 1u);
}

TEST_P(PhysicsLevel, ForcesLocksAndMass) {
  CommandWorld c;
  PhysicsHandle a = c.make(2);
  // Watching this queue's count shows whether a call was dropped on the spot or left for the next
  // step.
  PhysLaneCommands* lc = &c.w->lane_commands[0];
  physics_body_apply_force(c.w, a, v3{0, 0, 0});
  // A zero force would change nothing, so it is not queued at all.
  EXPECT_EQ(lc->count, 0u);
  {
    LogCapture log;
    physics_body_apply_force(c.w, a, v3{NAN, 0, 0});
    EXPECT_EQ(lc->count, 0u);
    EXPECT_TRUE(log.has("physics_body_apply_force: a non-finite value was refused"));
  }
  physics_body_apply_force(c.w, a, v3{1, 0, 0});
  physics_body_apply_torque(c.w, a, v3{0, 2, 0});
  EXPECT_EQ(lc->count, 2u);
  physics_step_dt(c.w, 0);
  // The row is read once and reused to the end of the test. That holds only while the body stays
  // in the awake set and no removal moves its row.
  u32 row = c.w->slots[physics_handle_index(a)].row;
  EXPECT_EQ(c.w->forces[row].force.x, 1);
  EXPECT_EQ(c.w->forces[row].torque.y, 2);

  struct LogCase {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  PhysicsHandle k = c.make(1);
  // Each call must be refused at once: nothing is queued and exactly one message is logged. An
  // empty message here does not mean success, unlike in the creation cases; it marks infinity,
  // whose printed form is left open, so only the rest of the text is matched.
  std::vector<LogCase> cases = {
      {"locks 64", [&] { physics_body_set_locks(c.w, a, 64); }, "physics_body_set_locks: 64 is not a PHYSICS_LOCK_* set"},
      {"mass 0", [&] { physics_body_set_mass(c.w, a, 0); }, "physics_body_set_mass: 0 is not a positive finite mass"},
      {"mass negative", [&] { physics_body_set_mass(c.w, a, -1); }, "physics_body_set_mass: -1 is not a positive finite mass"},
      {"mass infinite", [&] { physics_body_set_mass(c.w, a, INFINITY); }, ""},
      {"mass on kinematic", [&] { physics_body_set_mass(c.w, k, 1); }, "physics_body_set_mass: not a dynamic body"},
      {"mass data on kinematic", [&] { PhysicsMassData m = {1, {0, 0, 0}, 1, 1, 1, 0, 0, 0}; physics_body_set_mass_data(c.w, k, &m); },
       "physics_body_set_mass_data: not a dynamic body"},
      {"bad mass data", [&] { PhysicsMassData m = {NAN, {0, 0, 0}, 1, 1, 1, 0, 0, 0}; physics_body_set_mass_data(c.w, a, &m); },
       "physics_body_set_mass_data: the mass data is not finite, non-negative and of non-negative determinant"},
  };
  for (const LogCase& lcase : cases) {
    SCOPED_TRACE(lcase.what);
    LogCapture log;
    lcase.call();
    EXPECT_EQ(lc->count, 0u);
    ASSERT_EQ(log.messages.size(), 1u);
    if (lcase.message.empty()) {
      EXPECT_NE(log.messages[0].find(" is not a positive finite mass"), std::string::npos) << log.messages[0];
    } else {
      EXPECT_EQ(log.messages[0], lcase.message);
    }
  }
  // Velocity and locks go into the same step. Whatever velocity was set, the locked linear part
  // must come out as zero while the free angular part keeps its 1.
  physics_body_set_velocity(c.w, a, v3{1, 2, 3}, v3{1, 1, 1});
  physics_body_set_locks(c.w, a, 7);
  physics_step_dt(c.w, 0);
  EXPECT_EQ(c.w->sets[1].states[row].inv_mass, 0.0f);
  EXPECT_EQ(c.lin(a).x, 0);
  EXPECT_EQ(c.lin(a).z, 0);
  EXPECT_EQ(c.ang(a).y, 1);
  physics_body_set_locks(c.w, a, 0);
  // Unlocking and setting a mass of 10 in one step must leave an inverse mass of 0.1, not the zero
  // from the locks.
  physics_body_set_mass(c.w, a, 10);
  physics_step_dt(c.w, 0);
  EXPECT_FLOAT_EQ(c.w->sets[1].states[row].inv_mass, 0.1f);
  EXPECT_FLOAT_EQ(c.w->bodies[physics_handle_index(a)].mass, 10);
  PhysicsMassData md = {4, {0, 0.5f, 0}, 1, 2, 3, 0, 0, 0};
  physics_body_set_velocity(c.w, a, v3{0, 0, 0}, v3{2, 0, 0});
  physics_body_set_mass_data(c.w, a, &md);
  // One velocity command and two for the mass data, which does not fit into a single command and
  // is queued as two halves.
  EXPECT_EQ(lc->count, 3u);
  physics_step_dt(c.w, 0);
  const PhysMassRow& m = c.w->sets[1].masses[row];
  EXPECT_FLOAT_EQ(m.mass, 4);
  EXPECT_FLOAT_EQ(m.inertia[2], 3);
  // The centre moved by (0, 0.5, 0): v gains ω × Δc = (2, 0, 0) × (0, 0.5, 0) = (0, 0, 1).
  EXPECT_FLOAT_EQ(c.lin(a).z, 1.0f);
}

// Pushes only the first half of a mass data command, bypassing the public call that queues both.
// Applying it has to stop the program, because the missing half would otherwise be taken from
// whatever follows.
TEST(PhysicsCommandDeath, MassDataWithoutSecondHalf) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    CommandWorld c;
    PhysicsHandle a = c.make(2);
    PhysCommand cmd = {};
    cmd.index = physics_handle_index(a);
    cmd.generation = physics_handle_generation(a);
    cmd.kind = PHYS_CMD_MASS;
    cmd.sub = 0;
    phys_sse42::phys_command_push(c.w, &cmd);
    physics_step_dt(c.w, 0);
  };
  EXPECT_DEATH(run(), "physics: a mass data command lost its second half");
}

TEST_P(PhysicsLevel, SleepWakeImpulseAndPointVelocity) {
  CommandWorld c;
  PhysicsHandle s = c.make(2, 1);
  EXPECT_FALSE(physics_body_is_awake(c.w, s));
  // Setting a velocity of zero leaves a sleeping body asleep; the nonzero impulse further down is
  // what wakes it.
  physics_body_set_velocity(c.w, s, v3{0, 0, 0}, v3{0, 0, 0});
  physics_step_dt(c.w, 0);
  EXPECT_FALSE(physics_body_is_awake(c.w, s));
  physics_body_set_velocity_if_moving(c.w, s, v3{0.01f, 0, 0}, v3{0, 0, 0});
  EXPECT_EQ(c.w->lane_commands[0].count, 0u);  // below the sleep threshold: dropped
  physics_body_apply_linear_impulse(c.w, s, v3{0, 0, 1});
  physics_step_dt(c.w, 0);
  EXPECT_TRUE(physics_body_is_awake(c.w, s));
  u32 n = 0;
  const PhysicsBodyRef* woken = physics_world_get_woken_bodies(c.w, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(woken[0].index, physics_handle_index(s));
  f32 mass = c.w->bodies[physics_handle_index(s)].mass;
  // An impulse of 1 changes the velocity by 1 / mass.
  EXPECT_NEAR(c.lin(s).z, 1.0f / mass, 1e-6f);
  // Point velocity: already moving faster than the target along the direction, nothing changes.
  physics_body_apply_point_velocity(c.w, s, v3{0, 0, 0}, v3{0, 0, 1}, 0.0f);
  physics_step_dt(c.w, 0);
  EXPECT_NEAR(c.lin(s).z, 1.0f / mass, 1e-6f);
  // Steps of zero seconds have left the body at the origin, so the point is its centre: the push
  // has no lever arm and the whole 3 m/s shows up as linear velocity.
  physics_body_apply_point_velocity(c.w, s, v3{0, 0, 0}, v3{1, 0, 0}, 3.0f);
  physics_step_dt(c.w, 0);
  EXPECT_NEAR(c.lin(s).x, 3.0f, 1e-5f);
  // An explicit sleep command puts the body to sleep and reports it.
  physics_body_set_awake(c.w, s, 0);
  physics_step_dt(c.w, 0);
  EXPECT_FALSE(physics_body_is_awake(c.w, s));
  EXPECT_EQ(physics_world_get_slept_bodies(c.w, &n)[0].index, physics_handle_index(s));
  EXPECT_TRUE(phys_sse42::phys_tree_check(&c.w->trees[1]));
  // Falling asleep moves the body's proxy from tree 0, which holds the awake movable bodies, to
  // tree 1, which holds static and sleeping ones.
  EXPECT_EQ(c.w->trees[1].proxy_count, 1);
  EXPECT_EQ(c.w->trees[0].proxy_count, 0);
}

// Compares the two ways to drive a kinematic body. Both turn a target pose and a duration into a
// velocity, here 1 m in 0.5 s or 2 m/s. The queued move lasts for one step unless it is repeated,
// while the other keeps its velocity until it is changed.
TEST_P(PhysicsLevel, KinematicMoves) {
  CommandWorld c;
  PhysicsHandle q = c.make(1);
  PhysicsHandle m = c.make(1);
  EXPECT_EQ(physics_body_move_kinematic_queued(c.w, q, v3{1, 0, 0}, quat{0, 0, 0, 1}, 0.5f), 1u);
  EXPECT_EQ(physics_body_move_kinematic(c.w, m, v3{0, 1, 0}, quat{0, 0, 0, 1}, 0.5f), 1u);
  // A zero duration has no velocity, so the call returns 0 and the earlier move must stay in
  // force, as the 2 m/s below confirm.
  EXPECT_EQ(physics_body_move_kinematic(c.w, m, v3{0, 1, 0}, quat{0, 0, 0, 1}, 0.0f), 0u);
  physics_step_dt(c.w, 0);
  EXPECT_FLOAT_EQ(c.lin(q).x, 2.0f);
  EXPECT_FLOAT_EQ(c.lin(m).y, 2.0f);
  physics_step_dt(c.w, 0);
  EXPECT_EQ(c.lin(q).x, 0.0f);  // no longer driven: stopped
  EXPECT_FLOAT_EQ(c.lin(m).y, 2.0f);
  // A quarter turn about z in 1 s: angular velocity π/2 about z.
  EXPECT_EQ(physics_body_move_kinematic(c.w, m, v3{0, 0, 0}, quat{0, 0, 0.7071068f, 0.7071068f}, 1.0f), 1u);
  physics_step_dt(c.w, 0);
  // The expected value is twice the z part of the target quaternion over 1 s, 2 * sin(45°) =
  // 1.41421, and not the angle itself.
  EXPECT_NEAR(c.ang(m).z, 2.0f * 0.7071068f, 1e-5f);
}

// Forces and torques against the closed form on a free box turned away from the world axes (no
// gravity, no damping): v = F t / m, and ω = R I⁻¹ Rᵀ τ t with I the box's principal moments.
TEST_P(PhysicsLevel, ForceAndTorqueMatchClosedForm) {
  auto len = [](v3 x) { return sqrtf(v3_dot(x, x)); };
  const v3 half = {0.5f, 0.25f, 0.1f};
  // The box measures 1 x 0.5 x 0.2, so its mass is 0.1.
  const f32 mass = 8.0f * half.x * half.y * half.z;  // density 1
  // About 0.00242, 0.00867 and 0.01042 for x, y and z. That makes e[0] the axis of least inertia
  // and e[1] the middle one, as the case names say.
  const f32 moments[3] = {mass / 3.0f * (half.y * half.y + half.z * half.z), mass / 3.0f * (half.x * half.x + half.z * half.z),
                          mass / 3.0f * (half.x * half.x + half.y * half.y)};
  const v3 axis = v3_scale(v3{1, 2, 3}, 1.0f / sqrtf(14.0f));
  const f32 angle = 0.6f;
  const quat q = {axis.x * sinf(angle / 2), axis.y * sinf(angle / 2), axis.z * sinf(angle / 2), cosf(angle / 2)};
  // The box's own axes in world space, which are the columns of R.
  const v3 e[3] = {quat_rotate(q, v3{1, 0, 0}), quat_rotate(q, v3{0, 1, 0}), quat_rotate(q, v3{0, 0, 1})};
  // R I⁻¹ Rᵀ x: the world-space inverse inertia applied to x.
  auto inv_inertia = [&](v3 x) {
    v3 out = {0, 0, 0};
    // Projects x onto each box axis, divides by that axis's moment and adds the parts up again in
    // world space.
    for (u32 k = 0; k < 3; ++k) out = v3_add(out, v3_scale(e[k], v3_dot(e[k], x) / moments[k]));
    return out;
  };
  const f32 dt = 1.0f / 60.0f;
  // The torques about a single principal axis may run for ten steps, because spin along such an
  // axis stays parallel to its angular momentum and the closed form remains exact.
  struct Case {
    const char* what;
    v3 force, torque, point_offset;
    u32 mode;  // 0 force, 1 torque, 2 force at a point
    u32 steps;
  } cases[] = {
      {"force", {2, -3, 1}, {0, 0, 0}, {0, 0, 0}, 0, 10},
      {"torque about the middle axis", {0, 0, 0}, v3_scale(e[1], 0.002f), {0, 0, 0}, 1, 10},
      {"torque about the least axis", {0, 0, 0}, v3_scale(e[0], -0.001f), {0, 0, 0}, 1, 10},
      // Off the principal axes the tensor's cross terms matter; one step keeps the turn small.
      {"torque off the axes", {0, 0, 0}, {0.0004f, -0.0002f, 0.0003f}, {0, 0, 0}, 1, 1},
      {"force at a point", {0, 0.003f, 0}, {0, 0, 0}, {0.1f, 0, 0.05f}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsWorldDesc wd = {};
    PhysicsWorld* w = physics_world_create(&wd);
    ASSERT_NE(w, nullptr);
    PhysicsBodyShapeDesc box = box_shape(half);
    PhysicsBodyDesc d = body_desc(2, {1, 2, 3}, &box, 1);
    d.rotation = q;
    d.never_sleep = 1;
    PhysicsHandle h = physics_body_create(w, &d);
    // Applies the creation before any force is sent. The zeroed description has no gravity, so the
    // body is still at rest at its starting position afterwards.
    physics_step_dt(w, dt);
    // A force lasts for one step only, so it is sent again before each one.
    for (u32 i = 0; i < c.steps; ++i) {
      if (c.mode == 0) physics_body_apply_force(w, h, c.force);
      if (c.mode == 1) physics_body_apply_torque(w, h, c.torque);
      // The point is taken from the starting centre {1, 2, 3}, which is correct because this case
      // runs for a single step.
      if (c.mode == 2) physics_body_apply_force_at(w, h, c.force, v3_add(v3{1, 2, 3}, c.point_offset));
      physics_step_dt(w, dt);
    }
    v3 lin, ang;
    ASSERT_EQ(physics_body_get_velocity(w, h, &lin, &ang), 1u);
    f32 t = dt * (f32)c.steps;
    v3 want_lin = v3_scale(c.force, t / mass);
    // A force at a point acts as the same force on the centre plus the torque offset × force.
    v3 torque = c.mode == 2 ? v3_cross(c.point_offset, c.force) : c.torque;
    v3 want_ang = v3_scale(inv_inertia(torque), t);
    // Relative to the expected vector's length, with a small absolute floor so that components and
    // cases expected to be zero still have some room.
    f32 lin_tol = 1e-4f * len(want_lin) + 1e-7f, ang_tol = 1e-3f * len(want_ang) + 1e-7f;
    EXPECT_NEAR(lin.x, want_lin.x, lin_tol);
    EXPECT_NEAR(lin.y, want_lin.y, lin_tol);
    EXPECT_NEAR(lin.z, want_lin.z, lin_tol);
    EXPECT_NEAR(ang.x, want_ang.x, ang_tol);
    EXPECT_NEAR(ang.y, want_ang.y, ang_tol);
    EXPECT_NEAR(ang.z, want_ang.z, ang_tol);
    // If the expected motion were close to zero, the comparisons above would also pass for a body
    // that ignored its forces.
    EXPECT_GT(len(c.mode == 0 ? want_lin : want_ang), 1e-3f);  // the case moves the body measurably
    physics_world_destroy(w);
  }
}

// Without this line the parameterised tests would not run at all; it creates one instance of each
// for every name in kLevelNames.
INSTANTIATE_TEST_SUITE_P(Levels, PhysicsLevel, ::testing::ValuesIn(kLevelNames));

}  // namespace
