// World snapshots: save, step, restore and step again repeats the same state on every lane count
// and CPU level; compare answers the section that differs; the hash is FNV-1a 64 over the
// documented byte order (checked against a python3 implementation); incremental saves copy only
// what changed and version blocks live as long as a snapshot holds them.
#include "physics_test_util.h"
#include "../physics_collision/terrain_test_util.h"

#include "engine/physics/physics_joint_internal.h"
#include "engine/physics/physics_sensor.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_snapshot.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

using namespace phys_test;
namespace P = phys_sse42;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

const PhysicsBackend* be(PhysicsWorld* w) { return physics_world_backend(w); }
Allocator heap_allocator() {
  Allocator a = {};
  a.alloc = [](void*, u64 size, u64 align, i32 zero) -> void* {
    void* p = aligned_alloc(align, (size + align - 1) / align * align);
    if (p && zero) memset(p, 0, size);
    return p;
  };
  a.free = [](void*, void* p) { free(p); };
  return a;
}

PhysSnapshot* snap_create(PhysicsWorld* w) {
  Allocator a = heap_allocator();
  return be(w)->snapshot_create(w, &a);
}
void snap_save(PhysicsWorld* w, PhysSnapshot* s) { be(w)->snapshot_save(w, s); }
void snap_restore(PhysicsWorld* w, PhysSnapshot* s) { be(w)->snapshot_restore(w, s); }
void snap_destroy(PhysicsWorld* w, PhysSnapshot* s) { be(w)->snapshot_destroy(w, s); }
u32 snap_compare(PhysicsWorld* w, const PhysSnapshot* a, const PhysSnapshot* b) {
  u32 code = 99;
  be(w)->snapshot_compare(w, a, b, &code);
  return code;
}
u64 snap_hash(PhysicsWorld* w, const PhysSnapshot* s) { return be(w)->snapshot_hash(w, s); }
const PhysSnapshotStats* snap_stats(PhysicsWorld* w, PhysSnapshot* s) { return be(w)->snapshot_stats(w, s); }

// Shared geometry of the scenes: a cooked board mesh and a terrain.
struct Fixtures {
  Arena* arena = arena_create(16ull << 20, 0);
  PhysicsMeshBlob* board = nullptr;
  terrain_test::TestTerrain terrain;
  Fixtures() {
    Allocator alloc;
    arena_allocator(&alloc, arena);
    std::vector<v3> v;
    std::vector<u32> t;
    u32 n = 8;
    for (u32 j = 0; j <= n; ++j)
      for (u32 i = 0; i <= n; ++i) v.push_back(v3{-1.0f + 0.25f * (f32)i, 0.02f * (f32)((i + j) & 1), -1.0f + 0.25f * (f32)j});
    for (u32 j = 0; j < n; ++j)
      for (u32 i = 0; i < n; ++i) {
        u32 a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        t.insert(t.end(), {a, c, b, b, c, d});
      }
    board = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), (u32)t.size() / 3, 0, &alloc);
    terrain_test::terrain_build(&terrain, 16, 16, v3{0.1f, 0.001f, 0.1f}, [](i32 c, i32 r) { return (i16)((c * 7 + r * 3) % 20); },
                                [](i32 c, i32 r) { return (u32)((c + r) & 1); });
  }
  ~Fixtures() { arena_destroy(arena); }
};

PhysicsWheelSettings wheel(v3 at) {
  PhysicsWheelSettings s = {};
  s.position = at;
  s.suspension_dir = {0, -1, 0};
  s.steer_axis = {0, 1, 0};
  s.wheel_up = {0, 1, 0};
  s.wheel_forward = {0, 0, 1};
  s.suspension_max = 0.3f;
  s.stiffness = 30000.0f;
  s.damping = 3000.0f;
  s.radius = 0.35f;
  s.inertia = 1.0f;
  s.brake_torque = 5000.0f;
  s.longitudinal_friction.count = 1;
  s.longitudinal_friction.y[0] = 1.0f;
  s.lateral_friction.count = 1;
  s.lateral_friction.y[0] = 1.0f;
  return s;
}

struct SceneHandles {
  std::vector<PhysicsHandle> bodies;
  PhysicsHandle vehicle = 0;
  PhysicsHandle hanging = 0;
};

