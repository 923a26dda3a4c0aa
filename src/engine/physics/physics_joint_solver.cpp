// Joint bundles: the W-lane layout of every joint type (head, 56 common rows, type rows, the drive
// rows and the friction block), writing and moving lanes, the stage-5 preparation and the warm
// start and solve kernels of the six types. Each kernel walks the used lanes of a bundle in order;
// the dynamic bodies of one colour belong to one lane of one bundle only, so lanes never race.
#include "engine/physics/physics_joint_internal.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Turns stored joint descriptions into per-lane rows and solves them against the bodies'
// velocities. A lane is first written from its description; each step the preparation derives
// world frames, effective masses and softness from the body states, and the kernels then apply the
// accumulated impulses (warm start) and refine them in solve and relax passes. The accumulated
// impulse rows are the state that lives on between steps, and saving, restoring, resetting and the
// reaction query work on them. The kernels read rows that the preparation fills, so it has to run
// first. Bodies are reached through row indices and dynamic masks in the bundle head.
QX_PHYS_NS_BEGIN

static const f32 PHYS_PI = 3.1415927f;
static const f32 PHYS_HALF_PI = 1.5707964f;
static const f32 PHYS_TWO_PI_J = 6.2831855f;
// Equals PHYSICS_DRIVE_UNCAPPED, so the preparation can recognise a cap that means no cap and keep
// it from being scaled by the step.
static const f32 PHYS_MAX_FLOAT = 3.4028235e38f;

// ---- layout ----------------------------------------------------------------------------------

static const PhysJointLayout phys_joint_layouts[PHYS_JOINT_TYPE_COUNT] = {
    {56, 5, 4, 3, {35, 36, 37}},
    {65, 5, 4, 6, {35, 36, 37, 62, 63, 64}},
    {95, 5, 4, 10, {35, 36, 37, 62, 63, 75, 76, 77, 78, 93}},
    {97, 5, 4, 7, {35, 36, 37, 66, 91, 92, 93}},
    {121, 5, 4, 11, {35, 36, 37, 66, 84, 85, 86, 87, 115, 116, 117}},
    {89, 5, 4, 3, {71, 72, 73}},
};

const PhysJointLayout* phys_joint_layout(u32 type) { return type < PHYS_JOINT_TYPE_COUNT ? &phys_joint_layouts[type] : nullptr; }

// The head holds three words per lane and five single words, rounded up to whole rows. Width 4
// needs 17 words, so 5 rows; width 8 needs 29, so 4 rows. These must agree with the head counts in
// the layout table.
u32 phys_joint_head_rows(u32 width) { return (3 * width + 5 + width - 1) / width; }

// Counted in floats, not bytes. A ball joint at width 4 takes (5 + 56) * 4 = 244; a type outside
// the table gives 0.
u32 phys_joint_bundle_size(u32 type, u32 width) {
  if (type >= PHYS_JOINT_TYPE_COUNT) return 0;
  return (phys_joint_head_rows(width) + phys_joint_layouts[type].rows) * width;
}

// ---- lane access -----------------------------------------------------------------------------

struct PhysJointLane {
  f32* rows;    // row 0 after the head
  u32* head;
  f32* drive;   // drive rows or null
  u32 width;
  u32 lane;
  // Rows are stored one after another with the lanes side by side, so row 35 of lane 2 at width 4
  // is float 142.
  f32& at(u32 r) const { return rows[(u64)r * width + lane]; }
  f32& d(u32 r) const { return drive[(u64)r * width + lane]; }
  v3 get3(u32 r) const { return v3{at(r), at(r + 1), at(r + 2)}; }
  void set3(u32 r, v3 v) const {
    at(r) = v.x;
    at(r + 1) = v.y;
    at(r + 2) = v.z;
  }
  quat getq(u32 r) const { return quat{at(r), at(r + 1), at(r + 2), at(r + 3)}; }
  void setq(u32 r, quat q) const {
    at(r) = q.x;
    at(r + 1) = q.y;
    at(r + 2) = q.z;
    at(r + 3) = q.w;
  }
  v3 dget3(u32 r) const { return v3{d(r), d(r + 1), d(r + 2)}; }
  // A mask is a word of all ones or all zeros kept in a float row. All ones is a NaN when read as
  // a float, so the bits are copied out and tested as an integer.
  bool mask(u32 r) const {
    u32 v;
    memcpy(&v, &rows[(u64)r * width + lane], 4);
    return v != 0;
  }
  // The bool parameter turns any nonzero flag test into true, so callers can pass an expression
  // such as flags & 256 directly.
  void set_mask(u32 r, bool on) const {
    u32 v = on ? 0xffffffffu : 0u;
    memcpy(&rows[(u64)r * width + lane], &v, 4);
  }
  bool dmask(u32 r) const {
    u32 v;
    memcpy(&v, &drive[(u64)r * width + lane], 4);
    return v != 0;
  }
  void set_dmask(u32 r, bool on) const {
    u32 v = on ? 0xffffffffu : 0u;
    memcpy(&drive[(u64)r * width + lane], &v, 4);
  }
  // Symmetric 3×3 (xx, yy, zz, xy, xz, yz) at row r times v.
  v3 sym(u32 r, v3 v) const {
    f32 xx = at(r), yy = at(r + 1), zz = at(r + 2), xy = at(r + 3), xz = at(r + 4), yz = at(r + 5);
    return v3{xx * v.x + xy * v.y + xz * v.z, xy * v.x + yy * v.y + yz * v.z, xz * v.x + yz * v.y + zz * v.z};
  }
};

// Word order is slots, the five single words, then body_a and body_b. At width 4 the slots are
// words 0 to 3, the single words 4 to 8, body_a 9 to 12 and body_b 13 to 16; the rows start at
// word 20, after three words of padding.
PhysJointHead phys_joint_head(void* bundle, u32 width) {
  u32* h = (u32*)bundle;
  PhysJointHead out;
  out.slots = h;
  out.mask_a = h + width;
  out.mask_b = h + width + 1;
  out.lane_count = h + width + 2;
  out.flags = h + width + 3;
  out.drive_index = h + width + 4;
  out.body_a = (i32*)(h + width + 5);
  out.body_b = (i32*)(h + 2 * width + 5);
  out.rows = (f32*)bundle + (u64)phys_joint_head_rows(width) * width;
  return out;
}

static PhysJointLane phys_lane(void* bundle, u32 width, u32 lane, f32* drive) {
  PhysJointHead h = phys_joint_head(bundle, width);
  return PhysJointLane{h.rows, (u32*)bundle, drive, width, lane};
}

// Returns null when the bundle has no drive record or no drive array exists, and callers use that
// null as their test for a drive. A record spans 42 rows, so index 2 at width 4 starts at float
// 336.
f32* phys_joint_drive_rows_at(void* drive_rows, u32 index, u32 width) {
  return index == PHYS_NONE || !drive_rows ? nullptr : (f32*)drive_rows + (u64)index * PHYS_JOINT_DRIVE_ROWS * width;
}

// ---- vector helpers --------------------------------------------------------------------------

static inline v3 phys_axis_x(quat q) {
  // The three axis helpers return the columns of the rotation matrix of q, which holds only for a
  // unit quaternion.
  return v3{1.0f - 2.0f * (q.y * q.y + q.z * q.z), 2.0f * (q.x * q.y + q.w * q.z), 2.0f * (q.x * q.z - q.w * q.y)};
}
static inline v3 phys_axis_y(quat q) {
  return v3{2.0f * (q.x * q.y - q.w * q.z), 1.0f - 2.0f * (q.x * q.x + q.z * q.z), 2.0f * (q.y * q.z + q.w * q.x)};
}
static inline v3 phys_axis_z(quat q) {
  return v3{2.0f * (q.x * q.z + q.w * q.y), 2.0f * (q.y * q.z - q.w * q.x), 1.0f - 2.0f * (q.x * q.x + q.y * q.y)};
}
static inline quat phys_qneg(quat q) { return quat{-q.x, -q.y, -q.z, -q.w}; }
static inline f32 phys_len(v3 v) { return sqrtf(v3_dot(v, v)); }
static inline f32 phys_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// atan2 for non-negative arguments (the joints' angle function).
static f32 phys_atan2_pos(f32 p, f32 q) {
  // Dividing the smaller argument by the larger keeps the polynomial's input within 0 to 1; the
  // other half of the quadrant is mirrored from pi/2. Both arguments zero give 0 because the
  // divisor becomes 1. For p = q = 1 the result is about 0.78543, close to pi/4.
  f32 mx = p > q ? p : q, mn = p < q ? p : q;
  f32 r = mn / (mx > 0.0f ? mx : 1.0f);
  f32 r2 = r * r;
  f32 a = r + r * r2 * (-0.33213073f + 0.18681417f * r2 - 0.09409795f * r2 * r2 + 0.024840284f * r2 * r2 * r2);
  return q < p ? PHYS_HALF_PI - a : a;
}

// Inverse of a symmetric 3×3 (xx, yy, zz, xy, xz, yz), zero when singular.
static void phys_sym_inverse(const f32 s[6], f32 out[6]) {
  f32 xx = s[0], yy = s[1], zz = s[2], xy = s[3], xz = s[4], yz = s[5];
  f32 cxx = yy * zz - yz * yz, cxy = xz * yz - xy * zz, cxz = xy * yz - xz * yy;
  f32 det = xx * cxx + xy * cxy + xz * cxz;
  // The determinant is compared with exact zero. Two bodies without inverse inertia give a zero
  // matrix here, which makes the later impulse zero instead of infinite or NaN.
  f32 f = det != 0.0f ? 1.0f / det : 0.0f;
  out[0] = cxx * f;
  out[1] = (xx * zz - xz * xz) * f;
  out[2] = (xx * yy - xy * xy) * f;
  out[3] = cxy * f;
  out[4] = cxz * f;
  out[5] = (xz * xy - xx * yz) * f;
}

static v3 phys_sym_apply(const f32 s[6], v3 v) {
  return v3{s[0] * v.x + s[3] * v.y + s[4] * v.z, s[3] * v.x + s[1] * v.y + s[5] * v.z,
            s[4] * v.x + s[5] * v.y + s[2] * v.z};
}

// [r]ₓᵀ I [r]ₓ added into k (symmetric).
static void phys_add_skew_inertia(f32 k[6], const f32 i[6], v3 r) {
  // This is the angular share of an anchor's effective inverse mass: how far a force at arm r
  // moves the anchor by turning the body. With unit inertia and r = (1, 0, 0) it adds 1 to yy and
  // zz and nothing to xx, since a push along the arm causes no turn.
  f32 xx = i[0], yy = i[1], zz = i[2], xy = i[3], xz = i[4], yz = i[5];
  f32 rx = r.x, ry = r.y, rz = r.z;
  k[0] += rz * rz * yy - 2.0f * ry * rz * yz + ry * ry * zz;
  k[1] += rz * rz * xx - 2.0f * rx * rz * xz + rx * rx * zz;
  k[2] += ry * ry * xx - 2.0f * rx * ry * xy + rx * rx * yy;
  k[3] += -rz * rz * xy + ry * rz * xz + rx * rz * yz - rx * ry * zz;
  k[4] += ry * rz * xy - ry * ry * xz - rx * rz * yy + rx * ry * yz;
  k[5] += -ry * rz * xx + rx * rz * xy + rx * ry * xz - rx * rx * yz;
}

