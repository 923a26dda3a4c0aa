// Mesh pairs in the solver: a pair's manifolds, kept in its record, are solved through the mesh
// batches of its colour, carry their impulses from step to step and give hit events. The test plays
// the mesh narrowphase: it turns a box's resting contact into a mesh pair and writes its manifolds
// from the box's pose before every step.
#include "physics_test_util.h"

#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_solver.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace phys_test;
namespace P = phys_sse42;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kHalf = 0.25f;

struct MeshScene {
  CpuLevelScope level{"sse42"};
  PhysicsWorld* w = nullptr;
  std::vector<PhysicsHandle> boxes;
  std::vector<u32> contacts;              // the boxes' ground contacts, turned into mesh pairs
  std::vector<std::vector<u32>> corners;  // per box: the bottom corners of each manifold

  MeshScene() {
    PhysicsWorldDesc d = {};
    d.gravity = {0, -9.81f, 0};
    d.sleep_disabled = 1;
    w = physics_world_create(&d);
    PhysicsBodyShapeDesc g = box_shape(v3{20, 0.5f, 20});
    g.friction = 0.6f;
    PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, v3{0, -0.5f, 0}, &g, 1);
    physics_body_create(w, &gd);
  }
  ~MeshScene() { physics_world_destroy(w); }

  void add_box(f32 x) {
    PhysicsBodyShapeDesc s = box_shape(v3{kHalf, kHalf, kHalf});
    s.friction = 0.6f;
    s.speed_test = 1;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{x, kHalf, 0}, &s, 1);
    boxes.push_back(physics_body_create(w, &d));
  }

  // Steps until every box touches the ground, then makes each contact a mesh pair whose record has
  // one manifold per entry of `groups` (the corners 0..3 each manifold holds).
  void make_mesh_pairs(const std::vector<std::vector<std::vector<u32>>>& groups) {
    physics_step_dt(w, kDt);
    PhysSim* s = P::phys_sim(w);
    for (u32 b = 0; b < boxes.size(); ++b) {
      u32 slot = physics_handle_index(boxes[b]);
      u32 found = PHYS_NONE;
      for (u32 ci = 0; ci < s->contact_high; ++ci) {
        const PhysContact& c = s->contacts[ci];
        if ((c.body_a == slot || c.body_b == slot) && (c.flags & PHYS_CONTACT_TOUCHING) && c.color != PHYS_NONE)
          found = ci;
      }
      ASSERT_NE(found, PHYS_NONE) << "box " << b;
      P::phys_graph_remove(w, found, nullptr);
      PhysContact* c = &s->contacts[found];
      c->flags |= PHYS_CONTACT_MESH_PAIR;
      c->kernel_cache[0] = P::phys_mesh_record_create(w);
      c->kernel_cache[1] = c->kernel_cache[2] = 0;  // as a new mesh pair: no layout note
      PhysMeshRecord* r = P::phys_mesh_record_of(w, c);
      ASSERT_NE(r, nullptr);
      P::phys_mesh_record_reserve(w, r, (u32)groups[b].size());
      r = P::phys_mesh_record_of(w, c);
      r->manifold_count = (u32)groups[b].size();
      for (u32 k = 0; k < r->manifold_count; ++k) r->manifolds[k].point_count = (u32)groups[b][k].size();
      P::phys_graph_add(w, found, nullptr);
      contacts.push_back(found);
    }
    layout = groups;
  }

  // What the mesh narrowphase would write: each manifold's points at the box's bottom corners, the
  // normal from the ground (the mesh) to the box, and the approach speed `speed` at every point.
  void write_manifolds(f32 speed = 0.0f) {
    PhysSim* s = w->sim;
    for (u32 b = 0; b < boxes.size(); ++b) {
      const PhysContact* c = &s->contacts[contacts[b]];
      PhysMeshRecord* r = P::phys_mesh_record_of(w, c);
      v3 p;
      quat q;
      physics_body_get_pose(w, boxes[b], &p, &q);
      bool box_is_a = c->body_a == physics_handle_index(boxes[b]);
      v3 n = box_is_a ? v3{0, -1, 0} : v3{0, 1, 0};
      v3 ground = {0, -0.5f, 0};
      for (u32 k = 0; k < r->manifold_count; ++k) {
        PhysMeshManifold* m = &r->manifolds[k];
        m->normal = n;
        for (u32 j = 0; j < m->point_count; ++j) {
          u32 corner = layout[b][k][j];
          v3 local = {(corner & 1) ? kHalf : -kHalf, -kHalf, (corner & 2) ? kHalf : -kHalf};
          v3 world = v3_add(p, quat_rotate(q, local));
          v3 on_ground = {world.x, 0.0f, world.z};
          PhysMeshManifoldPoint* pt = &m->points[j];
          pt->separation = world.y;
          pt->anchor_a = v3_sub(box_is_a ? world : on_ground, box_is_a ? p : ground);
          pt->anchor_b = v3_sub(box_is_a ? on_ground : world, box_is_a ? ground : p);
          r->samples[k].speed[j] = speed;
        }
      }
    }
  }

  const PhysGraphColor* colour_of(u32 b) { return &w->solver.colors[w->sim->contacts[contacts[b]].color]; }
  PhysMeshRecord* record(u32 b) { return P::phys_mesh_record_of(w, &w->sim->contacts[contacts[b]]); }

  std::vector<std::vector<std::vector<u32>>> layout;
};