PhysicsHandle add_body(PhysicsWorld* w, i32 type, v3 at, const PhysicsBodyShapeDesc& s, u32 asleep = 0) {
  PhysicsBodyDesc d = body_desc(type, at, &s, 1);
  d.start_asleep = asleep;
  return physics_body_create(w, &d);
}

// A floor, a mesh board and a terrain with dice on them, a resting stack that falls asleep, one
// joint of each type with drives and friction, a car, and a sensor.
SceneHandles build_scene(PhysicsWorld* w, const Fixtures& fx, bool joints = true) {
  SceneHandles h;
  PhysicsBodyShapeDesc floor = box_shape(v3{20, 0.5f, 20});
  floor.friction = 0.8f;
  add_body(w, PHYSICS_BODY_STATIC, v3{0, -0.5f, 0}, floor);
  PhysicsBodyShapeDesc mesh = {};
  mesh.mesh = fx.board;
  mesh.friction = 0.6f;
  add_body(w, PHYSICS_BODY_STATIC, v3{-4, 0.3f, 0}, mesh);
  PhysicsBodyShapeDesc ter = {};
  ter.collider.type = ColliderType_Terrain;
  ter.collider.terrain = fx.terrain.t;
  ter.friction = 0.6f;
  add_body(w, PHYSICS_BODY_STATIC, v3{4, 0.1f, -1}, ter);
  // Dice: boxes and spheres over the board, the terrain and the floor.
  PhysicsBodyShapeDesc die = box_shape(v3{0.05f, 0.05f, 0.05f}, 500.0f);
  die.friction = 0.5f;
  die.restitution = 0.2f;
  PhysicsBodyShapeDesc ball = sphere_shape(0.06f, 500.0f);
  ball.friction = 0.5f;
  die.sensor_events = ball.sensor_events = 1;  // seen by the sensor
  for (u32 i = 0; i < 24; ++i) {
    f32 x = (f32)(i % 4) * 0.13f, z = (f32)((i / 4) % 3) * 0.13f, y = 0.5f + 0.12f * (f32)(i / 12);
    v3 base = i % 3 == 0 ? v3{-4.2f, 0, -0.1f} : i % 3 == 1 ? v3{4.6f, 0, -0.5f} : v3{1.0f, 0, 1.0f};
    h.bodies.push_back(add_body(w, PHYSICS_BODY_DYNAMIC, v3{base.x + x, base.y + y, base.z + z}, i & 1 ? die : ball));
  }
  // A resting stack created asleep.
  PhysicsBodyShapeDesc crate = box_shape(v3{0.2f, 0.2f, 0.2f}, 100.0f);
  for (u32 i = 0; i < 3; ++i) h.bodies.push_back(add_body(w, PHYSICS_BODY_DYNAMIC, v3{-2, 0.2f + 0.4f * (f32)i, 3}, crate, 1));
  if (joints) {
    // The top two crates welded: a joint that sleeps with them.
    PhysicsJointDesc weld = {};
    weld.type = PHYSICS_JOINT_WELD;
    weld.anchor_a = v3{0, 0.2f, 0};
    weld.anchor_b = v3{0, -0.2f, 0};
    weld.frame_a = weld.frame_b = quat{0, 0, 0, 1};
    size_t n = h.bodies.size();
    EXPECT_NE(physics_joint_create(w, h.bodies[n - 2], h.bodies[n - 1], &weld), 0u);
  }
  if (!joints) return h;
  // Joints: a pendulum chain of one joint per type hanging from a static post.
  PhysicsBodyShapeDesc post = box_shape(v3{0.1f, 0.1f, 0.1f});
  PhysicsHandle anchor = add_body(w, PHYSICS_BODY_STATIC, v3{0, 4, -3}, post);
  PhysicsBodyShapeDesc link = box_shape(v3{0.1f, 0.2f, 0.1f}, 200.0f);
  PhysicsHandle prev = anchor;
  for (u32 t = 0; t < 6; ++t) {
    PhysicsHandle b = add_body(w, PHYSICS_BODY_DYNAMIC, v3{0.5f * (f32)(t + 1), 4, -3}, link);
    PhysicsJointDesc j = {};
    j.type = t;
    j.anchor_a = v3{t == 0 ? 0.0f : 0.25f, 0, 0};
    j.anchor_b = v3{-0.25f, 0, 0};
    j.frame_a = j.frame_b = quat{0, 0, 0, 1};
    if (t == PHYSICS_JOINT_CONE || t == PHYSICS_JOINT_SWING_TWIST) {
      j.half_cone_y = 0.6f;
      j.half_cone_z = 0.4f;
    }
    if (t == PHYSICS_JOINT_HINGE || t == PHYSICS_JOINT_SWING_TWIST) {
      j.twist_limit = 1;
      j.twist_min = -0.5f;
      j.twist_max = 0.5f;
    }
    if (t == PHYSICS_JOINT_HINGE) j.friction_torque = v3{0.5f, 0, 0};
    if (t == PHYSICS_JOINT_CONE || t == PHYSICS_JOINT_SWING_TWIST) j.friction_torque = v3{0.5f, 0.5f, 0.5f};
    j.drive_target = quat{0, 0, 0, 1};
    j.drive_max_torque = v3{50, 50, 50};
    j.drive_hertz = 2.0f;
    j.drive_damping_ratio = 0.5f;
    j.drive_mode = t == PHYSICS_JOINT_WELD || t == PHYSICS_JOINT_HINGE ? PHYSICS_DRIVE_OFF : PHYSICS_DRIVE_FULL;
    j.drive_strength = 1.0f;
    if (t == PHYSICS_JOINT_HINGE) {
      j.motor_mode = PHYSICS_MOTOR_SPEED;
      j.motor_speed = 1.0f;
      j.motor_max_torque = 20.0f;
    }
    if (t == PHYSICS_JOINT_DRIVE) {
      j.linear_drive_axes = 7;
      j.linear_drive_hertz = 3.0f;
      j.linear_drive_damping_ratio = 0.7f;
      j.linear_drive_max_force = v3{500, 500, 500};
    }
    EXPECT_NE(physics_joint_create(w, prev, b, &j), 0u) << "joint type " << t;
    h.bodies.push_back(b);
    prev = b;
  }
  h.hanging = prev;
  // A car on the floor.
  PhysicsBodyShapeDesc chassis = box_shape(v3{1.0f, 0.25f, 2.0f}, 1000.0f / 8.0f);
  PhysicsHandle car = add_body(w, PHYSICS_BODY_DYNAMIC, v3{3, 0.8f, 5}, chassis);
  h.bodies.push_back(car);
  std::vector<PhysicsWheelSettings> ws;
  for (u32 i = 0; i < 4; ++i) ws.push_back(wheel(v3{(i & 1) ? 0.8f : -0.8f, -0.25f, (i & 2) ? -1.4f : 1.4f}));
  PhysicsVehicleDesc vd = {};
  vd.wheels = ws.data();
  vd.wheel_count = 4;
  h.vehicle = physics_vehicle_create(w, car, &vd);
  EXPECT_NE(h.vehicle, 0u);
  PhysicsWheelInput in = {};
  in.drive_torque = 300.0f;
  for (u32 i = 0; i < 4; ++i) physics_vehicle_set_wheel_input(w, h.vehicle, i, &in);
  // A sensor box the dice fall through.
  PhysicsBodyShapeDesc sensor = box_shape(v3{0.5f, 0.5f, 0.5f});
  sensor.sensor = 1;
  sensor.sensor_events = 1;
  add_body(w, PHYSICS_BODY_STATIC, v3{1.2f, 0.3f, 1.1f}, sensor);
  return h;
}