// ---- lanes: write, clear, impulses -----------------------------------------------------------

enum : u32 {
  // Each value is the first row of its quantity, and the distance to the next is its length.
  // Moving a row also means changing the row counts and carried lists in phys_joint_layouts:
  // JW_ACC = 62 is the source of the 62, 63, 64 in the weld entry, and its three rows end the 65.
  JC_IA = 0, JC_IB = 6, JC_RA = 12, JC_RB = 15, JC_SEP = 18, JC_FA = 21, JC_FB = 25, JC_SOFT = 29, JC_LSOFT = 32,
  JC_ACC = 35, JC_FRAME_A = 38, JC_FRAME_B = 42, JC_ANCHOR_A = 46, JC_ANCHOR_B = 49, JC_HZ = 52, JC_ZETA = 53,
  JC_LHZ = 54, JC_LZETA = 55,
  // weld
  JW_MASS = 56, JW_ACC = 62,
  // hinge
  JH_A1 = 56, JH_A2 = 59, JH_ACC1 = 62, JH_ACC2 = 63, JH_AXIS = 64, JH_IAA = 67, JH_IBA = 70, JH_MASS = 73, JH_MCAP = 74,
  // Lower limit, upper limit, lock and motor must stay consecutive here and in the swing-twist
  // rows, because the reset and the impulse mapping reach them as offsets 0 to 3 from the first.
  JH_LOW = 75, JH_UP = 76, JH_LOCK = 77, JH_MOT = 78, JH_TMIN = 79, JH_TMAX = 80, JH_MSPEED = 81, JH_MTARGET = 82,
  JH_MTORQUE = 83, JH_MK_LIMIT = 84, JH_MK_LOCKED = 85, JH_MK_MOTOR = 86, JH_MK_POS = 87, JH_FAXIS = 88, JH_FMASS = 91,
  JH_FCAP = 92, JH_FACC = 93, JH_FTORQUE = 94,
  // cone and swing (shared by the swing-twist)
  JS_AXIS = 56, JS_IA = 59, JS_IB = 62, JS_MASS = 65, JS_ACC = 66, JS_HALF_Y = 67, JS_SIN_Y = 68, JS_SIN_Z = 69,
  JS_MK_ELL = 70, JS_MK_REV = 71, JS_MK_OFF = 72, JCONE_FRICTION = 73,
  // swing-twist
  JT_T = 73, JT_IAT = 76, JT_IBT = 79, JT_MASS = 82, JT_BOUND = 83, JT_LOW = 84, JT_UP = 85, JT_LOCK = 86, JT_MOT = 87,
  JT_TMIN = 88, JT_TMAX = 89, JT_MSPEED = 90, JT_MTARGET = 91, JT_MTORQUE = 92, JT_MK_LIMIT = 93, JT_MK_LOCKED = 94,
  // The 24-row friction block follows the type's own rows, so a swing-twist joint ends at row 97 +
  // 24 = 121 and a cone at 73 + 24 = 97.
  JT_MK_MOTOR = 95, JT_MK_POS = 96, JT_FRICTION = 97,
  // drive joint
  JD_MASS = 56, JD_FRAC = 59, JD_BIAS = 62, JD_CAP = 65, JD_FEED = 68, JD_ACC = 71, JD_TARGET = 74, JD_MAXF = 77,
  JD_HZ = 80, JD_ZETA = 81, JD_K = 82, JD_C = 83, JD_GRAV = 84, JD_MK_AXIS = 85, JD_MK_STIFF = 88,
  // friction block
  JF_AXES = 0, JF_MASS = 9, JF_INV = 15, JF_ACC = 18, JF_TORQUE = 21,
  // drive rows
  DR_AXES = 0, DR_MASS = 9, DR_FRAC = 12, DR_BIAS = 15, DR_CAP = 18, DR_ACC = 21, DR_TARGET = 24, DR_TWIST = 28,
  // These rows belong to the separate drive record, not to the bundle, and are reached through d()
  // and its relatives.
  DR_VEL = 29, DR_MK_X = 32, DR_MK_YZ = 33, DR_MAXT = 34, DR_MK_STIFF = 37, DR_HZ = 38, DR_ZETA = 39, DR_K = 40,
  DR_C = 41,
};

static u32 phys_friction_base(u32 type) {
  // Only cone and swing-twist joints own a friction block. A hinge keeps its single friction axis
  // in its own rows, so callers check the type before adding offsets to this base.
  return type == PHYSICS_JOINT_CONE ? (u32)JCONE_FRICTION : type == PHYSICS_JOINT_SWING_TWIST ? (u32)JT_FRICTION : PHYS_NONE;
}

void phys_joint_lane_write(u32 type, void* bundle, u32 width, u32 lane, const PhysJointData* data, f32* drive,
                           const PhysJointDrive* dr) {
  // Only description rows are written. Accumulated impulses, slots, body indices, dynamic masks
  // and the head's flags stay as they were, and derived rows such as masses and caps keep their
  // old values until the next preparation.
  PhysJointLane L = phys_lane(bundle, width, lane, drive);
  L.setq(JC_FRAME_A, data->frame_a);
  L.setq(JC_FRAME_B, data->frame_b);
  L.set3(JC_ANCHOR_A, data->anchor_a);
  L.set3(JC_ANCHOR_B, data->anchor_b);
  L.at(JC_HZ) = data->hertz;
  L.at(JC_ZETA) = data->damping_ratio;
  L.at(JC_LHZ) = data->limit_hertz;
  L.at(JC_LZETA) = data->limit_damping_ratio;
  u32 f = data->flags;
  if (type == PHYSICS_JOINT_HINGE) {
    L.at(JH_TMIN) = data->twist_min;
    L.at(JH_TMAX) = data->twist_max;
    L.at(JH_MSPEED) = data->motor_speed;
    L.at(JH_MTARGET) = data->motor_target;
    L.at(JH_MTORQUE) = data->motor_max_torque;
    L.set_mask(JH_MK_LIMIT, f & PHYS_JF_TWIST_LIMIT);
    L.set_mask(JH_MK_LOCKED, f & PHYS_JF_TWIST_LOCKED);
    L.set_mask(JH_MK_MOTOR, f & PHYS_JF_MOTOR);
    L.set_mask(JH_MK_POS, f & PHYS_JF_MOTOR_POSITION);
    // A hinge has one free axis, so only the x component of the friction torque is used.
    L.at(JH_FTORQUE) = data->friction.x;
  } else if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
    L.at(JS_HALF_Y) = data->half_cone_y;
    L.at(JS_SIN_Y) = data->swing_sin_y;
    L.at(JS_SIN_Z) = data->swing_sin_z;
    L.set_mask(JS_MK_ELL, f & PHYS_JF_ELLIPTICAL);
    L.set_mask(JS_MK_REV, f & PHYS_JF_SWING_REVERSED);
    L.set_mask(JS_MK_OFF, f & PHYS_JF_LIMITS_OFF);
    L.set3(phys_friction_base(type) + JF_TORQUE, data->friction);
    if (type == PHYSICS_JOINT_SWING_TWIST) {
      L.at(JT_TMIN) = data->twist_min;
      L.at(JT_TMAX) = data->twist_max;
      L.at(JT_MSPEED) = data->motor_speed;
      L.at(JT_MTARGET) = data->motor_target;
      L.at(JT_MTORQUE) = data->motor_max_torque;
      L.set_mask(JT_MK_LIMIT, f & PHYS_JF_TWIST_LIMIT);
      L.set_mask(JT_MK_LOCKED, f & PHYS_JF_TWIST_LOCKED);
      L.set_mask(JT_MK_MOTOR, f & PHYS_JF_MOTOR);
      L.set_mask(JT_MK_POS, f & PHYS_JF_MOTOR_POSITION);
    }
  } else if (type == PHYSICS_JOINT_DRIVE) {
    L.set3(JD_TARGET, data->linear_target);
    L.set3(JD_MAXF, data->linear_max_force);
    L.at(JD_HZ) = data->linear_hertz;
    L.at(JD_ZETA) = data->linear_damping_ratio;
    L.at(JD_K) = data->linear_stiffness;
    L.at(JD_C) = data->linear_damping;
    L.at(JD_GRAV) = data->gravity_feed;
    // Each of the low three bits becomes a lane mask; linear_flags 5 drives x and z and leaves y
    // free.
    for (u32 i = 0; i < 3; ++i) L.set_mask(JD_MK_AXIS + i, (data->linear_flags >> i) & 1);
    L.set_mask(JD_MK_STIFF, data->linear_flags & 8);
  }
  if (drive) {
    static const PhysJointDrive none = {{0, 0, 0, 1}, 0, {0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0, 0};
    // Lanes of one bundle share a drive record even if some of their joints have no drive. Such a
    // lane receives an identity target and cleared masks, so nothing from a previous user of the
    // lane keeps driving it.
    const PhysJointDrive* x = (dr && (f & PHYS_JF_DRIVE)) ? dr : &none;
    L.d(DR_TARGET) = x->target.x;
    L.d(DR_TARGET + 1) = x->target.y;
    L.d(DR_TARGET + 2) = x->target.z;
    L.d(DR_TARGET + 3) = x->target.w;
    L.d(DR_TWIST) = x->target_twist;
    L.d(DR_VEL) = x->target_velocity.x;
    L.d(DR_VEL + 1) = x->target_velocity.y;
    L.d(DR_VEL + 2) = x->target_velocity.z;
    L.d(DR_MAXT) = x->max_torque.x;
    L.d(DR_MAXT + 1) = x->max_torque.y;
    L.d(DR_MAXT + 2) = x->max_torque.z;
    L.d(DR_HZ) = x->hertz;
    L.d(DR_ZETA) = x->damping_ratio;
    L.d(DR_K) = x->stiffness;
    L.d(DR_C) = x->damping;
    L.set_dmask(DR_MK_X, x->flags & 1);
    L.set_dmask(DR_MK_YZ, x->flags & 2);
    L.set_dmask(DR_MK_STIFF, x->flags & 4);
  }
}

