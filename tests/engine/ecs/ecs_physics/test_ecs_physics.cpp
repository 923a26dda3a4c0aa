// The ECS physics world on a fixture world: layers, the collider systems and their uniform-scale
// rule, query bodies that move without rebuilding and rebuild on a new filter, frames without work,
// the two-world ray with ignore and accept, refusals, deferred frees of scaled meshes, and a
// frame's work found by one lane only.
#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Locks around the list because more than one lane may log at once. The sink holds the address of
// this object, so it must stay in place until the destructor takes the sink out.
struct LogCapture {
  std::mutex lock;
  std::vector<std::string> messages;
  static void sink(const LogSinkRecord* r, void* user) {
    LogCapture* c = (LogCapture*)user;
    std::lock_guard<std::mutex> g(c->lock);
    c->messages.emplace_back(r->message, r->message_len);
  }
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  u32 count(const std::string& m) {
    std::lock_guard<std::mutex> g(lock);
    u32 n = 0;
    for (auto& s : messages) n += s == m;
    return n;
  }
};

// Built anew wherever ids are needed, including once per spawned entity. This relies on
// registering a name again giving back the same id.
struct Ids {
  u64 wt, cb, collider, built, stat, kin, rb;
  explicit Ids(EcsWorld* w) {
    wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    cb = ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody");
    collider = ecs_component_register(w, sizeof(EcsCollider), alignof(EcsCollider), "EcsCollider");
    built = ecs_component_register(w, sizeof(EcsColliderBuilt), alignof(EcsColliderBuilt), "EcsColliderBuilt");
    stat = ecs_component_register(w, sizeof(StaticBody), alignof(StaticBody), "StaticBody");
    kin = ecs_component_register(w, sizeof(KinematicBody), alignof(KinematicBody), "KinematicBody");
    rb = ecs_component_register(w, sizeof(RigidBody), alignof(RigidBody), "RigidBody");
  }
};

// The rotation is the identity quaternion, with w last.
WorldTransform at(v3 p, v3 s = {1, 1, 1}) { return WorldTransform{p, quat{0, 0, 0, 1}, s}; }

EcsCollider sphere(f32 r) {
  EcsCollider c = {};
  c.collider.type = ColliderType_Sphere;
  c.collider.sphere.radius = r;
  return c;
}

// Takes half sizes: {1, 0.5, 1} is a box 2 wide, 1 high and 2 deep around its centre.
EcsCollider box(v3 half) {
  EcsCollider c = {};
  c.collider.type = ColliderType_Box;
  c.collider.box.half_size = half;
  return c;
}

// Sets all components before returning. Called from setup, it therefore gives the first frame
// complete entities, and a static one already has its StaticBody when the collider systems first
// see it.
u64 spawn(EcsWorld* w, const EcsCollider& c, v3 p, bool is_static = false, v3 scale = {1, 1, 1}) {
  Ids id(w);
  u64 e = ecs_entity_new(w);
  WorldTransform t = at(p, scale);
  ecs_set(w, e, id.collider, &c);
  ecs_set(w, e, id.wt, &t);
  if (is_static) {
    StaticBody sb = {};
    ecs_set(w, e, id.stat, &sb);
  }
  return e;
}