// Work queued between steps: commands and a prepared body.
void queue_work(PhysicsWorld* w, const SceneHandles& h) {
  physics_body_apply_linear_impulse(w, h.bodies[1], v3{0.01f, 0.02f, 0});
  physics_body_set_velocity(w, h.bodies[2], v3{0.3f, 0, 0}, v3{0, 1, 0});
  PhysicsBodyShapeDesc s = box_shape(v3{0.05f, 0.05f, 0.05f}, 500.0f);
  PhysicsBodyDesc d = body_desc(PHYSICS_BODY_DYNAMIC, v3{1.1f, 1.5f, 1.1f}, &s, 1);
  EXPECT_EQ(physics_body_prepare(w, &d, 7, 1), 1u);
}

struct RunResult {
  u32 code;
  u64 hash_after;
  u64 hash_again;
  bool bytes_equal;
  std::vector<u8> awake_rows;  // section 4 of the later save: equal on every lane count
};

bool sections_equal(const PhysSnapshot* a, const PhysSnapshot* b) {
  if (memcmp(a->header, b->header, sizeof(a->header)) != 0) return false;
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i)
    if (a->sections[i].size != b->sections[i].size ||
        (a->sections[i].size && memcmp(a->sections[i].data, b->sections[i].data, a->sections[i].size) != 0))
      return false;
  return true;
}

