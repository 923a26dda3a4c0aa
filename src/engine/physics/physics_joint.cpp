// Joints of a world: description checks and normalisation, the joint slots and stored records,
// the joint commands of stage 1, the batches of awake joints per colour and type, joints of
// sleeping sets, the pair filter and reactions.
#include "engine/physics/physics_joint_internal.h"
#include "engine/physics/physics_sim.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// Turns joint descriptions into stored records and keeps each joint in the place its bodies call
// for: a lane of a batch while awake, or a row of a sleeping set. Creating or changing a joint
// writes the slot, record and drive at once and queues a command; phys_joint_apply_command later
// links bodies, edits batches and wakes sets. The slot ties it together through data, set, color
// and position, and dense arrays are kept packed by moving the last entry into a hole and
// repairing the moved owner's index. Each step phys_joint_step_setup numbers the bundles before
// phys_joint_prepare_item looks them up.
QX_PHYS_NS_BEGIN

static const f32 PHYS_J_PI = 3.1415927f;
static const f32 PHYS_J_HALF_PI = 1.5707964f;
static const f32 PHYS_J_TWO_PI = 6.2831855f;
static const f32 PHYS_J_MAX = 3.4028235e38f;

// ---- angle helpers ---------------------------------------------------------------------------

f32 phys_atan2(f32 y, f32 x) {
  // Both inputs zero would make the ratio below 0/0, so the angle is defined as 0 here.
  if (y == 0.0f && x == 0.0f) return 0.0f;
  f32 ay = fabsf(y), ax = fabsf(x);
  // The smaller magnitude over the larger keeps m in [0, 1], the range the polynomial works on;
  // the lines after it unfold the result into the right octant and quadrant. For y = 1, x = -1: m
  // = 1, p = 0.785426, then pi - p = 2.356167.
  f32 m = (ay < ax ? ay : ax) / (ay > ax ? ay : ax);
  f32 u = m * m;
  f32 p = m + m * u * (-0.33213073f + 0.18681417f * u - 0.09409795f * u * u + 0.024840284f * u * u * u);
  if (ay > ax) p = PHYS_J_HALF_PI - p;
  if (x < 0.0f) p = PHYS_J_PI - p;
  if (y < 0.0f) p = -p;
  return p;
}

// Finds the point of the ellipse with semi-axes a and b nearest to (y, z). That point is
// (e*y/(t+e), f*z/(t+f)) for the t that puts it on the ellipse, and Newton's method solves for t.
// With a = 2, b = 1 and the point (4, 0), t starts at 4*2 - 4 = 4, already the root, and the
// result is (16/8, 0) = (2, 0).
void phys_ellipse_nearest(f32 a, f32 b, f32 y, f32 z, f32* out_y, f32* out_z) {
  f32 e = a * a, f = b * b;
  // A semi-axis below 1e-10 (an angle below 2e-10 rad): the ellipse is a segment or a point, and
  // the Newton steps below would divide by numbers too small to hold.
  const f32 tiny = 1e-20f;
  if (!(e > tiny && f > tiny)) {
    *out_y = e > tiny ? (y < -a ? -a : (y > a ? a : y)) : 0.0f;
    *out_z = f > tiny ? (z < -b ? -b : (z > b ? b : z)) : 0.0f;
    return;
  }
  // t stays just above minus the smaller squared semi-axis, which keeps t + e and t + f positive,
  // so the divisions in the loop cannot hit zero or change sign.
  f32 floor_t = -0.9999f * (e < f ? e : f);
  // At the larger of these two starts one term of g is already 1, so g is not negative and Newton
  // approaches the root from the side where g falls steadily.
  f32 t = fabsf(y) * a - e;
  f32 t2 = fabsf(z) * b - f;
  t = t > t2 ? t : t2;
  // A point outside the ellipse has its root at t >= 0, so a negative start is raised to 0.
  if (y * y / e + z * z / f > 1.0f && t < 0.0f) t = 0.0f;
  if (t < floor_t) t = floor_t;
  for (u32 i = 0; i < 16; ++i) {
    f32 te = t + e, tf = t + f;
    f32 gy = a * y / te, gz = b * z / tf;
    f32 g = gy * gy + gz * gz - 1.0f;
    f32 gp = -2.0f * (e * y * y / (te * te * te) + f * z * z / (tf * tf * tf));
    // The slope is 0 when y and z are both 0; t then stays where it is instead of being divided by
    // zero.
    if (gp != 0.0f) t = t - g / gp;
    if (t < floor_t) t = floor_t;
  }
  f32 yp = e * y / (t + e), zp = f * z / (t + f);
  // At the floor the point lies inside, close to the long axis, and the short-axis coordinate from
  // the formula is unreliable. It is rebuilt from the ellipse equation instead. For a = 1, b = 2
  // and the point (0, 0.5): zp = 2/3.0001 = 0.667, s = 1 - 0.444/4 = 0.889, yp = 0.943.
  if (t <= floor_t) {
    if (f >= e) {
      f32 s = 1.0f - zp * zp / f;
      yp = a * sqrtf(s > 0.0f ? s : 0.0f);
      // The rebuilt root is positive, so it takes the sign of the input; an input of exactly 0
      // gets the positive side.
      if (y < 0.0f) yp = -yp;
    } else {
      f32 s = 1.0f - yp * yp / e;
      zp = b * sqrtf(s > 0.0f ? s : 0.0f);
      if (z < 0.0f) zp = -zp;
    }
  }
  *out_y = yp;
  *out_z = zp;
}

// ---- description checks ----------------------------------------------------------------------

static bool phys_at_least(f32 v, f32 lo) { return v >= lo; }  // false for NaN

// Only the pair of values the mode uses is checked, so the other pair may hold anything. An
// unknown mode is refused.
static bool phys_spring_valid(u8 mode, f32 hz, f32 zeta, f32 k, f32 c) {
  if (mode == PHYSICS_SPRING_HERTZ) return phys_at_least(hz, 0.0f) && phys_at_least(zeta, 0.0f);
  if (mode == PHYSICS_SPRING_STIFFNESS) return phys_at_least(k, 0.0f) && phys_at_least(c, 0.0f);
  return false;
}

// Infinity minus infinity and NaN minus NaN are both NaN, which does not equal 0, so one
// comparison rejects both.
static bool phys_fin(f32 v) { return v - v == 0.0f; }
static bool phys_fin3(v3 v) { return phys_fin(v.x) && phys_fin(v.y) && phys_fin(v.z); }
static bool phys_finq(quat q) { return phys_fin(q.x) && phys_fin(q.y) && phys_fin(q.z) && phys_fin(q.w); }

// Values of a motor or drive that is off are skipped, because phys_joint_normalize does not use
// them either. A cap must be finite even when it means uncapped: the largest float passes,
// infinity does not.
static bool phys_desc_finite(const PhysicsJointDesc* d) {
  if (!phys_fin3(d->anchor_a) || !phys_fin3(d->anchor_b) || !phys_finq(d->frame_a) || !phys_finq(d->frame_b))
    return false;
  if (!phys_fin(d->hertz) || !phys_fin(d->damping_ratio) || !phys_fin(d->limit_hertz) ||
      !phys_fin(d->limit_damping_ratio) || !phys_fin(d->half_cone_y) || !phys_fin(d->half_cone_z))
    return false;
  if (!phys_fin(d->twist_min) || !phys_fin(d->twist_max) || !phys_fin(d->drive_strength)) return false;
  if (d->motor_mode != PHYSICS_MOTOR_OFF &&
      (!phys_fin(d->motor_speed) || !phys_fin(d->motor_target) || !phys_fin(d->motor_max_torque)))
    return false;
  if (!phys_fin3(d->friction_torque)) return false;
  if (d->drive_strength > 0.0f && d->drive_mode != PHYSICS_DRIVE_OFF) {
    if (!phys_finq(d->drive_target) || !phys_fin3(d->drive_target_velocity) || !phys_fin3(d->drive_max_torque) ||
        !phys_fin(d->drive_hertz) || !phys_fin(d->drive_damping_ratio) || !phys_fin(d->drive_stiffness) ||
        !phys_fin(d->drive_damping))
      return false;
  }
  if (d->drive_strength > 0.0f && d->linear_drive_axes != 0) {
    if (!phys_fin3(d->linear_drive_target) || !phys_fin3(d->linear_drive_max_force) ||
        !phys_fin(d->linear_drive_hertz) || !phys_fin(d->linear_drive_damping_ratio) ||
        !phys_fin(d->linear_drive_stiffness) || !phys_fin(d->linear_drive_damping) ||
        !phys_fin(d->linear_gravity_scale))
      return false;
  }
  return true;
}