u32 hit_count(PhysicsWorld* w, const PhysicsContactHitEvent** out) {
  PhysicsContactEvents ev = {};
  physics_world_get_contact_events(w, &ev);
  *out = ev.hit;
  return ev.hit_count;
}

}  // namespace

// A box held up only by two mesh manifolds (two corners each) rests on the ground for two seconds;
// the manifolds carry the solver's impulses (together the box's weight over one substep) and the
// loaded-point masks. A downward kick then gives exactly one hit event at its approach speed.
TEST(PhysicsMeshBatches, BoxRestsOnMeshManifoldsAndHitsOnce) {
  MeshScene sc;
  sc.add_box(0.0f);
  sc.make_mesh_pairs({{{0, 1}, {2, 3}}});
  const PhysGraphColor* c = sc.colour_of(0);
  EXPECT_EQ(c->mesh_count, 1u);
  for (u32 i = 0; i < 120; ++i) {
    sc.write_manifolds();
    physics_step_dt(sc.w, kDt);
  }
  EXPECT_EQ(c->mesh_group_count, 1u);
  EXPECT_EQ(c->mesh_batch_count, 2u);
  v3 p;
  physics_body_get_pose(sc.w, sc.boxes[0], &p, nullptr);
  EXPECT_NEAR(p.y, kHalf, 0.01f);
  EXPECT_NEAR(p.x, 0.0f, 1e-3f);
  const PhysMeshRecord* r = sc.record(0);
  f32 total = 0.0f;
  for (u32 k = 0; k < 2; ++k) {
    for (u32 j = 0; j < 2; ++j) {
      EXPECT_GT(r->manifolds[k].points[j].normal_impulse, 0.0f);
      total += r->manifolds[k].points[j].normal_impulse;
    }
    EXPECT_EQ(r->samples[k].mask, 0u) << "manifold " << k;  // no speed test passed while resting
    // Friction lies in the ground's plane and nearly vanishes on level ground.
    EXPECT_NEAR(r->manifolds[k].friction_impulse.y, 0.0f, 1e-7f);
  }
  f32 mass = 8 * kHalf * kHalf * kHalf, weight = mass * 9.81f * kDt / 4;
  EXPECT_NEAR(total, weight, 0.1f * weight);
  // The two manifolds may hold each other's friction (the resting impulse carries the load that
  // each holds), but together they push the box nowhere.
  v3 net = v3_add(r->manifolds[0].friction_impulse, r->manifolds[1].friction_impulse);
  EXPECT_LT(std::sqrt(v3_len_sq(net)), 0.01f * weight);
  for (u32 k = 0; k < 2; ++k) EXPECT_LT(std::sqrt(v3_len_sq(r->manifolds[k].friction_impulse)), 0.6f * weight);

  // Resting points approach slower than the threshold: no events so far. Now a kick at 3 m/s.
  const PhysicsContactHitEvent* e;
  EXPECT_EQ(hit_count(sc.w, &e), 0u);
  physics_body_set_velocity(sc.w, sc.boxes[0], v3{0, -3, 0}, v3{0, 0, 0});
  sc.write_manifolds(-3.0f);
  physics_step_dt(sc.w, kDt);
  for (u32 k = 0; k < 2; ++k) EXPECT_EQ(r->samples[k].mask, 3u) << "manifold " << k;
  ASSERT_EQ(hit_count(sc.w, &e), 1u);
  EXPECT_NEAR(e[0].approach_speed, 3.0f, 1e-5f);
  EXPECT_NEAR(e[0].point.y, 0.0f, 0.02f);
  EXPECT_NEAR(std::fabs(e[0].normal.y), 1.0f, 1e-6f);
  sc.write_manifolds();
  physics_step_dt(sc.w, kDt);
  EXPECT_EQ(hit_count(sc.w, &e), 0u);
  EXPECT_TRUE(physics_world_validate(sc.w));
}