// A lane group around one ECS world with an ECS physics world (and a rigid-body world when asked).
// Each frame: lane 0 runs before(frame); the rigid-body world steps when there is one; lane 0
// enqueues the collider systems and the step system; every lane flushes; lane 0 runs after(frame).
template <typename Setup, typename Before, typename After>
void run_world(u32 lanes, u32 frames, bool rigid, Setup setup, Before before, After after) {
  // The group and the world pointer are shared by all lanes through the reference capture. Only
  // lane 0 writes the pointer; the others read it after the first lane_sync.
  LaneGroup group{};
  EcsWorld* world = nullptr;
  auto body = [&](u32 lane) {
    ThreadContext ctx;
    // Every lane has its own context and temp arenas, which the end of this function frees by
    // hand.
    tctx_create(&ctx, lane, lanes, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    if (lane == 0) {
      world = ecs_world_create();
      if (rigid) {
        EcsRigidBodyWorldDesc d = {};
        d.physics.gravity = v3{0, -9.81f, 0};
        ecs_rigidbody_init(world, &d);
      }
      ecs_physics_init(world);
      setup(world);
    }
    // Holds the other lanes until the world exists and setup has filled it.
    lane_sync(&ctx);
    for (u32 f = 0; f < frames; ++f) {
      if (lane == 0) before(world, f);
      // Edits made by before() must be complete before any lane starts stepping.
      lane_sync(&ctx);
      // Called on every lane, unlike the two calls below, which only lane 0 makes.
      if (rigid) ecs_rigidbody_step(world, 1.0f / 60.0f);
      if (lane == 0) {
        ecs_physics_update_colliders(world);
        ecs_physics_run(world);
      }
      ecs_flush(world, 1.0f / 60.0f);
      // Waits until every lane has finished its share of the flush, so after() reads settled
      // state. The next sync keeps the others from starting a new frame while lane 0 is still
      // checking.
      lane_sync(&ctx);
      if (lane == 0) after(world, f);
      lane_sync(&ctx);
    }
    if (lane == 0) {
      // Both physics worlds go before the ECS world they were made on. The other lanes touch
      // nothing of it after their last sync, so no further barrier is needed. The rigid-body
      // destroy also runs when that world was never made.
      ecs_physics_destroy(world);
      ecs_rigidbody_destroy(world);
      ecs_world_destroy(world);
    }
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  };
  std::vector<std::thread> threads;
  // The calling thread serves as lane 0, so setup, before and after, with their expectations, run
  // on the test's own thread.
  for (u32 l = 1; l < lanes; ++l) threads.emplace_back(body, l);
  body(0);
  for (auto& t : threads) t.join();
}

void nothing(EcsWorld*, u32) {}

// Casts straight down from y = 10 to y = -10 in the plane z = 0. A miss clears the entity, so
// callers can compare it with 0 instead of asking for the hit flag.
EcsPhysicsRayHit ray_down(EcsWorld* w, f32 x, const EcsPhysicsRayFilter* filter = nullptr, i32* hit = nullptr) {
  EcsPhysicsRayHit h = {};
  i32 r = ecs_physics_ray_cast(ecs_physics_world(w), v3{x, 10, 0}, v3{x, -10, 0}, filter, &h);
  if (hit) *hit = r;
  if (!r) h.entity = 0;
  return h;
}

}  // namespace

TEST(EcsPhysics, LayersAndTheSeventeenthRefusal) {
  LogCapture log;
  run_world(1, 1, false, [&](EcsWorld* w) {
    EcsPhysicsWorld* pw = ecs_physics_world(w);
    EXPECT_EQ(ecs_physics_layer_bit(w, pw->builtin_layers[0]), 0x1u);
    EXPECT_EQ(ecs_physics_layer_bit(w, pw->builtin_layers[1]), 0x2u);
    EXPECT_EQ(ecs_physics_layer_bit(w, pw->builtin_layers[2]), 0x4u);
    u32 epoch = pw->epoch;
    // Three layers are built in, so i = 3 to 15 registers 13 more and fills all 16. Each success
    // raises the epoch by one. The same query may serve several layers; the call after the loop is
    // the seventeenth and returns 0.
    for (u32 i = 3; i < 16; ++i) EXPECT_NE(ecs_physics_register_layer(w, &pw->monitor_query), 0u);
    EXPECT_EQ(pw->epoch, epoch + 13);
    EXPECT_EQ(ecs_physics_register_layer(w, &pw->monitor_query), 0u);
  }, nothing, nothing);
  EXPECT_EQ(log.count("ecs_physics_register_layer: all 16 layers are taken"), 1u);
}

