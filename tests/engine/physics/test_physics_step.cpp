// The step pipeline, integration, finalize, pair finding, validation, contact state changes, the
// constraint graph, islands and sleeping, exercised without the contact solver (its interface in
// the world's step records is left empty), so bodies move only by their own integration.
#include "engine/physics/physics_sim.h"
#include "physics_test_util.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace phys_test;
namespace P = phys_sse42;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

// A world with `slots` thread slots and no solver.
struct TestWorld {
  // Null until lane 0 creates the world in the constructor. This struct owns it and destroys it in
  // the destructor, so handles and row pointers taken from it must not outlive the TestWorld.
  PhysicsWorld* w = nullptr;
  explicit TestWorld(PhysicsWorldDesc d, u32 slots = 8) {
    CpuLevelScope level("sse42");  // the baseline copy, whose internals the tests call
    // The world is created inside a run of `slots` lanes so that it gets that many thread slots,
    // though lane 0 alone makes the call. The tests below step it on at most 8 lanes, which the
    // default covers; a run on more lanes would need a larger `slots`.
    run_lanes(slots, [&](u32 lane) {
      if (lane == 0) w = physics_world_create(&d);
    });
    // Done after the run because lane 0 sets w there. With no solver nothing pushes bodies apart,
    // and several tests rely on this: overlapping boxes stay where they were placed, and moving
    // ones pass through each other.
    P::phys_sim(w)->solver = nullptr;
  }
  ~TestWorld() { physics_world_destroy(w); }
  // `steps` steps on `lanes` lanes; after each one lane 0 calls after(step).
  template <typename F>
  void run(u32 lanes, u32 steps, const PhysicsStepDesc& desc, F after) {
    // Each lane runs the same loop and calls physics_step itself, so the step's work is shared
    // among them. The callback runs on lane 0 between two barriers, which is why it may both read
    // and change the world without a lock.
    run_lanes(lanes, [&](u32 lane) {
      for (u32 i = 0; i < steps; ++i) {
        physics_step(w, &desc);
        // Holds lane 0 until the other lanes have left the step; without it after() could read
        // rows that are still being written. The second barrier holds the other lanes back until
        // after() has returned, so its changes are in place before the next step starts.
        lane_barrier_sync();
        if (lane == 0) after(i);
        lane_barrier_sync();
      }
    });
  }
  void steps(u32 lanes, u32 n, f32 dt = kDt) {
    PhysicsStepDesc d = {};
    d.dt = dt;
    run(lanes, n, d, [](u32) {});
  }
  PhysSim* sim() { return w->sim; }
};

// The default of no gravity lets touching bodies rest in place although there is no solver. Sleep
// is off unless asked for, so a body's row stays in the awake set for tests that look at it later;
// note that the descriptor's flag has the opposite sense.
PhysicsWorldDesc world_desc(v3 gravity = {0, 0, 0}, bool sleep = false) {
  PhysicsWorldDesc d = {};
  d.gravity = gravity;
  d.sleep_disabled = sleep ? 0 : 1;
  return d;
}

// The result is null once the body has fallen asleep, as the sleeping test below checks, so a test
// that lets bodies sleep cannot read their state this way.
const PhysicsBodyState* state_of(PhysicsWorld* w, PhysicsHandle h) { return physics_body_get_state(w, h); }

// ---- the pipeline ------------------------------------------------------------------------------

struct HookCounts {
  // Atomic so that the counts hold whichever lanes call the hooks, even at the same time.
  // sink_rows adds up the rows handed over rather than the calls, so it does not depend on how the
  // rows are divided into chunks.
  std::atomic<u32> command{0}, settle{0}, sink_rows{0}, sink_calls{0}, vehicle{0};
};

// A step's wait that goes on past PHYS_NAP_AFTER_NS naps: each pacing round with a time check
// then leaves the processor (a voluntary switch of the thread), where before it only spun or
// offered the processor to threads already waiting for it.
TEST(PhysicsStep, LongWaitsNapInsteadOfHoldingTheProcessor) {
  PhysSpin spin;
  // The loop after this treats a start of zero as a time not yet taken and keeps pausing until the
  // wait is older than the nap threshold. The pauses measured below therefore all fall in the
  // napping part of the wait.
  phys_spin_begin(&spin);
  while (spin.start == 0 || os_elapsed_ns(os_time_ns(), spin.start) < PHYS_NAP_AFTER_NS) phys_spin_pause(&spin);
  rusage before, after;
  // RUSAGE_THREAD limits the counts to the calling thread, so switches of other threads in the
  // process do not enter the difference. ru_nvcsw counts voluntary switches, which leaves out
  // preemption.
  getrusage(RUSAGE_THREAD, &before);
  for (u32 i = 0; i < 16 * 10; ++i) phys_spin_pause(&spin);  // ten time checks
  getrusage(RUSAGE_THREAD, &after);
  // A nap whose deadline passed before it began (the thread was preempted in between, as on a
  // loaded machine) returns without leaving the processor, so not every check need show a switch;
  // a wait that only yields shows none.
  EXPECT_GE(after.ru_nvcsw - before.ru_nvcsw, 5);
}

TEST(PhysicsStep, EmptyWorldRunsItsHooksOnce) {
  // A new world for each lane count, so the expected counts and the step count of 1 hold in each
  // round.
  for (u32 lanes : {1u, 3u, 8u}) {
    TestWorld tw(world_desc());
    HookCounts c;
    PhysicsStepDesc d = {};
    d.dt = kDt;
    d.user = &c;
    // The lambdas capture nothing, so they convert to plain function pointers; the counters reach
    // them through d.user, which must be set before the step.
    d.command_hook = [](PhysicsWorld*, void* u) { ((HookCounts*)u)->command++; };
    d.settle_hook = [](PhysicsWorld*, void* u) { ((HookCounts*)u)->settle++; };
    d.sink_hook = [](PhysicsWorld*, const PhysicsBodyState*, u32 n, void* u) { ((HookCounts*)u)->sink_rows += n; };
    d.vehicle_hook = [](PhysicsWorld*, u32 k, u32 n, void* u) {
      EXPECT_EQ(n, 3u);
      EXPECT_LT(k, 3u);
      ((HookCounts*)u)->vehicle++;
    };
    // The number of chunks is independent of the number of lanes: one lane runs all three, and
    // with eight lanes some get none. The hook must run three times in either case.
    d.vehicle_hook_chunks = 3;
    tw.run(lanes, 1, d, [](u32) {});
    EXPECT_EQ(c.vehicle.load(), 3u);
    EXPECT_GE(physics_world_get_step_times(tw.w)[PHYS_TIME_TOTAL], 0.0);
    EXPECT_EQ(c.command.load(), 1u);
    EXPECT_EQ(c.settle.load(), 1u);
    EXPECT_EQ(c.sink_rows.load(), 0u);
    const PhysicsStepStats* st = physics_world_get_stats(tw.w);
    EXPECT_EQ(st->step_count, 1u);
    // The word at PHYS_STAT_ONE reads 1 even with nothing in the world; the others must stay 0, so
    // a counter that picks up a stray value on an empty step shows here with its index.
    for (u32 i = 0; i < 44; ++i) EXPECT_EQ(st->words[i], i == PHYS_STAT_ONE ? 1u : 0u) << "word " << i;
    EXPECT_TRUE(physics_world_validate(tw.w));
  }
}

