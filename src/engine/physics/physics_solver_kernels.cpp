// The contact kernels: warm start, soft solve and rigid relax with restitution and friction, over
// all W lanes of one contact batch at once. W is 4 (SSE registers) at the baseline and AVX
// levels and 8 (AVX registers) at the AVX2 level. Lanes choose with masks instead of branches;
// a body row of -1 reads the zero velocity row and is never written.
#include "engine/physics/physics_solver.h"
#include "engine/physics/physics_world.h"

#include <immintrin.h>

QX_PHYS_NS_BEGIN

// The kernels' helpers go inline whatever their size: called as functions they passed the gathered
// bodies through memory, and the solve spent a fifth of its time in calls.
#define QX_PHYS_KERNEL_INLINE __attribute__((always_inline))

#if QX_PHYS_LEVEL == 2
static constexpr u32 KW = 8;
typedef __m256 fv;
typedef __m256i iv;
static inline fv fv_load(const f32* p) { return _mm256_loadu_ps(p); }
static inline void fv_store(f32* p, fv v) { _mm256_storeu_ps(p, v); }
static inline fv fv_set(f32 v) { return _mm256_set1_ps(v); }
static inline fv fv_zero() { return _mm256_setzero_ps(); }
static inline fv fv_div(fv a, fv b) { return _mm256_div_ps(a, b); }
static inline fv fv_min(fv a, fv b) { return _mm256_min_ps(a, b); }
static inline fv fv_max(fv a, fv b) { return _mm256_max_ps(a, b); }
static inline fv fv_sqrt(fv a) { return _mm256_sqrt_ps(a); }
static inline fv fv_gt(fv a, fv b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
static inline fv fv_lt(fv a, fv b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
static inline fv fv_le(fv a, fv b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
static inline fv fv_and(fv a, fv b) { return _mm256_and_ps(a, b); }
static inline fv fv_or(fv a, fv b) { return _mm256_or_ps(a, b); }
static inline fv fv_andnot(fv mask, fv b) { return _mm256_andnot_ps(mask, b); }
static inline fv fv_select(fv mask, fv yes, fv no) { return _mm256_blendv_ps(no, yes, mask); }
static inline u32 fv_mask(fv a) { return (u32)_mm256_movemask_ps(a); }
static inline iv iv_load(const f32* p) { return _mm256_castps_si256(_mm256_loadu_ps(p)); }
static inline void iv_store(f32* p, iv v) { _mm256_storeu_ps(p, _mm256_castsi256_ps(v)); }
static inline iv iv_set(i32 v) { return _mm256_set1_epi32(v); }
static inline iv iv_and(iv a, iv b) { return _mm256_and_si256(a, b); }
static inline iv iv_or(iv a, iv b) { return _mm256_or_si256(a, b); }
static inline fv iv_eq(iv a, iv b) { return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b)); }
static inline fv iv_gt(iv a, iv b) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(a, b)); }
static inline iv iv_from_mask(fv m) { return _mm256_castps_si256(m); }
static inline fv fv_from_iv(iv v) { return _mm256_castsi256_ps(v); }
static inline fv fv_from_int(iv v) { return _mm256_cvtepi32_ps(v); }
#else
static constexpr u32 KW = 4;
typedef __m128 fv;
typedef __m128i iv;
static inline fv fv_load(const f32* p) { return _mm_loadu_ps(p); }
static inline void fv_store(f32* p, fv v) { _mm_storeu_ps(p, v); }
static inline fv fv_set(f32 v) { return _mm_set1_ps(v); }
static inline fv fv_zero() { return _mm_setzero_ps(); }
static inline fv fv_div(fv a, fv b) { return _mm_div_ps(a, b); }
static inline fv fv_min(fv a, fv b) { return _mm_min_ps(a, b); }
static inline fv fv_max(fv a, fv b) { return _mm_max_ps(a, b); }
static inline fv fv_sqrt(fv a) { return _mm_sqrt_ps(a); }
static inline fv fv_gt(fv a, fv b) { return _mm_cmpgt_ps(a, b); }
static inline fv fv_lt(fv a, fv b) { return _mm_cmplt_ps(a, b); }
static inline fv fv_le(fv a, fv b) { return _mm_cmple_ps(a, b); }
static inline fv fv_and(fv a, fv b) { return _mm_and_ps(a, b); }
static inline fv fv_or(fv a, fv b) { return _mm_or_ps(a, b); }
static inline fv fv_andnot(fv mask, fv b) { return _mm_andnot_ps(mask, b); }
static inline fv fv_select(fv mask, fv yes, fv no) { return _mm_blendv_ps(no, yes, mask); }
static inline u32 fv_mask(fv a) { return (u32)_mm_movemask_ps(a); }
static inline iv iv_load(const f32* p) { return _mm_castps_si128(_mm_loadu_ps(p)); }
static inline void iv_store(f32* p, iv v) { _mm_storeu_ps(p, _mm_castsi128_ps(v)); }
static inline iv iv_set(i32 v) { return _mm_set1_epi32(v); }
static inline iv iv_and(iv a, iv b) { return _mm_and_si128(a, b); }
static inline iv iv_or(iv a, iv b) { return _mm_or_si128(a, b); }
static inline fv iv_eq(iv a, iv b) { return _mm_castsi128_ps(_mm_cmpeq_epi32(a, b)); }
static inline fv iv_gt(iv a, iv b) { return _mm_castsi128_ps(_mm_cmpgt_epi32(a, b)); }
static inline iv iv_from_mask(fv m) { return _mm_castps_si128(m); }
static inline fv fv_from_iv(iv v) { return _mm_castsi128_ps(v); }
static inline fv fv_from_int(iv v) { return _mm_cvtepi32_ps(v); }
#endif