// Runs as a timeline of eight frames: bodies are made in frame 0 and hit by rays in frame 1, the
// mover is shifted in frame 2, frame 3 changes nothing, and frame 4 gives the mover a new filter.
TEST(EcsPhysics, CollidersFollowTransformsAndQueryBodies) {
  LogCapture log;
  u64 uniform = 0, stretched = 0, floor = 0, mover = 0, terrain = 0;
  PhysicsHandle mover_body = 0;
  u64 steps_before = 0;
  run_world(
      1, 8, false,
      [&](EcsWorld* w) {
        uniform = spawn(w, sphere(0.5f), v3{-3, 0, 0}, false, v3{2, 2, 2});
        // The scale differs between axes, so the collider keeps scale 1 and radius 0.5, whereas
        // the uniform sphere above grows to radius 1.
        stretched = spawn(w, sphere(0.5f), v3{-6, 0, 0}, false, v3{2, 1, 2});
        floor = spawn(w, box(v3{1, 0.5f, 1}), v3{0, -0.5f, 0}, true);
        mover = spawn(w, sphere(0.5f), v3{3, 0, 0});
        // Spawned without a StaticBody, so it gets no query body. The refusal must be logged once,
        // not once in each of the eight frames.
        EcsCollider t = {};
        t.collider.type = ColliderType_Terrain;
        terrain = spawn(w, t, v3{20, 0, 0});
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        if (f == 2) {
          WorldTransform t = at(v3{5, 0, 0});
          ecs_set(w, mover, id.wt, &t);
        }
        if (f == 4) {
          EcsCollider c = sphere(0.5f);
          c.filter.category = 2;
          c.filter.mask = 0xFF;
          ecs_set(w, mover, id.collider, &c);
        }
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        EcsPhysicsWorld* pw = ecs_physics_world(w);
        const PhysicsStepStats* st = physics_world_get_stats(pw->world);
        if (f == 0) {
          EXPECT_EQ(((const ColliderBody*)ecs_get(w, uniform, id.cb))->scale, 2.0f);
          EXPECT_EQ(((const ColliderBody*)ecs_get(w, stretched, id.cb))->scale, 1.0f);
          EXPECT_TRUE(ecs_has(w, uniform, id.built));
        }
        if (f == 1) {
          EXPECT_EQ(ray_down(w, 0).entity, floor);
          EXPECT_EQ(ray_down(w, 3).entity, mover);
          // x = -3.9 lies 0.9 from the centre at -3, and x = -6.9 lies 0.9 from the centre at -6.
          // Only a sphere whose radius really doubled is hit at that distance.
          EXPECT_EQ(ray_down(w, -3.9f).entity, uniform);  // radius 1 at scale 2
          EXPECT_EQ(ray_down(w, -6.9f).entity, 0u);       // radius 0.5: a miss
          // Handle and step count are kept for later frames: frame 3 compares the count, frame 4
          // the handle.
          mover_body = ecs_physics_body_of(pw, mover);
          steps_before = st->step_count;
        }
        if (f == 2) {
          // Moved without a rebuild.
          EXPECT_EQ(ray_down(w, 5).entity, mover);
          EXPECT_EQ(ray_down(w, 3).entity, 0u);
          // Both counters cover the current frame only: the bodies made in frame 0 no longer show
          // here.
          EXPECT_EQ(pw->rebuilt, 0u);
          EXPECT_EQ(pw->made_new, 0u);
        }
        if (f == 3) {
          // Frames 2 and 3 together add one step: the move in frame 2 caused it, and the idle
          // frame 3 added none.
          EXPECT_EQ(st->step_count, steps_before + 1);  // nothing changed: no step
        }
        if (f == 4) {
          EXPECT_EQ(pw->rebuilt, 1u);  // a new filter rebuilds
          // A rebuild gives the same entity another handle, so a body handle must not be kept
          // across a change of filter.
          EXPECT_NE(ecs_physics_body_of(pw, mover), mover_body);
        }
      });
  EXPECT_EQ(log.count("ecs_physics: entity " + std::to_string(terrain) +
                      " has no query body: a terrain is a static body's (StaticBody)"),
            1u);
}

