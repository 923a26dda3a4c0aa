// The contact kernels at every CPU level (rows 4 wide at the baseline and AVX levels, 8 wide at
// AVX2) against a scalar reference written lane by lane from the kernels' definitions.
#include "physics_test_util.h"

#include "engine/physics/physics_solver.h"

#include <gtest/gtest.h>

#include <random>

// Redeclares the kernel entry points in another namespace so that one test program can call
// several builds of the same kernels. Parameter types are part of a C++ function's linked name, so
// a signature here that differs from the definition fails at link time.
#define PHYS_SOLVER_TEST_DECLS(ns)                                                                                  \
  namespace ns {                                                                                                    \
  void phys_contact_warm_start(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* constants, f32* states); \
  void phys_contact_solve(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* constants, f32* states,      \
                          const PhysSolverParams* params);                                                          \
  void phys_contact_relax(PhysVelocityRow* rows, const PhysVelocityRow* zero_row, f32* constants, f32* states,      \
                          const PhysSolverParams* params);                                                          \
  u32 phys_solver_kernel_width(void);                                                                               \
  void phys_batch_clear_slot(f32* constants, u32 lane, u32 width);                                                  \
  }
PHYS_SOLVER_TEST_DECLS(phys_avx)
PHYS_SOLVER_TEST_DECLS(phys_avx2)