u32 phys_solver_kernel_width(void) { return KW; }

// ---- small W-wide vector algebra ----

struct V3w {
  fv x, y, z;
};

static inline V3w operator+(V3w a, V3w b) { return V3w{a.x + b.x, a.y + b.y, a.z + b.z}; }
static inline V3w operator-(V3w a, V3w b) { return V3w{a.x - b.x, a.y - b.y, a.z - b.z}; }
QX_PHYS_KERNEL_INLINE static inline V3w v3w_scale(V3w a, fv s) { return V3w{a.x * s, a.y * s, a.z * s}; }
QX_PHYS_KERNEL_INLINE static inline fv v3w_dot(V3w a, V3w b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
QX_PHYS_KERNEL_INLINE static inline V3w v3w_cross(V3w a, V3w b) {
  return V3w{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
QX_PHYS_KERNEL_INLINE static inline V3w v3w_load(const f32* block, u32 row) {
  return V3w{fv_load(block + row * KW), fv_load(block + (row + 1) * KW), fv_load(block + (row + 2) * KW)};
}
static inline fv row_load(const f32* block, u32 row) { return fv_load(block + row * KW); }
static inline void row_store(f32* block, u32 row, fv v) { fv_store(block + row * KW, v); }

// A symmetric inverse inertia: xx, yy, zz, xy, xz, yz.
struct Sym3w {
  fv xx, yy, zz, xy, xz, yz;
};
QX_PHYS_KERNEL_INLINE static inline Sym3w sym_load(const f32* block, u32 row) {
  return Sym3w{row_load(block, row),     row_load(block, row + 1), row_load(block, row + 2),
               row_load(block, row + 3), row_load(block, row + 4), row_load(block, row + 5)};
}
QX_PHYS_KERNEL_INLINE static inline V3w sym_mul(const Sym3w& m, V3w v) {
  return V3w{m.xx * v.x + m.xy * v.y + m.xz * v.z, m.xy * v.x + m.yy * v.y + m.yz * v.z,
             m.xz * v.x + m.yz * v.y + m.zz * v.z};
}

// rot(q, v) = (w² − |xyz|²)·v + 2(xyz · v)·xyz + 2w·(xyz × v).
struct Quatw {
  fv x, y, z, w;
};
QX_PHYS_KERNEL_INLINE static inline V3w quat_rotate_w(const Quatw& q, V3w v) {
  V3w u = {q.x, q.y, q.z};
  fv s = q.w * q.w - v3w_dot(u, u);
  fv two = fv_set(2.0f);
  V3w r = v3w_scale(v, s) + v3w_scale(u, two * v3w_dot(u, v));
  return r + v3w_scale(v3w_cross(u, v), two * q.w);
}

// The gathered state of one side of every lane.
struct BodyW {
  V3w v, w;
  V3w dp;
  Quatw dq;
  const PhysVelocityRow* src[KW];
};

QX_PHYS_KERNEL_INLINE static inline void transpose4(const f32* r0, const f32* r1, const f32* r2, const f32* r3, __m128* out) {
  __m128 a = _mm_loadu_ps(r0), b = _mm_loadu_ps(r1), c = _mm_loadu_ps(r2), d = _mm_loadu_ps(r3);
  _MM_TRANSPOSE4_PS(a, b, c, d);
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

// Transposes the 16-byte group at `offset` of the lanes' rows into four W-wide registers.
QX_PHYS_KERNEL_INLINE static inline void gather_group(BodyW* b, u32 offset, fv* out) {
  __m128 lo[4];
  const f32* p[KW];
  for (u32 i = 0; i < KW; ++i) p[i] = (const f32*)b->src[i] + offset;
  transpose4(p[0], p[1], p[2], p[3], lo);
#if QX_PHYS_LEVEL == 2
  __m128 hi[4];
  transpose4(p[4], p[5], p[6], p[7], hi);
  for (u32 k = 0; k < 4; ++k) out[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo[k]), hi[k], 1);
#else
  for (u32 k = 0; k < 4; ++k) out[k] = lo[k];
#endif
}

QX_PHYS_KERNEL_INLINE static inline void gather(BodyW* b, PhysVelocityRow* rows, const PhysVelocityRow* zero, const f32* row_index,
                          bool positions) {
  for (u32 i = 0; i < KW; ++i) {
    i32 r;
    __builtin_memcpy(&r, row_index + i, 4);
    b->src[i] = r >= 0 ? &rows[r] : zero;
  }
  fv g[4];
  gather_group(b, 0, g);
  b->v = V3w{g[0], g[1], g[2]};
  gather_group(b, 4, g);
  b->w = V3w{g[0], g[1], g[2]};
  if (positions) {
    gather_group(b, 8, g);
    b->dp = V3w{g[0], g[1], g[2]};
    gather_group(b, 12, g);
    b->dq = Quatw{g[0], g[1], g[2], g[3]};
  }
}

// Writes the velocities of the lanes whose row is awake and writable, then applies the locks.
QX_PHYS_KERNEL_INLINE static inline void scatter_side(const BodyW* b, PhysVelocityRow* rows, const f32* row_index) {
  alignas(32) f32 vx[KW], vy[KW], vz[KW], wx[KW], wy[KW], wz[KW];
  fv_store(vx, b->v.x);
  fv_store(vy, b->v.y);
  fv_store(vz, b->v.z);
  fv_store(wx, b->w.x);
  fv_store(wy, b->w.y);
  fv_store(wz, b->w.z);
  for (u32 i = 0; i < KW; ++i) {
    i32 r;
    __builtin_memcpy(&r, row_index + i, 4);
    if (r < 0) continue;
    PhysVelocityRow* row = &rows[r];
    u32 flags = row->flags;
    if (!(flags & PHYS_ROW_DYNAMIC)) continue;
    row->linear_velocity = v3{vx[i], vy[i], vz[i]};
    row->angular_velocity = v3{wx[i], wy[i], wz[i]};
    if (flags & PHYS_ROW_LOCK_MASK) {
      if (flags & (1u << 8)) row->linear_velocity.x = 0;
      if (flags & (1u << 9)) row->linear_velocity.y = 0;
      if (flags & (1u << 10)) row->linear_velocity.z = 0;
      if (flags & (1u << 11)) row->angular_velocity.x = 0;
      if (flags & (1u << 12)) row->angular_velocity.y = 0;
      if (flags & (1u << 13)) row->angular_velocity.z = 0;
    }
  }
}

// Marks the awake dynamic bodies of the given lanes as settling (not sleepy this step).
static void mark_settling(PhysVelocityRow* rows, const f32* constants, fv lanes) {
  alignas(32) i32 mark[KW];
  iv_store((f32*)mark, iv_from_mask(lanes));
  for (u32 side = 0; side < 2; ++side) {
    const f32* index = constants + (side ? PHYS_CR_BODY_B : PHYS_CR_BODY_A) * KW;
    for (u32 i = 0; i < KW; ++i) {
      i32 r;
      __builtin_memcpy(&r, index + i, 4);
      if (r < 0 || !mark[i] || !(rows[r].flags & PHYS_ROW_DYNAMIC)) continue;
      rows[r].flags |= PHYS_ROW_SETTLING;
    }
  }
}

QX_PHYS_KERNEL_INLINE static inline void scatter(const BodyW* a, const BodyW* b, PhysVelocityRow* rows, const f32* constants) {
  scatter_side(a, rows, constants + PHYS_CR_BODY_A * KW);
  scatter_side(b, rows, constants + PHYS_CR_BODY_B * KW);
}

// Body masses of a batch.
struct MassW {
  fv ma, mb;
  Sym3w ia, ib;
};
QX_PHYS_KERNEL_INLINE static inline MassW mass_load(const f32* c) {
  return MassW{row_load(c, PHYS_CR_INV_MASS_A), row_load(c, PHYS_CR_INV_MASS_B), sym_load(c, PHYS_CR_INV_INERTIA_A),
               sym_load(c, PHYS_CR_INV_INERTIA_B)};
}

// Applies the impulse p at anchors ra (on A) and rb (on B).
QX_PHYS_KERNEL_INLINE static inline void apply_impulse(BodyW* A, BodyW* B, const MassW& m, V3w p, V3w ra, V3w rb) {
  A->v = A->v - v3w_scale(p, m.ma);
  A->w = A->w - sym_mul(m.ia, v3w_cross(ra, p));
  B->v = B->v + v3w_scale(p, m.mb);
  B->w = B->w + sym_mul(m.ib, v3w_cross(rb, p));
}

static inline u32 point_row(u32 j, u32 offset) { return PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j + offset; }

// Current separation of point j from the position and rotation changes of the step.
QX_PHYS_KERNEL_INLINE static inline fv point_separation(const BodyW* A, const BodyW* B, V3w n, V3w a, V3w b, fv base) {
  V3w pa = A->dp + quat_rotate_w(A->dq, a);
  V3w pb = B->dp + quat_rotate_w(B->dq, b);
  return v3w_dot(n, pb - pa) + base;
}

QX_PHYS_KERNEL_INLINE static inline fv normal_speed(const BodyW* A, const BodyW* B, V3w n, V3w a, V3w b) {
  V3w va = A->v + v3w_cross(A->w, a);
  V3w vb = B->v + v3w_cross(B->w, b);
  return v3w_dot(n, vb - va);
}

// Lanes with body A or body B not awake use the static softness.
QX_PHYS_KERNEL_INLINE static inline fv static_lanes(const f32* c) {
  iv zero = iv_set(0);
  fv a = iv_gt(zero, iv_load(c + PHYS_CR_BODY_A * KW));
  fv b = iv_gt(zero, iv_load(c + PHYS_CR_BODY_B * KW));
  return fv_or(a, b);
}

void phys_contact_warm_start(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* c, f32* s) {
  BodyW A, B;
  gather(&A, rows, zero_row, c + PHYS_CR_BODY_A * KW, false);
  gather(&B, rows, zero_row, c + PHYS_CR_BODY_B * KW, false);
  MassW m = mass_load(c);
  V3w n = v3w_load(s, PHYS_SR_NORMAL);
  V3w t1 = v3w_load(s, PHYS_SR_TANGENT);
  V3w t2 = v3w_cross(t1, n);
  fv l1 = row_load(s, PHYS_SR_FRICTION_1), l2 = row_load(s, PHYS_SR_FRICTION_2), l5 = row_load(s, PHYS_SR_TWIST);
  V3w f = v3w_scale(t1, l1) + v3w_scale(t2, l2);
  V3w ca = v3w_load(c, PHYS_CR_ANCHOR_A), cb = v3w_load(c, PHYS_CR_ANCHOR_B);
  V3w lin = f;
  V3w ang_a = v3w_cross(ca, f) + v3w_scale(n, l5);
  V3w ang_b = v3w_cross(cb, f) + v3w_scale(n, l5);
  for (u32 j = 0; j < 4; ++j) {
    V3w pj = v3w_scale(n, row_load(s, PHYS_SR_IMPULSE + j));
    lin = lin + pj;
    ang_a = ang_a + v3w_cross(v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_A)), pj);
    ang_b = ang_b + v3w_cross(v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_B)), pj);
  }
  A.v = A.v - v3w_scale(lin, m.ma);
  A.w = A.w - sym_mul(m.ia, ang_a);
  B.v = B.v + v3w_scale(lin, m.mb);
  B.w = B.w + sym_mul(m.ib, ang_b);
  scatter(&A, &B, rows, c);
}