// Two pairs of one colour form one group: with three and five manifolds the group has five
// batches, and the shorter pair's lane is empty (body rows -1, no impulses) in batches 3 and 4.
// Six pairs at width 4 with two manifolds in slots 1 and 5: in slot order the groups would need
// 2 + 2 batches; grouped by manifold count they need 2 + 1, and each pair's manifolds still move
// its own box (boxes of one layout end bitwise level with each other).
TEST(PhysicsMeshBatches, PairsGroupByManifoldCount) {
  MeshScene sc;
  for (u32 b = 0; b < 6; ++b) sc.add_box(-7.5f + 3.0f * (f32)b);
  const std::vector<std::vector<u32>> one = {{0, 1, 2, 3}}, two = {{0, 1}, {2, 3}};
  sc.make_mesh_pairs({one, two, one, one, one, two});
  const PhysGraphColor* c = sc.colour_of(0);
  for (u32 b = 1; b < 6; ++b) ASSERT_EQ(c, sc.colour_of(b));
  ASSERT_EQ(sc.w->solver.width, 4u);
  for (u32 step = 0; step < 20; ++step) {
    sc.write_manifolds();
    physics_step_dt(sc.w, kDt);
  }
  ASSERT_EQ(c->mesh_group_count, 2u);
  EXPECT_EQ(c->mesh_group_first[1], 2u);
  EXPECT_EQ(c->mesh_batch_count, 3u);
  for (u32 i = 0; i < 2; ++i) {
    u32 pair = c->mesh_order[i];
    EXPECT_TRUE(c->mesh_ids[pair] == sc.contacts[1] || c->mesh_ids[pair] == sc.contacts[5]);
  }
  f32 y[6];
  for (u32 b = 0; b < 6; ++b) {
    v3 p;
    quat q;
    physics_body_get_pose(sc.w, sc.boxes[b], &p, &q);
    y[b] = p.y;
    EXPECT_NEAR(p.y, kHalf, 0.01f) << "box " << b;
    EXPECT_EQ(sc.record(b)->manifold_count, b == 1 || b == 5 ? 2u : 1u);
  }
  EXPECT_EQ(y[1], y[5]);
  for (u32 b : {2u, 3u, 4u}) EXPECT_EQ(y[0], y[b]);
}

