// Integration of awake bodies: the world-space inverse inertia before the substeps, and per
// substep the velocity pass (gravity, forces, damping, the gyroscopic term, axis locks) and the
// position pass (speed clamps, the step's accumulated delta position and delta rotation).
#include "engine/physics/physics_mass.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_wide.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

// Advances the awake set by one substep in two passes, each offered as a one-row function and as a
// range function that picks between one-row and vector code. The velocity pass turns damping,
// gravity, forces and torques into new velocities; the position pass caps those velocities and
// folds them into the row's delta position and delta rotation. The body's own rotation is only
// read here, so the orientation within a step is delta rotation times rotation. The velocity pass
// reads the world inverse inertia from the body rows, so these must be filled before forces are
// applied. The vector and one-row code must stay matched operation by operation.
QX_PHYS_NS_BEGIN

f32* phys_inv_inertia_row(PhysicsWorld* w, u32 row) { return (f32*)((u8*)w->body_rows + 64ull * row); }

// The result has the linear x, y, z locks in bits 0 to 2 and the angular x, y, z locks in bits 3
// to 5, which is the layout the shifts of 0 and 3 below depend on.
static u32 phys_locks(u32 flags) { return (flags & PHYS_ROW_LOCK_MASK) >> PHYS_ROW_LOCK_SHIFT; }

// A shift of 0 tests the linear locks and 3 the angular ones. With locks 0b010000 and shift 3, bit
// 4 is set, so only y becomes zero.
static v3 phys_zero_locked(v3 v, u32 locks, u32 shift) {
  return v3{(locks >> shift) & 1 ? 0.0f : v.x, (locks >> (shift + 1)) & 1 ? 0.0f : v.y, (locks >> (shift + 2)) & 1 ? 0.0f : v.z};
}

// R S Rᵀ of a symmetric tensor given as xx, yy, zz, xy, xz, yz.
static void phys_rotate_inertia(const f32 r[3][3], const f32 t[6], f32 out[6]) {
  // The six stored values are unpacked in the order xx, yy, zz, xy, xz, yz; every tensor here uses
  // that order.
  f32 m[3][3] = {{t[0], t[3], t[4]}, {t[3], t[1], t[5]}, {t[4], t[5], t[2]}};
  f32 rm[3][3];
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) rm[a][b] = r[a][0] * m[0][b] + r[a][1] * m[1][b] + r[a][2] * m[2][b];
  f32 o[3][3];
  // The second product indexes r by its row b, which multiplies by the transpose without building
  // it.
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) o[a][b] = rm[a][0] * r[b][0] + rm[a][1] * r[b][1] + rm[a][2] * r[b][2];
  out[0] = o[0][0];
  out[1] = o[1][1];
  out[2] = o[2][2];
  // The result is symmetric, so the upper off-diagonal entries stand for the lower ones too.
  out[3] = o[0][1];
  out[4] = o[0][2];
  out[5] = o[1][2];
}

// Takes the body-space inverse inertia of the mass row into world space for the given rotation;
// axis locks are not looked at, unlike in phys_world_inverse_inertia.
void phys_world_inv_inertia(const PhysMassRow* m, quat rotation, f32 out[6]) {
  f32 r[3][3];
  phys_quat_matrix(rotation, r);
  phys_rotate_inertia(r, m->inv_inertia, out);
}

// Writes seven floats: the six tensor values and a zero in the last place. The caller's buffer
// must hold all seven.
void phys_world_inverse_inertia(f32 out[7], const PhysBodyStateRow* st, const PhysMassRow* m) {
  phys_world_inv_inertia(m, st->rotation, out);
  out[6] = 0.0f;
  // Dropping the three linear lock bits leaves angular x, y, z in bits 0 to 2.
  u32 ang = phys_locks(st->flags) >> 3;
  if (ang) {
    bool lx = ang & 1, ly = ang & 2, lz = ang & 4;
    // A locked axis loses its whole row and column, not just its diagonal. Locking y alone clears
    // yy, xy and yz; if xy stayed, a torque about x would still spin the body about y.
    if (lx) out[0] = 0.0f;
    if (ly) out[1] = 0.0f;
    if (lz) out[2] = 0.0f;
    if (lx || ly) out[3] = 0.0f;
    if (lx || lz) out[4] = 0.0f;
    if (ly || lz) out[5] = 0.0f;
  }
}

