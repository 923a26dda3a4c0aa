// Whole steps beside Bullet's btDiscreteDynamicsWorld on the same scenes (shapes, masses, friction,
// 60 Hz): piles of 1k and 4k boxes, a tabletop of 500 cards dealt in piles of four and 100 dice,
// the same cards stacked as ten columns of fifty, the columns leaning past their balance, and 10k
// sleeping boxes. The columns' 4 mm cards start 0.1 mm apart. Bullet's columns topple within the
// two seconds and it times a tumbled heap; ours stand, so the upright scene compares a standing
// column with Bullet's heap ("top_mm": the highest card's centre, about 200 mm while the columns
// stand). The leaning columns (each card 1.5 mm further aside than the one below) fall into heaps
// in both engines, which compares like with like. Each card lies within 2 cm of dozens of others;
// only the pairs that can meet within a step are solved ("constraints", of which "overflow" in the
// serial colour; Bullet's "touching": its manifolds with points).
// Ours runs on 1, 2, 4 and 8 lanes; each reports ms per step and "vs_bullet", Bullet's time per
// step over ours (above 1 = faster). Every scene is stepped for two seconds before timing; sleeping
// is off in both engines except in the sleeping scene, so the piles are timed awake.
#include "engine/physics/physics.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics_collision/physics_hull_build.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include "bench_physics_lanes.h"

#include <btBulletDynamicsCommon.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace {

constexpr f32 kDt = 1.0f / 60.0f;
constexpr u32 kSettleSteps = 120;
constexpr u32 kTimedSteps = 60;

enum Scene : u32 { PILE_1K, PILE_4K, TABLETOP, TABLETOP_DECKS, SLEEPING_10K, TABLETOP_DECKS_LEANING, SCENE_COUNT };
const char* kSceneNames[] = {"pile_1k", "pile_4k", "tabletop", "tabletop_decks", "sleeping_10k", "tabletop_decks_leaning"};

struct Body {
  u32 kind;  // 0 box, 1 die
  v3 half;
  v3 position;
  f32 mass;
  f32 friction;
  bool dynamic;
  bool asleep;
};

const f32 kDieHalf = 0.08f, kDieBevel = 0.015f;

// The highest centre of the scene's dynamic boxes, in millimetres.
template <typename Position>
f64 top_box_mm(const std::vector<Body>& bodies, Position position) {
  f32 top = 0;
  for (u32 k = 0; k < bodies.size(); ++k)
    if (bodies[k].kind == 0 && bodies[k].dynamic) top = std::max(top, position(k));
  return top * 1e3;
}

std::vector<v3> die_points() {
  std::vector<v3> pts;
  for (i32 x = -1; x <= 1; x += 2)
    for (i32 y = -1; y <= 1; y += 2)
      for (i32 z = -1; z <= 1; z += 2) {
        v3 c = {x * kDieHalf, y * kDieHalf, z * kDieHalf};
        pts.push_back(v3{c.x - x * kDieBevel, c.y, c.z});
        pts.push_back(v3{c.x, c.y - y * kDieBevel, c.z});
        pts.push_back(v3{c.x, c.y, c.z - z * kDieBevel});
      }
  return pts;
}

std::vector<Body> scene_bodies(Scene s) {
  std::vector<Body> b;
  b.push_back(Body{0, {60, 0.5f, 60}, {0, -0.5f, 0}, 0, 0.6f, false, false});
  if (s == PILE_1K || s == PILE_4K) {
    u32 n = s == PILE_1K ? 1000 : 4000;
    u32 side = s == PILE_1K ? 10 : 20;
    for (u32 i = 0; i < n; ++i) {
      u32 layer = i / (side * side), k = i % (side * side);
      v3 p = {((f32)(k % side) - side * 0.5f) * 1.02f + (layer % 2) * 0.5f, 0.5f + 1.02f * layer,
              ((f32)(k / side) - side * 0.5f) * 1.02f};
      b.push_back(Body{0, {0.5f, 0.5f, 0.5f}, p, 1.0f, 0.6f, true, false});
    }
  } else if (s == TABLETOP || s == TABLETOP_DECKS || s == TABLETOP_DECKS_LEANING) {
    for (u32 i = 0; i < 500; ++i) {
      v3 p;
      if (s == TABLETOP) {  // 125 dealt piles of four cards
        u32 pile = i / 4, card = i % 4;
        p = {(f32)(pile % 25) * 0.1f - 1.25f, 0.002f + 0.0041f * card, (f32)(pile / 25) * 0.12f - 0.6f};
      } else {  // ten columns of fifty cards, upright or each card 1.5 mm further aside than the one below
        u32 deck = i / 50, card = i % 50;
        f32 lean = s == TABLETOP_DECKS_LEANING ? 0.0015f * (f32)card : 0.0f;
        p = {(f32)(deck % 5) * 0.2f - 0.4f + lean, 0.002f + 0.0041f * card, (f32)(deck / 5) * 0.3f - 0.15f};
      }
      b.push_back(Body{0, {0.032f, 0.002f, 0.044f}, p, 0.002f, 0.4f, true, false});
    }
    for (u32 i = 0; i < 100; ++i) {
      v3 p = {(f32)(i % 10) * 0.25f - 1.25f, 0.3f + 0.2f * (f32)(i / 50), 0.6f + (f32)((i / 10) % 5) * 0.25f};
      b.push_back(Body{1, {kDieHalf, kDieHalf, kDieHalf}, p, 0.004f, 0.6f, true, false});
    }
  } else {
    for (u32 i = 0; i < 10000; ++i) {
      v3 p = {((f32)(i % 100) - 50) * 1.2f, 0.5f, ((f32)(i / 100) - 50) * 1.2f};
      b.push_back(Body{0, {0.5f, 0.5f, 0.5f}, p, 1.0f, 0.6f, true, true});
    }
  }
  return b;
}

