// The game's stress scene beside Bullet's btDiscreteDynamicsWorld: the 568 bodies of the tabletop's
// `--stress` table with the game's shapes, masses, frictions, restitutions and speed caps (200 coin
// tiles, four 52-card piles, 60 polyhedral dice on their own hulls, ten 10-chip columns on the chip
// hull) on a static table top, 60 Hz. Both engines step the scene awake (sleeping off) for two
// seconds before timing; ours runs on 1, 2, 4 and 8 lanes and reports "vs_bullet", Bullet's time per
// step over ours (above 1 = faster).
#include "engine/physics/physics.h"
#include "engine/physics_collision/physics_hull.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"

#include "bench_physics_lanes.h"

#include <btBulletDynamicsCommon.h>
#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
// Counted in steps, not seconds: 120 steps of 1/60 s settle the scene, then each benchmark
// iteration times 60 more and divides by that count.
constexpr u32 kSettleSteps = 120;
constexpr u32 kTimedSteps = 60;

// One list of these feeds both engines, so a change to a piece reaches both sides of the
// comparison. When `hull` is set, neither engine reads `half`.
struct Body {
  const HullBlob* hull;  // null: a box of `half`
  v3 half;
  v3 position;
  quat rotation;
  f32 inverse_mass;      // 0: static
  f32 friction, restitution, max_linear, max_angular;
};

// `arena` backs the allocator given to the hull builders, and there is no destructor: each
// benchmark destroys the arena itself, after the world built from `bodies`.
struct Scene {
  Arena* arena = nullptr;
  std::vector<Body> bodies;
};

void scene_fill(Scene* s);