// Product of a packed symmetric tensor with a vector; xy, xz and yz are each used twice, once for
// either side of the diagonal.
v3 phys_sym_mul(const f32 t[6], v3 v) {
  return v3{t[0] * v.x + t[3] * v.y + t[4] * v.z, t[3] * v.x + t[1] * v.y + t[5] * v.z, t[4] * v.x + t[5] * v.y + t[2] * v.z};
}

// One implicit Newton step of Euler's equation for the body-space angular velocity.
static v3 phys_gyroscopic_step(v3 w, const f32 t[6], f32 h) {
  f32 I[3][3] = {{t[0], t[3], t[4]}, {t[3], t[1], t[5]}, {t[4], t[5], t[2]}};
  v3 iw = phys_sym_mul(t, w);
  // The residual at the starting guess is h * (w x Iw). The term for the change of velocity is
  // zero there, because the guess is the old velocity itself.
  v3 f = v3_scale(v3_cross(w, iw), h);
  f32 sw[3][3] = {{0, -w.z, w.y}, {w.z, 0, -w.x}, {-w.y, w.x, 0}};
  f32 siw[3][3] = {{0, -iw.z, iw.y}, {iw.z, 0, -iw.x}, {-iw.y, iw.x, 0}};
  f32 j[3][3];
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) {
      f32 swi = sw[a][0] * I[0][b] + sw[a][1] * I[1][b] + sw[a][2] * I[2][b];
      // Jacobian of the residual: I + h * (skew(w) * I - skew(I * w)).
      j[a][b] = I[a][b] + h * (swi - siw[a][b]);
    }
  f32 det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) - j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
            j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
  // A singular matrix has no inverse, so the velocity is returned as it came. A zero inertia
  // tensor ends here, since it makes every entry of j zero.
  if (det == 0.0f) return w;
  f32 inv = 1.0f / det;
  // Inverse by cofactors over the determinant, with the transposition already written into the
  // index order.
  f32 c[3][3] = {{(j[1][1] * j[2][2] - j[1][2] * j[2][1]) * inv, (j[0][2] * j[2][1] - j[0][1] * j[2][2]) * inv,
                  (j[0][1] * j[1][2] - j[0][2] * j[1][1]) * inv},
                 {(j[1][2] * j[2][0] - j[1][0] * j[2][2]) * inv, (j[0][0] * j[2][2] - j[0][2] * j[2][0]) * inv,
                  (j[0][2] * j[1][0] - j[0][0] * j[1][2]) * inv},
                 {(j[1][0] * j[2][1] - j[1][1] * j[2][0]) * inv, (j[0][1] * j[2][0] - j[0][0] * j[2][1]) * inv,
                  (j[0][0] * j[1][1] - j[0][1] * j[1][0]) * inv}};
  v3 d = v3{c[0][0] * f.x + c[0][1] * f.y + c[0][2] * f.z, c[1][0] * f.x + c[1][1] * f.y + c[1][2] * f.z,
            c[2][0] * f.x + c[2][1] * f.y + c[2][2] * f.z};
  return v3_sub(w, d);
}