// ---- Bullet ----

struct BulletWorld {
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
  std::vector<btCollisionShape*> shapes;
  std::vector<btRigidBody*> bodies;
  std::vector<btDefaultMotionState*> states;
  explicit BulletWorld(Scene s) {
    world.setGravity(btVector3(0, -9.81f, 0));
    std::vector<v3> pts = die_points();
    btConvexHullShape* die = new btConvexHullShape(&pts[0].x, (int)pts.size(), sizeof(v3));
    die->setMargin(0.0f);
    shapes.push_back(die);
    std::map<std::tuple<f32, f32, f32>, btCollisionShape*> boxes;
    for (const Body& b : scene_bodies(s)) {
      btCollisionShape* shape = die;
      if (b.kind == 0) {
        auto key = std::make_tuple(b.half.x, b.half.y, b.half.z);
        if (!boxes.count(key)) {
          boxes[key] = new btBoxShape(btVector3(b.half.x, b.half.y, b.half.z));
          shapes.push_back(boxes[key]);
        }
        shape = boxes[key];
      }
      btVector3 inertia(0, 0, 0);
      if (b.dynamic) shape->calculateLocalInertia(b.mass, inertia);
      btTransform t;
      t.setIdentity();
      t.setOrigin(btVector3(b.position.x, b.position.y, b.position.z));
      btDefaultMotionState* ms = new btDefaultMotionState(t);
      btRigidBody::btRigidBodyConstructionInfo info(b.dynamic ? b.mass : 0.0f, ms, shape, inertia);
      info.m_friction = b.friction;
      btRigidBody* body = new btRigidBody(info);
      if (b.asleep) body->setActivationState(ISLAND_SLEEPING);
      if (b.dynamic && s != SLEEPING_10K) body->setActivationState(DISABLE_DEACTIVATION);
      world.addRigidBody(body);
      bodies.push_back(body);
      states.push_back(ms);
    }
  }
  ~BulletWorld() {
    for (btRigidBody* b : bodies) {
      world.removeRigidBody(b);
      delete b;
    }
    for (auto* m : states) delete m;
    for (auto* s : shapes) delete s;
  }
  void step() { world.stepSimulation(kDt, 0); }
};

f64 g_bullet_ms[SCENE_COUNT] = {};

void BM_BulletStep(benchmark::State& state) {
  Scene s = (Scene)state.range(0);
  BulletWorld bw(s);
  for (u32 i = 0; i < kSettleSteps; ++i) bw.step();
  f64 total = 0;
  u64 steps = 0;
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    for (u32 i = 0; i < kTimedSteps; ++i) bw.step();
    f64 s_elapsed = (f64)(os_time_ns() - t0) / 1e9;
    state.SetIterationTime(s_elapsed / kTimedSteps);
    total += s_elapsed;
    steps += kTimedSteps;
  }
  g_bullet_ms[s] = total * 1e3 / (f64)steps;
  u32 touching = 0;
  for (i32 k = 0; k < bw.dispatcher.getNumManifolds(); ++k)
    touching += bw.dispatcher.getManifoldByIndexInternal(k)->getNumContacts() > 0;
  state.counters["touching"] = touching;
  state.counters["top_mm"] =
      top_box_mm(scene_bodies(s), [&](u32 k) { return (f32)bw.bodies[k]->getWorldTransform().getOrigin().y(); });
  state.counters["ms_per_step"] = g_bullet_ms[s];
  state.SetLabel(kSceneNames[s]);
}

// ---- ours ----

struct OurWorld {
  PhysicsWorld* w = nullptr;
  Arena* arena = nullptr;
  HullBlob* die = nullptr;
  std::vector<PhysicsHandle> bodies;
};