// Six distinct manifold counts among eight pairs: the pairs still come by falling count, ties in
// slot order (these pairs carry no layout note, so their rows are unknown), and each group of the
// batch width takes its longest pair's count of batches.
TEST(PhysicsMeshBatches, ManyManifoldCountsSortStably) {
  MeshScene sc;
  const u32 counts[8] = {1, 3, 2, 5, 1, 4, 6, 2};
  std::vector<std::vector<std::vector<u32>>> groups;
  for (u32 b = 0; b < 8; ++b) {
    sc.add_box(-10.5f + 3.0f * (f32)b);
    std::vector<std::vector<u32>> g;
    for (u32 k = 0; k < counts[b]; ++k) g.push_back({k & 3u});
    groups.push_back(g);
  }
  sc.make_mesh_pairs(groups);
  const PhysGraphColor* c = sc.colour_of(0);
  for (u32 b = 1; b < 8; ++b) ASSERT_EQ(c, sc.colour_of(b));
  sc.write_manifolds();
  physics_step_dt(sc.w, kDt);
  ASSERT_EQ(c->mesh_count, 8u);
  std::vector<u32> slot_count(8), expected(8);
  for (u32 i = 0; i < 8; ++i) {
    const PhysMeshRecord* r = P::phys_mesh_record_of(sc.w, &sc.w->sim->contacts[c->mesh_ids[i]]);
    ASSERT_NE(r, nullptr);
    slot_count[i] = r->manifold_count;
    expected[i] = i;
  }
  std::stable_sort(expected.begin(), expected.end(), [&](u32 a, u32 b) { return slot_count[a] > slot_count[b]; });
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(c->mesh_order[i], expected[i]) << "position " << i;
  u32 width = sc.w->solver.width, batches = 0;
  ASSERT_EQ(c->mesh_group_count, 8u / width);
  for (u32 g = 0; g < c->mesh_group_count; ++g) {
    EXPECT_EQ(c->mesh_group_first[g], batches);
    batches += slot_count[expected[g * width]];
  }
  EXPECT_EQ(c->mesh_batch_count, batches);
}

TEST(PhysicsMeshBatches, ShorterPairLeavesItsLaneEmptyInLaterBatches) {
  MeshScene sc;
  sc.add_box(-2.0f);
  sc.add_box(2.0f);
  sc.make_mesh_pairs({{{0}, {1}, {2, 3}}, {{0}, {1}, {2}, {3}, {0, 3}}});
  const PhysGraphColor* c = sc.colour_of(0);
  ASSERT_EQ(c, sc.colour_of(1));
  sc.write_manifolds();
  physics_step_dt(sc.w, kDt);
  ASSERT_EQ(c->mesh_group_count, 1u);
  EXPECT_EQ(c->mesh_group_first[0], 0u);
  EXPECT_EQ(c->mesh_group_first[1], 5u);
  ASSERT_EQ(c->mesh_batch_count, 5u);
  u32 width = sc.w->solver.width;
  // Pairs are grouped by falling manifold count: the longer pair takes the group's first lane.
  u32 short_lane = c->mesh_ids[c->mesh_order[0]] == sc.contacts[0] ? 0 : 1;
  EXPECT_EQ(short_lane, 1u);
  for (u32 b = 0; b < 5; ++b) {
    PhysContactBatch batch = phys_color_mesh_batch(c, width, b);
    for (u32 lane = 0; lane < width; ++lane) {
      i32 row_a = phys_row_i32(batch.constants, PHYS_CR_BODY_A, width, lane);
      i32 row_b = phys_row_i32(batch.constants, PHYS_CR_BODY_B, width, lane);
      bool used = lane == 1 - short_lane || (lane == short_lane && b < 3);
      EXPECT_EQ(row_a >= 0 || row_b >= 0, used) << "batch " << b << " lane " << lane;
      if (!used) {
        for (u32 j = 0; j < 4; ++j) EXPECT_EQ(batch.states[(PHYS_SR_IMPULSE + j) * width + lane], 0.0f);
      }
    }
  }
  // The store wrote each pair's own manifolds: the fifth manifold of the longer pair got impulses.
  EXPECT_GT(sc.record(1)->manifolds[4].points[0].normal_impulse, 0.0f);
  EXPECT_EQ(sc.record(0)->manifold_count, 3u);
}

