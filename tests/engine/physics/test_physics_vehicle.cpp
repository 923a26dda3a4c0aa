// Vehicles: the creation checks and their messages, slot reuse, the vehicle commands, the wheel
// operations, the wheel rays and their facing filter, the arccosine and the friction curves, the
// static sag on a box, a mesh and a terrain, a locked wheel, the wheel operations from the vehicle
// hook, and equal results on any lane count.
#include "physics_test_util.h"
#include "../physics_collision/terrain_test_util.h"

#include "engine/physics/physics_vehicle_internal.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics_collision/physics_query.h"

#include <gtest/gtest.h>

#include <functional>

using namespace phys_test;
namespace P = phys_sse42;

namespace {

// Step counts in the tests convert to time with this: 60 steps are one second, so step(240)
// simulates four seconds.
constexpr f32 kDt = 1.0f / 60.0f;
constexpr f32 kG = 9.81f;

// A square grid of (n + 1) × (n + 1) vertices, centred on the origin and cooked into a mesh blob.
// The blob is allocated from the struct's own arena and goes away with it, so a GridMesh has to
// outlive the worlds built on its blob.
struct GridMesh {
  Arena* arena = nullptr;
  Allocator alloc = {};
  PhysicsMeshBlob* blob = nullptr;
  GridMesh(u32 n, f32 half, const std::function<f32(f32, f32)>& y) {
    arena = arena_create(256ull << 20, 0);
    arena_allocator(&alloc, arena);
    std::vector<v3> v;
    std::vector<u32> t;
    for (u32 j = 0; j <= n; ++j)
      for (u32 i = 0; i <= n; ++i) {
        // Maps the indices 0..n onto -half..half. With n = 20 and half = 20 the vertices lie 2 m
        // apart, and i = 0 gives x = -20, i = 20 gives x = 20.
        f32 x = -half + 2 * half * (f32)i / (f32)n, z = -half + 2 * half * (f32)j / (f32)n;
        v.push_back(v3{x, y(x, z), z});
      }
    for (u32 j = 0; j < n; ++j)
      for (u32 i = 0; i < n; ++i) {
        // Corners of one cell: a and b share a row along x, c and d are the same pair one row
        // further along z. For n = 20 the first cell is a = 0, b = 1, c = 21, d = 22.
        u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        // The winding makes both normals point to +y: for (a, c, b) the edges are +z and +x, and z
        // × x = y. The wheel rays ignore faces turned away from up, so reversing this order would
        // leave the cars without ground. The brute force test repeats the same split and order.
        t.insert(t.end(), {a, c, b, b, c, d});
      }
    blob = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
  }
  ~GridMesh() { arena_destroy(arena); }
};

// One point makes the curve constant: the evaluation returns this y for any slip, below or above
// the point's x.
PhysicsFrictionCurve flat_curve(f32 y) {
  PhysicsFrictionCurve c = {};
  c.x[0] = 0;
  c.y[0] = y;
  c.count = 1;
  return c;
}

// A wheel whose ray reaches suspension_max + radius = 0.3 + 0.35 = 0.65 below its mount. The
// expected heights, reaches and spring forces in the tests are computed from these numbers, so
// changing one means changing rest_height and the cast scenes too.
PhysicsWheelSettings wheel(v3 at) {
  PhysicsWheelSettings s = {};
  s.position = at;
  s.suspension_dir = {0, -1, 0};
  s.steer_axis = {0, 1, 0};
  s.wheel_up = {0, 1, 0};
  s.wheel_forward = {0, 0, 1};
  s.suspension_min = 0.0f;
  s.suspension_max = 0.3f;
  s.stiffness = 30000.0f;
  s.damping = 3000.0f;
  s.radius = 0.35f;
  s.inertia = 1.0f;
  s.brake_torque = 5000.0f;
  // Constant friction of 1 in both directions lets the braking test use the plain sliding distance
  // v² / (2g).
  s.longitudinal_friction = flat_curve(1.0f);
  s.lateral_friction = flat_curve(1.0f);
  return s;
}

struct Car {
  PhysicsHandle chassis = 0, vehicle = 0;
};

constexpr f32 kMass = 1000.0f;
// The box has a volume of 8 × 1 × 0.25 × 2 = 4 m³, so kMass divided by it passes a density of 250.
const v3 kHalf = {1.0f, 0.25f, 2.0f};

// A one-lane thread context for the calling thread (the step's queries take their stacks from it).
struct LaneScope {
  LaneGroup* group = new LaneGroup();
  ThreadContext ctx;
  // Member initializers run before the constructor body, so this reads the thread's context before
  // tctx_set_current replaces it. Scopes can nest as long as they end in reverse order, which
  // block scope gives.
  ThreadContext* before = tctx_get();
  LaneScope() {
    tctx_create(&ctx, 0, 1, group, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~LaneScope() {
    // The earlier context is put back first, so that the thread does not point at a context whose
    // temporary arenas are already freed.
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    delete group;
  }
};

// One world with gravity and helpers that add ground, add cars and read results back.
struct Scene {
  // Declared before the world on purpose: the lane context is current before the constructor body
  // creates the world, and it is torn down only after the destructor body has destroyed it.
  LaneScope lane;
  PhysicsWorld* w = nullptr;
  // Sleeping is off unless asked for, so that resting cars keep being simulated while a test
  // measures them. The tests about sleep and islands pass true.
  explicit Scene(bool sleep = false) {
    PhysicsWorldDesc d = {};
    d.gravity = {0, -kG, 0};
    d.sleep_disabled = sleep ? 0 : 1;
    w = physics_world_create(&d);
  }
  ~Scene() { physics_world_destroy(w); }
  // With the defaults the box is centred at y = -0.5 with a half height of 0.5, which puts its top
  // at y = 0, the level rest_height counts from.
  PhysicsHandle ground_box(v3 at = {0, -0.5f, 0}, v3 half = {200, 0.5f, 200}) {
    PhysicsBodyShapeDesc s = box_shape(half);
    s.friction = 1.0f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, at, &s, 1);
    return physics_body_create(w, &d);
  }
  PhysicsHandle ground_mesh(const PhysicsMeshBlob* blob, v3 at = {0, 0, 0}) {
    PhysicsBodyShapeDesc s = {};
    s.mesh = blob;
    s.friction = 1.0f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, at, &s, 1);
    return physics_body_create(w, &d);
  }
  PhysicsHandle ground_terrain(const TerrainCollider& t, v3 at) {
    PhysicsBodyShapeDesc s = {};
    s.collider.type = ColliderType_Terrain;
    s.collider.terrain = t;
    s.friction = 1.0f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_STATIC, at, &s, 1);
    return physics_body_create(w, &d);
  }
  // Creates the chassis as a dynamic box of kMass and hangs the wheels on it. The preload goes to
  // each wheel, and the velocity is the chassis's starting velocity.
  Car car(v3 at, u32 wheels = 4, v3 velocity = {0, 0, 0}, f32 preload = 0.0f) {
    Car c;
    PhysicsBodyShapeDesc s = box_shape(kHalf, kMass / (8 * kHalf.x * kHalf.y * kHalf.z));
    // The chassis itself has no friction, so the grip in these scenes comes from the wheels.
    s.friction = 0.0f;
    PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, at, &s, 1);
    d.linear_velocity = velocity;
    c.chassis = physics_body_create(w, &d);
    std::vector<PhysicsWheelSettings> ws;
    for (u32 i = 0; i < wheels; ++i) {
      // Bit 0 of the index picks the side and bit 1 the end: wheels 0 and 1 are at z = 1.4, wheels
      // 2 and 3 at z = -1.4, with even indices at x = -0.8. Tests that drive or check single
      // wheels rely on this order.
      f32 x = (i & 1) ? 0.8f : -0.8f, z = (i & 2) ? -1.4f : 1.4f;
      // More than four wheels are laid out in rows of eight: wheel 0 is at (-0.8, -1.6), and wheel
      // 31, with 31 % 8 = 7 and 31 / 8 = 3, at (0.8, 1.6).
      if (wheels > 4) x = -0.8f + 1.6f * (f32)(i % 8) / 7.0f, z = -1.6f + 3.2f * (f32)(i / 8) / 3.0f;
      PhysicsWheelSettings s2 = wheel({x, -0.25f, z});
      s2.suspension_preload = preload;
      ws.push_back(s2);
    }
    PhysicsVehicleDesc vd = {};
    // Taken only after the loop, because a push_back can move the vector's storage.
    vd.wheels = ws.data();
    vd.wheel_count = wheels;
    c.vehicle = physics_vehicle_create(w, c.chassis, &vd);
    return c;
  }
  v3 pos(PhysicsHandle h) {
    v3 p = {};
    physics_body_get_pose(w, h, &p, nullptr);
    return p;
  }
  v3 vel(PhysicsHandle h) {
    v3 v = {}, a = {};
    physics_body_get_velocity(w, h, &v, &a);
    return v;
  }
  void step(u32 n = 1) {
    for (u32 i = 0; i < n; ++i) physics_step_dt(w, kDt);
  }
  // A refused read is recorded as a test failure without stopping the test, and since s starts at
  // zero the caller does not get uninitialised values.
  PhysicsWheelState state(const Car& c, u32 i) {
    PhysicsWheelState s = {};
    EXPECT_EQ(physics_vehicle_get_wheel_state(w, c.vehicle, i, &s), 1);
    return s;
  }
  // Gives the same input to wheels 0 to wheels - 1. The input stays on the wheels over the
  // following steps; the tests set it once and then step many times.
  void input(const Car& c, PhysicsWheelInput in, u32 wheels = 4) {
    for (u32 i = 0; i < wheels; ++i) EXPECT_EQ(physics_vehicle_set_wheel_input(w, c.vehicle, i, &in), 1);
  }
};