// Save, step 60, save; restore, step 60, save again: both later saves must be the same.
RunResult save_step_restore(u32 lanes, const Fixtures& fx) {
  RunResult r = {};
  PhysicsWorld* w = nullptr;
  SceneHandles h;
  PhysSnapshot *s0 = nullptr, *s1 = nullptr, *s2 = nullptr;
  run_lanes(lanes, [&](u32 lane) {
    if (lane == 0) {
      PhysicsWorldDesc d = {};
      d.gravity = {0, -9.81f, 0};
      w = physics_world_create(&d);
      h = build_scene(w, fx);
    }
    lane_barrier_sync();
    for (u32 i = 0; i < 40; ++i) physics_step_dt(w, kDt);
    if (lane == 0) {
      queue_work(w, h);
      s0 = snap_create(w);
      s1 = snap_create(w);
      s2 = snap_create(w);
    }
    lane_barrier_sync();
    snap_save(w, s0);
    if (lane == 0) {
      // The saved scene holds mesh and terrain pairs, sleeping sets, joints with drive rows, a
      // vehicle, sensor overlaps, queued commands and a prepared body.
      u32 sleeping = 0, overlaps = 0, commands = 0, prepared = 0;
      for (u32 i = PHYS_SET_FIRST_SLEEPING; i < w->set_count; ++i) sleeping += w->sets[i].count;
      for (u32 i = 0; i < w->sensor_row_count; ++i) overlaps += w->sensors[i].count;
      for (u32 i = 0; i < w->lane_count; ++i) commands += w->lane_commands[i].count, prepared += w->lane_commands[i].prepared_count;
      EXPECT_GT(w->sim->mesh_record_count, 1u);
      EXPECT_GT(sleeping, 0u);
      EXPECT_GT(w->joint_store->drive_row_count, 0u);
      EXPECT_EQ(w->vehicle_count, 1u);
      EXPECT_GT(overlaps, 0u);
      EXPECT_GT(commands, 0u);
      EXPECT_EQ(prepared, 1u);
    }
    for (u32 i = 0; i < 60; ++i) physics_step_dt(w, kDt);
    if (lane == 0) {
      // Contacts and touches that ended leave free slots between the live ones, which the copies skip.
      EXPECT_GT(w->sim->contact_free_count, 0u);
      EXPECT_GT(w->sim->touch_free_count, 0u);
    }
    snap_save(w, s1);
    snap_restore(w, s0);
    if (lane == 0) {
      // The mesh pairs' layout notes name steps before the restore: none may hold.
      for (const PhysGraphColor& c : w->solver.colors)
        for (u32 i = 0; i < c.mesh_count; ++i) EXPECT_EQ(c.mesh_notes[i].stamp, 0u) << "slot " << i;
    }
    for (u32 i = 0; i < 60; ++i) physics_step_dt(w, kDt);
    snap_save(w, s2);
  });
  r.code = snap_compare(w, s1, s2);
  r.hash_after = snap_hash(w, s1);
  r.hash_again = snap_hash(w, s2);
  r.bytes_equal = sections_equal(s1, s2);
  r.awake_rows.assign(s1->sections[4].data, s1->sections[4].data + s1->sections[4].size);
  snap_destroy(w, s0);
  snap_destroy(w, s1);
  snap_destroy(w, s2);
  physics_world_destroy(w);
  return r;
}

// A one-lane thread context for the calling thread.
struct LaneScope {
  LaneGroup* group = new LaneGroup();
  ThreadContext ctx;
  ThreadContext* before = tctx_get();
  LaneScope() {
    tctx_create(&ctx, 0, 1, group, nullptr, 64ull << 20, 64ull << 10);
    tctx_set_current(&ctx);
  }
  ~LaneScope() {
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    delete group;
  }
};

