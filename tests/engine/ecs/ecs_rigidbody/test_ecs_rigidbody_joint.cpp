// Joints on entities: a ball joint to the world holds a pendulum; a weld keeps the relative
// rotation its frames were resolved with; a joint with break_force 10 breaks once with its event; a
// joint whose second entity has no body is released with a missing-body event; drive changes are
// made in place; a too-stiff drive is warned about once.
#include "rigidbody_test_util.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"

#include <math.h>

using namespace erb_test;

namespace {

// The tests call this again wherever they need the id, so they rely on a repeated registration
// with the same name, size and alignment handing back the id that the first one gave.
u64 joint_id(EcsWorld* w) {
  return ecs_component_register(w, sizeof(RigidBodyJoint), alignof(RigidBodyJoint), "RigidBodyJoint");
}

// The shape is a small box, whatever the name says. Collider and transform are set before the body
// is added. The mass goes in as its inverse, 5 becoming 0.2, so it must not be zero.
u64 ball_at(EcsWorld* w, v3 p, f32 mass, quat q = {0, 0, 0, 1}) {
  Ids id(w);
  u64 e = ecs_entity_new(w);
  ColliderBody c = box_collider(v3{0.1f, 0.1f, 0.1f});
  c.filter.category = 2;  // no collisions between the test bodies
  c.filter.mask = 4;
  WorldTransform t = transform_at(p);
  t.rotation = q;
  ecs_set(w, e, id.cb, &c);
  ecs_set(w, e, id.wt, &t);
  RigidBody b = body_settings(1.0f / mass);
  b.undamped = 1;
  ecs_rigidbody_body_add(w, e, &b);
  return e;
}

// Passing 0 for b joins a to the world. The anchor is a world-space point: a body at (1, 0, 0)
// with anchor (0, 0, 0) hangs one unit from its pivot. Fields not set here stay zero, break_force
// among them, and a joint left that way carries its load without breaking.
RigidBodyJoint joint(u64 a, u64 b, u32 type, v3 anchor) {
  RigidBodyJoint j = {};
  j.entity_a = a;
  j.entity_b = b;
  j.type = type;
  j.anchor = anchor;
  j.rot_a = j.rot_b = quat{0, 0, 0, 1};
  j.twist_min = -4;
  j.twist_max = 4;
  return j;
}

// Reads the pose from the physics body, not from the entity's WorldTransform, so the entity needs
// a body. The null last argument leaves the rotation out.
v3 pos_of(EcsWorld* w, u64 e) {
  v3 p = {};
  physics_body_get_pose(ecs_rigidbody_world(w)->world, ecs_rigidbody_body_of(ecs_rigidbody_world(w), e), &p, nullptr);
  return p;
}

}  // namespace

TEST(EcsRigidBodyJoint, BallToTheWorldHoldsAPendulumAndAWeldKeepsItsRotation) {
  u64 bob = 0, a = 0, b = 0;
  // A quaternion holds half the angle, so sin 0.25 and cos 0.25 make a turn of 0.5 radians about
  // z.
  const quat tilt = {0, 0, sinf(0.25f), cosf(0.25f)};
  run_scene(
      1, 120,
      [&](EcsWorld* w) {
        bob = ball_at(w, v3{1, 0, 0}, 2);
        a = ball_at(w, v3{5, 0, 0}, 1);
        b = ball_at(w, v3{5.3f, 0, 0}, 1, tilt);
        RigidBodyJoint p = joint(bob, 0, 0, v3{0, 0, 0});
        ecs_set(w, bob, joint_id(w), &p);
        // The weld is handed identity frames although b is tilted against a. The tilt can only
        // last if the frames are resolved from the rotations the bodies have at that moment. The
        // anchor 5.15 lies midway between the bodies at 5 and 5.3.
        RigidBodyJoint weld = joint(a, b, 1, v3{5.15f, 0, 0});
        ecs_set(w, a, joint_id(w), &weld);
      },
      nothing,
      [&](EcsWorld* w, u32 f) {
        if (f < 2) return;
        v3 p = pos_of(w, bob);
        EXPECT_NEAR(sqrtf(v3_len_sq(p)), 1.0f, 0.01f) << f;
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        quat qa, qb;
        physics_body_get_pose(rb->world, ecs_rigidbody_body_of(rb, a), nullptr, &qa);
        physics_body_get_pose(rb->world, ecs_rigidbody_body_of(rb, b), nullptr, &qb);
        // This is b's rotation as seen from a, so the welded pair, which nothing holds up, may
        // fall and turn as a whole without upsetting the check.
        quat rel = quat_mul(quat_conj(qa), qb);
        // q and -q are the same rotation, hence fabsf. Had the weld pulled the two into line, rel
        // would be the identity and the dot product cos 0.25 = 0.969, far outside the tolerance.
        EXPECT_NEAR(fabsf(quat_dot(rel, tilt)), 1.0f, 1e-4f) << f;
        const RigidBodyJoint* j = (const RigidBodyJoint*)ecs_get(w, a, joint_id(w));
        EXPECT_EQ(j->frames_resolved, 1u);
      });
}