// Chassis height at rest: mount 0.25 below the centre, then the sagged length and the radius.
f32 rest_height(f32 preload, u32 wheels) {
  // Each spring carries an equal share of the weight and shortens by share / stiffness. With four
  // wheels and no preload that is 9810 / 120000 = 0.08175, so the height is 0.25 + 0.3 - 0.08175 +
  // 0.35 = 0.81825. The stiffness is repeated from wheel() and has to follow it.
  return 0.25f + 0.3f + preload - kMass * kG / ((f32)wheels * 30000.0f) + 0.35f;
}

}  // namespace

// ---- creation checks ---------------------------------------------------------------------------

TEST(PhysicsVehicle, CreateRefusesEachBadDescriptionWithItsMessage) {
  // Each case starts from the same valid four-wheel description, breaks one thing in it, and
  // expects handle 0 together with the exact message.
  Scene s;
  PhysicsHandle stat = s.ground_box();
  PhysicsBodyShapeDesc bs = box_shape(kHalf);
  PhysicsBodyDesc bd = body_desc(PHYSICS_BODY_DYNAMIC, {0, 1, 0}, &bs, 1);
  PhysicsHandle chassis = physics_body_create(s.w, &bd);
  // 33 entries, one above the limit, so that the case with wheel_count = 33 still points at as
  // many real settings as it claims.
  std::vector<PhysicsWheelSettings> ws(33, wheel({0, 0, 0}));
  // Each bar is valid alone, but both name wheel 1. The first one claims it, so the message blames
  // bar 1.
  PhysicsAntiRollBar bars[2] = {{0, 1, 100}, {1, 2, 100}};
  // Read as one wheel's pair, tire weight 1 and ground weight -1: the tire weight switches the
  // weights on and the negative ground weight is what gets refused.
  f32 weights[2] = {1, -1};
  const f32 nan = std::nanf(""), inf = INFINITY;
  struct Case {
    const char* message;
    std::function<void(PhysicsVehicleDesc&, PhysicsHandle&, std::vector<PhysicsWheelSettings>&)> change;
  };
  std::vector<Case> cases = {
      {"physics_vehicle_create: no desc or an invalid chassis", [](auto&, auto& h, auto&) { h = 5ull << 32 | 999; }},
      {"physics_vehicle_create: the chassis is not dynamic", [&](auto&, auto& h, auto&) { h = stat; }},
      {"physics_vehicle_create: 1 to 32 wheels", [](auto& d, auto&, auto&) { d.wheel_count = 33; }},
      {"physics_vehicle_create: 1 to 32 wheels", [](auto& d, auto&, auto&) { d.wheels = nullptr; }},
      {"physics_vehicle_create: 1 to 32 wheels", [](auto& d, auto&, auto&) { d.wheel_count = 0; }},
      {"physics_vehicle_create: anti-roll bars missing", [](auto& d, auto&, auto&) { d.anti_roll_bar_count = 1; }},
      {"physics_vehicle_create: max_slope outside [0, pi / 2]", [](auto& d, auto&, auto&) { d.max_slope = 1.6f; }},
      {"physics_vehicle_create: max_slope outside [0, pi / 2]", [&](auto& d, auto&, auto&) { d.max_slope = nan; }},
      {"physics_vehicle_create: friction weights not tire > 0 and ground >= 0",
       [](auto& d, auto&, auto&) { d.tire_friction_weight = 1, d.ground_friction_weight = -1; }},
      {"physics_vehicle_create: a wheel's friction weights not tire > 0 and ground >= 0",
       [&](auto& d, auto&, auto&) { d.wheel_count = 1, d.wheel_friction_weights = weights; }},
      {"physics_vehicle_create: wheel 0: a zero axis", [](auto&, auto&, auto& w) { w[0].steer_axis = {0, 1e-7f, 0}; }},
      {"physics_vehicle_create: wheel 0: wheel_up parallel to wheel_forward",
       [](auto&, auto&, auto& w) { w[0].wheel_forward = w[0].wheel_up; }},
      {"physics_vehicle_create: wheel 1: a radius or inertia not above zero", [](auto&, auto&, auto& w) { w[1].radius = 0; }},
      {"physics_vehicle_create: wheel 1: a value that is not finite", [&](auto&, auto&, auto& w) { w[1].inertia = nan; }},
      {"physics_vehicle_create: wheel 0: suspension lengths outside 0 <= min <= max",
       [](auto&, auto&, auto& w) { w[0].suspension_min = 0.5f; }},
      {"physics_vehicle_create: wheel 0: a negative stiffness or damping", [](auto&, auto&, auto& w) { w[0].damping = -1; }},
      {"physics_vehicle_create: wheel 0: a negative brake torque", [](auto&, auto&, auto& w) { w[0].handbrake_torque = -1; }},
      {"physics_vehicle_create: wheel 0: a friction curve with more than 4 points or unsorted x",
       [](auto&, auto&, auto& w) { w[0].lateral_friction.count = 5; }},
      {"physics_vehicle_create: wheel 0: a friction curve with more than 4 points or unsorted x",
       [](auto&, auto&, auto& w) {
         // The x values 0, 2, 1 fall at the third point, which breaks the ascending order that the
         // evaluation needs.
         w[0].longitudinal_friction = PhysicsFrictionCurve{{0, 2, 1, 0}, {0, 0, 0, 0}, 3};
       }},
      {"physics_vehicle_create: wheel 0: a value that is not finite", [&](auto&, auto&, auto& w) { w[0].position.x = inf; }},
      {"physics_vehicle_create: wheel 0: a value that is not finite",
       [&](auto&, auto&, auto& w) { w[0].suspension_preload = nan; }},
      {"physics_vehicle_create: wheel 0: a value that is not finite",
       [&](auto&, auto&, auto& w) { w[0].lateral_friction.y[3] = inf; }},
      {"physics_vehicle_create: anti-roll bar 1 names a bad wheel, one in another bar, or a negative stiffness",
       [&](auto& d, auto&, auto&) { d.anti_roll_bars = bars, d.anti_roll_bar_count = 2; }},
      {"physics_vehicle_create: anti-roll bar 0 names a bad wheel, one in another bar, or a negative stiffness",
       [&](auto& d, auto&, auto&) {
         // Both ends name wheel 2. The array is static because the description keeps only a
         // pointer, and the create call comes after this lambda has returned.
         static PhysicsAntiRollBar same[1] = {{2, 2, 1}};
         d.anti_roll_bars = same, d.anti_roll_bar_count = 1;
       }},
      {"physics_vehicle_create: anti-roll bar 0 names a bad wheel, one in another bar, or a negative stiffness",
       [&](auto& d, auto&, auto&) {
         // With four wheels the valid indices are 0 to 3, so 4 is the first one past the end.
         static PhysicsAntiRollBar past[1] = {{0, 4, 1}};
         d.anti_roll_bars = past, d.anti_roll_bar_count = 1;
       }},
      {"physics_vehicle_create: anti-roll bar 0 names a bad wheel, one in another bar, or a negative stiffness",
       [&](auto& d, auto&, auto&) {
         // A NaN compares false with everything, so a plain "stiffness < 0" test would let it
         // through. It has to be refused with the same message as a negative one.
         static PhysicsAntiRollBar bad[1] = {{0, 1, std::nanf("")}};
         d.anti_roll_bars = bad, d.anti_roll_bar_count = 1;
       }},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so a broken wheel does not leak into the next case.
    std::vector<PhysicsWheelSettings> w = ws;
    PhysicsVehicleDesc d = {};
    d.wheels = w.data();
    d.wheel_count = 4;
    PhysicsHandle h = chassis;
    c.change(d, h, w);
    // Opened after the change and right before the call, so the captured messages belong to this
    // one creation.
    LogCapture log;
    EXPECT_EQ(physics_vehicle_create(s.w, h, &d), 0u) << c.message;
    EXPECT_TRUE(log.has(c.message)) << c.message << (log.messages.empty() ? "" : " got: " + log.messages[0]);
  }
  // The refused creations must leave nothing behind, neither a slot in use nor a raised count.
  EXPECT_EQ(s.w->vehicle_count, 0u);
  // 32 wheels, a slope of exactly pi / 2, tire weight 0 with a negative ground weight, axes of any
  // length, empty curves: accepted.
  PhysicsVehicleDesc d = {};
  // Axes may come in at any length; the check below expects the stored one to be normalised from 7
  // to 1.
  ws[0].wheel_up = {0, 7, 0};
  ws[0].lateral_friction.count = 0;
  d.wheels = ws.data();
  d.wheel_count = 32;
  // As a float this lies slightly above pi / 2 and its cosine is about -4e-8, yet it counts as
  // inside the range and the stored cosine is expected to be exactly 0.
  d.max_slope = 1.5707964f;
  d.ground_friction_weight = -1;
  PhysicsHandle v = physics_vehicle_create(s.w, chassis, &d);
  ASSERT_NE(v, 0u);
  // The low 32 bits of a handle are the slot index, so the cast drops the generation in the upper
  // half.
  const PhysVehicle& rec = s.w->vehicle_store->slots[(u32)v];
  EXPECT_EQ(rec.cos_max_slope, 0.0f);
  EXPECT_EQ(rec.wheels[0].settings.wheel_up.y, 1.0f);
  // A max_slope of 0 selects the default limit of 80°, as the cosine check after the creation
  // shows.
  d.max_slope = 0;
  d.wheel_count = 1;
  PhysicsHandle v2 = physics_vehicle_create(s.w, chassis, &d);
  EXPECT_NEAR(s.w->vehicle_store->slots[(u32)v2].cos_max_slope, cosf(80.0f * 3.14159265f / 180.0f), 1e-6f);
}