// The reason a description is refused, or null.
static const char* phys_joint_refusal(const PhysicsJointDesc* d) {
  // The first rule broken gives the reason, so the type is tested before the rules that depend on
  // it. The conditions are written as a negated "is in range", which makes NaN fail along with
  // values out of range.
  u32 t = d->type;
  if (t >= PHYS_JOINT_TYPE_COUNT) return "an unknown type";
  if (!phys_at_least(d->hertz, 0) || !phys_at_least(d->damping_ratio, 0) || !phys_at_least(d->limit_hertz, 0) ||
      !phys_at_least(d->limit_damping_ratio, 0))
    return "a negative softness";
  bool swing = t == PHYSICS_JOINT_CONE || t == PHYSICS_JOINT_SWING_TWIST;
  bool twist = t == PHYSICS_JOINT_HINGE || t == PHYSICS_JOINT_SWING_TWIST;
  bool limits = t == PHYSICS_JOINT_HINGE || swing;
  if (!swing) {
    // Settings the type cannot honour are refused rather than ignored, and the same goes for
    // twist, friction and limits_off below.
    if (d->half_cone_y != 0.0f || d->half_cone_z != 0.0f || d->swing_reversed) return "a swing limit on a type without one";
  } else {
    // half_cone_z may be 0, which means a round cone of half angle half_cone_y; half_cone_y itself
    // must be above 0.
    if (!(d->half_cone_y > 0.0f && d->half_cone_y <= PHYS_J_PI) || !(d->half_cone_z >= 0.0f && d->half_cone_z <= PHYS_J_PI))
      return "half_cone_y outside (0, pi] or half_cone_z outside [0, pi]";
    if (d->swing_reversed &&
        !(t == PHYSICS_JOINT_SWING_TWIST && d->half_cone_z > 0.0f && d->half_cone_z != d->half_cone_y))
      return "swing_reversed off an elliptical swing-twist";
  }
  if (twist) {
    // Equal bounds are allowed and lock the twist; phys_joint_normalize marks that case with its
    // own flag.
    if (d->twist_limit &&
        !(d->twist_min <= d->twist_max && d->twist_min >= -PHYS_J_PI && d->twist_max <= PHYS_J_PI))
      return "twist_min > twist_max or a twist limit outside [-pi, pi]";
  } else if (d->twist_limit || d->motor_mode != 0) {
    return "a twist limit or motor on a type without a twist row";
  }
  if (d->motor_mode > 2) return "an unknown motor mode";
  if (d->motor_mode != 0 && !phys_at_least(d->motor_max_torque, 0)) return "a negative motor_max_torque";
  if (!phys_at_least(d->friction_torque.x, 0) || !phys_at_least(d->friction_torque.y, 0) ||
      !phys_at_least(d->friction_torque.z, 0))
    return "a negative friction torque";
  if (!limits && (d->friction_torque.x != 0.0f || d->friction_torque.y != 0.0f || d->friction_torque.z != 0.0f))
    return "friction on a type without free rotation";
  if (t == PHYSICS_JOINT_HINGE && (d->friction_torque.y != 0.0f || d->friction_torque.z != 0.0f))
    return "hinge friction off its axis (x)";
  if (!phys_at_least(d->drive_strength, 0)) return "a negative drive strength";
  if (d->limits_off && !limits) return "limits_off on a type without limits";
  // At strength 0 or with no axes the linear drive is off, so its fields are not checked.
  if (d->drive_strength > 0.0f && d->linear_drive_axes != 0) {
    if (t != PHYSICS_JOINT_DRIVE) return "a linear drive off a DRIVE joint (the others lock their anchors)";
    if (d->linear_drive_axes > 7) return "linear drive axes past x, y and z";
    if (!phys_spring_valid(d->linear_drive_spring, d->linear_drive_hertz, d->linear_drive_damping_ratio,
                           d->linear_drive_stiffness, d->linear_drive_damping) ||
        !(d->linear_drive_max_force.x > 0.0f && d->linear_drive_max_force.y > 0.0f && d->linear_drive_max_force.z > 0.0f))
      return "a linear drive spring below zero or a force cap not above zero (PHYSICS_DRIVE_UNCAPPED for none)";
  }
  if (d->drive_strength > 0.0f && d->drive_mode != 0) {
    if (t == PHYSICS_JOINT_WELD) return "a drive on a weld (no free rotation)";
    if (d->drive_mode > 2) return "an unknown drive mode";
    if (t == PHYSICS_JOINT_HINGE && d->drive_mode == PHYSICS_DRIVE_TILT)
      return "a TILT drive on a hinge (it drives its one axis, FULL)";
    if (d->motor_mode != 0) return "an angular drive and a twist motor (the drive replaces the motor)";
    if (!phys_spring_valid(d->drive_spring, d->drive_hertz, d->drive_damping_ratio, d->drive_stiffness,
                           d->drive_damping) ||
        !(d->drive_max_torque.x > 0.0f && d->drive_max_torque.y > 0.0f && d->drive_max_torque.z > 0.0f))
      return "a drive spring below zero or a drive cap not above zero (PHYSICS_DRIVE_UNCAPPED for none)";
  }
  // Finiteness comes last so that a more specific reason wins. A NaN hertz has already been
  // reported as a negative softness, while an infinite hertz passes that test and is caught here.
  if (!phys_desc_finite(d)) return "a value that is not finite";
  return nullptr;
}

// Logs the reason under the name of the public call and returns false; callers run this before
// they change any stored state.
bool phys_joint_check_desc(const PhysicsJointDesc* desc, const char* name) {
  const char* reason = phys_joint_refusal(desc);
  if (!reason) return true;
  LOG_ERROR("physics", "%: joint %", name, reason);
  return false;
}

// ---- normalisation ---------------------------------------------------------------------------

static quat phys_unit_or_identity(quat q) {
  f32 l = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // A quaternion of all zeros, such as a frame left unset, has no direction to normalise and
  // becomes the identity.
  if (l == 0.0f) return quat{0, 0, 0, 1};
  return quat{q.x / l, q.y / l, q.z / l, q.w / l};
}

// a × b kept finite: products past the largest float are stored as the largest float (a cap or
// a spring that large already means "uncapped" or "as stiff as the step allows").
static f32 phys_scaled(f32 a, f32 b) {
  f32 r = a * b;
  return r > PHYS_J_MAX ? PHYS_J_MAX : (r < -PHYS_J_MAX ? -PHYS_J_MAX : r);
}

// A half_cone_z of 0 or equal to half_cone_y counts as a round cone, which the clamp handles by
// angle and not by the ellipse.
static bool phys_elliptical(const PhysicsJointDesc* d) { return d->half_cone_z > 0.0f && d->half_cone_z != d->half_cone_y; }

// Splits q into a swing times a twist about x, clamps each part and multiplies them back. lo and
// hi are parameters, not read from d, so that the reversed swing can pass mirrored bounds.
quat phys_joint_clamp_rotation(const PhysicsJointDesc* d, quat q, f32 lo, f32 hi) {
  if (q.w < 0.0f) q = quat{-q.x, -q.y, -q.z, -q.w};
  f32 tl = sqrtf(q.x * q.x + q.w * q.w);
  // When x and w are both 0 the swing is a half turn and the twist has no defined angle, so no
  // twist is assumed.
  quat t = tl > 0.0f ? quat{q.x / tl, 0, 0, q.w / tl} : quat{0, 0, 0, 1};
  // The swing below must be split off with the twist as it was before clamping; using the clamped
  // one would push the removed twist into the swing.
  quat t0 = t;
  if (d->twist_limit) {
    // Twist is measured with a minus sign. A turn of +1 rad about x reads as a = -1; with bounds
    // [-0.5, 0.5] it becomes -0.5, and the rebuilt x is -sin(-0.25) = 0.247, a turn of +0.5 rad.
    // The minus in the rebuild must match the one here.
    f32 a = -2.0f * phys_atan2(t.x, t.w);
    f32 ac = a < lo ? lo : a;
    ac = ac > hi ? hi : ac;
    if (ac != a) t = quat{-sinf(ac * 0.5f), 0, 0, cosf(ac * 0.5f)};
  }
  // A hinge has only its axis, so whatever swing the target holds is dropped.
  if (d->type == PHYSICS_JOINT_HINGE) return t;
  quat s = quat_mul(q, quat_conj(t0));
  if (s.w < 0.0f) s = quat{-s.x, -s.y, -s.z, -s.w};
  if (phys_elliptical(d)) {
    // The ellipse is laid out in sines of half angles, the same units as s.y and s.z, so the swing
    // components can be tested and projected directly.
    f32 a = sinf(d->half_cone_y * 0.5f), b = sinf(d->half_cone_z * 0.5f);
    if ((s.y / a) * (s.y / a) + (s.z / b) * (s.z / b) > 1.0f) {
      phys_ellipse_nearest(a, b, s.y, s.z, &s.y, &s.z);
      // w is rebuilt from the new y and z to restore unit length, with rounding below 0 held at 0.
      // x is cleared since a swing has no part about the twist axis.
      f32 w2 = 1.0f - s.y * s.y - s.z * s.z;
      s.w = sqrtf(w2 > 0.0f ? w2 : 0.0f);
      s.x = 0.0f;
    }
  } else {
    f32 r = sqrtf(s.y * s.y + s.z * s.z);
    // Past the cone, the swing keeps its direction and its angle is cut to the limit. A swing of 2
    // rad against a half cone of 1 rad has r = sin(1) = 0.841, so k = 0.479/0.841 = 0.570 and w =
    // cos(0.5) = 0.878.
    if (2.0f * phys_atan2(r, s.w) > d->half_cone_y && r > 0.0f) {
      f32 k = sinf(d->half_cone_y * 0.5f) / r;
      s.y *= k;
      s.z *= k;
      s.w = cosf(d->half_cone_y * 0.5f);
      s.x = 0.0f;
    }
  }
  return quat_mul(s, t);
}

// Brings a drive target within the joint's own limits, so that the drive does not pull against a
// limit row. Types without limits, and joints with limits_off, keep the normalised target.
quat phys_joint_drive_target_clamp(const PhysicsJointDesc* d) {
  quat q = phys_unit_or_identity(d->drive_target);
  if (q.w < 0.0f) q = quat{-q.x, -q.y, -q.z, -q.w};
  if (d->type == PHYSICS_JOINT_BALL || d->type == PHYSICS_JOINT_DRIVE || d->limits_off) return q;
  // A reversed swing is limited on the inverse rotation, so the target is conjugated, clamped and
  // conjugated back. Inverting negates the twist, so the bounds swap and change sign: [-0.2, 0.6]
  // becomes [-0.6, 0.2].
  if (d->type == PHYSICS_JOINT_SWING_TWIST && d->swing_reversed)
    return quat_conj(phys_joint_clamp_rotation(d, quat_conj(q), -d->twist_max, -d->twist_min));
  return phys_joint_clamp_rotation(d, q, d->twist_min, d->twist_max);
}