namespace {
// Counts its calls through user, so the test can tell that the ray really asked, and accepts
// entities with an odd index.
i32 accept_odd(u64 entity, void* user) {
  ++*(u32*)user;
  return (i32)(ecs_id_index(entity) & 1);
}
}  // namespace

TEST(EcsPhysics, TwoWorldRayIgnoreAndAccept) {
  u64 ball = 0, slab = 0, kinematic = 0;
  run_world(
      1, 3, true,
      [&](EcsWorld* w) {
        Ids id(w);
        // A dynamic ball of the rigid-body world (no gravity), and a slab below it without a body
        // component, which only the ECS physics world holds (a kinematic query body).
        ball = ecs_entity_new(w);
        // The ball gets its ColliderBody directly, without an EcsCollider, so scale has to be
        // filled in by hand.
        ColliderBody c = {};
        c.collider.type = ColliderType_Sphere;
        c.collider.sphere.radius = 0.5f;
        c.scale = 1;
        WorldTransform t = at(v3{0, 2, 0});
        ecs_set(w, ball, id.cb, &c);
        ecs_set(w, ball, id.wt, &t);
        RigidBody b = {};
        // run_world sets a gravity of -9.81, but the ball must stay at y = 2 for the hit expected
        // at 2.5, its centre plus the radius. The next line takes it out of the world's gravity.
        b.inverse_mass = 1;
        b.gravity_scaled = 1;
        ecs_rigidbody_body_add(w, ball, &b);
        slab = spawn(w, box(v3{2, 0.5f, 2}), v3{0, -1, 0});
        // At x = 4 it stands clear of the slab, which reaches from -2 to 2, so a ray there can
        // meet only this sphere.
        kinematic = spawn(w, sphere(0.25f), v3{4, 0, 0});
        KinematicBody k = {};
        ecs_set(w, kinematic, id.kin, &k);
      },
      nothing,
      [&](EcsWorld* w, u32 f) {
        if (f < 1) return;
        EcsPhysicsWorld* pw = ecs_physics_world(w);
        EXPECT_EQ(pw->rigid, ecs_rigidbody_world(w));
        // The ball is nearer: the rigid-body world's entity answers.
        i32 hit = 0;
        // At x = 0 the ray meets the ball's top at y = 2.5 before the slab's top at y = -0.5. The
        // two hits come from different worlds, so the answer depends on comparing distances across
        // them.
        EcsPhysicsRayHit h = ray_down(w, 0, nullptr, &hit);
        EXPECT_EQ(hit, 1);
        EXPECT_EQ(h.entity, ball);
        EXPECT_EQ(h.physics_world, ecs_rigidbody_world(w)->world);
        EXPECT_NEAR(h.hit.point.y, 2.5f, 1e-3f);
        // The ball's query body is gone (the rigid-body world answers for it).
        EXPECT_EQ(ecs_physics_body_of(pw, ball), 0u);
        // Ignoring the ball finds the slab.
        EcsPhysicsRayFilter f1 = {};
        f1.ignore = ball;
        h = ray_down(w, 0, &f1);
        EXPECT_EQ(h.entity, slab);
        EXPECT_EQ(h.physics_world, pw->world);
        // Accept: only odd entity indexes.
        u32 asked = 0;
        EcsPhysicsRayFilter f2 = {};
        f2.accept = &accept_odd;
        f2.user = &asked;
        h = ray_down(w, 0, &f2);
        // Entity indexes are not fixed by the test, so the expected answer is worked out from
        // their parity: the ball if odd, else the slab if odd, else nothing.
        u64 want = (ecs_id_index(ball) & 1) ? ball : ((ecs_id_index(slab) & 1) ? slab : 0);
        EXPECT_EQ(h.entity, want);
        EXPECT_GT(asked, 0u);
        // Layers: the kinematic layer (0x4) holds neither the ball nor the slab.
        EcsPhysicsRayFilter f3 = {};
        f3.layers = 0x4;
        EXPECT_EQ(ray_down(w, 0, &f3).entity, 0u);
        EXPECT_EQ(ray_down(w, 4, &f3).entity, kinematic);
        f3.layers = 0x1;
        EXPECT_EQ(ray_down(w, 0, &f3).entity, 0u);
        // The ball and the slab both answer in layer 0x2, though they live in different worlds.
        // Ignoring the ball while keeping this filter must therefore let the slab through.
        f3.layers = 0x2;
        EXPECT_EQ(ray_down(w, 0, &f3).entity, ball);
        f3.ignore = ball;
        EXPECT_EQ(ray_down(w, 0, &f3).entity, slab);
      });
}

