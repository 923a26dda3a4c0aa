// The rigid-body world on a fixture world without the game: falling, sleeping and waking, poses
// against the physics API driven directly, resting scenes, kinematic and static moves, forces,
// locks, refusals, mass data against Eigen, converters and fingerprints, contact events, and
// equal results on 1, 2 and 4 lanes.
#include "rigidbody_test_util.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <Eigen/Dense>

#include <string.h>

using namespace erb_test;

namespace {

// Tests the rigid-body world from two sides: through the components that a game would read and
// write, and through the physics world and bookkeeping tables behind them. Scene tests create
// entities in setup, change components in before and check in after, so a write made in before of
// frame f is seen by step f and judged in after of the same frame. Counters and frame numbers live
// in the test's locals and are checked once the scene has ended, which also shows that the checks
// inside callbacks ran. The mass and converter tests call their functions directly, without a
// scene.
struct FallScene {
  u64 floor = 0, ball = 0;
  void setup(EcsWorld* w) {
    Ids id(w);
    floor = ecs_entity_new(w);
    // Half height 0.5 around y -0.5 puts the top face at y 0, so the ball of radius 0.5 rests with
    // its centre at 0.5. The floor gets no WorldTransform.
    ColliderBody fc = box_collider(v3{5, 0.5f, 5}, v3{0, -0.5f, 0});
    StaticBody sb = {};
    ecs_set(w, floor, id.cb, &fc);
    ecs_set(w, floor, id.stat, &sb);
    ball = ecs_entity_new(w);
    ColliderBody bc = sphere_collider(0.5f);
    WorldTransform t = transform_at(v3{0, 3, 0});
    ecs_set(w, ball, id.cb, &bc);
    ecs_set(w, ball, id.wt, &t);
    RigidBody b = body_settings();
    // Must follow the two ecs_set calls: the add is refused while ColliderBody or WorldTransform
    // is missing.
    ecs_rigidbody_body_add(w, ball, &b);
  }
};

}  // namespace

TEST(EcsRigidBody, SphereFallsOntoStaticBoxSleepsAndWakes) {
  FallScene s;
  // slept_at doubles as a flag: 0 means not asleep yet, which works because the ball is still in
  // the air in frame 0.
  u32 slept_at = 0, woke_checked = 0;
  run_scene(
      1, 400, [&](EcsWorld* w) {
        s.setup(w);
        EXPECT_EQ(ecs_rigidbody_body_of(ecs_rigidbody_world(w), s.ball), 0u);  // not before a step
      },
      [&](EcsWorld* w, u32 f) {
        // The request goes in ahead of the step of the very frame in which after expects the ball
        // awake.
        if (slept_at && f == slept_at + 5) ecs_rigidbody_set_awake(w, s.ball, 1);
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        PhysicsHandle h = ecs_rigidbody_body_of(rb, s.ball);
        EXPECT_NE(h, 0u);
        // Handle and entity must map to each other in both directions.
        EXPECT_EQ(ecs_rigidbody_entity_of(rb, h), s.ball);
        const RigidBodySleep* sl = (const RigidBodySleep*)ecs_get(w, s.ball, id.sleep);
        const RigidBody* b = (const RigidBody*)ecs_get(w, s.ball, id.rb);
        const WorldTransform* t = (const WorldTransform*)ecs_get(w, s.ball, id.wt);
        // Entered once, in the first frame whose step set the flag.
        if (!slept_at && rigidbody_sleep_flag(sl)) {
          slept_at = f;
          EXPECT_NEAR(t->position.y, 0.5f, 0.02f);
          // Exact comparison on purpose: a body put to sleep reports zero velocity, not a small
          // remainder.
          EXPECT_EQ(b->velocity.linear.y, 0.0f);
          EXPECT_EQ(b->velocity.angular.x, 0.0f);
          EXPECT_FALSE(physics_body_is_awake(rb->world, h));
        }
        if (slept_at && f == slept_at + 5) {
          EXPECT_EQ(rigidbody_sleep_flag(sl), 0u);  // woken by the request, flag cleared by the step
          EXPECT_TRUE(physics_body_is_awake(rb->world, h));
          woke_checked = 1;
        }
      });
  // Falling 2.5 m takes sqrt(2 * 2.5 / 9.81) = 0.71 s, about 43 frames, so a sleep at frame 30 or
  // earlier would have happened in mid-air.
  EXPECT_GT(slept_at, 30u);
  // Without this the test would pass even if the frame of the wake check never came.
  EXPECT_EQ(woke_checked, 1u);
}