// Expects a description that passed phys_joint_check_desc. It wipes *out, so the caller must set
// joint, and also drive when this returns true. *drive is written only in that case; without an
// angular drive it is left untouched.
bool phys_joint_normalize(const PhysicsJointDesc* d, PhysJointData* out, PhysJointDrive* drive) {
  memset(out, 0, sizeof(*out));
  u32 t = d->type;
  f32 s = d->drive_strength;
  out->frame_a = phys_unit_or_identity(d->frame_a);
  out->frame_b = phys_unit_or_identity(d->frame_b);
  out->anchor_a = d->anchor_a;
  out->anchor_b = d->anchor_b;
  // A hertz of 0 selects the default stiffness of 60 with ratio 2, and the given damping_ratio is
  // then ignored along with it.
  if (d->hertz > 0.0f) {
    out->hertz = d->hertz;
    out->damping_ratio = d->damping_ratio;
  } else {
    out->hertz = 60.0f;
    out->damping_ratio = 2.0f;
  }
  // Limits without their own softness take the joint's, after its defaults have been filled in.
  if (d->limit_hertz > 0.0f) {
    out->limit_hertz = d->limit_hertz;
    out->limit_damping_ratio = d->limit_damping_ratio;
  } else {
    out->limit_hertz = out->hertz;
    out->limit_damping_ratio = out->damping_ratio;
  }
  out->joint = PHYS_NONE;
  out->drive = PHYS_NONE;
  u32 flags = 0;
  if (t == PHYSICS_JOINT_CONE || t == PHYSICS_JOINT_SWING_TWIST) {
    out->half_cone_y = d->half_cone_y;
    if (phys_elliptical(d)) {
      out->swing_sin_y = sinf(d->half_cone_y * 0.5f);
      out->swing_sin_z = sinf(d->half_cone_z * 0.5f);
      flags |= PHYS_JF_ELLIPTICAL;
    } else {
      out->swing_sin_y = out->swing_sin_z = 1.0f;
    }
    if (d->swing_reversed) flags |= PHYS_JF_SWING_REVERSED;
    if (d->limits_off) flags |= PHYS_JF_LIMITS_OFF;
  }
  if (t == PHYSICS_JOINT_HINGE || t == PHYSICS_JOINT_SWING_TWIST) {
    // With limits_off the twist limit is simply not stored, so a hinge needs no flag for it. The
    // swing part above keeps its sizes and sets PHYS_JF_LIMITS_OFF instead.
    if (d->twist_limit && !d->limits_off) {
      out->twist_min = d->twist_min;
      out->twist_max = d->twist_max;
      flags |= PHYS_JF_TWIST_LIMIT;
      if (d->twist_min == d->twist_max) flags |= PHYS_JF_TWIST_LOCKED;
    }
    out->motor_speed = d->motor_mode == PHYSICS_MOTOR_SPEED ? d->motor_speed : 0.0f;
    if (d->motor_mode != 0) {
      f32 x = d->motor_target;
      f32 target = 0.0f;
      // Wraps the target into one turn around 0: for x = 7, floor((7 + 3.1416)/6.2832) = 1 and the
      // target is 7 - 6.2832 = 0.7168. Past a million radians the target becomes 0; near that size
      // a float moves in steps of 0.0625 rad, too coarse for an angle.
      if (x == x && x >= -1000000.0f && x <= 1000000.0f) target = x - floorf((x + PHYS_J_PI) / PHYS_J_TWO_PI) * PHYS_J_TWO_PI;
      out->motor_target = target;
      out->motor_max_torque = d->motor_max_torque;
      flags |= PHYS_JF_MOTOR;
      if (d->motor_mode == PHYSICS_MOTOR_POSITION) flags |= PHYS_JF_MOTOR_POSITION;
    }
  }
  bool angular_drive = s > 0.0f && d->drive_mode != 0;
  if (t == PHYSICS_JOINT_HINGE || t == PHYSICS_JOINT_CONE || t == PHYSICS_JOINT_SWING_TWIST) {
    // Friction gives way to whatever drives the same axis: a motor clears x, a TILT drive clears y
    // and z, and a FULL drive clears all three.
    v3 fr = {d->motor_mode != 0 ? 0.0f : d->friction_torque.x, d->friction_torque.y, d->friction_torque.z};
    if (angular_drive) {
      fr.y = fr.z = 0.0f;
      if (d->drive_mode == PHYSICS_DRIVE_FULL) fr.x = 0.0f;
    }
    out->friction = fr;
    if (fr.x > 0.0f || fr.y > 0.0f || fr.z > 0.0f) flags |= PHYS_JF_FRICTION;
  }
  if (t == PHYSICS_JOINT_DRIVE && s > 0.0f && d->linear_drive_axes != 0) {
    // Strength scales stiffness directly, but hertz and damping by its root, because frequency
    // goes with the square root of stiffness. That keeps the damping ratio unchanged. At s = 0.25
    // a stiffness of 100 becomes 25, a damping of 10 becomes 5 and a hertz of 4 becomes 2.
    f32 rs = sqrtf(s);
    out->linear_target = d->linear_drive_target;
    f32 caps[3] = {d->linear_drive_max_force.x, d->linear_drive_max_force.y, d->linear_drive_max_force.z};
    // An uncapped axis stays at the largest float. Scaling it by a strength below 1 would turn "no
    // cap" into a finite cap.
    for (u32 i = 0; i < 3; ++i) caps[i] = caps[i] >= PHYS_J_MAX ? PHYS_J_MAX : phys_scaled(caps[i], s);
    out->linear_max_force = v3{caps[0], caps[1], caps[2]};
    bool stiff = d->linear_drive_spring == PHYSICS_SPRING_STIFFNESS;
    if (stiff) {
      out->linear_stiffness = phys_scaled(s, d->linear_drive_stiffness);
      out->linear_damping = phys_scaled(rs, d->linear_drive_damping);
    } else {
      out->linear_hertz = phys_scaled(rs, d->linear_drive_hertz);
      out->linear_damping_ratio = d->linear_drive_damping_ratio;
    }
    out->gravity_feed = phys_scaled(s, d->linear_gravity_scale);
    // Bits 0 to 2 select the axes x, y and z; bit 3 says the spring is given as stiffness and
    // damping, not hertz and ratio.
    out->linear_flags = (d->linear_drive_axes & 7u) | (stiff ? 8u : 0u);
  }
  if (!angular_drive) {
    out->flags = flags;
    return false;
  }
  memset(drive, 0, sizeof(*drive));
  quat target = phys_joint_drive_target_clamp(d);
  drive->target = target;
  // This angle has no minus sign, unlike the twist measured in phys_joint_clamp_rotation.
  drive->target_twist = 2.0f * phys_atan2(target.x, target.w);
  drive->target_velocity = d->drive_target_velocity;
  f32 caps[3] = {d->drive_max_torque.x, d->drive_max_torque.y, d->drive_max_torque.z};
  // The same scaling rules as for the linear drive apply to the angular one.
  for (u32 i = 0; i < 3; ++i) caps[i] = caps[i] >= PHYS_J_MAX ? PHYS_J_MAX : phys_scaled(caps[i], s);
  drive->max_torque = v3{caps[0], caps[1], caps[2]};
  bool stiff = d->drive_spring == PHYSICS_SPRING_STIFFNESS;
  if (stiff) {
    drive->stiffness = phys_scaled(s, d->drive_stiffness);
    drive->damping = phys_scaled(sqrtf(s), d->drive_damping);
  } else {
    drive->hertz = phys_scaled(sqrtf(s), d->drive_hertz);
    drive->damping_ratio = d->drive_damping_ratio;
  }
  // Bit 0 drives the twist axis, bit 1 the swing axes, bit 2 marks a stiffness spring. A hinge
  // gives 1, a FULL drive on a swing-twist 3 and a TILT drive 2, each plus 4 for a stiffness
  // spring.
  drive->flags = ((t == PHYSICS_JOINT_HINGE || d->drive_mode == PHYSICS_DRIVE_FULL) ? 1u : 0u) |
                 (t != PHYSICS_JOINT_HINGE ? 2u : 0u) | (stiff ? 4u : 0u);
  out->flags = flags | PHYS_JF_DRIVE;
  return true;
}

// ---- store -----------------------------------------------------------------------------------

PhysJointStore* phys_joint_store(const PhysicsWorld* w) { return w ? w->joint_store : nullptr; }

// The store is made with the first joint, so a world without joints has a null joint_store, which
// the entry points test for. Later calls return the same store.
static PhysJointStore* phys_joint_store_make(PhysicsWorld* w) {
  if (w->joint_store) return w->joint_store;
  phys_solver_graph_init(w);
  PhysJointStore* s = (PhysJointStore*)phys_world_realloc(w, nullptr, 0, sizeof(PhysJointStore), 64);
  memset(s, 0, sizeof(*s));
  s->free_head = s->free_tail = PHYS_NONE;
  s->width = w->solver.width;
  // The two shared empty records need identity frames; the zeros left by memset are not a
  // rotation.
  PhysJointData* e[2] = {&s->empty, &s->empty_drive_type};
  for (u32 i = 0; i < 2; ++i) {
    e[i]->frame_a = e[i]->frame_b = quat{0, 0, 0, 1};
    e[i]->joint = e[i]->drive = PHYS_NONE;
  }
  s->empty_drive.target = quat{0, 0, 0, 1};
  w->joint_store = s;
  w->solver.kernels = phys_joint_kernels();
  return s;
}

const PhysJoint* phys_joint_slot(const PhysicsWorld* w, u32 slot) {
  PhysJointStore* s = phys_joint_store(w);
  return s && slot < s->count ? &s->joints[slot] : nullptr;
}