// One row of the velocity pass. Damping acts on the old velocity before gravity and forces are
// added, and the gyroscopic step works on the already damped and torqued spin. The force pointer
// may be null, in which case the force flag has no effect and inv_inertia is not read.
void phys_integrate_velocity(const PhysStepContext* ctx, const PhysBodyStateRow* st, const PhysMassRow* m,
                             PhysVelocityRow* v, const f32* inv_inertia, const PhysForceRow* force) {
  f32 h = ctx->h;
  bool forces = force && (v->flags & PHYS_ROW_FORCES);
  v3 dv = v3{0, 0, 0};
  // Gravity is an acceleration, so mass does not enter beyond the test; a row with zero inverse
  // mass gets none.
  if (st->inv_mass > 0.0f) dv = v3_scale(ctx->gravity, h * st->gravity_scale);
  if (forces) dv = v3_add(dv, v3_scale(force->force, st->inv_mass * h));
  // Implicit damping: dividing by 1 + h * c shrinks the velocity but cannot turn it round for any
  // c of zero or more. With h = 0.5 and c = 2 the factor is 1 / 2, where the explicit form 1 - h *
  // c would already be 0.
  v3 w = v3_scale(v->angular_velocity, 1.0f / (1.0f + h * st->angular_damping));
  if (forces) w = v3_add(w, v3_scale(phys_sym_mul(inv_inertia, force->torque), h));
  v3 lin = v3_add(v3_scale(v->linear_velocity, 1.0f / (1.0f + h * st->linear_damping)), dv);
  u32 locks = phys_locks(v->flags);
  // Zero inverse mass normally skips the step, but a body with all three linear axes locked takes
  // it whatever its inverse mass, since it can still spin.
  if (ctx->gyroscopic && (st->inv_mass > 0.0f || (locks & PHYSICS_LOCK_LINEAR) == PHYSICS_LOCK_LINEAR)) {
    // The rotation in the state row is combined with the rotation gathered since, which gives the
    // present orientation.
    quat q = quat_normalize(quat_mul(v->delta_rotation, st->rotation));
    // The step runs in body space because the inertia tensor is constant there; the result is
    // turned back with the same quaternion.
    v3 wb = quat_rotate(quat_conj(q), w);
    wb = phys_gyroscopic_step(wb, m->inertia, h);
    w = quat_rotate(q, wb);
  }
  // Locks come last, so that neither gravity, forces nor the gyroscopic step can leave motion on a
  // locked axis.
  if (locks) {
    lin = phys_zero_locked(lin, locks, 0);
    w = phys_zero_locked(w, locks, 3);
  }
  v->linear_velocity = lin;
  v->angular_velocity = w;
}

// ---- the velocity pass over runs of rows ----------------------------------------------------------