TEST(PhysicsStep, FreeFallAndDampingMatchTheSubstepFormulas) {
  TestWorld tw(world_desc({0, -10, 0}));
  PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
  PhysicsBodyDesc fall = body_desc(PHYSICS_BODY_DYNAMIC, {0, 100, 0}, &sphere, 1);
  fall.linear_velocity = {1, 2, 0};
  PhysicsBodyDesc damp = body_desc(PHYSICS_BODY_DYNAMIC, {50, 0, 0}, &sphere, 1);
  damp.gravity_scale = 0;
  damp.no_gravity = 1;
  damp.linear_velocity = {8, 0, 0};
  damp.angular_velocity = {0, 3, 0};
  damp.linear_damping = 0.5f;
  damp.angular_damping = 2.0f;
  PhysicsBodyDesc kin = body_desc(PHYSICS_BODY_KINEMATIC, {-50, 0, 0}, &sphere, 1);
  kin.linear_velocity = {0, 0, 4};
  PhysicsHandle hf = physics_body_create(tw.w, &fall), hd = physics_body_create(tw.w, &damp), hk = physics_body_create(tw.w, &kin);
  const u32 steps = 30, sub = 4;
  tw.steps(2, steps);
  const f64 h = (f64)kDt / sub;
  // 30 steps of 4 substeps give n = 120 and h = 1/240 s, half a second in all. The expected values
  // are computed in f64 so that rounding in the reference does not use up the tolerances.
  const u32 n = steps * sub;
  // Semi-implicit Euler per substep: v_k = v0 + k h g, x_n = x0 + h Σ v_k.
  f64 vy = 2.0 - 10.0 * h * n;
  // With the numbers: vy = 2 - 10 * 0.5 = -3, and y = 100 + (240 - 302.5) / 240, about 99.740. The
  // exact parabola would give 99.750, which is outside the 2e-3 tolerance, so the check tells the
  // substep scheme from the continuous solution.
  f64 y = 100.0 + h * (2.0 * n - 10.0 * h * n * (n + 1) / 2.0);
  const PhysicsBodyState* s = state_of(tw.w, hf);
  ASSERT_NE(s, nullptr);
  EXPECT_NEAR(s->linear_velocity.y, vy, 1e-4);
  EXPECT_NEAR(s->position.y, y, 2e-3);
  EXPECT_NEAR(s->position.x, 1.0 * h * n, 1e-4);
  // Damping: v_n = v0 / (1 + h c)^n, for the linear and angular velocity alike.
  s = state_of(tw.w, hd);
  // After 120 substeps the factor is 1 / (1 + 0.5 / 240)^120, about 0.7790, so the speed falls
  // from 8 to about 6.232. Plain exponential decay would give 6.230, a difference the 1e-4
  // tolerance can see; applying the damping once per step instead of per substep would fail too.
  EXPECT_NEAR(s->linear_velocity.x, 8.0 / std::pow(1.0 + h * 0.5, n), 1e-4);
  EXPECT_NEAR(s->angular_velocity.y, 3.0 / std::pow(1.0 + h * 2.0, n), 1e-4);
  EXPECT_NEAR(s->position.y, 0.0, 1e-6);
  // A kinematic body gets no gravity.
  s = state_of(tw.w, hk);
  EXPECT_EQ(s->linear_velocity.y, 0.0f);
  EXPECT_NEAR(s->position.z, 4.0 * kDt * steps, 1e-4);
}

TEST(PhysicsStep, SpeedClampsHold) {
  TestWorld tw(world_desc());
  PhysicsBodyShapeDesc sphere = sphere_shape(0.5f);
  PhysicsBodyDesc a = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0, 0}, &sphere, 1);
  PhysicsBodyDesc b = a, c = a;
  b.position = {100, 0, 0};
  b.max_linear_speed = 50;
  c.position = {-100, 0, 0};
  PhysicsHandle ha = physics_body_create(tw.w, &a), hb = physics_body_create(tw.w, &b), hc = physics_body_create(tw.w, &c);
  tw.steps(1, 1);
  // Commands clamp to the world's limit too, so give the velocities directly in the rows.
  PhysBodySet* awake = &tw.w->sets[PHYS_SET_AWAKE];
  // The vector {300, 400, 0} has length 500, above both limits tested. Body a is held to the
  // world's 400 and body b to its own lower limit of 50.
  awake->velocities[tw.w->slots[physics_handle_index(ha)].row].linear_velocity = {300, 400, 0};
  awake->velocities[tw.w->slots[physics_handle_index(hb)].row].linear_velocity = {300, 400, 0};
  // The spin of 1000 rad/s must come down to about 47.1 rad/s, which is 0.785 rad in a step of
  // 1/60 s.
  awake->velocities[tw.w->slots[physics_handle_index(hc)].row].angular_velocity = {0, 0, 1000};
  tw.steps(1, 1);
  EXPECT_NEAR(std::sqrt(v3_len_sq(state_of(tw.w, ha)->linear_velocity)), 400.0, 1e-3);
  EXPECT_NEAR(std::sqrt(v3_len_sq(state_of(tw.w, hb)->linear_velocity)), 50.0, 1e-4);
  EXPECT_NEAR(state_of(tw.w, hc)->angular_velocity.z, 60.0 * 0.7853982, 1e-3);  // a quarter turn per step
}

TEST(PhysicsStep, ZeroDtKeepsPosesAndStillSinksEveryBody) {
  TestWorld tw(world_desc({0, -10, 0}));
  PhysicsBodyShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
  std::vector<PhysicsHandle> hs;
  for (u32 i = 0; i < 70; ++i) {
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, {(f32)i * 2, 3, 0}, &box, 1);
    d.linear_velocity = {1, 2, 3};
    d.angular_velocity = {0.5f, 0, 0};
    hs.push_back(physics_body_create(tw.w, &d));
  }
  // A zero-length step on the new bodies, run without a sink hook so that its rows stay out of the
  // count. The three steps that follow must then hand over 3 * 70 = 210 rows.
  tw.steps(3, 1, 0.0f);
  HookCounts c;
  PhysicsStepDesc d = {};
  d.dt = 0;
  d.user = &c;
  d.sink_hook = [](PhysicsWorld*, const PhysicsBodyState*, u32 n, void* u) { ((HookCounts*)u)->sink_rows += n; };
  tw.run(3, 3, d, [](u32) {});
  EXPECT_EQ(c.sink_rows.load(), 3u * 70u);
  for (u32 i = 0; i < 70; ++i) {
    const PhysicsBodyState* s = state_of(tw.w, hs[i]);
    ASSERT_NE(s, nullptr);
    // These comparisons are exact on purpose. With dt = 0 the gravity of -10, the velocity {1, 2,
    // 3} and the spin of 0.5 must leave no trace at all, not even a rounding error from
    // normalising the rotation again.
    EXPECT_EQ(s->position.x, (f32)i * 2);
    EXPECT_EQ(s->position.y, 3.0f);
    EXPECT_EQ(s->rotation.w, 1.0f);
    EXPECT_EQ(s->linear_velocity.y, 2.0f);
  }
}

// ---- random scenes -----------------------------------------------------------------------------

struct Scene {
  // Handles in creation order. They stay here after a test destroys their bodies, so a later
  // random pick in the churn test can return a handle whose body is gone.
  std::vector<PhysicsHandle> bodies;
};

void build_scene(PhysicsWorld* w, u32 seed, u32 count, f32 speed, Scene* out) {
  // The same seed gives the same sequence of draws and so the same scene, which lets runs on
  // different lane counts be compared slot by slot. Adding or removing one draw below changes the
  // bodies that come after it. The new bodies are appended to `out`, which is not cleared.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<f32> pos(-6.0f, 6.0f), vel(-speed, speed), size(0.2f, 0.9f);
  for (u32 i = 0; i < count; ++i) {
    PhysicsBodyShapeDesc shapes[2];
    u32 n = 1;
    shapes[0] = (rng() & 1) ? sphere_shape(size(rng)) : box_shape({size(rng), size(rng), size(rng)});
    // One body in five gets a second shape 0.8 along x, so the scenes hold pairs of shapes on the
    // same body, which must not become contacts. This shape keeps its default filter whatever the
    // first one is given below.
    if (rng() % 5 == 0) {
      shapes[1] = sphere_shape(size(rng) * 0.5f, 1.0f, {0.8f, 0, 0});
      n = 2;
    }
    // Three cases in ten change the filter of the first shape: two shapes of group -3 must not
    // pair, two of group 4 must, and a shape with category 2 and mask 2 against one with category
    // 4 and mask 4 gives 2 & 4 = 0, so they do not pair.
    u32 r = rng() % 10;
    if (r == 0) {
      shapes[0].group = -3;
    } else if (r == 1) {
      shapes[0].category = 2;
      shapes[0].mask = 2;
    } else if (r == 2) {
      shapes[0].group = 4;
      shapes[0].category = 4;
      shapes[0].mask = 4;
    }
    // The second draw is made only when the first did not choose static, so about 12.5% of the
    // bodies are static, 11% kinematic (7/8 * 1/8) and 77% dynamic.
    i32 type = rng() % 8 == 0 ? PHYSICS_BODY_STATIC : (rng() % 8 == 0 ? PHYSICS_BODY_KINEMATIC : PHYSICS_BODY_DYNAMIC);
    PhysicsBodyDesc d = body_desc(type, {pos(rng), pos(rng), pos(rng)}, shapes, n);
    if (type != PHYSICS_BODY_STATIC) {
      d.linear_velocity = {vel(rng), vel(rng), vel(rng)};
      d.angular_velocity = {vel(rng), vel(rng), vel(rng)};
    }
    out->bodies.push_back(physics_body_create(w, &d));
  }
}