// Returns null for a filter joint and for a free slot, as neither has a record.
const PhysJointData* phys_joint_data(const PhysicsWorld* w, u32 slot) {
  const PhysJoint* j = phys_joint_slot(w, slot);
  if (!j || j->data == PHYS_NONE) return nullptr;
  return &w->joint_store->data[j->type_word >> 24][j->data];
}

static u32 phys_joint_type(const PhysJoint* j) { return j->type_word >> 24; }

static PhysJointData* phys_data_of(PhysJointStore* s, const PhysJoint* j) {
  return j->data == PHYS_NONE ? nullptr : &s->data[phys_joint_type(j)][j->data];
}

static PhysJointDrive* phys_drive_of(PhysJointStore* s, const PhysJoint* j) {
  PhysJointData* d = phys_data_of(s, j);
  return d && d->drive != PHYS_NONE ? &s->drives[d->drive] : nullptr;
}

// Makes room for one more drive in both parallel arrays. It must run before drives[drive_count] is
// written, and it can move the arrays, so drive pointers must be fetched afterwards.
static void phys_joint_drive_reserve(PhysicsWorld* w, PhysJointStore* s) {
  s->drives = (PhysJointDrive*)phys_array_reserve(w, s->drives, s->drive_count, &s->drive_capacity, s->drive_count + 1,
                                                  sizeof(PhysJointDrive));
  s->drive_joints = (u32*)phys_array_reserve(w, s->drive_joints, s->drive_count, &s->drive_joint_capacity,
                                             s->drive_count + 1, sizeof(u32));
}

// Fills the hole with the last drive and repairs the index held by that drive's joint. The freed
// joint's own record is not touched; the caller has to drop or reset it.
static void phys_joint_drive_free(PhysJointStore* s, u32 index) {
  u32 last = --s->drive_count;
  if (index != last) {
    s->drives[index] = s->drives[last];
    s->drive_joints[index] = s->drive_joints[last];
    PhysJoint* moved = &s->joints[s->drive_joints[index]];
    s->data[phys_joint_type(moved)][moved->data].drive = index;
  }
}

// Hands out one block of drive rows for a whole bundle, taking a released block before growing.
// Growth can move drive_rows, so every pointer into it must be looked up again after a call.
static u32 phys_drive_row_alloc(PhysicsWorld* w, PhysJointStore* s) {
  u32 width = s->width, size = PHYS_JOINT_DRIVE_ROWS * width;
  u32 index;
  if (s->drive_row_free_count) {
    index = s->drive_row_free[--s->drive_row_free_count];
  } else {
    if (s->drive_row_count == s->drive_row_capacity) {
      u32 cap = s->drive_row_capacity ? s->drive_row_capacity * 2 : PHYS_TABLE_START;
      s->drive_rows = (f32*)phys_world_realloc(w, s->drive_rows, 4ull * size * s->drive_row_count, 4ull * size * cap, 64);
      s->drive_row_capacity = cap;
    }
    index = s->drive_row_count++;
  }
  // A reused block still holds the values of its last bundle, so it is cleared in both cases.
  memset(s->drive_rows + (u64)index * size, 0, 4ull * size);
  return index;
}

static void phys_drive_row_release(PhysicsWorld* w, PhysJointStore* s, u32 index) {
  s->drive_row_free = (u32*)phys_array_reserve(w, s->drive_row_free, s->drive_row_free_count,
                                               &s->drive_row_free_capacity, s->drive_row_free_count + 1, sizeof(u32));
  s->drive_row_free[s->drive_row_free_count++] = index;
}

void* phys_joint_drive_row_array(PhysicsWorld* w) { return w->joint_store ? w->joint_store->drive_rows : nullptr; }

// ---- body joint lists ------------------------------------------------------------------------

static u32* phys_end_next(PhysJointStore* s, u32 end) {
  // An end names one side of one joint as slot * 2 + side, so a single list can hold joints in
  // which the body is A and joints in which it is B. Slot 5, side B is end 11: 11 >> 1 = 5 and 11
  // & 1 = 1.
  PhysJoint* j = &s->joints[end >> 1];
  return (end & 1) ? &j->next_b : &j->next_a;
}
static u32* phys_end_prev(PhysJointStore* s, u32 end) {
  PhysJoint* j = &s->joints[end >> 1];
  return (end & 1) ? &j->prev_b : &j->prev_a;
}

// Pushes the end at the head of the body's list. The body stores its head as a signed value,
// negative when empty, while the links between ends use PHYS_NONE.
static void phys_joint_link_body(PhysicsWorld* w, PhysJointStore* s, u32 slot, u32 side, u32 body) {
  PhysBody* b = &w->bodies[body];
  u32 end = slot * 2 + side;
  u32 head = b->joint_list < 0 ? PHYS_NONE : (u32)b->joint_list;
  *phys_end_prev(s, end) = PHYS_NONE;
  *phys_end_next(s, end) = head;
  if (head != PHYS_NONE) *phys_end_prev(s, head) = end;
  b->joint_list = (i32)end;
  b->joint_count++;
}

// Takes an end out in constant time through its two links; body must be the joint's body on that
// side, since its head and count are updated.
static void phys_joint_unlink_body(PhysicsWorld* w, PhysJointStore* s, u32 slot, u32 side, u32 body) {
  PhysBody* b = &w->bodies[body];
  u32 end = slot * 2 + side;
  u32 prev = *phys_end_prev(s, end), next = *phys_end_next(s, end);
  if (prev != PHYS_NONE) *phys_end_next(s, prev) = next;
  else b->joint_list = next == PHYS_NONE ? -1 : (i32)next;
  if (next != PHYS_NONE) *phys_end_prev(s, next) = prev;
  *phys_end_prev(s, end) = *phys_end_next(s, end) = PHYS_NONE;
  b->joint_count--;
}

u32 phys_joint_list_head(const PhysicsWorld* w, u32 body) {
  return w->bodies[body].joint_list < 0 ? PHYS_NONE : (u32)w->bodies[body].joint_list;
}

// Returns the end that follows in the same body's list and reports the body at the far side of
// this joint. Read it before removing the joint, because removal clears the links.
u32 phys_joint_list_next(const PhysicsWorld* w, u32 end, u32* other) {
  const PhysJoint* j = &w->joint_store->joints[end >> 1];
  *other = (end & 1) ? j->body_a : j->body_b;
  return (end & 1) ? j->next_b : j->next_a;
}

// Decides whether two bodies may collide. It walks the shorter joint list of the two; every joint
// is on both lists, so either gives the same answer.
bool phys_joint_allows_pair(const PhysicsWorld* w, u32 a, u32 b) {
  if (w->bodies[a].joint_count == 0 || w->bodies[b].joint_count == 0) return true;
  u32 from = w->bodies[a].joint_count <= w->bodies[b].joint_count ? a : b;
  u32 to = from == a ? b : a;
  for (u32 end = phys_joint_list_head(w, from); end != PHYS_NONE;) {
    u32 other;
    u32 next = phys_joint_list_next(w, end, &other);
    // Bit 0 of type_word is collide_connected. One joint with the bit clear is enough to block the
    // pair, even if another joint between them allows it.
    if (other == to && !(w->joint_store->joints[end >> 1].type_word & 1u)) return false;
    end = next;
  }
  return true;
}

// ---- batches ---------------------------------------------------------------------------------

static u32 phys_color_lanes(u32 colour, u32 width) { return colour == PHYS_OVERFLOW_COLOR ? 1 : width; }

// Builds running totals of bundles per type: counts 2, 0, 3 give prefixes 0, 2, 2 and then 5. It
// must run after each change to a batch's count.
static void phys_joint_color_counts(PhysGraphColor* c) {
  u32 total = 0, joints = 0;
  for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
    c->joint_prefix[t] = total;
    total += c->joints[t].bundle_count;
    joints += c->joints[t].count;
  }
  c->joint_prefix[PHYS_JOINT_TYPE_COUNT] = total;
  c->joint_count = joints;
}

// Grows a batch to hold at least n joints, where wc is the number of lanes filled per bundle.
// Joints, body pairs and bundles grow together so that a position is valid in all three.
void phys_joint_batch_reserve(PhysicsWorld* w, PhysJointTypeBatch* b, u32 type, u32 wc, u32 n) {
  if (b->capacity >= n) return;
  u32 width = w->joint_store->width;
  u32 cap = b->capacity ? b->capacity : PHYS_TABLE_START;
  while (cap < n) cap *= 2;
  // Capacity is rounded up to whole bundles, so the divisions below lose nothing: 10 places at 4
  // lanes become 12, or 3 bundles.
  cap = (cap + wc - 1) / wc * wc;
  u32 size = phys_joint_bundle_size(type, width) * 4;
  u32 old_bundles = b->capacity / wc, new_bundles = cap / wc;
  b->joints = (u32*)phys_world_realloc(w, b->joints, 4ull * b->capacity, 4ull * cap, 64);
  b->body_pairs = (u64*)phys_world_realloc(w, b->body_pairs, 8ull * b->capacity, 8ull * cap, 64);
  memset(b->joints + b->capacity, 0xff, 4ull * (cap - b->capacity));
  memset(b->body_pairs + b->capacity, 0, 8ull * (cap - b->capacity));
  b->bundles = phys_world_realloc(w, b->bundles, (u64)size * old_bundles, (u64)size * new_bundles, 64);
  // Only the added bundles are initialised; the earlier ones hold live lanes.
  for (u32 k = old_bundles; k < new_bundles; ++k) phys_joint_bundle_init(type, (u8*)b->bundles + (u64)k * size, width);
  b->capacity = cap;
}