// A point that carries a resting load, parted by a small gap and closing it slowly (pieces set
// down a little apart, a column whose pieces settle onto one another) closes the gap at the soft
// rate of a resting contact instead of within one substep: closing every gap of a tall column at
// once drove its top down at the sum of the closing speeds, and the impact crushed and toppled it.
// A piece tipping over an edge turns: its gaps close within a substep as before.
QX_PHYS_KERNEL_INLINE static inline fv settling_gap(const f32* s, u32 j, fv sep, fv vn, const BodyW* A, const BodyW* B) {
  fv loaded = fv_gt(row_load(s, PHYS_SR_REST + j), fv_zero());
  fv small = fv_lt(sep, fv_set(PHYS_REST_GAP));
  fv slow = fv_gt(vn, fv_set(-PHYS_REST_GAP_SPEED));
  V3w dw = B->w - A->w;
  fv still = fv_lt(v3w_dot(dw, dw), fv_set(PHYS_REST_GAP_SPIN * PHYS_REST_GAP_SPIN));
  return fv_and(fv_and(loaded, small), fv_and(slow, still));
}

void phys_contact_solve(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* c, f32* s,
                        const PhysSolverParams* params) {
  BodyW A, B;
  gather(&A, rows, zero_row, c + PHYS_CR_BODY_A * KW, true);
  gather(&B, rows, zero_row, c + PHYS_CR_BODY_B * KW, true);
  MassW m = mass_load(c);
  V3w n = v3w_load(s, PHYS_SR_NORMAL);
  fv st = static_lanes(c);
  fv bias_factor = fv_select(st, fv_set(params->static_bias), fv_set(params->contact_bias));
  fv mass_scale = fv_select(st, fv_set(params->static_mass_scale), fv_set(params->contact_mass_scale));
  fv impulse_scale = fv_select(st, fv_set(params->static_impulse_scale), fv_set(params->contact_impulse_scale));
  fv rate = fv_set(params->rate);
  fv neg_cap = fv_set(-params->push_out_cap);
  fv zero = fv_zero(), one = fv_set(1.0f);
  V3w a[4], b[4];
  fv delta[4];
  for (u32 j = 0; j < 4; ++j) {
    a[j] = v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_A));
    b[j] = v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_B));
    fv sep = point_separation(&A, &B, n, a[j], b[j], row_load(c, point_row(j, PHYS_CR_P_BASE_SEPARATION)));
    fv vn = normal_speed(&A, &B, n, a[j], b[j]);
    fv speculative = fv_gt(sep, zero);
    fv gap = settling_gap(s, j, sep, vn, &A, &B);
    fv spec_rate = fv_select(gap, bias_factor, rate);
    fv bias = fv_select(speculative, sep * spec_rate, fv_max(sep * bias_factor, neg_cap));
    fv ms = fv_select(speculative, one, mass_scale);
    fv is = fv_select(speculative, zero, impulse_scale);
    fv lam = row_load(s, PHYS_SR_IMPULSE + j);
    fv mass = row_load(c, point_row(j, PHYS_CR_P_NORMAL_MASS));
    // The soft give acts on the impulse above the resting one (below it, it pushes back up).
    fv nl = fv_max(lam - mass * (ms * vn + bias) - is * (lam - row_load(s, PHYS_SR_REST + j)), zero);
    delta[j] = (nl - lam) * row_load(c, PHYS_CR_SOLVE_WEIGHT + j);
    row_store(s, PHYS_SR_IMPULSE + j, lam + delta[j]);
  }
  for (u32 j = 0; j < 4; ++j) apply_impulse(&A, &B, m, v3w_scale(n, delta[j]), a[j], b[j]);
  scatter(&A, &B, rows, c);
}