bool live_shape(PhysicsWorld* w, u32 i) {
  // A free shape slot has PHYS_NONE as its body, so that test must come first: the value would
  // otherwise be used as an index into the slots. A negative set means the body is in no set.
  u32 b = w->shapes[i].body;
  return b != PHYS_NONE && w->slots[b].set >= 0;
}

// The pair filter as the broadphase states it, written out here independently.
bool filtered_pair(PhysicsWorld* w, u32 i, u32 k) {
  const PhysShape* a = &w->shapes[i];
  const PhysShape* b = &w->shapes[k];
  if (a->body == b->body) return false;
  // One sensor is enough to rule a pair out; overlaps with sensors are counted by their own stage
  // and make no contact.
  if ((a->flags | b->flags) & PHYS_SHAPE_SENSOR) return false;
  if (w->bodies[a->body].type != PHYSICS_BODY_DYNAMIC && w->bodies[b->body].type != PHYSICS_BODY_DYNAMIC) return false;
  // Equal non-zero groups decide by themselves and the masks are not looked at: 4 with 4 pairs, -3
  // with -3 does not. Different groups, or a zero group, fall through to the masks, where both
  // directions must agree.
  if (a->group != 0 && a->group == b->group) return a->group > 0;
  return (a->category & b->mask) && (b->category & a->mask);
}

std::set<u64> brute_pairs(PhysicsWorld* w) {
  std::set<u64> out;
  for (u32 i = 0; i < w->shape_high; ++i) {
    if (!live_shape(w, i)) continue;
    for (u32 k = i + 1; k < w->shape_high; ++k) {
      if (!live_shape(w, k)) continue;
      // Set 1 is the awake set. A pair needs one awake body; two sleeping or static bodies give no
      // new contact, whatever their boxes do.
      bool awake = w->slots[w->shapes[i].body].set == 1 || w->slots[w->shapes[k].body].set == 1;
      // The boxes tested are the fat ones, since those are what the broadphase compares. The lower
      // shape index goes into the high 32 bits, for example shapes 0 and 1 give key 1, so these
      // keys can be compared directly with those that phys_pair_key makes for the contacts.
      if (awake && aabb_overlaps(w->shapes[i].fat, w->shapes[k].fat) && filtered_pair(w, i, k)) out.insert(((u64)i << 32) | k);
    }
  }
  return out;
}

// slot -> pair key of every live contact.
std::map<u32, u64> contact_slots(PhysicsWorld* w) {
  std::map<u32, u64> out;
  PhysSim* s = w->sim;
  // Slots below contact_high can be free, so the live flag decides which count. The map is ordered
  // by slot, which makes two runs comparable with == and gives the digest a fixed order.
  for (u32 c = 0; c < s->contact_high; ++c)
    if (s->contacts[c].flags & PHYS_CONTACT_LIVE) out[c] = P::phys_pair_key(s->contacts[c].shape_a, s->contacts[c].shape_b);
  return out;
}

TEST(PhysicsPairs, FoundPairsEqualBruteForceAndSlotsAgreeOnEveryLaneCount) {
  for (u32 seed : {1u, 2u, 3u}) {
    std::vector<std::vector<std::map<u32, u64>>> runs;
    for (u32 lanes : {1u, 2u, 3u, 8u}) {
      TestWorld tw(world_desc());
      Scene sc;
      build_scene(tw.w, seed, 120, 3.0f, &sc);
      tw.steps(lanes, 1);  // bodies created; the first pairs are found in the next step
      std::vector<std::map<u32, u64>> slots;
      // The expected set is taken from the fat boxes as the last step left them, because those are
      // the boxes the next step searches. The callback therefore compares first and computes the
      // set for the following step at its end; the other order would compare with boxes that have
      // already moved on.
      std::set<u64> expected = brute_pairs(tw.w);
      PhysicsStepDesc d = {};
      d.dt = kDt;
      u32 mismatches = 0, total = 0;
      tw.run(lanes, 25, d, [&](u32) {
        std::map<u32, u64> now = contact_slots(tw.w);
        std::set<u64> found;
        for (auto& e : now) found.insert(e.second);
        if (found != expected) ++mismatches;
        total += (u32)found.size();
        slots.push_back(now);
        expected = brute_pairs(tw.w);
      });
      EXPECT_EQ(mismatches, 0u) << "seed " << seed << " lanes " << lanes;
      // Keeps the test from passing on empty sets: on average more than one pair per step must
      // have been found.
      EXPECT_GT(total, 25u);
      runs.push_back(slots);
    }
    // Compares the slot of each pair as well as the set of pairs. Slots must be handed out in an
    // order that does not depend on which lane found a pair first, or later stages would visit the
    // contacts in a different order.
    for (u32 r = 1; r < runs.size(); ++r) EXPECT_TRUE(runs[r] == runs[0]) << "seed " << seed << " run " << r;
  }
}

// Poses, velocities and contact slots after a scene, as raw bits.
std::vector<u32> digest(PhysicsWorld* w) {
  std::vector<u32> out;
  u32 n = 0;
  const PhysicsBodyState* rows = physics_world_get_body_states(w, &n);
  const u32* words = (const u32*)rows;
  // The rows are compared as 32-bit words. Float comparison would take 0.0 and -0.0 as equal and a
  // NaN as different from itself; comparing words does neither.
  out.assign(words, words + n * (sizeof(PhysicsBodyState) / 4));
  for (auto& e : contact_slots(w)) {
    out.push_back(e.first);
    out.push_back((u32)(e.second >> 32));
    out.push_back((u32)e.second);
    out.push_back(w->sim->contacts[e.first].flags);
  }
  return out;
}

TEST(PhysicsStep, ResultsAreBitwiseEqualOnOneAndEightLanes) {
  std::vector<u32> d1, d8;
  for (u32 lanes : {1u, 8u}) {
    TestWorld tw(world_desc({0, -3, 0}, true));
    Scene sc;
    build_scene(tw.w, 7, 300, 2.0f, &sc);
    // Forces go to every seventh body, whatever its type, so the commands are part of what must
    // agree. With sleep switched on, falling asleep and waking are covered as well.
    for (u32 i = 0; i < 300; i += 7) physics_body_apply_force(tw.w, sc.bodies[i], {1, 2, 3});
    tw.steps(lanes, 40);
    (lanes == 1 ? d1 : d8) = digest(tw.w);
  }
  // Guards against comparing two digests that are equal because they are empty.
  ASSERT_GT(d1.size(), 300u);
  EXPECT_TRUE(d1 == d8);
}

// ---- validation --------------------------------------------------------------------------------

TEST(PhysicsValidate, PassesAfterEveryStepOfChurningScenes) {
  for (u32 seed : {11u, 12u}) {
    TestWorld tw(world_desc({0, 0, 0}, true));
    std::mt19937 rng(seed);
    Scene sc;
    build_scene(tw.w, seed, 80, 0.0f, &sc);
    std::uniform_real_distribution<f32> pos(-6.0f, 6.0f);
    PhysicsStepDesc d = {};
    d.dt = kDt;
    u32 failures = 0;
    // Bodies rest; teleports, creations, destructions, sleeping and waking churn the broadphase.
    tw.run(3, 60, d, [&](u32 step) {
      // Validation comes before this round's changes, so it judges the state that the step itself
      // left. The changes made below are checked after the next step has worked through them.
      if (!physics_world_validate(tw.w)) ++failures;
      for (u32 k = 0; k < 4; ++k) {
        PhysicsHandle h = sc.bodies[rng() % sc.bodies.size()];
        switch (rng() % 4) {
          case 0:
            // Teleports of awake bodies: a sleeping body moved by hand keeps its contacts until it wakes.
            if (physics_body_is_awake(tw.w, h)) physics_body_set_transform(tw.w, h, {pos(rng), pos(rng), pos(rng)}, {0, 0, 0, 0});
            break;
          case 1: physics_body_set_awake(tw.w, h, rng() & 1); break;
          case 2:
            // Four picks per step with one in four a creation give about 60 new bodies in 60
            // steps, while destructions are let through on 12 of the steps, so the scene grows as
            // it churns.
            if (step % 5 == 0) physics_body_destroy(tw.w, h);
            break;
          default: build_scene(tw.w, rng(), 1, 0.0f, &sc); break;
        }
      }
    });
    EXPECT_EQ(failures, 0u) << "seed " << seed;
  }
}