TEST(PhysicsSnapshot, SaveStepRestoreStepRepeatsOnEveryLaneCountAndLevel) {
  LaneScope lane;
  Fixtures fx;
  for (const char* level : {"sse42", "avx", "avx2"}) {
    CpuLevelScope scope(level);
    std::vector<u8> first;
    for (u32 lanes : {1u, 2u, 4u, 8u}) {
      RunResult r = save_step_restore(lanes, fx);
      EXPECT_EQ(r.code, (u32)PHYS_SNAPSHOT_EQUAL) << "level " << level << ", " << lanes << " lanes";
      EXPECT_TRUE(r.bytes_equal) << "level " << level << ", " << lanes << " lanes";
      EXPECT_EQ(r.hash_after, r.hash_again) << "level " << level << ", " << lanes << " lanes";
      if (lanes == 1) first = r.awake_rows;
      else EXPECT_EQ(r.awake_rows, first) << "level " << level << ": " << lanes << " lanes against one";
    }
  }
}

// A one-lane world stepped until part of the scene sleeps, for the compare and statistics tests.
struct World {
  LaneScope lane;
  Fixtures fx;
  PhysicsWorld* w = nullptr;
  SceneHandles h;
  explicit World(bool joints = true, u32 steps = 90) {
    CpuLevelScope scope("sse42");
    PhysicsWorldDesc d = {};
    d.gravity = {0, -9.81f, 0};
    w = physics_world_create(&d);
    h = build_scene(w, fx, joints);
    for (u32 i = 0; i < steps; ++i) physics_step_dt(w, kDt);
  }
  ~World() { physics_world_destroy(w); }
};

u64 fnv(const std::vector<u8>& bytes) { return P::phys_snapshot_fnv(PHYS_FNV_OFFSET, bytes.data(), bytes.size()); }

TEST(PhysicsSnapshot, CompareAnswersTheFirstDifferingSection) {
  World x;
  PhysicsWorld* w = x.w;
  PhysSnapshot* a = snap_create(w);
  PhysSnapshot* b = snap_create(w);
  // Unsaved snapshots equal nothing, themselves included, and hash their zero header only.
  EXPECT_EQ(snap_compare(w, a, a), 0u);
  EXPECT_EQ(snap_hash(w, a), fnv(std::vector<u8>(PHYS_SNAPSHOT_HEADER_BYTES, 0)));
  snap_save(w, a);
  EXPECT_EQ(snap_compare(w, a, b), 0u);
  snap_save(w, b);
  EXPECT_EQ(snap_compare(w, a, a), (u32)PHYS_SNAPSHOT_EQUAL);
  EXPECT_EQ(snap_compare(w, a, b), (u32)PHYS_SNAPSHOT_EQUAL);
  EXPECT_EQ(snap_hash(w, a), snap_hash(w, b));
  u64 hash = snap_hash(w, a);

  // One contact impulse (section 38) and the header.
  ASSERT_GT(b->sections[38].size, 0u);
  u32 at = 6 * 4;  // the first lane's first normal impulse
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    u32 lanes;
    memcpy(&lanes, b->sections[35].data + c * 36, 4);
    if (!lanes) continue;
    if (lanes >= 4 && c != PHYS_OVERFLOW_COLOR) at = 6 * 4 * 4;
    break;
  }
  f32 old;
  memcpy(&old, b->sections[38].data + at, 4);
  f32 bumped = old + 1.0f;
  memcpy(b->sections[38].data + at, &bumped, 4);
  EXPECT_EQ(snap_compare(w, a, b), 38u);
  EXPECT_NE(snap_hash(w, b), hash);
  memcpy(b->sections[38].data + at, &old, 4);
  EXPECT_EQ(snap_hash(w, b), hash);
  b->header[PHYS_SNAPSHOT_H_STEP] ^= 1;
  EXPECT_EQ(snap_compare(w, a, b), 0u);
  b->header[PHYS_SNAPSHOT_H_STEP] ^= 1;

  // Version groups: a snapshot whose block the world gave up keeps its own copy; a changed byte in
  // it is found as its group's section.
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) {
    P::phys_snapshot_invalidate_section(w, g);
    snap_save(w, b);
    ASSERT_NE(a->versions[g], b->versions[g]);
    ASSERT_NE(a->versions[g]->data, nullptr);
    EXPECT_EQ(snap_compare(w, a, b), (u32)PHYS_SNAPSHOT_EQUAL) << "group " << g;
    EXPECT_EQ(snap_hash(w, a), snap_hash(w, b));
    u8* d = (u8*)a->versions[g]->data;
    u64 at = g == 0 ? 16 : g == 1 ? 64 + offsetof(PhysShape, friction) : 32 + offsetof(PhysJointData, hertz);
    d[at + 1] ^= 0x40;
    EXPECT_EQ(snap_compare(w, a, b), g == 0 ? 11u : g == 1 ? 12u : 41u);
    EXPECT_NE(snap_hash(w, a), snap_hash(w, b));
    d[at + 1] ^= 0x40;
  }
  // Sets: the static set, a sleeping set's rows, body list and contacts, and sleeping joints.
  u32 sleeping = PHYS_NONE;
  for (u32 i = PHYS_SET_FIRST_SLEEPING; i < w->set_count; ++i)
    if (w->sets[i].count && w->sets[i].contact_count) sleeping = i;
  ASSERT_NE(sleeping, PHYS_NONE) << "no sleeping set with contacts";
  struct Case {
    PhysSnapshotBuffer* buf;
    u32 code;
  } cases[] = {{&b->sets[0].rows, 7},
               {&b->sets[0].bodies, 7},
               {&b->sets[sleeping].rows, 8},
               {&b->sets[sleeping].bodies, 9},
               {&b->sets[sleeping].contacts, 10}};
  for (const Case& c : cases) {
    ASSERT_GT(c.buf->size, 0u);
    c.buf->data[0] ^= 1;
    EXPECT_EQ(snap_compare(w, a, b), c.code);
    c.buf->data[0] ^= 1;
  }
  PhysSnapshotBuffer* joints = &b->sets[sleeping].joints;
  if (!joints->size) {
    for (u32 i = PHYS_SET_FIRST_SLEEPING; i < w->set_count; ++i)
      if (b->sets[i].joints.size) joints = &b->sets[i].joints;
  }
  ASSERT_GT(joints->size, 0u) << "no sleeping joint";
  joints->data[4] ^= 1;
  EXPECT_EQ(snap_compare(w, a, b), 46u);
  joints->data[4] ^= 1;
  EXPECT_EQ(snap_compare(w, a, b), (u32)PHYS_SNAPSHOT_EQUAL);
  snap_destroy(w, a);
  snap_destroy(w, b);
}