// Rows without forces or axis locks go through the velocity pass PHYS_WIDE at a time, one row
// per vector lane. Every lane takes the operations of phys_integrate_velocity in the same order
// (contraction stays off, division and square root round exactly), so a row gets the same bits
// whichever way it goes; a lane that the one-row pass leaves unchanged keeps its input by a select.
namespace {

// A batch of quaternions held by component, with lane k of the four members forming the quaternion
// of row k.
struct PhysIvQ {
  PhysWideF x, y, z, w;
};

// The order of the terms is part of the contract: regrouping them can change the rounding and so
// the match with the one-row pass.
inline PhysIvQ phys_iv_quat_mul(PhysIvQ a, PhysIvQ b) {
  return PhysIvQ{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                 a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
inline PhysIvQ phys_iv_quat_normalize(PhysIvQ q) {
  PhysWideF sq = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // A lane of zero length yields the zero quaternion. Its division still runs, but the select
  // throws the result away; the position pass relies on getting exact zeros to spot such lanes.
  auto positive = sq > 0.0f;
  PhysWideF inv = 1.0f / phys_wide_sqrt(sq);
  PhysWideF zero = {};
  return PhysIvQ{positive ? q.x * inv : zero, positive ? q.y * inv : zero, positive ? q.z * inv : zero,
                 positive ? q.w * inv : zero};
}
// Computes 2(u.v)u + (w² - u.u)v + 2w(u x v), which is a pure rotation only for a unit quaternion.
inline PhysWideV3 phys_iv_quat_rotate(PhysIvQ q, PhysWideV3 v) {
  PhysWideV3 u = PhysWideV3{q.x, q.y, q.z};
  PhysWideF uv = phys_wide_dot(u, v);
  PhysWideF uu = phys_wide_dot(u, u);
  PhysWideV3 c = phys_wide_cross(u, v);
  PhysWideF ww = q.w * q.w - uu;
  return PhysWideV3{2.0f * uv * u.x + ww * v.x + 2.0f * q.w * c.x, 2.0f * uv * u.y + ww * v.y + 2.0f * q.w * c.y,
                    2.0f * uv * u.z + ww * v.z + 2.0f * q.w * c.z};
}
inline PhysWideV3 phys_iv_sym_mul(const PhysWideF t[6], PhysWideV3 v) {
  return PhysWideV3{t[0] * v.x + t[3] * v.y + t[4] * v.z, t[3] * v.x + t[1] * v.y + t[5] * v.z,
                    t[4] * v.x + t[5] * v.y + t[2] * v.z};
}

// phys_gyroscopic_step lane by lane.
inline PhysWideV3 phys_iv_gyroscopic_step(PhysWideV3 w, const PhysWideF t[6], f32 h) {
  PhysWideF zero = {};
  PhysWideF I[3][3] = {{t[0], t[3], t[4]}, {t[3], t[1], t[5]}, {t[4], t[5], t[2]}};
  PhysWideV3 iw = phys_iv_sym_mul(t, w);
  // Adding the scalar to a zero vector spreads h over all lanes.
  PhysWideV3 f = phys_wide_scale(phys_wide_cross(w, iw), PhysWideF{} + h);
  PhysWideF sw[3][3] = {{zero, -w.z, w.y}, {w.z, zero, -w.x}, {-w.y, w.x, zero}};
  PhysWideF siw[3][3] = {{zero, -iw.z, iw.y}, {iw.z, zero, -iw.x}, {-iw.y, iw.x, zero}};
  PhysWideF j[3][3];
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) {
      PhysWideF swi = sw[a][0] * I[0][b] + sw[a][1] * I[1][b] + sw[a][2] * I[2][b];
      j[a][b] = I[a][b] + h * (swi - siw[a][b]);
    }
  PhysWideF det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                  j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) + j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
  // There is no early return per lane, so a zero determinant is divided by as well; the select at
  // the end discards what comes out.
  PhysWideF inv = 1.0f / det;
  PhysWideF c[3][3] = {{(j[1][1] * j[2][2] - j[1][2] * j[2][1]) * inv, (j[0][2] * j[2][1] - j[0][1] * j[2][2]) * inv,
                        (j[0][1] * j[1][2] - j[0][2] * j[1][1]) * inv},
                       {(j[1][2] * j[2][0] - j[1][0] * j[2][2]) * inv, (j[0][0] * j[2][2] - j[0][2] * j[2][0]) * inv,
                        (j[0][2] * j[1][0] - j[0][0] * j[1][2]) * inv},
                       {(j[1][0] * j[2][1] - j[1][1] * j[2][0]) * inv, (j[0][1] * j[2][0] - j[0][0] * j[2][1]) * inv,
                        (j[0][0] * j[1][1] - j[0][1] * j[1][0]) * inv}};
  PhysWideV3 d =
      PhysWideV3{c[0][0] * f.x + c[0][1] * f.y + c[0][2] * f.z, c[1][0] * f.x + c[1][1] * f.y + c[1][2] * f.z,
                 c[2][0] * f.x + c[2][1] * f.y + c[2][2] * f.z};
  PhysWideV3 r = phys_wide_sub(w, d);
  // Singular lanes keep their input, matching the early return of the one-row step.
  auto singular = det == 0.0f;
  return PhysWideV3{singular ? w.x : r.x, singular ? w.y : r.y, singular ? w.z : r.z};
}

}  // namespace