TEST(EcsPhysics, ScaledMeshIsFreedTwoStepsAfterItsBody) {
  LogCapture log;
  u64 e = 0;
  // A flat square from -1 to 1 in x and z, made of two triangles. At scale 2 its bounds reach x =
  // 2, which shows that the copy was scaled.
  const v3 verts[4] = {{-1, 0, -1}, {1, 0, -1}, {1, 0, 1}, {-1, 0, 1}};
  const u32 tris[6] = {0, 2, 1, 0, 3, 2};
  // Holds the source mesh outside the world's own heap, so the heap figures below measure the
  // scaled copy and not the original. It is destroyed only after run_world, since the collider
  // points into it.
  Arena* arena = arena_create(MB(4), 0);
  Allocator a;
  arena_allocator(&a, arena);
  PhysicsMeshBlob* mesh = nullptr;
  u64 used_with_mesh = 0;
  u32 removed_at = 0;
  std::vector<u64> used;
  run_world(
      1, 8, false,
      [&](EcsWorld* w) {
        mesh = physics_mesh_cook(verts, 4, tris, 2, 0, &a);
        ASSERT_TRUE(mesh);
        EcsCollider c = {};
        c.collider.type = ColliderType_TriMesh;
        c.collider.trimesh = mesh;
        e = spawn(w, c, v3{0, 0, 0}, true, v3{2, 2, 2});
      },
      [&](EcsWorld* w, u32 f) {
        if (f == 2) {
          Ids id(w);
          ecs_remove(w, e, id.collider);  // the remove system takes ColliderBody away
          removed_at = f;
        }
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        EcsPhysicsWorld* pw = ecs_physics_world(w);
        // The heap may not exist yet, which counts as 0 bytes. With a single lane, lane 0's heap
        // is the one to watch.
        u64 u = pw->lanes[0].mesh_heap ? tlsf_size_used(pw->lanes[0].mesh_heap) : 0;
        used.push_back(u);
        if (f == 1) {
          PhysicsHandle b = ecs_physics_body_of(pw, e);
          ASSERT_NE(b, 0u);
          // The body holds a copy at scale 2, owned by the world.
          void* owned = pw->owned_meshes[physics_handle_index(b)];
          ASSERT_TRUE(owned);
          EXPECT_EQ(((const PhysicsMeshBlob*)owned)->bounds.max.x, 2.0f);
          used_with_mesh = u;
        }
        if (f == 2) {
          // All three are gone in the frame of the removal itself; only the mesh memory stays
          // longer.
          EXPECT_FALSE(ecs_has(w, e, id.cb));
          EXPECT_FALSE(ecs_has(w, e, id.built));
          EXPECT_EQ(ecs_physics_body_of(pw, e), 0u);
        }
      });
  ASSERT_GT(used_with_mesh, 0u);
  // Removed in frame 2: still held after the step of frame 3, freed by the step of frame 4.
  EXPECT_EQ(used[2], used_with_mesh);
  // One value is pushed per frame, so the position in used is the frame number. Equal values in
  // frames 4 and 7 show that the mesh is freed once and nothing else follows.
  EXPECT_EQ(used[3], used_with_mesh);
  EXPECT_LT(used[4], used_with_mesh);
  EXPECT_EQ(used[7], used[4]);
  (void)removed_at;
  arena_destroy(arena);
}