// The normal part of the relax pass when some lane of the batch bounces: lanes that bounce are
// swept once per point, the others once; the sums Λ and Λr come from each lane's last sweep.
static void phys_contact_relax_bounce(BodyW* A, BodyW* B, const MassW& m, V3w n, f32* c, f32* s, fv rate,
                                      fv bounce, u32 reports, fv* out_sum, fv* out_lever_sum) {
  fv zero = fv_zero();
  iv count = iv_load(c + PHYS_CR_POINT_COUNT * KW);
  iv sweeps = iv_from_mask(fv_select(bounce, fv_from_iv(count), fv_from_iv(iv_set(1))));
  alignas(32) i32 sweep_lanes[KW];
  iv_store((f32*)sweep_lanes, sweeps);
  i32 rounds = 0;
  for (u32 i = 0; i < KW; ++i) rounds = sweep_lanes[i] > rounds ? sweep_lanes[i] : rounds;
  V3w a[4], b[4];
  fv bias[4], mass[4];
  fv in_contact = zero;
  for (u32 j = 0; j < 4; ++j) {
    a[j] = v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_A));
    b[j] = v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_B));
    mass[j] = row_load(c, point_row(j, PHYS_CR_P_NORMAL_MASS));
    fv sep = point_separation(A, B, n, a[j], b[j], row_load(c, point_row(j, PHYS_CR_P_BASE_SEPARATION)));
    fv target = row_load(c, point_row(j, PHYS_CR_P_RESTITUTION));
    fv bouncing = fv_lt(target, zero);
    bias[j] = fv_select(bouncing, target, fv_max(zero, sep * rate));
    in_contact = fv_or(in_contact, fv_and(bouncing, fv_le(sep, zero)));
  }
  fv sum = zero, lever_sum = zero;
  for (i32 r = 0; r < rounds; ++r) {
    fv active = iv_gt(sweeps, iv_set(r));
    fv last = iv_eq(sweeps, iv_set(r + 1));
    for (u32 j = 0; j < 4; ++j) {
      fv vn = normal_speed(A, B, n, a[j], b[j]);
      fv lam = row_load(s, PHYS_SR_IMPULSE + j);
      fv nl = fv_max(lam - mass[j] * (vn + bias[j]), zero);
      nl = fv_select(active, nl, lam);
      row_store(s, PHYS_SR_IMPULSE + j, nl);
      apply_impulse(A, B, m, v3w_scale(n, nl - lam), a[j], b[j]);
      fv counted = fv_and(last, nl);
      sum = sum + counted;
      lever_sum = lever_sum + counted * row_load(c, point_row(j, PHYS_CR_P_LEVER));
      if (reports) row_store(s, PHYS_SR_RELAX_SUM + j, row_load(s, PHYS_SR_RELAX_SUM + j) + counted);
    }
  }
  for (u32 j = 0; j < 4; ++j) {
    u32 row = point_row(j, PHYS_CR_P_RESTITUTION);
    row_store(c, row, fv_and(in_contact, row_load(c, row)));
  }
  *out_sum = sum;
  *out_lever_sum = lever_sum;
}