// Creation hands out a slot at once but the vehicle stays pending until the next step. Destruction
// also waits for the step, so a handle remains valid until then.
TEST(PhysicsVehicle, SlotsAreReusedOldestFirstWithRisingGenerations) {
  Scene s;
  s.ground_box();
  Car a = s.car({0, 1, 0}), b = s.car({5, 1, 0}), c = s.car({10, 1, 0});
  EXPECT_EQ(s.w->vehicle_store->slots[(u32)a.vehicle].state, PHYS_VEHICLE_PENDING);
  s.step();
  EXPECT_EQ(s.w->vehicle_store->slots[(u32)a.vehicle].state, PHYS_VEHICLE_ACTIVE);
  // b is destroyed before a, against slot order, to show that the step's release order and not the
  // call order decides which slot is reused first.
  physics_vehicle_destroy(s.w, b.vehicle);
  physics_vehicle_destroy(s.w, a.vehicle);
  EXPECT_TRUE(physics_vehicle_is_valid(s.w, a.vehicle));
  s.step();
  EXPECT_FALSE(physics_vehicle_is_valid(s.w, a.vehicle));
  EXPECT_FALSE(physics_vehicle_is_valid(s.w, b.vehicle));
  EXPECT_TRUE(physics_vehicle_is_valid(s.w, c.vehicle));
  EXPECT_EQ(s.w->vehicle_count, 1u);
  // Released in slot order within the step (a's slot first): a's slot comes back first.
  Car d = s.car({0, 3, 0});
  EXPECT_EQ((u32)d.vehicle, (u32)a.vehicle);
  // The generation in the upper half rises by one on reuse. That is how the old handle a, which
  // has the same slot index as d, is still told apart and refused further down.
  EXPECT_EQ(d.vehicle >> 32, (a.vehicle >> 32) + 1);
  Car e = s.car({0, 5, 0});
  EXPECT_EQ((u32)e.vehicle, (u32)b.vehicle);
  // Created and destroyed before one step: the create applies first, then the destroy.
  Car f = s.car({20, 1, 0});
  physics_vehicle_destroy(s.w, f.vehicle);
  s.step();
  EXPECT_FALSE(physics_vehicle_is_valid(s.w, f.vehicle));
  // c has lived throughout, d and e took over the two released slots, and f is gone again: three
  // vehicles.
  EXPECT_EQ(s.w->vehicle_count, 3u);
  // Wheel operations on bad handles and indices answer 0.
  PhysicsWheelInput in = {};
  PhysicsWheelState st;
  EXPECT_EQ(physics_vehicle_set_wheel_input(s.w, a.vehicle, 0, &in), 0);
  // The cars have four wheels, so index 4 is the first invalid one.
  EXPECT_EQ(physics_vehicle_set_wheel_input(s.w, c.vehicle, 4, &in), 0);
  EXPECT_EQ(physics_vehicle_set_wheel_input(s.w, c.vehicle, 0, nullptr), 0);
  EXPECT_EQ(physics_vehicle_get_wheel_state(s.w, c.vehicle, 0, nullptr), 0);
  EXPECT_EQ(physics_vehicle_get_wheel_state(s.w, f.vehicle, 0, &st), 0);
  EXPECT_EQ(physics_vehicle_set_wheel_params(s.w, c.vehicle, 9, 1, nullptr), 0);
}

// A refused call must log the operation and the wheel and leave the stored values as they were. No
// step runs in this test, so it also shows that the wheel operations work on a vehicle that is
// still pending.
TEST(PhysicsVehicle, NonFiniteInputsParamsAndSettingsAreRefused) {
  Scene s;
  s.ground_box();
  Car c = s.car({0, 1, 0});
  const f32 nan = std::nanf("");
  LogCapture log;
  PhysicsWheelInput in = {};
  in.steer = nan;
  EXPECT_EQ(physics_vehicle_set_wheel_input(s.w, c.vehicle, 0, &in), 0);
  EXPECT_TRUE(log.has("physics_vehicle_set_wheel_input: wheel 0: a value that is not finite"));
  EXPECT_EQ(physics_vehicle_set_wheel_params(s.w, c.vehicle, 1, INFINITY, nullptr), 0);
  // The third value is the lateral impulse, the one read back as 3 at the end of the test.
  PhysicsWheelImpulses imp = {0, 0, nan, 0};
  EXPECT_EQ(physics_vehicle_set_wheel_params(s.w, c.vehicle, 1, 1.0f, &imp), 0);
  EXPECT_TRUE(log.has("physics_vehicle_set_wheel_params: wheel 1: a value that is not finite"));
  PhysicsWheelSettings ws = wheel({0, 0, 0});
  ws.stiffness = -5;
  EXPECT_EQ(physics_vehicle_set_wheel_settings(s.w, c.vehicle, 2, &ws), 0);
  EXPECT_TRUE(log.has("physics_vehicle_set_wheel_settings: wheel 2: a negative stiffness or damping"));
  // The refused settings were not written in part: the wheel still has the stiffness it was
  // created with.
  EXPECT_EQ(s.w->vehicle_store->slots[(u32)c.vehicle].wheels[2].settings.stiffness, 30000.0f);
  ws.stiffness = 1000;
  ws.suspension_dir = {0, -3, 0};
  EXPECT_EQ(physics_vehicle_set_wheel_settings(s.w, c.vehicle, 2, &ws), 1);
  // Settings changed later go through the same normalising as at creation, here from length 3 to
  // 1.
  EXPECT_EQ(s.w->vehicle_store->slots[(u32)c.vehicle].wheels[2].settings.suspension_dir.y, -1.0f);
  imp = {1, 2, 3, 4};
  EXPECT_EQ(physics_vehicle_set_wheel_params(s.w, c.vehicle, 1, 2.5f, &imp), 1);
  // Spin and impulses can be read back at once, without a step in between.
  PhysicsWheelState st = s.state(c, 1);
  EXPECT_EQ(st.spin, 2.5f);
  EXPECT_EQ(st.impulses.lateral, 3.0f);
}

// ---- helpers -------------------------------------------------------------------------------------

