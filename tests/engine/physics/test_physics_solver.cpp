// The solver's frame: the solve plan built from the colours, and phys_solve visiting every work
// item of every colour exactly once per sub-stage on 1 to 8 lanes, phases in order.
#include "physics_test_util.h"

#include "engine/physics/physics_solver.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>

using namespace phys_test;

namespace {

// A zeroed world record holding only what the solver frame uses: the colours, the claim rows and
// the lane count.
struct FrameWorld {
  PhysicsWorld* w;
  std::vector<u64> claim_rows;
  explicit FrameWorld(u32 lanes) {
    w = (PhysicsWorld*)aligned_alloc(64, (sizeof(PhysicsWorld) + 63) / 64 * 64);
    memset((void*)w, 0, sizeof(PhysicsWorld));
    w->lane_count = lanes;
    claim_rows.assign((size_t)lanes * PHYS_SOLVE_CHUNKS_PER_LANE * 38, 0);
    w->claim_rows = claim_rows.data();
    phys_sse42::phys_solver_graph_init(w);
  }
  ~FrameWorld() { free(w); }
};

// Storage behind a colour's counts (arrays owned by the test).
struct ColorSpec {
  u32 contact_lanes = 0;
  u32 joint_counts[6] = {};
  u32 joint_bundles[6] = {};
  std::vector<u32> wheel_first;  // range count + 1 entries
  std::vector<u32> mesh_first;   // group count + 1 entries
  u32 mesh_pairs = 0;
};

struct ColorStore {
  std::vector<f32> constants, states, mesh_constants, mesh_states;
  std::vector<u32> wheel_first, mesh_first;
};

void fill_color(PhysGraphColor* c, ColorStore* store, const ColorSpec& spec, u32 width) {
  c->contact_lanes = spec.contact_lanes;
  u32 batches = phys_color_contact_batches(c);
  store->constants.assign((size_t)(batches + 1) * PHYS_CONTACT_CONSTANT_ROWS * width, 0.0f);
  store->states.assign((size_t)(batches + 1) * PHYS_CONTACT_STATE_ROWS * width, 0.0f);
  c->contact_constants = store->constants.data();
  c->contact_states = store->states.data();
  c->joint_prefix[0] = 0;
  c->joint_count = 0;
  c->vehicle_count = spec.wheel_first.empty() ? 0 : spec.wheel_first.back();
  for (u32 t = 0; t < 6; ++t) {
    c->joint_count += spec.joint_counts[t];
    c->joints[t].count = spec.joint_counts[t];
    c->joints[t].bundle_count = spec.joint_bundles[t];
    c->joint_prefix[t + 1] = c->joint_prefix[t] + spec.joint_bundles[t];
  }
  store->wheel_first = spec.wheel_first;
  c->wheel_range_count = spec.wheel_first.empty() ? 0 : (u32)spec.wheel_first.size() - 1;
  c->wheel_range_first = store->wheel_first.data();
  store->mesh_first = spec.mesh_first;
  c->mesh_group_count = spec.mesh_first.empty() ? 0 : (u32)spec.mesh_first.size() - 1;
  c->mesh_group_first = store->mesh_first.data();
  c->mesh_batch_count = spec.mesh_first.empty() ? 0 : spec.mesh_first.back();
  c->mesh_count = spec.mesh_pairs;
  store->mesh_constants.assign((size_t)(c->mesh_batch_count + 1) * PHYS_CONTACT_CONSTANT_ROWS * width, 0.0f);
  store->mesh_states.assign((size_t)(c->mesh_batch_count + 1) * PHYS_CONTACT_STATE_ROWS * width, 0.0f);
  c->mesh_constants = store->mesh_constants.data();
  c->mesh_states = store->mesh_states.data();
  for (u32 b = 0; b <= batches; ++b)
    for (u32 l = 0; l < width; ++l)
      phys_sse42::phys_batch_clear_slot(store->constants.data() + (size_t)b * PHYS_CONTACT_CONSTANT_ROWS * width, l, width);
  for (u32 b = 0; b <= c->mesh_batch_count; ++b)
    for (u32 l = 0; l < width; ++l)
      phys_sse42::phys_batch_clear_slot(store->mesh_constants.data() + (size_t)b * PHYS_CONTACT_CONSTANT_ROWS * width, l,
                                        width);
}

TEST(PhysicsSolverPlan, PhasesFollowTheColourRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> contacts;  // (colour, contact lanes)
    u32 lanes;
    std::vector<u32> order;
    std::vector<u32> starts;
    u32 parallel_mask;
  };
  const Case cases[] = {
      {"empty", {}, 4, {}, {0}, 0},
      {"overflow alone", {{23, 1}}, 4, {23}, {0, 1}, 0},
      {"small colours join the overflow phase", {{23, 2}, {0, 10}, {4, 127}}, 4, {23, 0, 4}, {0, 3}, 0},
      {"a large colour between small ones",
       {{23, 1}, {0, 10}, {3, 128}, {4, 5}, {5, 5}, {22, 300}},
       2,
       {23, 0, 3, 4, 5, 22},
       {0, 2, 3, 5, 6},
       0b1010},
      {"two large colours", {{1, 200}, {2, 200}}, 1, {1, 2}, {0, 1, 2}, 0b11},
  };
  for (const Case& c : cases) {
    FrameWorld fw(c.lanes);
    std::vector<ColorStore> stores(24);
    for (auto [col, n] : c.contacts) {
      ColorSpec spec;
      spec.contact_lanes = n;
      fill_color(&fw.w->solver.colors[col], &stores[col], spec, 4);
    }
    phys_sse42::phys_solve_plan_build(fw.w);
    const PhysSolvePlan& p = fw.w->solver.plan;
    SCOPED_TRACE(c.name);
    ASSERT_EQ(p.phase_count + 1, c.starts.size());
    for (u32 i = 0; i < c.order.size(); ++i) EXPECT_EQ(p.order[i], c.order[i]);
    for (u32 i = 0; i < c.starts.size(); ++i) EXPECT_EQ(p.phase_start[i], c.starts[i]);
    EXPECT_EQ(p.parallel_mask, c.parallel_mask);
    for (auto [col, n] : c.contacts) {
      u32 batches = col == 23 ? n : (n + 3) / 4;
      u32 h = std::min({(batches + 3) / 4, batches, (u32)PHYS_SOLVE_CHUNKS_PER_LANE * c.lanes});
      EXPECT_EQ(p.items[col], batches);
      EXPECT_EQ(p.chunks[col], h);
    }
  }
}