TEST(PhysicsSnapshot, IncrementalSavesCopyOnlyWhatChanged) {
  World x;
  PhysicsWorld* w = x.w;
  PhysSnapshot* a = snap_create(w);
  PhysSnapshot* b = snap_create(w);
  snap_save(w, a);
  const PhysSnapshotStats* st = snap_stats(w, a);
  EXPECT_EQ(st->held[0], 344u);
  EXPECT_GT(st->copied[7], 0u);
  EXPECT_GT(st->copied[18], 0u);
  // A second save with no step between: only the awake set and the rest, no static or sleeping
  // set, not the static tree, and no version block with data of its own.
  snap_save(w, a);
  for (u32 i : {7u, 8u, 9u, 10u, 18u, 19u, 20u, 46u}) EXPECT_EQ(st->copied[i], 0u) << "section " << i;
  EXPECT_GT(st->copied[4], 0u);
  for (u32 i : {11u, 12u, 41u}) EXPECT_EQ(st->held[i], 0u) << "section " << i;
  u64 sum = 0;
  for (u32 i = 0; i < PHYS_SNAPSHOT_SECTIONS; ++i) sum += st->copied[i];
  EXPECT_EQ(st->copied_total, sum);
  EXPECT_EQ(st->copy_count, a->copy_count);
  // Restoring right after a save adopts no group.
  snap_restore(w, a);
  for (u32 i : {11u, 12u, 41u}) EXPECT_EQ(st->copied[i], 0u) << "section " << i;
  // Two snapshots hold one block; destroying one keeps it; changing a shape fills it.
  snap_save(w, b);
  EXPECT_EQ(a->versions[1], b->versions[1]);
  snap_destroy(w, a);
  PhysicsBodyShapeDesc s = box_shape(v3{0.1f, 0.1f, 0.1f});
  add_body(w, PHYSICS_BODY_DYNAMIC, v3{0, 3, 0}, s);
  const PhysSnapshotStats* sb = snap_stats(w, b);
  ASSERT_NE(b->versions[1]->data, nullptr);
  EXPECT_EQ(sb->held[12], b->versions[1]->size);
  EXPECT_GT(sb->held[12], 0u);
  // The body's shape is undone by the restore: the block is adopted and copied back.
  snap_restore(w, b);
  EXPECT_EQ(snap_stats(w, b)->copied[12], sb->held[12]);
  EXPECT_EQ(physics_world_validate(w), 1u);
  PhysSnapshot* c = snap_create(w);
  snap_save(w, c);
  EXPECT_EQ(snap_compare(w, b, c), (u32)PHYS_SNAPSHOT_EQUAL);
  for (u32 i = 0; i < 30; ++i) physics_step_dt(w, kDt);
  EXPECT_EQ(physics_world_validate(w), 1u);
  snap_destroy(w, b);
  snap_destroy(w, c);
}