TEST(PhysicsVehicle, ArccosineFollowsLibmAndCurvesInterpolate) {
  // Samples 0 to 1 in steps of 1e-5 with both ends included. The reference is computed in double
  // and rounded once, so the error measured is that of the fast version.
  f32 worst = 0;
  for (u32 i = 0; i <= 100000; ++i) {
    f32 x = (f32)i / 100000.0f;
    worst = std::max(worst, fabsf(physics_wheel_acos(x) - (f32)acos((f64)x)));
  }
  EXPECT_LT(worst, 1e-6f);
  // Between points the curve is linear and outside them it holds the end value. At 0.2, halfway
  // from 0.1 to 0.3, this one gives (0.5 + 1.5) / 2 = 1.0; at 0 it gives 0.5 and at 5 it gives
  // 1.5.
  PhysicsFrictionCurve two = {{0.1f, 0.3f, 0, 0}, {0.5f, 1.5f, 0, 0}, 2};
  // The point spacing is uneven on purpose: 0.6 lies halfway between x = 0.2 and x = 1, so the
  // result is (0.8 + 0.6) / 2 = 0.7.
  PhysicsFrictionCurve four = {{0, 0.1f, 0.2f, 1}, {0, 1, 0.8f, 0.6f}, 4};
  PhysicsFrictionCurve one = flat_curve(0.7f), none = {};
  struct Row {
    const PhysicsFrictionCurve* c;
    f32 s, y;
  } rows[] = {{&none, 0.5f, 0},      {&one, -3, 0.7f},     {&one, 9, 0.7f},      {&two, 0.0f, 0.5f},
              {&two, 0.2f, 1.0f},    {&two, 5.0f, 1.5f},   {&four, 0.05f, 0.5f}, {&four, 0.15f, 0.9f},
              {&four, 0.6f, 0.7f},   {&four, 2.0f, 0.6f}};
  for (const Row& r : rows) EXPECT_NEAR(physics_friction_curve_eval(r.c, r.s), r.y, 1e-6f) << r.s;
}