// Two lanes; only the entity in the second lane's half of the table moves, so only that lane has
// work. The step must run in that frame whatever lane 0 does meanwhile.
TEST(EcsPhysics, OneLanesWorkIsNeverDropped) {
  std::vector<u64> ents;
  u32 checked = 0;
  run_world(
      2, 40, false,
      [&](EcsWorld* w) {
        // Eight entities of one kind fill rows 0 to 7. With two lanes, the last one falls in the
        // second half.
        for (u32 i = 0; i < 8; ++i) ents.push_back(spawn(w, sphere(0.25f), v3{(f32)i, 0, 0}));
      },
      [&](EcsWorld* w, u32 f) {
        if (f < 2) return;
        Ids id(w);
        // z grows by 0.01 each frame, 0.02 in frame 2 and 0.03 in frame 3, so every frame from 2
        // on brings a real change to pick up.
        WorldTransform t = at(v3{7, 0, (f32)f * 0.01f});
        ecs_set(w, ents[7], id.wt, &t);
      },
      [&](EcsWorld* w, u32 f) {
        if (f < 2) return;
        EcsPhysicsWorld* pw = ecs_physics_world(w);
        v3 p;
        quat q;
        ASSERT_TRUE(physics_body_get_pose(pw->world, ecs_physics_body_of(pw, ents[7]), &p, &q));
        // The pose is read from the physics world, so a dropped step would show the previous
        // frame's z. Exact comparison works because both sides compute the same expression.
        EXPECT_EQ(p.z, (f32)f * 0.01f) << "frame " << f;
        ++checked;
      });
  // 40 frames less the first two. A failed ASSERT in the frame check returns before the count goes
  // up, so this also shows that every check ran to its end.
  EXPECT_EQ(checked, 38u);
}

