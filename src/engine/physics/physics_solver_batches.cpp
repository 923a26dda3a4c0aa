// Stage-5 preparation of contact batch lanes: body rows, masses, tangent frame, anchors, base
// separations, effective masses, friction anchors and restitution targets of one manifold.
#include "engine/physics/physics_solver.h"
#include "engine/physics/physics_wide.h"
#include "engine/physics/physics_world.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

// Turns contact manifolds into the constant and state rows that the contact kernels read, either
// one lane at a time or a whole batch with one contact per vector lane. Both routes run the same
// sequence: bodies and relax scales, tangent frame, per-point masses, point weights, friction
// anchors, then the masses that depend on those anchors. The order matters, because the point loop
// gathers the weighted sums that give the anchors, and the levers and tangent masses are measured
// from the anchors. The two routes must produce the same bits, so a change to the arithmetic of
// one belongs in the other too. Results go only into the caller's blocks, and the friction, twist
// and resting impulse rows are left as they were.
QX_PHYS_NS_BEGIN

static const f32 PHYS_TANGENT_DET_MIN = 1.17549435e-35f;
// Being above zero, it keeps the weight sum positive whenever there is a point. If every point is
// far apart, all get this same weight and the anchor becomes their plain mean.
static const f32 PHYS_WEIGHT_MIN = 1e-10f;
// A point's weight in the friction anchors is 2 - PHYS_ANCHOR_FALLOFF x its separation, kept within
// [PHYS_WEIGHT_MIN, 1]: points within 0.5 mm of touching count fully, points 1 mm or more apart
// hardly at all. Friction acts where a piece touches. With every point within 2 cm counting, the
// anchor of a die resting on one edge sat among the speculative points of the face beside it,
// above the table and off the edge, and friction there held the die from tipping either way: dice
// fell asleep balanced on an edge.
static const f32 PHYS_ANCHOR_FALLOFF = 2000.0f;

// Product of a symmetric matrix, stored as six values, with a vector; xy, xz and yz each serve two
// entries.
static inline v3 phys_sym_mul(const PhysInvInertiaRow& m, v3 v) {
  return v3{m.xx * v.x + m.xy * v.y + m.xz * v.z, m.xy * v.x + m.yy * v.y + m.yz * v.z,
            m.xz * v.x + m.yz * v.y + m.zz * v.z};
}

// The components go to three consecutive rows, so they lie `width` floats apart in memory, not
// side by side.
static inline void phys_set_v3(f32* block, u32 row, u32 width, u32 lane, v3 v) {
  block[(u64)row * width + lane] = v.x;
  block[(u64)(row + 1) * width + lane] = v.y;
  block[(u64)(row + 2) * width + lane] = v.z;
}