// Runs the FallScene setup twice, once with hand-filled physics descriptors and once through the
// components, and compares the poses frame by frame. The descriptors must stay in step with
// FallScene, body_settings and world_desc, since a difference in the last bit fails the test.
TEST(EcsRigidBody, FallingPosesEqualThePhysicsApiBitwise) {
  // The same body driven through the physics API directly.
  std::vector<WorldTransform> direct;
  {
    LaneGroup group{};
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    // Kept so that the calling thread gets its former context back once the direct run is over.
    ThreadContext* before = tctx_get();
    tctx_set_current(&ctx);
    EcsRigidBodyWorldDesc wd = world_desc();
    PhysicsWorld* pw = physics_world_create(&wd.physics);
    PhysicsBodyShapeDesc floor_shape = {};
    floor_shape.collider.type = ColliderType_Box;
    floor_shape.collider.box.half_size = v3{5, 0.5f, 5};
    floor_shape.rotation = quat{0, 0, 0, 1};
    floor_shape.friction = 0.6f;
    PhysicsBodyDesc fd = {};
    fd.type = PHYSICS_BODY_STATIC;
    fd.position = v3{0, -0.5f, 0};
    fd.rotation = quat{0, 0, 0, 1};
    fd.shapes = &floor_shape;
    fd.shape_count = 1;
    fd.user_data = 1;
    physics_body_prepare(pw, &fd, 0, 0);
    PhysicsBodyShapeDesc ball_shape = {};
    ball_shape.collider.type = ColliderType_Sphere;
    ball_shape.collider.sphere.radius = 0.5f;
    ball_shape.rotation = quat{0, 0, 0, 1};
    ball_shape.friction = 0.6f;
    ball_shape.density = 1.0f / 0.5235988f;  // mass 1 over the sphere's volume
    // This is the density in effect. The volume is 4.1887903 * 0.5^3 = 0.5236, so the density is
    // about 1.91 and the mass 1, matching the inverse mass of 1 in body_settings.
    ball_shape.density = 1.0f / (4.1887903f * 0.125f);
    ball_shape.sensor_events = 1;
    PhysicsBodyDesc bd = {};
    bd.type = PHYSICS_BODY_DYNAMIC;
    bd.position = v3{0, 3, 0};
    bd.rotation = quat{0, 0, 0, 1};
    bd.linear_damping = 0.12f;
    bd.angular_damping = 0.35f;
    bd.shapes = &ball_shape;
    bd.shape_count = 1;
    PhysicsHandle ball = 0;
    physics_body_prepare(pw, &bd, 1, 1);
    for (u32 f = 0; f < 120; ++f) {
      physics_step_dt(pw, 1.0f / 60.0f);
      // The prepare call gives no handle here, so the ball is looked up after the first step as
      // the one dynamic body in the slots; 0 means not found yet.
      if (!ball) {
        u32 n = 0;
        for (u32 s = 0; s < physics_world_body_slot_count(pw); ++s) {
          PhysicsBodyInfo info;
          if (physics_world_body_at(pw, s, &info) && info.type == PHYSICS_BODY_DYNAMIC) ball = info.handle;
        }
        (void)n;
      }
      // Only position and rotation are filled; scale stays 0, whereas the component holds 1.
      WorldTransform t = {};
      physics_body_get_pose(pw, ball, &t.position, &t.rotation);
      direct.push_back(t);
    }
    // The world is destroyed while its context is still current, and the context is replaced
    // before its arenas are freed.
    physics_world_destroy(pw);
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  FallScene s;
  std::vector<WorldTransform> bound;
  run_scene(1, 120, [&](EcsWorld* w) { s.setup(w); }, nothing, [&](EcsWorld* w, u32) {
    Ids id(w);
    // Copied by value, because later steps overwrite the component.
    bound.push_back(*(const WorldTransform*)ecs_get(w, s.ball, id.wt));
  });
  ASSERT_EQ(bound.size(), direct.size());
  for (size_t i = 0; i < bound.size(); ++i) {
    // 12 bytes are the three floats of the position and 16 below the four of the rotation.
    // Comparing the whole struct would fail on scale, and memcmp is stricter than ==, since it
    // tells -0 from +0.
    ASSERT_EQ(memcmp(&bound[i].position, &direct[i].position, 12), 0) << "frame " << i << " y " << bound[i].position.y
                                                                      << " vs " << direct[i].position.y;
    ASSERT_EQ(memcmp(&bound[i].rotation, &direct[i].rotation, 16), 0) << "frame " << i;
  }
  // Guards against two runs that agree merely because nothing moved; the resting height is 0.5.
  EXPECT_LT(bound.back().position.y, 0.6f);  // it landed
}

// Lets a ball and 16 boxes settle for 360 frames, then demands that 60 more frames on two lanes
// cost no per-body work.
TEST(EcsRigidBody, RestingSceneQueuesNothing) {
  std::vector<u64> boxes;
  u32 quiet_frames = 0;
  run_scene(
      2, 420,
      [&](EcsWorld* w) {
        FallScene s;
        s.setup(w);
        Ids id(w);
        for (u32 i = 0; i < 16; ++i) {
          u64 e = ecs_entity_new(w);
          ColliderBody c = box_collider(v3{0.1f, 0.1f, 0.1f});
          // Two rows of eight: x runs from -2.0 to 0.1 in steps of 0.3, z is -1.0 or -0.5. With a
          // half size of 0.1 neighbours in a row have a gap of 0.1, and y 0.1 starts each box on
          // the floor instead of dropping it.
          WorldTransform t = transform_at(v3{-2.0f + 0.3f * (f32)(i % 8), 0.1f, -1.0f + 0.5f * (f32)(i / 8)});
          ecs_set(w, e, id.cb, &c);
          ecs_set(w, e, id.wt, &t);
          RigidBody b = body_settings(2.0f);
          ecs_rigidbody_body_add(w, e, &b);
          boxes.push_back(e);
        }
      },
      nothing,
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        const PhysicsStepStats* st = physics_world_get_stats(rb->world);
        // Six seconds at 60 steps per second for the scene to come to rest.
        if (f < 360) return;
        // Everything sleeps: no rows visited, no command queued or applied.
        EXPECT_EQ(st->words[PHYS_STAT_AWAKE_BODIES], 0u) << "frame " << f;
        u32 visited = 0, sets = 0;
        // Each lane keeps its own counters, so work done on either lane shows up only in the sum.
        for (u32 l = 0; l < rb->lane_slots; ++l) {
          visited += rb->lanes[l].rows_visited;
          sets += rb->lanes[l].transform_sets + rb->lanes[l].velocity_sets + rb->lanes[l].build_count;
        }
        EXPECT_EQ(visited, 0u);
        EXPECT_EQ(sets, 0u);
        EXPECT_EQ(st->words[PHYS_STAT_COMMANDS_APPLIED], 0u);
        ++quiet_frames;
      });
  // 420 frames less the 360 skipped.
  EXPECT_EQ(quiet_frames, 60u);
}