// Rows first..first+PHYS_WIDE, none with forces or locks.
static void phys_integrate_velocity_lanes(const PhysStepContext* ctx, const PhysBodyStateRow* st, const PhysMassRow* m,
                                          PhysVelocityRow* v) {
  const u32 W = PHYS_WIDE;
  f32 h = ctx->h;
  PhysWideF inv_mass, gravity_scale, lin_damp, ang_damp;
  PhysWideV3 lv, av;
  // Gathers the rows into lanes. Rows are read and written in place by index, so the caller must
  // guarantee PHYS_WIDE rows from each pointer.
  for (u32 k = 0; k < W; ++k) {
    inv_mass[k] = st[k].inv_mass;
    gravity_scale[k] = st[k].gravity_scale;
    lin_damp[k] = st[k].linear_damping;
    ang_damp[k] = st[k].angular_damping;
    lv.x[k] = v[k].linear_velocity.x, lv.y[k] = v[k].linear_velocity.y, lv.z[k] = v[k].linear_velocity.z;
    av.x[k] = v[k].angular_velocity.x, av.y[k] = v[k].angular_velocity.y, av.z[k] = v[k].angular_velocity.z;
  }
  PhysWideF zero = {};
  // The mask replaces the inverse mass test of the one-row pass, both for gravity and for the
  // gyroscopic step.
  auto massive = inv_mass > 0.0f;
  PhysWideF hs = h * gravity_scale;
  PhysWideV3 dv = PhysWideV3{massive ? ctx->gravity.x * hs : zero, massive ? ctx->gravity.y * hs : zero,
                             massive ? ctx->gravity.z * hs : zero};
  PhysWideV3 w = phys_wide_scale(av, 1.0f / (1.0f + h * ang_damp));
  PhysWideV3 lin = phys_wide_add(phys_wide_scale(lv, 1.0f / (1.0f + h * lin_damp)), dv);
  if (ctx->gyroscopic) {
    PhysIvQ dr, rot;
    PhysWideF t[6];
    for (u32 k = 0; k < W; ++k) {
      dr.x[k] = v[k].delta_rotation.x, dr.y[k] = v[k].delta_rotation.y, dr.z[k] = v[k].delta_rotation.z;
      dr.w[k] = v[k].delta_rotation.w;
      rot.x[k] = st[k].rotation.x, rot.y[k] = st[k].rotation.y, rot.z[k] = st[k].rotation.z, rot.w[k] = st[k].rotation.w;
      for (u32 e = 0; e < 6; ++e) t[e][k] = m[k].inertia[e];
    }
    PhysIvQ q = phys_iv_quat_normalize(phys_iv_quat_mul(dr, rot));
    PhysWideV3 wb = phys_iv_quat_rotate(PhysIvQ{-q.x, -q.y, -q.z, q.w}, w);
    wb = phys_iv_gyroscopic_step(wb, t, h);
    PhysWideV3 g = phys_iv_quat_rotate(q, wb);
    // Lanes without mass keep their damped spin. The one-row exception for fully locked linear
    // axes needs no counterpart, because rows with locks do not come here.
    w = PhysWideV3{massive ? g.x : w.x, massive ? g.y : w.y, massive ? g.z : w.z};
  }
  for (u32 k = 0; k < W; ++k) {
    v[k].linear_velocity = v3{lin.x[k], lin.y[k], lin.z[k]};
    v[k].angular_velocity = v3{w.x[k], w.y[k], w.z[k]};
  }
}