// Writes all 83 constant rows of the lane. In the state block it writes the normal, tangent 1 and
// the relax sums, and zeroes the normal impulses of unused points only; the impulses of used
// points stay with the caller. `point_count` must not exceed 4, the size of the local arrays.
void phys_contact_lane_fill(const PhysSolverParams* params, f32* c, f32* s, u32 lane, u32 width, i32 row_a, i32 row_b,
                            f32 ma, f32 mb, const PhysInvInertiaRow* inertia_a, const PhysInvInertiaRow* inertia_b,
                            f32 friction, f32 restitution, u32 speed_test_bit, v3 n, const void* points,
                            u32 point_stride, const f32* samples, u32 point_count) {
  const PhysInvInertiaRow zero = {0, 0, 0, 0, 0, 0};
  // Zero inverse mass and inertia make a body that is not awake immovable: it adds nothing to any
  // effective mass below.
  if (row_a < 0) ma = 0.0f;
  if (row_b < 0) mb = 0.0f;
  // A null inertia pointer also gives zero, so such a body takes part with its mass but does not
  // turn.
  PhysInvInertiaRow ia = row_a >= 0 && inertia_a ? *inertia_a : zero;
  PhysInvInertiaRow ib = row_b >= 0 && inertia_b ? *inertia_b : zero;
  // Element of this lane in a given row; neighbouring lanes of the same row belong to other
  // contacts.
  auto at = [&](f32* block, u32 row) -> f32& { return block[(u64)row * width + lane]; };
  // The lower of two stacked dynamic bodies is heavier in the relax pass's normal rows.
  f32 scale_a = 1.0f, scale_b = 1.0f;
  // Scaling needs two awake bodies. The normal runs from A towards B, so with n = up the dot
  // product is 1, A is the lower body and counts 0.02 of its inverse mass, as if 50 times heavier.
  // Without gravity `up` is zero and both scales stay 1.
  if (row_a >= 0 && row_b >= 0) {
    f32 up = v3_dot(n, params->up);
    if (up > PHYS_STACK_COSINE) scale_a = PHYS_STACK_RELAX_SCALE;
    if (up < -PHYS_STACK_COSINE) scale_b = PHYS_STACK_RELAX_SCALE;
  }
  at(c, PHYS_CR_RELAX_SCALE_A) = scale_a;
  at(c, PHYS_CR_RELAX_SCALE_B) = scale_b;

  // 1. Bodies.
  phys_row_set_i32(c, PHYS_CR_BODY_A, width, lane, row_a);
  phys_row_set_i32(c, PHYS_CR_BODY_B, width, lane, row_b);
  at(c, PHYS_CR_INV_MASS_A) = ma;
  at(c, PHYS_CR_INV_MASS_B) = mb;
  const f32* ia6 = &ia.xx;
  const f32* ib6 = &ib.xx;
  // Reads the struct as six consecutive floats, so its field order has to match the order of the
  // inertia rows.
  for (u32 k = 0; k < 6; ++k) {
    at(c, PHYS_CR_INV_INERTIA_A + k) = ia6[k];
    at(c, PHYS_CR_INV_INERTIA_B + k) = ib6[k];
  }
  // 2. Normal and tangent 1.
  phys_set_v3(s, PHYS_SR_NORMAL, width, lane, n);
  // Either choice is perpendicular to n, and the test on n.x picks the one that cannot be short
  // for a unit normal. For n = (0, 1, 0) the second gives t = (0, 0, -1).
  v3 t = fabsf(n.x) > 0.5f ? v3{n.y, -n.x, 0.0f} : v3{0.0f, n.z, -n.y};
  f32 tl = v3_len_sq(t);
  // A zero normal gives a zero tangent instead of a division by zero.
  t = tl > 0.0f ? v3_scale(t, 1.0f / sqrtf(tl)) : v3{0, 0, 0};
  phys_set_v3(s, PHYS_SR_TANGENT, width, lane, t);
  for (u32 j = 0; j < 4; ++j) at(s, PHYS_SR_RELAX_SUM + j) = 0.0f;
  // 3. Flags, count, friction.
  phys_row_set_u32(c, PHYS_CR_FLAGS, width, lane, speed_test_bit ? PHYS_BATCH_SPEED_TEST : 0u);
  phys_row_set_u32(c, PHYS_CR_POINT_COUNT, width, lane, point_count);
  at(c, PHYS_CR_FRICTION) = friction;
  // 4. Points.
  v3 anchors_a[4], anchors_b[4];
  f32 weight_sum = 0.0f;
  v3 wa = {0, 0, 0}, wb = {0, 0, 0};
  for (u32 j = 0; j < point_count; ++j) {
    f32 words[7];
    // Copies 28 bytes per point, which is the least each point must provide; the copy puts no
    // alignment demand on `points` or the stride.
    memcpy(words, (const u8*)points + (u64)j * point_stride, sizeof(words));
    v3 a = {words[0], words[1], words[2]};
    f32 sep = words[3];
    v3 b = {words[4], words[5], words[6]};
    anchors_a[j] = a;
    anchors_b[j] = b;
    u32 base = PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j;
    phys_set_v3(c, base + PHYS_CR_P_ANCHOR_A, width, lane, a);
    phys_set_v3(c, base + PHYS_CR_P_ANCHOR_B, width, lane, b);
    // Takes the anchors' share out of the separation, so that adding dot(b - a, n) gives it back.
    // With n = (0, 1, 0), a = (0, 0.5, 0), b = (0, -0.5, 0) and a separation of -0.002, the dot
    // product is -1 and the stored value is 0.998.
    at(c, base + PHYS_CR_P_BASE_SEPARATION) = sep - v3_dot(v3_sub(b, a), n);
    v3 ran = v3_cross(a, n), rbn = v3_cross(b, n);
    // Inverse effective mass along the normal: both inverse masses plus what each body yields by
    // turning about its anchor. It is zero when neither body can move, and the stored mass is then
    // zero too, so the point yields no impulse.
    f32 k = ma + mb + v3_dot(ran, phys_sym_mul(ia, ran)) + v3_dot(rbn, phys_sym_mul(ib, rbn));
    at(c, base + PHYS_CR_P_NORMAL_MASS) = k > 0.0f ? 1.0f / k : 0.0f;
    // The same sum with each body's part scaled. With inverse masses of 1, no turning and A the
    // lower body, k = 2 gives a mass of 0.5, while kr = 0.02 + 1 gives about 0.98.
    f32 kr = scale_a * (ma + v3_dot(ran, phys_sym_mul(ia, ran))) + scale_b * (mb + v3_dot(rbn, phys_sym_mul(ib, rbn)));
    at(c, PHYS_CR_RELAX_MASS + j) = kr > 0.0f ? 1.0f / kr : 0.0f;
    // A gap of 0.75 mm gives 2 - 1.5 = 0.5. A penetrating point comes out above 2 and is cut to 1,
    // so depth does not pull the anchor towards it.
    f32 w = 2.0f - PHYS_ANCHOR_FALLOFF * sep;
    w = w > PHYS_WEIGHT_MIN ? w : PHYS_WEIGHT_MIN;
    w = w < 1.0f ? w : 1.0f;
    weight_sum += w;
    wa = v3_add(wa, v3_scale(a, w));
    wb = v3_add(wb, v3_scale(b, w));
    f32 sample = samples ? samples[j] : 0.0f;
    // The target keeps the sign of the sample: with a threshold of 1 and restitution 0.5, a sample
    // of -3 stores -1.5, while -0.8 stores 0. Without samples each point counts as 0.
    at(c, base + PHYS_CR_P_RESTITUTION) =
        restitution > 0.0f && sample < -params->restitution_threshold ? sample * restitution : 0.0f;
  }
  // Point weights: the points of a manifold are solved together, each taking the share of its own
  // correction that its diagonal entry is of its row's absolute sum in the normal mass matrix
  // K = KA + KB (Gershgorin), so the joint update cannot overshoot however close the points lie.
  // The relax pass's matrix is sa KA + sb KB.
  {
    v3 ja[4], jb[4], ija[4], ijb[4];
    for (u32 j = 0; j < point_count; ++j) {
      ja[j] = v3_cross(anchors_a[j], n);
      jb[j] = v3_cross(anchors_b[j], n);
      ija[j] = phys_sym_mul(ia, ja[j]);
      ijb[j] = phys_sym_mul(ib, jb[j]);
    }
    f32 ka[4][4], kb[4][4];
    for (u32 j = 0; j < point_count; ++j) {
      // Entry (j, k) is how much an impulse at one point changes the normal speed at the other
      // through that body. The matrix is symmetric, so only the upper half is computed and then
      // mirrored. KA and KB stay apart because the relax pass scales them differently.
      for (u32 k = j; k < point_count; ++k) {
        ka[j][k] = ka[k][j] = ma + v3_dot(ija[j], ja[k]);
        kb[j][k] = kb[k][j] = mb + v3_dot(ijb[j], jb[k]);
      }
    }
    // With both scales at 1 the two matrices are equal, so the relax weight is simply the solve
    // weight.
    bool stacked = scale_a != 1.0f || scale_b != 1.0f;
    for (u32 j = 0; j < point_count; ++j) {
      f32 row = 0.0f, relax_row = 0.0f;
      for (u32 k = 0; k < point_count; ++k) {
        // Absolute values are needed because points on opposite sides of a body's centre can have
        // negative coupling, which would otherwise shrink the row sum and make the weight too
        // large.
        row += fabsf(ka[j][k] + kb[j][k]);
        if (stacked) relax_row += fabsf(scale_a * ka[j][k] + scale_b * kb[j][k]);
      }
      f32 diagonal = ka[j][j] + kb[j][j];
      // A lone point gets weight 1. Two points at the same place have four equal entries, say 2,
      // so each gets 2 / 4 = 0.5 and together they apply one full correction.
      f32 weight = row > 0.0f ? diagonal / row : 0.0f;
      at(c, PHYS_CR_SOLVE_WEIGHT + j) = weight;
      if (stacked) {
        f32 relax_diagonal = scale_a * ka[j][j] + scale_b * kb[j][j];
        weight = relax_row > 0.0f ? relax_diagonal / relax_row : 0.0f;
      }
      at(c, PHYS_CR_RELAX_WEIGHT + j) = weight;
    }
  }
  // 5. Friction anchors.
  v3 ca = {0, 0, 0}, cb = {0, 0, 0};
  // The sum is zero only for a manifold without points; the anchors then stay at the body origins.
  if (weight_sum > 0.0f) {
    ca = v3_scale(wa, 1.0f / weight_sum);
    cb = v3_scale(wb, 1.0f / weight_sum);
  }
  phys_set_v3(c, PHYS_CR_ANCHOR_A, width, lane, ca);
  phys_set_v3(c, PHYS_CR_ANCHOR_B, width, lane, cb);
  // 6. Levers.
  for (u32 j = 0; j < point_count; ++j) {
    // Distance from the friction anchor to the point, measured on A's side only. It has to follow
    // the anchor step.
    at(c, PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j + PHYS_CR_P_LEVER) = sqrtf(v3_len_sq(v3_sub(anchors_a[j], ca)));
  }
  // 7. Tangent masses at the friction anchors.
  v3 t2 = v3_cross(t, n);
  // Only tangent 1 is stored, so whoever uses the tangent mass must rebuild tangent 2 as cross(t,
  // n) in this order; the opposite order flips the sign that k12 depends on. For n = (0, 1, 0) and
  // t = (0, 0, -1) it is (1, 0, 0).
  v3 a1 = v3_cross(ca, t), a2 = v3_cross(ca, t2), b1 = v3_cross(cb, t), b2 = v3_cross(cb, t2);
  f32 k11 = ma + mb + v3_dot(a1, phys_sym_mul(ia, a1)) + v3_dot(b1, phys_sym_mul(ib, b1));
  f32 k22 = ma + mb + v3_dot(a2, phys_sym_mul(ia, a2)) + v3_dot(b2, phys_sym_mul(ib, b2));
  f32 k12 = v3_dot(a1, phys_sym_mul(ia, a2)) + v3_dot(b1, phys_sym_mul(ib, b2));
  // The 2 x 2 matrix is inverted in closed form: the diagonal entries swap places and k12 changes
  // sign. With inverse masses of 1 and no turning, k11 = k22 = 2, det = 4, and the rows become
  // 0.5, 0 and 0.5.
  f32 det = k11 * k22 - k12 * k12;
  // A determinant near zero, as when neither body can move, gives zero masses, and the limit keeps
  // 1 / det finite.
  f32 g = fabsf(det) > PHYS_TANGENT_DET_MIN ? 1.0f / det : 0.0f;
  at(c, PHYS_CR_TANGENT_MASS) = k22 * g;
  at(c, PHYS_CR_TANGENT_MASS + 1) = -k12 * g;
  at(c, PHYS_CR_TANGENT_MASS + 2) = k11 * g;
  // 8. Twist effective mass.
  f32 kt = v3_dot(n, phys_sym_mul(ia, n)) + v3_dot(n, phys_sym_mul(ib, n));
  // Uses only the turning about the normal, since a twist impulse does not move the centres of
  // mass.
  at(c, PHYS_CR_TWIST_MASS) = kt > 0.0f ? 1.0f / kt : 0.0f;
  // 9. Unused point slots.
  for (u32 j = point_count; j < 4; ++j) {
    u32 base = PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j;
    // The lane may still hold values of an earlier contact, so each slot past the count is
    // overwritten; zero masses and weights leave it without effect.
    for (u32 r = 0; r < PHYS_CR_POINT_STRIDE; ++r) at(c, base + r) = 0.0f;
    at(c, PHYS_CR_RELAX_MASS + j) = 0.0f;
    at(c, PHYS_CR_SOLVE_WEIGHT + j) = 0.0f;
    at(c, PHYS_CR_RELAX_WEIGHT + j) = 0.0f;
    at(s, PHYS_SR_IMPULSE + j) = 0.0f;
  }
}