// Moves three bodies in frame 2 and one again in frame 4. The two kinematic boxes differ only in
// place and in having a PhysicsVelocity, which decides between a swept move and a jump.
TEST(EcsRigidBody, KinematicMovesAndStaticTeleports) {
  u64 kin_plain = 0, kin_vel = 0, wall = 0;
  run_scene(
      1, 6,
      [&](EcsWorld* w) {
        Ids id(w);
        KinematicBody k = {};
        kin_plain = ecs_entity_new(w);
        ColliderBody c = box_collider(v3{0.5f, 0.5f, 0.5f});
        WorldTransform t = transform_at(v3{0, 5, 0});
        ecs_set(w, kin_plain, id.cb, &c);
        ecs_set(w, kin_plain, id.wt, &t);
        ecs_set(w, kin_plain, id.kin, &k);
        kin_vel = ecs_entity_new(w);
        WorldTransform t2 = transform_at(v3{10, 5, 0});
        PhysicsVelocity v = {};
        ecs_set(w, kin_vel, id.cb, &c);
        ecs_set(w, kin_vel, id.wt, &t2);
        ecs_set(w, kin_vel, id.kin, &k);
        ecs_set(w, kin_vel, id.vel, &v);
        wall = ecs_entity_new(w);
        ColliderBody wc = box_collider(v3{1, 1, 1}, v3{20, 0, 0});
        StaticBody sb = {};
        // Collider pose and transform agree at first, so the later checks can tell which of the
        // two the body follows.
        WorldTransform wt = transform_at(v3{20, 0, 0});
        ecs_set(w, wall, id.cb, &wc);
        ecs_set(w, wall, id.stat, &sb);
        ecs_set(w, wall, id.wt, &wt);
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        if (f == 2) {
          WorldTransform t = transform_at(v3{1, 5, 0});
          ecs_set(w, kin_plain, id.wt, &t);
          WorldTransform t2 = transform_at(v3{12, 5, 0});
          ecs_set(w, kin_vel, id.wt, &t2);
          // Moving a static body's transform does nothing; its collider pose moves it.
          WorldTransform wt = transform_at(v3{50, 0, 0});
          ecs_set(w, wall, id.wt, &wt);
        }
        if (f == 4) {
          // Copies the current collider so that the write changes nothing but the position.
          ColliderBody wc = *(const ColliderBody*)ecs_get(w, wall, id.cb);
          wc.pos = v3{30, 0, 0};
          ecs_set(w, wall, id.cb, &wc);
        }
      },
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        v3 p;
        quat q;
        if (f == 2) {
          // Without PhysicsVelocity: moved by velocity over the step, reaching the pose.
          ASSERT_TRUE(physics_body_get_pose(rb->world, ecs_rigidbody_body_of(rb, kin_plain), &p, &q));
          EXPECT_NEAR(p.x, 1.0f, 1e-4f);
          v3 lin, ang;
          physics_body_get_velocity(rb->world, ecs_rigidbody_body_of(rb, kin_plain), &lin, &ang);
          // One metre in one step of 1/60 s is 60 m/s; the tolerance allows for rounding.
          EXPECT_NEAR(lin.x, 60.0f, 1e-2f);
          // With PhysicsVelocity: a jump, no velocity.
          ASSERT_TRUE(physics_body_get_pose(rb->world, ecs_rigidbody_body_of(rb, kin_vel), &p, &q));
          // Exact, because the position is set and not integrated.
          EXPECT_EQ(p.x, 12.0f);
          physics_body_get_velocity(rb->world, ecs_rigidbody_body_of(rb, kin_vel), &lin, &ang);
          EXPECT_EQ(lin.x, 0.0f);
          ASSERT_TRUE(physics_body_get_pose(rb->world, ecs_rigidbody_body_of(rb, wall), &p, &q));
          // The transform written in this frame says 50, yet the body stays where its collider
          // puts it.
          EXPECT_EQ(p.x, 20.0f);
        }
        if (f == 3) {
          // The plain kinematic body stops in the first step without a move.
          ASSERT_TRUE(physics_body_get_pose(rb->world, ecs_rigidbody_body_of(rb, kin_plain), &p, &q));
          // Had the 60 m/s been kept for one more step, x would now be 2.
          EXPECT_NEAR(p.x, 1.0f, 1e-4f);
        }
        if (f == 4) {
          ASSERT_TRUE(physics_body_get_pose(rb->world, ecs_rigidbody_body_of(rb, wall), &p, &q));
          // The new collider pose takes effect in the step that follows the write.
          EXPECT_EQ(p.x, 30.0f);
        }
      });
}

// Puts inputs that the world must refuse or undo into one short scene, then counts the log
// messages after it ends. The entity ids are needed outside the scene because one expected text
// contains the id.
TEST(EcsRigidBody, ForcesLocksRefusalsAndPutBacks) {
  LogCapture log;
  u64 ball = 0, lonely = 0, meshy = 0;
  run_scene(
      1, 4,
      [&](EcsWorld* w) {
        Ids id(w);
        EcsRigidBodyWorldDesc d = world_desc();
        (void)d;
        ball = ecs_entity_new(w);
        ColliderBody c = sphere_collider(0.5f);
        WorldTransform t = transform_at(v3{0, 10, 0});
        ecs_set(w, ball, id.cb, &c);
        ecs_set(w, ball, id.wt, &t);
        RigidBody b = body_settings();
        b.gravity_scaled = 1;  // no gravity
        ecs_rigidbody_body_add(w, ball, &b);
        // Sets all eight bits, leaving no axis free.
        RigidBodyAxesLock lock = {0xFF};
        ecs_set(w, ball, id.lock, &lock);
        // Missing components: refused with an ERROR, nothing changes.
        lonely = ecs_entity_new(w);
        // The two adds show the order of the checks: with neither component the message names
        // ColliderBody, and once that is set it names WorldTransform.
        ecs_rigidbody_body_add(w, lonely, &b);
        EXPECT_FALSE(ecs_has(w, lonely, id.rb));
        ecs_set(w, lonely, id.cb, &c);
        ecs_rigidbody_body_add(w, lonely, &b);
        EXPECT_FALSE(ecs_has(w, lonely, id.rb));
        // A trimesh without a mesh: no body, logged once.
        meshy = ecs_entity_new(w);
        ColliderBody mc = sphere_collider(1);
        // Only the type is switched; the sphere builder still supplies the valid rotation and
        // scale.
        mc.collider.type = ColliderType_TriMesh;
        mc.collider.trimesh = nullptr;
        StaticBody sb = {};
        ecs_set(w, meshy, id.cb, &mc);
        ecs_set(w, meshy, id.stat, &sb);
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        if (f == 1) {
          // Written in one frame only, so the zero read back afterwards comes from the step.
          RigidBodyForce force = {v3{60, 0, 0}, v3{0, 0, 5}};
          ecs_set(w, ball, id.force, &force);
          // A game write of the asleep word is put back.
          RigidBodySleep s = {};
          rigidbody_sleep_set(&s, 1);
          ecs_set(w, ball, id.sleep, &s);
        }
        if (f == 2) {
          RigidBodySleep s = {};
          rigidbody_sleep_set(&s, 1);
          ecs_set(w, ball, id.sleep, &s);
        }
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        const RigidBodyForce* force = (const RigidBodyForce*)ecs_get(w, ball, id.force);
        const RigidBody* b = (const RigidBody*)ecs_get(w, ball, id.rb);
        // The ball has no RigidBodyForce before frame 1, so the pointer must not be read in frame
        // 0.
        if (f >= 1) {
          EXPECT_EQ(force->force.x, 0.0f);  // consumed by the step
          EXPECT_EQ(rigidbody_sleep_flag((const RigidBodySleep*)ecs_get(w, ball, id.sleep)), 0u);
        }
        // Every axis is locked: the force and torque move nothing.
        EXPECT_EQ(b->velocity.linear.x, 0.0f);
        EXPECT_EQ(b->velocity.angular.z, 0.0f);
      });
  EXPECT_EQ(log.count("ecs_rigidbody_body_add: entity needs ColliderBody"), 1u);
  EXPECT_EQ(log.count("ecs_rigidbody_body_add: entity needs WorldTransform"), 1u);
  EXPECT_EQ(log.count("ecs_rigidbody v2: entity " + std::to_string(meshy) +
                      " has no physics body: a trimesh needs a v2 mesh (collider_mesh or RigidBodyMesh): the v2 backend "
                      "never re-cooks"),
            1u);
  // The flag is written in frames 1 and 2, but the message is expected once, counting 1 write.
  EXPECT_EQ(log.count("ecs_rigidbody v2: 1 RigidBodySleep writes were put back: the flag is physics' output, sleep a "
                      "body with physics_body_set_awake"),
            1u);
}