// Walks the range in blocks of PHYS_WIDE counted from first and sends the remainder through the
// one-row pass. With a width of 8, a range of 20 plain rows makes two vector blocks and four
// single rows.
void phys_integrate_velocity_rows(PhysicsWorld* w, const PhysStepContext* ctx, u32 first, u32 end) {
  PhysBodySet* a = &w->sets[PHYS_SET_AWAKE];
  const u32 W = PHYS_WIDE;
  u32 i = first;
  while (i < end) {
    u32 plain = 0;
    if (end - i >= W) {
      for (u32 k = 0; k < W; ++k) {
        u32 flags = a->velocities[i + k].flags;
        // A force flag counts only while the world has a force array, just as the one-row pass
        // ignores the flag when its force pointer is null.
        plain += phys_locks(flags) == 0 && !(w->forces && (flags & PHYS_ROW_FORCES));
      }
    }
    if (plain == W) {
      phys_integrate_velocity_lanes(ctx, a->states + i, a->masses + i, a->velocities + i);
      i += W;
      continue;
    }
    // One special row sends its whole block through the one-row pass, after which the vector test
    // resumes at the next block. Fewer than PHYS_WIDE rows left run singly to the end.
    u32 stop = end - i >= W ? i + W : end;
    for (; i < stop; ++i)
      phys_integrate_velocity(ctx, &a->states[i], &a->masses[i], &a->velocities[i], phys_inv_inertia_row(w, i),
                              w->forces ? &w->forces[i] : nullptr);
  }
}

// Comparing squares leaves the square root to vectors that are too long: (6, 8, 0) with limit 5
// has 100 > 25 and is scaled by 5 / 10 to (3, 4, 0). A zero vector fails the test, so there is no
// division by zero.
static v3 phys_clamp(v3 v, f32 limit) {
  f32 sq = v3_len_sq(v);
  return sq > limit * limit ? v3_scale(v, limit / sqrtf(sq)) : v;
}

// One row of the position pass. It moves with the velocity as it stands now, and writes the locked
// and capped velocity back so that later readers see the motion that was applied.
void phys_integrate_position(const PhysStepContext* ctx, const PhysMassRow* m, PhysVelocityRow* v) {
  u32 locks = phys_locks(v->flags);
  v3 lin = v->linear_velocity, w = v->angular_velocity;
  // Locks are applied again because the velocity may have been changed since the velocity pass.
  if (locks) {
    lin = phys_zero_locked(lin, locks, 0);
    w = phys_zero_locked(w, locks, 3);
  }
  f32 lin_limit = ctx->max_linear_speed, ang_limit = ctx->max_angular_speed;
  // A body's own limit can only tighten the context's, and zero or less means it has none. With a
  // context limit of 100, an own limit of 30 gives 30 and one of 200 leaves 100.
  if (v->flags & PHYS_ROW_OWN_SPEED_LIMITS) {
    if (m->max_linear_speed > 0.0f && m->max_linear_speed < lin_limit) lin_limit = m->max_linear_speed;
    if (m->max_angular_speed > 0.0f && m->max_angular_speed < ang_limit) ang_limit = m->max_angular_speed;
  }
  lin = phys_clamp(lin, lin_limit);
  w = phys_clamp(w, ang_limit);
  v->linear_velocity = lin;
  v->angular_velocity = w;
  f32 h = ctx->h;
  v->delta_position = v3_add(v->delta_position, v3_scale(lin, h));
  // First-order step dq + (h / 2) * w * dq, with w as a pure quaternion. From identity with h =
  // 0.5 and w = (0, 0, 2), the sum is (0, 0, 0.5, 1), which normalizes to about (0, 0, 0.447,
  // 0.894).
  quat a = quat{0.5f * h * w.x, 0.5f * h * w.y, 0.5f * h * w.z, 0.0f};
  quat dq = v->delta_rotation;
  quat ad = quat_mul(a, dq);
  quat r = quat{dq.x + ad.x, dq.y + ad.y, dq.z + ad.z, dq.w + ad.w};
  r = quat_normalize(r);
  // A sum that normalizes to zero is replaced by identity, so the next substep does not multiply
  // by a zero quaternion.
  v->delta_rotation = quat_is_zero(r) ? quat_identity() : r;
}