TEST(PhysicsVehicle, WheelRaysKeepOnlyFacesThatFaceUp) {
  LaneScope lane;
  // A 60° ramp over a floor: with a 45° limit the ray passes the ramp and hits the floor.
  std::vector<v3> v = {{-1, 0, -1}, {1, 0, -1}, {-1, 0, 1}, {1, 0, 1},
                       {-1, 0.5f, -1}, {1, 0.5f + 2 * 1.7320508f, -1}, {-1, 0.5f, 1}, {1, 0.5f + 2 * 1.7320508f, 1}};
  // The first two triangles are the floor, the last two the ramp, whose normal is (-0.866, 0.5,
  // 0). Its y of 0.5 is the cosine of 60° and is what the filter compares with the limit.
  std::vector<u32> t = {0, 2, 1, 1, 2, 3, 4, 6, 5, 5, 6, 7};
  Arena* arena = arena_create(1ull << 24, 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  PhysicsMeshBlob* m = physics_mesh_cook(v.data(), 8, t.data(), 4, 0, &alloc);
  ASSERT_NE(m, nullptr);
  PhysicsShapeHit h;
  v3 o = {0, 10, 0}, d = {0, -20, 0}, up = {0, 1, 0};
  // cos 45° = 0.707 is above the ramp's 0.5, so the ramp is skipped although the ray meets it
  // first, at y = 0.5 + 1.732 = 2.232.
  ASSERT_EQ(P::phys_wheel_ray_mesh(m, o, d, 1, up, cosf(0.7853982f), &h), 1);
  EXPECT_NEAR(h.point.y, 0.0f, 1e-5f);
  // cos(1.2) = 0.362 is below 0.5, so the same ramp now counts and, being nearer than the floor,
  // is the hit.
  ASSERT_EQ(P::phys_wheel_ray_mesh(m, o, d, 1, up, cosf(1.2f), &h), 1);
  EXPECT_GT(h.point.y, 1.0f);
  // Facing away never counts; k = 0 takes any upward face; a perpendicular face never.
  EXPECT_EQ(P::phys_wheel_ray_mesh(m, o, d, 1, v3{0, -1, 0}, 0.0f, &h), 0);
  // Against +x the floor's dot product is exactly 0 and the ramp's is negative, so even a limit of
  // 0 accepts neither: the comparison has to be strict.
  ASSERT_EQ(P::phys_wheel_ray_mesh(m, o, d, 1, v3{1, 0, 0}, 0.0f, &h), 0);
  // Against -x the ramp's dot product is 0.866, so it alone passes the filter.
  ASSERT_EQ(P::phys_wheel_ray_mesh(m, o, d, 1, v3{-1, 0, 0}, 0.0f, &h), 1);
  EXPECT_GT(h.point.y, 1.0f);
  // Leaf lists: an empty list misses; listing every leaf matches the tree walk.
  const PhysMeshNode* nodes = phys_mesh_nodes(m);
  // Nodes whose low two data bits are both set are the leaves; their indices are what the leaf
  // version of the cast takes.
  std::vector<u32> leaves;
  for (u32 i = 0; i < m->node_count; ++i)
    if ((nodes[i].data & 3) == 3) leaves.push_back(i);
  // The list pointer is valid here, but its count of 0 means that nothing may be tested.
  EXPECT_EQ(P::phys_wheel_ray_mesh_leaves(m, leaves.data(), 0, o, d, 1, up, 0.7f, &h), 0);
  ASSERT_EQ(P::phys_wheel_ray_mesh_leaves(m, leaves.data(), (u32)leaves.size(), o, d, 1, up, 0.7f, &h), 1);
  EXPECT_NEAR(h.point.y, 0.0f, 1e-5f);
  arena_destroy(arena);
  // A terrain rising 60° along x is passed through at 45° and hit at 70°.
  terrain_test::TestTerrain steep;
  // Each column adds 10 to the sample, which the height scale turns into 0.1732 per 0.1 of x: a
  // slope of 1.732, or 60°. At x = 0.5 the surface is at 0.866.
  terrain_test::terrain_build(&steep, 10, 10, v3{0.1f, 1.7320508f * 0.1f / 10.0f, 0.1f},
                              [](i32 c, i32) { return (i16)(c * 10); });
  ASSERT_EQ(P::phys_wheel_ray_terrain(&steep.t, v3{0.5f, 5, 0.5f}, v3{0, -10, 0}, 1, up, cosf(1.2217305f), &h), 1);
  EXPECT_NEAR(h.point.y, 0.5f * 1.7320508f, 1e-3f);
  // There is nothing below the terrain, so skipping the steep face leaves no hit at all.
  EXPECT_EQ(P::phys_wheel_ray_terrain(&steep.t, v3{0.5f, 5, 0.5f}, v3{0, -10, 0}, 1, up, cosf(0.7853982f), &h), 0);
}

// ---- casts ---------------------------------------------------------------------------------------

TEST(PhysicsVehicle, CastsFindGroundWithinReachAndBelowTheSlopeLimit) {
  // Each wheel gets its own ground for one case. The chassis centre is at y = 1 and the mounts
  // 0.25 below it, so all distances count from y = 0.75. Sleeping is enabled because the last part
  // puts the chassis to sleep.
  Scene s(true);
  // Ground under wheel 0 at the wheel's radius from the mount (suspension length 0), under 1 just out of reach, under 2 a 50° slope (limit 45°),
  // under 3 exactly at full reach minus a hair.
  s.ground_box({-0.8f, 0.40f - 0.5f, 1.4f}, {0.3f, 0.5f, 0.3f});
  // The top is at 0.09, a distance of 0.66 from the mount, just past the reach of 0.65.
  s.ground_box({0.8f, 0.75f - 0.65f - 0.01f - 0.5f, 1.4f}, {0.3f, 0.5f, 0.3f});
  {
    PhysicsBodyShapeDesc bs = box_shape({0.4f, 0.05f, 0.3f});
    PhysicsBodyDesc bd = body_desc(PHYSICS_BODY_STATIC, {-0.8f, 0.1f, -1.4f}, &bs, 1);
    // A quaternion holds the half angle: 0.4363323 rad is 25°, giving a tilt of 50° about z, 5°
    // beyond the limit.
    bd.rotation = {0, 0, sinf(0.4363323f), cosf(0.4363323f)};
    physics_body_create(s.w, &bd);
  }
  // The top is 0.649 below the mount, 1 mm inside the reach, so the wheel touches at a length of
  // about 0.299.
  s.ground_box({0.8f, 0.75f - 0.649f - 0.5f, -1.4f}, {0.3f, 0.5f, 0.3f});
  PhysicsBodyShapeDesc cs = box_shape(kHalf, 1e8f);  // too heavy for the wheels to move in a step
  PhysicsBodyDesc cd = body_desc(PHYSICS_BODY_DYNAMIC, {0, 1.0f, 0}, &cs, 1);
  // Next to no gravity keeps the chassis at its height, so the distances set up above still hold
  // when the wheels are cast.
  cd.gravity_scale = 1e-6f;
  PhysicsHandle chassis = physics_body_create(s.w, &cd);
  std::vector<PhysicsWheelSettings> ws;
  for (u32 i = 0; i < 4; ++i) ws.push_back(wheel({(i & 1) ? 0.8f : -0.8f, -0.25f, (i & 2) ? -1.4f : 1.4f}));
  PhysicsVehicleDesc vd = {};
  vd.wheels = ws.data();
  vd.wheel_count = 4;
  vd.max_slope = 0.7853982f;
  Car c{chassis, physics_vehicle_create(s.w, chassis, &vd)};
  ASSERT_NE(c.vehicle, 0u);
  s.step();
  const PhysWheel* wh = s.w->vehicle_store->slots[(u32)c.vehicle].wheels;
  EXPECT_NE(wh[0].ground_index, PHYS_NONE);
  EXPECT_NEAR(wh[0].hit_distance, 0.35f, 1e-4f);
  // A step has four substeps, numbered 0 to 3, so 3 is the last one.
  EXPECT_EQ(wh[0].cast_substep, 3u);  // cast again at every substep

  EXPECT_NEAR(wh[0].cast_length, 0.0f, 1e-4f);
  EXPECT_EQ(wh[1].ground_index, PHYS_NONE);
  EXPECT_EQ(wh[2].ground_index, PHYS_NONE);
  EXPECT_NE(wh[3].ground_index, PHYS_NONE);
  EXPECT_LE(wh[3].cast_length, 0.3f);
  PhysicsWheelState st = s.state(c, 1);
  EXPECT_EQ(st.in_contact, 0u);
  // A wheel without ground reports its suspension fully extended, at suspension_max.
  EXPECT_EQ(st.suspension_length, 0.3f);
  // A sleeping chassis is not cast: its wheels keep their results.
  physics_body_set_awake(s.w, chassis, false);
  s.step();
  // Read after one step with the chassis asleep, so that the three further steps would reveal any
  // new cast as a changed stamp.
  u32 stamp = wh[3].cast_stamp;
  s.step(3);
  EXPECT_EQ(wh[3].cast_stamp, stamp);
}

// The first cast of a step gathers the shapes under each wheel's box (six at most) and later
// substeps test only those; a seventh shape makes the wheel cast the trees for that step. Both
// ways find the same ground.
TEST(PhysicsVehicle, TheCandidateCacheHoldsSixShapesAndASeventhFallsBackToTheTrees) {
  // One suspension length per run, with six tiles and with seven. They are compared exactly at the
  // end, since the choice of path must not change the result.
  f32 lengths[2] = {};
  for (u32 tiles : {6u, 7u}) {
    Scene s;
    // Wheel 0 (x -0.8, z 1.4) over small tiles whose tops are at 0.3; the others over one box each.
    const f32 offsets[3] = {0.0f, -0.04f, 0.04f};
    for (u32 t = 0; t < tiles; ++t)
      s.ground_box({-0.8f + offsets[t % 3], 0.3f - 0.5f, 1.4f + offsets[t / 3]}, {0.02f, 0.5f, 0.02f});
    for (u32 i = 1; i < 4; ++i)
      s.ground_box({(i & 1) ? 0.8f : -0.8f, 0.3f - 0.5f, (i & 2) ? -1.4f : 1.4f}, {0.3f, 0.5f, 0.3f});
    PhysicsBodyShapeDesc cs = box_shape(kHalf, 1e8f);  // too heavy for the wheels to move
    PhysicsBodyDesc cd = body_desc(PHYSICS_BODY_DYNAMIC, {0, 1.0f, 0}, &cs, 1);
    cd.gravity_scale = 1e-6f;
    PhysicsHandle chassis = physics_body_create(s.w, &cd);
    std::vector<PhysicsWheelSettings> ws;
    for (u32 i = 0; i < 4; ++i) ws.push_back(wheel({(i & 1) ? 0.8f : -0.8f, -0.25f, (i & 2) ? -1.4f : 1.4f}));
    PhysicsVehicleDesc vd = {};
    vd.wheels = ws.data();
    vd.wheel_count = 4;
    Car c{chassis, physics_vehicle_create(s.w, chassis, &vd)};
    s.step(3);
    const PhysWheel* wh = s.w->vehicle_store->slots[(u32)c.vehicle].wheels;
    EXPECT_EQ(wh[0].cache_stamp, s.w->step_stamp);
    // A count of -1 marks the overflow; it differs from 0, which would mean that there is nothing
    // under the wheel.
    EXPECT_EQ(wh[0].cache_count, tiles == 6 ? 6 : -1) << tiles;
    for (u32 i = 1; i < 4; ++i) EXPECT_EQ(wh[i].cache_count, 1) << i;
    EXPECT_EQ(wh[0].cast_substep, 3u);
    ASSERT_NE(wh[0].ground_index, PHYS_NONE) << tiles;
    // The mount is at 0.75 and the tile tops at 0.3.
    EXPECT_NEAR(wh[0].hit_distance, 0.45f, 1e-3f);
    lengths[tiles - 6] = s.state(c, 0).suspension_length;
  }
  EXPECT_EQ(lengths[0], lengths[1]);
}

// ---- analytic scenes ----------------------------------------------------------------------------

TEST(PhysicsVehicle, StaticSagMatchesTheSpringOnBoxMeshAndTerrain) {
  // The mesh is cooked before any Scene exists, so the thread needs a lane context of its own
  // here.
  LaneScope lane;
  GridMesh mesh(20, 20.0f, [](f32, f32) { return 0.0f; });
  terrain_test::TestTerrain flat;
  terrain_test::terrain_build(&flat, 40, 40, v3{1.0f, 0.001f, 1.0f}, [](i32, i32) { return (i16)0; },
                              [](i32 c, i32 r) { return (u32)((c + r) & 1); });
  ASSERT_EQ(terrain_test::terrain_check(flat), "");
  for (u32 kind = 0; kind < 3; ++kind) {
    // A preload shifts the resting length by its own amount: 0.3 - 0.08175 = 0.21825 without one
    // and 0.26825 with 0.05.
    for (f32 preload : {0.0f, 0.05f}) {
      Scene s;
      if (kind == 0) s.ground_box();
      if (kind == 1) s.ground_mesh(mesh.blob);
      // The terrain starts at its corner and spans 40 m, so moving it by -20 centres it under the
      // car.
      if (kind == 2) s.ground_terrain(flat.t, v3{-20, 0, -20});
      // Starts about 0.08 above its resting height at zero preload, so the springs have to settle,
      // and off the grid lines in x and z.
      Car c = s.car({0.3f, 0.9f, 0.2f}, 4, {0, 0, 0}, preload);
      s.step(240);
      f32 expected = 0.3f + preload - kMass * kG / (4 * 30000.0f);
      for (u32 i = 0; i < 4; ++i) {
        PhysicsWheelState st = s.state(c, i);
        EXPECT_EQ(st.in_contact, 1u);
        EXPECT_NEAR(st.suspension_length, expected, 0.01f * expected) << kind << " wheel " << i;
        EXPECT_NEAR(st.contact_normal.y, 1.0f, 1e-5f);
      }
      EXPECT_NEAR(s.pos(c.chassis).y, rest_height(preload, 4), 0.01f * expected) << kind;
      if (kind == 1) {
        // On the mesh each wheel keeps the mesh's leaves under its box.
        const PhysWheel* wh = s.w->vehicle_store->slots[(u32)c.vehicle].wheels;
        for (u32 i = 0; i < 4; ++i) {
          // The whole mesh is one shape, so it takes one entry in the cache however many triangles
          // lie under the wheel.
          EXPECT_EQ(wh[i].cache_count, 1) << i;
          EXPECT_EQ(wh[i].cache_mesh, wh[i].cache_shapes[0]) << i;
          EXPECT_GE(wh[i].cache_leaf_count, 1u) << i;
          EXPECT_LE(wh[i].cache_leaf_count, 8u) << i;
        }
      }
    }
  }
}

// A car driving over bumps whose steeper faces are beyond its slope limit: every wheel's ground
// on a mesh and on a terrain is the nearest triangle that a brute force over all triangles finds
// with the same filter along the wheel's ray, and the mesh cast goes through the wheel's cached
// leaves.
TEST(PhysicsVehicle, GroundOnAMeshAndATerrainIsTheBruteForceGround) {
  LaneScope lane;
  const f32 cell = 0.5f;
  // The steepest slope is 0.3 × 0.8 = 0.24, about 13.5°, while the limit of 0.2 rad is about
  // 11.5°. Some faces are therefore refused and others accepted, which is what the test needs.
  auto height = [](f32 x, f32 z) { return 0.3f * sinf(0.8f * x) * cosf(0.6f * z); };
  GridMesh mesh(80, 20.0f, height);
  terrain_test::TestTerrain bumps;
  // The samples are the same heights in millimetres, rounded, with a scale of 0.001. They stay
  // within ±300 and fit an i16.
  terrain_test::terrain_build(&bumps, 80, 80, v3{cell, 0.001f, cell}, [&](i32 c, i32 r) {
    return (i16)lroundf(1000.0f * height(-20.0f + cell * (f32)c, -20.0f + cell * (f32)r));
  });
  ASSERT_EQ(terrain_test::terrain_check(bumps), "");
  const f32 max_slope = 0.2f, k = cosf(max_slope);
  for (u32 kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind ? "terrain" : "mesh");
    // Every ground triangle in the world frame.
    std::vector<v3> tris;
    if (kind == 0) {
      for (u32 j = 0; j < 80; ++j)
        for (u32 i = 0; i < 80; ++i) {
          auto at = [&](u32 a, u32 b) {
            f32 x = -20.0f + 40.0f * (f32)a / 80.0f, z = -20.0f + 40.0f * (f32)b / 80.0f;
            return v3{x, height(x, z), z};
          };
          // Has to match GridMesh's split and winding exactly: the other diagonal would give
          // different triangles, and reversed ones would all fail the facing filter.
          tris.insert(tris.end(), {at(i, j), at(i, j + 1), at(i + 1, j), at(i + 1, j), at(i, j + 1), at(i + 1, j + 1)});
        }
    } else {
      for (u32 id = 0; id < 80u * 80u * 2u; ++id) {
        v3 p[3];
        P::phys_terrain_triangle(&bumps.t, id, &p[0], &p[1], &p[2]);
        // The terrain's triangles are in its own frame; the offset is the position of the body
        // that carries it.
        for (v3& q : p) tris.push_back(v3_add(q, v3{-20, 0, -20}));
      }
    }
    Scene s;
    if (kind == 0) s.ground_mesh(mesh.blob);
    else s.ground_terrain(bumps.t, v3{-20, 0, -20});
    PhysicsBodyShapeDesc cs = box_shape(kHalf, kMass / (8 * kHalf.x * kHalf.y * kHalf.z));
    PhysicsBodyDesc cd = body_desc(PHYSICS_BODY_DYNAMIC, {0.3f, 1.2f, -8.0f}, &cs, 1);
    PhysicsHandle chassis = physics_body_create(s.w, &cd);
    std::vector<PhysicsWheelSettings> ws;
    for (u32 i = 0; i < 4; ++i) ws.push_back(wheel({(i & 1) ? 0.8f : -0.8f, -0.25f, (i & 2) ? -1.4f : 1.4f}));
    PhysicsVehicleDesc vd = {};
    vd.wheels = ws.data();
    vd.wheel_count = 4;
    vd.max_slope = max_slope;
    Car c{chassis, physics_vehicle_create(s.w, chassis, &vd)};
    PhysicsWheelInput in = {};
    in.drive_torque = 600.0f;
    u32 grounded = 0, leaf_casts = 0;
    for (u32 step = 0; step < 150; ++step) {
      // The first 20 steps let the car drop onto its wheels before the drive sets in.
      if (step == 20) s.input(c, in);
      s.step();
      const PhysWheel* wh = s.w->vehicle_store->slots[(u32)c.vehicle].wheels;
      for (u32 i = 0; i < 4; ++i) {
        if (wh[i].ground_index == PHYS_NONE) continue;
        grounded++;
        if (kind == 0 && wh[i].cache_mesh != PHYS_NONE && wh[i].cache_leaf_count) leaf_casts++;
        f32 len = ws[i].suspension_max + ws[i].radius;
        // Walks back from the contact point along the stored direction to recover the start of the
        // ray that made this hit. The chassis pose after the step would not do, because the body
        // may have moved since that cast.
        v3 start = v3_sub(wh[i].contact_point, v3_scale(wh[i].world_dir, wh[i].hit_distance));
        v3 cast = v3_scale(wh[i].world_dir, len);
        // The ray test returns a fraction of the cast, so 1 is the full reach and stands for no
        // hit.
        f32 best = 1.0f;
        v3 normal = {0, 0, 0};
        for (size_t t = 0; t < tris.size(); t += 3) {
          v3 n = v3_cross(v3_sub(tris[t + 1], tris[t]), v3_sub(tris[t + 2], tris[t]));
          f32 un = n.y;
          // Tests un / |n| > k without a square root by squaring both sides. Squaring loses the
          // sign, so un > 0 has to be checked on its own or faces pointing down would pass.
          if (!(un > 0.0f && un * un > k * k * v3_len_sq(n))) continue;
          f32 f = P::phys_ray_triangle(tris[t], tris[t + 1], tris[t + 2], start, cast);
          if (f < best) best = f, normal = v3_scale(n, 1.0f / sqrtf(v3_len_sq(n)));
        }
        ASSERT_LT(best, 1.0f) << "step " << step << " wheel " << i;
        EXPECT_NEAR(wh[i].hit_distance, best * len, 2e-5f) << "step " << step << " wheel " << i;
        EXPECT_GT(v3_dot(wh[i].contact_normal, normal), 0.9999f) << "step " << step << " wheel " << i;
      }
    }
    // 150 steps × 4 wheels give 600 samples. The lower bound ensures that enough of them were
    // compared; the upper one ensures that the slope filter refused some.
    EXPECT_GT(grounded, 300u);
    EXPECT_LT(grounded, 560u);  // some faces are too steep to count
    // On the mesh, each grounded wheel must have found its ground with cached leaves at hand.
    if (kind == 0) { EXPECT_EQ(leaf_casts, grounded); }
    EXPECT_GT(s.pos(c.chassis).z, -6.0f);  // it drove
  }
}