// Rebuilds the expected inertia in double precision. The component stores inverse moments along
// its own axes plus a rotation, so the tensor is R * diag(1 / inv) * R^T, and the function has to
// yield its six distinct entries.
TEST(EcsRigidBody, MassDataEqualsEigen) {
  LogCapture log;
  struct Case {
    v3 inv;
    quat rot;
  } cases[] = {
      {{1, 0.5f, 0.25f}, {0, 0, 0, 0}},
      {{2, 3, 4}, {0.2f, -0.4f, 0.1f, 0.9f}},
      {{0.1f, 0.7f, 5}, {1, 2, 3, 4}},
  };
  for (auto& c : cases) {
    RigidBody b = body_settings(0.25f);
    RigidBodyMassProperties mp = {v3{0.1f, 0.2f, 0.3f}, c.inv, c.rot};
    PhysicsMassData md;
    // 7 is the entity id, which serves only to name the entity in a message; the refusals below
    // use 9.
    ASSERT_EQ(ecs_v2_mass_from_component(7, &b, &mp, &md), 1u);
    // A zero quaternion cannot be normalized, so it stands for no rotation. Eigen's constructor
    // takes w first, unlike quat.
    Eigen::Quaterniond q = (c.rot.x == 0 && c.rot.y == 0 && c.rot.z == 0 && c.rot.w == 0)
                               ? Eigen::Quaterniond::Identity()
                               : Eigen::Quaterniond(c.rot.w, c.rot.x, c.rot.y, c.rot.z).normalized();
    Eigen::Matrix3d R = q.toRotationMatrix();
    Eigen::Matrix3d I = R * Eigen::Vector3d(1.0 / c.inv.x, 1.0 / c.inv.y, 1.0 / c.inv.z).asDiagonal() * R.transpose();
    // Scales with the tensor, as the result is in single precision: for the first case diag(1, 2,
    // 4) has norm 4.58, giving about 4.6e-5.
    f64 tol = 1e-5 * I.norm();
    EXPECT_NEAR(md.xx, I(0, 0), tol);
    EXPECT_NEAR(md.yy, I(1, 1), tol);
    EXPECT_NEAR(md.zz, I(2, 2), tol);
    EXPECT_NEAR(md.xy, I(0, 1), tol);
    EXPECT_NEAR(md.xz, I(0, 2), tol);
    EXPECT_NEAR(md.yz, I(1, 2), tol);
    // The inverse of the inverse mass 0.25.
    EXPECT_EQ(md.mass, 4.0f);
    EXPECT_EQ(md.center.z, 0.3f);
  }
  RigidBody b = body_settings();
  // The zero in y has no finite inverse, so there is no moment to compute.
  RigidBodyMassProperties bad = {v3{0, 0, 0}, v3{1, 0, 1}, quat{0, 0, 0, 1}};
  PhysicsMassData md;
  EXPECT_EQ(ecs_v2_mass_from_component(9, &b, &bad, &md), 0u);
  // 3e38 still fits an f32, whose limit is about 3.4e38, but the sum or product of two such values
  // overflows. It must be refused even though each component is finite.
  bad.inverse_inertia = v3{3e38f, 3e38f, 1};
  EXPECT_EQ(ecs_v2_mass_from_component(9, &b, &bad, &md), 0u);
  EXPECT_EQ(log.count("ecs_rigidbody v2: entity 9's RigidBodyMassProperties needs a positive finite inverse inertia; its "
                      "shapes' mass is used"),
            2u);
  // No component gives 0 and this one gives a value with the low bit set, so adding or removing
  // the component changes the signature.
  EXPECT_EQ(ecs_v2_mass_signature(nullptr), 0u);
  EXPECT_EQ(ecs_v2_mass_signature(&bad) & 1u, 1u);
}