namespace {

// The pointer types come from the baseline declarations, so a level whose signature differs is
// rejected by the compiler when kSets is filled.
struct KernelSet {
  const char* name;
  decltype(&phys_sse42::phys_contact_warm_start) warm_start;
  decltype(&phys_sse42::phys_contact_solve) solve;
  decltype(&phys_sse42::phys_contact_relax) relax;
  decltype(&phys_sse42::phys_solver_kernel_width) width;
};

// The order is relied on: level_supported takes the same index, and the agreement test expects 8
// lanes at index 2 and 4 lanes at the others.
const KernelSet kSets[] = {
    {"sse42", phys_sse42::phys_contact_warm_start, phys_sse42::phys_contact_solve, phys_sse42::phys_contact_relax,
     phys_sse42::phys_solver_kernel_width},
    {"avx", phys_avx::phys_contact_warm_start, phys_avx::phys_contact_solve, phys_avx::phys_contact_relax,
     phys_avx::phys_solver_kernel_width},
    {"avx2", phys_avx2::phys_contact_warm_start, phys_avx2::phys_contact_solve, phys_avx2::phys_contact_relax,
     phys_avx2::phys_solver_kernel_width},
};

// Must be asked before a kernel of levels 1 and 2 is called, since executing AVX instructions on a
// CPU without them ends the process with an illegal instruction. Index 0 has no check.
bool level_supported(u32 i) {
  if (i == 1) return __builtin_cpu_supports("avx");
  if (i == 2) return __builtin_cpu_supports("avx2");
  return true;
}

// ---- scalar reference ----

struct Lane {
  // A read-only view of one lane. Rows are stored lane after lane, so row r of lane L is at r * W
  // + L: with W = 4, row 5 of lane 1 is element 21. C3 and S3 gather a vector from three
  // successive rows of that lane.
  const f32* c;
  const f32* s;
  u32 W, L;
  f32 C(u32 r) const { return c[r * W + L]; }
  f32 S(u32 r) const { return s[r * W + L]; }
  v3 C3(u32 r) const { return v3{C(r), C(r + 1), C(r + 2)}; }
  v3 S3(u32 r) const { return v3{S(r), S(r + 1), S(r + 2)}; }
};

// Multiplies by a symmetric 3x3 matrix kept as six numbers: the diagonal in 0 to 2, then xy, xz
// and yz in 3 to 5.
v3 sym(const f32* m, v3 v) {
  return v3{m[0] * v.x + m[3] * v.y + m[4] * v.z, m[3] * v.x + m[1] * v.y + m[5] * v.z,
            m[4] * v.x + m[5] * v.y + m[2] * v.z};
}

// Rotates by (w² - u·u)v + 2(u·v)u + 2w(u × v), which needs a unit quaternion: another length
// would also scale v by the squared length. A quarter turn about z has z = w = 0.7071, and takes
// (1, 0, 0) to (0, 1, 0).
v3 rot(quat q, v3 v) {
  v3 u = {q.x, q.y, q.z};
  return v3_add(v3_add(v3_scale(v, q.w * q.w - v3_dot(u, u)), v3_scale(u, 2 * v3_dot(u, v))),
                v3_scale(v3_cross(u, v), 2 * q.w));
}

struct RefBody {
  v3 v, w, dp;
  quat dq;
  f32 m;
  f32 I[6];
};

// Row of value o of contact point j. Offsets 0 to 2 and 3 to 5 are the anchors on A and B, 6 the
// base separation, 7 the effective mass, 8 the lever arm for the twist limit, and 9 the bounce
// target, which is negative when the point bounces.
u32 P(u32 j, u32 o) { return PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j + o; }

// Applies impulse p to B and its opposite to A, at the anchors ra and rb. The sign convention
// matters everywhere below: a positive impulse along the normal drives the bodies apart.
void ref_apply(RefBody& A, RefBody& B, v3 p, v3 ra, v3 rb) {
  A.v = v3_sub(A.v, v3_scale(p, A.m));
  A.w = v3_sub(A.w, sym(A.I, v3_cross(ra, p)));
  B.v = v3_add(B.v, v3_scale(p, B.m));
  B.w = v3_add(B.w, sym(B.I, v3_cross(rb, p)));
}

// Current separation along n, from the movement stored in the delta positions and rotations. The
// whole rotated anchors are used, so with no movement the result is n·(b - a) + base, not base
// alone.
f32 ref_sep(const RefBody& A, const RefBody& B, v3 n, v3 a, v3 b, f32 base) {
  return v3_dot(n, v3_sub(v3_add(B.dp, rot(B.dq, b)), v3_add(A.dp, rot(A.dq, a)))) + base;
}

// Relative velocity of the two anchor points along n: positive when separating, negative when
// approaching.
f32 ref_vn(const RefBody& A, const RefBody& B, v3 n, v3 a, v3 b) {
  return v3_dot(n, v3_sub(v3_add(B.v, v3_cross(B.w, b)), v3_add(A.v, v3_cross(A.w, a))));
}

// Writes one side back. A negative index has no row, and a row without bit 0 is left as it was.
// Locks act only here: bits 8 to 10 zero the linear axes and 11 to 13 the angular ones, so during
// the lane's own arithmetic a locked axis still moves.
void ref_scatter(PhysVelocityRow* rows, i32 r, const RefBody& b) {
  if (r < 0) return;
  PhysVelocityRow& row = rows[r];
  if (!(row.flags & 1)) return;
  row.linear_velocity = b.v;
  row.angular_velocity = b.w;
  for (u32 k = 0; k < 3; ++k) {
    if (row.flags & (1u << (8 + k))) (&row.linear_velocity.x)[k] = 0;
    if (row.flags & (1u << (11 + k))) (&row.angular_velocity.x)[k] = 0;
  }
}

// mode 0 warm start, 1 solve, 2 relax, for every lane of a batch in turn.
void ref_kernel(u32 mode, PhysVelocityRow* rows, const PhysVelocityRow* zero, f32* c, f32* s, u32 W,
                const PhysSolverParams& prm) {
  // The relax pass sweeps point by point in a lane that bounces, else solves the lane's points
  // together, whatever the other lanes of the batch do.
  for (u32 L = 0; L < W; ++L) {
    // These return references because the passes write impulses into the state rows, and relax
    // also clears bounce targets and sets flag bits in the constants.
    auto cr = [&](u32 r) -> f32& { return c[r * W + L]; };
    auto sr = [&](u32 r) -> f32& { return s[r * W + L]; };
    Lane ln{c, s, W, L};
    // A negative index means that side has no awake row. It reads the shared zero row instead and
    // is skipped when results are written back.
    i32 ra = phys_row_i32(c, 0, W, L), rb = phys_row_i32(c, 1, W, L);
    const PhysVelocityRow& xa = ra >= 0 ? rows[ra] : *zero;
    const PhysVelocityRow& xb = rb >= 0 ? rows[rb] : *zero;
    RefBody A{xa.linear_velocity, xa.angular_velocity, xa.delta_position, xa.delta_rotation, cr(4), {}};
    RefBody B{xb.linear_velocity, xb.angular_velocity, xb.delta_position, xb.delta_rotation, cr(5), {}};
    for (u32 k = 0; k < 6; ++k) {
      A.I[k] = cr(6 + k);
      B.I[k] = cr(12 + k);
    }
    v3 n = ln.S3(0);
    bool settling = false;
    // Warm start applies the impulses already stored, friction, twist and then normal, and changes
    // no state row.
    if (mode == 0) {
      // The second tangent is derived from the first and the normal, so only t1 takes up state
      // rows.
      v3 t1 = ln.S3(10), t2 = v3_cross(t1, n);
      v3 F = v3_add(v3_scale(t1, sr(3)), v3_scale(t2, sr(4)));
      ref_apply(A, B, F, ln.C3(18), ln.C3(21));
      A.w = v3_sub(A.w, sym(A.I, v3_scale(n, sr(5))));
      B.w = v3_add(B.w, sym(B.I, v3_scale(n, sr(5))));
      for (u32 j = 0; j < 4; ++j) ref_apply(A, B, v3_scale(n, sr(6 + j)), ln.C3(P(j, 0)), ln.C3(P(j, 3)));
    } else if (mode == 1) {
      // One side without an awake row is enough to select the static bias and scales for the whole
      // lane.
      bool st = ra < 0 || rb < 0;
      f32 bf = st ? prm.static_bias : prm.contact_bias, ms = st ? prm.static_mass_scale : prm.contact_mass_scale,
          is = st ? prm.static_impulse_scale : prm.contact_impulse_scale;
      // Every point from the same velocities, each correction weighted, then applied together.
      f32 delta[4];
      // The corrections are collected first and applied in a second loop. Applying them here would
      // let later points see velocities changed by earlier ones and give a different result.
      for (u32 j = 0; j < 4; ++j) {
        v3 a = ln.C3(P(j, 0)), b = ln.C3(P(j, 3));
        f32 sep = ref_sep(A, B, n, a, b, cr(P(j, 6)));
        f32 vn = ref_vn(A, B, n, a, b);
        f32 bias, m2 = ms, i2 = is;
        // An open gap uses the full mass and no pull towards the resting impulse. The bias is the
        // speed that would just close the gap in one step, so the impulse grows only when the
        // approach is faster than that.
        if (sep > 0) {
          bias = sep * prm.rate;
          m2 = 1;
          i2 = 0;
        } else {
          // In penetration the bias is negative, which asks for a separating speed, limited by the
          // cap: a depth of 0.5 with a bias factor of 1000 gives -500, which becomes -3.
          bias = std::max(sep * bf, -prm.push_out_cap);
        }
        f32 lam = sr(6 + j);
        // The clamp is on the accumulated impulse, so a correction may be negative while the total
        // stays at or above zero. The i2 term draws the impulse towards the stored resting impulse
        // rather than towards zero.
        f32 nl = std::max(lam - cr(P(j, 7)) * (m2 * vn + bias) - i2 * (lam - sr(PHYS_SR_REST + j)), 0.0f);
        // Only a weighted part of the correction is taken. With a weight from 0 to 1 the result
        // lies between the old and the clamped impulse, so it cannot turn negative. A weight of 0,
        // as unused points have in the fixture, cancels whatever their resting rows contribute.
        delta[j] = (nl - lam) * cr(PHYS_CR_SOLVE_WEIGHT + j);
        sr(6 + j) = lam + delta[j];
      }
      for (u32 j = 0; j < 4; ++j) ref_apply(A, B, v3_scale(n, delta[j]), ln.C3(P(j, 0)), ln.C3(P(j, 3)));
    } else {
      bool bounce = false;
      // One bouncing point switches the whole lane to point-by-point sweeps, as many as the lane
      // has points.
      for (u32 j = 0; j < 4; ++j) bounce |= cr(P(j, 9)) < 0;
      u32 sweeps = bounce ? phys_row_u32(c, 2, W, L) : 1;
      f32 bias[4];
      bool in_contact = false;
      for (u32 j = 0; j < 4; ++j) {
        f32 sep = ref_sep(A, B, n, ln.C3(P(j, 0)), ln.C3(P(j, 3)), cr(P(j, 6)));
        f32 t = cr(P(j, 9));
        // A bounce target replaces the gap bias, so a target of -2 asks for a separating speed of
        // 2. Otherwise penetration gives a bias of 0, and relax stops the approach without pushing
        // out.
        bias[j] = t < 0 ? t : std::max(0.0f, sep * prm.rate);
        if (t < 0 && sep <= 0) in_contact = true;
      }
      f32 sum = 0, lever_sum = 0;
      if (!bounce) {
        // The points together, with the relax rows' masses, scales and weights.
        RefBody As = A, Bs = B;
        // The scales go on copies because they hold for the normal impulses alone. Just the
        // velocities are copied back, so twist and friction below use the unscaled masses.
        As.m *= cr(PHYS_CR_RELAX_SCALE_A);
        Bs.m *= cr(PHYS_CR_RELAX_SCALE_B);
        for (u32 k = 0; k < 6; ++k) {
          As.I[k] *= cr(PHYS_CR_RELAX_SCALE_A);
          Bs.I[k] *= cr(PHYS_CR_RELAX_SCALE_B);
        }
        f32 delta[4];
        for (u32 j = 0; j < 4; ++j) {
          v3 a = ln.C3(P(j, 0)), b = ln.C3(P(j, 3));
          f32 vn = ref_vn(A, B, n, a, b);
          f32 lam = sr(6 + j);
          f32 nl = std::max(lam - cr(PHYS_CR_RELAX_MASS + j) * (vn + bias[j]), 0.0f);
          delta[j] = (nl - lam) * cr(PHYS_CR_RELAX_WEIGHT + j);
          nl = lam + delta[j];
          sr(6 + j) = nl;
          sum += nl;
          lever_sum += nl * cr(P(j, 8));
          if (prm.contact_reports) sr(13 + j) += nl;
        }
        for (u32 j = 0; j < 4; ++j) ref_apply(As, Bs, v3_scale(n, delta[j]), ln.C3(P(j, 0)), ln.C3(P(j, 3)));
        A.v = As.v, A.w = As.w, B.v = Bs.v, B.w = Bs.w;
        // Skips the sweep loop below, since this lane's normal impulses are finished.
        sweeps = 0;
      }
      // Here each point is applied at once, so the next one sees the changed velocities. The sums
      // are taken in the last sweep alone, because friction must be limited by the final impulses
      // and a report must count them once.
      for (u32 r = 0; r < sweeps; ++r) {
        for (u32 j = 0; j < 4; ++j) {
          v3 a = ln.C3(P(j, 0)), b = ln.C3(P(j, 3));
          f32 vn = ref_vn(A, B, n, a, b);
          f32 lam = sr(6 + j);
          f32 nl = std::max(lam - cr(P(j, 7)) * (vn + bias[j]), 0.0f);
          sr(6 + j) = nl;
          ref_apply(A, B, v3_scale(n, nl - lam), a, b);
          if (r + 1 == sweeps) {
            sum += nl;
            lever_sum += nl * cr(P(j, 8));
            if (prm.contact_reports) sr(13 + j) += nl;
          }
        }
      }
      // Once no bouncing point touches, the targets are cleared and the next relax takes the joint
      // path. This call has already used them, as bias was read before.
      if (bounce && !in_contact)
        for (u32 j = 0; j < 4; ++j) cr(P(j, 9)) = 0;
      // Each point's resting impulse follows its impulse, or, once settled between two awake
      // bodies, they all move by the gap of the means; far from them on the mean, the bodies are
      // settling.
      u32 count = phys_row_u32(c, 2, W, L);
      // A lane without points gets a share of 0, which makes its means 0 and avoids a division by
      // zero.
      f32 share = count ? 1.0f / (f32)count : 0.0f;
      f32 impulse_sum = 0.0f, rest_sum = 0.0f;
      for (u32 j = 0; j < 4; ++j) {
        impulse_sum += sr(6 + j);
        rest_sum += sr(PHYS_SR_REST + j);
      }
      f32 mean = impulse_sum * share;
      f32 old_gap = (impulse_sum - rest_sum) * share;
      // Below a share of the pair's weight in a substep a gap is noise.
      f32 inv_sum = cr(4) + cr(5);
      // The floor grows with the pair's mass. With a settling speed of 0.01, two points and
      // inverse masses adding to 2, the second term is 0.01 * 0.5 / 2 = 0.0025. If both inverse
      // masses are zero the term is left out.
      f32 floor = PHYS_SETTLING_FLOOR + (inv_sum > 0 ? prm.settling_speed * share / inv_sum : 0.0f);
      f32 rate = prm.rest_rate;
      bool both_awake = phys_row_i32(c, 0, W, L) >= 0 && phys_row_i32(c, 1, W, L) >= 0;
      // Decided from the gap before this update, while the settling mark further down uses the gap
      // after it. Both compare with the same threshold.
      bool settled = both_awake && std::fabs(old_gap) <= mean * PHYS_SETTLING_SHARE + floor;
      if (settled) rate = prm.rest_rate * PHYS_REST_SETTLED_SCALE;
      f32 mean_step = old_gap * rate;
      rest_sum = 0.0f;
      for (u32 j = 0; j < 4; ++j) {
        f32 rest = sr(PHYS_SR_REST + j);
        // A settled lane moves the resting impulse of its points by one common step, so their
        // differences are kept except where the clamp at zero acts. Otherwise each follows its own
        // impulse: at a rate of 0.04, a rest of 1 and an impulse of 2 give 1.04.
        if (settled)
          sr(PHYS_SR_REST + j) = std::max(rest + (j < count ? mean_step : 0.0f), 0.0f);
        else
          sr(PHYS_SR_REST + j) = rest + rate * (sr(6 + j) - rest);
        rest_sum += sr(PHYS_SR_REST + j);
      }
      settling = std::fabs((impulse_sum - rest_sum) * share) > mean * PHYS_SETTLING_SHARE + floor;
      // Bit 4 enables the record, and bits 0 to 3 mark points that carried load. Bits are added
      // and not cleared here, so they build up over calls: load on points 0 and 2 turns 16 into
      // 21.
      if (prm.speed_test) {
        u32 flags = phys_row_u32(c, 3, W, L);
        if (flags & 16)
          for (u32 j = 0; j < 4; ++j)
            if (sr(6 + j) > 0) flags |= 1u << j;
        phys_row_set_u32(c, 3, W, L, flags);
      }
      f32 fr = cr(28);
      // Twist about the normal is limited by friction times the impulses weighted by their lever
      // arms. It has to follow the normal solve, which produces lever_sum.
      f32 limit = fr * lever_sum;
      f32 lam5 = sr(5);
      f32 nl5 = std::min(std::max(lam5 - v3_dot(n, v3_sub(B.w, A.w)) * cr(24), -limit), limit);
      sr(5) = nl5;
      A.w = v3_sub(A.w, sym(A.I, v3_scale(n, nl5 - lam5)));
      B.w = v3_add(B.w, sym(B.I, v3_scale(n, nl5 - lam5)));
      v3 t1 = ln.S3(10), t2 = v3_cross(t1, n), ca = ln.C3(18), cb = ln.C3(21);
      v3 u = v3_sub(v3_add(B.v, v3_cross(B.w, cb)), v3_add(A.v, v3_cross(A.w, ca)));
      f32 u1 = v3_dot(u, t1), u2 = v3_dot(u, t2);
      f32 l1 = sr(3), l2 = sr(4);
      // Rows 25 to 27 are a symmetric 2x2 effective mass, so both tangents are solved together
      // from the same velocities.
      f32 c1 = l1 - (cr(25) * u1 + cr(26) * u2), c2 = l2 - (cr(26) * u1 + cr(27) * u2);
      f32 L2 = fr * sum;
      // The limit is a circle, and both parts shrink by one factor so that the direction is kept.
      // With friction 0.5 and a normal sum of 2 the limit is 1, and (3, 4) becomes about (0.6,
      // 0.8).
      if (L2 * L2 < c1 * c1 + c2 * c2) {
        f32 k = L2 / (std::sqrt(c1 * c1 + c2 * c2) + 1.1920929e-7f);
        c1 *= k;
        c2 *= k;
      }
      sr(3) = c1;
      sr(4) = c2;
      ref_apply(A, B, v3_add(v3_scale(t1, c1 - l1), v3_scale(t2, c2 - l2)), ca, cb);
    }
    (void)ln;
    // Lanes are gathered and written one after another, which can match a kernel working on all
    // lanes at once only if no body appears in two lanes of the batch.
    ref_scatter(rows, ra, A);
    ref_scatter(rows, rb, B);
    // Done after the scatter and without regard to the write bit: the mark depends on the row
    // being dynamic, and the mode must be relax, as settling stays false in the others.
    for (i32 r : {ra, rb})
      if (settling && r >= 0 && (rows[r].flags & PHYS_ROW_DYNAMIC)) rows[r].flags |= PHYS_ROW_SETTLING;
  }
}

// ---- random batches ----

struct Fixture {
  // Holds its data in vectors, so copying a Fixture gives fully separate inputs for the kernel and
  // the reference.
  u32 W;
  std::vector<PhysVelocityRow> rows;
  std::vector<f32> c, s;
  PhysSolverParams prm;
};

// Builds one random batch. There are 2W + 3 rows and at most 2(W - 1) are used, so at least five
// belong to no lane, and a stray write to one shows up in compare.
Fixture make_fixture(u32 W, std::mt19937& rng, bool bounce, void (*clear)(f32*, u32, u32)) {
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f), pos(0.1f, 1.0f);
  Fixture f;
  f.W = W;
  u32 nrows = 2 * W + 3;
  f.rows.resize(nrows);
  for (u32 i = 0; i < nrows; ++i) {
    PhysVelocityRow& r = f.rows[i];
    r.linear_velocity = {u(rng) * 3, u(rng) * 3, u(rng) * 3};
    r.angular_velocity = {u(rng) * 2, u(rng) * 2, u(rng) * 2};
    r.inv_mass = pos(rng);
    r.flags = 1;
    // Locks linear y and angular x on rows 3, 10 and 17, as far as the row count reaches.
    if (i % 7 == 3) r.flags |= (1u << 9) | (1u << 11);  // locks
    if (i % 11 == 5) r.flags = 0;                         // kinematic: not written
    r.delta_position = {u(rng) * 0.02f, u(rng) * 0.02f, u(rng) * 0.02f};
    quat q = {u(rng) * 0.05f, u(rng) * 0.05f, u(rng) * 0.05f, 1.0f};
    r.delta_rotation = quat_normalize(q);
  }
  std::vector<i32> perm(nrows);
  for (u32 i = 0; i < nrows; ++i) perm[i] = (i32)i;
  // The permutation gives every lane two different bodies and no body to two lanes. It also
  // spreads the locked and unwritten rows over both sides.
  std::shuffle(perm.begin(), perm.end(), rng);
  f.c.assign(PHYS_CONTACT_CONSTANT_ROWS * W, 0.0f);
  f.s.assign(PHYS_CONTACT_STATE_ROWS * W, 0.0f);
  auto C = [&](u32 r, u32 L) -> f32& { return f.c[r * W + L]; };
  auto S = [&](u32 r, u32 L) -> f32& { return f.s[r * W + L]; };
  for (u32 L = 0; L < W; ++L) {
    if (L == W - 1) {  // a cleared lane
      clear(f.c.data(), L, W);
      continue;
    }
    i32 ra = perm[2 * L], rb = perm[2 * L + 1];
    // Lanes 1 and 4 lose side A and lane 2 loses side B. No lane filled here loses both, which is
    // left to the cleared last lane.
    if (L % 3 == 1) ra = -1;
    if (L % 5 == 2) rb = -1;
    phys_row_set_i32(f.c.data(), 0, W, L, ra);
    phys_row_set_i32(f.c.data(), 1, W, L, rb);
    // Width 4 covers one to three points, as its last lane is cleared. Four points occur only at
    // width 8, in lane 3.
    u32 count = 1 + (L % 4);
    phys_row_set_u32(f.c.data(), 2, W, L, count);
    phys_row_set_u32(f.c.data(), 3, W, L, L % 2 ? 16u : 0u);
    C(4, L) = ra >= 0 ? f.rows[ra].inv_mass : 0;
    C(5, L) = rb >= 0 ? f.rows[rb].inv_mass : 0;
    for (u32 side = 0; side < 2; ++side) {
      bool awake = (side ? rb : ra) >= 0;
      // The diagonal is at least 0.6 and the other entries stay within 0.1, which keeps the matrix
      // positive definite, as an inverse inertia must be.
      f32 I[6] = {0.5f + pos(rng), 0.5f + pos(rng), 0.5f + pos(rng), u(rng) * 0.1f, u(rng) * 0.1f, u(rng) * 0.1f};
      for (u32 k = 0; k < 6; ++k) C(6 + 6 * side + k, L) = awake ? I[k] : 0;
    }
    for (u32 k = 0; k < 6; ++k) C(18 + k, L) = u(rng) * 0.5f;
    C(24, L) = pos(rng);
    C(25, L) = pos(rng);
    C(26, L) = u(rng) * 0.1f;
    C(27, L) = pos(rng);
    C(28, L) = 0.2f + 0.6f * pos(rng);
    C(PHYS_CR_RELAX_SCALE_A, L) = L % 4 == 0 ? 0.02f : 1.0f;
    C(PHYS_CR_RELAX_SCALE_B, L) = L % 4 == 2 ? 0.02f : 1.0f;
    for (u32 j = 0; j < 4; ++j) S(PHYS_SR_REST + j, L) = L % 3 == 0 ? 0.0f : pos(rng);
    for (u32 j = 0; j < count; ++j) {
      C(PHYS_CR_RELAX_MASS + j, L) = pos(rng);
      C(PHYS_CR_SOLVE_WEIGHT + j, L) = 0.25f + 0.75f * pos(rng);
      C(PHYS_CR_RELAX_WEIGHT + j, L) = 0.25f + 0.75f * pos(rng);
      for (u32 k = 0; k < 6; ++k) C(P(j, k), L) = u(rng) * 0.5f;
      C(P(j, 6), L) = u(rng) * 0.05f;
      C(P(j, 7), L) = pos(rng);
      C(P(j, 8), L) = pos(rng) * 0.3f;
      // Bouncing is limited to even lanes, so one batch mixes both relax paths, and point 1 is
      // left out so that a bouncing lane can also hold a point without a target. Targets lie
      // between -3 and -1.2.
      C(P(j, 9), L) = bounce && (L % 2 == 0) && j != 1 ? -(1.0f + 2.0f * pos(rng)) : 0.0f;
      S(6 + j, L) = j == 2 ? 0.0f : pos(rng);
    }
    v3 n = {u(rng), u(rng), u(rng)};
    n = v3_scale(n, 1.0f / std::sqrt(v3_len_sq(n) + 1e-12f));
    // Both choices are perpendicular to n. The test on n.x keeps the length at 0.5 or more before
    // normalising, so the division stays well conditioned.
    v3 t = std::fabs(n.x) > 0.5f ? v3{n.y, -n.x, 0} : v3{0, n.z, -n.y};
    t = v3_scale(t, 1.0f / std::sqrt(v3_len_sq(t)));
    S(0, L) = n.x, S(1, L) = n.y, S(2, L) = n.z;
    S(10, L) = t.x, S(11, L) = t.y, S(12, L) = t.z;
    S(3, L) = u(rng) * 0.2f;
    S(4, L) = u(rng) * 0.2f;
    S(5, L) = u(rng) * 0.1f;
    // The report rows start with values other than zero, so a kernel that overwrites them instead
    // of adding is caught.
    for (u32 j = 0; j < 4; ++j) S(13 + j, L) = pos(rng);
  }
  f.prm = {};
  f.prm.h = 1.0f / 240.0f;
  f.prm.rate = 240.0f;
  // The static and pair values differ on purpose of the check: a lane that picks the wrong set
  // gives a visibly different impulse.
  f.prm.contact_bias = 30.0f;
  f.prm.contact_mass_scale = 0.8f;
  f.prm.contact_impulse_scale = 0.2f;
  f.prm.static_bias = 50.0f;
  f.prm.static_mass_scale = 0.9f;
  f.prm.static_impulse_scale = 0.1f;
  f.prm.push_out_cap = 3.0f;
  f.prm.rest_rate = 0.04f;
  f.prm.settling_speed = 0.01f;
  f.prm.restitution_threshold = 1.0f;
  f.prm.speed_test = 1;
  f.prm.contact_reports = 1;
  return f;
}