TEST(EcsRigidBodyJoint, BreakForceBreaksOnceWithItsEventAndMissingBodiesAreReported) {
  u64 bob = 0, lonely = 0, ghost = 0;
  u32 breaks = 0, missing = 0;
  f32 break_force = 0;
  run_scene(
      1, 60,
      [&](EcsWorld* w) {
        bob = ball_at(w, v3{0, -1, 0}, 5);  // hangs with 49 N
        RigidBodyJoint j = joint(bob, 0, 0, v3{0, 0, 0});
        // The weight is 5 * 9.81 = 49.05, nearly five times this threshold, so the joint gives way
        // under the resting load and needs no swing.
        j.break_force = 10;
        ecs_set(w, bob, joint_id(w), &j);
        lonely = ball_at(w, v3{3, 0, 0}, 1);
        ghost = ecs_entity_new(w);  // no body
        RigidBodyJoint m = joint(lonely, ghost, 0, v3{3, 0, 0});
        ecs_set(w, lonely, joint_id(w), &m);
      },
      nothing,
      [&](EcsWorld* w, u32) {
        u32 n = 0;
        // Events are read after each step and added up over all 60, so the final counts of 1 also
        // show that an event is not listed again in later steps.
        const ErbJointBreak* e = ecs_rigidbody_joint_breaks(ecs_rigidbody_world(w), &n);
        for (u32 i = 0; i < n; ++i) {
          // The comma puts both the count and the force under this one condition.
          if (e[i].entity == bob) ++breaks, break_force = sqrtf(v3_len_sq(e[i].force));
          if (e[i].entity == lonely) {
            ++missing;
            // A missing body is reported in the same list as a break; the zero force is what tells
            // the two apart.
            EXPECT_EQ(v3_len_sq(e[i].force), 0.0f);
          }
        }
        const RigidBodyJoint* j = (const RigidBodyJoint*)ecs_get(w, bob, joint_id(w));
        // breaks stays set once the event has come, so the flag and the empty joint handle are
        // checked in each step after it too: a broken joint must not be made anew.
        if (breaks) {
          EXPECT_EQ(j->broken, 1u);
          EXPECT_EQ(ecs_rigidbody_joint_of(ecs_rigidbody_world(w), bob), 0u);
        }
      });
  EXPECT_EQ(breaks, 1u);
  EXPECT_GT(break_force, 10.0f);
  EXPECT_EQ(missing, 1u);
}

TEST(EcsRigidBodyJoint, DriveChangesAreMadeInPlaceAndAStiffDriveIsWarnedOnce) {
  u64 arm = 0;
  PhysicsHandle first = 0;
  // Has to exist before the scene runs, since it collects the messages that are counted at the
  // end.
  LogCapture log;
  run_scene(
      1, 40,
      [&](EcsWorld* w) {
        arm = ball_at(w, v3{0.5f, 0, 0}, 1);
        RigidBodyJoint j = joint(arm, 0, 2, v3{0, 0, 0});
        j.axis = {0, 0, 1};
        j.drive.strength = 1;
        j.drive.mode = 1;
        j.drive.spring = 1;
        j.drive.stiffness = 10;
        j.drive.damping = 1;
        j.drive.target = {0, 0, 0, 1};
        j.drive.max_torque = {100, 100, 100};
        ecs_set(w, arm, joint_id(w), &j);
      },
      [&](EcsWorld* w, u32 f) {
        RigidBodyJoint* j = (RigidBodyJoint*)ecs_get(w, arm, joint_id(w));
        if (f == 10) j->drive.stiffness = 20;
        // Switches the drive from spring settings to a raw stiffness far above what the substep
        // rate allows. The value then stays in place through step 39, which gives the warning
        // twenty steps in which it could wrongly repeat.
        if (f == 20) {
          j->drive.spring = 0;
          j->drive.stiffness = 1e6f;
        }
        // The values are written straight through the pointer from ecs_get, so this call is what
        // marks the component as changed.
        if (f == 10 || f == 20) ecs_modified(w, arm, joint_id(w));
      },
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        PhysicsHandle h = ecs_rigidbody_joint_of(rb, arm);
        if (f == 0) first = h;
        EXPECT_EQ(h, first) << f;
        // joint_stats[1] counts joints changed in place during the step and joint_stats[0] those
        // created, so an update that destroyed and remade the joint would show here as well as in
        // the handle.
        if (f == 10 || f == 20) { EXPECT_EQ(rb->joint_stats[1], 1u) << f; }
        if (f == 10) { EXPECT_EQ(rb->joint_stats[0], 0u); }
      });
  // Without this, a joint that was never made would pass the handle comparison as 0 == 0.
  EXPECT_NE(first, 0u);
  EXPECT_EQ(log.count("ecs_rigidbody: drive on entity " + std::to_string(arm) + " is stiffer than 0.25 x the substep rate and is clamped"), 1u);
}

