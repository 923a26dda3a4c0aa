// Integration of awake bodies: the world-space inverse inertia before the substeps, and per
// substep the velocity pass (gravity, forces, damping, the gyroscopic term, axis locks) and the
// position pass (speed clamps, the step's accumulated delta position and delta rotation).
#include "engine/physics/physics_mass.h"
#include "engine/physics/physics_sim.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

f32* phys_inv_inertia_row(PhysicsWorld* w, u32 row) { return (f32*)((u8*)w->body_rows + 64ull * row); }

static u32 phys_locks(u32 flags) { return (flags & PHYS_ROW_LOCK_MASK) >> PHYS_ROW_LOCK_SHIFT; }

static v3 phys_zero_locked(v3 v, u32 locks, u32 shift) {
  return v3{(locks >> shift) & 1 ? 0.0f : v.x, (locks >> (shift + 1)) & 1 ? 0.0f : v.y, (locks >> (shift + 2)) & 1 ? 0.0f : v.z};
}

// R S Rᵀ of a symmetric tensor given as xx, yy, zz, xy, xz, yz.
static void phys_rotate_inertia(const f32 r[3][3], const f32 t[6], f32 out[6]) {
  f32 m[3][3] = {{t[0], t[3], t[4]}, {t[3], t[1], t[5]}, {t[4], t[5], t[2]}};
  f32 rm[3][3];
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) rm[a][b] = r[a][0] * m[0][b] + r[a][1] * m[1][b] + r[a][2] * m[2][b];
  f32 o[3][3];
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) o[a][b] = rm[a][0] * r[b][0] + rm[a][1] * r[b][1] + rm[a][2] * r[b][2];
  out[0] = o[0][0];
  out[1] = o[1][1];
  out[2] = o[2][2];
  out[3] = o[0][1];
  out[4] = o[0][2];
  out[5] = o[1][2];
}

void phys_world_inv_inertia(const PhysMassRow* m, quat rotation, f32 out[6]) {
  f32 r[3][3];
  phys_quat_matrix(rotation, r);
  phys_rotate_inertia(r, m->inv_inertia, out);
}

void phys_world_inverse_inertia(f32 out[7], const PhysBodyStateRow* st, const PhysMassRow* m) {
  phys_world_inv_inertia(m, st->rotation, out);
  out[6] = 0.0f;
  u32 ang = phys_locks(st->flags) >> 3;
  if (ang) {
    bool lx = ang & 1, ly = ang & 2, lz = ang & 4;
    if (lx) out[0] = 0.0f;
    if (ly) out[1] = 0.0f;
    if (lz) out[2] = 0.0f;
    if (lx || ly) out[3] = 0.0f;
    if (lx || lz) out[4] = 0.0f;
    if (ly || lz) out[5] = 0.0f;
  }
}

v3 phys_sym_mul(const f32 t[6], v3 v) {
  return v3{t[0] * v.x + t[3] * v.y + t[4] * v.z, t[3] * v.x + t[1] * v.y + t[5] * v.z, t[4] * v.x + t[5] * v.y + t[2] * v.z};
}

// One implicit Newton step of Euler's equation for the body-space angular velocity.
static v3 phys_gyroscopic_step(v3 w, const f32 t[6], f32 h) {
  f32 I[3][3] = {{t[0], t[3], t[4]}, {t[3], t[1], t[5]}, {t[4], t[5], t[2]}};
  v3 iw = phys_sym_mul(t, w);
  v3 f = v3_scale(v3_cross(w, iw), h);
  f32 sw[3][3] = {{0, -w.z, w.y}, {w.z, 0, -w.x}, {-w.y, w.x, 0}};
  f32 siw[3][3] = {{0, -iw.z, iw.y}, {iw.z, 0, -iw.x}, {-iw.y, iw.x, 0}};
  f32 j[3][3];
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) {
      f32 swi = sw[a][0] * I[0][b] + sw[a][1] * I[1][b] + sw[a][2] * I[2][b];
      j[a][b] = I[a][b] + h * (swi - siw[a][b]);
    }
  f32 det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) - j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
            j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
  if (det == 0.0f) return w;
  f32 inv = 1.0f / det;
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

void phys_integrate_velocity(const PhysStepContext* ctx, const PhysBodyStateRow* st, const PhysMassRow* m,
                             PhysVelocityRow* v, const f32* inv_inertia, const PhysForceRow* force) {
  f32 h = ctx->h;
  bool forces = force && (v->flags & PHYS_ROW_FORCES);
  v3 dv = v3{0, 0, 0};
  if (st->inv_mass > 0.0f) dv = v3_scale(ctx->gravity, h * st->gravity_scale);
  if (forces) dv = v3_add(dv, v3_scale(force->force, st->inv_mass * h));
  v3 w = v3_scale(v->angular_velocity, 1.0f / (1.0f + h * st->angular_damping));
  if (forces) w = v3_add(w, v3_scale(phys_sym_mul(inv_inertia, force->torque), h));
  v3 lin = v3_add(v3_scale(v->linear_velocity, 1.0f / (1.0f + h * st->linear_damping)), dv);
  u32 locks = phys_locks(v->flags);
  if (ctx->gyroscopic && (st->inv_mass > 0.0f || (locks & PHYSICS_LOCK_LINEAR) == PHYSICS_LOCK_LINEAR)) {
    quat q = quat_normalize(quat_mul(v->delta_rotation, st->rotation));
    v3 wb = quat_rotate(quat_conj(q), w);
    wb = phys_gyroscopic_step(wb, m->inertia, h);
    w = quat_rotate(q, wb);
  }
  if (locks) {
    lin = phys_zero_locked(lin, locks, 0);
    w = phys_zero_locked(w, locks, 3);
  }
  v->linear_velocity = lin;
  v->angular_velocity = w;
}

static v3 phys_clamp(v3 v, f32 limit) {
  f32 sq = v3_len_sq(v);
  return sq > limit * limit ? v3_scale(v, limit / sqrtf(sq)) : v;
}

void phys_integrate_position(const PhysStepContext* ctx, const PhysMassRow* m, PhysVelocityRow* v) {
  u32 locks = phys_locks(v->flags);
  v3 lin = v->linear_velocity, w = v->angular_velocity;
  if (locks) {
    lin = phys_zero_locked(lin, locks, 0);
    w = phys_zero_locked(w, locks, 3);
  }
  f32 lin_limit = ctx->max_linear_speed, ang_limit = ctx->max_angular_speed;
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
  quat a = quat{0.5f * h * w.x, 0.5f * h * w.y, 0.5f * h * w.z, 0.0f};
  quat dq = v->delta_rotation;
  quat ad = quat_mul(a, dq);
  quat r = quat{dq.x + ad.x, dq.y + ad.y, dq.z + ad.z, dq.w + ad.w};
  r = quat_normalize(r);
  v->delta_rotation = quat_is_zero(r) ? quat_identity() : r;
}

QX_PHYS_NS_END