static void* phys_bundle_at(PhysJointStore* s, PhysJointTypeBatch* b, u32 type, u32 k) {
  return (u8*)b->bundles + (u64)k * phys_joint_bundle_size(type, s->width) * 4;
}

// Encodes where the solver finds a body: the plain row for an awake body, the row with the top bit
// set for a static one (row 3 gives 0x80000003), and -1 for a body in another set.
static i32 phys_joint_body_row(const PhysicsWorld* w, u32 body) {
  const PhysBodySlot* sl = &w->slots[body];
  if (sl->set == (i32)PHYS_SET_AWAKE) return (i32)sl->row;
  if (sl->set == (i32)PHYS_SET_STATIC) return (i32)(0x80000000u | sl->row);
  return -1;
}

// Recomputes the flags from the lanes still in use, because flags are only ORed in when a lane is
// added and a removed lane leaves its bits behind. lane_count must be up to date before the call.
static void phys_joint_bundle_refresh(PhysicsWorld* w, PhysJointStore* s, u32 type, void* bundle) {
  PhysJointHead h = phys_joint_head(bundle, s->width);
  u32 flags = 0;
  for (u32 l = 0; l < *h.lane_count; ++l) {
    const PhysJoint* j = &s->joints[h.slots[l]];
    flags |= phys_data_of(s, j)->flags & 63u;
  }
  *h.flags = flags;
  // Once no lane is driven, the bundle gives its drive rows back for another bundle to use. A weld
  // is skipped as it has no drive rows.
  if (type != PHYSICS_JOINT_WELD && *h.drive_index != PHYS_NONE && !(flags & PHYS_JF_DRIVE)) {
    phys_drive_row_release(w, s, *h.drive_index);
    *h.drive_index = PHYS_NONE;
  }
}

// Places a joint in a graph colour and at the end of that colour's batch for its type. saved
// carries the impulses of a joint that wakes; it is null for a new one. The joint must not be in a
// batch already.
static u32 phys_joint_add_to_batch(PhysicsWorld* w, u32 slot, const PhysJointImpulses* saved) {
  PhysJointStore* s = w->joint_store;
  PhysJoint* j = &s->joints[slot];
  u32 type = phys_joint_type(j);
  u32 holds = 0;
  u32 colour = phys_graph_color_assign(w, j->body_a, j->body_b, &holds);
  j = &s->joints[slot];
  // Bits 1 and 2 remember which bodies took a hold on the colour, so that phys_batch_remove
  // releases exactly those.
  j->type_word = (j->type_word & ~6u) | ((holds & PHYS_CONTACT_HOLDS_A) ? 2u : 0u) | ((holds & PHYS_CONTACT_HOLDS_B) ? 4u : 0u);
  PhysGraphColor* c = &w->solver.colors[colour];
  PhysJointTypeBatch* b = &c->joints[type];
  u32 wc = phys_color_lanes(colour, s->width);
  phys_joint_batch_reserve(w, b, type, wc, b->count + 1);
  u32 p = b->count++;
  b->joints[p] = slot;
  b->body_pairs[p] = ((u64)j->body_b << 32) | j->body_a;
  b->bundle_count = (b->count + wc - 1) / wc;
  // Joints are packed densely, so the position alone gives the place: with 4 lanes, position 9 is
  // bundle 2, lane 1. The overflow colour uses one lane per bundle, so there the lane is 0.
  u32 k = p / wc, lane = p % wc;
  void* bundle = phys_bundle_at(s, b, type, k);
  PhysJointHead h = phys_joint_head(bundle, s->width);
  PhysJointData* data = phys_data_of(s, j);
  PhysJointDrive* dr = phys_drive_of(s, j);
  if (dr && type != PHYSICS_JOINT_WELD && *h.drive_index == PHYS_NONE) *h.drive_index = phys_drive_row_alloc(w, s);
  // Looked up after the allocation above, which can move drive_rows.
  f32* drive = type == PHYSICS_JOINT_WELD ? nullptr : phys_joint_drive_rows_at(s->drive_rows, *h.drive_index, s->width);
  QX_ASSERTF(lane < s->width && lane == *h.lane_count, "phys_joint_lane_set: lanes fill from 0 in order");
  QX_ASSERTF(!dr || drive, "phys_joint_lane_set: a driven lane needs its bundle's drive rows");
  h.slots[lane] = slot;
  h.body_a[lane] = phys_joint_body_row(w, j->body_a);
  h.body_b[lane] = phys_joint_body_row(w, j->body_b);
  // The masks mark the lanes whose body is dynamic; static and other bodies leave their bit clear.
  if (w->bodies[j->body_a].type == PHYSICS_BODY_DYNAMIC) *h.mask_a |= 1u << lane;
  if (w->bodies[j->body_b].type == PHYSICS_BODY_DYNAMIC) *h.mask_b |= 1u << lane;
  *h.lane_count = lane + 1;
  *h.flags |= data->flags & 63u;
  // The order matters: the lane's settings are written first, then the saved impulses go in, and
  // the reset runs last so that it sees the new settings and the carried impulses together.
  phys_joint_lane_write(type, bundle, s->width, lane, data, drive, dr);
  if (saved) phys_joint_lane_restore_impulses(type, bundle, s->width, lane, drive, saved);
  phys_joint_lane_reset_impulses(type, bundle, s->width, lane, data, drive);
  j->color = colour;
  j->position = p;
  j->set = (i32)PHYS_SET_AWAKE;
  phys_joint_color_counts(c);
  return p;
}

// Takes a joint out of its batch and fills the gap with the last joint. out receives its impulses
// and force/torque its reaction; both are optional, but force and torque go together. The joint's
// set is left for the caller to update.
static void phys_batch_remove(PhysicsWorld* w, u32 slot, PhysJointImpulses* out, v3* force, v3* torque) {
  PhysJointStore* s = w->joint_store;
  PhysJoint* j = &s->joints[slot];
  u32 type = phys_joint_type(j), colour = j->color;
  PhysGraphColor* c = &w->solver.colors[colour];
  if (j->type_word & 2u) phys_graph_color_release(w, colour, j->body_a);
  if (j->type_word & 4u) phys_graph_color_release(w, colour, j->body_b);
  j->type_word &= ~6u;
  PhysJointTypeBatch* b = &c->joints[type];
  u32 wc = phys_color_lanes(colour, s->width), width = s->width;
  u32 p = j->position, last = b->count - 1;
  b->count = last;
  void* pb = phys_bundle_at(s, b, type, p / wc);
  PhysJointHead ph = phys_joint_head(pb, width);
  f32* pdrive = type == PHYSICS_JOINT_WELD ? nullptr : phys_joint_drive_rows_at(s->drive_rows, *ph.drive_index, width);
  // Impulses and reaction are read before the lane is cleared, since nothing else holds them.
  if (out) phys_joint_lane_save_impulses(type, pb, width, p % wc, pdrive, out);
  if (force) phys_joint_reaction(type, pb, width, p % wc, pdrive, s->rate, force, torque);
  phys_joint_lane_clear(type, pb, width, p % wc);
  if (pdrive) phys_drive_lane_clear(pdrive, width, p % wc);
  void* lb = phys_bundle_at(s, b, type, last / wc);
  PhysJointHead lh = phys_joint_head(lb, width);
  // The last joint moves into the freed lane, which keeps the lanes of each bundle filled from 0.
  // Its drive lane moves with it, and the target bundle may first need drive rows.
  if (p != last) {
    u32 moved = b->joints[last];
    phys_joint_lane_copy(type, pb, p % wc, lb, last % wc, width);
    f32* ldrive = type == PHYSICS_JOINT_WELD ? nullptr : phys_joint_drive_rows_at(s->drive_rows, *lh.drive_index, width);
    if (phys_drive_of(s, &s->joints[moved]) && type != PHYSICS_JOINT_WELD) {
      if (*ph.drive_index == PHYS_NONE) {
        *ph.drive_index = phys_drive_row_alloc(w, s);
        // The allocation can move drive_rows, so the source pointer is fetched again before the
        // copy.
        ldrive = phys_joint_drive_rows_at(s->drive_rows, *lh.drive_index, width);
      }
      pdrive = phys_joint_drive_rows_at(s->drive_rows, *ph.drive_index, width);
      phys_drive_lane_copy(pdrive, p % wc, ldrive, last % wc, width);
    }
    phys_joint_lane_clear(type, lb, width, last % wc);
    if (ldrive) phys_drive_lane_clear(ldrive, width, last % wc);
    b->joints[p] = moved;
    b->body_pairs[p] = b->body_pairs[last];
    s->joints[moved].position = p;
  }
  // The old last place is emptied. With 4 lanes and last = 8, bundle 2 is left with 0 lanes and
  // bundle_count drops to 2.
  b->joints[last] = PHYS_NONE;
  *lh.lane_count = last % wc;
  b->bundle_count = (b->count + wc - 1) / wc;
  // Both bundles may have lost a flag or their last driven lane; when they are the same bundle one
  // pass is enough.
  phys_joint_bundle_refresh(w, s, type, pb);
  if (lb != pb) phys_joint_bundle_refresh(w, s, type, lb);
  j = &s->joints[slot];
  j->color = PHYS_NONE;
  j->position = PHYS_NONE;
  phys_joint_color_counts(c);
}

// ---- sleeping sets ---------------------------------------------------------------------------

static PhysSetJoints* phys_set_joints(PhysicsWorld* w, PhysJointStore* s, u32 set) {
  // The joint sets are indexed like the world's body sets and follow their capacity. Growing can
  // move the array, so pointers into it should be fetched anew after sets are added.
  if (s->set_capacity < w->set_capacity) {
    u32 cap = s->set_capacity;
    s->sets = (PhysSetJoints*)phys_array_reserve(w, s->sets, cap, &cap, w->set_capacity, sizeof(PhysSetJoints));
    s->set_capacity = cap;
  }
  return &s->sets[set];
}