// The layout of the game's stress table, with the values of its piece factories.
void scene_build(Scene* s) {
  // The hull builders take scratch memory from the calling thread's context.
  LaneGroup group{};
  // The context and its group live on this stack frame, so the current pointer is cleared before
  // they go. It is set to null, not to an earlier value, so call this on a thread that has no
  // context of its own to keep.
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  scene_fill(s);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

void scene_fill(Scene* s) {
  s->arena = ARENA_CREATE(MB(16), KB(64));
  Allocator a;
  arena_allocator(&a, s->arena);
  const quat id = {0, 0, 0, 1};
  // The table top comes first. Its centre is at -0.05 with a half height of 0.05, which puts the
  // upper face at y = 0, the level the heights below are measured from.
  s->bodies.push_back(Body{nullptr, {1.5f, 0.05f, 0.9f}, {0, -0.05f, 0}, id, 0, 0.6f, 0.0f, 0, 0});
  const f32 t = 0.04388f;
  for (i32 r = -5; r <= 4; ++r)
    for (i32 c = -10; c <= 9; ++c) {
      // `r / 2` truncates toward zero, so even rows land on whole columns and odd rows shift by
      // half a column: r = 1 gives c + 0.5, r = -5 gives c + 2 - 2.5 = c - 0.5.
      f32 x = ((f32)(c - r / 2) + (f32)r * 0.5f) * t * 0.8660254f, z = (f32)r * 0.75f * t;
      s->bodies.push_back(Body{nullptr, {0.024f, 0.004f, 0.024f}, {x, 0.013f, z}, id, 33.333f, 0.7f, 0.12f, 6, 0});
    }
  for (u32 d = 0; d < 4; ++d)
    for (u32 k = 0; k < 52; ++k) {
      // Cards are 3 mm thick and rise 3.03 mm each, so they start 0.03 mm apart without
      // overlapping. Within a pile, x cycles every four cards and z moves on after four: k = 51 is
      // offset 18 mm in x and 192 mm in z.
      v3 p = {(f32)(k & 3) * 0.006f + (f32)(d & 1) * 0.14f + 0.78f, (f32)k * 0.00303f + 0.0019f,
              (f32)(k >> 2) * 0.016f + (f32)(d >> 1) * 0.36f - 0.34f};
      // Odd cards are turned 180 degrees about z, which leaves the box's extents unchanged.
      quat q = (k & 1) == 0 ? id : quat{0, 0, 1, 0};
      s->bodies.push_back(Body{nullptr, {0.0315f, 0.0015f, 0.044f}, p, q, 66.667f, 0.65f, 0.04f, 6, 0});
    }
  static const u32 kSides[6] = {4, 6, 8, 10, 12, 20};
  // Six hulls are built once and shared by ten dice each. Bodies keep only the `shape` pointer, so
  // this local array may go out of scope.
  TtDieHull hulls[6];
  for (u32 j = 0; j < 6; ++j) {
    TtDieShape shape;
    tt_die_hull_build(&shape, kSides[j], &a);
    tt_die_hull_from_shape(&hulls[j], &shape);
  }
  for (u32 k = 0; k < 60; ++k) {
    u32 j = k % 6, sides = kSides[j];
    bool six = sides == 6;
    f32 r = hulls[j].radius, h = six ? 0.017f : 0.8f * r;
    // Inverse masses: 33.333 is 30 g, 50 is 20 g, 25 is 40 g and 40 is 25 g.
    f32 inv = sides == 20 ? 33.333f : sides == 4 ? 50.0f : six ? 25.0f : 40.0f;
    quat q = six ? id : sides == 20 ? quat{0.25231132f, 0, -0.66055965f, 0.70710677f} : tt_die_rest_rotation(&hulls[j]);
    // Kind picks the x column and k / 6 the place along z. For k = 13, j = 1 (six sides), so x =
    // -0.828, y = 0.017 + 0.001 = 0.018 and z = 2 * 0.082 - 0.4 = -0.236.
    v3 p = {-0.78f - (f32)j * 0.048f, h + 0.001f, (f32)(k / 6) * 0.082f - 0.4f};
    s->bodies.push_back(Body{six ? nullptr : (const HullBlob*)hulls[j].shape, {0.017f, 0.017f, 0.017f}, p, q, inv, 0.45f,
                             0.38f, 6, 70});
  }
  const HullBlob* chip = tt_chip_hull_build(&a);
  for (u32 k = 0; k < 100; ++k) {
    // Ten columns of ten: k = 27 is column 2, level 7, so x = -0.25 and y = 7 * 0.003434 + 0.0022
    // = 0.0262.
    v3 p = {(f32)(k / 10) * 0.1f - 0.45f, (f32)(k % 10) * 0.003434f + 0.0022f, 0.44f};
    s->bodies.push_back(Body{chip, {0.0195f, 0.0017f, 0.0195f}, p, id, 71.429f, 0.72f, 0.08f, 5, 0});
  }
}

// ---- Bullet ----

struct BulletWorld {
  // Declaration order matters: the world points at the four members above it, and reverse
  // destruction takes it down before them.
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  std::vector<btCollisionShape*> shapes;
  std::vector<btRigidBody*> bodies;
  std::vector<btDefaultMotionState*> states;
  explicit BulletWorld(const Scene& s) {
    world.setGravity(btVector3(0, -9.81f, 0));
    for (const Body& b : s.bodies) {
      btCollisionShape* shape;
      if (b.hull) {
        // The offset counts bytes from the address of the `vertices` field itself, not from the
        // start of the blob.
        const v3* vertices = (const v3*)((const u8*)&b.hull->vertices + b.hull->vertices.offset);
        btConvexHullShape* h = new btConvexHullShape(&vertices[0].x, (int)b.hull->vertex_count, sizeof(v3));
        // Bullet's default margin of 4 cm would swell these centimetre-sized hulls.
        h->setMargin(0.0f);
        shape = h;
      } else {
        shape = new btBoxShape(btVector3(b.half.x, b.half.y, b.half.z));
      }
      shapes.push_back(shape);
      // Bullet treats mass 0 as static, so the table top keeps zero inertia and zero damping.
      f32 mass = b.inverse_mass > 0 ? 1.0f / b.inverse_mass : 0.0f;
      btVector3 inertia(0, 0, 0);
      if (mass > 0) shape->calculateLocalInertia(mass, inertia);
      btTransform t;
      t.setIdentity();
      t.setOrigin(btVector3(b.position.x, b.position.y, b.position.z));
      t.setRotation(btQuaternion(b.rotation.x, b.rotation.y, b.rotation.z, b.rotation.w));
      btDefaultMotionState* ms = new btDefaultMotionState(t);
      btRigidBody::btRigidBodyConstructionInfo info(mass, ms, shape, inertia);
      info.m_friction = b.friction;
      info.m_restitution = b.restitution;
      info.m_linearDamping = mass > 0 ? 0.12f : 0.0f;
      info.m_angularDamping = mass > 0 ? 0.35f : 0.0f;
      btRigidBody* body = new btRigidBody(info);
      if (mass > 0) body->setActivationState(DISABLE_DEACTIVATION);
      world.addRigidBody(body);
      bodies.push_back(body);
      states.push_back(ms);
    }
  }
  // Bodies leave the world before they are deleted, and motion states and shapes go last because
  // bodies point at them.
  ~BulletWorld() {
    for (btRigidBody* b : bodies) {
      world.removeRigidBody(b);
      delete b;
    }
    for (auto* m : states) delete m;
    for (auto* s : shapes) delete s;
  }
  // With zero substeps allowed, Bullet advances by exactly kDt per call instead of accumulating
  // time and interpolating.
  void step() { world.stepSimulation(kDt, 0); }
};

// Stays 0 when the Bullet benchmark is filtered out, and our benchmark then leaves out the ratio.
f64 g_bullet_ms = 0;

void BM_BulletStressStep(benchmark::State& state) {
  Scene s;
  scene_build(&s);
  {
    // The inner block ends the Bullet world before the scene's arena is destroyed.
    BulletWorld bw(s);
    for (u32 i = 0; i < kSettleSteps; ++i) bw.step();
    f64 total = 0;
    u64 steps = 0;
    for (auto _ : state) {
      u64 t0 = os_time_ns();
      for (u32 i = 0; i < kTimedSteps; ++i) bw.step();
      f64 elapsed = (f64)(os_time_ns() - t0) / 1e9;
      state.SetIterationTime(elapsed / kTimedSteps);
      total += elapsed;
      steps += kTimedSteps;
    }
    // The mean over all timed steps, 180 with three iterations.
    g_bullet_ms = total * 1e3 / (f64)steps;
    state.counters["ms_per_step"] = g_bullet_ms;
    state.counters["bodies"] = (f64)s.bodies.size() - 1;
  }
  arena_destroy(s.arena);
}

// ---- ours ----

PhysicsWorld* our_build(const Scene& s) {
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  wd.sleep_disabled = 1;
  PhysicsWorld* w = physics_world_create(&wd);
  for (const Body& b : s.bodies) {
    PhysicsBodyShapeDesc sh = {};
    if (b.hull) {
      sh.collider.type = ColliderType_Hull;
      sh.collider.hull.hull = b.hull;
      sh.collider.hull.scale = 1.0f;
    } else {
      sh.collider.type = ColliderType_Box;
      sh.collider.box.half_size = b.half;
    }
    sh.density = 1.0f;
    sh.friction = b.friction;
    sh.restitution = b.restitution;
    PhysicsBodyDesc d = {};
    d.type = b.inverse_mass > 0 ? PHYSICS_BODY_DYNAMIC : PHYSICS_BODY_STATIC;
    d.position = b.position;
    d.rotation = b.rotation;
    if (b.inverse_mass > 0) {
      // Mass is given directly as 1 / inverse_mass, the value the Bullet side uses, so it need not
      // be worked out from a density and the shape's volume.
      d.mass_mode = PHYSICS_MASS_GIVEN_MASS;
      d.mass_data.mass = 1.0f / b.inverse_mass;
      d.linear_damping = 0.12f;
      d.angular_damping = 0.35f;
      d.max_linear_speed = b.max_linear;
      d.max_angular_speed = b.max_angular;
    }
    d.shapes = &sh;
    d.shape_count = 1;
    physics_body_create(w, &d);
  }
  return w;
}

void BM_OurStressStep(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  Scene s;
  scene_build(&s);
  // `s` is captured by reference and its arena must last through the whole call, since the world
  // is built and destroyed inside it.
  f64 ms = bench_physics_on_lanes(state, lanes, kDt, kSettleSteps, kTimedSteps, [&] { return our_build(s); },
                                  [&](PhysicsWorld* w) {
                                    const PhysicsStepStats* st = physics_world_get_stats(w);
                                    state.counters["awake"] = st->words[PHYS_STAT_AWAKE_BODIES];
                                    physics_world_destroy(w);
                                  });
  arena_destroy(s.arena);
  if (g_bullet_ms > 0) state.counters["vs_bullet"] = g_bullet_ms / ms;
}

// Registered first so that it runs first and fills `g_bullet_ms`. The fixed iteration count makes
// both engines time the same stretch of simulation, however fast they are.
BENCHMARK(BM_BulletStressStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurStressStep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