// The tolerance is 2e-4 near zero and grows with the expected value, for example 8e-4 at 3. Vector
// and scalar code may round differently, so exact equality is not asked.
void expect_close(f32 a, f32 b, const char* what, u32 i) {
  EXPECT_NEAR(a, b, 2e-4f * (1.0f + std::fabs(b))) << what << " " << i;
}

void compare(const Fixture& got, const Fixture& want) {
  for (size_t i = 0; i < got.rows.size(); ++i) {
    for (u32 k = 0; k < 3; ++k) {
      expect_close((&got.rows[i].linear_velocity.x)[k], (&want.rows[i].linear_velocity.x)[k], "linear", (u32)i);
      expect_close((&got.rows[i].angular_velocity.x)[k], (&want.rows[i].angular_velocity.x)[k], "angular", (u32)i);
    }
    EXPECT_EQ(got.rows[i].flags, want.rows[i].flags);
  }
  for (size_t i = 0; i < got.c.size(); ++i) {
    // Rows 0 to 3 hold integers in float storage. They are compared as words, because an index of
    // -1 read as a float is a NaN and would fail any closeness test.
    if (i / got.W <= 3) {
      EXPECT_EQ(phys_row_u32(got.c.data(), 0, 1, (u32)i), phys_row_u32(want.c.data(), 0, 1, (u32)i)) << "word " << i;
    } else {
      expect_close(got.c[i], want.c[i], "constant", (u32)i);
    }
  }
  for (size_t i = 0; i < got.s.size(); ++i) expect_close(got.s[i], want.s[i], "state", (u32)i);
}