// Two cars at 10 m/s. The first has brakes strong enough to lock: 5000 / 0.35 is about 14300 N per
// wheel against about 2450 N of friction. The second brakes below the friction limit, so its brake
// torque sets the deceleration.
TEST(PhysicsVehicle, ALockedWheelReportsNoSpinAndSlidesWithinItsBudget) {
  Scene s;
  s.ground_box();
  Car c = s.car({0, rest_height(0, 4), 0}, 4, {0, 0, 10});
  s.step(30);
  PhysicsWheelInput in = {};
  in.brake = 1;
  s.input(c, in);
  f32 z0 = s.pos(c.chassis).z;
  f32 v0 = s.vel(c.chassis).z;
  u32 n = 0;
  // The step limit of ten seconds ends the loop if the car does not stop.
  while (s.vel(c.chassis).z > 0.01f && n < 600) {
    s.step();
    ++n;
    // Exactly zero, not nearly: a locked wheel must not show a small leftover spin.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(s.state(c, i).spin, 0.0f);
  }
  // Sliding at mu = 1: the distance is v² / (2 mu g).
  f32 dist = s.pos(c.chassis).z - z0;
  // From 10 m/s the expected distance is 100 / 19.62, about 5.1 m; 10 % is allowed either way.
  EXPECT_NEAR(dist, v0 * v0 / (2 * kG), 0.1f * v0 * v0 / (2 * kG));
  // A brake below the friction limit: the car never slows faster than its brake torques allow.
  Scene s2;
  s2.ground_box();
  Car c2 = s2.car({0, rest_height(0, 4), 0}, 4, {0, 0, 10});
  s2.step(30);
  for (u32 i = 0; i < 4; ++i) {
    // Starts from the wheel's stored settings, so that the brake torque is the only thing that
    // changes.
    PhysicsWheelSettings ws = s2.w->vehicle_store->slots[(u32)c2.vehicle].wheels[i].settings;
    ws.brake_torque = 700;  // 4 × 700 / 0.35 = 8 kN: 8 m/s²
    EXPECT_EQ(physics_vehicle_set_wheel_settings(s2.w, c2.vehicle, i, &ws), 1);
  }
  s2.input(c2, in);
  f32 v1 = s2.vel(c2.chassis).z;
  s2.step(30);
  f32 decel = (v1 - s2.vel(c2.chassis).z) / (30 * kDt);
  // The limit is 8 m/s² plus 2 %. It is below the 9.81 m/s² that the friction could give, so the
  // brakes and not the grip set it.
  EXPECT_LE(decel, 4 * 700 / 0.35f / kMass * 1.02f);
  // The lower bound, 6 m/s², keeps a brake that hardly works from passing the check above.
  EXPECT_GT(decel, 0.75f * 4 * 700 / 0.35f / kMass);
}