// Calls the converter and the hash directly, without an ECS world: a zeroed EcsPhysicsWorld is
// enough, because only its lane allocator is used.
TEST(EcsPhysics, ConverterAndFingerprints) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
  // Remembered so that the thread gets its earlier context back at the end, before this one's
  // arenas are destroyed.
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  LogCapture log;
  // Raw aligned memory, zeroed by hand and returned with free; no init or destroy call runs on it.
  EcsPhysicsWorld* pw = (EcsPhysicsWorld*)aligned_alloc(64, sizeof(EcsPhysicsWorld));
  memset(pw, 0, sizeof(*pw));
  Arena* arena = arena_create(MB(8), 0);
  Allocator a;
  arena_allocator(&a, arena);
  // Leaves position and filter zero and sets the identity rotation, so the cases differ only in
  // collider and scale.
  auto body = [](const Collider& c, f32 scale) {
    ColliderBody b = {};
    b.collider = c;
    b.scale = scale;
    b.rot = quat{0, 0, 0, 1};
    return b;
  };
  // Sphere at scale 2: radius and centre doubled; no mass, flags by kind.
  Collider sph = {};
  sph.type = ColliderType_Sphere;
  sph.sphere = {v3{1, 0, 0}, 0.5f};
  ColliderBody b = body(sph, 2);
  // The two numbers after the body are the static flag and the sensor flag. The shape array comes
  // from the allocator passed last, while an owned mesh comes from the lane's heap.
  EcsPhysicsShapesResult r = ecs_physics_collider_shapes(pw, 0, &b, 0, 0, &a);
  ASSERT_FALSE(r.message);
  EXPECT_EQ(r.shapes[0].collider.sphere.radius, 1.0f);
  EXPECT_EQ(r.shapes[0].collider.sphere.center.x, 2.0f);
  EXPECT_EQ(r.shapes[0].density, 0.0f);
  EXPECT_EQ(r.shapes[0].sensor_events, 1u);  // not static
  // A static body that is no sensor reports no sensor events; making it a sensor turns them on
  // again.
  r = ecs_physics_collider_shapes(pw, 0, &b, 1, 0, &a);
  EXPECT_EQ(r.shapes[0].sensor_events, 0u);
  r = ecs_physics_collider_shapes(pw, 0, &b, 1, 1, &a);
  EXPECT_EQ(r.shapes[0].sensor, 1u);
  EXPECT_EQ(r.shapes[0].sensor_events, 1u);
  // A triangle is cooked into a one-triangle mesh the result owns.
  Collider tri = {};
  tri.type = ColliderType_Triangle;
  tri.triangle = {v3{0, 0, 0}, v3{1, 0, 0}, v3{0, 0, 1}};
  b = body(tri, 3);
  r = ecs_physics_collider_shapes(pw, 0, &b, 1, 0, &a);
  ASSERT_FALSE(r.message);
  ASSERT_TRUE(r.owned_mesh);
  EXPECT_EQ(r.shapes[0].mesh, r.owned_mesh);
  // The corner at x = 1 times scale 3 gives 3, so the scale is already in the cooked mesh.
  EXPECT_EQ(((const PhysicsMeshBlob*)r.owned_mesh)->bounds.max.x, 3.0f);
  // The caller owns this mesh and must return it to the lane allocator it came from, not to the
  // arena allocator.
  allocator_free(ecs_physics_lane_allocator(pw, 0), r.owned_mesh);
  // A trimesh at scale 1.5: a scaled copy (the rigid-body converter refuses it).
  const v3 verts[3] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
  const u32 idx[3] = {0, 1, 2};
  PhysicsMeshBlob* mesh = physics_mesh_cook(verts, 3, idx, 1, 1, &a);
  Collider tm = {};
  tm.type = ColliderType_TriMesh;
  tm.trimesh = mesh;
  b = body(tm, 1.5f);
  r = ecs_physics_collider_shapes(pw, 0, &b, 1, 0, &a);
  ASSERT_TRUE(r.owned_mesh);
  EXPECT_NE(r.owned_mesh, (void*)mesh);
  EXPECT_EQ(((const PhysicsMeshBlob*)r.owned_mesh)->bounds.max.x, 1.5f);
  allocator_free(ecs_physics_lane_allocator(pw, 0), r.owned_mesh);
  // At scale 1 no copy is made and the shape points at the caller's mesh, which must then outlive
  // the shape.
  b = body(tm, 1.0f);
  r = ecs_physics_collider_shapes(pw, 0, &b, 1, 0, &a);
  EXPECT_FALSE(r.owned_mesh);
  EXPECT_EQ(r.shapes[0].mesh, mesh);
  // Refusals.
  PhysCompoundChild kids[2] = {};
  kids[0].collider = sph;
  kids[0].rotation = quat{0, 0, 0, 1};
  // Copies the valid sphere child and changes only its type, so one bad child among good ones is
  // what makes the whole compound fail.
  kids[1] = kids[0];
  kids[1].collider.type = ColliderType_Terrain;
  PhysCompound comp = {};
  comp.child_count = 2;
  comp.children = kids;
  Collider cc = {};
  cc.type = ColliderType_Compound;
  cc.compound.compound = &comp;
  cc.compound.scale = 1;
  Collider empty = cc;
  empty.compound.compound = nullptr;
  Collider terrain = {};
  terrain.type = ColliderType_Terrain;
  Collider no_hull = {};
  no_hull.type = ColliderType_Hull;
  Collider degenerate = tri;
  // The points become (0,0,0), (1,0,0) and (2,0,0), all on one line, so the triangle has no area.
  degenerate.triangle.point_c = v3{2, 0, 0};
  Collider null_mesh = tm;
  null_mesh.trimesh = nullptr;
  struct Case {
    Collider c;
    u32 is_static;
    const char* text;
  } cases[] = {
      {cc, 1, "a compound child is not a sphere, capsule, box or hull"},
      {empty, 1, "an empty compound"},
      {terrain, 0, "a terrain is a static body's (StaticBody)"},
      {no_hull, 1, "a hull with no cooked shape or an unknown collider type"},
      {degenerate, 1, "a degenerate triangle"},
      {null_mesh, 1, "a trimesh with no physics mesh (collider_mesh)"},
  };
  // A refusal returns its reason together with a count of 0 and no shapes, so no part of a shape
  // list is handed out.
  for (auto& c : cases) {
    b = body(c.c, 1);
    r = ecs_physics_collider_shapes(pw, 0, &b, c.is_static, 0, &a);
    EXPECT_STREQ(r.message, c.text);
    EXPECT_EQ(r.count, 0u);
    EXPECT_FALSE(r.shapes);
  }
  // Fingerprints: pose never, filter mask and flags always; the terrain's padding never.
  b = body(sph, 1);
  u32 base = ecs_physics_collider_hash(&b, 0, 0, 0);
  ColliderBody moved = b;
  moved.pos = v3{9, 9, 9};
  moved.rot = quat{1, 0, 0, 0};
  EXPECT_EQ(ecs_physics_collider_hash(&moved, 0, 0, 0), base);
  // Position and rotation still differ from b but were just shown not to count, so the changed
  // hash comes from the mask alone.
  moved.filter.mask = 3;
  EXPECT_NE(ecs_physics_collider_hash(&moved, 0, 0, 0), base);
  // Each of the three flags is set alone, so none of them can be lost or hidden by another.
  EXPECT_NE(ecs_physics_collider_hash(&b, 1, 0, 0), base);
  EXPECT_NE(ecs_physics_collider_hash(&b, 0, 1, 0), base);
  EXPECT_NE(ecs_physics_collider_hash(&b, 0, 0, 1), base);
  ColliderBody t1, t2;
  memset(&t1, 0, sizeof(t1));
  // Fills every byte with a pattern, so a hash that read unset bytes would differ from the one for
  // the zeroed t1.
  memset(&t2, 0xCD, sizeof(t2));
  t1.collider.type = ColliderType_Terrain;
  t1.collider.terrain.rows = 4;
  t1.collider.terrain.scale = v3{1, 2, 3};
  // Copies the type, the 8 bytes ahead of the terrain data, and the terrain up to the end of its
  // 12-byte scale. What follows in t2 keeps the pattern, so these sizes must follow the layout of
  // Collider.
  memcpy(&t2.collider, &t1.collider, 8 + offsetof(TerrainCollider, scale) + 12);
  t2.scale = t1.scale;
  t2.filter = t1.filter;
  EXPECT_EQ(ecs_physics_collider_hash(&t1, 1, 0, 0), ecs_physics_collider_hash(&t2, 1, 0, 0));
  // The lane heap is created on first use, so it is tested for null. It has to go before the
  // structure that holds its pointer.
  if (pw->lanes[0].mesh_heap) tlsf_destroy(pw->lanes[0].mesh_heap);
  free(pw);
  arena_destroy(arena);
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