void phys_joint_lane_clear(u32 type, void* bundle, u32 width, u32 lane) {
  PhysJointHead h = phys_joint_head(bundle, width);
  u32 rows = phys_joint_layouts[type].rows;
  // Zeroing covers accumulated impulses as well as the description. The frames then need w = 1 to
  // be valid rotations, and the swing sines need 1 because the ellipse test divides by them.
  for (u32 r = 0; r < rows; ++r) h.rows[(u64)r * width + lane] = 0.0f;
  h.rows[(u64)(JC_FRAME_A + 3) * width + lane] = 1.0f;
  h.rows[(u64)(JC_FRAME_B + 3) * width + lane] = 1.0f;
  if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
    h.rows[(u64)JS_SIN_Y * width + lane] = 1.0f;
    h.rows[(u64)JS_SIN_Z * width + lane] = 1.0f;
  }
  h.slots[lane] = PHYS_NONE;
  // A body index of -1 means no body: the preparation gives it identity rotation and no mass, and
  // the kernels read the shared zero velocity row for it.
  h.body_a[lane] = -1;
  h.body_b[lane] = -1;
  *h.mask_a &= ~(1u << lane);
  *h.mask_b &= ~(1u << lane);
}

void phys_joint_bundle_init(u32 type, void* bundle, u32 width) {
  // Zeroing the block also sets the lane count and flags to 0, so kernels skip the new bundle. The
  // loop below then gives the lanes their nonzero defaults.
  memset(bundle, 0, (u64)phys_joint_bundle_size(type, width) * 4);
  PhysJointHead h = phys_joint_head(bundle, width);
  *h.drive_index = PHYS_NONE;
  for (u32 l = 0; l < width; ++l) phys_joint_lane_clear(type, bundle, width, l);
}

void phys_drive_lane_clear(f32* drive, u32 width, u32 lane) {
  // Cleared masks are what turn the lane off. The target becomes a zero quaternion, which is not a
  // rotation, so the lane has to be written before a mask is set.
  for (u32 r = 0; r < PHYS_JOINT_DRIVE_ROWS; ++r) drive[(u64)r * width + lane] = 0.0f;
}

void phys_drive_lane_copy(f32* to, u32 to_lane, const f32* from, u32 from_lane, u32 width) {
  for (u32 r = 0; r < PHYS_JOINT_DRIVE_ROWS; ++r) to[(u64)r * width + to_lane] = from[(u64)r * width + from_lane];
}

void phys_joint_lane_copy(u32 type, void* to, u32 to_lane, const void* from, u32 from_lane, u32 width) {
  // Moves one joint's rows, slot, bodies and dynamic bits. The words shared by the whole bundle
  // (lane count, flags, drive index) are left alone, and the drive rows need their own
  // phys_drive_lane_copy.
  PhysJointHead a = phys_joint_head(to, width), b = phys_joint_head((void*)from, width);
  u32 rows = phys_joint_layouts[type].rows;
  for (u32 r = 0; r < rows; ++r) a.rows[(u64)r * width + to_lane] = b.rows[(u64)r * width + from_lane];
  a.slots[to_lane] = b.slots[from_lane];
  a.body_a[to_lane] = b.body_a[from_lane];
  a.body_b[to_lane] = b.body_b[from_lane];
  *a.mask_a = (*a.mask_a & ~(1u << to_lane)) | (((*b.mask_a >> from_lane) & 1u) << to_lane);
  *a.mask_b = (*a.mask_b & ~(1u << to_lane)) | (((*b.mask_b >> from_lane) & 1u) << to_lane);
}

// The rows that hold each word of PhysJointImpulses for a type (PHYS_NONE: not carried).
static void phys_impulse_rows(u32 type, u32 rows[22]) {
  // The 22 entries follow the field order of PhysJointImpulses: anchor 0, weld 3, hinge 6, twist
  // 8, swing 12, friction 13, drive 16, linear 19. A new field there has to be matched here.
  // Entries 16 to 18 stay PHYS_NONE because those impulses live in the drive record.
  for (u32 i = 0; i < 22; ++i) rows[i] = PHYS_NONE;
  if (type != PHYSICS_JOINT_DRIVE)
    for (u32 i = 0; i < 3; ++i) rows[i] = JC_ACC + i;
  if (type == PHYSICS_JOINT_WELD)
    for (u32 i = 0; i < 3; ++i) rows[3 + i] = JW_ACC + i;
  if (type == PHYSICS_JOINT_HINGE) {
    rows[6] = JH_ACC1;
    rows[7] = JH_ACC2;
    for (u32 i = 0; i < 4; ++i) rows[8 + i] = JH_LOW + i;
    rows[13] = JH_FACC;
  }
  if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
    rows[12] = JS_ACC;
    for (u32 i = 0; i < 3; ++i) rows[13 + i] = phys_friction_base(type) + JF_ACC + i;
  }
  if (type == PHYSICS_JOINT_SWING_TWIST)
    for (u32 i = 0; i < 4; ++i) rows[8 + i] = JT_LOW + i;
  if (type == PHYSICS_JOINT_DRIVE)
    for (u32 i = 0; i < 3; ++i) rows[19 + i] = JD_ACC + i;
}

void phys_joint_lane_save_impulses(u32 type, void* bundle, u32 width, u32 lane, const f32* drive, PhysJointImpulses* out) {
  PhysJointLane L = phys_lane(bundle, width, lane, (f32*)drive);
  f32* words = (f32*)out;
  u32 rows[22];
  phys_impulse_rows(type, rows);
  // Words that the type does not carry are stored as zero, so the record holds no uninitialised
  // values.
  for (u32 i = 0; i < 22; ++i) words[i] = rows[i] != PHYS_NONE ? L.at(rows[i]) : 0.0f;
  // Overwrites words 16 to 18, which the loop above has just set to zero, with the drive impulses
  // when a record exists.
  for (u32 i = 0; i < 3; ++i) words[16 + i] = drive ? L.d(DR_ACC + i) : 0.0f;
}

void phys_joint_lane_restore_impulses(u32 type, void* bundle, u32 width, u32 lane, f32* drive,
                                      const PhysJointImpulses* in) {
  PhysJointLane L = phys_lane(bundle, width, lane, drive);
  const f32* words = (const f32*)in;
  u32 rows[22];
  phys_impulse_rows(type, rows);
  // Rows without a matching word are left untouched, so restoring changes accumulated impulses
  // only.
  for (u32 i = 0; i < 22; ++i)
    if (rows[i] != PHYS_NONE) L.at(rows[i]) = words[i];
  if (drive)
    for (u32 i = 0; i < 3; ++i) L.d(DR_ACC + i) = words[16 + i];
}

void phys_joint_lane_reset_impulses(u32 type, void* bundle, u32 width, u32 lane, const PhysJointData* data, f32* drive) {
  // Drops impulses of features that the description has switched off; otherwise their old values
  // would return if the feature were enabled again, or show up in the reaction. The drive masks
  // are read from the rows, so phys_joint_lane_write has to run before this.
  PhysJointLane L = phys_lane(bundle, width, lane, drive);
  u32 f = data->flags;
  if (type == PHYSICS_JOINT_HINGE || type == PHYSICS_JOINT_SWING_TWIST) {
    u32 low = type == PHYSICS_JOINT_HINGE ? (u32)JH_LOW : (u32)JT_LOW;
    // From low on, the offsets are lower limit, upper limit, lock and motor. A free twist clears
    // the first three, a locked twist clears both limits, and a ranged twist clears only the lock.
    if (!(f & PHYS_JF_TWIST_LIMIT)) {
      L.at(low) = L.at(low + 1) = L.at(low + 2) = 0.0f;
    } else if (f & PHYS_JF_TWIST_LOCKED) {
      L.at(low) = L.at(low + 1) = 0.0f;
    } else {
      L.at(low + 2) = 0.0f;
    }
    if (!(f & PHYS_JF_MOTOR)) L.at(low + 3) = 0.0f;
  }
  if ((type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) && (f & PHYS_JF_LIMITS_OFF)) L.at(JS_ACC) = 0.0f;
  if (type == PHYSICS_JOINT_DRIVE)
    for (u32 i = 0; i < 3; ++i)
      if (!((data->linear_flags >> i) & 1)) L.at(JD_ACC + i) = 0.0f;
  if (drive) {
    if (!(f & PHYS_JF_DRIVE)) {
      L.d(DR_ACC) = L.d(DR_ACC + 1) = L.d(DR_ACC + 2) = 0.0f;
    } else {
      if (!L.dmask(DR_MK_X)) L.d(DR_ACC) = 0.0f;
      if (!L.dmask(DR_MK_YZ)) L.d(DR_ACC + 1) = L.d(DR_ACC + 2) = 0.0f;
    }
  }
}

// ---- reaction --------------------------------------------------------------------------------

void phys_joint_reaction(u32 type, void* bundle, u32 width, u32 lane, const f32* drive, f32 rate, v3* force, v3* torque) {
  PhysJointLane L = phys_lane(bundle, width, lane, (f32*)drive);
  // Collects the impulse acting on body B. A drive joint adds the gravity feed because that part
  // is applied at warm start but kept outside the accumulator.
  v3 f = type == PHYSICS_JOINT_DRIVE ? v3_add(L.get3(JD_ACC), L.get3(JD_FEED)) : L.get3(JC_ACC);
  v3 t = {0, 0, 0};
  if (type == PHYSICS_JOINT_WELD) {
    t = L.get3(JW_ACC);
  } else if (type == PHYSICS_JOINT_HINGE) {
    t = v3_add(v3_scale(L.get3(JH_A1), L.at(JH_ACC1)), v3_scale(L.get3(JH_A2), L.at(JH_ACC2)));
    // Twist, hinge friction and swing impulses are applied with the opposite sign (plus on A,
    // minus on B), so they are subtracted here, while the hinge lock rows and the drive are added.
    f32 tw = L.at(JH_LOW) - L.at(JH_UP) + L.at(JH_LOCK) + L.at(JH_MOT);
    t = v3_sub(t, v3_scale(L.get3(JH_AXIS), tw));
    t = v3_sub(t, v3_scale(L.get3(JH_FAXIS), L.at(JH_FACC)));
  } else if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
    t = v3_sub(L.get3(phys_friction_base(type) + JF_ACC), v3_scale(L.get3(JS_AXIS), L.at(JS_ACC)));
    if (type == PHYSICS_JOINT_SWING_TWIST) {
      f32 tw = L.at(JT_LOW) - L.at(JT_UP) + L.at(JT_LOCK) + L.at(JT_MOT);
      t = v3_sub(t, v3_scale(L.get3(JT_T), tw));
    }
  }
  // A weld runs without its drive rows in every kernel, so they must not count in its torque
  // either. The sums are then multiplied by the substep rate to turn impulse into force: an
  // impulse of 0.5 at rate 240 reads as 120.
  if (drive && type != PHYSICS_JOINT_WELD) {
    for (u32 i = 0; i < 3; ++i) t = v3_add(t, v3_scale(L.dget3(DR_AXES + 3 * i), L.d(DR_ACC + i)));
  }
  *force = v3_scale(f, rate);
  *torque = v3_scale(t, rate);
}

// ---- preparation -----------------------------------------------------------------------------

struct PhysPrepBody {
  quat rotation;
  v3 center;
  v3 local_center;
  f32 inv_mass;
  f32 gravity_scale;
  f32 inertia[6];
};