// Calls the collider converter and the fingerprint function on hand-made colliders. Neither needs
// an ECS world, just a thread context and an arena for the shape arrays.
TEST(EcsRigidBody, ConverterAndFingerprints) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  Arena* arena = arena_create(MB(8), 0);
  Allocator a;
  arena_allocator(&a, arena);
  PhysicsShapeDesc* shapes = nullptr;
  u32 count = 0;
  // A sphere of radius 0.5 at scale 2; scale 0 and negative behave as 1.
  ColliderBody s = sphere_collider(0.5f);
  s.collider.sphere.center = v3{1, 0, 0};
  s.scale = 2;
  // Scale 2 turns radius 0.5 into 1 and centre x 1 into 2. The unit sphere's volume is 4.1887903,
  // so a mass of 3 gives a density of about 0.716: the volume is taken after scaling.
  ASSERT_TRUE(ecs_rigidbody_collider_shapes(&s, nullptr, 0, 3.0f, 0.4f, 0.1f, &a, &shapes, &count).ok);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(shapes[0].collider.sphere.radius, 1.0f);
  EXPECT_EQ(shapes[0].collider.sphere.center.x, 2.0f);
  EXPECT_FLOAT_EQ(shapes[0].density, 3.0f / 4.1887903f);
  EXPECT_EQ(shapes[0].friction, 0.4f);
  for (f32 sc : {0.0f, -3.0f}) {
    s.scale = sc;
    ASSERT_TRUE(ecs_rigidbody_collider_shapes(&s, nullptr, 0, 1, 0, 0, &a, &shapes, &count).ok);
    EXPECT_EQ(shapes[0].collider.sphere.radius, 0.5f);
  }
  // Refusals, each with its text.
  struct Refusal {
    ColliderBody body;
    const PhysicsMeshBlob* mesh;
    u32 is_static;
    const char* text;
  };
  // The checks below use no more than the address of this zeroed blob.
  PhysicsMeshBlob fake_mesh = {};
  ColliderBody tri = sphere_collider(1);
  tri.collider.type = ColliderType_Triangle;
  ColliderBody trimesh = sphere_collider(1);
  trimesh.collider.type = ColliderType_TriMesh;
  // Cleared after the type switch, so this case has no mesh from either source.
  trimesh.collider.trimesh = nullptr;
  ColliderBody scaled_mesh = trimesh;
  scaled_mesh.scale = 1.5f;
  ColliderBody terrain = sphere_collider(1);
  terrain.collider.type = ColliderType_Terrain;
  // Each row breaks one rule: the scaled mesh does come with a mesh, and the terrain is wrong only
  // because is_static is 0.
  Refusal refusals[] = {
      {trimesh, nullptr, 1, "a trimesh needs a v2 mesh (collider_mesh or RigidBodyMesh): the v2 backend never re-cooks"},
      {scaled_mesh, &fake_mesh, 1, "a v2 mesh has no scale"},
      {terrain, nullptr, 0, "a terrain collider is static only"},
      {tri, nullptr, 0, "the collider is not a sphere, capsule, box, hull, compound, trimesh or static terrain"},
  };
  for (auto& r : refusals) {
    ErbShapesResult res = ecs_rigidbody_collider_shapes(&r.body, r.mesh, r.is_static, 1, 0, 0, &a, &shapes, &count);
    EXPECT_EQ(res.ok, 0u);
    EXPECT_STREQ(res.message, r.text);
    // count still holds 1 from the conversion above when the loop starts, so this also proves that
    // a refusal resets it.
    EXPECT_EQ(count, 0u);
  }
  // A static entity's mesh is one mesh shape whatever its collider says.
  ColliderBody boxy = box_collider(v3{1, 1, 1});
  ASSERT_TRUE(ecs_rigidbody_collider_shapes(&boxy, &fake_mesh, 1, 0, 0.6f, 0, &a, &shapes, &count).ok);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(shapes[0].mesh, &fake_mesh);
  // A compound of two unit spheres with mass 10, and one whose second child is a terrain.
  PhysCompoundChild kids[2] = {};
  kids[0].collider.type = ColliderType_Sphere;
  kids[0].collider.sphere.radius = 1;
  kids[0].rotation = quat{0, 0, 0, 1};
  kids[1] = kids[0];
  kids[1].position = v3{3, 0, 0};
  PhysCompound comp = {};
  comp.child_count = 2;
  comp.children = kids;
  ColliderBody cb = sphere_collider(1);
  cb.collider.type = ColliderType_Compound;
  cb.collider.compound = {&comp, 1.0f};
  ASSERT_TRUE(ecs_rigidbody_collider_shapes(&cb, nullptr, 0, 10, 0, 0, &a, &shapes, &count).ok);
  EXPECT_EQ(count, 2u);
  // The mass is spread over the total volume: 10 / 8.378 = 1.19, the same density for both
  // children as they are equally big.
  EXPECT_FLOAT_EQ(shapes[1].density, 10.0f / (2 * 4.1887903f));
  EXPECT_EQ(shapes[1].position.x, 3.0f);
  // comp points at kids, so the edit reaches cb. is_static is 1 here, so the refusal cannot come
  // from the rule that terrain is static only.
  kids[1].collider.type = ColliderType_Terrain;
  EXPECT_STREQ(ecs_rigidbody_collider_shapes(&cb, nullptr, 1, 10, 0, 0, &a, &shapes, &count).message,
               "a compound child is not convex");

  // Fingerprints: the pose never counts, the filter and the kind's geometry do, padding never.
  ColliderBody f1 = box_collider(v3{1, 2, 3});
  u32 base = ecs_rigidbody_collider_hash(&f1, nullptr, 0);
  ColliderBody f2 = f1;
  f2.pos = v3{4, 5, 6};
  f2.rot = quat{0, 1, 0, 0};
  EXPECT_EQ(ecs_rigidbody_collider_hash(&f2, nullptr, 0), base);
  // Starting again from f1 keeps each comparison to a single changed field.
  f2 = f1;
  f2.filter.mask = 7;
  EXPECT_NE(ecs_rigidbody_collider_hash(&f2, nullptr, 0), base);
  f2 = f1;
  f2.collider.box.half_size.z = 4;
  EXPECT_NE(ecs_rigidbody_collider_hash(&f2, nullptr, 0), base);
  // The same collider must hash differently as a static body and with a mesh, since both change
  // the shapes that are built.
  EXPECT_NE(ecs_rigidbody_collider_hash(&f1, nullptr, 1), base);
  EXPECT_NE(ecs_rigidbody_collider_hash(&f1, &fake_mesh, 0), base);
  // A hull and a compound: 12 bytes of data in 16; the 4 after the scale are padding.
  for (ColliderType kind : {ColliderType_Hull, ColliderType_Compound}) {
    ColliderBody h1;
    memset(&h1, 0, sizeof(h1));
    h1.collider.type = kind;
    h1.collider.hull.hull = (const HullBlob*)&fake_mesh;
    h1.collider.hull.scale = 2.0f;
    ColliderBody h2;
    // Fills h2 with junk so that a hash which reads padding differs from that of the zeroed h1.
    memset(&h2, 0xAB, sizeof(h2));
    // Covers the fields ahead of the collider, its first 8 bytes, and then 12 bytes of data: an
    // 8-byte pointer and a 4-byte scale. The junk after the scale stays. The fields assigned next
    // may lie behind the collider, so they are copied one by one.
    memcpy(&h2, &h1, offsetof(ColliderBody, collider) + 8 + 12);
    h2.pos = h1.pos;
    h2.rot = h1.rot;
    h2.scale = h1.scale;
    h2.filter = h1.filter;
    h2.exclusion = h1.exclusion;
    EXPECT_EQ(ecs_rigidbody_collider_hash(&h1, nullptr, 0), ecs_rigidbody_collider_hash(&h2, nullptr, 0)) << kind;
    // The counterpart: the scale lies just before the padding and must still count.
    h2.collider.hull.scale = 3.0f;
    EXPECT_NE(ecs_rigidbody_collider_hash(&h1, nullptr, 0), ecs_rigidbody_collider_hash(&h2, nullptr, 0)) << kind;
  }
  // The shape arrays live in this arena, so shapes dangles from here on.
  arena_destroy(arena);
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