TEST(PhysicsValidate, FailsOnEachBrokenInvariant) {
  struct Break {
    const char* message;
    void (*apply)(PhysicsWorld* w, u32 a, u32 b);
  };
  // Each entry damages one thing in a valid world of four boxes, whose shapes are 0 to 3 in
  // creation order, and names the message expected for it. Key 1 in the second entry is the pair
  // of shapes 0 and 1.
  const Break breaks[] = {
      {"physics_world_validate: shape 0's leaf does not hold its fat AABB",
       [](PhysicsWorld* w, u32, u32) { w->shapes[0].fat.max.x += 0.5f; }},
      {"physics_world_validate: shapes 0 and 1 overlap with no contact",
       [](PhysicsWorld* w, u32, u32) { P::phys_contact_destroy(w, P::phys_contact_find(w, 1), 0); }},
      {"physics_world_validate: 1 sensor shapes, 0 sensor rows",
       [](PhysicsWorld* w, u32, u32) { w->shapes[2].flags |= PHYS_SHAPE_SENSOR | PHYS_SHAPE_SENSOR_ROW; }},
      {"physics_world_validate: sensor row 0 names shape 3",
       [](PhysicsWorld* w, u32, u32) {
         w->shapes[2].flags |= PHYS_SHAPE_SENSOR | PHYS_SHAPE_SENSOR_ROW;
         w->shapes[3].flags |= PHYS_SHAPE_SENSOR | PHYS_SHAPE_SENSOR_ROW;
         w->shapes[2].sensor_row = w->shapes[3].sensor_row = 0;
         // With the count at 2 the number of sensor rows agrees with the number of sensor shapes,
         // so validation gets past the count and reaches the row that two shapes share.
         w->sensor_row_count = 2;
       }},
      {"physics_world_validate: contact 0 outlived its overlap",
       [](PhysicsWorld* w, u32, u32) {
         PhysShape* s = &w->shapes[1];
         s->fat.min.x += 100;
         s->fat.max.x += 100;
         PhysTree* t = &w->trees[0];
         PhysTreeNode* leaf = &t->nodes[t->proxies[s->proxy].node];
         // The tree leaf is moved together with the shape's fat box. Were it left behind, the
         // first check, that a leaf holds its shape's box, would fail instead of the one meant
         // here.
         leaf->min = s->fat.min;
         leaf->max = s->fat.max;
       }},
  };
  for (const Break& b : breaks) {
    // A new world for each entry, since the damage is not undone.
    TestWorld tw(world_desc());
    PhysicsBodyShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0, 0}, &box, 1);
    physics_body_create(tw.w, &d);
    // The unit boxes at 0 and 0.8 overlap by 0.2 and give the one contact, number 0. The boxes at
    // 10 and 20 touch nothing and serve the sensor entries.
    d.position = {0.8f, 0, 0};
    physics_body_create(tw.w, &d);
    d.position = {10, 0, 0};
    physics_body_create(tw.w, &d);
    d.position = {20, 0, 0};
    physics_body_create(tw.w, &d);
    tw.steps(1, 2);
    ASSERT_TRUE(physics_world_validate(tw.w));
    // Capturing starts after the world has passed validation, so the messages seen come from the
    // damage.
    LogCapture log;
    b.apply(tw.w, 0, 1);
    EXPECT_FALSE(physics_world_validate(tw.w)) << b.message;
    EXPECT_TRUE(log.has(b.message)) << b.message << (log.messages.empty() ? "" : " / got " + log.messages[0]);
  }
  // A sleeping body's proxy left in the awake-body tree.
  TestWorld tw(world_desc({0, 0, 0}, true));
  PhysicsBodyShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
  PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0, 0}, &box, 1);
  PhysicsHandle h = physics_body_create(tw.w, &d);
  tw.steps(1, 1);
  physics_body_set_awake(tw.w, h, 0);
  tw.steps(1, 1);
  ASSERT_EQ(physics_body_is_awake(tw.w, h), 0u);
  ASSERT_TRUE(physics_world_validate(tw.w));
  PhysShape* s = &tw.w->shapes[0];
  // The proxy the shape got when its body fell asleep is removed first, so that the shape has one
  // proxy, now in the wrong tree. trees[0] is the tree of awake bodies.
  P::phys_broadphase_remove_proxy(tw.w, 0);
  s->proxy = phys_sse42::phys_tree_create_proxy(&tw.w->trees[0], s->fat, 1, 0);
  LogCapture log;
  EXPECT_FALSE(physics_world_validate(tw.w));
  ASSERT_FALSE(log.messages.empty());
  // rfind with position 0 can match only at the start of the string, so this tests a prefix; the
  // rest of the message is left open.
  EXPECT_EQ(log.messages[0].rfind("physics_world_validate: shape 0 has proxy", 0), 0u);
}

// ---- contacts, colours and islands -------------------------------------------------------------

PhysicsHandle make_box(PhysicsWorld* w, i32 type, v3 p, v3 half = {0.5f, 0.5f, 0.5f}, f32 friction = 0.5f,
                       f32 restitution = 0.0f) {
  PhysicsBodyShapeDesc box = box_shape(half);
  box.friction = friction;
  box.restitution = restitution;
  PhysicsBodyDesc d = body_desc(type, p, &box, 1);
  return physics_body_create(w, &d);
}

u32 contact_between(PhysicsWorld* w, PhysicsHandle a, PhysicsHandle b) {
  // Looks at the first shape of each body, which is enough for the one-shape bodies used here. The
  // order of a and b does not matter: the graph test below asks for (a, ground) although the
  // ground's shape was made first. The result is PHYS_NONE when the pair has no contact.
  u32 sa = (u32)w->bodies[physics_handle_index(a)].first_shape, sb = (u32)w->bodies[physics_handle_index(b)].first_shape;
  return P::phys_contact_find(w, P::phys_pair_key(sa, sb));
}

TEST(PhysicsGraph, ColourAssignmentFollowsTheRules) {
  TestWorld tw(world_desc());
  PhysicsHandle ground = make_box(tw.w, PHYSICS_BODY_STATIC, {0, -1, 0}, {20, 0.5f, 20});
  PhysicsHandle a = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0, 0});
  // The centres are 0.99 apart and the boxes 1 wide, so they overlap by 0.01. The ground's top
  // lies at -0.5, exactly at the bottoms of the boxes.
  PhysicsHandle b = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0.99f, 0, 0});
  PhysicsHandle c = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {-0.99f, 0, 0});
  tw.steps(1, 3);
  PhysicsWorld* w = tw.w;
  PhysSim* s = w->sim;
  u32 ab = contact_between(w, a, b), ac = contact_between(w, a, c), ag = contact_between(w, a, ground);
  ASSERT_NE(ab, PHYS_NONE);
  ASSERT_NE(ag, PHYS_NONE);
  ASSERT_TRUE(s->contacts[ab].flags & PHYS_CONTACT_TOUCHING);
  EXPECT_LT(s->contacts[ab].color, 20u);
  EXPECT_LT(s->contacts[ac].color, 20u);
  // Both contacts hold body a. Contacts of one colour may be solved at the same time, so two that
  // share a dynamic body must not have the same one.
  EXPECT_NE(s->contacts[ab].color, s->contacts[ac].color);
  EXPECT_EQ(s->contacts[ag].color, 22u);  // a dynamic body on the ground takes colour 22 first
  EXPECT_GE(s->contacts[contact_between(w, b, ground)].color, 20u);
  // Materials: friction sqrt(fa fb), restitution max(ra, rb).
  const PhysManifold* m = P::phys_contact_manifold(w, &s->contacts[ab]);
  EXPECT_FLOAT_EQ(m->friction, 0.5f);
  m = P::phys_contact_manifold(w, &s->contacts[ag]);
  EXPECT_FLOAT_EQ(m->friction, 0.5f);
}