static void phys_prep_body(const PhysicsWorld* w, i32 row, bool dynamic, PhysPrepBody* out) {
  memset(out, 0, sizeof(*out));
  out->rotation = quat{0, 0, 0, 1};
  // The value -1 must be tested before the general negative case, since it too has its top bit set
  // and would be taken for a static row.
  if (row == -1) return;
  const PhysBodyStateRow* st;
  if (row < 0) {
    // Other negative values carry a static row in their low 31 bits: 0x80000003 means static row
    // 3. Inverse mass and inertia stay zero, so the joint cannot move the body.
    st = &w->sets[PHYS_SET_STATIC].states[(u32)row & 0x7fffffffu];
  } else {
    st = &w->sets[PHYS_SET_AWAKE].states[row];
    // An awake body whose mask bit is clear keeps zero inverse mass and inertia in the prepared
    // rows, yet its rotation and centre are still read, so the joint follows its pose.
    if (dynamic) {
      const f32* ii = (const f32*)((const u8*)w->body_rows + 64ull * (u32)row);
      for (u32 k = 0; k < 6; ++k) out->inertia[k] = ii[k];
      out->inv_mass = st->inv_mass;
    }
  }
  out->rotation = st->rotation;
  out->center = st->world_center;
  out->local_center = st->local_center;
  out->gravity_scale = st->gravity_scale;
}

static void phys_softness_rows(const PhysJointLane& L, u32 from, u32 to, f32 h, f32 rate) {
  f32 hz = L.at(from), zeta = L.at(from + 1);
  // The frequency is capped at a quarter of the substep rate, because a stiffer spring could not
  // be resolved by the step; at rate 240 anything above 60 Hz acts as 60.
  f32 f = hz < 0.25f * rate ? hz : 0.25f * rate;
  if (!(f > 0.0f)) {
    // A zero frequency leaves the biased pass with no push and no leak, so the accumulated impulse
    // stays as it is.
    L.at(to) = L.at(to + 1) = L.at(to + 2) = 0.0f;
    return;
  }
  f32 omega = PHYS_TWO_PI_J * f;
  // The three rows are the position bias rate, the impulse scale and the share of the old impulse
  // given back. With 60 Hz, damping 2 and h = 1/240, omega * h is 1.571, d is 5.571 and a is
  // 8.751, giving about 67.7, 0.897 and 0.103. The last two add up to 1.
  f32 d = 2.0f * zeta + omega * h;
  f32 a = omega * h * d;
  L.at(to) = omega / d;
  L.at(to + 1) = a / (1.0f + a);
  L.at(to + 2) = 1.0f / (1.0f + a);
}

// Common rows 0..34; returns the summed inverse inertia and, when asked, the anchor coupling.
static void phys_prepare_common(const PhysicsWorld* w, const PhysJointLane& L, const PhysJointHead& h, f32 h_step,
                                f32 rate, f32 sum[6], f32* k_out, f32* inv_mass_a, f32* gravity_a) {
  PhysPrepBody a, b;
  u32 lane = L.lane;
  phys_prep_body(w, h.body_a[lane], (*h.mask_a >> lane) & 1, &a);
  phys_prep_body(w, h.body_b[lane], (*h.mask_b >> lane) & 1, &b);
  for (u32 k = 0; k < 6; ++k) {
    L.at(JC_IA + k) = a.inertia[k];
    L.at(JC_IB + k) = b.inertia[k];
    sum[k] = a.inertia[k] + b.inertia[k];
  }
  // The frames are stored in world space as of the start of the step; the kernels later turn them
  // by each body's rotation delta.
  L.setq(JC_FA, quat_mul(a.rotation, L.getq(JC_FRAME_A)));
  L.setq(JC_FB, quat_mul(b.rotation, L.getq(JC_FRAME_B)));
  // Anchors are given from the body origin, but impulses act about the centre of mass, so the
  // local centre is subtracted before rotating.
  v3 ra = quat_rotate(a.rotation, v3_sub(L.get3(JC_ANCHOR_A), a.local_center));
  v3 rb = quat_rotate(b.rotation, v3_sub(L.get3(JC_ANCHOR_B), b.local_center));
  L.set3(JC_RA, ra);
  L.set3(JC_RB, rb);
  // With the start distance between centres stored, the kernels need only position deltas to find
  // the current anchor gap.
  L.set3(JC_SEP, v3_sub(b.center, a.center));
  phys_softness_rows(L, JC_HZ, JC_SOFT, h_step, rate);
  phys_softness_rows(L, JC_LHZ, JC_LSOFT, h_step, rate);
  // Only drive joints ask for this matrix, as their spring masses are fixed for the step. Other
  // joints with an anchor lock rebuild it from the current arms in each pass.
  if (k_out) {
    f32 m = a.inv_mass + b.inv_mass;
    f32 k[6] = {m, m, m, 0, 0, 0};
    phys_add_skew_inertia(k, a.inertia, ra);
    phys_add_skew_inertia(k, b.inertia, rb);
    memcpy(k_out, k, sizeof(k));
    *inv_mass_a = a.inv_mass;
    *gravity_a = a.gravity_scale;
  }
}

static quat phys_relative(quat fa, quat fb) {
  quat r = quat_mul(quat_conj(fa), fb);
  // A quaternion and its negative are the same rotation. Choosing w >= 0 takes the shorter way
  // round, so small errors have small x, y and z and angle formulas stay within half a turn.
  return r.w < 0.0f ? phys_qneg(r) : r;
}

static void phys_spring_terms(f32 m, f32 hz, f32 zeta, f32 k_stiff, f32 c_stiff, bool stiff, f32 h, f32 rate, f32* soft,
                              f32* frac, f32* bias) {
  // Turns a spring into soft constraint terms that stay stable when stiff. The frequency form
  // scales with the effective mass m (k = m * omega², c = 2 * zeta * omega * m), so equal settings
  // move light and heavy bodies alike; the stiffness form uses k and c as given.
  f32 omega = PHYS_TWO_PI_J * (hz < 0.25f * rate ? hz : 0.25f * rate);
  f32 wmax = rate * PHYS_HALF_PI;
  f32 k = stiff ? k_stiff : m * omega * omega;
  f32 c = stiff ? c_stiff : 2.0f * zeta * omega * m;
  // The limit equals the stiffness at a quarter of the rate, which the frequency form already
  // respects, so in practice it restrains the stiffness form.
  f32 kmax = m * wmax * wmax;
  k = k < kmax ? k : kmax;
  f32 d = c + k * h;
  // With m = 2, k = 300, c = 5 and h = 0.01, d is 8, the bias is 37.5, the soft mass 1/13 = 0.077
  // and the fraction 0.96. An undriven axis arrives with m = 0 and gets zeros, which produce no
  // impulse.
  if (m > 0.0f && d > 0.0f) {
    *bias = k / d;
    *soft = 1.0f / (1.0f / m + 1.0f / (d * h));
    *frac = *soft / (d * h);
  } else {
    *soft = *frac = *bias = 0.0f;
  }
}

static void phys_prepare_drive(const PhysJointLane& L, const f32 sum[6], bool hinge, f32 h, f32 rate) {
  v3 axes[3];
  // A hinge is driven about the joint axis of body A alone. Its two zero axes have no inverse
  // inertia along them, so their mass becomes zero below. Other types are driven about the axes of
  // B's frame.
  if (hinge) {
    axes[0] = phys_axis_x(L.getq(JC_FA));
    axes[1] = axes[2] = v3{0, 0, 0};
  } else {
    quat fb = L.getq(JC_FB);
    axes[0] = phys_axis_x(fb);
    axes[1] = phys_axis_y(fb);
    axes[2] = phys_axis_z(fb);
  }
  bool stiff = L.dmask(DR_MK_STIFF);
  for (u32 i = 0; i < 3; ++i) {
    L.d(DR_AXES + 3 * i) = axes[i].x;
    L.d(DR_AXES + 3 * i + 1) = axes[i].y;
    L.d(DR_AXES + 3 * i + 2) = axes[i].z;
    bool on = i == 0 ? L.dmask(DR_MK_X) : L.dmask(DR_MK_YZ);
    f32 k = v3_dot(axes[i], phys_sym_apply(sum, axes[i]));
    f32 m = on && k > 0.0f ? 1.0f / k : 0.0f;
    f32 soft, frac, bias;
    phys_spring_terms(m, L.d(DR_HZ), L.d(DR_ZETA), L.d(DR_K), L.d(DR_C), stiff, h, rate, &soft, &frac, &bias);
    L.d(DR_MASS + i) = soft;
    L.d(DR_FRAC + i) = frac;
    L.d(DR_BIAS + i) = bias;
    f32 cap = L.d(DR_MAXT + i);
    // A torque cap becomes an impulse cap for one substep: 50 at h = 0.01 gives 0.5. An uncapped
    // axis keeps the largest float, as scaling it would turn it into a finite limit.
    L.d(DR_CAP + i) = cap >= PHYS_MAX_FLOAT ? PHYS_MAX_FLOAT : cap * h;
  }
}