// Each mode starts from a fresh copy of the same batch, so an error in one pass cannot carry into
// the next.
TEST(PhysicsSolverKernels, AgreeWithScalarReferenceAtEveryLevel) {
  for (u32 level = 0; level < 3; ++level) {
    if (!level_supported(level)) continue;
    const KernelSet& k = kSets[level];
    u32 W = k.width();
    EXPECT_EQ(W, level == 2 ? 8u : 4u);
    // A fixed seed per level makes a failing round repeat exactly.
    std::mt19937 rng(1234 + level);
    for (u32 round = 0; round < 40; ++round) {
      // Bounce alternates by round, the speed test changes every two rounds and reports are off
      // every third, so twelve rounds meet all eight combinations.
      bool bounce = round % 2 == 1;
      Fixture base = make_fixture(W, rng, bounce, phys_sse42::phys_batch_clear_slot);
      base.prm.speed_test = round % 4 < 2;
      base.prm.contact_reports = round % 3 != 0;
      for (u32 mode = 0; mode < 3; ++mode) {
        Fixture got = base, want = base;
        const PhysVelocityRow* zero = phys_sse42::phys_solver_zero_velocity();
        if (mode == 0) k.warm_start(got.rows.data(), zero, got.c.data(), got.s.data());
        if (mode == 1) k.solve(got.rows.data(), zero, got.c.data(), got.s.data(), &got.prm);
        if (mode == 2) k.relax(got.rows.data(), zero, got.c.data(), got.s.data(), &got.prm);
        ref_kernel(mode, want.rows.data(), zero, want.c.data(), want.s.data(), W, want.prm);
        SCOPED_TRACE(::testing::Message() << k.name << " round " << round << " mode " << mode);
        compare(got, want);
        // Stops at the first mismatch, since one wrong pass could otherwise print a failure for
        // every row.
        if (HasFailure()) return;
      }
    }
  }
}

