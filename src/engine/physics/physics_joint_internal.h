// The joints' records inside a world and the bundle operations the joint files share.
#pragma once

#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_world.h"

struct PhysJointTypeBatch;

// Pointers into one bundle's head (u32 words) and its first row after the head.
struct PhysJointHead {
  u32* slots;
  u32* mask_a;
  u32* mask_b;
  u32* lane_count;
  u32* flags;
  u32* drive_index;
  i32* body_a;
  i32* body_b;
  f32* rows;
};

struct PhysSetJoints {
  PhysSleepingJoint* rows;
  u32 capacity;
};

struct PhysJointStore {
  PhysJoint* joints;
  u32 count;
  u32 capacity;
  u32 live;
  u32 free_head;
  u32 free_tail;
  PhysJointData* data[PHYS_JOINT_TYPE_COUNT];
  u32 data_count[PHYS_JOINT_TYPE_COUNT];
  u32 data_capacity[PHYS_JOINT_TYPE_COUNT];
  PhysJointDrive* drives;
  u32* drive_joints;
  u32 drive_count;
  u32 drive_capacity;
  u32 drive_joint_capacity;
  f32* drive_rows;           // PHYS_JOINT_DRIVE_ROWS × width floats per record
  u32 drive_row_count;
  u32 drive_row_capacity;
  u32* drive_row_free;
  u32 drive_row_free_count;
  u32 drive_row_free_capacity;
  PhysSetJoints* sets;
  u32 set_capacity;
  u32 first_bundle[PHYS_COLOR_COUNT * PHYS_JOINT_TYPE_COUNT + 1];
  u32 rewrite;               // set when a snapshot is restored: stage 5 rewrites every lane
  u32 dropped_adds;
  u32 width;
  f32 rate;                  // substep rate of the last step
  PhysJointData empty;
  PhysJointData empty_drive_type;
  PhysJointDrive empty_drive;
};

QX_PHYS_NS_BEGIN

PhysJointHead phys_joint_head(void* bundle, u32 width);
u32 phys_joint_head_rows(u32 width);
f32* phys_joint_drive_rows_at(void* drive_rows, u32 index, u32 width);
void phys_joint_bundle_init(u32 type, void* bundle, u32 width);
// Grows a type's batch to hold `n` joints (a multiple of `wc` lanes), new bundles initialised empty.
void phys_joint_batch_reserve(PhysicsWorld* w, PhysJointTypeBatch* b, u32 type, u32 wc, u32 n);
void phys_joint_lane_write(u32 type, void* bundle, u32 width, u32 lane, const PhysJointData* data, f32* drive,
                           const PhysJointDrive* dr);
void phys_joint_lane_clear(u32 type, void* bundle, u32 width, u32 lane);
void phys_joint_lane_copy(u32 type, void* to, u32 to_lane, const void* from, u32 from_lane, u32 width);
void phys_drive_lane_clear(f32* drive, u32 width, u32 lane);
void phys_drive_lane_copy(f32* to, u32 to_lane, const f32* from, u32 from_lane, u32 width);
void phys_joint_lane_save_impulses(u32 type, void* bundle, u32 width, u32 lane, const f32* drive, PhysJointImpulses* out);
void phys_joint_lane_restore_impulses(u32 type, void* bundle, u32 width, u32 lane, f32* drive,
                                      const PhysJointImpulses* in);
void phys_joint_lane_reset_impulses(u32 type, void* bundle, u32 width, u32 lane, const PhysJointData* data, f32* drive);
void phys_joint_reaction(u32 type, void* bundle, u32 width, u32 lane, const f32* drive, f32 rate, v3* force, v3* torque);
void phys_joint_prepare_bundle(const PhysicsWorld* w, u32 type, void* bundle, u32 width, void* drive_rows, f32 h,
                               f32 rate, v3 gravity);

QX_PHYS_NS_END