static void phys_prepare_friction(const PhysJointLane& L, u32 base, const f32 sum[6], f32 h) {
  quat fb = L.getq(JC_FB);
  v3 axes[3] = {phys_axis_x(fb), phys_axis_y(fb), phys_axis_z(fb)};
  bool active[3];
  u32 n_active = 0;
  for (u32 i = 0; i < 3; ++i) {
    L.set3(base + JF_AXES + 3 * i, axes[i]);
    // The reciprocal of the largest impulse per axis lets the friction step test its ellipsoid by
    // multiplication. Torque 12 at h = 0.01 allows 0.12 and stores 8.33; zero torque stores 0,
    // which marks the axis as free.
    f32 p = L.at(base + JF_TORQUE + i) * h;
    L.at(base + JF_INV + i) = p > 0.0f ? 1.0f / p : 0.0f;
    active[i] = L.at(base + JF_TORQUE + i) > 0.0f;
    n_active += active[i];
  }
  f32 m[6];
  // With friction on all three axes the full inverse inertia matrix can be inverted at once.
  // Otherwise the mass must act in the span of the active axes only, or friction would also resist
  // the free ones.
  if (n_active == 3) {
    phys_sym_inverse(sum, m);
  } else {
    f32 a[3][3];
    for (u32 i = 0; i < 3; ++i)
      for (u32 j = 0; j < 3; ++j)
        a[i][j] = (active[i] && active[j]) ? v3_dot(axes[i], phys_sym_apply(sum, axes[j])) : (i == j ? 1.0f : 0.0f);
    f32 s[6] = {a[0][0], a[1][1], a[2][2], a[0][1], a[0][2], a[1][2]}, inv[6];
    phys_sym_inverse(s, inv);
    f32 ai[3][3] = {{inv[0], inv[3], inv[4]}, {inv[3], inv[1], inv[5]}, {inv[4], inv[5], inv[2]}};
    for (u32 k = 0; k < 6; ++k) m[k] = 0.0f;
    static const u32 pr[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
    for (u32 i = 0; i < 3; ++i) {
      for (u32 j = 0; j < 3; ++j) {
        if (!active[i] || !active[j]) continue;
        v3 ui = axes[i], uj = axes[j];
        f32 c = ai[i][j];
        f32 u[3] = {ui.x, ui.y, ui.z}, v[3] = {uj.x, uj.y, uj.z};
        // Expands the reduced inverse back to world space as a sum of outer products. Six entries
        // are enough because the result is symmetric.
        for (u32 k = 0; k < 6; ++k) m[k] += c * u[pr[k][0]] * v[pr[k][1]];
      }
    }
    // The axes turn with body B, so last step's impulse may now point partly along a free axis.
    // Projecting it keeps the warm start from applying friction there.
    v3 acc = L.get3(base + JF_ACC), proj = {0, 0, 0};
    for (u32 i = 0; i < 3; ++i)
      if (active[i]) proj = v3_add(proj, v3_scale(axes[i], v3_dot(axes[i], acc)));
    L.set3(base + JF_ACC, proj);
  }
  for (u32 k = 0; k < 6; ++k) L.at(base + JF_MASS + k) = m[k];
}

// The boundary frame of the elliptical cone nearest to R and whether R lies inside.
static quat phys_ellipse_boundary(const PhysJointLane& L, quat fa, quat r, bool* inside) {
  // Splits the relative rotation into swing times twist about x and keeps the swing's y and z,
  // which are the sine of half the swing angle times its axis. A zero length leaves the twist
  // undefined, and the zero factor avoids the division.
  f32 t = sqrtf(r.x * r.x + r.w * r.w);
  f32 it = t > 0.0f ? 1.0f / t : 0.0f;
  f32 sy = (r.y * r.w - r.z * r.x) * it, sz = (r.z * r.w + r.y * r.x) * it;
  f32 c = 1.0f, s = 0.0f;
  if (L.mask(JS_MK_REV)) {
    // These are the cosine and sine of the full twist angle. In the reversed form the swing is
    // turned by minus the twist, so the ellipse is fixed to B's frame instead of A's; the result
    // is turned back below.
    c = (r.w * r.w - r.x * r.x) * it * it;
    s = 2.0f * r.w * r.x * it * it;
  }
  f32 y = c * sy + s * sz, z = c * sz - s * sy;
  // The semi-axes are sines, to match the swing components. With limits 0.5 for y and 0.25 for z,
  // the swing (0.3, 0.1) gives 0.36 + 0.16 = 0.52 and lies inside.
  f32 b = L.at(JS_SIN_Y), a = L.at(JS_SIN_Z);
  *inside = (z / a) * (z / a) + (y / b) * (y / b) <= 1.0f;
  f32 yp, zp;
  phys_ellipse_nearest(b, a, y, z, &yp, &zp);
  f32 y2 = c * yp - s * zp, z2 = c * zp + s * yp;
  // Rounding can push the squared length slightly above 1, so the remainder is held at zero before
  // the root to avoid a NaN.
  f32 ww = 1.0f - y2 * y2 - z2 * z2;
  quat sw = {0, y2, z2, sqrtf(ww > 0.0f ? ww : 0.0f)};
  return quat_mul(fa, sw);
}

// Swing rows 56..65; returns the plain cone axis (zero when undefined) and the twist ratio.
static v3 phys_prepare_swing(const PhysJointLane& L, u32 flags, quat r, f32* twist_ratio) {
  quat fa = L.getq(JC_FA), fb = L.getq(JC_FB);
  v3 xa = phys_axis_x(fa), xb = phys_axis_x(fb);
  // The cross product of the two joint axes is the direction in which B has swung away from A.
  // When the axes are parallel or opposed it vanishes and the direction is undefined, so it
  // becomes zero.
  v3 n = v3_cross(xa, xb);
  f32 ln = phys_len(n);
  v3 plain = ln > 1e-6f ? v3_scale(n, 1.0f / ln) : v3{0, 0, 0};
  v3 axis = plain;
  // The head flags are combined over all lanes, so they only show that some lane may be
  // elliptical; the lane's own mask decides.
  if ((flags & PHYS_JF_ELLIPTICAL) && L.mask(JS_MK_ELL)) {
    bool inside;
    quat p = phys_ellipse_boundary(L, fa, r, &inside);
    v3 m = v3_cross(phys_axis_x(p), xb);
    f32 lm = phys_len(m);
    // The sign makes the axis point outward whether B's axis is inside the cone or beyond it. If
    // it lies almost on the boundary the cross product is too short to normalise, and the plain
    // swing axis is kept.
    if (lm > 1e-6f) axis = v3_scale(m, (inside ? -1.0f : 1.0f) / lm);
  }
  v3 ia = L.sym(JC_IA, axis), ib = L.sym(JC_IB, axis);
  L.set3(JS_AXIS, axis);
  L.set3(JS_IA, ia);
  L.set3(JS_IB, ib);
  f32 f = v3_dot(axis, v3_add(ia, ib));
  // A zero mass switches the swing row off for this step: when the limits are off, when the swing
  // axis is undefined or when neither body can turn about it.
  L.at(JS_MASS) = (f > 0.0f && ln > 1e-6f && !L.mask(JS_MK_OFF)) ? 1.0f / f : 0.0f;
  if (twist_ratio) {
    // This ratio is the tangent of half the swing angle, which the twist axis needs. The plain
    // axis is returned even for an elliptical cone, since the twist depends on the actual swing
    // and not on the cone's shape.
    f32 den = sqrtf(r.x * r.x + r.w * r.w);
    *twist_ratio = den > 0.0f ? sqrtf(r.y * r.y + r.z * r.z) / den : 0.0f;
  }
  return plain;
}

static void phys_prepare_lane(const PhysicsWorld* w, u32 type, void* bundle, u32 width, u32 lane, f32* drive, f32 h,
                              f32 rate, v3 gravity) {
  PhysJointHead hd = phys_joint_head(bundle, width);
  PhysJointLane L = phys_lane(bundle, width, lane, drive);
  u32 flags = *hd.flags;
  f32 sum[6], k[6], ma = 0.0f, ga = 0.0f;
  phys_prepare_common(w, L, hd, h, rate, sum, type == PHYSICS_JOINT_DRIVE ? k : nullptr, &ma, &ga);
  // A weld locks all three rotations, so it needs one 3x3 angular mass and nothing else from here,
  // drive rows included.
  if (type == PHYSICS_JOINT_WELD) {
    f32 m[6];
    phys_sym_inverse(sum, m);
    for (u32 i = 0; i < 6; ++i) L.at(JW_MASS + i) = m[i];
    return;
  }
  if (type == PHYSICS_JOINT_HINGE) {
    quat fa = L.getq(JC_FA);
    quat r = phys_relative(fa, L.getq(JC_FB));
    // These are the gradients of r.y and r.z with respect to the relative angular velocity; both
    // components are zero when the hinge axes line up. For an aligned hinge they are simply half
    // of A's y and z axes.
    L.set3(JH_A1, v3_scale(quat_rotate(fa, v3{-r.z, r.w, r.x}), 0.5f));
    L.set3(JH_A2, v3_scale(quat_rotate(fa, v3{r.y, -r.x, r.w}), 0.5f));
    v3 a = phys_axis_x(fa);
    L.set3(JH_AXIS, a);
    v3 ia = L.sym(JC_IA, a), ib = L.sym(JC_IB, a);
    L.set3(JH_IAA, ia);
    L.set3(JH_IBA, ib);
    f32 s = v3_dot(a, ia) + v3_dot(a, ib);
    L.at(JH_MASS) = s > 0.0f ? 1.0f / s : 0.0f;
    L.at(JH_MCAP) = L.at(JH_MTORQUE) * h;
    if (flags & PHYS_JF_FRICTION) {
      L.set3(JH_FAXIS, a);
      L.at(JH_FCAP) = L.at(JH_FTORQUE) * h;
      f32 p = v3_dot(a, phys_sym_apply(sum, a));
      // The friction flag may come from another lane, so a lane without friction torque gets zero
      // mass and a zero cap.
      L.at(JH_FMASS) = (L.at(JH_FTORQUE) > 0.0f && p > 0.0f) ? 1.0f / p : 0.0f;
    }
  } else if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
    quat fa = L.getq(JC_FA);
    quat r = phys_relative(fa, L.getq(JC_FB));
    f32 q = 0.0f;
    v3 n = phys_prepare_swing(L, flags, r, type == PHYSICS_JOINT_SWING_TWIST ? &q : nullptr);
    if (type == PHYSICS_JOINT_SWING_TWIST) {
      v3 xa = phys_axis_x(fa);
      // Speed about this axis equals the rate of change of the twist angle even while the joint is
      // swung. It points halfway between the two joint axes and grows with the swing: at 90
      // degrees q is 1 and t is the sum of both axes, of length 1.41.
      v3 t = v3_add(xa, v3_scale(v3_cross(n, xa), q));
      v3 ia = L.sym(JC_IA, t), ib = L.sym(JC_IB, t);
      L.set3(JT_T, t);
      L.set3(JT_IAT, ia);
      L.set3(JT_IBT, ib);
      f32 s = v3_dot(t, v3_add(ia, ib));
      L.at(JT_MASS) = s > 0.0f ? 1.0f / s : 0.0f;
      L.at(JT_BOUND) = L.at(JT_MTORQUE) * h;
    }
    if (flags & PHYS_JF_FRICTION) phys_prepare_friction(L, phys_friction_base(type), sum, h);
  } else if (type == PHYSICS_JOINT_DRIVE) {
    bool stiff = L.mask(JD_MK_STIFF);
    // The linear drive works along world x, y and z, one axis at a time, so only the diagonal of
    // the anchor matrix is used.
    f32 kd[3] = {k[0], k[1], k[2]};
    f32 grav[3] = {gravity.x, gravity.y, gravity.z};
    // The feed carries body A's weight so the spring need not sag to do it. With mass 2, gravity
    // -10, both scales 1 and h = 0.01, l is 0.02 and the impulse -0.2; applied with a minus sign
    // to A it adds 0.1 of upward speed, exactly what gravity takes away.
    f32 l = (ma > 0.0f ? 1.0f / ma : 0.0f) * L.at(JD_GRAV) * ga * h;
    for (u32 i = 0; i < 3; ++i) {
      bool on = L.mask(JD_MK_AXIS + i);
      f32 m = on && kd[i] > 0.0f ? 1.0f / kd[i] : 0.0f;
      f32 soft, frac, bias;
      phys_spring_terms(m, L.at(JD_HZ), L.at(JD_ZETA), L.at(JD_K), L.at(JD_C), stiff, h, rate, &soft, &frac, &bias);
      L.at(JD_MASS + i) = soft;
      L.at(JD_FRAC + i) = frac;
      L.at(JD_BIAS + i) = bias;
      f32 cap = L.at(JD_MAXF + i);
      cap = cap >= PHYS_MAX_FLOAT ? PHYS_MAX_FLOAT : cap * h;
      L.at(JD_CAP + i) = cap;
      // The feed counts against the same force cap as the spring, so it is clamped to it here, and
      // the solve later shifts the spring's range by the same amount.
      L.at(JD_FEED + i) = on ? phys_clampf(grav[i] * l, -cap, cap) : 0.0f;
    }
  }
  if (drive) phys_prepare_drive(L, sum, type == PHYSICS_JOINT_HINGE, h, rate);
}