// The normal part of the relax pass when a lane does not bounce: the points together, with the
// stacked scales of the relax rows.
QX_PHYS_KERNEL_INLINE static inline void phys_contact_relax_together(BodyW* A, BodyW* B, const MassW& m, V3w n, f32* c, f32* s, fv rate,
                                        u32 reports, fv* out_sum, fv* out_lever_sum) {
  fv zero = fv_zero();
  fv sa = row_load(c, PHYS_CR_RELAX_SCALE_A), sb = row_load(c, PHYS_CR_RELAX_SCALE_B);
  MassW mr = {m.ma * sa, m.mb * sb,
              Sym3w{m.ia.xx * sa, m.ia.yy * sa, m.ia.zz * sa, m.ia.xy * sa, m.ia.xz * sa, m.ia.yz * sa},
              Sym3w{m.ib.xx * sb, m.ib.yy * sb, m.ib.zz * sb, m.ib.xy * sb, m.ib.xz * sb, m.ib.yz * sb}};
  V3w a[4], b[4];
  fv delta[4];
  fv sum = zero, lever_sum = zero;
  for (u32 j = 0; j < 4; ++j) {
    a[j] = v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_A));
    b[j] = v3w_load(c, point_row(j, PHYS_CR_P_ANCHOR_B));
    fv sep = point_separation(A, B, n, a[j], b[j], row_load(c, point_row(j, PHYS_CR_P_BASE_SEPARATION)));
    fv vn = normal_speed(A, B, n, a[j], b[j]);
    fv bias = fv_andnot(settling_gap(s, j, sep, vn, A, B), fv_max(zero, sep * rate));
    fv lam = row_load(s, PHYS_SR_IMPULSE + j);
    fv nl = fv_max(lam - row_load(c, PHYS_CR_RELAX_MASS + j) * (vn + bias), zero);
    delta[j] = (nl - lam) * row_load(c, PHYS_CR_RELAX_WEIGHT + j);
    nl = lam + delta[j];
    row_store(s, PHYS_SR_IMPULSE + j, nl);
    sum = sum + nl;
    lever_sum = lever_sum + nl * row_load(c, point_row(j, PHYS_CR_P_LEVER));
    if (reports) row_store(s, PHYS_SR_RELAX_SUM + j, row_load(s, PHYS_SR_RELAX_SUM + j) + nl);
  }
  for (u32 j = 0; j < 4; ++j) apply_impulse(A, B, mr, v3w_scale(n, delta[j]), a[j], b[j]);
  *out_sum = sum;
  *out_lever_sum = lever_sum;
}