// Edge cases of the kernels' rules, checked on one lane at the baseline level.
TEST(PhysicsSolverKernels, EdgeCases) {
  const u32 W = 4;
  const PhysVelocityRow* zero = phys_sse42::phys_solver_zero_velocity();
  std::vector<f32> c(PHYS_CONTACT_CONSTANT_ROWS * W), s(PHYS_CONTACT_STATE_ROWS * W, 0.0f);
  for (u32 l = 0; l < W; ++l) phys_sse42::phys_batch_clear_slot(c.data(), l, W);
  PhysSolverParams prm = {};
  prm.rate = 240;
  prm.static_bias = 1000;  // large, so the push-out cap decides
  prm.static_mass_scale = 1;
  prm.push_out_cap = 3;
  PhysVelocityRow body = {};
  body.flags = 1;
  body.inv_mass = 1;
  body.delta_rotation = {0, 0, 0, 1};
  // A unit-mass body B above static ground (A = -1), one point at the centre, normal +y.
  auto setup = [&](f32 base_sep, f32 vy) {
    // Rebuilds the whole batch and the linear velocity, so impulses from one case don't reach the
    // next. The body's flags are not reset, so a case that changes them must restore them.
    for (u32 l = 0; l < W; ++l) phys_sse42::phys_batch_clear_slot(c.data(), l, W);
    std::fill(s.begin(), s.end(), 0.0f);
    phys_row_set_i32(c.data(), 1, W, 0, 0);
    phys_row_set_u32(c.data(), 2, W, 0, 1);
    c[5 * W] = 1;
    c[P(0, 6) * W] = base_sep;
    c[P(0, 7) * W] = 1;  // effective mass of a unit mass at its centre
    c[PHYS_CR_RELAX_MASS * W] = 1;
    c[PHYS_CR_SOLVE_WEIGHT * W] = 1;
    c[PHYS_CR_RELAX_WEIGHT * W] = 1;
    c[PHYS_CR_RELAX_SCALE_A * W] = 1;
    c[PHYS_CR_RELAX_SCALE_B * W] = 1;
    s[1 * W] = 1;        // normal +y
    s[10 * W] = 1;       // tangent +x
    body.linear_velocity = {0, vy, 0};
  };
  // Deep penetration: the solve pass pushes out no faster than the cap.
  setup(-0.5f, 0);
  // The bias is max(-0.5 * 1000, -3) = -3, so a resting body of unit mass takes an impulse of 3.
  phys_sse42::phys_contact_solve(&body, zero, c.data(), s.data(), &prm);
  EXPECT_NEAR(body.linear_velocity.y, 3.0f, 1e-5f);
  // The relax pass never pushes: the approach is only stopped.
  setup(-0.5f, -2.0f);
  phys_sse42::phys_contact_relax(&body, zero, c.data(), s.data(), &prm);
  EXPECT_NEAR(body.linear_velocity.y, 0.0f, 1e-6f);
  EXPECT_GE(s[6 * W], 0.0f);
  // A speculative point (apart by 0.01) may approach at up to s × rate = 2.4 m/s.
  setup(0.01f, -2.0f);
  phys_sse42::phys_contact_solve(&body, zero, c.data(), s.data(), &prm);
  EXPECT_NEAR(body.linear_velocity.y, -2.0f, 1e-6f);
  EXPECT_EQ(s[6 * W], 0.0f);
  setup(0.01f, -5.0f);
  // The approach exceeds the allowance by 5 - 2.4 = 2.6, which becomes the impulse and leaves
  // -2.4.
  phys_sse42::phys_contact_solve(&body, zero, c.data(), s.data(), &prm);
  EXPECT_NEAR(body.linear_velocity.y, -2.4f, 1e-5f);
  // Separating fast: the impulse stays at zero, never negative.
  setup(-0.01f, 5.0f);
  phys_sse42::phys_contact_relax(&body, zero, c.data(), s.data(), &prm);
  EXPECT_EQ(s[6 * W], 0.0f);
  EXPECT_NEAR(body.linear_velocity.y, 5.0f, 1e-6f);
  // Friction with zero normal impulse is zero: sliding is not resisted.
  setup(0.0f, 1.0f);
  body.linear_velocity.x = 2.0f;
  c[28 * W] = 0.5f;
  c[25 * W] = 1;
  c[27 * W] = 1;
  s[3 * W] = 0.7f;  // a friction impulse left from before
  // The unlimited friction would be 0.7 - 2 = -1.3, but the body separates, so the normal sum and
  // the limit are 0 and the stored value is scaled to 0.
  phys_sse42::phys_contact_relax(&body, zero, c.data(), s.data(), &prm);
  EXPECT_EQ(s[3 * W], 0.0f);
  // A body with every lock keeps zero velocity; one without the write bit is not written.
  setup(-0.1f, -1.0f);
  // Bit 0 stays set, so the row is written and the zero comes from the locks. Without them the
  // capped push would leave a speed of 3.
  body.flags = 1 | PHYS_ROW_LOCK_MASK;
  body.linear_velocity = {0, 0, 0};
  phys_sse42::phys_contact_solve(&body, zero, c.data(), s.data(), &prm);
  EXPECT_EQ(body.linear_velocity.y, 0.0f);
  EXPECT_EQ(body.angular_velocity.x, 0.0f);
  setup(-0.1f, -1.0f);
  // The masses come from the batch, so an impulse is still computed and only the write to the row
  // is held back.
  body.flags = 0;
  phys_sse42::phys_contact_solve(&body, zero, c.data(), s.data(), &prm);
  EXPECT_EQ(body.linear_velocity.y, -1.0f);
  body.flags = 1;
}