void phys_joint_prepare_bundle(const PhysicsWorld* w, u32 type, void* bundle, u32 width, void* drive_rows, f32 h,
                               f32 rate, v3 gravity) {
  // Only the used lanes are prepared; rows beyond the lane count may be stale and the kernels do
  // not visit them.
  PhysJointHead hd = phys_joint_head(bundle, width);
  f32* drive = phys_joint_drive_rows_at(drive_rows, *hd.drive_index, width);
  if (type == PHYSICS_JOINT_WELD) drive = nullptr;
  for (u32 l = 0; l < *hd.lane_count; ++l) phys_prepare_lane(w, type, bundle, width, l, drive, h, rate, gravity);
}

// ---- kernels ---------------------------------------------------------------------------------

struct PhysJointBodies {
  v3 va, wa, vb, wb;
  f32 ma, mb;
  // Position and rotation changes since the preparation, used to bring the stored arms and frames
  // up to date.
  v3 dpa, dpb;
  quat dqa, dqb;
};

static void phys_gather(const PhysSolverBodies* bodies, const PhysJointHead& h, u32 lane, PhysJointBodies* out) {
  i32 ra = h.body_a[lane], rb = h.body_b[lane];
  // Every negative index, static or empty, reads the shared zero velocity row, so the kernels need
  // no separate path for such bodies.
  const PhysVelocityRow* a = ra >= 0 ? &bodies->awake_velocities[ra] : bodies->zero_velocity;
  const PhysVelocityRow* b = rb >= 0 ? &bodies->awake_velocities[rb] : bodies->zero_velocity;
  out->va = a->linear_velocity;
  out->wa = a->angular_velocity;
  out->ma = a->inv_mass;
  out->dpa = a->delta_position;
  out->dqa = a->delta_rotation;
  out->vb = b->linear_velocity;
  out->wb = b->angular_velocity;
  out->mb = b->inv_mass;
  out->dpb = b->delta_position;
  out->dqb = b->delta_rotation;
}

static void phys_scatter(const PhysSolverBodies* bodies, const PhysJointHead& h, u32 lane, const PhysJointBodies* in) {
  // Only bodies with their dynamic bit set are written back. Other bodies can be shared by many
  // lanes and must stay unchanged. Only the velocities are stored, since the kernels do not change
  // the position deltas.
  if ((*h.mask_a >> lane) & 1) {
    PhysVelocityRow* a = &bodies->awake_velocities[h.body_a[lane]];
    a->linear_velocity = in->va;
    a->angular_velocity = in->wa;
  }
  if ((*h.mask_b >> lane) & 1) {
    PhysVelocityRow* b = &bodies->awake_velocities[h.body_b[lane]];
    b->linear_velocity = in->vb;
    b->angular_velocity = in->wb;
  }
}

// Applies an angular impulse p: wA −= IA p, wB += IB p.
static inline void phys_apply_angular(const PhysJointLane& L, PhysJointBodies* b, v3 p) {
  b->wa = v3_sub(b->wa, L.sym(JC_IA, p));
  b->wb = v3_add(b->wb, L.sym(JC_IB, p));
}

static void phys_apply_linear(const PhysJointLane& L, PhysJointBodies* b, v3 ra, v3 rb, v3 p) {
  // The impulse p acts on B at arm rb and its opposite on A at arm ra, so total momentum is
  // preserved.
  b->va = v3_sub(b->va, v3_scale(p, b->ma));
  b->wa = v3_sub(b->wa, L.sym(JC_IA, v3_cross(ra, p)));
  b->vb = v3_add(b->vb, v3_scale(p, b->mb));
  b->wb = v3_add(b->wb, L.sym(JC_IB, v3_cross(rb, p)));
}

// Reapplies last pass's accumulated impulses so the solver starts near the answer. The
// accumulators themselves are not changed, and each group uses the same sign and the same enabling
// test as its solve step, otherwise the later corrections would work from a wrong base.
static void phys_warm_lane(u32 type, const PhysJointLane& L, u32 flags, PhysJointBodies* b) {
  if (L.drive && type != PHYSICS_JOINT_WELD) {
    v3 d = {0, 0, 0};
    if (L.dmask(DR_MK_X)) d = v3_add(d, v3_scale(L.dget3(DR_AXES), L.d(DR_ACC)));
    if (L.dmask(DR_MK_YZ)) {
      d = v3_add(d, v3_scale(L.dget3(DR_AXES + 3), L.d(DR_ACC + 1)));
      d = v3_add(d, v3_scale(L.dget3(DR_AXES + 6), L.d(DR_ACC + 2)));
    }
    phys_apply_angular(L, b, d);
  }
  if (type == PHYSICS_JOINT_WELD) {
    phys_apply_angular(L, b, L.get3(JW_ACC));
  } else if (type == PHYSICS_JOINT_HINGE) {
    if ((flags & PHYS_JF_FRICTION) && L.at(JH_FCAP) > 0.0f) {
      v3 p = v3_scale(L.get3(JH_FAXIS), L.at(JH_FACC));
      b->wa = v3_add(b->wa, L.sym(JC_IA, p));
      b->wb = v3_sub(b->wb, L.sym(JC_IB, p));
    }
    // The flag test covers the whole bundle and the mask test this lane. The prepared IA and IB
    // products save multiplying by the inertia again.
    if ((flags & (PHYS_JF_TWIST_LIMIT | PHYS_JF_MOTOR)) && (L.mask(JH_MK_LIMIT) || L.mask(JH_MK_MOTOR))) {
      f32 tw = L.at(JH_LOW) - L.at(JH_UP) + L.at(JH_MOT) + L.at(JH_LOCK);
      b->wa = v3_add(b->wa, v3_scale(L.get3(JH_IAA), tw));
      b->wb = v3_sub(b->wb, v3_scale(L.get3(JH_IBA), tw));
    }
    phys_apply_angular(L, b, v3_add(v3_scale(L.get3(JH_A1), L.at(JH_ACC1)), v3_scale(L.get3(JH_A2), L.at(JH_ACC2))));
  } else if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
    u32 fb = phys_friction_base(type);
    if ((flags & PHYS_JF_FRICTION) &&
        (L.at(fb + JF_INV) > 0.0f || L.at(fb + JF_INV + 1) > 0.0f || L.at(fb + JF_INV + 2) > 0.0f)) {
      phys_apply_angular(L, b, L.get3(fb + JF_ACC));
    }
    if (type == PHYSICS_JOINT_SWING_TWIST && (flags & (PHYS_JF_TWIST_LIMIT | PHYS_JF_MOTOR)) &&
        (L.mask(JT_MK_LIMIT) || L.mask(JT_MK_MOTOR))) {
      f32 tw = L.at(JT_LOW) - L.at(JT_UP) + L.at(JT_MOT) + L.at(JT_LOCK);
      b->wa = v3_add(b->wa, v3_scale(L.get3(JT_IAT), tw));
      b->wb = v3_sub(b->wb, v3_scale(L.get3(JT_IBT), tw));
    }
    // A switched-off swing row must not push; its leftover impulse is cleared by phys_swing_step.
    if (L.at(JS_MASS) > 0.0f) {
      f32 s = L.at(JS_ACC);
      b->wa = v3_add(b->wa, v3_scale(L.get3(JS_IA), s));
      b->wb = v3_sub(b->wb, v3_scale(L.get3(JS_IB), s));
    }
  }
  // The gravity feed enters the velocities here and nowhere else, so the solve passes treat it as
  // already applied.
  v3 l = type == PHYSICS_JOINT_DRIVE ? v3_add(L.get3(JD_ACC), L.get3(JD_FEED)) : L.get3(JC_ACC);
  v3 ra = quat_rotate(b->dqa, L.get3(JC_RA)), rb = quat_rotate(b->dqb, L.get3(JC_RB));
  phys_apply_linear(L, b, ra, rb, l);
}

static void phys_anchor_lock(const PhysJointLane& L, PhysJointBodies* b, bool bias) {
  // Pulls both anchors together as one 3x3 block, so the axes need no iteration among themselves.
  // The arms are turned by the rotation deltas and the matrix is rebuilt from them, which keeps it
  // exact as the bodies rotate during the step.
  v3 ra = quat_rotate(b->dqa, L.get3(JC_RA)), rb = quat_rotate(b->dqb, L.get3(JC_RB));
  f32 m = b->ma + b->mb;
  f32 k[6] = {m, m, m, 0, 0, 0};
  f32 ia[6], ib[6], kinv[6];
  for (u32 i = 0; i < 6; ++i) {
    ia[i] = L.at(JC_IA + i);
    ib[i] = L.at(JC_IB + i);
  }
  phys_add_skew_inertia(k, ia, ra);
  phys_add_skew_inertia(k, ib, rb);
  phys_sym_inverse(k, kinv);
  v3 jv = v3_sub(v3_add(b->vb, v3_cross(b->wb, rb)), v3_add(b->va, v3_cross(b->wa, ra)));
  v3 p;
  // The biased pass also closes the position gap softly: a gap of 0.01 at bias rate 67.7 asks for
  // a closing speed of 0.68. The other pass removes only relative velocity, which takes out energy
  // the position correction added.
  if (bias) {
    v3 gap = v3_add(v3_sub(v3_add(b->dpb, rb), v3_add(b->dpa, ra)), L.get3(JC_SEP));
    v3 rhs = v3_add(jv, v3_scale(gap, L.at(JC_SOFT)));
    p = v3_sub(v3_scale(phys_sym_apply(kinv, rhs), -L.at(JC_SOFT + 1)), v3_scale(L.get3(JC_ACC), L.at(JC_SOFT + 2)));
  } else {
    p = v3_scale(phys_sym_apply(kinv, jv), -1.0f);
  }
  L.set3(JC_ACC, v3_add(L.get3(JC_ACC), p));
  phys_apply_linear(L, b, ra, rb, p);
}