void phys_contact_relax(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* c, f32* s,
                        const PhysSolverParams* params) {
  BodyW A, B;
  gather(&A, rows, zero_row, c + PHYS_CR_BODY_A * KW, true);
  gather(&B, rows, zero_row, c + PHYS_CR_BODY_B * KW, true);
  MassW m = mass_load(c);
  V3w n = v3w_load(s, PHYS_SR_NORMAL);
  fv zero = fv_zero();
  fv rate = fv_set(params->rate);
  fv bounce = zero;
  for (u32 j = 0; j < 4; ++j) bounce = fv_or(bounce, fv_lt(row_load(c, point_row(j, PHYS_CR_P_RESTITUTION)), zero));
  fv sum = zero, lever_sum = zero;
  if (fv_mask(bounce) == 0) {
    phys_contact_relax_together(&A, &B, m, n, c, s, rate, params->contact_reports, &sum, &lever_sum);
  } else {
    // Lanes that do not bounce get exactly what they get in a batch where no lane bounces: a
    // contact's result never depends on the other contacts that share its batch.
    BodyW A1 = A, B1 = B;
    fv saved[8];
    for (u32 j = 0; j < 4; ++j) {
      saved[j] = row_load(s, PHYS_SR_IMPULSE + j);
      saved[4 + j] = row_load(s, PHYS_SR_RELAX_SUM + j);
    }
    fv sum1 = zero, lever_sum1 = zero;
    phys_contact_relax_together(&A1, &B1, m, n, c, s, rate, params->contact_reports, &sum1, &lever_sum1);
    fv together[8];
    for (u32 j = 0; j < 4; ++j) {
      together[j] = row_load(s, PHYS_SR_IMPULSE + j);
      together[4 + j] = row_load(s, PHYS_SR_RELAX_SUM + j);
      row_store(s, PHYS_SR_IMPULSE + j, saved[j]);
      row_store(s, PHYS_SR_RELAX_SUM + j, saved[4 + j]);
    }
    phys_contact_relax_bounce(&A, &B, m, n, c, s, rate, bounce, params->contact_reports, &sum, &lever_sum);
    for (u32 j = 0; j < 4; ++j) {
      row_store(s, PHYS_SR_IMPULSE + j, fv_select(bounce, row_load(s, PHYS_SR_IMPULSE + j), together[j]));
      row_store(s, PHYS_SR_RELAX_SUM + j, fv_select(bounce, row_load(s, PHYS_SR_RELAX_SUM + j), together[4 + j]));
    }
    sum = fv_select(bounce, sum, sum1);
    lever_sum = fv_select(bounce, lever_sum, lever_sum1);
    A.v = V3w{fv_select(bounce, A.v.x, A1.v.x), fv_select(bounce, A.v.y, A1.v.y), fv_select(bounce, A.v.z, A1.v.z)};
    A.w = V3w{fv_select(bounce, A.w.x, A1.w.x), fv_select(bounce, A.w.y, A1.w.y), fv_select(bounce, A.w.z, A1.w.z)};
    B.v = V3w{fv_select(bounce, B.v.x, B1.v.x), fv_select(bounce, B.v.y, B1.v.y), fv_select(bounce, B.v.z, B1.v.z)};
    B.w = V3w{fv_select(bounce, B.w.x, B1.w.x), fv_select(bounce, B.w.y, B1.w.y), fv_select(bounce, B.w.z, B1.w.z)};
  }
  // Each point's resting impulse follows its impulse (the points of a manifold need not share the
  // load evenly: a chip's points lie unevenly about its centre); a lane whose mean impulse is still
  // far from its mean resting impulse keeps its bodies awake.
  fv settling;
  {
    fv count = fv_from_int(iv_load(c + PHYS_CR_POINT_COUNT * KW));
    fv share = fv_and(fv_gt(count, zero), fv_div(fv_set(1.0f), fv_max(count, fv_set(1.0f))));
    fv impulse_sum = zero, rest_sum = zero;
    for (u32 j = 0; j < 4; ++j) {
      impulse_sum = impulse_sum + row_load(s, PHYS_SR_IMPULSE + j);
      rest_sum = rest_sum + row_load(s, PHYS_SR_REST + j);
    }
    fv mean = impulse_sum * share;
    // A gap below a share of what the weight of the pair's bodies presses in a substep is noise.
    fv inv_sum = row_load(c, PHYS_CR_INV_MASS_A) + row_load(c, PHYS_CR_INV_MASS_B);
    fv floor = fv_set(PHYS_SETTLING_FLOOR) +
               fv_and(fv_gt(inv_sum, zero), fv_div(fv_set(params->settling_speed) * share, fv_max(inv_sum, fv_set(1e-30f))));
    fv old_gap = (impulse_sum - rest_sum) * share;
    fv settled = fv_le(fv_max(old_gap, zero - old_gap), mean * fv_set(PHYS_SETTLING_SHARE) + floor);
    fv rate_rest = fv_set(params->rest_rate);
    settled = fv_andnot(static_lanes(c), settled);
    rate_rest = fv_select(settled, rate_rest * fv_set(PHYS_REST_SETTLED_SCALE), rate_rest);
    // A settled contact's resting impulses move together, by the gap between its mean impulse and
    // their mean: the spread of the load over the points stays as it was learned while settling.
    // Each following its own point, they took up every rock of a piece as a lasting torque, and a
    // column of light cards kept awake rocked ever more until it fell (at 20 s).
    fv mean_step = (impulse_sum - rest_sum) * share * rate_rest;
    rest_sum = zero;
    for (u32 j = 0; j < 4; ++j) {
      fv lam = row_load(s, PHYS_SR_IMPULSE + j);
      fv rest = row_load(s, PHYS_SR_REST + j);
      fv own = rest + rate_rest * (lam - rest);
      fv together = fv_max(rest + fv_and(fv_gt(count, fv_set((f32)j)), mean_step), zero);
      rest = fv_select(settled, together, own);
      row_store(s, PHYS_SR_REST + j, rest);
      rest_sum = rest_sum + rest;
    }
    fv gap = (impulse_sum - rest_sum) * share;
    settling = fv_gt(fv_max(gap, zero - gap), mean * fv_set(PHYS_SETTLING_SHARE) + floor);
  }
  // Loaded points, for the hit events of lanes that passed the speed test.
  if (params->speed_test) {
    iv flags = iv_load(c + PHYS_CR_FLAGS * KW);
    fv tested = iv_eq(iv_and(flags, iv_set((i32)PHYS_BATCH_SPEED_TEST)), iv_set((i32)PHYS_BATCH_SPEED_TEST));
    iv bits = iv_set(0);
    for (u32 j = 0; j < 4; ++j) {
      fv loaded = fv_gt(row_load(s, PHYS_SR_IMPULSE + j), zero);
      bits = iv_or(bits, iv_and(iv_from_mask(loaded), iv_set(1 << j)));
    }
    iv_store(c + PHYS_CR_FLAGS * KW, iv_or(flags, iv_and(iv_from_mask(tested), bits)));
  }
  fv friction = row_load(c, PHYS_CR_FRICTION);
  // Twist friction.
  {
    fv limit = friction * lever_sum;
    fv lam = row_load(s, PHYS_SR_TWIST);
    fv rel = v3w_dot(n, B.w - A.w);
    fv nl = fv_min(fv_max(lam - rel * row_load(c, PHYS_CR_TWIST_MASS), zero - limit), limit);
    row_store(s, PHYS_SR_TWIST, nl);
    V3w p = v3w_scale(n, nl - lam);
    A.w = A.w - sym_mul(m.ia, p);
    B.w = B.w + sym_mul(m.ib, p);
  }
  // Tangential friction at the friction anchors.
  {
    V3w t1 = v3w_load(s, PHYS_SR_TANGENT);
    V3w t2 = v3w_cross(t1, n);
    V3w ca = v3w_load(c, PHYS_CR_ANCHOR_A), cb = v3w_load(c, PHYS_CR_ANCHOR_B);
    V3w u = (B.v + v3w_cross(B.w, cb)) - (A.v + v3w_cross(A.w, ca));
    fv u1 = v3w_dot(u, t1), u2 = v3w_dot(u, t2);
    fv g11 = row_load(c, PHYS_CR_TANGENT_MASS), g12 = row_load(c, PHYS_CR_TANGENT_MASS + 1),
       g22 = row_load(c, PHYS_CR_TANGENT_MASS + 2);
    fv l1 = row_load(s, PHYS_SR_FRICTION_1), l2 = row_load(s, PHYS_SR_FRICTION_2);
    fv c1 = l1 - (g11 * u1 + g12 * u2);
    fv c2 = l2 - (g12 * u1 + g22 * u2);
    fv limit = friction * sum;
    fv len_sq = c1 * c1 + c2 * c2;
    fv over = fv_lt(limit * limit, len_sq);
    fv scale = fv_div(limit, fv_sqrt(len_sq) + fv_set(1.1920929e-7f));
    c1 = fv_select(over, c1 * scale, c1);
    c2 = fv_select(over, c2 * scale, c2);
    row_store(s, PHYS_SR_FRICTION_1, c1);
    row_store(s, PHYS_SR_FRICTION_2, c2);
    V3w p = v3w_scale(t1, c1 - l1) + v3w_scale(t2, c2 - l2);
    apply_impulse(&A, &B, m, p, ca, cb);
  }
  scatter(&A, &B, rows, c);
  if (fv_mask(settling)) mark_settling(rows, c, settling);
}

QX_PHYS_NS_END