TEST(EcsRigidBodyJoint, AWorldDrivePullsItsBodyToTheTargetAndMovesItInPlace) {
  u64 box = 0;
  PhysicsHandle first = 0;
  run_scene(
      1, 240,
      [&](EcsWorld* w) {
        box = ball_at(w, v3{0, 1, 0}, 1);
        RigidBodyWorldDrive d = {};
        d.entity = box;
        d.anchor = {0, 1, 0};
        d.anchor_rot = d.target_rot = {0, 0, 0, 1};
        d.target_pos = {1, 2, 0};
        d.drive.strength = 1;
        // One bit for each axis: 7 = 1 + 2 + 4 drives x, y and z, while 4 alone would drive z.
        d.drive.linear_axes = 7;
        d.drive.linear_hertz = 4;
        d.drive.linear_damping_ratio = 1;
        d.drive.linear_max_force = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
        d.drive.linear_gravity_scale = 1;
        d.report_reaction = 1;
        u64 id = ecs_component_register(w, sizeof(RigidBodyWorldDrive), alignof(RigidBodyWorldDrive), "RigidBodyWorldDrive");
        ecs_set(w, box, id, &d);
      },
      [&](EcsWorld* w, u32 f) {
        // The target moves halfway through the 240 steps. Step 119 is thus the last one with the
        // old target and 239 the last with the new, and each leg has 120 steps to settle.
        if (f != 120) return;
        u64 id = ecs_component_register(w, sizeof(RigidBodyWorldDrive), alignof(RigidBodyWorldDrive), "RigidBodyWorldDrive");
        ((RigidBodyWorldDrive*)ecs_get(w, box, id))->target_pos = {-1, 2, 0};
        ecs_modified(w, box, id);
      },
      [&](EcsWorld* w, u32 f) {
        // The last argument 1 asks for the entity's world drive instead of its RigidBodyJoint; the
        // two have separate handles.
        PhysicsHandle h = ecs_rigidbody_joint_of(ecs_rigidbody_world(w), box, 1);
        if (f == 0) first = h;
        EXPECT_EQ(h, first);
        v3 p = pos_of(w, box);
        if (f == 119) { EXPECT_NEAR(sqrtf(v3_len_sq(v3_sub(p, v3{1, 2, 0}))), 0.0f, 0.02f); }
        if (f == 239) { EXPECT_NEAR(sqrtf(v3_len_sq(v3_sub(p, v3{-1, 2, 0}))), 0.0f, 0.02f); }
      });
  EXPECT_NE(first, 0u);
}