// Records the events of each frame together with its number, then checks their order against two
// marks: the frame the ball fell asleep and the frame it was lifted.
TEST(EcsRigidBody, ContactEventsBeginStayEndAndSleepCarryOver) {
  FallScene s;
  std::vector<std::pair<u32, ErbContactEvent>> events;
  u32 slept_at = 0, lifted_at = 0;
  run_scene(
      1, 420,
      [&](EcsWorld* w) {
        s.setup(w);
        Ids id(w);
        // A threshold of 0 lets stay events through however small the impulse; another test uses
        // 1e9 to silence them.
        RigidBodyContactReport r = {0.0f};
        ecs_set(w, s.ball, id.report, &r);
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        // Ten frames of sleep leave a stretch in which an unwanted end or stay event would show.
        // The test of lifted_at makes this happen once.
        if (slept_at && !lifted_at && f == slept_at + 10) {
          // Lift it: woken and moved far above the floor.
          WorldTransform t = transform_at(v3{0, 20, 0});
          ecs_set(w, s.ball, id.wt, &t);
          ecs_rigidbody_set_awake(w, s.ball, 1);
          lifted_at = f;
        }
      },
      [&](EcsWorld* w, u32 f) {
        Ids id(w);
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        u32 n = 0;
        const ErbContactEvent* ev = ecs_rigidbody_contact_events(rb, &n);
        // Events are copied out each frame, as the list belongs to the world and is asked for anew
        // after the next step.
        for (u32 i = 0; i < n; ++i) events.push_back({f, ev[i]});
        if (!slept_at && rigidbody_sleep_flag((const RigidBodySleep*)ecs_get(w, s.ball, id.sleep))) slept_at = f;
      });
  ASSERT_GT(slept_at, 0u);
  ASSERT_GT(lifted_at, 0u);
  u32 begins = 0, ends = 0, stays = 0;
  for (auto& [f, e] : events) {
    // Events were appended frame by frame, so the first one past the lift ends the part of
    // interest.
    if (f > lifted_at) break;  // it falls and lands again afterwards
    EXPECT_EQ(e.entity, s.ball);
    EXPECT_EQ(e.other, s.floor);
    // Both ends are left out: the step that puts the ball to sleep may still report, and the lift
    // itself must.
    EXPECT_FALSE(f > slept_at && f < lifted_at) << "an event while it sleeps, frame " << f;
    if (e.kind == ERB_CONTACT_BEGIN) {
      ++begins;
      // The normal runs from entity to other, so a ball on a floor gives y close to -1.
      EXPECT_LT(e.normal.y, -0.9f);  // from the reporting ball towards the floor
      EXPECT_LT(f, slept_at);
    }
    if (e.kind == ERB_CONTACT_STAY) {
      ++stays;
      EXPECT_GE(e.impulse, 0.0f);
    }
    if (e.kind == ERB_CONTACT_END) {
      ++ends;
      EXPECT_EQ(f, lifted_at);  // not when it fell asleep: the pair was carried over
    }
  }
  EXPECT_EQ(begins, 1u);
  // Shows that the contact was reported over many steps between landing and sleep, not just at the
  // touch.
  EXPECT_GT(stays, 10u);
  // A contact ended by sleep and begun again on waking would give two.
  EXPECT_EQ(ends, 1u);
}

// Component values after 300 frames of a mixed scene are equal on 1, 2 and 4 lanes.
TEST(EcsRigidBody, SameResultsOnOneTwoAndFourLanes) {
  // Returns the final components as raw bytes, entity after entity in creation order, so runs with
  // different lane counts can be compared with ==.
  auto scene = [](u32 lanes) {
    std::vector<u64> ids;
    std::vector<u8> out;
    run_scene(
        lanes, 300,
        [&](EcsWorld* w) {
          FallScene s;
          s.setup(w);
          ids.push_back(s.ball);
          Ids id(w);
          for (u32 i = 0; i < 60; ++i) {
            u64 e = ecs_entity_new(w);
            // Every third body is a sphere: 20 spheres and 40 boxes.
            ColliderBody c = (i % 3) ? box_collider(v3{0.1f, 0.1f, 0.1f}) : sphere_collider(0.12f);
            // Six layers of ten, from y 0.5 to 2.5 and thus below the ball at 3. The z offset
            // repeats every 7 bodies against 10 columns, so the stacks are uneven and topple,
            // which gives many contacts whose order could depend on the lanes.
            WorldTransform t = transform_at(v3{-1.5f + 0.35f * (f32)(i % 10), 0.5f + 0.4f * (f32)(i / 10), 0.05f * (f32)(i % 7)});
            ecs_set(w, e, id.cb, &c);
            ecs_set(w, e, id.wt, &t);
            // Inverse masses 1 to 4, so masses from 1 down to 0.25.
            RigidBody b = body_settings(1.0f + (f32)(i % 4));
            ecs_rigidbody_body_add(w, e, &b);
            // Twelve of the sixty bodies report contacts, so that path runs on several lanes too.
            if (i % 5 == 0) {
              RigidBodyContactReport r = {0.01f};
              ecs_set(w, e, id.report, &r);
            }
            ids.push_back(e);
          }
        },
        [&](EcsWorld* w, u32 f) {
          if (f == 100) {
            Ids id(w);
            RigidBodyForce force = {v3{0, 40, 0}, v3{1, 0, 0}};
            // ids[0] is the ball, so ids[7] is the body made with i = 6, a sphere, and ids[9] the
            // one with i = 8, a box.
            ecs_set(w, ids[7], id.force, &force);
            ecs_rigidbody_set_awake(w, ids[9], 1);
          }
        },
        [&](EcsWorld* w, u32 f) {
          if (f != 299) return;
          Ids id(w);
          for (u64 e : ids) {
            const u8* t = (const u8*)ecs_get(w, e, id.wt);
            const u8* b = (const u8*)ecs_get(w, e, id.rb);
            const u8* sl = (const u8*)ecs_get(w, e, id.sleep);
            out.insert(out.end(), t, t + sizeof(WorldTransform));
            out.insert(out.end(), b, b + sizeof(RigidBody));
            out.insert(out.end(), sl, sl + sizeof(RigidBodySleep));
          }
        });
    return out;
  };
  std::vector<u8> one = scene(1);
  // Three empty results would be equal as well.
  ASSERT_FALSE(one.empty());
  EXPECT_TRUE(one == scene(2));
  EXPECT_TRUE(one == scene(4));
}