// Appends a joint to a sleeping set with the impulses to restore on waking and the reaction to
// report meanwhile. The number of rows is kept in the body set's joint_count, not beside the rows.
static void phys_sleep_set_add_joint(PhysicsWorld* w, u32 set, u32 slot, const PhysJointImpulses* impulses, v3 force,
                                     v3 torque) {
  PhysJointStore* s = w->joint_store;
  PhysSetJoints* sj = phys_set_joints(w, s, set);
  PhysBodySet* bs = &w->sets[set];
  sj->rows = (PhysSleepingJoint*)phys_array_reserve(w, sj->rows, bs->joint_count, &sj->capacity, bs->joint_count + 1,
                                                    sizeof(PhysSleepingJoint));
  bs = &w->sets[set];
  bs->changed = 0;
  PhysSleepingJoint* row = &sj->rows[bs->joint_count];
  memset(row, 0, sizeof(*row));
  row->joint = slot;
  if (impulses) row->impulses = *impulses;
  row->force = force;
  row->torque = torque;
  PhysJoint* j = &s->joints[slot];
  j->set = (i32)set;
  // A sleeping joint has no colour, and its position now counts rows of the set.
  j->color = PHYS_NONE;
  j->position = bs->joint_count++;
}

// Removes the joint's row by moving the last one into it and updating that joint's position. The
// slot itself still names the set afterwards; the caller frees it next.
static void phys_sleep_set_remove_joint(PhysicsWorld* w, PhysJointStore* s, u32 slot) {
  PhysJoint* j = &s->joints[slot];
  u32 set = (u32)j->set;
  PhysSetJoints* sj = phys_set_joints(w, s, set);
  PhysBodySet* bs = &w->sets[set];
  u32 row = j->position, last = bs->joint_count - 1;
  if (row != last) {
    sj->rows[row] = sj->rows[last];
    s->joints[sj->rows[row].joint].position = row;
  }
  bs->joint_count = last;
  bs->changed = 0;
}

// Moves the joints of the given bodies from their batches to a sleeping set, keeping impulses and
// reactions.
void phys_joint_island_sleep(PhysicsWorld* w, const u32* bodies, u32 count, u32 set) {
  PhysJointStore* s = w->joint_store;
  if (!s) return;
  for (u32 k = 0; k < count; ++k) {
    for (u32 end = phys_joint_list_head(w, bodies[k]); end != PHYS_NONE;) {
      u32 other;
      u32 next = phys_joint_list_next(w, end, &other);
      u32 slot = end >> 1;
      // A joint between two bodies of the island is met twice, once from each list. The first
      // visit changes its set, so the second one skips it.
      if (s->joints[slot].set == (i32)PHYS_SET_AWAKE) {
        PhysJointImpulses imp = {};
        v3 f = {0, 0, 0}, t = {0, 0, 0};
        // An awake filter joint is in no batch, so it goes to sleep with zero impulses and
        // reactions.
        if (s->joints[slot].color != PHYS_NONE) phys_batch_remove(w, slot, &imp, &f, &t);
        phys_sleep_set_add_joint(w, set, slot, &imp, f, t);
      }
      end = next;
    }
  }
}

// Puts the set's joints back into batches with their saved impulses. Body rows are read while
// lanes are filled, so the bodies should already be in the awake set.
void phys_joint_set_wake(PhysicsWorld* w, u32 set) {
  PhysJointStore* s = w->joint_store;
  if (!s) return;
  u32 n = w->sets[set].joint_count;
  for (u32 k = 0; k < n; ++k) {
    PhysSleepingJoint row = phys_set_joints(w, s, set)->rows[k];
    PhysJoint* j = &s->joints[row.joint];
    // A filter joint has nothing to solve; it is only marked awake.
    if (phys_joint_type(j) == PHYS_JOINT_FILTER) {
      j->set = (i32)PHYS_SET_AWAKE;
      j->color = j->position = PHYS_NONE;
    } else {
      phys_joint_add_to_batch(w, row.joint, &row.impulses);
    }
  }
  w->sets[set].joint_count = 0;
}

// Appends all joints of one sleeping set to another, with their impulses and reactions. Adding
// rewrites each joint's set and position, so the source needs only its count cleared.
void phys_joint_set_move(PhysicsWorld* w, u32 from, u32 to) {
  PhysJointStore* s = w->joint_store;
  if (!s) return;
  u32 n = w->sets[from].joint_count;
  for (u32 k = 0; k < n; ++k) {
    PhysSleepingJoint row = phys_set_joints(w, s, from)->rows[k];
    phys_sleep_set_add_joint(w, to, row.joint, &row.impulses, row.force, row.torque);
  }
  w->sets[from].joint_count = 0;
}

// ---- slots -----------------------------------------------------------------------------------

static void phys_joint_free_slot(PhysicsWorld* w, u32 slot) {
  PhysJointStore* s = w->joint_store;
  PhysJoint* j = &s->joints[slot];
  u32 type = phys_joint_type(j);
  if (j->data != PHYS_NONE) {
    phys_snapshot_invalidate_section(w, 2);
    PhysJointData* d = &s->data[type][j->data];
    // The drive goes first, while d still refers to this joint's record; after the move below,
    // that place can hold another joint's.
    if (d->drive != PHYS_NONE) phys_joint_drive_free(s, d->drive);
    u32 last = --s->data_count[type];
    if (j->data != last) {
      s->data[type][j->data] = s->data[type][last];
      s->joints[s->data[type][j->data].joint].data = j->data;
    }
  }
  // A new generation makes old handles and queued commands stale. It skips 0 on wrap-around
  // because a handle with 0 in its upper half counts as invalid.
  u32 gen = j->generation + 1;
  if (gen == 0) gen = 1;
  memset(j, 0, sizeof(*j));
  j->generation = gen;
  j->data = PHYS_NONE;
  j->set = -1;
  j->color = PHYS_NONE;
  j->position = PHYS_NONE;
  j->island = j->island_position = PHYS_NONE;
  j->next_a = j->next_b = j->prev_a = j->prev_b = PHYS_NONE;
  // Free slots form a queue linked through position: freed slots join at the tail and creation
  // takes from the head, so a slot rests as long as possible before reuse.
  if (s->free_tail != PHYS_NONE) s->joints[s->free_tail].position = slot;
  else s->free_head = slot;
  s->free_tail = slot;
  s->live--;
}

// Stricter than the test at creation: a body still pending is not enough here, because the joint
// is about to be linked and placed by the body's set.
static bool phys_body_live(const PhysicsWorld* w, u32 body, i32 generation) {
  if (body >= w->slot_count) return false;
  const PhysBodySlot* sl = &w->slots[body];
  return sl->generation == generation && sl->set != PHYS_SLOT_FREE && sl->set != PHYS_SLOT_PENDING;
}

// The second set is read only after the first wake, so two bodies of one sleeping set do not wake
// it twice.
static void phys_joint_wake_bodies(PhysicsWorld* w, u32 a, u32 b) {
  if (a < w->slot_count && w->slots[a].set >= (i32)PHYS_SET_FIRST_SLEEPING) phys_island_wake(w, (u32)w->slots[a].set);
  if (b < w->slot_count && w->slots[b].set >= (i32)PHYS_SET_FIRST_SLEEPING) phys_island_wake(w, (u32)w->slots[b].set);
}

// Carries out a queued creation: removes contacts the joint forbids, links both bodies, then puts
// the joint in a batch or a sleeping set and joins the islands.
static void phys_joint_add(PhysicsWorld* w, u32 slot) {
  PhysJointStore* s = w->joint_store;
  PhysJoint* j = &s->joints[slot];
  u32 a = j->body_a, b = j->body_b;
  // A body may have been destroyed between the call and this command. The joint is then dropped
  // and counted, and its handle goes stale.
  if (!phys_body_live(w, a, j->generation_a) || !phys_body_live(w, b, j->generation_b)) {
    phys_joint_free_slot(w, slot);
    s->dropped_adds++;
    return;
  }
  // Without collide_connected, contacts that already exist between the two bodies must go, since
  // the pair filter only decides on pairs it is asked about. The shorter contact list is walked,
  // and next is read before the contact is destroyed.
  if (!(j->type_word & 1u)) {
    u32 from = w->bodies[a].contact_count <= w->bodies[b].contact_count ? a : b;
    u32 to = from == a ? b : a;
    PhysSim* sim = phys_sim(w);
    for (i32 link = w->bodies[from].contact_list; link >= 0;) {
      const PhysContact* c = &sim->contacts[(u32)link >> 1];
      i32 next = (i32)((link & 1) ? c->next_b : c->next_a);
      u32 other = (link & 1) ? c->body_a : c->body_b;
      if (other == to) phys_contact_destroy(w, (u32)link >> 1, 0);
      link = next;
    }
  }
  phys_joint_link_body(w, s, slot, 0, a);
  phys_joint_link_body(w, s, slot, 1, b);
  i32 sa = w->slots[a].set, sb = w->slots[b].set;
  // If either body is awake, a sleeping partner is woken first, because a batched joint needs the
  // rows of awake or static bodies.
  if (sa == (i32)PHYS_SET_AWAKE || sb == (i32)PHYS_SET_AWAKE) {
    i32 hi = sa > sb ? sa : sb;
    if (hi >= (i32)PHYS_SET_FIRST_SLEEPING) phys_island_wake(w, (u32)hi);
    j = &s->joints[slot];
    if (phys_joint_type(j) == PHYS_JOINT_FILTER) {
      j->set = (i32)PHYS_SET_AWAKE;
      j->color = j->position = PHYS_NONE;
    } else {
      phys_joint_add_to_batch(w, slot, nullptr);
    }
  } else {
    QX_ASSERTF(sa >= (i32)PHYS_SET_FIRST_SLEEPING || sb >= (i32)PHYS_SET_FIRST_SLEEPING,
               "physics: joint % has no dynamic body", slot);
    // Neither body is awake, so the joint joins them asleep without waking anything. Two different
    // sleeping sets are merged first, as a joint can be stored in one set only.
    if (sa >= (i32)PHYS_SET_FIRST_SLEEPING && sb >= (i32)PHYS_SET_FIRST_SLEEPING && sa != sb)
      phys_sleep_set_merge(w, (u32)sa, (u32)sb);
    // The sets are read again after the merge. The larger number is the sleeping set, since a
    // static body's set lies below PHYS_SET_FIRST_SLEEPING.
    i32 set = w->slots[a].set > w->slots[b].set ? w->slots[a].set : w->slots[b].set;
    phys_sleep_set_add_joint(w, (u32)set, slot, nullptr, v3{0, 0, 0}, v3{0, 0, 0});
  }
  // The joint keeps its bodies in one island.
  u32 ia = (u32)w->bodies[a].island, ib = (u32)w->bodies[b].island;
  u32 island = phys_island_merge(w, ia, ib);
  QX_ASSERTF(island != PHYS_NONE, "physics: joint % has no island body", slot);
  s->joints[slot].island = island;
}