// Rows first..first+PHYS_WIDE of the position pass, none with locks or speed limits of its own.
static void phys_integrate_position_lanes(const PhysStepContext* ctx, PhysVelocityRow* v) {
  const u32 W = PHYS_WIDE;
  PhysWideV3 lin, w, dp;
  PhysIvQ dq;
  for (u32 k = 0; k < W; ++k) {
    lin.x[k] = v[k].linear_velocity.x, lin.y[k] = v[k].linear_velocity.y, lin.z[k] = v[k].linear_velocity.z;
    w.x[k] = v[k].angular_velocity.x, w.y[k] = v[k].angular_velocity.y, w.z[k] = v[k].angular_velocity.z;
    dp.x[k] = v[k].delta_position.x, dp.y[k] = v[k].delta_position.y, dp.z[k] = v[k].delta_position.z;
    dq.x[k] = v[k].delta_rotation.x, dq.y[k] = v[k].delta_rotation.y, dq.z[k] = v[k].delta_rotation.z;
    dq.w[k] = v[k].delta_rotation.w;
  }
  // The scale is computed for short vectors too, even for zero ones where it divides by zero; the
  // select keeps the input in those lanes.
  auto clamp = [](PhysWideV3 a, f32 limit) {
    PhysWideF sq = phys_wide_dot(a, a);
    auto over = sq > limit * limit;
    PhysWideV3 c = phys_wide_scale(a, limit / phys_wide_sqrt(sq));
    return PhysWideV3{over ? c.x : a.x, over ? c.y : a.y, over ? c.z : a.z};
  };
  lin = clamp(lin, ctx->max_linear_speed);
  w = clamp(w, ctx->max_angular_speed);
  f32 h = ctx->h;
  PhysWideF zero = {};
  dp = phys_wide_add(dp, phys_wide_scale(lin, zero + h));
  PhysIvQ a = PhysIvQ{0.5f * h * w.x, 0.5f * h * w.y, 0.5f * h * w.z, zero};
  PhysIvQ ad = phys_iv_quat_mul(a, dq);
  PhysIvQ r = phys_iv_quat_normalize(PhysIvQ{dq.x + ad.x, dq.y + ad.y, dq.z + ad.z, dq.w + ad.w});
  // Comparisons give lane masks, so they are joined bit by bit instead of with a short-circuit
  // operator.
  auto none = (r.x == 0.0f) & (r.y == 0.0f) & (r.z == 0.0f) & (r.w == 0.0f);
  PhysWideF one = zero + 1.0f;
  r = PhysIvQ{none ? zero : r.x, none ? zero : r.y, none ? zero : r.z, none ? one : r.w};
  for (u32 k = 0; k < W; ++k) {
    v[k].linear_velocity = v3{lin.x[k], lin.y[k], lin.z[k]};
    v[k].angular_velocity = v3{w.x[k], w.y[k], w.z[k]};
    v[k].delta_position = v3{dp.x[k], dp.y[k], dp.z[k]};
    v[k].delta_rotation = quat{r.x[k], r.y[k], r.z[k], r.w[k]};
  }
}

void phys_integrate_position_rows(PhysicsWorld* w, const PhysStepContext* ctx, u32 first, u32 end) {
  PhysBodySet* a = &w->sets[PHYS_SET_AWAKE];
  const u32 W = PHYS_WIDE;
  u32 i = first;
  while (i < end) {
    u32 plain = 0;
    if (end - i >= W) {
      for (u32 k = 0; k < W; ++k) {
        u32 flags = a->velocities[i + k].flags;
        // Own speed limits rule a row out because the vector code reads just the context's limits
        // and gets no mass rows. Forces do not matter in this pass.
        plain += phys_locks(flags) == 0 && !(flags & PHYS_ROW_OWN_SPEED_LIMITS);
      }
    }
    if (plain == W) {
      phys_integrate_position_lanes(ctx, a->velocities + i);
      i += W;
      continue;
    }
    u32 stop = end - i >= W ? i + W : end;
    for (; i < stop; ++i) phys_integrate_position(ctx, &a->masses[i], &a->velocities[i]);
  }
}

QX_PHYS_NS_END