TEST(PhysicsGraph, OverflowColourAndStaticColoursCountDown) {
  TestWorld tw(world_desc());
  std::vector<PhysicsHandle> hs;
  // The bodies are 10 apart and touch nothing, so all colours are free when the calls below start
  // to assign them by hand.
  for (u32 i = 0; i < 22; ++i) hs.push_back(make_box(tw.w, PHYSICS_BODY_DYNAMIC, {(f32)i * 10, 0, 0}));
  PhysicsHandle g = make_box(tw.w, PHYSICS_BODY_STATIC, {0, -50, 0});
  tw.steps(1, 1);
  PhysicsWorld* w = tw.w;
  u32 x = physics_handle_index(hs[0]);
  for (u32 k = 1; k <= 20; ++k) {
    u32 flags = 0;
    // Body x takes part in each pair, so each call finds the lower colours already held by x and
    // takes the next: 0 for k = 1 up to 19 for k = 20. Both bodies are dynamic and both hold the
    // colour.
    EXPECT_EQ(P::phys_graph_color_assign(w, x, physics_handle_index(hs[k]), &flags), k - 1);
    EXPECT_EQ(flags, (u32)(PHYS_CONTACT_HOLDS_A | PHYS_CONTACT_HOLDS_B));
  }
  u32 flags = 0;
  // Colours 0 to 19 are now used up for x, so the pair goes to the overflow colour 23. No hold
  // flag is set there, because contacts in that colour may share bodies.
  EXPECT_EQ(P::phys_graph_color_assign(w, x, physics_handle_index(hs[21]), &flags), 23u);
  EXPECT_EQ(flags, 0u);
  // Against a static body the search runs down from 22, and only the dynamic side holds the
  // colour. The second call finds 22 taken by x and gives 21, with the bodies in the other order;
  // two static bodies end in 23.
  EXPECT_EQ(P::phys_graph_color_assign(w, physics_handle_index(g), x, &flags), 22u);
  EXPECT_EQ(flags, (u32)PHYS_CONTACT_HOLDS_B);
  EXPECT_EQ(P::phys_graph_color_assign(w, x, physics_handle_index(g), &flags), 21u);
  EXPECT_EQ(P::phys_graph_color_assign(w, physics_handle_index(g), physics_handle_index(g), &flags), 23u);
}

TEST(PhysicsGraph, ColourPlanGroups) {
  TestWorld tw(world_desc());
  PhysGraphColor* c = tw.w->solver.colors;
  P::phys_sim(tw.w);
  // The counts are written by hand, with no contacts behind them, on both sides of the limit of
  // 128: the colours with 127 share a group, while the one with 128 gets a group of its own and
  // its bit in large_mask.
  c[0].contact_lanes = 127;
  c[1].contact_lanes = 127;
  c[2].contact_lanes = 128;
  c[5].contact_lanes = 3;
  c[23].contact_lanes = 2;
  P::phys_colour_plan(tw.w);
  const PhysColorPlan& p = tw.w->sim->plan;
  ASSERT_EQ(p.stage_count, 5u);
  EXPECT_EQ(p.stage_color[0], 23u);
  EXPECT_EQ(p.stage_color[1], 0u);
  EXPECT_EQ(p.stage_color[3], 2u);
  ASSERT_EQ(p.group_count, 4u);  // {23} {0, 1} {2} {5}
  EXPECT_EQ(p.group_first[1], 1u);
  EXPECT_EQ(p.group_first[2], 3u);
  EXPECT_EQ(p.group_first[3], 4u);
  EXPECT_EQ(p.large_mask, 1u << 2);
  EXPECT_EQ(p.overflow_constraints, 2u);
  // Contacts are batched by four with the last batch rounded up: 127 and 128 both give 32, and 3
  // gives 1. The 2 contacts of the overflow colour count one by one, which makes 99.
  EXPECT_EQ(p.total_batches, 32u + 32u + 32u + 1u + 2u);
  // The counts go back to 0 before the world is destroyed, because they claim contacts that do not
  // exist.
  for (u32 k = 0; k < 24; ++k) c[k].contact_lanes = 0;
}

TEST(PhysicsGraph, RemovingTheFirstContactMovesTheLastWithItsImpulses) {
  TestWorld tw(world_desc());
  PhysicsHandle g = make_box(tw.w, PHYSICS_BODY_STATIC, {0, -1, 0}, {50, 0.5f, 50});
  std::vector<PhysicsHandle> hs;
  // The boxes sink 0.001 into the ground and stand 5 apart, so each has a single contact. No two
  // of these contacts share a dynamic body, and all three can therefore sit in colour 22.
  for (u32 i = 0; i < 3; ++i) hs.push_back(make_box(tw.w, PHYSICS_BODY_DYNAMIC, {(f32)i * 5, -0.001f, 0}));
  tw.steps(1, 3);
  PhysicsWorld* w = tw.w;
  PhysGraphColor* col = &w->solver.colors[22];
  ASSERT_EQ(col->contact_lanes, 3u);
  u32 first = col->contact_ids[0], last = col->contact_ids[2];
  // Fills the state of slot 2 with values that differ by row, so a row that is skipped or copied
  // to the wrong place shows up after the move.
  for (u32 r = 0; r < PHYS_CONTACT_STATE_ROWS; ++r) *P::phys_contact_state_row(w, 22, 2, r) = 100.0f + r;
  P::phys_graph_remove(w, first, nullptr);
  EXPECT_EQ(col->contact_lanes, 2u);
  EXPECT_EQ(col->contact_ids[0], last);
  // The moved contact must learn its new slot; with the old value its next access would go to the
  // vacated slot 2, whose state is checked to be zero below.
  EXPECT_EQ(w->sim->contacts[last].color_slot, 0u);
  for (u32 r = 0; r < PHYS_CONTACT_STATE_ROWS; ++r) EXPECT_EQ(*P::phys_contact_state_row(w, 22, 0, r), 100.0f + r);
  for (u32 r = 0; r < PHYS_CONTACT_STATE_ROWS; ++r) EXPECT_EQ(*P::phys_contact_state_row(w, 22, 2, r), 0.0f);
  (void)g;
}

TEST(PhysicsContacts, MaterialsMixAndContactsStopAndEnd) {
  for (u32 average : {0u, 1u}) {
    PhysicsWorldDesc wd = world_desc();
    wd.average_materials = average;
    TestWorld tw(wd);
    PhysicsHandle a = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0, 0}, {0.5f, 0.5f, 0.5f}, 0.5f, 0.2f);
    PhysicsHandle b = make_box(tw.w, PHYSICS_BODY_KINEMATIC, {0.99f, 0, 0}, {0.5f, 0.5f, 0.5f}, 0.8f, 0.7f);
    tw.steps(1, 3);
    u32 c = contact_between(tw.w, a, b);
    ASSERT_NE(c, PHYS_NONE);
    const PhysManifold* m = P::phys_contact_manifold(tw.w, &tw.sim()->contacts[c]);
    ASSERT_NE(m, nullptr);
    // With friction 0.5 and 0.8 the geometric mean is sqrt(0.4), about 0.632, and the average is
    // 0.65. For restitution 0.2 and 0.7 the larger is 0.7 and the average 0.45.
    EXPECT_FLOAT_EQ(m->friction, average ? 0.65f : std::sqrt(0.4f));
    EXPECT_FLOAT_EQ(m->restitution, average ? 0.45f : 0.7f);
    // The kinematic body moves away fast: the contact is destroyed and counted as a stop.
    physics_body_set_velocity(tw.w, b, {120, 0, 0}, {0, 0, 0});
    u32 stops = 0, destroyed = 0;
    PhysicsStepDesc d = {};
    d.dt = kDt;
    // At 120 m/s the body moves 2 m per step, clear of the other box at once. The counters are per
    // step, so they are summed over four steps: a contact counted again in a later step would give
    // more than 1.
    tw.run(1, 4, d, [&](u32) {
      stops += physics_world_get_stats(tw.w)->words[PHYS_STAT_CONTACTS_STOPPED];
      destroyed += physics_world_get_stats(tw.w)->words[PHYS_STAT_CONTACTS_DESTROYED];
    });
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(destroyed, 1u);
    EXPECT_EQ(contact_between(tw.w, a, b), PHYS_NONE);
    EXPECT_TRUE(physics_world_validate(tw.w));
  }
}

TEST(PhysicsContacts, BeginAndEndEvents) {
  TestWorld tw(world_desc());
  PhysicsBodyShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
  box.report_events = 1;
  PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0, 0}, &box, 1);
  physics_body_create(tw.w, &d);
  d.position = {3, 0, 0};
  // The faces are 2 m apart and the box covers 0.5 m per step, so they meet after about 4 steps
  // and part again after about 8, well inside the 20 steps run.
  d.linear_velocity = {-30, 0, 0};
  physics_body_create(tw.w, &d);
  u32 begins = 0, ends = 0;
  PhysicsStepDesc sd = {};
  sd.dt = kDt;
  tw.run(2, 20, sd, [&](u32) {
    PhysicsContactEvents e;
    physics_world_get_contact_events(tw.w, &e);
    begins += e.begin_count;
    ends += e.end_count;
    if (e.begin_count) {
      EXPECT_GE(e.begin[0].point_count, 1u);
    }
  });
  EXPECT_EQ(begins, 1u);  // the bodies pass through each other: no solver
  EXPECT_EQ(ends, 1u);
}