// Joints and drives found out of line by the lanes are synced once, in entity order; quiet steps
// touch no joint; an in-place change and a removed component count on the change counters; the
// result is the same on 1 and 3 lanes.
TEST(EcsRigidBodyJoint, LanesFindChangedJointsAndARemovedComponentTakesItsJoint) {
  // With 12 bobs, the even ones get ball joints and the odd ones type 2, and bobs 0, 4 and 8 carry
  // a world drive as well. That makes 12 + 3 = 15 joints created in step 0, with counter_joints at
  // 24 and counter_drives at 6.
  constexpr u32 kCount = 12;
  // Final positions of each pass, stored in creation order so that the two arrays can be compared
  // byte for byte.
  std::vector<v3> ends[2];
  for (u32 pass = 0; pass < 2; ++pass) {
    u32 lanes = pass ? 3 : 1;
    std::vector<u64> bobs;
    u64 before_change = 0, before_remove = 0;
    PhysicsHandle removed_joint = 0;
    run_scene(
        lanes, 40,
        [&](EcsWorld* w) {
          u64 drive_id =
              ecs_component_register(w, sizeof(RigidBodyWorldDrive), alignof(RigidBodyWorldDrive), "RigidBodyWorldDrive");
          for (u32 i = 0; i < kCount; ++i) {
            u64 e = ball_at(w, v3{(f32)i + 0.5f, 2, 0}, 1);
            RigidBodyJoint j = joint(e, 0, i % 2 ? 2 : 0, v3{(f32)i, 2, 0});
            j.axis = {0, 0, 1};
            ecs_set(w, e, joint_id(w), &j);
            if (i % 4 == 0) {
              RigidBodyWorldDrive d = {};
              d.entity = e;
              d.anchor = {(f32)i + 0.5f, 2, 0};
              d.anchor_rot = d.target_rot = {0, 0, 0, 1};
              // The target is 0.707 from the pivot but the arm is only 0.5 long, so joint and
              // drive keep pulling against each other on the same body.
              d.target_pos = {(f32)i + 0.5f, 2.5f, 0};
              d.drive.strength = 1;
              d.drive.linear_axes = 7;
              d.drive.linear_hertz = 2;
              d.drive.linear_damping_ratio = 1;
              d.drive.linear_max_force = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
              ecs_set(w, e, drive_id, &d);
            }
            bobs.push_back(e);
          }
        },
        [&](EcsWorld* w, u32 f) {
          EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
          if (f == 10) {
            // Taken before the change, so that the check after this step sees just what the change
            // added.
            before_change = rb->counter_joints;
            RigidBodyJoint* j = (RigidBodyJoint*)ecs_get(w, bobs[3], joint_id(w));
            j->limits_off = 1;
            ecs_modified(w, bobs[3], joint_id(w));
          }
          if (f == 20) {
            before_remove = rb->counter_joints;
            removed_joint = ecs_rigidbody_joint_of(rb, bobs[5]);
            ecs_remove(w, bobs[5], joint_id(w));
            // The removal acts inside ecs_remove: the counter and the handle have changed before
            // the step runs. The physics joint itself is checked only after the step.
            EXPECT_EQ(rb->counter_joints, before_remove + 2);  // the joint released, the link freed
            EXPECT_EQ(ecs_rigidbody_joint_of(rb, bobs[5]), 0u);
          }
          if (f == 30) {
            // Asking for reactions later puts the joint on the reaction list without touching it.
            RigidBodyJoint* j = (RigidBodyJoint*)ecs_get(w, bobs[1], joint_id(w));
            j->report_reaction = 1;
            ecs_modified(w, bobs[1], joint_id(w));
          }
        },
        [&](EcsWorld* w, u32 f) {
          EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
          if (f == 0) {
            EXPECT_EQ(rb->joint_stats[0], kCount + kCount / 4) << lanes;
            EXPECT_EQ(rb->counter_joints, 2u * kCount);  // a link and a joint each
            EXPECT_EQ(rb->counter_drives, 2u * (kCount / 4));
          }
          // Steps 20 and 30 are meant to be quiet too: the removal was dealt with before the step,
          // and a changed report flag neither creates nor updates a joint.
          if (f > 0 && f != 10) {
            EXPECT_EQ(rb->joint_stats[0] + rb->joint_stats[1] + rb->joint_stats[2], 0u) << lanes << " " << f;
          }
          if (f == 10) {
            EXPECT_EQ(rb->joint_stats[1], 1u);
            EXPECT_EQ(rb->joint_stats[0], 0u);
            EXPECT_EQ(rb->counter_joints, before_change + 1);
          }
          if (f == 20) { EXPECT_FALSE(physics_joint_is_valid(rb->world, removed_joint)); }  // destroyed by the step
          EXPECT_EQ(rb->reaction_count, f >= 30 ? 1u : 0u) << f;
          if (f == 31) {
            const RigidBodyJoint* j = (const RigidBodyJoint*)ecs_get(w, bobs[1], joint_id(w));
            EXPECT_GT(v3_len_sq(j->reaction_force), 1.0f);  // it holds the bob against gravity
          }
          if (f == 39) {
            // Still the value from right after the removal, so the flag change in step 30 and all
            // the steps between have left the counter alone.
            EXPECT_EQ(rb->counter_joints, before_remove + 2);
            for (u64 e : bobs) ends[pass].push_back(pos_of(w, e));
          }
        });
  }
  ASSERT_EQ(ends[0].size(), kCount);
  ASSERT_EQ(ends[1].size(), kCount);
  // An exact comparison: even a difference in the last bit of one coordinate between 1 and 3 lanes
  // fails.
  EXPECT_EQ(memcmp(ends[0].data(), ends[1].data(), sizeof(v3) * kCount), 0);
}

