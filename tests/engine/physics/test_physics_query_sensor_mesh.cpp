// Sensors and mesh kinds: a sensor falling through a (kinematic) mesh floor begins and ends
// overlapping it once, and a terrain sensor and a mesh sensor each see a convex visitor pass
// through once (static bodies are never visitors, and terrains belong to static bodies).
#include "../physics_collision/terrain_test_util.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "physics_test_util.h"

#include <gtest/gtest.h>

using namespace phys_test;

namespace {

constexpr f32 kDt = 1.0f / 60.0f;

struct Floor {
  Arena* arena = arena_create(16ull << 20, 0);
  PhysicsMeshBlob* mesh = nullptr;
  terrain_test::TestTerrain terrain;
  Floor() {
    Allocator a;
    arena_allocator(&a, arena);
    const u32 n = 10;
    std::vector<v3> v;
    std::vector<u32> t;
    for (u32 j = 0; j <= n; ++j)
      for (u32 i = 0; i <= n; ++i) v.push_back(v3{-5.0f + (f32)i, 0.1f * (f32)((i + j) & 1), -5.0f + (f32)j});
    for (u32 j = 0; j < n; ++j)
      for (u32 i = 0; i < n; ++i) {
        u32 p = j * (n + 1) + i, q = p + 1, r = p + n + 1, s = r + 1;
        t.insert(t.end(), {p, r, q, q, r, s});
      }
    run_lanes(1, [&](u32) { mesh = physics_mesh_cook(v.data(), (u32)v.size(), t.data(), n * n * 2, 0, &a); });
    terrain_test::terrain_build(&terrain, 12, 12, v3{1, 0.01f, 1}, [](i32 c, i32 r) { return (i16)(10 * ((c + r) & 1)); });
  }
  ~Floor() { arena_destroy(arena); }
};

struct Counts {
  u32 begins = 0, ends = 0;
};

// Steps until `steps` have run; counts the begin and end events of the pair (sensor, visitor).
Counts run(PhysicsWorld* w, u32 lanes, u32 steps, PhysicsHandle sensor, PhysicsHandle visitor) {
  Counts c;
  PhysicsStepDesc d = {};
  d.dt = kDt;
  run_lanes(lanes, [&](u32 lane) {
    for (u32 i = 0; i < steps; ++i) {
      physics_step(w, &d);
      lane_barrier_sync();
      if (lane == 0) {
        PhysicsSensorEvents ev;
        physics_world_get_sensor_events(w, &ev);
        for (u32 k = 0; k < ev.begin_count; ++k)
          c.begins += ev.begin[k].sensor.body_index == physics_handle_index(sensor) &&
                      ev.begin[k].visitor.body_index == physics_handle_index(visitor);
        for (u32 k = 0; k < ev.end_count; ++k)
          c.ends += ev.end[k].sensor.body_index == physics_handle_index(sensor) &&
                    ev.end[k].visitor.body_index == physics_handle_index(visitor);
      }
      lane_barrier_sync();
    }
  });
  return c;
}

PhysicsWorld* make_world() {
  PhysicsWorldDesc d = {};
  d.sleep_disabled = 1;
  PhysicsWorld* w = nullptr;
  run_lanes(4, [&](u32 lane) {
    if (lane == 0) w = physics_world_create(&d);
  });
  return w;
}

}  // namespace

TEST(PhysicsSensorMesh, SensorsSeeMeshAndTerrainFloorsAndMeshSensorsSeeConvexVisitors) {
  Floor floor;
  ASSERT_NE(floor.mesh, nullptr);
  for (u32 lanes : {1u, 4u}) {
    for (u32 kind = 0; kind < 3; ++kind) {
      PhysicsWorld* w = make_world();
      PhysicsBodyShapeDesc ground = {};
      ground.density = 1;
      ground.sensor_events = 1;
      if (kind == 1) {
        ground.collider.type = ColliderType_Terrain;
        ground.collider.terrain = floor.terrain.t;
      } else {
        ground.mesh = floor.mesh;
      }
      ground.sensor = kind != 0;  // kind 0: the floor is the visitor
      PhysicsBodyDesc gd = body_desc(kind == 0 ? PHYSICS_BODY_KINEMATIC : PHYSICS_BODY_STATIC, kind == 1 ? v3{-6, 0, -6} : v3{0, 0, 0}, &ground, 1);
      PhysicsHandle g = physics_body_create(w, &gd);
      ASSERT_NE(g, 0u) << kind;
      // A sphere falling straight through the floor (a sensor over the mesh floor, or a visitor of
      // the terrain or mesh sensor); it never collides with the ground.
      PhysicsBodyShapeDesc ball = sphere_shape(0.4f);
      ball.sensor = kind == 0;
      ball.sensor_events = 1;
      PhysicsBodyDesc bd = body_desc(kind == 0 ? PHYSICS_BODY_DYNAMIC : PHYSICS_BODY_KINEMATIC, {0.3f, 2, 0.2f}, &ball, 1);
      bd.no_gravity = 1;
      bd.linear_velocity = {0, -6, 0};
      PhysicsHandle b = physics_body_create(w, &bd);
      ASSERT_NE(b, 0u) << kind;
      Counts c = kind == 0 ? run(w, lanes, 60, b, g) : run(w, lanes, 60, g, b);
      EXPECT_EQ(c.begins, 1u) << "kind " << kind << " lanes " << lanes;
      EXPECT_EQ(c.ends, 1u) << "kind " << kind << " lanes " << lanes;
      physics_world_destroy(w);
    }
  }
}