// A world without contacts saves its contact map as empty blocks and gets it back empty.
TEST(PhysicsSnapshot, WorldWithoutContactsKeepsAnEmptyContactMap) {
  LaneScope lane;
  PhysicsWorld* w = physics_world_create(nullptr);
  PhysicsBodyShapeDesc s = sphere_shape(0.5f);
  add_body(w, PHYSICS_BODY_DYNAMIC, v3{0, 5, 0}, s);
  physics_step_dt(w, kDt);
  PhysSnapshot* a = snap_create(w);
  snap_save(w, a);
  u32 blocks = (w->pair_table_size + 63) / 64;
  EXPECT_EQ(a->sections[25].size, (u64)((blocks + 7) / 8 * 8 + 8 * blocks));
  for (u64 i = 0; i < a->sections[25].size; ++i) ASSERT_EQ(a->sections[25].data[i], 0) << i;
  physics_step_dt(w, kDt);
  snap_restore(w, a);
  for (u32 i = 0; i < w->pair_table_size; ++i) ASSERT_EQ(w->pair_table[i], ~0ull) << i;
  PhysSnapshot* b = snap_create(w);
  snap_save(w, b);
  EXPECT_EQ(snap_compare(w, a, b), (u32)PHYS_SNAPSHOT_EQUAL);
  EXPECT_EQ(physics_world_validate(w), 1u);
  snap_destroy(w, a);
  snap_destroy(w, b);
  physics_world_destroy(w);
}

// The hash against an FNV-1a 64 written in python3 over the bytes the test lays out itself.
TEST(PhysicsSnapshot, HashIsFnv1aOverTheDocumentedBytes) {
  EXPECT_EQ(fnv({}), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv({'a'}), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv({'f', 'o', 'o', 'b', 'a', 'r'}), 0x85944171f73967e8ull);
  std::vector<u8> bytes(1000);
  for (u32 i = 0; i < bytes.size(); ++i) bytes[i] = (u8)(i * 37 + 11);
  u64 pieces = P::phys_snapshot_fnv(P::phys_snapshot_fnv(PHYS_FNV_OFFSET, bytes.data(), 333), bytes.data() + 333, 667);
  EXPECT_EQ(pieces, fnv(bytes));

  World x(false, 30);
  PhysicsWorld* w = x.w;
  PhysSnapshot* s = snap_create(w);
  snap_save(w, s);
  // The stream of a world without joints: the header with its drive-row counts zeroed, sections 1
  // to 56 (38 contact by contact), the three version groups and the sets but the awake one.
  std::vector<u8> stream(s->header, s->header + PHYS_SNAPSHOT_HEADER_BYTES);
  memset(stream.data() + 196, 0, 8);
  auto add = [&](const u8* p, u64 n) { stream.insert(stream.end(), p, p + n); };
  u32 full_batches = 0;
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i) {
    const PhysSnapshotBuffer& b = s->sections[i];
    if (i == 38) {
      const u8* p = b.data;
      for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
        u32 lanes;
        memcpy(&lanes, s->sections[35].data + c * 36, 4);
        u32 full = c == PHYS_OVERFLOW_COLOR ? 0 : lanes / 4;
        full_batches += full;
        for (u32 q = 0; q < full; ++q, p += 224)
          for (u32 l = 0; l < 4; ++l)
            for (u32 r = 0; r < 14; ++r) add(p + (r * 4 + l) * 4, 4);
        add(p, (lanes - full * 4) * 56ull);
        p += (lanes - full * 4) * 56ull;
      }
    } else if (i != 43 && i != 44 && i != 45) {
      add(b.data, b.size);
    }
  }
  EXPECT_GT(full_batches, 0u);
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) {
    std::vector<u8> v(P::phys_snapshot_version_size(w, g));
    P::phys_snapshot_version_write(w, g, v.data());
    stream.insert(stream.end(), v.begin(), v.end());
  }
  for (u32 i = 0; i < w->set_count; ++i) {
    if (i == PHYS_SET_AWAKE) continue;
    for (const PhysSnapshotBuffer* b : {&s->sets[i].rows, &s->sets[i].bodies, &s->sets[i].contacts, &s->sets[i].joints})
      add(b->data, b->size);
  }
  const char* path = "snapshot_hash_stream.bin";
  FILE* f = fopen(path, "wb");
  ASSERT_NE(f, nullptr);
  fwrite(stream.data(), 1, stream.size(), f);
  fclose(f);
  std::string cmd = std::string("python3 -c \"import sys\n"
                                "h=0xcbf29ce484222325\n"
                                "for b in open(sys.argv[1],'rb').read():\n"
                                "    h=((h^b)*0x100000001b3)&0xffffffffffffffff\n"
                                "print('%016x'%h)\" ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  ASSERT_NE(fgets(out, sizeof(out), p), nullptr);
  pclose(p);
  remove(path);
  EXPECT_EQ(strtoull(out, nullptr, 16), snap_hash(w, s));
  EXPECT_EQ(snap_stats(w, s)->hashed_total, stream.size());  // the bytes the hash fed
  snap_destroy(w, s);
}