// The hook both reads a wheel and writes its input while a step is running. The input it writes
// drives the wheel from the next step on.
TEST(PhysicsVehicle, WheelOperationsFromTheVehicleHookTakeEffectNextStep) {
  Scene s;
  s.ground_box();
  Car c = s.car({0, rest_height(0, 4), 0});
  struct Ctx {
    Car car;
    u32 calls;
    f32 spin_seen;
  } ctx = {c, 0, 0};
  PhysicsStepDesc d = {};
  d.dt = kDt;
  // The lambda captures nothing, so that it converts to a plain function pointer; what it needs
  // comes through the user pointer.
  d.vehicle_hook = [](PhysicsWorld* w, u32, u32, void* user) {
    Ctx* x = (Ctx*)user;
    ++x->calls;
    PhysicsWheelState st;
    physics_vehicle_get_wheel_state(w, x->car.vehicle, 0, &st);
    x->spin_seen = st.spin;
    PhysicsWheelInput in = {};
    in.motor_speed = 20;
    in.motor_max_torque = 500;
    physics_vehicle_set_wheel_input(w, x->car.vehicle, 0, &in);
  };
  // With one chunk the hook runs once per step, which gives the 60 calls expected below.
  d.vehicle_hook_chunks = 1;
  d.user = &ctx;
  for (u32 i = 0; i < 60; ++i) physics_step(s.w, &d);
  EXPECT_EQ(ctx.calls, 60u);
  EXPECT_GT(s.state(c, 0).spin, 1.0f);
  EXPECT_GT(s.vel(c.chassis).z, 0.3f);
  // The spin read in the last hook call equals the spin after the step, so the hook sees the
  // wheels' finished results.
  EXPECT_EQ(ctx.spin_seen, s.state(c, 0).spin);
}

TEST(PhysicsVehicle, AMotorOffTheGroundTurnsOnlyItsWheel) {
  Scene s;
  Car c = s.car({0, 5, 0});
  PhysicsBodyDesc none = {};
  (void)none;
  PhysicsWheelInput in = {};
  in.motor_speed = 10;
  in.motor_max_torque = 2;  // 2 N·m on 1 kg·m²: 2 rad/s² up to 10 rad/s
  s.input(c, in);
  // Half a second at 2 rad/s² gives 1 rad/s.
  s.step(30);
  EXPECT_NEAR(s.state(c, 0).spin, 1.0f, 0.02f);
  EXPECT_NEAR(s.vel(c.chassis).x, 0.0f, 1e-6f);
  // After 5.5 s in total the torque alone would have reached 11 rad/s, so ending at 10 shows that
  // the motor stops at its target speed.
  s.step(300);
  EXPECT_NEAR(s.state(c, 0).spin, 10.0f, 1e-3f);
}

// ---- lanes ---------------------------------------------------------------------------------------

namespace {

// Runs one fixed scene on the given number of lanes and returns the results as a flat list of 19
// floats per car: 7 for the pose, then spin, suspension length and lateral impulse for each of the
// 4 wheels.
std::vector<f32> vehicle_scene(u32 lanes) {
  std::vector<f32> out;
  LaneScope cook;
  GridMesh mesh(40, 60.0f, [](f32 x, f32 z) { return 0.3f * sinf(0.4f * x) * cosf(0.3f * z); });
  PhysicsWorld* w = nullptr;
  std::vector<Car> cars;
  // Each lane runs this body. Lane 0 alone builds the world and fills cars, so those writes need
  // no lock and the creation order does not depend on the lane count.
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      PhysicsWorldDesc d = {};
      d.gravity = {0, -kG, 0};
      d.sleep_disabled = 1;
      w = physics_world_create(&d);
      PhysicsBodyShapeDesc gs = {};
      gs.mesh = mesh.blob;
      gs.friction = 1.0f;
      PhysicsBodyDesc gd = body_desc(PHYSICS_BODY_STATIC, {0, 0, 0}, &gs, 1);
      physics_body_create(w, &gd);
      for (u32 i = 0; i < 50; ++i) {
        Car c;
        PhysicsBodyShapeDesc s = box_shape(kHalf, kMass / (8 * kHalf.x * kHalf.y * kHalf.z));
        // Ten cars per row, 8 m apart in x, with the rows 10 m apart in z: car 13 starts at x =
        // -16, z = -30.
        PhysicsBodyDesc bd = body_desc(PHYSICS_BODY_DYNAMIC, {-40.0f + 8.0f * (i % 10), 1.3f, -40.0f + 10.0f * (i / 10)}, &s, 1);
        c.chassis = physics_body_create(w, &bd);
        std::vector<PhysicsWheelSettings> ws;
        for (u32 k = 0; k < 4; ++k) ws.push_back(wheel({(k & 1) ? 0.8f : -0.8f, -0.25f, (k & 2) ? -1.4f : 1.4f}));
        PhysicsAntiRollBar bar = {0, 1, 5000};
        PhysicsVehicleDesc vd = {};
        vd.wheels = ws.data();
        vd.wheel_count = 4;
        vd.anti_roll_bars = &bar;
        // Only odd cars get the anti-roll bar, so both kinds are stepped side by side.
        vd.anti_roll_bar_count = i % 2;
        c.vehicle = physics_vehicle_create(w, c.chassis, &vd);
        for (u32 k = 0; k < 4; ++k) {
          PhysicsWheelInput in = {};
          in.drive_torque = (k < 2) ? 300.0f + 10.0f * (f32)(i % 7) : 0.0f;
          // The remainder is cast to signed before 2 is subtracted, since an unsigned 0 - 2 would
          // wrap. The front wheels steer from -0.2 to 0.2 in steps of 0.1.
          in.steer = (k < 2) ? 0.1f * (f32)((i32)(i % 5) - 2) : 0.0f;
          physics_vehicle_set_wheel_input(w, c.vehicle, k, &in);
        }
        cars.push_back(c);
      }
    }
    // The other lanes wait here until lane 0 has set w and created the bodies; without it they
    // could step with a null world.
    lane_barrier_sync();
    // All lanes call the step together and share its work.
    for (u32 i = 0; i < 60; ++i) physics_step_dt(w, kDt);
  });
  for (const Car& c : cars) {
    v3 p;
    quat q;
    physics_body_get_pose(w, c.chassis, &p, &q);
    out.insert(out.end(), {p.x, p.y, p.z, q.x, q.y, q.z, q.w});
    for (u32 k = 0; k < 4; ++k) {
      PhysicsWheelState st;
      physics_vehicle_get_wheel_state(w, c.vehicle, k, &st);
      out.insert(out.end(), {st.spin, st.suspension_length, st.impulses.lateral});
    }
  }
  physics_world_destroy(w);
  return out;
}

}  // namespace

TEST(PhysicsVehicle, FiftyVehiclesOnAMeshAreBitwiseEqualOnAnyLaneCount) {
  std::vector<f32> one = vehicle_scene(1);
  // They drove: every car moved forward.
  for (u32 i = 0; i < 50; ++i) EXPECT_GT(one[i * 19 + 2], -40.0f + 10.0f * (f32)(i / 10) + 0.5f) << i;
  for (u32 lanes : {3u, 8u}) {
    std::vector<f32> many = vehicle_scene(lanes);
    ASSERT_EQ(one.size(), many.size());
    // Compares the bytes and not the values, so even 0 against -0 would count as a difference.
    EXPECT_EQ(memcmp(one.data(), many.data(), one.size() * sizeof(f32)), 0) << lanes << " lanes";
  }
}

// The floor is frictionless, so the car and the plank can only push on each other along z. That
// makes their total momentum a check that the wheel forces act on the ground body too.
TEST(PhysicsVehicle, DrivingOnAFreePlankPushesThePlankBack) {
  Scene s;
  PhysicsBodyShapeDesc ice = box_shape({200, 0.5f, 200});
  ice.friction = 0.0f;
  PhysicsBodyDesc id = body_desc(PHYSICS_BODY_STATIC, {0, -0.5f, 0}, &ice, 1);
  physics_body_create(s.w, &id);
  const f32 plank_mass = 2000.0f;
  PhysicsBodyShapeDesc ps = box_shape({3, 0.1f, 20}, plank_mass / (8 * 3 * 0.1f * 20));
  ps.friction = 1.0f;
  // The plank is 0.2 thick and lies on the floor, so the car starts 0.2 above its usual resting
  // height.
  PhysicsBodyDesc pd = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0.1f, 0}, &ps, 1);
  PhysicsHandle plank = physics_body_create(s.w, &pd);
  Car c = s.car({0, 0.2f + rest_height(0, 4), 0});
  s.step(60);
  PhysicsWheelState st = s.state(c, 0);
  EXPECT_EQ(st.in_contact, 1u);
  EXPECT_EQ(st.ground, plank);
  EXPECT_EQ(physics_world_get_stats(s.w)->words[PHYS_STAT_WHEELS_ON_DYNAMIC], 4u);  // all four on the plank
  EXPECT_NEAR(s.pos(c.chassis).y, 0.2f + rest_height(0, 4), 0.005f);
  PhysicsWheelInput in = {};
  in.drive_torque = 200;
  s.input(c, in);
  s.step(60);
  f32 car_v = s.vel(c.chassis).z, plank_v = s.vel(plank).z;
  EXPECT_GT(car_v, 0.5f);
  EXPECT_LT(plank_v, -0.2f);
  // Momentum is kept: the wheels push the plank back as hard as they drive the car.
  EXPECT_NEAR(kMass * car_v + plank_mass * plank_v, 0.0f, 0.05f * kMass * car_v);
  // The wheel reports the velocity of the body it stands on, here the plank's.
  EXPECT_NEAR(s.state(c, 0).ground_velocity.z, plank_v, 0.02f);
}