// The contact and touch pools grow in place: growing never moves them (nor copies or clears what
// they hold), pairs made before a growth keep their records, and the world stays valid.
TEST(PhysicsContacts, PoolsGrowInPlaceAndKeepTheirRecords) {
  TestWorld tw(world_desc({0, -9.81f, 0}));
  PhysicsHandle ground = make_box(tw.w, PHYSICS_BODY_STATIC, {0, -0.5f, 0}, {20, 0.5f, 20});
  std::vector<PhysicsHandle> boxes;
  const PhysContact* contacts = nullptr;
  const PhysManifold* touches = nullptr;
  u32 first = PHYS_NONE;
  PhysContact kept = {};
  // Ten boxes land on the ground each step (each pair touching from its first step): the pools
  // start at 16 and double three times.
  for (u32 round = 0; round < 10; ++round) {
    for (u32 i = 0; i < 10; ++i)
      boxes.push_back(make_box(tw.w, PHYSICS_BODY_DYNAMIC, {(f32)i - 4.5f, 0.099f, (f32)round - 4.5f}, {0.1f, 0.1f, 0.1f}));
    // The steps alternate between 1 and 3 lanes, so the pools grow under both.
    tw.steps(round % 2 ? 3 : 1, 1);
    // One contact per box: the boxes are 0.2 wide and stand 1 apart, so they meet only the ground.
    // Without a solver gravity pulls them down into it, but the ground is 1 m thick and they sink
    // less than 0.2 m in ten steps, so no contact ends and frees a slot.
    ASSERT_EQ(tw.sim()->contact_high, (round + 1) * 10);
    ASSERT_EQ(tw.sim()->touch_high, (round + 1) * 10);
    if (round == 0) {
      contacts = tw.sim()->contacts;
      touches = tw.sim()->touches;
      first = contact_between(tw.w, ground, boxes[0]);
      ASSERT_NE(first, PHYS_NONE);
      // A copy by value, because the later comparison needs the record as it was and a pointer
      // would show the live one.
      kept = tw.sim()->contacts[first];
    }
    EXPECT_EQ(tw.sim()->contacts, contacts);
    EXPECT_EQ(tw.sim()->touches, touches);
  }
  // 100 contacts go past 16, 32 and 64, so both pools end at 128.
  EXPECT_EQ(tw.sim()->contact_capacity, 128u);
  EXPECT_EQ(tw.sim()->touch_capacity, 128u);
  // The first pair's record as the steps left it: its bodies, shapes, colour slot and touch.
  const PhysContact& c = tw.sim()->contacts[first];
  EXPECT_EQ(contact_between(tw.w, ground, boxes[0]), first);
  EXPECT_EQ(c.body_a, kept.body_a);
  EXPECT_EQ(c.body_b, kept.body_b);
  EXPECT_EQ(c.manifold, kept.manifold);
  EXPECT_TRUE(c.flags & PHYS_CONTACT_TOUCHING);
  EXPECT_GT(P::phys_contact_manifold(tw.w, &c)->point_count, 0u);
  EXPECT_TRUE(physics_world_validate(tw.w));
}

// ---- the pose cache ----------------------------------------------------------------------------

TEST(PhysicsNarrowphase, ARestingStackReusesItsManifolds) {
  TestWorld tw(world_desc());
  make_box(tw.w, PHYSICS_BODY_STATIC, {0, -0.5f, 0}, {10, 0.5f, 10});
  // The boxes are stacked face to face with no gap and no gravity, so their poses do not change
  // and nothing calls for a rebuild of the manifolds.
  for (u32 i = 0; i < 10; ++i) make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0.5f + (f32)i * 1.0f, 0});
  tw.steps(2, 3);
  u32 reused = 0, visited = 0;
  PhysicsStepDesc d = {};
  d.dt = kDt;
  tw.run(2, 60, d, [&](u32) {
    reused += physics_world_get_stats(tw.w)->words[PHYS_STAT_CONTACTS_REUSED];
    visited += tw.sim()->narrow_items;
  });
  // One contact between the lowest box and the ground and nine between neighbours.
  EXPECT_EQ(physics_world_get_stats(tw.w)->words[PHYS_STAT_LIVE_CONTACTS], 10u);
  // More than nine in ten visits must reuse the manifold, written without a division. If nothing
  // was visited both sides are 0 and the test fails.
  EXPECT_GT(reused * 10, visited * 9) << reused << " of " << visited;
}

TEST(PhysicsNarrowphase, PoseTestTolerancesAndTheFastFlag) {
  TestWorld tw(world_desc());
  PhysicsHandle g = make_box(tw.w, PHYSICS_BODY_STATIC, {0, -0.5f, 0}, {10, 0.5f, 10});
  PhysicsHandle b = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0.5f, 0});
  tw.steps(1, 3);
  PhysicsWorld* w = tw.w;
  PhysContact* c = &tw.sim()->contacts[contact_between(w, g, b)];
  const PhysBodySlot* sg = &w->slots[physics_handle_index(g)];
  const PhysBodySlot* sb = &w->slots[physics_handle_index(b)];
  // Copies of the two rows, so the trial poses below do not reach the world.
  PhysBodyStateRow A = w->sets[sg->set].states[sg->row], B = w->sets[sb->set].states[sb->row];
  // Asks the pose test about body b moved by `shift`. The pose relative to a is worked out again
  // from the shifted copy, because the test takes it as an argument; passing the old one would
  // hide the shift. `fast` replaces all the flags of the row.
  auto unchanged = [&](v3 shift, u32 fast) {
    PhysBodyStateRow b2 = B;
    b2.position = v3_add(b2.position, shift);
    b2.flags = fast;
    quat rr = quat_mul(quat_conj(A.rotation), b2.rotation);
    v3 rp = quat_rotate(quat_conj(A.rotation), v3_sub(b2.position, A.position));
    return P::phys_contact_pose_unchanged(w, c, &A, (u32)sg->set, &b2, (u32)sb->set, rr, rp);
  };
  ASSERT_TRUE(c->flags & PHYS_CONTACT_TOUCHING);
  // For a touching contact the limit lies between 0.04 and 0.06. The 0.03 tried at the end is
  // inside it and is refused only because the contact no longer counts as touching.
  EXPECT_TRUE(unchanged({0.04f, 0, 0}, 0));
  EXPECT_FALSE(unchanged({0.06f, 0, 0}, 0));
  EXPECT_FALSE(unchanged({0, 0, 0}, 1));  // the fast flag always rebuilds
  c->flags &= ~PHYS_CONTACT_TOUCHING;
  EXPECT_FALSE(unchanged({0.03f, 0, 0}, 0));  // 0.02 for a contact that is not touching
}

// ---- islands and sleeping ----------------------------------------------------------------------

TEST(PhysicsIslands, ContactsMergeAndRemovalsSplit) {
  TestWorld tw(world_desc({0, 0, 0}, true));
  PhysicsHandle g = make_box(tw.w, PHYSICS_BODY_STATIC, {0, -0.5f, 0}, {10, 0.5f, 10});
  PhysicsHandle a = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0.5f, 0});
  PhysicsHandle b = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 1.5f, 0});
  PhysicsHandle far = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {5, 0.5f, 0});
  tw.steps(1, 3);
  PhysicsWorld* w = tw.w;
  // Looked up on each call, since merging and splitting give bodies other islands.
  auto island = [&](PhysicsHandle h) { return w->bodies[physics_handle_index(h)].island; };
  EXPECT_EQ(island(g), -1);
  EXPECT_EQ(island(a), island(b));
  EXPECT_NE(island(a), island(far));  // the far box touches only the static ground
  // The contact with the ground is counted as well as the one between a and b, but a static body
  // has no island (-1) and so does not join the boxes that stand on it.
  EXPECT_EQ(w->islands[island(a)].contact_count, 2u);
  // Teleport b away: its contact ends, the island is marked, and once the boxes are sleepy the
  // island splits and both fall asleep.
  physics_body_set_transform(w, b, {-5, 0.5f, 0}, {0, 0, 0, 0});
  u32 split = 0;
  PhysicsStepDesc d = {};
  d.dt = kDt;
  // 45 steps are 0.75 s, enough for the half second of rest and the split. The sum over the steps
  // must be 1, so the island must not be split again once it is done.
  tw.run(1, 45, d, [&](u32) { split += physics_world_get_stats(w)->words[PHYS_STAT_ISLANDS_SPLIT]; });
  EXPECT_EQ(split, 1u);
  EXPECT_NE(island(a), island(b));
  EXPECT_FALSE(physics_body_is_awake(w, a));
  EXPECT_FALSE(physics_body_is_awake(w, b));
  EXPECT_TRUE(physics_world_validate(w));
}