#define PHYS_LANE_FILL_TEST_DECLS(ns)                                                                            \
  namespace ns {                                                                                                 \
  u32 phys_contact_lanes_fill_width(void);                                                                       \
  void phys_contact_lanes_fill(const PhysSolverParams* params, f32* constants, f32* states,                      \
                               const PhysLaneFillInput* in);                                                     \
  void phys_contact_lane_fill(const PhysSolverParams* params, f32* constants, f32* states, u32 lane, u32 width,   \
                              i32 row_a, i32 row_b, f32 inv_mass_a, f32 inv_mass_b,                              \
                              const PhysInvInertiaRow* inv_inertia_a, const PhysInvInertiaRow* inv_inertia_b,    \
                              f32 friction, f32 restitution, u32 speed_test_bit, v3 normal, const void* points,  \
                              u32 point_stride, const f32* samples, u32 point_count);                            \
  }
PHYS_LANE_FILL_TEST_DECLS(phys_avx)
PHYS_LANE_FILL_TEST_DECLS(phys_avx2)

// The whole-batch fill against the one-lane fill, bit for bit, at every level the processor has:
// random manifolds of 1-4 points (and none), bodies that are not awake, stacked pairs (normals
// along and against up), zero and singular inertias, points past the bias limits, restitution on
// and off, and normals on both sides of the tangent choice.
TEST(PhysicsMeshBatches, WholeBatchFillMatchesTheOneLaneFillAtEveryLevel) {
  struct Level {
    const char* name;
    u32 (*width)(void);
    void (*fill)(const PhysSolverParams*, f32*, f32*, const PhysLaneFillInput*);
    void (*lane)(const PhysSolverParams*, f32*, f32*, u32, u32, i32, i32, f32, f32, const PhysInvInertiaRow*,
                 const PhysInvInertiaRow*, f32, f32, u32, v3, const void*, u32, const f32*, u32);
    bool has;
  };
  const Level levels[] = {
      {"sse42", P::phys_contact_lanes_fill_width, P::phys_contact_lanes_fill, P::phys_contact_lane_fill, true},
      {"avx", phys_avx::phys_contact_lanes_fill_width, phys_avx::phys_contact_lanes_fill, phys_avx::phys_contact_lane_fill,
       __builtin_cpu_supports("avx") != 0},
      {"avx2", phys_avx2::phys_contact_lanes_fill_width, phys_avx2::phys_contact_lanes_fill,
       phys_avx2::phys_contact_lane_fill, __builtin_cpu_supports("avx2") != 0},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f), pos(0.0f, 1.0f);
  PhysSolverParams params = {};
  params.up = v3{0, 1, 0};
  params.restitution_threshold = 0.5f;
  u32 checked = 0;
  for (const Level& level : levels) {
    if (!level.has) continue;
    const u32 W = level.width();
    std::vector<PhysLaneFillInput> in(W);
    for (u32 round = 0; round < 400; ++round) {
      for (u32 i = 0; i < W; ++i) {
        PhysLaneFillInput& l = in[i];
        memset(&l, 0, sizeof(l));
        u32 kind = (round * W + i) % 7;
        l.row_a = kind == 1 ? -1 : (i32)(rng() % 100);
        l.row_b = kind == 2 ? -1 : (i32)(rng() % 100);
        if (l.row_a >= 0) l.inv_mass_a = kind == 3 ? 0.0f : 1.0f + 10.0f * pos(rng);
        if (l.row_b >= 0) l.inv_mass_b = 1.0f + 10.0f * pos(rng);
        PhysInvInertiaRow* ii[2] = {l.row_a >= 0 ? &l.inertia_a : nullptr, l.row_b >= 0 ? &l.inertia_b : nullptr};
        for (PhysInvInertiaRow* r : ii) {
          if (!r || kind == 4) continue;  // kind 4: no rotation at all
          *r = PhysInvInertiaRow{100 * pos(rng), 100 * pos(rng), 100 * pos(rng), 10 * u(rng), 10 * u(rng), 10 * u(rng)};
          if (kind == 5) r->yy = r->xy = r->yz = 0.0f;  // singular
        }
        l.friction = pos(rng);
        l.restitution = kind == 6 ? 0.0f : pos(rng);
        l.point_count = (round + i) % 5;
        l.speed_test_bit = rng() & 1;
        v3 n = round % 3 == 0 ? v3{0.2f * u(rng), 1.0f, 0.2f * u(rng)}
               : round % 3 == 1 ? v3{0.2f * u(rng), -1.0f, 0.2f * u(rng)} : v3{u(rng), u(rng), u(rng)};
        if (round % 11 == 0) n = v3{0.5f, 0.8f, 0.0f};  // |n.x| exactly 0.5
        l.normal = v3_len_sq(n) > 0.0f ? v3_scale(n, 1.0f / sqrtf(v3_len_sq(n))) : v3{0, 1, 0};
        for (u32 j = 0; j < l.point_count; ++j) {
          for (u32 k = 0; k < 3; ++k) l.anchor_a[j][k] = 0.05f * u(rng), l.anchor_b[j][k] = 0.05f * u(rng);
          l.separation[j] = 0.05f * u(rng);
          l.sample[j] = 2.0f * u(rng);
        }
        if (l.point_count == 2 && round % 2) {  // two points at one place
          memcpy(l.anchor_a[1], l.anchor_a[0], sizeof(l.anchor_a[0]));
          memcpy(l.anchor_b[1], l.anchor_b[0], sizeof(l.anchor_b[0]));
        }
      }
      // Both blocks start from the same noise; the whole fill leaves the normal impulse rows zero.
      std::vector<f32> c0(PHYS_CONTACT_CONSTANT_ROWS * W), s0(PHYS_CONTACT_STATE_ROWS * W);
      for (f32& x : c0) x = u(rng);
      for (f32& x : s0) x = u(rng);
      std::vector<f32> c1 = c0, s1 = s0;
      level.fill(&params, c0.data(), s0.data(), in.data());
      for (u32 i = 0; i < W; ++i) {
        const PhysLaneFillInput& l = in[i];
        f32 words[4][7];
        for (u32 j = 0; j < 4; ++j) {
          memcpy(words[j], l.anchor_a[j], 12);
          words[j][3] = l.separation[j];
          memcpy(words[j] + 4, l.anchor_b[j], 12);
        }
        level.lane(&params, c1.data(), s1.data(), i, W, l.row_a, l.row_b, l.inv_mass_a, l.inv_mass_b,
                   l.row_a >= 0 ? &l.inertia_a : nullptr, l.row_b >= 0 ? &l.inertia_b : nullptr, l.friction,
                   l.restitution, l.speed_test_bit, l.normal, words, sizeof(words[0]), l.sample, l.point_count);
        for (u32 j = 0; j < 4; ++j) s1[(PHYS_SR_IMPULSE + j) * W + i] = 0.0f;
      }
      for (u32 r = 0; r < PHYS_CONTACT_CONSTANT_ROWS; ++r)
        ASSERT_EQ(memcmp(&c0[r * W], &c1[r * W], 4 * W), 0) << level.name << " round " << round << " constant row " << r;
      for (u32 r = 0; r < PHYS_CONTACT_STATE_ROWS; ++r)
        ASSERT_EQ(memcmp(&s0[r * W], &s1[r * W], 4 * W), 0) << level.name << " round " << round << " state row " << r;
      ++checked;
    }
  }
  EXPECT_GE(checked, 400u);
}