// A body rebuilt for a new collider gets the joint recreated on it in the same step, though the
// joint component itself did not change.
TEST(EcsRigidBodyJoint, ARebuiltBodyTakesItsJointAlong) {
  u64 bob = 0;
  PhysicsHandle old_joint = 0, old_body = 0;
  run_scene(
      2, 12,
      [&](EcsWorld* w) {
        bob = ball_at(w, v3{0.5f, 2, 0}, 1);
        RigidBodyJoint j = joint(bob, 0, 0, v3{0, 2, 0});
        ecs_set(w, bob, joint_id(w), &j);
      },
      [&](EcsWorld* w, u32 f) {
        if (f != 6) return;
        Ids id(w);
        ColliderBody* c = (ColliderBody*)ecs_get(w, bob, id.cb);
        // Only the collider is marked as changed, so the new joint has to come from the body's
        // rebuild, not from a change to the joint component.
        c->collider.box.half_size = v3{0.2f, 0.2f, 0.2f};
        ecs_modified(w, bob, id.cb);
      },
      [&](EcsWorld* w, u32 f) {
        EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
        PhysicsHandle body = ecs_rigidbody_body_of(rb, bob), h = ecs_rigidbody_joint_of(rb, bob);
        // Both handles are saved in the step before the rebuild, so that step 6 can show that each
        // was replaced.
        if (f == 5) old_joint = h, old_body = body;
        if (f == 6) {
          EXPECT_NE(body, old_body);
          EXPECT_NE(h, old_joint);
          EXPECT_EQ(rb->joint_stats[0], 1u);
          EXPECT_TRUE(physics_joint_is_valid(rb->world, h));
        }
        if (f == 11) {
          // Still hanging from its pivot at arm's length.
          v3 p = pos_of(w, bob);
          EXPECT_NEAR(sqrtf(v3_len_sq(v3_sub(p, v3{0, 2, 0}))), 0.5f, 0.02f);
        }
      });
  EXPECT_NE(old_joint, 0u);
}