static void phys_drive_step(const PhysJointLane& L, PhysJointBodies* b, quat r) {
  quat target = {L.d(DR_TARGET), L.d(DR_TARGET + 1), L.d(DR_TARGET + 2), L.d(DR_TARGET + 3)};
  // The target and its negative are the same rotation; flipping it to the side of r makes the
  // drive take the shorter way.
  if (quat_dot(target, r) < 0.0f) target = phys_qneg(target);
  quat e = quat_mul(quat_conj(r), target);
  f32 ev[3] = {e.x, e.y, e.z};
  bool mx = L.dmask(DR_MK_X), myz = L.dmask(DR_MK_YZ);
  // A tilt drive leaves twist free, so the twist part is divided out of the error first. An error
  // of pure twist then gives zero on both swing axes.
  if (myz && !mx) {
    f32 s = sqrtf(e.x * e.x + e.w * e.w);
    f32 tw = s > 0.0f ? e.w / s : 1.0f, tx = s > 0.0f ? e.x / s : 0.0f;
    ev[0] = 0.0f;
    ev[1] = e.y * tw - e.z * tx;
    ev[2] = e.z * tw + e.y * tx;
  }
  for (u32 i = 0; i < 3; ++i) {
    bool on = i == 0 ? mx : myz;
    if (!on) continue;
    v3 a = L.dget3(DR_AXES + 3 * i);
    f32 jv = v3_dot(v3_sub(b->wa, b->wb), a);
    f32 acc = L.d(DR_ACC + i), cap = L.d(DR_CAP + i);
    // Twice a quaternion component approximates the angle error about that axis. The spring and
    // target velocity terms add impulse, the fraction gives part of the old impulse back, and the
    // clamp acts on the total, so only the difference is applied to the bodies.
    f32 nw = acc + L.d(DR_MASS + i) * (jv + L.d(DR_VEL + i) + 2.0f * ev[i] * L.d(DR_BIAS + i)) - L.d(DR_FRAC + i) * acc;
    nw = phys_clampf(nw, -cap, cap);
    L.d(DR_ACC + i) = nw;
    phys_apply_angular(L, b, v3_scale(a, nw - acc));
  }
}

static void phys_friction_step(const PhysJointLane& L, u32 base, PhysJointBodies* b) {
  bool any = L.at(base + JF_INV) > 0.0f || L.at(base + JF_INV + 1) > 0.0f || L.at(base + JF_INV + 2) > 0.0f;
  if (!any) return;
  v3 acc = L.get3(base + JF_ACC);
  // The trial impulse would stop all relative rotation about the friction axes in one go.
  v3 trial = v3_sub(acc, L.sym(base + JF_MASS, v3_sub(b->wb, b->wa)));
  f32 s2 = 0.0f;
  for (u32 i = 0; i < 3; ++i) {
    f32 s = v3_dot(L.get3(base + JF_AXES + 3 * i), trial) * L.at(base + JF_INV + i);
    s2 += s * s;
  }
  // The three limits form an ellipsoid, and an impulse outside it is shortened without changing
  // direction. With limits 0.12 and 0.06 a trial of exactly (0.12, 0.06) gives s2 = 2 and is
  // scaled by 0.707. Free axes have a zero reciprocal and do not count.
  if (s2 > 1.0f) trial = v3_scale(trial, 1.0f / sqrtf(s2));
  L.set3(base + JF_ACC, trial);
  phys_apply_angular(L, b, v3_sub(trial, acc));
}

// Bias, fraction and leak of a one-sided limit row with margin g.
static void phys_limit_terms(const PhysJointLane& L, f32 g, f32 rate, bool bias_pass, f32* bias, f32* frac, f32* leak) {
  // While there is room left, the row allows just the speed that would use it up in one substep: a
  // margin of 0.05 at rate 240 permits 12 rad/s towards the limit. Past the limit, the biased pass
  // pushes back softly and the other pass only stops further motion.
  if (g > 0.0f) {
    *bias = g * rate;
    *frac = 1.0f;
    *leak = 0.0f;
  } else if (bias_pass) {
    *bias = L.at(JC_LSOFT) * g;
    *frac = L.at(JC_LSOFT + 1);
    *leak = L.at(JC_LSOFT + 2);
  } else {
    *bias = 0.0f;
    *frac = 1.0f;
    *leak = 0.0f;
  }
}

static f32 phys_wrap_pi(f32 e) {
  // One turn is added or removed at most, which is enough for inputs within three half turns. An
  // error of 3.5 becomes -2.78.
  if (e > PHYS_PI) e -= PHYS_TWO_PI_J;
  if (e < -PHYS_PI) e += PHYS_TWO_PI_J;
  return e;
}

// Twist motor and limits along axis a with prepared IA a / IB a rows (hinge and swing-twist).
struct PhysTwistRows {
  // Holds row numbers, not values, so one twist routine can serve two types whose rows lie in
  // different places.
  u32 iaa, iba, mass, bound, low, up, lock, mot, tmin, tmax, speed, target, mk_limit, mk_locked, mk_motor, mk_pos;
};

static void phys_twist_step(const PhysJointLane& L, const PhysTwistRows& R, u32 flags, PhysJointBodies* b, v3 a,
                            f32 phi, f32 rate, bool bias) {
  // Here a positive impulse turns A forward and B back about the axis, the reverse of
  // phys_apply_angular, and so raises jv, which is also the rate at which phi grows.
  v3 iaa = L.get3(R.iaa), iba = L.get3(R.iba);
  f32 m = L.at(R.mass);
  auto apply = [&](f32 d) {
    b->wa = v3_add(b->wa, v3_scale(iaa, d));
    b->wb = v3_sub(b->wb, v3_scale(iba, d));
  };
  if ((flags & PHYS_JF_MOTOR) && L.mask(R.mk_motor)) {
    f32 jv = v3_dot(v3_sub(b->wa, b->wb), a);
    f32 rhs = jv - L.at(R.speed), mf = 1.0f, fi = 0.0f;
    // The position motor adds its angle error in the biased pass only; in the other pass it just
    // holds the target speed, so the correction does not leave extra velocity behind.
    if (bias && (flags & PHYS_JF_MOTOR_POSITION) && L.mask(R.mk_pos)) {
      rhs += L.at(JC_SOFT) * phys_wrap_pi(phi - L.at(R.target));
      mf = L.at(JC_SOFT + 1);
      fi = L.at(JC_SOFT + 2);
    }
    f32 acc = L.at(R.mot), cap = L.at(R.bound);
    f32 nw = phys_clampf(acc - mf * m * rhs - fi * acc, -cap, cap);
    L.at(R.mot) = nw;
    apply(nw - acc);
  }
  if ((flags & PHYS_JF_TWIST_LIMIT) && L.mask(R.mk_limit)) {
    f32 lo = L.at(R.tmin), hi = L.at(R.tmax);
    f32 mid = 0.5f * (lo + hi);
    // Brings the angle within half a turn of the middle of the range, so limits may extend past
    // pi. With limits 2 and 4 and phi = -3, the middle is 3 and phi becomes 3.28, which is 1.28
    // from the lower and 0.72 from the upper limit.
    f32 pr = phi > mid + PHYS_PI ? phi - PHYS_TWO_PI_J : phi;
    if (pr < mid - PHYS_PI) pr += PHYS_TWO_PI_J;
    f32 gl = pr - lo, gu = hi - pr;
    f32 jv = v3_dot(v3_sub(b->wa, b->wb), a);
    if (L.mask(R.mk_locked)) {
      // A locked twist is held at the lower value in both directions, so the impulse is not
      // clamped, and it uses the joint's softness instead of the limit softness.
      f32 p = bias ? -L.at(JC_SOFT + 1) * m * (jv + L.at(JC_SOFT) * gl) - L.at(JC_SOFT + 2) * L.at(R.lock) : -m * jv;
      L.at(R.lock) += p;
      apply(p);
    } else {
      f32 bs, fr, lk;
      phys_limit_terms(L, gl, rate, bias, &bs, &fr, &lk);
      f32 acc = L.at(R.low);
      f32 nw = acc - fr * m * (bs + jv) - lk * acc;
      // A limit can only push away from itself, so its accumulated impulse must not go below zero.
      // Clamping the total, not the increment, lets a later pass take back an earlier push.
      nw = nw > 0.0f ? nw : 0.0f;
      L.at(R.low) = nw;
      apply(nw - acc);
      // The velocity is read again because the lower limit may have just changed it. For the upper
      // limit the signs are mirrored, in the velocity term and in the applied impulse.
      f32 jv2 = v3_dot(v3_sub(b->wa, b->wb), a);
      phys_limit_terms(L, gu, rate, bias, &bs, &fr, &lk);
      acc = L.at(R.up);
      nw = acc - fr * m * (bs - jv2) - lk * acc;
      nw = nw > 0.0f ? nw : 0.0f;
      L.at(R.up) = nw;
      apply(-(nw - acc));
    }
  }
}

// The initialisers are matched to PhysTwistRows by position, so the order must follow its fields.
static const PhysTwistRows phys_hinge_twist = {JH_IAA, JH_IBA, JH_MASS, JH_MCAP, JH_LOW, JH_UP, JH_LOCK, JH_MOT,
                                               JH_TMIN, JH_TMAX, JH_MSPEED, JH_MTARGET, JH_MK_LIMIT, JH_MK_LOCKED,
                                               JH_MK_MOTOR, JH_MK_POS};
static const PhysTwistRows phys_swing_twist = {JT_IAT, JT_IBT, JT_MASS, JT_BOUND, JT_LOW, JT_UP, JT_LOCK, JT_MOT,
                                               JT_TMIN, JT_TMAX, JT_MSPEED, JT_MTARGET, JT_MK_LIMIT, JT_MK_LOCKED,
                                               JT_MK_MOTOR, JT_MK_POS};

static void phys_swing_step(const PhysJointLane& L, u32 flags, PhysJointBodies* b, quat fa, quat fb, quat r, f32 rate,
                            bool bias) {
  f32 k = L.at(JS_MASS);
  if (!(k > 0.0f)) {
    // With no usable axis the stored impulse would have no direction; clearing it prevents a stale
    // push when the row returns.
    L.at(JS_ACC) = 0.0f;
    return;
  }
  // Twice the arctangent is the current swing angle, so for a circular cone the margin is the half
  // angle minus the swing: 0.5 with a swing of 0.3 leaves 0.2.
  f32 margin = L.at(JS_HALF_Y) - 2.0f * phys_atan2_pos(sqrtf(r.y * r.y + r.z * r.z), sqrtf(r.x * r.x + r.w * r.w));
  if ((flags & PHYS_JF_ELLIPTICAL) && L.mask(JS_MK_ELL)) {
    bool inside;
    quat p = phys_ellipse_boundary(L, fa, r, &inside);
    v3 xp = phys_axis_x(p), xb = phys_axis_x(fb);
    f32 dp = v3_dot(xp, xb);
    // The angle helper accepts only non-negative arguments, so it gets the absolute value and
    // obtuse angles are mirrored from pi afterwards. The margin is positive inside the cone and
    // negative outside.
    f32 ang = phys_atan2_pos(phys_len(v3_cross(xp, xb)), fabsf(dp));
    if (dp < 0.0f) ang = PHYS_PI - ang;
    margin = inside ? ang : -ang;
  }
  v3 axis = L.get3(JS_AXIS);
  f32 jv = v3_dot(v3_sub(b->wa, b->wb), axis);
  f32 bs, fr, lk;
  phys_limit_terms(L, margin, rate, bias, &bs, &fr, &lk);
  f32 acc = L.at(JS_ACC);
  // The axis points outward, so a negative jv means the swing is growing; once it outruns the
  // allowed speed the impulse rises. The direction and mass are those of the preparation, while
  // the margin is measured afresh.
  f32 nw = acc - (jv + bs) * k * fr - lk * acc;
  nw = nw > 0.0f ? nw : 0.0f;
  L.at(JS_ACC) = nw;
  f32 d = nw - acc;
  b->wa = v3_add(b->wa, v3_scale(L.get3(JS_IA), d));
  b->wb = v3_sub(b->wb, v3_scale(L.get3(JS_IB), d));
}