// A wheel bundle weighs its four lanes times the wheel rounds: 50 four-wheel vehicles (13 ranges,
// 52 bundles) share their colour among the lanes, a lone three-wheel vehicle stays in the serial
// phase, and a lone four-wheel vehicle has a phase of its own with one chunk.
TEST(PhysicsSolverPlan, WheelRangesWeighTheirRounds) {
  struct Case {
    const char* name;
    std::vector<u32> wheel_first;
    u32 parallel_mask;
    u32 chunks;
  };
  std::vector<u32> fleet;
  for (u32 r = 0; r <= 13; ++r) fleet.push_back(4 * r);
  const Case cases[] = {
      {"fifty vehicles", fleet, 0b10, 13},
      {"three wheels", {0, 3}, 0, 1},
      {"four wheels", {0, 4}, 0b10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameWorld fw(8);
    std::vector<ColorStore> stores(24);
    ColorSpec small;
    small.contact_lanes = 4;
    fill_color(&fw.w->solver.colors[0], &stores[0], small, 4);
    ColorSpec wheels;
    wheels.wheel_first = c.wheel_first;
    fill_color(&fw.w->solver.colors[22], &stores[22], wheels, 4);
    phys_sse42::phys_solve_plan_build(fw.w);
    const PhysSolvePlan& p = fw.w->solver.plan;
    EXPECT_EQ(p.parallel_mask, c.parallel_mask);
    EXPECT_EQ(p.phase_count, c.parallel_mask ? 2u : 1u);
    EXPECT_EQ(p.items[22], (u32)c.wheel_first.size() - 1);
    EXPECT_EQ(p.chunks[22], c.chunks);
  }
}

// Counts the visits of every joint bundle and wheel item, and checks that no item of a later phase
// runs before every item of the earlier phases of the same call has run.
struct Visits {
  PhysicsWorld* w = nullptr;
  // per colour, per item of the colour (joint bundles then wheel bundles)
  std::vector<std::unique_ptr<std::atomic<u32>[]>> joint;    // colour -> bundle (prefix order)
  std::vector<std::unique_ptr<std::atomic<u32>[]>> wheel_ws;  // colour -> wheel bundle
  std::vector<std::unique_ptr<std::atomic<u32>[]>> wheel_s;   // colour -> wheel range
  std::atomic<u32> order_faults{0};
  std::atomic<u32> call{0};  // calls completed so far, as seen before each call
  u32 phase_of_color[24] = {};
};
Visits* g_visits = nullptr;

u32 color_index(PhysGraphColor* c) { return (u32)(c - g_visits->w->solver.colors); }

// Every joint item of colours in phases before `phase` must have been visited `calls` times.
void check_order(u32 color, u32 calls) {
  PhysicsWorld* w = g_visits->w;
  for (u32 c = 0; c < 24; ++c) {
    if (g_visits->phase_of_color[c] >= g_visits->phase_of_color[color]) continue;
    u32 n = w->solver.colors[c].joint_prefix[6];
    for (u32 b = 0; b < n; ++b)
      if (g_visits->joint[c][b].load() < calls) g_visits->order_faults++;
  }
}

void joint_warm(PhysGraphColor* c, u32 type, u32 first, u32 end, const PhysSolverBodies*) {
  u32 ci = color_index(c);
  check_order(ci, g_visits->call.load() + 1);
  for (u32 b = first; b < end; ++b) g_visits->joint[ci][c->joint_prefix[type] + b]++;
}
void joint_solve(PhysGraphColor* c, u32 type, u32 first, u32 end, const PhysSolverBodies* bodies, u32) {
  joint_warm(c, type, first, end, bodies);
}
void wheel_warm(PhysGraphColor* c, u32 bundle, const PhysSolverBodies*) { g_visits->wheel_ws[color_index(c)][bundle]++; }
void wheel_solve(PhysGraphColor* c, u32 first, u32 count, const PhysSolverParams*, const PhysSolverBodies*, u32) {
  u32 ci = color_index(c);
  for (u32 r = 0; r < c->wheel_range_count; ++r)
    if (c->wheel_range_first[r] == first && c->wheel_range_first[r + 1] == first + count) g_visits->wheel_s[ci][r]++;
}

const PhysSolverKernels kCounting = {joint_warm, joint_solve, wheel_warm, wheel_solve};

struct FrameCase {
  const char* name;
  std::vector<std::pair<u32, ColorSpec>> colors;
};

ColorSpec spec_of(u32 contacts, std::vector<std::pair<u32, u32>> joints /* (type, bundles) */,
                  std::vector<u32> wheel_first, std::vector<u32> mesh_first, u32 joint_each = 4) {
  ColorSpec s;
  s.contact_lanes = contacts;
  for (auto [t, b] : joints) {
    s.joint_bundles[t] = b;
    s.joint_counts[t] = b * joint_each;
  }
  s.wheel_first = wheel_first;
  s.mesh_first = mesh_first;
  s.mesh_pairs = mesh_first.empty() ? 0 : 4 * ((u32)mesh_first.size() - 1);
  return s;
}

void run_frame_case(const FrameCase& fc, u32 lanes, u32 calls_per_mode) {
  FrameWorld fw(8);
  PhysicsWorld* w = fw.w;
  const u32 W = 4;
  std::vector<ColorStore> stores(24);
  Visits visits;
  visits.w = w;
  g_visits = &visits;
  visits.joint.resize(24);
  visits.wheel_ws.resize(24);
  visits.wheel_s.resize(24);
  for (auto& [col, spec] : fc.colors) fill_color(&w->solver.colors[col], &stores[col], spec, W);
  // Each contact and mesh batch gets its own body in lane 0 (body B, unit mass, one impulse of 1
  // along +x): every warm start of the batch adds 1 to that body's x velocity.
  u32 bodies = 0;
  auto mark = [&](f32* c, f32* s) {
    phys_row_set_i32(c, PHYS_CR_BODY_B, W, 0, (i32)bodies++);
    phys_row_set_u32(c, PHYS_CR_POINT_COUNT, W, 0, 1);
    c[PHYS_CR_INV_MASS_B * W] = 1.0f;
    s[PHYS_SR_NORMAL * W] = 1.0f;
    s[PHYS_SR_IMPULSE * W] = 1.0f;
  };
  for (u32 col = 0; col < 24; ++col) {
    PhysGraphColor* c = &w->solver.colors[col];
    for (u32 b = 0; b < phys_color_contact_batches(c); ++b) {
      PhysContactBatch batch = phys_color_batch(c, W, b);
      mark(batch.constants, batch.states);
    }
    for (u32 b = 0; b < c->mesh_batch_count; ++b) {
      PhysContactBatch batch = phys_color_mesh_batch(c, W, b);
      mark(batch.constants, batch.states);
    }
    u32 nj = c->joint_prefix[6];
    visits.joint[col].reset(new std::atomic<u32>[nj + 1]());
    u32 nw = c->wheel_range_count ? c->wheel_range_first[c->wheel_range_count] : 0;
    visits.wheel_ws[col].reset(new std::atomic<u32>[nw + 1]());
    visits.wheel_s[col].reset(new std::atomic<u32>[c->wheel_range_count + 1]());
  }
  std::vector<PhysVelocityRow> rows(bodies + 1);
  for (auto& r : rows) {
    r = {};
    r.flags = 1;
    r.delta_rotation = {0, 0, 0, 1};
  }
  phys_sse42::phys_solve_plan_build(w);
  const PhysSolvePlan& plan = w->solver.plan;
  for (u32 p = 0; p < plan.phase_count; ++p)
    for (u32 e = plan.phase_start[p]; e < plan.phase_start[p + 1]; ++e) visits.phase_of_color[plan.order[e]] = p;
  PhysSolverBodies sb = {};
  sb.awake_velocities = rows.data();
  sb.zero_velocity = phys_sse42::phys_solver_zero_velocity();
  sb.kernels = &kCounting;
  PhysSolverParams params = {};
  params.rate = 240;
  // The done counter is about to wrap: it is compared with signed differences.
  w->solver.done = 0xFFFFFFF0u;
  std::vector<PhysLaneProgress> progress(lanes, PhysLaneProgress{(i32)0xFFFFFFF0u, 1000});
  run_lanes(lanes, [&](u32 lane) {
    for (u32 k = 0; k < calls_per_mode; ++k) {
      for (u32 mode = 0; mode < 3; ++mode) {
        // Between calls the lanes meet so that the order check knows how many calls have ended.
        phys_sse42::phys_solve(w, mode, &params, &sb, &progress[lane]);
        lane_barrier_sync();
        if (lane == 0) visits.call++;
        lane_barrier_sync();
      }
    }
  });
  u32 calls = 3 * calls_per_mode;
  SCOPED_TRACE(::testing::Message() << fc.name << " on " << lanes << " lanes");
  for (u32 l = 1; l < lanes; ++l) {
    EXPECT_EQ(progress[l].expected, progress[0].expected);
    EXPECT_EQ(progress[l].pass_stamp, progress[0].pass_stamp);
  }
  EXPECT_EQ(visits.order_faults.load(), 0u);
  // Every finished claim was counted, and the lanes expect exactly that many.
  EXPECT_EQ((i32)w->solver.done, progress[0].expected);
  for (u32 col = 0; col < 24; ++col) {
    PhysGraphColor* c = &w->solver.colors[col];
    for (u32 b = 0; b < c->joint_prefix[6]; ++b) EXPECT_EQ(visits.joint[col][b].load(), calls) << col << " " << b;
    u32 nw = c->wheel_range_count ? c->wheel_range_first[c->wheel_range_count] : 0;
    for (u32 b = 0; b < nw; ++b) EXPECT_EQ(visits.wheel_ws[col][b].load(), calls_per_mode);
    for (u32 r = 0; r < c->wheel_range_count; ++r) EXPECT_EQ(visits.wheel_s[col][r].load(), 2 * calls_per_mode);
  }
  for (u32 b = 0; b < bodies; ++b) EXPECT_EQ(rows[b].linear_velocity.x, (f32)calls_per_mode) << "batch body " << b;
  g_visits = nullptr;
}

const FrameCase kFrameCases[] = {
    {"mixed colours",
     {{23, spec_of(3, {{0, 2}}, {}, {})},
      {0, spec_of(150, {{0, 5}, {3, 2}}, {0, 2, 5}, {0, 2, 3, 6})},
      {1, spec_of(10, {{1, 1}}, {}, {})},
      {2, spec_of(0, {{2, 40}, {5, 3}}, {}, {})},
      {5, spec_of(0, {}, {0, 1}, {})},
      {22, spec_of(600, {{4, 1}}, {0, 3}, {0, 1})}}},
    // A large colour with fewer items than lanes: one chunk, claimed by one lane.
    {"fewer items than lanes", {{7, spec_of(0, {{0, 2}}, {}, {}, 70)}, {9, spec_of(2, {{1, 1}}, {}, {})}}},
    // Chunk boundaries inside one joint type, between types and between batches and mesh groups.
    {"boundaries", {{3, spec_of(200, {{0, 7}, {1, 6}, {2, 5}}, {0, 1, 2, 4}, {0, 3, 5, 6, 9})}}},
    // Chunks share batches, not groups: one long mesh group and many short ones leave some chunks
    // empty and others inside the short groups.
    {"lopsided mesh groups", {{4, spec_of(8, {}, {}, [] {
                                std::vector<u32> first = {0, 60};
                                for (u32 g = 0; g < 39; ++g) first.push_back(first.back() + 1 + g % 2);
                                return first;
                              }())}}},
    {"overflow only", {{23, spec_of(1, {}, {}, {})}}},
    {"nothing", {}},
};

TEST(PhysicsSolverFrame, EveryItemOncePerSubStageOnOneToEightLanes) {
  for (u32 lanes = 1; lanes <= 8; ++lanes)
    for (const FrameCase& fc : kFrameCases) run_frame_case(fc, lanes, 2);
}

// Eight lanes on two cores: spinning lanes give way, so lanes that hold claims still finish.
TEST(PhysicsSolverFrame, EightLanesOnTwoCores) {
  cpu_set_t before, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  CPU_ZERO(&two);
  u32 found = 0;
  for (u32 cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
    if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &two), ++found;
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  for (const FrameCase& fc : kFrameCases) run_frame_case(fc, 8, 3);
  sched_setaffinity(0, sizeof(before), &before);
}

// With no phase, phys_solve only advances the pass stamp.
TEST(PhysicsSolverFrame, EmptyPlanOnlyAdvancesTheStamp) {
  FrameWorld fw(2);
  phys_sse42::phys_solve_plan_build(fw.w);
  PhysLaneProgress p = {3, 77};
  PhysSolverBodies sb = {};
  PhysSolverParams params = {};
  phys_sse42::phys_solve(fw.w, 1, &params, &sb, &p);
  EXPECT_EQ(p.expected, 3);
  EXPECT_EQ(p.pass_stamp, 78u);
}

}  // namespace