void our_build(OurWorld* o, Scene s) {
  o->arena = arena_create(1ull << 20, 0);
  Allocator a;
  arena_allocator(&a, o->arena);
  std::vector<v3> pts = die_points();
  HullBuildDesc hd = {};
  hd.points = pts.data();
  hd.count = (u32)pts.size();
  hull_build(&hd, &a, &o->die);
  PhysicsWorldDesc wd = {};
  wd.gravity = {0, -9.81f, 0};
  wd.sleep_disabled = s != SLEEPING_10K;  // the piles and the table are timed while they move
  o->w = physics_world_create(&wd);
  for (const Body& b : scene_bodies(s)) {
    PhysicsBodyShapeDesc sh = {};
    if (b.kind == 0) {
      sh.collider.type = ColliderType_Box;
      sh.collider.box.half_size = b.half;
      sh.density = b.mass / (8 * b.half.x * b.half.y * b.half.z);
    } else {
      sh.collider.type = ColliderType_Hull;
      sh.collider.hull.hull = o->die;
      sh.collider.hull.scale = 1.0f;
      sh.density = b.mass / (8 * b.half.x * b.half.y * b.half.z);
    }
    sh.friction = b.friction;
    PhysicsBodyDesc d = {};
    d.type = b.dynamic ? PHYSICS_BODY_DYNAMIC : PHYSICS_BODY_STATIC;
    d.position = b.position;
    d.shapes = &sh;
    d.shape_count = 1;
    d.start_asleep = b.asleep;
    o->bodies.push_back(physics_body_create(o->w, &d));
  }
}

void BM_OurStep(benchmark::State& state) {
  Scene s = (Scene)state.range(0);
  u32 lanes = (u32)state.range(1);
  OurWorld o;
  std::vector<f64> step_ms;
  f64 stage_ms[PHYS_TIME_COUNT] = {};
  f64 ms = bench_physics_on_lanes(state, lanes, kDt, kSettleSteps, kTimedSteps,
                                  [&] {
                                    our_build(&o, s);
                                    return o.w;
                                  },
                                  [&](PhysicsWorld* w) {
                                    const PhysicsStepStats* st = physics_world_get_stats(w);
                                    state.counters["awake"] = st->words[PHYS_STAT_AWAKE_BODIES];
                                    state.counters["constraints"] = st->words[PHYS_STAT_DYNAMIC_CONSTRAINTS] +
                                                                    st->words[PHYS_STAT_STATIC_CONSTRAINTS] +
                                                                    st->words[PHYS_STAT_OVERFLOW_CONSTRAINTS];
                                    state.counters["overflow"] = st->words[PHYS_STAT_OVERFLOW_CONSTRAINTS];
                                    state.counters["contacts"] = st->words[PHYS_STAT_LIVE_CONTACTS];
                                    state.counters["reused"] = st->words[PHYS_STAT_CONTACTS_REUSED];
                                    state.counters["top_mm"] = top_box_mm(scene_bodies(s), [&](u32 k) {
                                      v3 p;
                                      physics_body_get_pose(w, o.bodies[k], &p, nullptr);
                                      return p.y;
                                    });
                                    if (getenv("QX_BENCH_POSE_HASH")) {  // results of two builds compared bit for bit
                                      u64 h = 1469598103934665603ull;
                                      for (PhysicsHandle b : o.bodies) {
                                        v3 p;
                                        quat q;
                                        physics_body_get_pose(w, b, &p, &q);
                                        const u8* bytes[2] = {(const u8*)&p, (const u8*)&q};
                                        const u32 sizes[2] = {sizeof(p), sizeof(q)};
                                        for (u32 k = 0; k < 2; ++k)
                                          for (u32 i = 0; i < sizes[k]; ++i) h = (h ^ bytes[k][i]) * 1099511628211ull;
                                      }
                                      fprintf(stderr, "%s %u lanes pose hash %016llx\n", kSceneNames[s], lanes,
                                              (unsigned long long)h);
                                    }
                                    physics_world_destroy(w);
                                    arena_destroy(o.arena);
                                  },
                                  &step_ms, stage_ms);
  if (getenv("QX_BENCH_STAGES") && !step_ms.empty()) {  // where our step spends its time
    static const char* names[PHYS_TIME_COUNT] = {"total", "commands", "broadphase", "narrowphase", "contact_states",
                                                 "prepare", "integrate", "warm_start", "solve", "relax",
                                                 "finalize", "sleep", "sensors"};
    fprintf(stderr, "%s %u lanes, us per step:", kSceneNames[s], lanes);
    for (u32 k = 0; k < PHYS_TIME_COUNT; ++k) fprintf(stderr, " %s %.1f", names[k], stage_ms[k] * 1e3 / (f64)step_ms.size());
    fprintf(stderr, "\n");
  }
  if (g_bullet_ms[s] > 0) state.counters["vs_bullet"] = g_bullet_ms[s] / ms;
  state.SetLabel(kSceneNames[s]);
}

BENCHMARK(BM_BulletStep)->DenseRange(0, SCENE_COUNT - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OurStep)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2, 4, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