// A collider change in a later step rebuilds the body (a second creation batch of the world) and
// keeps the moving body's velocity; a PhysicsSensor doubles the shapes, the copies being sensors.
TEST(EcsRigidBody, RebuildKeepsVelocityAndSensorsDoubleShapes) {
  u64 ball = 0, sensed = 0;
  PhysicsHandle first = 0;
  // Holds the velocity that the step of frame 5 left in the component, for comparison after the
  // rebuild in frame 6.
  v3 before_rebuild = {};
  run_scene(
      1, 12,
      [&](EcsWorld* w) {
        Ids id(w);
        ball = ecs_entity_new(w);
        ColliderBody c = sphere_collider(0.5f);
        WorldTransform t = transform_at(v3{0, 50, 0});
        ecs_set(w, ball, id.cb, &c);
        ecs_set(w, ball, id.wt, &t);
        RigidBody b = body_settings();
        b.velocity.linear = v3{3, 0, 0};
        // Without damping and in free fall nothing acts along x, so the velocity of 3 can be
        // compared exactly.
        b.undamped = 1;
        ecs_rigidbody_body_add(w, ball, &b);
        sensed = ecs_entity_new(w);
        WorldTransform t2 = transform_at(v3{10, 50, 0});
        ecs_set(w, sensed, id.cb, &c);
        ecs_set(w, sensed, id.wt, &t2);
        ecs_rigidbody_body_add(w, sensed, &b);
        PhysicsSensor s = {1};
        ecs_set(w, sensed, id.sensor, &s);
      },
      [&](EcsWorld* w, u32 f) {
        if (f == 6) {
          Ids id(w);
          // Changes the geometry, and with it the fingerprint, which calls for new shapes.
          ColliderBody c = sphere_collider(0.75f);
          ecs_set(w, ball, id.cb, &c);
          before_rebuild = ((const RigidBody*)ecs_get(w, ball, id.rb))->velocity.linear;
        }
      },
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        Ids id(w);
        PhysicsHandle h = ecs_rigidbody_body_of(rb, ball);
        if (f == 0) {
          first = h;
          PhysicsBodyInfo info;
          PhysicsHandle hs = ecs_rigidbody_body_of(rb, sensed);
          // The slot of a body is the index part of its handle.
          ASSERT_TRUE(physics_world_body_at(rb->world, physics_handle_index(hs), &info));
          EXPECT_EQ(info.shape_count, 2u);
          PhysicsShapeInfo si;
          ASSERT_TRUE(physics_body_get_shape(rb->world, hs, 1, &si));
          EXPECT_NE(si.flags & 4u, 0u);  // the copy is a sensor
          ASSERT_TRUE(physics_body_get_shape(rb->world, hs, 0, &si));
          // The solid original keeps place 0 and the sensor copy follows it.
          EXPECT_EQ(si.flags & 4u, 0u);
          // Two shapes exist but one counts as solid.
          EXPECT_EQ(rb->infos[physics_handle_index(hs)].solid_shapes, 1u);
        }
        if (f == 6) {
          // A rebuild replaces the handle, so code that keeps handles across steps has to ask
          // ecs_rigidbody_body_of again.
          EXPECT_NE(h, first);
          EXPECT_FALSE(physics_body_is_valid(rb->world, first));
          const RigidBody* b = (const RigidBody*)ecs_get(w, ball, id.rb);
          EXPECT_EQ(b->velocity.linear.x, before_rebuild.x);  // carried over, then stepped undamped
          // One step of gravity lowers y by about 9.81 / 60 = 0.16; a velocity reset to zero would
          // fail here.
          EXPECT_LT(b->velocity.linear.y, before_rebuild.y);
          // Only the changed ball is rebuilt; the sensor body is left alone.
          EXPECT_EQ(rb->last_rebuilt, 1u);
        }
      });
}

// Removing RigidBodyContactReport ends the entity's pairs at the next step (one more merge runs
// without any reporter); a wake request for an entity without a body is dropped; a substep count
// of 0 gives 4.
TEST(EcsRigidBody, ReportRemovalEndsPairsAndDefaults) {
  FallScene s;
  u64 bodiless = 0;
  u32 removed_at = 0, ends_at = 0, events_after = 0;
  run_scene(
      1, 90,
      [&](EcsWorld* w) {
        s.setup(w);
        Ids id(w);
        RigidBodyContactReport r = {1e9f};  // no stay events
        ecs_set(w, s.ball, id.report, &r);
        bodiless = ecs_entity_new(w);
        // Asked for before the first step, when no entity has a body yet, so the step must cope
        // with an entity that never gets one.
        ecs_rigidbody_set_awake(w, bodiless, 1);
      },
      [&](EcsWorld* w, u32 f) {
        // The ball lands after about 43 frames, so at 80 its pair with the floor exists and can be
        // ended.
        if (f == 80) {
          Ids id(w);
          ecs_remove(w, s.ball, id.report);
          removed_at = f;
        }
      },
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        if (f == 0) {
          EXPECT_EQ(rb->substep_count, 4u);
          // 1/60 s over 4 substeps is about 4.17 ms, written as the same float expression so that
          // equality holds.
          EXPECT_EQ(rb->substep_time, (1.0f / 60.0f) / 4.0f);
          EXPECT_EQ(rb->wake_count, 0u);  // applied (and dropped) by the step
        }
        u32 n = 0;
        const ErbContactEvent* ev = ecs_rigidbody_contact_events(rb, &n);
        for (u32 i = 0; i < n; ++i) {
          // The threshold of 1e9 is far above the impulses of a ball of mass 1.
          EXPECT_NE(ev[i].kind, ERB_CONTACT_STAY);
          if (ev[i].kind == ERB_CONTACT_END) ends_at = f;
          if (removed_at && f > removed_at) ++events_after;
        }
        if (f > removed_at && removed_at) {
          EXPECT_EQ(rb->pair_count, 0u);
        }
      });
  // The end event belongs to the step right after the removal, which is still frame 80.
  EXPECT_EQ(ends_at, removed_at);
  EXPECT_EQ(events_after, 0u);
}

// Pair exclusion: a box dropped onto a resting box of its group (group 5, indexes 1 and 2, one mask
// naming the other) falls through it to the floor; without the group it rests on top. Members
// leave when the key becomes 0 or the entity goes, and the group goes with its last member.
TEST(EcsRigidBody, PairExclusionGroupsMakeFilterJoints) {
  struct Case {
    bool grouped;
    f32 top_height;  // where the dropped box comes to rest
  } cases[] = {{false, 1.5f}, {true, 0.5f}};
  // Both runs use the same two boxes, one resting at y 0.5 and one dropped from 2.5, and differ
  // only in the exclusion key. Above the lower box, whose top is at 1.0, the upper one rests at
  // 1.5; falling through, it reaches the floor at 0.5 and overlaps the other.
  for (const Case& c : cases) {
    u64 lower = 0, upper = 0, floor = 0;
    f32 height = 0;
    run_scene(
        1, 240,
        [&](EcsWorld* w) {
          Ids id(w);
          floor = ecs_entity_new(w);
          ColliderBody fc = box_collider(v3{5, 0.5f, 5}, v3{0, -0.5f, 0});
          StaticBody sb = {};
          ecs_set(w, floor, id.cb, &fc);
          ecs_set(w, floor, id.stat, &sb);
          // Lets the loop store each id in its named variable.
          u64* ids[2] = {&lower, &upper};
          f32 heights[2] = {0.5f, 2.5f};
          for (u32 i = 0; i < 2; i++) {
            *ids[i] = ecs_entity_new(w);
            ColliderBody bc = box_collider(v3{0.5f, 0.5f, 0.5f});
            // The bit position in the mask is the index of the other member: the lower box, index
            // 1, sets bit 2 for the upper one. The upper mask is 0, so one side naming the other
            // has to suffice.
            if (c.grouped) bc.exclusion = ColliderExclusion{5, (i32)i + 1, i == 0 ? (1ull << 2) : 0ull};
            WorldTransform t = transform_at(v3{0, heights[i], 0});
            ecs_set(w, *ids[i], id.cb, &bc);
            ecs_set(w, *ids[i], id.wt, &t);
            RigidBody b = body_settings();
            ecs_rigidbody_body_add(w, *ids[i], &b);
          }
        },
        nothing,
        [&](EcsWorld* w, u32 f) {
          Ids id(w);
          EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
          // The fall of 2 m takes about 38 frames, so by 200 the box has long settled. The height
          // is read before the key changes.
          if (f == 200) {
            height = ((const WorldTransform*)ecs_get(w, upper, id.wt))->position.y;
            EXPECT_EQ(rb->exclusion_group_count, c.grouped ? 1u : 0u);
            EXPECT_EQ(rb->exclusion_member_count, c.grouped ? 2u : 0u);
            if (!c.grouped) return;
            // The key set to 0 rebuilds the body outside the group.
            ColliderBody bc = *(const ColliderBody*)ecs_get(w, upper, id.cb);
            bc.exclusion = ColliderExclusion{};
            ecs_set(w, upper, id.cb, &bc);
          }
          // Frame 201's step has taken in the cleared key, so one member is left and still holds
          // the group open.
          if (f == 202 && c.grouped) {
            EXPECT_EQ(rb->exclusion_member_count, 1u);
            EXPECT_EQ(rb->exclusion_group_count, 1u);
            // Destroying the last member must remove the group too, which frame 204 checks.
            ecs_entity_destroy(w, lower);
          }
          if (f == 204 && c.grouped) {
            EXPECT_EQ(rb->exclusion_member_count, 0u);
            EXPECT_EQ(rb->exclusion_group_count, 0u);
          }
        });
    EXPECT_NEAR(height, c.top_height, 0.05f) << (c.grouped ? "grouped" : "not grouped");
  }
}