// ---- the fill of a whole batch ------------------------------------------------------------------

namespace {

// Six wide values, one matrix per vector lane. The fill reads them as an array from `xx`, so the
// order must stay that of the inertia rows.
struct PhysLfSym {
  PhysWideF xx, yy, zz, xy, xz, yz;
};

// Keeps the term order of phys_sym_mul, since floating-point sums round differently when
// regrouped.
inline PhysWideV3 phys_lf_sym_mul(const PhysLfSym& m, PhysWideV3 v) {
  return PhysWideV3{m.xx * v.x + m.xy * v.y + m.xz * v.z, m.xy * v.x + m.yy * v.y + m.yz * v.z,
                    m.xz * v.x + m.yz * v.y + m.zz * v.z};
}
inline void phys_lf_store(f32* block, u32 row, PhysWideF v) { memcpy(block + (u64)row * PHYS_WIDE, &v, sizeof(v)); }
// Copies the integer bits unconverted, as phys_row_i32 and phys_row_u32 expect to find them.
inline void phys_lf_store_i(f32* block, u32 row, PhysWideI v) { memcpy(block + (u64)row * PHYS_WIDE, &v, sizeof(v)); }
inline void phys_lf_store_v3(f32* block, u32 row, PhysWideV3 v) {
  phys_lf_store(block, row, v.x);
  phys_lf_store(block, row + 1, v.y);
  phys_lf_store(block, row + 2, v.z);
}

}  // namespace