// Swinging bobs on ball joints with reactions, break thresholds between their resting and their
// swinging pull, world drives that report, and a joint to an entity without a body: every lane
// reads its share of the reaction list and lane 0 merges the breaks, so components, events, the
// reaction list and the poses are the same on 1, 3 and 8 lanes, step by step.
TEST(EcsRigidBodyJoint, ReactionsAndBreaksAreTheSameOnOneThreeAndEightLanes) {
  constexpr u32 kCount = 40;
  // Runs the whole scene on the given number of lanes and returns a byte log of what each step
  // left behind. Equal logs mean equal results in every step, not just at the end.
  auto scene = [&](u32 lanes) {
    std::vector<u8> out;
    auto put = [&](const void* p, size_t n) { out.insert(out.end(), (const u8*)p, (const u8*)p + n); };
    std::vector<u64> bobs;
    u64 drive_id = 0;
    u32 breaks = 0, missing = 0, first_break = 0, last_break = 0;
    run_scene(
        lanes, 90,
        [&](EcsWorld* w) {
          drive_id =
              ecs_component_register(w, sizeof(RigidBodyWorldDrive), alignof(RigidBodyWorldDrive), "RigidBodyWorldDrive");
          for (u32 i = 0; i < kCount; ++i) {
            f32 mass = 1.0f + (f32)(i % 5);
            v3 anchor = {(f32)i * 2.0f, 0, 0};
            u64 e = ball_at(w, v3_add(anchor, v3{0.9f, -0.9f, 0}), mass);  // swings from 45°
            RigidBodyJoint j = joint(e, 0, 0, anchor);
            j.report_reaction = i % 3 == 0;
            // Between 0.9 and 2.1 times the resting pull: some break early, some late, some never.
            if (i % 3 != 0) j.break_force = mass * 9.81f * (0.9f + 1.2f * (f32)((i * 7) % kCount) / (f32)kCount);
            ecs_set(w, e, joint_id(w), &j);
            if (i % 5 == 0) {
              RigidBodyWorldDrive d = {};
              d.entity = e;
              d.anchor = v3_add(anchor, v3{0.9f, -0.9f, 0});
              d.anchor_rot = d.target_rot = {0, 0, 0, 1};
              d.target_pos = v3_add(anchor, v3{0.9f, -0.9f, 0.3f});
              d.report_reaction = 1;
              d.drive.strength = 1;
              d.drive.linear_axes = 4;  // z only
              d.drive.linear_hertz = 1;
              d.drive.linear_damping_ratio = 1;
              d.drive.linear_max_force = {PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED, PHYSICS_DRIVE_UNCAPPED};
              ecs_set(w, e, drive_id, &d);
            }
            bobs.push_back(e);
          }
          u64 lonely = ball_at(w, v3{-3, 0, 0}, 1), ghost = ecs_entity_new(w);
          RigidBodyJoint m = joint(lonely, ghost, 0, v3{-3, 0, 0});
          ecs_set(w, lonely, joint_id(w), &m);
        },
        nothing,
        [&](EcsWorld* w, u32 f) {
          EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
          for (u64 e : bobs) {
            const RigidBodyJoint* j = (const RigidBodyJoint*)ecs_get(w, e, joint_id(w));
            put(&j->reaction_force, sizeof(v3));
            put(&j->reaction_torque, sizeof(v3));
            put(&j->broken, sizeof(j->broken));
            // Only every fifth bob has a world drive, hence the null test.
            if (const RigidBodyWorldDrive* d = (const RigidBodyWorldDrive*)ecs_get(w, e, drive_id))
              put(&d->reaction_force, sizeof(v3));
            v3 p = pos_of(w, e);
            put(&p, sizeof(p));
          }
          u32 n = 0;
          const ErbJointBreak* ev = ecs_rigidbody_joint_breaks(rb, &n);
          for (u32 i = 0; i < n; ++i) {
            put(&ev[i], sizeof(ev[i]));
            // Events must come in ascending entity order whichever lane found them. The low 32
            // bits of the ids are compared, as signed numbers.
            if (i) { EXPECT_LE((i32)(u32)ev[i - 1].entity, (i32)(u32)ev[i].entity); }
            if (v3_len_sq(ev[i].force) == 0.0f) {
              ++missing;
              continue;
            }
            const RigidBodyJoint* j = (const RigidBodyJoint*)ecs_get(w, ev[i].entity, joint_id(w));
            EXPECT_EQ(j->broken, 1u);
            // Both sides are squared, which saves the root: the reported force must exceed the
            // joint's own threshold.
            EXPECT_GT(v3_len_sq(ev[i].force), j->break_force * j->break_force);
            EXPECT_EQ(ecs_rigidbody_joint_of(rb, ev[i].entity), 0u);
            if (!breaks) first_break = f;
            last_break = f;
            ++breaks;
          }
          put(&rb->reaction_count, sizeof(rb->reaction_count));
          for (u32 i = 0; i < rb->reaction_count; ++i) put(&rb->reactions[i], sizeof(rb->reactions[i]));
          put(&rb->counter_joints, sizeof(rb->counter_joints));
          put(rb->joint_stats, sizeof(rb->joint_stats));
        });
    EXPECT_EQ(missing, 1u) << lanes;
    EXPECT_GT(breaks, 5u) << lanes;
    EXPECT_LT(breaks, kCount - kCount / 3) << lanes;  // a few hold
    // Breaks must fall in at least two different steps, so the merge is tried more than once.
    EXPECT_LT(first_break, last_break) << lanes;
    return out;
  };
  std::vector<u8> one = scene(1);
  for (u32 lanes : {3u, 8u}) {
    std::vector<u8> many = scene(lanes);
    // The sizes come first because memcmp reads one.size() bytes from both logs, and because an
    // additional event on some lane count already shows as a longer log.
    ASSERT_EQ(one.size(), many.size()) << lanes;
    EXPECT_EQ(memcmp(one.data(), many.data(), one.size()), 0) << lanes << " lanes";
  }
}