// The group table under churn: many groups joined and left in mixed order keep every remaining
// member findable from its group and its link.
TEST(EcsRigidBody, PairExclusionTableSurvivesChurn) {
  const u32 count = 300;
  std::vector<u64> bodies(count);
  run_scene(
      1, 6,
      [&](EcsWorld* w) {
        Ids id(w);
        for (u32 i = 0; i < count; i++) {
          bodies[i] = ecs_entity_new(w);
          ColliderBody bc = sphere_collider(0.1f);
          // Gives 97 different keys from -300000 to 460224. None is 0, which would mean no group,
          // because 300000 is not a multiple of 7919. With 300 bodies each group has three or four
          // members.
          bc.exclusion = ColliderExclusion{(i32)(i % 97) * 7919 - 300000, (i32)(i % 64), ~0ull};
          // A grid with 3 m between spheres of radius 0.1, so no contacts disturb the test.
          WorldTransform t = transform_at(v3{(f32)(i % 20) * 3, 50.0f + (f32)(i / 20) * 3, 0});
          ecs_set(w, bodies[i], id.cb, &bc);
          ecs_set(w, bodies[i], id.wt, &t);
          RigidBody b = body_settings();
          ecs_rigidbody_body_add(w, bodies[i], &b);
        }
      },
      [&](EcsWorld* w, u32 f) {
        if (f != 2) return;
        // The stride is 1 from multiples of 3 and 2 from the next index, so 0, 1, 3, 4, 6, 7 and
        // so on go: 200 bodies are destroyed and the 100 with i % 3 == 2 stay. An id of 0 marks a
        // destroyed body.
        for (u32 i = 0; i < count; i += 1 + (i % 3)) ecs_entity_destroy(w, bodies[i]), bodies[i] = 0;
      },
      [&](EcsWorld* w, u32 f) {
        if (f < 1) return;
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        u32 live = 0;
        for (u64 e : bodies) live += e != 0;
        ASSERT_EQ(rb->exclusion_member_count, live);
        u32 listed = 0;
        for (u32 g = 0; g < rb->exclusion_group_count; g++) {
          const ErbExclusionGroup* group = &rb->exclusion_groups[g];
          // A group without members must have left the table, so its list is never empty.
          ASSERT_NE(group->first, ERB_EXCLUSION_END);
          // Members form a linked list by index into one shared array, ended by ERB_EXCLUSION_END.
          // Removals that move entries have to mend both next and first.
          for (u32 m = group->first; m != ERB_EXCLUSION_END; m = rb->exclusion_members[m].next) {
            const ErbExclusionMember* member = &rb->exclusion_members[m];
            ASSERT_EQ(member->key, group->key);
            const ErbBodyLink* link = erb_link_find(rb, member->entity);
            ASSERT_TRUE(link);
            // The link holds the member index plus one, so the member at index 0 is stored as 1.
            ASSERT_EQ(link->exclusion, m + 1);
            listed++;
          }
        }
        // Together with the member count above, this shows that the lists reach as many members as
        // there are live bodies.
        EXPECT_EQ(listed, live);
      });
}

// The removal hooks keep where the rigid-body world and the ECS physics world sit: a physics
// world added after a removal found none is still told of the next removal, and its body leaves
// the rigid-body world each time.
namespace {
// Globals, because the hook is a plain function pointer and cannot capture the test's locals.
u64 g_told[4];
u32 g_told_count;
void count_removed(EcsWorld*, const u64* entities, i32 count) {
  // Stops at the array's four entries; further removals are dropped.
  for (i32 i = 0; i < count && g_told_count < 4; ++i) g_told[g_told_count++] = entities[i];
}
}  // namespace

TEST(EcsRigidBody, RemovalHooksFindAPhysicsWorldAddedLater) {
  // Globals outlive a test run, so a repeated run starts from a clean count.
  g_told_count = 0;
  u64 first = 0, second = 0;
  run_scene(
      1, 1,
      [&](EcsWorld* w) {
        // Both scenes put their floor and ball in the same places; only the two separate ids
        // matter here.
        FallScene a, b;
        a.setup(w);
        b.setup(w);
        first = a.ball;
        second = b.ball;
      },
      nothing,
      [&](EcsWorld* w, u32) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        // The one step has already linked both balls to bodies, so there is something to remove.
        ASSERT_NE(erb_link_find(rb, first), nullptr);
        ecs_entity_destroy(w, first);
        // The link goes during the destroy call itself, without waiting for a step.
        EXPECT_EQ(erb_link_find(rb, first), nullptr);
        EXPECT_EQ(g_told_count, 0u);
        // Added only after the first removal. That removal found no such resource, and the miss
        // must not be remembered as final.
        u32 index = ecs_resource_add(w, sizeof(EcsPhysicsWorldHooks), alignof(EcsPhysicsWorldHooks), "EcsPhysicsWorld");
        auto* hooks = (EcsPhysicsWorldHooks*)ecs_resource_ensure(w, index);
        hooks->collider_remove = &count_removed;
        ASSERT_NE(erb_link_find(rb, second), nullptr);
        ecs_entity_destroy(w, second);
        EXPECT_EQ(erb_link_find(rb, second), nullptr);
        // Exactly one report: the second ball, with nothing made up for the first.
        ASSERT_EQ(g_told_count, 1u);
        EXPECT_EQ(g_told[0], second);
        // The worlds are destroyed after this callback, and the cleared hook keeps removals during
        // that teardown from being counted.
        hooks->collider_remove = nullptr;
      });
}