// Rows are written this many floats apart, so the whole-batch fill fits only blocks whose width
// equals this value.
u32 phys_contact_lanes_fill_width(void) { return PHYS_WIDE; }

// First transposes the inputs so that each variable holds one value per contact, then computes
// everything for all lanes and picks results with masks where the one-lane fill branches. `in`
// must hold PHYS_WIDE entries. Masses are used as given, so a row of -1 must already come with
// zero mass and inertia.
void phys_contact_lanes_fill(const PhysSolverParams* params, f32* c, f32* s, const PhysLaneFillInput* in) {
  const u32 W = PHYS_WIDE;
  const PhysWideF zero = {}, one = zero + 1.0f;
  PhysWideI row_a, row_b, count, flags;
  PhysWideF ma, mb, friction, restitution;
  PhysLfSym ia, ib;
  PhysWideV3 n;
  PhysWideV3 pa[4], pb[4];
  PhysWideF sep[4], sample[4];
  for (u32 i = 0; i < W; ++i) {
    const PhysLaneFillInput* l = &in[i];
    // The count becomes signed here because the masks below compare it with a signed point index.
    row_a[i] = l->row_a, row_b[i] = l->row_b, count[i] = (i32)l->point_count;
    flags[i] = (i32)(l->speed_test_bit ? PHYS_BATCH_SPEED_TEST : 0u);
    ma[i] = l->inv_mass_a, mb[i] = l->inv_mass_b, friction[i] = l->friction, restitution[i] = l->restitution;
    ia.xx[i] = l->inertia_a.xx, ia.yy[i] = l->inertia_a.yy, ia.zz[i] = l->inertia_a.zz;
    ia.xy[i] = l->inertia_a.xy, ia.xz[i] = l->inertia_a.xz, ia.yz[i] = l->inertia_a.yz;
    ib.xx[i] = l->inertia_b.xx, ib.yy[i] = l->inertia_b.yy, ib.zz[i] = l->inertia_b.zz;
    ib.xy[i] = l->inertia_b.xy, ib.xz[i] = l->inertia_b.xz, ib.yz[i] = l->inertia_b.yz;
    n.x[i] = l->normal.x, n.y[i] = l->normal.y, n.z[i] = l->normal.z;
    for (u32 j = 0; j < 4; ++j) {
      pa[j].x[i] = l->anchor_a[j][0], pa[j].y[i] = l->anchor_a[j][1], pa[j].z[i] = l->anchor_a[j][2];
      pb[j].x[i] = l->anchor_b[j][0], pb[j].y[i] = l->anchor_b[j][1], pb[j].z[i] = l->anchor_b[j][2];
      sep[j][i] = l->separation[j], sample[j][i] = l->sample[j];
    }
  }
  // The lower of two stacked dynamic bodies is heavier in the relax pass's normal rows.
  auto both = (row_a >= 0) & (row_b >= 0);
  PhysWideF up = n.x * params->up.x + n.y * params->up.y + n.z * params->up.z;
  // The masks are combined lane by lane, so stacked and unstacked contacts can share a batch, each
  // with its own scale.
  PhysWideF scale_a = (both & (up > PHYS_STACK_COSINE)) ? zero + PHYS_STACK_RELAX_SCALE : one;
  PhysWideF scale_b = (both & (up < -PHYS_STACK_COSINE)) ? zero + PHYS_STACK_RELAX_SCALE : one;
  phys_lf_store(c, PHYS_CR_RELAX_SCALE_A, scale_a);
  phys_lf_store(c, PHYS_CR_RELAX_SCALE_B, scale_b);
  // 1. Bodies.
  phys_lf_store_i(c, PHYS_CR_BODY_A, row_a);
  phys_lf_store_i(c, PHYS_CR_BODY_B, row_b);
  phys_lf_store(c, PHYS_CR_INV_MASS_A, ma);
  phys_lf_store(c, PHYS_CR_INV_MASS_B, mb);
  const PhysWideF* ia6 = &ia.xx;
  const PhysWideF* ib6 = &ib.xx;
  for (u32 k = 0; k < 6; ++k) {
    phys_lf_store(c, PHYS_CR_INV_INERTIA_A + k, ia6[k]);
    phys_lf_store(c, PHYS_CR_INV_INERTIA_B + k, ib6[k]);
  }
  // 2. Normal and tangent 1.
  phys_lf_store_v3(s, PHYS_SR_NORMAL, n);
  auto by_x = phys_wide_abs(n.x) > 0.5f;
  PhysWideV3 t = {by_x ? n.y : zero, by_x ? -n.x : n.z, by_x ? zero : -n.y};
  PhysWideF tl = phys_wide_dot(t, t);
  // A lane with a zero tangent divides by zero here and gets values that are not numbers; the
  // selection by `long_t` replaces them with zero.
  PhysWideV3 ts = phys_wide_scale(t, 1.0f / phys_wide_sqrt(tl));
  auto long_t = tl > 0.0f;
  t = PhysWideV3{long_t ? ts.x : zero, long_t ? ts.y : zero, long_t ? ts.z : zero};
  phys_lf_store_v3(s, PHYS_SR_TANGENT, t);
  for (u32 j = 0; j < 4; ++j) phys_lf_store(s, PHYS_SR_RELAX_SUM + j, zero);
  // 3. Flags, count, friction.
  phys_lf_store_i(c, PHYS_CR_FLAGS, flags);
  phys_lf_store_i(c, PHYS_CR_POINT_COUNT, count);
  phys_lf_store(c, PHYS_CR_FRICTION, friction);
  // 4. Points; a lane past its count adds zero to the sums (which never hold -0) and writes zero.
  PhysWideF weight_sum = zero;
  PhysWideV3 wa = {zero, zero, zero}, wb = {zero, zero, zero};
  PhysWideV3 ja[4], jb[4], ija[4], ijb[4];
  for (u32 j = 0; j < 4; ++j) {
    auto used = count > (i32)j;
    PhysWideV3 a = pa[j], b = pb[j];
    u32 base = PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j;
    phys_lf_store_v3(c, base + PHYS_CR_P_ANCHOR_A, PhysWideV3{used ? a.x : zero, used ? a.y : zero, used ? a.z : zero});
    phys_lf_store_v3(c, base + PHYS_CR_P_ANCHOR_B, PhysWideV3{used ? b.x : zero, used ? b.y : zero, used ? b.z : zero});
    PhysWideF base_sep = sep[j] - phys_wide_dot(phys_wide_sub(b, a), n);
    phys_lf_store(c, base + PHYS_CR_P_BASE_SEPARATION, used ? base_sep : zero);
    PhysWideV3 ran = phys_wide_cross(a, n), rbn = phys_wide_cross(b, n);
    PhysWideV3 iran = phys_lf_sym_mul(ia, ran), irbn = phys_lf_sym_mul(ib, rbn);
    PhysWideF k = ma + mb + phys_wide_dot(ran, iran) + phys_wide_dot(rbn, irbn);
    // The division runs in every lane, and the selection drops the infinite result where k is
    // zero.
    PhysWideF normal_mass = k > 0.0f ? 1.0f / k : zero;
    phys_lf_store(c, base + PHYS_CR_P_NORMAL_MASS, used ? normal_mass : zero);
    PhysWideF kr = scale_a * (ma + phys_wide_dot(ran, iran)) + scale_b * (mb + phys_wide_dot(rbn, irbn));
    PhysWideF relax_mass = kr > 0.0f ? 1.0f / kr : zero;
    phys_lf_store(c, PHYS_CR_RELAX_MASS + j, used ? relax_mass : zero);
    PhysWideF w = 2.0f - PHYS_ANCHOR_FALLOFF * sep[j];
    w = w > PHYS_WEIGHT_MIN ? w : zero + PHYS_WEIGHT_MIN;
    w = w < 1.0f ? w : one;
    weight_sum = weight_sum + (used ? w : zero);
    PhysWideV3 aw = phys_wide_scale(a, w), bw = phys_wide_scale(b, w);
    wa = phys_wide_add(wa, PhysWideV3{used ? aw.x : zero, used ? aw.y : zero, used ? aw.z : zero});
    wb = phys_wide_add(wb, PhysWideV3{used ? bw.x : zero, used ? bw.y : zero, used ? bw.z : zero});
    PhysWideF bounce =
        (restitution > 0.0f) & (sample[j] < -params->restitution_threshold) ? sample[j] * restitution : zero;
    phys_lf_store(c, base + PHYS_CR_P_RESTITUTION, used ? bounce : zero);
    // Unlike the one-lane fill, this clears the used points' impulses as well, so the caller has
    // to write them after this call, not before.
    phys_lf_store(s, PHYS_SR_IMPULSE + j, zero);
    ja[j] = ran, jb[j] = rbn, ija[j] = iran, ijb[j] = irbn;
  }
  // Point weights (Gershgorin shares of the normal mass matrix), as the one-lane fill.
  {
    PhysWideF ka[4][4], kb[4][4];
    for (u32 j = 0; j < 4; ++j)
      for (u32 k = j; k < 4; ++k) {
        // Entries are computed for all four points, used or not. A slot past the count has zero
        // anchors but still yields ma and mb, so the sums below must mask it out.
        ka[j][k] = ka[k][j] = ma + phys_wide_dot(ija[j], ja[k]);
        kb[j][k] = kb[k][j] = mb + phys_wide_dot(ijb[j], jb[k]);
      }
    auto stacked = (scale_a != 1.0f) | (scale_b != 1.0f);
    for (u32 j = 0; j < 4; ++j) {
      auto used = count > (i32)j;
      PhysWideF row = zero, relax_row = zero;
      for (u32 k = 0; k < 4; ++k) {
        // Without this mask a lone point with no lever and inverse masses of 1 would see a row of
        // 2 + 2 + 2 + 2 and get weight 0.25 instead of 1.
        auto in_row = count > (i32)k;
        PhysWideF r = phys_wide_abs(ka[j][k] + kb[j][k]);
        PhysWideF rr = phys_wide_abs(scale_a * ka[j][k] + scale_b * kb[j][k]);
        row = row + (in_row ? r : zero);
        relax_row = relax_row + (in_row ? rr : zero);
      }
      PhysWideF diagonal = ka[j][j] + kb[j][j];
      PhysWideF weight = row > 0.0f ? diagonal / row : zero;
      phys_lf_store(c, PHYS_CR_SOLVE_WEIGHT + j, used ? weight : zero);
      PhysWideF relax_diagonal = scale_a * ka[j][j] + scale_b * kb[j][j];
      PhysWideF relax_weight = relax_row > 0.0f ? relax_diagonal / relax_row : zero;
      // Unstacked lanes take the solve weight itself, matching the one-lane fill, which skips the
      // relax sum for them.
      relax_weight = stacked ? relax_weight : weight;
      phys_lf_store(c, PHYS_CR_RELAX_WEIGHT + j, used ? relax_weight : zero);
    }
  }
  // 5. Friction anchors.
  auto weighted = weight_sum > 0.0f;
  // An empty lane divides by zero here; the `weighted` selections then put its anchors at zero.
  PhysWideF inv_sum = 1.0f / weight_sum;
  PhysWideV3 ca = phys_wide_scale(wa, inv_sum), cb = phys_wide_scale(wb, inv_sum);
  ca = PhysWideV3{weighted ? ca.x : zero, weighted ? ca.y : zero, weighted ? ca.z : zero};
  cb = PhysWideV3{weighted ? cb.x : zero, weighted ? cb.y : zero, weighted ? cb.z : zero};
  phys_lf_store_v3(c, PHYS_CR_ANCHOR_A, ca);
  phys_lf_store_v3(c, PHYS_CR_ANCHOR_B, cb);
  // 6. Levers.
  for (u32 j = 0; j < 4; ++j) {
    auto used = count > (i32)j;
    PhysWideV3 r = phys_wide_sub(pa[j], ca);
    PhysWideF lever = phys_wide_sqrt(phys_wide_dot(r, r));
    // The mask matters because an unused slot has a zero anchor, whose distance from the friction
    // anchor is generally not zero.
    phys_lf_store(c, PHYS_CR_POINT + PHYS_CR_POINT_STRIDE * j + PHYS_CR_P_LEVER, used ? lever : zero);
  }
  // 7. Tangent masses at the friction anchors.
  PhysWideV3 t2 = phys_wide_cross(t, n);
  PhysWideV3 a1 = phys_wide_cross(ca, t), a2 = phys_wide_cross(ca, t2), b1 = phys_wide_cross(cb, t),
             b2 = phys_wide_cross(cb, t2);
  PhysWideF k11 = ma + mb + phys_wide_dot(a1, phys_lf_sym_mul(ia, a1)) + phys_wide_dot(b1, phys_lf_sym_mul(ib, b1));
  PhysWideF k22 = ma + mb + phys_wide_dot(a2, phys_lf_sym_mul(ia, a2)) + phys_wide_dot(b2, phys_lf_sym_mul(ib, b2));
  PhysWideF k12 = phys_wide_dot(a1, phys_lf_sym_mul(ia, a2)) + phys_wide_dot(b1, phys_lf_sym_mul(ib, b2));
  PhysWideF det = k11 * k22 - k12 * k12;
  // The limit is tested per lane, so one contact with no tangent response does not disturb its
  // neighbours.
  PhysWideF g = phys_wide_abs(det) > PHYS_TANGENT_DET_MIN ? 1.0f / det : zero;
  phys_lf_store(c, PHYS_CR_TANGENT_MASS, k22 * g);
  phys_lf_store(c, PHYS_CR_TANGENT_MASS + 1, -k12 * g);
  phys_lf_store(c, PHYS_CR_TANGENT_MASS + 2, k11 * g);
  // 8. Twist effective mass.
  PhysWideF kt = phys_wide_dot(n, phys_lf_sym_mul(ia, n)) + phys_wide_dot(n, phys_lf_sym_mul(ib, n));
  phys_lf_store(c, PHYS_CR_TWIST_MASS, kt > 0.0f ? 1.0f / kt : zero);
}

QX_PHYS_NS_END