// A cleared lane (rows -1 on both sides) writes nothing and leaves its state alone.
TEST(PhysicsSolverKernels, ClearedBatchChangesNothing) {
  for (u32 level = 0; level < 3; ++level) {
    if (!level_supported(level)) continue;
    const KernelSet& k = kSets[level];
    u32 W = k.width();
    std::vector<f32> c(PHYS_CONTACT_CONSTANT_ROWS * W), s(PHYS_CONTACT_STATE_ROWS * W, 0.0f);
    for (u32 l = 0; l < W; ++l) phys_sse42::phys_batch_clear_slot(c.data(), l, W);
    // Snapshots for a bitwise comparison, which also covers the integer rows that a float
    // comparison could not.
    std::vector<f32> c0 = c, s0 = s;
    PhysVelocityRow row = {};
    row.linear_velocity = {1, 2, 3};
    row.flags = 1;
    PhysSolverParams prm = {};
    prm.rate = 240;
    // The speed test and reports are switched on so that relax's extra writes are exercised on
    // empty lanes too.
    prm.speed_test = 1;
    prm.contact_reports = 1;
    const PhysVelocityRow* zero = phys_sse42::phys_solver_zero_velocity();
    k.warm_start(&row, zero, c.data(), s.data());
    k.solve(&row, zero, c.data(), s.data(), &prm);
    k.relax(&row, zero, c.data(), s.data(), &prm);
    EXPECT_EQ(memcmp(c.data(), c0.data(), c.size() * 4), 0) << k.name;
    EXPECT_EQ(memcmp(s.data(), s0.data(), s.size() * 4), 0) << k.name;
    EXPECT_EQ(row.linear_velocity.y, 2.0f);
    // The zero row is shared by every side without a body, so a write to it would disturb later
    // batches.
    EXPECT_EQ(zero->linear_velocity.x, 0.0f);
  }
}

}  // namespace