TEST(PhysicsIslands, ARestingBodySleepsAfterHalfASecondWakesOnContactAndKeepsItsImpulses) {
  TestWorld tw(world_desc({0, 0, 0}, true));
  PhysicsHandle g = make_box(tw.w, PHYSICS_BODY_STATIC, {0, -0.5f, 0}, {10, 0.5f, 10});
  PhysicsHandle a = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0.5f, 0});
  tw.steps(1, 1);  // created; the contact begins touching in the next step
  PhysicsWorld* w = tw.w;
  u32 slept_at = 0;
  f32 impulses[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  PhysicsStepDesc d = {};
  d.dt = kDt;
  tw.run(1, 40, d, [&](u32 step) {
    u32 c = contact_between(w, g, a);
    if (step == 2) {
      // Stand-ins for the solver's accumulated impulses.
      const PhysContact* ct = &w->sim->contacts[c];
      // Written at step 2, when the contact is touching and so has a colour and a slot to write
      // to. The four values differ so that a mix-up of rows shows when they are read back after
      // waking.
      for (u32 j = 0; j < 4; ++j) *P::phys_contact_state_row(w, ct->color, ct->color_slot, PHYS_SR_IMPULSE + j) = impulses[j];
    }
    u32 n = 0;
    physics_world_get_slept_bodies(w, &n);
    if (n && !slept_at) {
      // One is added because `step` counts from 0 and one for the step run before this loop. The
      // expected 30 is reached at step 28 and is 0.5 s at 60 steps per second.
      slept_at = step + 2;  // steps counted from the body's first
      u32 rows = 0;
      const PhysicsBodyState* st = physics_world_get_body_states(w, &rows);
      u32 flagged = 0;
      for (u32 i = 0; i < rows; ++i) flagged += st[i].index == physics_handle_index(a) && (st[i].flags & 1u);
      EXPECT_EQ(flagged, 1u);  // the row written in the step it fell asleep says so
      EXPECT_EQ(physics_body_get_state(w, a), nullptr);
    }
  });
  EXPECT_EQ(slept_at, 30u);
  EXPECT_FALSE(physics_body_is_awake(w, a));
  // A sleeping body's shape moves to the other broadphase tree, and the flag in its proxy says so.
  EXPECT_EQ(w->shapes[w->bodies[physics_handle_index(a)].first_shape].proxy & PHYS_PROXY_STATIC, (u32)PHYS_PROXY_STATIC);
  EXPECT_TRUE(physics_world_validate(w));
  // A box thrown at the sleeper wakes it on contact; the contact with the ground comes back with
  // the impulses it had.
  PhysicsBodyShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
  PhysicsBodyDesc t = body_desc(PHYSICS_BODY_DYNAMIC, {3, 0.5f, 0}, &box, 1);
  // The gap between the faces is 2 m and the box covers a third of a metre per step, so it arrives
  // after about 6 of the 10 steps.
  t.linear_velocity = {-20, 0, 0};
  physics_body_create(w, &t);
  u32 woken = 0;
  tw.run(1, 10, d, [&](u32) {
    u32 n = 0;
    physics_world_get_woken_bodies(w, &n);
    woken += n;
    if (n) {
      // Looked up again by its pair, because the contact may have another colour and slot than
      // before the body slept; the impulses must have travelled with it.
      const PhysContact* ct = &w->sim->contacts[contact_between(w, g, a)];
      ASSERT_NE(ct->color, PHYS_NONE);
      for (u32 j = 0; j < 4; ++j)
        EXPECT_EQ(*P::phys_contact_state_row(w, ct->color, ct->color_slot, PHYS_SR_IMPULSE + j), impulses[j]);
    }
  });
  EXPECT_EQ(woken, 1u);
  EXPECT_TRUE(physics_world_validate(w));
}

// ---- integration and finalize details --------------------------------------------------------