// Drive-row blocks in another pool order: the bundles name other blocks (compare: section 43), the
// hash follows each joint to its own block.
TEST(PhysicsSnapshot, DriveRowPoolOrderHashesAlikeAndComparesUnequal) {
  World x;
  PhysicsWorld* w = x.w;
  PhysSnapshot* a = snap_create(w);
  PhysSnapshot* b = snap_create(w);
  snap_save(w, a);
  snap_save(w, b);
  PhysJointStore* js = w->joint_store;
  ASSERT_NE(js, nullptr);
  u32 width = js->width;
  u64 block = 4ull * PHYS_JOINT_DRIVE_ROWS * width;
  ASSERT_GE(b->sections[44].size, 2 * block);
  // Swap blocks 0 and 1 and the bundles' indices that name them.
  std::vector<u8> tmp(b->sections[44].data, b->sections[44].data + block);
  memcpy(b->sections[44].data, b->sections[44].data + block, block);
  memcpy(b->sections[44].data + block, tmp.data(), block);
  u64 at42 = 0, at43 = 0;
  u32 swapped = 0;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c)
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
      u32 jv[2];
      memcpy(jv, b->sections[42].data + at42, 8);
      at42 += 8 + 12ull * jv[0];
      u32 size = P::phys_joint_bundle_size(t, width) * 4;
      for (u32 q = 0; q < jv[1]; ++q) {
        PhysJointHead hd = P::phys_joint_head(b->sections[43].data + at43 + (u64)q * size, width);
        if (*hd.drive_index == 0 || *hd.drive_index == 1) *hd.drive_index ^= 1, ++swapped;
      }
      at43 += (u64)jv[1] * size;
    }
  ASSERT_GE(swapped, 1u);
  EXPECT_EQ(snap_compare(w, a, b), 43u);
  EXPECT_EQ(snap_hash(w, a), snap_hash(w, b));
  snap_destroy(w, a);
  snap_destroy(w, b);
}

TEST(PhysicsSnapshotDeathTest, RefusesBrokenUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        World x;
        PhysSnapshot* s = snap_create(x.w);
        snap_restore(x.w, s);
      },
      "physics_snapshot_restore: the snapshot holds no save");
  EXPECT_DEATH(
      {
        World x;
        PhysSnapshot* s = snap_create(x.w);
        snap_save(x.w, s);
        s->header[PHYS_SNAPSHOT_H_THREAD_SLOTS] = 2;
        snap_restore(x.w, s);
      },
      "physics snapshot: saved with 2 thread slots, the world has 1");
  EXPECT_DEATH(
      {
        World x;
        PhysSim* sim = x.w->sim;
        // A live touch: one not on the free list.
        u32 live = 0;
        for (bool free = true; free && live < sim->touch_high; live += free) {
          free = false;
          for (u32 k = 0; k < sim->touch_free_count; ++k) free |= sim->touch_free[k] == live;
        }
        ASSERT_LT(live, sim->touch_high);
        sim->touches[live].point_count = 5;
        PhysSnapshot* s = snap_create(x.w);
        snap_save(x.w, s);
      },
      "physics snapshot: a touch of 5 points");
}

}  // namespace