// Undoes phys_joint_add: unlinks both ends, leaves the batch or sleeping set, then frees the slot.
// a and b are copied at the start because the slot is wiped before the bodies are woken.
static void phys_joint_remove(PhysicsWorld* w, u32 slot, u32 wake) {
  PhysJointStore* s = w->joint_store;
  PhysJoint* j = &s->joints[slot];
  u32 a = j->body_a, b = j->body_b;
  phys_joint_unlink_body(w, s, slot, 0, a);
  phys_joint_unlink_body(w, s, slot, 1, b);
  i32 ia = w->bodies[a].island, ib = w->bodies[b].island;
  // Counts the lost link on the island when both bodies share it; the island is not split here. A
  // joint to a body outside the island counts nothing.
  if (ia >= 0 && ia == ib) w->islands[ia].removed++;
  j = &s->joints[slot];
  if (j->set == (i32)PHYS_SET_AWAKE && j->color != PHYS_NONE) {
    phys_batch_remove(w, slot, nullptr, nullptr, nullptr);
  } else if (j->set >= (i32)PHYS_SET_FIRST_SLEEPING) {
    phys_sleep_set_remove_joint(w, s, slot);
  }
  phys_joint_free_slot(w, slot);
  if (wake) phys_joint_wake_bodies(w, a, b);
}

// Brings the solver's copy in line with a record that phys_joint_set has already changed. A
// sleeping joint has no lane to rewrite; phys_joint_add_to_batch reads the new record when it
// wakes.
static void phys_joint_apply_set(PhysicsWorld* w, u32 slot, u32 wake) {
  PhysJointStore* s = w->joint_store;
  PhysJoint* j = &s->joints[slot];
  u32 type = phys_joint_type(j);
  if (j->set == (i32)PHYS_SET_AWAKE && j->color != PHYS_NONE) {
    PhysGraphColor* c = &w->solver.colors[j->color];
    u32 wc = phys_color_lanes(j->color, s->width);
    void* bundle = phys_bundle_at(s, &c->joints[type], type, j->position / wc);
    u32 lane = j->position % wc;
    PhysJointHead h = phys_joint_head(bundle, s->width);
    PhysJointData* data = phys_data_of(s, j);
    PhysJointDrive* dr = phys_drive_of(s, j);
    if (dr && type != PHYSICS_JOINT_WELD && *h.drive_index == PHYS_NONE) *h.drive_index = phys_drive_row_alloc(w, s);
    f32* drive = type == PHYSICS_JOINT_WELD ? nullptr : phys_joint_drive_rows_at(s->drive_rows, *h.drive_index, s->width);
    // If the change switched the drive off, the lane's old rows are cleared, since the bundle
    // keeps its block while another lane is driven.
    if (drive && !dr) phys_drive_lane_clear(drive, s->width, lane);
    phys_joint_lane_write(type, bundle, s->width, lane, data, drive, dr);
    phys_joint_lane_reset_impulses(type, bundle, s->width, lane, data, drive);
    *h.flags |= data->flags & 63u;
    // The OR above can only add flags; the refresh drops those the new settings no longer have and
    // may release the drive rows.
    phys_joint_bundle_refresh(w, s, type, bundle);
  }
  if (wake) phys_joint_wake_bodies(w, j->body_a, j->body_b);
}

// Runs one queued joint command, or counts it as stale and does nothing if its joint is gone.
void phys_joint_apply_command(PhysicsWorld* w, u32 kind, u32 slot, i32 generation, u32 wake) {
  PhysJointStore* s = w->joint_store;
  // A set of -1 is a free slot and -2 a joint created but not yet added. The last test lets an add
  // run only on -2 and the other commands only on a joint already added. A second destroy of the
  // same joint fails on the generation.
  if (!s || slot >= s->count || s->joints[slot].generation != (u32)generation || s->joints[slot].set == -1 ||
      (kind == PHYS_CMD_ADD_JOINT) != (s->joints[slot].set == -2)) {
    w->stale_commands++;
    return;
  }
  if (kind == PHYS_CMD_ADD_JOINT) phys_joint_add(w, slot);
  else if (kind == PHYS_CMD_DESTROY_JOINT) phys_joint_remove(w, slot, wake);
  else phys_joint_apply_set(w, slot, wake);
}

// Each removal unlinks the list's head, so the loop ends when the list is empty. The joints'
// bodies are woken because they lose a support.
void phys_joint_remove_body_joints(PhysicsWorld* w, u32 body) {
  if (!w->joint_store) return;
  while (w->bodies[body].joint_list >= 0) phys_joint_remove(w, (u32)w->bodies[body].joint_list >> 1, 1);
}

// ---- stage 5 ---------------------------------------------------------------------------------

u32 phys_joint_bundle_total(PhysicsWorld* w) {
  PhysJointStore* s = w->joint_store;
  return s ? s->first_bundle[PHYS_COLOR_COUNT * PHYS_JOINT_TYPE_COUNT] : 0;
}

// Numbers the bundles of all colours and types in one sequence, so the work can be split by a
// plain index. It must run after the last change to the batches and before
// phys_joint_prepare_item.
void phys_joint_step_setup(PhysicsWorld* w) {
  PhysJointStore* s = w->joint_store;
  if (!s) return;
  u32 total = 0;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
      s->first_bundle[c * PHYS_JOINT_TYPE_COUNT + t] = total;
      total += w->solver.colors[c].joints[t].bundle_count;
    }
  }
  s->first_bundle[PHYS_COLOR_COUNT * PHYS_JOINT_TYPE_COUNT] = total;
}

void phys_joint_prepare_item(PhysicsWorld* w, u32 index, f32 h, f32 rate, v3 gravity) {
  PhysJointStore* s = w->joint_store;
  if (index == 0) s->rate = rate;  // one lane prepares item 0; reactions read the rate after the stage
  // An empty batch has the same first bundle as the entry after it, so the last match is the one
  // that holds the bundle. With entries 0, 2, 2, 5, index 2 lands on the third entry, bundle 0 of
  // it, and not on the empty second one.
  u32 lo = 0, hi = PHYS_COLOR_COUNT * PHYS_JOINT_TYPE_COUNT;
  while (hi - lo > 1) {  // the last entry whose first bundle is at or below index
    u32 mid = (lo + hi) / 2;
    if (s->first_bundle[mid] <= index) lo = mid;
    else hi = mid;
  }
  while (lo + 1 < PHYS_COLOR_COUNT * PHYS_JOINT_TYPE_COUNT && s->first_bundle[lo + 1] <= index) ++lo;
  u32 colour = lo / PHYS_JOINT_TYPE_COUNT, type = lo % PHYS_JOINT_TYPE_COUNT;
  PhysJointTypeBatch* b = &w->solver.colors[colour].joints[type];
  void* bundle = phys_bundle_at(s, b, type, index - s->first_bundle[lo]);
  PhysJointHead hd = phys_joint_head(bundle, s->width);
  for (u32 l = 0; l < *hd.lane_count; ++l) {
    const PhysJoint* j = &s->joints[hd.slots[l]];
    // Body rows are looked up again each step, because a body's row can change while the joint
    // keeps its lane.
    hd.body_a[l] = phys_joint_body_row(w, j->body_a);
    hd.body_b[l] = phys_joint_body_row(w, j->body_b);
    // With rewrite set, each lane's settings are written again from the stored records; impulses
    // are left alone by this function.
    if (s->rewrite) {
      f32* drive = type == PHYSICS_JOINT_WELD ? nullptr : phys_joint_drive_rows_at(s->drive_rows, *hd.drive_index, s->width);
      phys_joint_lane_write(type, bundle, s->width, l, phys_data_of(s, j), drive, phys_drive_of(s, j));
    }
  }
  phys_joint_prepare_bundle(w, type, bundle, s->width, s->drive_rows, h, rate, gravity);
}

// ---- operations of the table -----------------------------------------------------------------