TEST(PhysicsIntegrate, WorldInverseInertiaLocksAndTheGyroscopicTerm) {
  PhysBodyStateRow st = {};
  PhysMassRow m = {};
  f32 inv[6] = {1.0f, 0.5f, 0.25f, 0.1f, 0.05f, 0.02f};
  memcpy(m.inv_inertia, inv, sizeof(inv));
  // R I⁻¹ Rᵀ against a double-precision product, with an unnormalised quaternion.
  quat q = {0.3f, -0.5f, 0.7f, 0.9f};
  st.rotation = q;
  f32 out[7];
  P::phys_world_inverse_inertia(out, &st, &m);
  // The length is sqrt(1.64), about 1.28, so a function that used the quaternion without
  // normalising it would miss the result by far.
  f64 n = std::sqrt((f64)q.x * q.x + (f64)q.y * q.y + (f64)q.z * q.z + (f64)q.w * q.w);
  f64 x = q.x / n, y = q.y / n, z = q.z / n, w = q.w / n;
  f64 R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                 {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                 {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  f64 I[3][3] = {{inv[0], inv[3], inv[4]}, {inv[3], inv[1], inv[5]}, {inv[4], inv[5], inv[2]}};
  f64 o[3][3] = {};
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b)
      for (u32 c = 0; c < 3; ++c)
        for (u32 d = 0; d < 3; ++d) o[a][b] += R[a][c] * I[c][d] * R[b][d];
  f64 expect[6] = {o[0][0], o[1][1], o[2][2], o[0][1], o[0][2], o[1][2]};
  for (u32 k = 0; k < 6; ++k) EXPECT_NEAR(out[k], expect[k], 1e-5) << k;
  EXPECT_EQ(out[6], 0.0f);
  // Angular locks: x zeroes xx and both off-diagonals through x; all three give zeros.
  st.flags = PHYSICS_LOCK_ANGULAR_X << PHYS_ROW_LOCK_SHIFT;
  // Of the six values only yy, zz and yz may remain after locking x; yz is compared with its
  // unlocked value to show that the lock removes no more than it should.
  P::phys_world_inverse_inertia(out, &st, &m);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(out[4], 0.0f);
  EXPECT_NEAR(out[5], expect[5], 1e-5);
  st.flags = PHYSICS_LOCK_ANGULAR << PHYS_ROW_LOCK_SHIFT;
  P::phys_world_inverse_inertia(out, &st, &m);
  for (u32 k = 0; k < 6; ++k) EXPECT_EQ(out[k], 0.0f);
  // Torque-free spin about an intermediate axis of an asymmetric body: the implicit gyroscopic
  // step keeps |I w| close and never gains energy; with the flag off w only damps.
  PhysStepContext ctx = {};
  ctx.h = 1.0f / 240.0f;
  ctx.gyroscopic = 1;
  // Clears the angular locks set above, which would otherwise stop the spin that is tested next.
  st = {};
  st.rotation = {0, 0, 0, 1};
  st.inv_mass = 1.0f;
  m = {};
  f32 inertia[6] = {1.0f, 2.0f, 3.0f, 0, 0, 0};
  memcpy(m.inertia, inertia, sizeof(inertia));
  PhysVelocityRow v = {};
  v.delta_rotation = {0, 0, 0, 1};
  // Nearly all the spin is about y, the axis with the middle inertia of 2, where rotation is
  // unstable; the small x and z parts of 0.1 give the instability something to grow from.
  v.angular_velocity = {0.1f, 4.0f, 0.1f};
  auto energy = [&](v3 a) { return 0.5 * (a.x * a.x * 1.0 + a.y * a.y * 2.0 + a.z * a.z * 3.0); };
  auto momentum = [&](v3 a) { return std::sqrt(a.x * a.x * 1.0 + a.y * a.y * 4.0 + a.z * a.z * 9.0); };
  f64 e0 = energy(v.angular_velocity), l0 = momentum(v.angular_velocity);
  bool changed = false;
  // 240 steps of 1/240 s make one second. No force, torque or damping is set, so a change in w can
  // come only from the gyroscopic term.
  for (u32 i = 0; i < 240; ++i) {
    v3 before = v.angular_velocity;
    P::phys_integrate_velocity(&ctx, &st, &m, &v, out, nullptr);
    changed |= before.x != v.angular_velocity.x;
  }
  EXPECT_TRUE(changed);
  // The factor leaves room for rounding only, since an implicit step may lose energy but not gain
  // it. The momentum is allowed to drift by 5%.
  EXPECT_LE(energy(v.angular_velocity), e0 * 1.0001);
  EXPECT_NEAR(momentum(v.angular_velocity), l0, 0.05 * l0);
  ctx.gyroscopic = 0;
  v.angular_velocity = {0.1f, 4.0f, 0.1f};
  P::phys_integrate_velocity(&ctx, &st, &m, &v, out, nullptr);
  // Exact equality: with the term off and no damping in the zeroed rows, the velocity must come
  // back unchanged.
  EXPECT_EQ(v.angular_velocity.x, 0.1f);
  EXPECT_EQ(v.angular_velocity.y, 4.0f);
}

TEST(PhysicsFinalize, FastFlagFatBoxesAndSleepTimers) {
  TestWorld tw(world_desc({0, 0, 0}, true));
  PhysicsBodyShapeDesc sphere = sphere_shape(0.25f);
  PhysicsBodyDesc bullet = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0, 0}, &sphere, 1);
  bullet.linear_velocity = {30, 0, 0};  // 0.5 per step, more than half the 0.25 radius
  PhysicsBodyDesc slow = body_desc(PHYSICS_BODY_DYNAMIC, {0, 5, 0}, &sphere, 1);
  slow.linear_velocity = {0.06f, 0, 0};  // above the sleep threshold, inside the fat box for a while
  PhysicsBodyDesc awake = body_desc(PHYSICS_BODY_DYNAMIC, {0, -5, 0}, &sphere, 1);
  awake.never_sleep = 1;
  PhysicsHandle hb = physics_body_create(tw.w, &bullet), hs = physics_body_create(tw.w, &slow),
                ha = physics_body_create(tw.w, &awake);
  tw.steps(1, 1);
  PhysicsWorld* w = tw.w;
  // The row is looked up anew on each call, since a body's row in the awake set can change between
  // steps.
  auto row = [&](PhysicsHandle h) { return &w->sets[1].states[w->slots[physics_handle_index(h)].row]; };
  auto body = [&](PhysicsHandle h) { return &w->bodies[physics_handle_index(h)]; };
  EXPECT_EQ(row(hb)->flags & 1u, 1u);
  EXPECT_EQ(row(hs)->flags & 1u, 0u);
  PhysShape* shape = &w->shapes[body(hs)->first_shape];
  aabb fat = shape->fat;
  PhysTree* t = &w->trees[0];
  tw.steps(1, 1);
  EXPECT_EQ(memcmp(&fat, &shape->fat, sizeof(aabb)), 0);  // moved 0.001: the fat box stays
  EXPECT_EQ(shape->moved_stamp, 0u);                       // no sensors: no stamps
  // The bullet stops: its mark clears on the first slow step.
  physics_body_set_velocity(w, hb, {0, 0, 0}, {0, 0, 0});
  tw.steps(1, 1);
  EXPECT_EQ(row(hb)->flags & 1u, 0u);
  // The timer stays at 0 for the body that must not sleep, although it rests, and for the slow
  // one, which is above the threshold. It runs only for the stopped bullet.
  EXPECT_EQ(body(ha)->sleep_time, 0.0f);
  EXPECT_EQ(body(hs)->sleep_time, 0.0f);
  EXPECT_GT(body(hb)->sleep_time, 0.0f);
  EXPECT_TRUE(phys_sse42::phys_tree_check(t));
}

TEST(PhysicsFinalize, MovedBoxesForSensors) {
  TestWorld tw(world_desc());
  PhysicsBodyShapeDesc sensor = sphere_shape(1.0f);
  sensor.sensor = 1;
  sensor.sensor_events = 1;
  PhysicsBodyDesc sd = body_desc(PHYSICS_BODY_STATIC, {0, 0, 0}, &sensor, 1);
  physics_body_create(tw.w, &sd);
  PhysicsBodyShapeDesc sphere = sphere_shape(0.25f);
  PhysicsBodyDesc mover = body_desc(PHYSICS_BODY_DYNAMIC, {3, 0, 0}, &sphere, 1);
  // In two steps the sphere covers about 0.03 m and stays well outside the sensor of radius 1, so
  // what is tested is the marking of moved shapes and not an overlap.
  mover.linear_velocity = {-1, 0, 0};
  PhysicsHandle m = physics_body_create(tw.w, &mover);
  tw.steps(1, 2);
  EXPECT_EQ(tw.sim()->moved_mode, 1u);  // one sensor, one moving shape
  EXPECT_EQ(tw.w->shapes[tw.w->bodies[physics_handle_index(m)].first_shape].moved_stamp, tw.w->step_stamp);
  PhysicsBodyDesc other = mover;
  other.position = {-3, 0, 0};
  physics_body_create(tw.w, &other);
  tw.steps(1, 2);
  EXPECT_EQ(tw.sim()->moved_mode, 2u);  // more moved boxes than sensors
  EXPECT_TRUE(physics_world_validate(tw.w));
}

TEST(PhysicsIslands, EqualIslandsMergeIntoBodyAsAndSingleBodiesSleepUnsplit) {
  TestWorld tw(world_desc({0, 0, 0}, true));
  PhysicsHandle a = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0, 0});
  PhysicsHandle b = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {5, 0, 0});
  tw.steps(1, 1);
  PhysicsWorld* w = tw.w;
  i32 ia = w->bodies[physics_handle_index(a)].island, ib = w->bodies[physics_handle_index(b)].island;
  // Both islands hold one body, so size does not decide and the first argument's island survives.
  // PHYS_NONE stands for a side without an island, and the other one is then returned as it is.
  EXPECT_EQ(P::phys_island_merge(w, (u32)ia, (u32)ib), (u32)ia);
  EXPECT_EQ(w->bodies[physics_handle_index(b)].island, ia);
  EXPECT_EQ(P::phys_island_merge(w, PHYS_NONE, (u32)ia), (u32)ia);
  // A single body with a removal pending sleeps without a split.
  PhysicsHandle c = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {20, 0, 0});
  tw.steps(1, 1);
  // Set by hand to stand for a contact that was removed. For an island of one body there is
  // nothing to divide, so the mark must not keep it awake.
  w->islands[w->bodies[physics_handle_index(c)].island].removed = 1;
  // The merged island of two unconnected bodies, marked, is split before it can sleep.
  w->islands[w->bodies[physics_handle_index(a)].island].removed = 1;
  // 35 steps are a little more than the half second of rest needed to sleep. No contact links a
  // and b, so the split must put them into separate islands.
  tw.steps(1, 35);
  EXPECT_FALSE(physics_body_is_awake(w, c));
  EXPECT_NE(w->bodies[physics_handle_index(a)].island, w->bodies[physics_handle_index(b)].island);
  EXPECT_FALSE(physics_body_is_awake(w, a));
  EXPECT_TRUE(physics_world_validate(w));
}

TEST(PhysicsContacts, DestroyingABodyWakesTheSleeperItTouched) {
  TestWorld tw(world_desc({0, 0, 0}, true));
  PhysicsHandle a = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 0.5f, 0});
  PhysicsHandle b = make_box(tw.w, PHYSICS_BODY_DYNAMIC, {0, 1.5f, 0});
  tw.steps(1, 40);
  ASSERT_FALSE(physics_body_is_awake(tw.w, a));
  // The contact between two sleeping bodies is kept while they sleep; it is the link by which
  // destroying b finds a.
  ASSERT_NE(contact_between(tw.w, a, b), PHYS_NONE);
  physics_body_destroy(tw.w, b);
  tw.steps(1, 1);
  EXPECT_TRUE(physics_body_is_awake(tw.w, a));
  // The contact must go with the destroyed body, or it would still name a shape that is gone.
  EXPECT_EQ(physics_world_get_stats(tw.w)->words[PHYS_STAT_LIVE_CONTACTS], 0u);
  EXPECT_TRUE(physics_world_validate(tw.w));
}

}  // namespace