static void phys_solve_lane(u32 type, const PhysJointLane& L, u32 flags, PhysJointBodies* b, f32 rate, bool bias) {
  // Frames are brought up to date with the rotation deltas, so angle errors reflect what earlier
  // substeps have done. The rows below run in sequence, each seeing the velocities left by the one
  // before, and the anchor lock comes last so it has the final say.
  quat fa = quat_mul(b->dqa, L.getq(JC_FA)), fb = quat_mul(b->dqb, L.getq(JC_FB));
  quat r = phys_relative(fa, fb);
  if (type == PHYSICS_JOINT_WELD) {
    // For small errors twice the vector part is the rotation error; it is turned into world space
    // to match the angular mass.
    v3 e = v3_scale(quat_rotate(fa, v3{r.x, r.y, r.z}), -2.0f);
    v3 c = v3_sub(b->wb, b->wa);
    v3 p;
    f32 mm[6];
    for (u32 i = 0; i < 6; ++i) mm[i] = L.at(JW_MASS + i);
    if (bias) {
      c = v3_sub(c, v3_scale(e, L.at(JC_SOFT)));
      p = v3_sub(v3_scale(phys_sym_apply(mm, c), -L.at(JC_SOFT + 1)), v3_scale(L.get3(JW_ACC), L.at(JC_SOFT + 2)));
    } else {
      p = v3_scale(phys_sym_apply(mm, c), -1.0f);
    }
    L.set3(JW_ACC, v3_add(L.get3(JW_ACC), p));
    phys_apply_angular(L, b, p);
    phys_anchor_lock(L, b, bias);
    return;
  }
  if (type == PHYSICS_JOINT_HINGE) {
    f32 theta = 2.0f * phys_atan2(r.x, r.w), phi = -theta;
    v3 a = L.get3(JH_AXIS);
    if (L.drive && L.dmask(DR_MK_X)) {
      v3 ax = L.dget3(DR_AXES);
      // The angle error is wrapped so the drive turns through the shorter side when target and
      // angle lie on opposite sides of pi.
      f32 e = phys_wrap_pi(theta - L.d(DR_TWIST));
      f32 jv = v3_dot(v3_sub(b->wa, b->wb), ax);
      f32 acc = L.d(DR_ACC), cap = L.d(DR_CAP);
      f32 nw = acc + L.d(DR_MASS) * (jv + L.d(DR_VEL) - L.d(DR_BIAS) * e) - L.d(DR_FRAC) * acc;
      nw = phys_clampf(nw, -cap, cap);
      L.d(DR_ACC) = nw;
      phys_apply_angular(L, b, v3_scale(ax, nw - acc));
    }
    if ((flags & PHYS_JF_FRICTION) && L.at(JH_FCAP) > 0.0f) {
      v3 fa_axis = L.get3(JH_FAXIS);
      f32 jv = v3_dot(v3_sub(b->wa, b->wb), fa_axis);
      f32 acc = L.at(JH_FACC), cap = L.at(JH_FCAP);
      f32 nw = phys_clampf(acc - L.at(JH_FMASS) * jv, -cap, cap);
      L.at(JH_FACC) = nw;
      v3 p = v3_scale(fa_axis, nw - acc);
      b->wa = v3_add(b->wa, L.sym(JC_IA, p));
      b->wb = v3_sub(b->wb, L.sym(JC_IB, p));
    }
    phys_twist_step(L, phys_hinge_twist, flags, b, a, phi, rate, bias);
    // The lock axes are rebuilt from the current relative rotation and stored, since the warm
    // start and the reaction pair them with the accumulated impulses.
    v3 a1 = v3_scale(quat_rotate(fa, v3{-r.z, r.w, r.x}), 0.5f);
    v3 a2 = v3_scale(quat_rotate(fa, v3{r.y, -r.x, r.w}), 0.5f);
    L.set3(JH_A1, a1);
    L.set3(JH_A2, a2);
    v3 sa1 = v3_add(L.sym(JC_IA, a1), L.sym(JC_IB, a1)), sa2 = v3_add(L.sym(JC_IA, a2), L.sym(JC_IB, a2));
    f32 k11 = v3_dot(a1, sa1), k12 = v3_dot(a1, sa2), k22 = v3_dot(a2, sa2);
    f32 det = k11 * k22 - k12 * k12;
    f32 idet = det != 0.0f ? 1.0f / det : 0.0f;
    v3 dw = v3_sub(b->wb, b->wa);
    f32 c1 = v3_dot(a1, dw), c2 = v3_dot(a2, dw);
    if (bias) {
      c1 += L.at(JC_SOFT) * r.y;
      c2 += L.at(JC_SOFT) * r.z;
    }
    // Solves the two lock rows together as a 2x2 system by Cramer's rule; r.y and r.z serve as
    // their position errors. A zero determinant gives no correction instead of a division by zero.
    f32 p1 = (c1 * k22 - c2 * k12) * idet, p2 = (c2 * k11 - c1 * k12) * idet;
    if (bias) {
      p1 = -L.at(JC_SOFT + 1) * p1 - L.at(JC_SOFT + 2) * L.at(JH_ACC1);
      p2 = -L.at(JC_SOFT + 1) * p2 - L.at(JC_SOFT + 2) * L.at(JH_ACC2);
    } else {
      p1 = -p1;
      p2 = -p2;
    }
    L.at(JH_ACC1) += p1;
    L.at(JH_ACC2) += p2;
    phys_apply_angular(L, b, v3_add(v3_scale(a1, p1), v3_scale(a2, p2)));
    phys_anchor_lock(L, b, bias);
    return;
  }
  // Drives take no pass flag and run the same in the biased and the other pass, because their
  // spring terms already contain the softness.
  if (L.drive) phys_drive_step(L, b, r);
  if (type == PHYSICS_JOINT_CONE || type == PHYSICS_JOINT_SWING_TWIST) {
    if (flags & PHYS_JF_FRICTION) phys_friction_step(L, phys_friction_base(type), b);
    if (type == PHYSICS_JOINT_SWING_TWIST) {
      f32 phi = -2.0f * phys_atan2(r.x, r.w);
      phys_twist_step(L, phys_swing_twist, flags, b, L.get3(JT_T), phi, rate, bias);
    }
    phys_swing_step(L, flags, b, fa, fb, r, rate, bias);
  }
  if (type == PHYSICS_JOINT_DRIVE) {
    v3 ra = quat_rotate(b->dqa, L.get3(JC_RA)), rb = quat_rotate(b->dqb, L.get3(JC_RB));
    v3 gap = v3_add(v3_sub(v3_add(b->dpb, rb), v3_add(b->dpa, ra)), L.get3(JC_SEP));
    f32 gv[3] = {gap.x, gap.y, gap.z};
    for (u32 i = 0; i < 3; ++i) {
      // Each driven axis is solved along its world direction. The velocity is recomputed per axis,
      // since the impulse of one axis also changes the others through the lever arms.
      if (!L.mask(JD_MK_AXIS + i)) continue;
      v3 e = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
      f32 jv = v3_dot(v3_sub(v3_add(b->vb, v3_cross(b->wb, rb)), v3_add(b->va, v3_cross(b->wa, ra))), e);
      f32 acc = L.at(JD_ACC + i), cap = L.at(JD_CAP + i), g = L.at(JD_FEED + i);
      f32 nw = acc - L.at(JD_MASS + i) * (jv + L.at(JD_TARGET + i) + L.at(JD_BIAS + i) * gv[i]) - L.at(JD_FRAC + i) * acc;
      // The gravity feed is already applied, so the range is shifted to keep spring plus feed
      // within the cap. With cap 1 and feed -0.2 the spring may use -0.8 to 1.2.
      nw = phys_clampf(nw, -cap - g, cap - g);
      L.at(JD_ACC + i) = nw;
      phys_apply_linear(L, b, ra, rb, v3_scale(e, nw - acc));
    }
    // A drive joint has no anchor lock: its anchors may move apart, held only by the driven axes.
    return;
  }
  phys_anchor_lock(L, b, bias);
}

static void phys_joint_kernel(u32 type, void* bundle, const PhysSolverBodies* bodies, u32 mode) {
  u32 width = phys_solver_kernel_width();
  PhysJointHead h = phys_joint_head(bundle, width);
  f32* drive = type == PHYSICS_JOINT_WELD ? nullptr : phys_joint_drive_rows_at(bodies->drive_rows, *h.drive_index, width);
  u32 flags = *h.flags;
  // Each lane is gathered, solved and scattered before the next one starts.
  for (u32 l = 0; l < *h.lane_count; ++l) {
    PhysJointLane L = {h.rows, (u32*)bundle, drive, width, l};
    PhysJointBodies b;
    phys_gather(bodies, h, l, &b);
    if (mode == PHYS_SOLVE_WARM_START) {
      phys_warm_lane(type, L, flags, &b);
    } else {
      phys_solve_lane(type, L, flags, &b, bodies->rate, mode == PHYS_SOLVE_SOLVE || type == PHYSICS_JOINT_DRIVE);
    }
    phys_scatter(bodies, h, l, &b);
  }
}

static void phys_joint_warm_start_bundles(PhysGraphColor* color, u32 type, u32 first, u32 end,
                                          const PhysSolverBodies* bodies) {
  if (type >= PHYS_JOINT_TYPE_COUNT) return;
  // The stride depends on the kernel width, so the bundles must have been laid out for that same
  // width. The range runs from first up to but not including end.
  u32 size = phys_joint_bundle_size(type, phys_solver_kernel_width());
  f32* base = (f32*)color->joints[type].bundles;
  for (u32 k = first; k < end; ++k) phys_joint_kernel(type, base + (u64)k * size, bodies, PHYS_SOLVE_WARM_START);
}

static void phys_joint_solve_bundles(PhysGraphColor* color, u32 type, u32 first, u32 end, const PhysSolverBodies* bodies,
                                     u32 bias) {
  if (type >= PHYS_JOINT_TYPE_COUNT) return;
  u32 size = phys_joint_bundle_size(type, phys_solver_kernel_width());
  f32* base = (f32*)color->joints[type].bundles;
  for (u32 k = first; k < end; ++k)
    phys_joint_kernel(type, base + (u64)k * size, bodies, bias ? PHYS_SOLVE_SOLVE : PHYS_SOLVE_RELAX);
}

// Entries are matched by position: joint warm start, joint solve, then the two wheel functions, so
// one table serves both kinds of constraint.
static const PhysSolverKernels phys_joint_kernel_table = {phys_joint_warm_start_bundles, phys_joint_solve_bundles,
                                                          phys_wheel_warm_start, phys_wheel_range_solve};

const PhysSolverKernels* phys_joint_kernels(void) { return &phys_joint_kernel_table; }

QX_PHYS_NS_END