static PhysicsHandle phys_joint_check_bodies(PhysicsWorld* w, PhysicsHandle ha, PhysicsHandle hb, u32 type,
                                             const PhysicsJointDesc* desc, const char* name) {
  // Shared by both kinds of creation; a null desc means a filter joint, which gets a slot but no
  // record. All checks come before any state changes, and a failure returns 0.
  u32 ia = physics_handle_index(ha), ib = physics_handle_index(hb);
  // A body whose own add is still pending is accepted, so a body and its joint can be created in
  // the same batch of calls.
  auto live = [&](PhysicsHandle h, u32 i) {
    return (h >> 32) != 0 && i < w->slot_count && w->slots[i].generation == physics_handle_generation(h) &&
           w->slots[i].set != PHYS_SLOT_FREE;
  };
  if (!w || !live(ha, ia) || !live(hb, ib) || ia == ib) {
    LOG_ERROR("physics", "%: an invalid body, or one body twice", name);
    return 0;
  }
  // At least one body must be able to move, and phys_joint_add relies on this to find a sleeping
  // or awake body.
  if (w->bodies[ia].type != PHYSICS_BODY_DYNAMIC && w->bodies[ib].type != PHYSICS_BODY_DYNAMIC) {
    LOG_ERROR("physics", "%: neither body is dynamic", name);
    return 0;
  }
  if (desc && !phys_joint_check_desc(desc, name)) return 0;
  PhysJointStore* s = phys_joint_store_make(w);
  u32 slot;
  if (s->free_head != PHYS_NONE) {
    slot = s->free_head;
    s->free_head = s->joints[slot].position;
    if (s->free_head == PHYS_NONE) s->free_tail = PHYS_NONE;
  } else {
    if (s->count == s->capacity) {
      u32 cap = s->capacity ? s->capacity * 2 : PHYS_TABLE_START;
      s->joints = (PhysJoint*)phys_world_realloc(w, s->joints, sizeof(PhysJoint) * s->count, sizeof(PhysJoint) * cap, 64);
      memset(s->joints + s->count, 0, sizeof(PhysJoint) * (cap - s->count));
      s->capacity = cap;
    }
    slot = s->count++;
    // Generations start at 1, so a valid handle is not 0, the value returned on failure.
    s->joints[slot].generation = 1;
    w->joint_slot_count = s->count;
  }
  s->live++;
  PhysJoint* j = &s->joints[slot];
  // The generation must survive the wipe, or old handles to this slot could match again.
  u32 gen = j->generation;
  memset(j, 0, sizeof(*j));
  j->generation = gen;
  j->data = PHYS_NONE;
  j->body_a = ia;
  j->body_b = ib;
  j->generation_a = physics_handle_generation(ha);
  j->generation_b = physics_handle_generation(hb);
  j->next_a = j->next_b = j->prev_a = j->prev_b = PHYS_NONE;
  j->color = j->position = j->island = j->island_position = PHYS_NONE;
  j->set = -2;
  // The type sits in the top 8 bits and collide_connected in bit 0; bits 1 and 2 stay clear until
  // a colour is assigned.
  j->type_word = type << 24 | (desc && desc->collide_connected ? 1u : 0u);
  if (desc) {
    s->data[type] = (PhysJointData*)phys_array_reserve(w, s->data[type], s->data_count[type], &s->data_capacity[type],
                                                       s->data_count[type] + 1, sizeof(PhysJointData));
    // Room is reserved even for a joint without a drive, because the normalised drive is written
    // straight to the first unused place.
    phys_joint_drive_reserve(w, s);
    phys_snapshot_invalidate_section(w, 2);
    u32 di = s->data_count[type]++;
    s->joints[slot].data = di;
    PhysJointData* d = &s->data[type][di];
    bool driven = phys_joint_normalize(desc, d, &s->drives[s->drive_count]);
    d->joint = slot;
    // The place is kept by raising the count only for a driven joint; otherwise the next creation
    // uses it again.
    if (driven) {
      d->drive = s->drive_count;
      s->drive_joints[s->drive_count++] = slot;
    }
  }
  // The joint has a valid handle from now on, but it reaches the bodies, batches and islands only
  // when this command is applied.
  PhysCommand c = {};
  c.index = slot;
  c.generation = (i32)gen;
  c.kind = PHYS_CMD_ADD_JOINT;
  phys_command_push(w, &c);
  // The generation is the upper half and the slot the lower: generation 1 and slot 7 give
  // 0x100000007.
  return ((u64)gen << 32) | slot;
}

PhysicsHandle phys_joint_create(PhysicsWorld* w, PhysicsHandle a, PhysicsHandle b, const PhysicsJointDesc* desc) {
  // A null desc must be stopped here, since phys_joint_check_bodies would take it for a filter
  // joint.
  if (!desc || desc->type >= PHYS_JOINT_TYPE_COUNT) {
    LOG_ERROR("physics", "physics_joint_create: no desc or a bad type");
    return 0;
  }
  return phys_joint_check_bodies(w, a, b, desc->type, desc, "physics_joint_create");
}

// Creates a joint that only blocks collision: with no desc bit 0 stays clear, which is what
// phys_joint_allows_pair looks for.
PhysicsHandle phys_filter_joint_create(PhysicsWorld* w, PhysicsHandle a, PhysicsHandle b) {
  return phys_joint_check_bodies(w, a, b, PHYS_JOINT_FILTER, nullptr, "physics_filter_joint_create");
}

// Accepts a joint whose add command is still queued, so its settings can be changed right after
// creation.
static PhysJoint* phys_joint_live(PhysicsWorld* w, PhysicsHandle h) {
  PhysJointStore* s = phys_joint_store(w);
  u32 i = physics_handle_index(h);
  if (!s || (h >> 32) == 0 || i >= s->count) return nullptr;
  PhysJoint* j = &s->joints[i];
  if (j->generation != (u32)(h >> 32) || j->set == -1) return nullptr;
  return j;
}

// Replaces all settings of a joint. The stored record changes at once, the solver's lane only when
// the queued command runs. A failed check leaves the joint as it was.
bool phys_joint_set(PhysicsWorld* w, PhysicsHandle h, const PhysicsJointDesc* desc, bool wake) {
  PhysJoint* j = phys_joint_live(w, h);
  if (!j || !desc || j->data == PHYS_NONE) {
    LOG_ERROR("physics", "physics_joint_set: a stale joint, a filter joint or no desc");
    return false;
  }
  u32 type = phys_joint_type(j);
  // The type decides which record array and batch hold the joint, and collide_connected decided at
  // the add which contacts to destroy, so neither can change in place.
  if (desc->type != type || (desc->collide_connected != 0) != ((j->type_word & 1u) != 0)) {
    LOG_ERROR("physics",
              "physics_joint_set: the type and collide_connected are the joint's own (destroy and create to change them)");
    return false;
  }
  if (!phys_joint_check_desc(desc, "physics_joint_set")) return false;
  PhysJointStore* s = w->joint_store;
  u32 slot = physics_handle_index(h);
  phys_snapshot_invalidate_section(w, 2);
  PhysJointData* d = &s->data[type][j->data];
  // Saved now because phys_joint_normalize wipes the record, including its drive index.
  u32 old_drive = d->drive;
  PhysJointDrive scratch;
  bool driven = phys_joint_normalize(desc, d, &scratch);
  d->joint = slot;
  if (driven) {
    // A joint that had a drive keeps its place; one that gains a drive gets a new place at the
    // end, and one that loses it frees its place below.
    if (old_drive == PHYS_NONE) {
      phys_joint_drive_reserve(w, s);
      old_drive = s->drive_count++;
      s->drive_joints[old_drive] = slot;
    }
    s->drives[old_drive] = scratch;
    s->data[type][s->joints[slot].data].drive = old_drive;
  } else if (old_drive != PHYS_NONE) {
    phys_joint_drive_free(s, old_drive);
  }
  PhysCommand c = {};
  c.index = slot;
  c.generation = (i32)(u32)(h >> 32);
  c.kind = PHYS_CMD_JOINT_SETTINGS;
  c.sub = wake ? 1 : 0;
  phys_command_push(w, &c);
  return true;
}

// The handle is not checked here; a stale one is counted when the command is applied.
void phys_joint_destroy(PhysicsWorld* w, PhysicsHandle h, bool wake) {
  if (!w) return;
  PhysCommand c = {};
  c.index = physics_handle_index(h);
  c.generation = (i32)(u32)(h >> 32);
  c.kind = PHYS_CMD_DESTROY_JOINT;
  c.sub = wake ? 1 : 0;
  phys_command_push(w, &c);
}

// Reports the force and torque the joint last applied; either output may be null. Filter joints
// and joints not yet added give zeros and still return true.
bool phys_joint_get_reaction(PhysicsWorld* w, PhysicsHandle h, v3* force, v3* torque) {
  PhysJoint* j = phys_joint_live(w, h);
  if (!j) return false;
  PhysJointStore* s = w->joint_store;
  v3 f = {0, 0, 0}, t = {0, 0, 0};
  u32 type = phys_joint_type(j);
  if (j->set == (i32)PHYS_SET_AWAKE && j->color != PHYS_NONE) {
    u32 wc = phys_color_lanes(j->color, s->width);
    void* bundle = phys_bundle_at(s, &w->solver.colors[j->color].joints[type], type, j->position / wc);
    PhysJointHead hd = phys_joint_head(bundle, s->width);
    f32* drive = type == PHYSICS_JOINT_WELD ? nullptr : phys_joint_drive_rows_at(s->drive_rows, *hd.drive_index, s->width);
    // Reactions come from the impulses in the lane and the rate stored when item 0 was last
    // prepared.
    phys_joint_reaction(type, bundle, s->width, j->position % wc, drive, s->rate, &f, &t);
  } else if (j->set >= (i32)PHYS_SET_FIRST_SLEEPING) {
    // A sleeping joint reports the reaction saved when it fell asleep, as its lane is gone.
    const PhysSleepingJoint* row = &phys_set_joints(w, s, (u32)j->set)->rows[j->position];
    f = row->force;
    t = row->torque;
  }
  if (force) *force = f;
  if (torque) *torque = t;
  return true;
}

QX_PHYS_NS_END