// A wheel on a dynamic body joins chassis and ground in one island, like a constraint; once the car
// has driven off onto static ground and come to rest, the island splits again.
TEST(PhysicsVehicle, WheelsOnADynamicBodyShareItsIslandUntilTheyLeaveIt) {
  Scene s(true);
  s.ground_box();
  // Short enough to leave: the rear wheels start at z = -1.4 and the plank ends at 2.5, so the car
  // has to gain 3.9 m on it.
  PhysicsBodyShapeDesc ps = box_shape({3, 0.1f, 2.5f}, 500.0f / (8 * 3 * 0.1f * 2.5f));
  ps.friction = 1.0f;
  PhysicsBodyDesc pd = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0.1f, 0}, &ps, 1);
  PhysicsHandle plank = physics_body_create(s.w, &pd);
  Car c = s.car({0, 0.2f + rest_height(0, 4), 0});
  // Reads the island number afresh at each call, since the numbers change as the step joins and
  // splits islands.
  auto island = [&](PhysicsHandle h) { return s.w->bodies[(u32)h].island; };
  s.step(30);
  ASSERT_EQ(s.state(c, 0).ground, plank);
  EXPECT_EQ(island(c.chassis), island(plank));
  EXPECT_EQ(physics_world_get_stats(s.w)->words[PHYS_STAT_WHEELS_ON_DYNAMIC], 4u);
  PhysicsWheelInput in = {};
  in.drive_torque = 400;
  s.input(c, in);
  u32 n = 0;
  // True while at least one wheel stands on the plank; a single wheel is enough to hold the two
  // bodies together.
  auto on_plank = [&] {
    for (u32 i = 0; i < 4; ++i)
      if (s.state(c, i).ground == plank) return true;
    return false;
  };
  while (on_plank() && n < 400) s.step(), ++n;
  ASSERT_FALSE(on_plank());
  in = {};
  in.brake = 1;
  s.input(c, in);
  // Splitting waits for the bodies to come to rest, so this allows up to ten seconds and stops at
  // the first step where the islands differ.
  for (n = 0; n < 600 && island(c.chassis) == island(plank); ++n) s.step();
  EXPECT_NE(island(c.chassis), island(plank));
  EXPECT_EQ(physics_world_get_stats(s.w)->words[PHYS_STAT_WHEELS_ON_DYNAMIC], 0u);
}

// Destroying the chassis does not destroy the vehicle: its handle stays valid until the vehicle
// itself is destroyed, and stepping with it must not disturb other cars.
TEST(PhysicsVehicle, AVehicleWhoseChassisIsDestroyedStopsTakingPart) {
  Scene s;
  s.ground_box();
  Car c = s.car({0, rest_height(0, 4), 0});
  Car other = s.car({6, rest_height(0, 4), 0});
  s.step(10);
  physics_body_destroy(s.w, c.chassis);
  s.step(10);
  EXPECT_TRUE(physics_vehicle_is_valid(s.w, c.vehicle));
  EXPECT_NEAR(s.pos(other.chassis).y, rest_height(0, 4), 0.01f);
  physics_vehicle_destroy(s.w, c.vehicle);
  s.step();
  EXPECT_FALSE(physics_vehicle_is_valid(s.w, c.vehicle));
  // A vehicle made for a chassis destroyed before the next step is released by its command.
  Car late = s.car({12, rest_height(0, 4), 0});
  physics_body_destroy(s.w, late.chassis);
  // Creation and destruction are both still waiting when this step starts. The chassis is gone by
  // the time it ends, so the vehicle does not become active.
  s.step();
  EXPECT_FALSE(physics_vehicle_is_valid(s.w, late.vehicle));
}

TEST(PhysicsVehicle, ACastIntervalCastsEachWheelEveryNthSubstepStaggered) {
  Scene s;
  s.ground_box();
  PhysicsBodyShapeDesc cs = box_shape(kHalf, kMass / (8 * kHalf.x * kHalf.y * kHalf.z));
  PhysicsBodyDesc cd = body_desc(PHYSICS_BODY_DYNAMIC, {0, rest_height(0, 4), 0}, &cs, 1);
  PhysicsHandle chassis = physics_body_create(s.w, &cd);
  std::vector<PhysicsWheelSettings> ws;
  for (u32 i = 0; i < 4; ++i) ws.push_back(wheel({(i & 1) ? 0.8f : -0.8f, -0.25f, (i & 2) ? -1.4f : 1.4f}));
  PhysicsVehicleDesc vd = {};
  vd.wheels = ws.data();
  vd.wheel_count = 4;
  vd.cast_interval = 2;
  Car c{chassis, physics_vehicle_create(s.w, chassis, &vd)};
  for (u32 n = 0; n < 3; ++n) {
    s.step();
    const PhysWheel* wh = s.w->vehicle_store->slots[(u32)c.vehicle].wheels;
    // Four substeps per step: wheels 0 and 2 last cast at substep 2, wheels 1 and 3 at substep 3.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(wh[i].cast_substep, 2u + (i & 1)) << i;
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(s.state(c, i).in_contact, 1u);
    // The statistics: one group of four vehicles with four batches, two wheels cast at each of the
    // four substeps, none on a dynamic body.
    const u32* words = physics_world_get_stats(s.w)->words;
    EXPECT_EQ(words[PHYS_STAT_VEHICLE_ITEMS], 1u);
    EXPECT_EQ(words[PHYS_STAT_WHEEL_BATCHES], 4u);
    EXPECT_EQ(words[PHYS_STAT_WHEEL_CASTS], 8u);
    EXPECT_EQ(words[PHYS_STAT_WHEELS_ON_DYNAMIC], 0u);
  }
  s.step(120);
  // Casting at only half of the substeps must not shift the resting height by more than 3 mm.
  EXPECT_NEAR(s.pos(chassis).y, rest_height(0, 4), 0.003f);
}

// Checks waking in both directions between a car and the plank it stands on: first from the plank
// to the car, then from the car to the plank.
TEST(PhysicsVehicle, AChassisAndTheDynamicBodyUnderItWakeTogether) {
  Scene s(true);
  PhysicsBodyShapeDesc ice = box_shape({200, 0.5f, 200});
  PhysicsBodyDesc id = body_desc(PHYSICS_BODY_STATIC, {0, -0.5f, 0}, &ice, 1);
  physics_body_create(s.w, &id);
  PhysicsBodyShapeDesc ps = box_shape({3, 0.1f, 20}, 2000.0f / (8 * 3 * 0.1f * 20));
  ps.friction = 1.0f;
  PhysicsBodyDesc pd = body_desc(PHYSICS_BODY_DYNAMIC, {0, 0.1f, 0}, &ps, 1);
  PhysicsHandle plank = physics_body_create(s.w, &pd);
  Car c = s.car({0, 0.2f + rest_height(0, 4), 0});
  // One counter serves both waits for sleep, so the second limit of 1200 includes the steps used
  // by the first.
  u32 n = 0;
  while ((physics_body_is_awake(s.w, c.chassis) || physics_body_is_awake(s.w, plank)) && n < 600) s.step(), ++n;
  ASSERT_LT(n, 600u);
  // The plank is pushed: the car on it wakes.
  physics_body_set_awake(s.w, plank, true);
  // A push upwards, against the wheels standing on the plank.
  physics_body_set_velocity(s.w, plank, v3{0, 0.5f, 0}, v3{0, 0, 0});
  s.step(2);
  EXPECT_TRUE(physics_body_is_awake(s.w, c.chassis));
  while ((physics_body_is_awake(s.w, c.chassis) || physics_body_is_awake(s.w, plank)) && n < 1200) s.step(), ++n;
  ASSERT_LT(n, 1200u);
  // The car is driven: the sleeping plank under it wakes.
  physics_body_set_awake(s.w, c.chassis, true);
  PhysicsWheelInput in = {};
  in.drive_torque = 300;
  s.input(c, in);
  // Only a few steps: the plank must wake because the car on it is active, not after a long drive.
  s.step(3);
  EXPECT_TRUE(physics_body_is_awake(s.w, plank));
  // Driving on, the car pushes the plank back.
  s.step(30);
  v3 pv, pa;
  physics_body_get_velocity(s.w, plank, &pv, &pa);
  EXPECT_LT(pv.z, -0.05f);
}