// Whichever of the two worlds is made second links them and defines the rigid-body world's held-back
// system with the EcsPhysicsWorld term.
TEST(EcsPhysics, WorldsLinkInEitherOrder) {
  // Order 0 makes the rigid-body world first, order 1 the ECS physics world. Each round has its
  // own context and world, so no link carries over.
  for (u32 order = 0; order < 2; ++order) {
    LaneGroup group{};
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    ThreadContext* before = tctx_get();
    tctx_set_current(&ctx);
    EcsWorld* w = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    if (order == 0) {
      ecs_rigidbody_init(w, &d);
      ecs_physics_init(w);
    } else {
      ecs_physics_init(w);
      ecs_rigidbody_init(w, &d);
    }
    EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
    EXPECT_EQ(ecs_physics_world(w)->rigid, rb) << order;
    // A negative index would mean that the system was never defined, and the lookup below needs a
    // valid one.
    ASSERT_GE(rb->system_index, 0);
    EcsSystem* s = ecs_system_at(w, rb->system_index);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->held_back, 1);
    // Both orders must end with two resource terms, so the term for the ECS physics world is there
    // even when that world did not exist yet as the rigid-body world was made.
    EXPECT_EQ(s->resource_term_count, 2);
    ecs_physics_destroy(w);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
}
