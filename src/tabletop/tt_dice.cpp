// Dice: the solids of the eight die kinds and their cooked hulls with numbered faces, the kind
// names and face labels, reading the face on top, throw velocities, turning a die to a face and
// the simulation's table of die hulls.
#include "tabletop/tabletop.h"

#include "engine/physics_collision/physics_hull_build.h"
#include "lib/algo/algo_random.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

// Builds the eight die solids as point sets, cooks them into hulls, numbers their faces and
// answers questions about which face is up. Shape data flows one way: tt_die_points gives corners,
// tt_die_hull_build cooks and numbers them, and tt_die_hull_from_shape copies the result into the
// table that tt_sim_init stores in the world. Reading a face and turning a die to a value both use
// that table, except that the d6 and d20 go through fixed tables here. Rolling and setting a die
// change its components and draw randomness from the table HUD's generator, so the order of draws
// matters.
const char* kChannel = "tabletop";

// The order is shared by kDieNames and by the hulls array that tt_sim_init fills, so a kind index
// from tt_die_kind_index is valid in all three. Reordering one means reordering the others.
const u32 kDieSides[TT_DIE_KIND_COUNT] = {2, 4, 6, 8, 10, 12, 20, 100};
const char* const kDieNames[TT_DIE_KIND_COUNT] = {"coin", "d4", "d6", "d8", "d10", "d12", "d20", "d100"};

// Icosahedron vertices (radius 0.025), also the d12's face directions.
const f32 kA = 0.02126627f;
const f32 kB = 0.013143279f;
// Used unscaled as the corners of the d20. The d12 takes only the directions, because the face
// centres of a dodecahedron lie along the corners of an icosahedron.
const v3 kIcosa[12] = {{0, kA, kB},  {kA, kB, 0},  {kB, 0, kA},  {0, -kA, kB},  {-kA, kB, 0},  {kB, 0, -kA},
                       {0, kA, -kB}, {kA, -kB, 0}, {-kB, 0, kA}, {0, -kA, -kB}, {-kA, -kB, 0}, {-kB, 0, -kA}};

// The golden ratio and its reciprocal. With them each kDodeca row has squared length 3, for
// example 0 + 0.382 + 2.618, the same as (1, 1, 1).
const f32 kP = 0.618034f;
const f32 kQ = 1.618034f;
const v3 kDodeca[20] = {{1, 1, 1},   {1, 1, -1},  {1, -1, 1},  {1, -1, -1}, {-1, 1, 1},   {-1, 1, -1}, {-1, -1, 1},
                        {-1, -1, -1}, {0, kP, kQ}, {0, kP, -kQ}, {0, -kP, kQ}, {0, -kP, -kQ}, {kP, kQ, 0}, {kP, -kQ, 0},
                        {-kP, kQ, 0}, {-kP, -kQ, 0}, {kQ, 0, kP}, {kQ, 0, -kP}, {-kQ, 0, kP}, {-kQ, 0, -kP}};

// The fixed reading tables: six-sided rows with their values; twenty-sided rows in value order.
const v3 kD6Normals[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
// Parallel to kD6Normals; opposite faces add up to 7 (6 and 1, 3 and 4, 2 and 5).
const i32 kD6Values[6] = {6, 1, 3, 4, 2, 5};
// Row i holds value i + 1. The rows are not unit length, so readers normalize them.
const v3 kD20Normals[20] = {{1, 1, 1},    {1, 1, -1},  {1, -1, 1},  {1, -1, -1}, {-1, 1, 1},
                            {-1, 1, -1},  {-1, -1, 1}, {-1, -1, -1}, {0, kP, kQ}, {0, kP, -kQ},
                            {0, -kP, kQ}, {0, -kP, -kQ}, {kP, kQ, 0}, {kP, -kQ, 0}, {-kP, kQ, 0},
                            {-kP, -kQ, 0}, {kQ, 0, kP}, {kQ, 0, -kP}, {-kQ, 0, kP}, {-kQ, 0, -kP}};

const char* const kLabels10[10] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
const char* const kLabels100[10] = {"10", "20", "30", "40", "50", "60", "70", "80", "90", "00"};
const char* const kLabels20[20] = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10",
                                   "11", "12", "13", "14", "15", "16", "17", "18", "19", "20"};

const u32 kColorCycle[7] = {4, 5, 6, 7, 8, 9, 13};

v3 v3_normalized_or_zero(v3 v) {
  f32 sq = v3_len_sq(v);
  // Written as a negated comparison so that a NaN length also returns zero instead of spreading.
  if (!(sq > 0.0f)) return v3{0, 0, 0};
  return v3_scale(v, 1.0f / sqrtf(sq));
}

// Vertical component of n rotated by (x, y, z, w).
inline f32 tt_rotated_up(quat q, v3 n) {
  // Only the y part of the full rotation (w² - |v|²)n + 2(v·n)v + 2w(v×n) is worked out, since
  // face picking compares heights alone. The result is a cosine only when q and n are unit length.
  f32 vv = q.x * q.x + q.y * q.y + q.z * q.z;
  return (q.w * q.w - vv) * n.y + 2.0f * (q.x * n.x + q.y * n.y + q.z * n.z) * q.y + 2.0f * q.w * (q.z * n.x - q.x * n.z);
}

inline quat tt_quat_normalized_or_zero(quat q) {
  f32 sq = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // A zero quaternion stays zero, which makes each face's up value 0; the picks below then settle
  // on their first face.
  if (!(sq > 0.0f)) return quat{0, 0, 0, 0};
  f32 inv = 1.0f / sqrtf(sq);
  return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

}  // namespace

// ---- die shapes --------------------------------------------------------------------------------

u32 tt_die_points(u32 sides, v3* out, bool with_face_points) {
  u32 n = 0;
  switch (sides) {
    case 2:
      // 24 steps of 15 degrees, each giving an upper and a lower rim point, so 48 points in all.
      // This is the largest set here and must stay within TT_DIE_MAX_POINTS.
      for (u32 k = 0; k < 24; ++k) {
        f32 a = (f32)k * 0.2617994f;
        f32 c = 0.021f * cosf(a), s = 0.021f * sinf(a);
        out[n++] = v3{c, 0.0018f, s};
        out[n++] = v3{c, -0.0018f, s};
      }
      return n;
    case 4: {
      // Four alternate corners of a cube, each 0.028 from the centre (0.0161658 times the square
      // root of 3). The face opposite a corner has that corner's negated direction as its normal,
      // which tt_die_hull_build relies on.
      const f32 a = 0.016165808f;
      out[0] = v3{a, a, a};
      out[1] = v3{a, -a, -a};
      out[2] = v3{-a, a, -a};
      out[3] = v3{-a, -a, a};
      return 4;
    }
    case 6:
      // The low three bits of i choose the signs of x, y and z, so i = 5 gives (+, -, +).
      for (u32 i = 0; i < 8; ++i)
        out[i] = v3{(i & 1) ? 0.017f : -0.017f, (i & 2) ? 0.017f : -0.017f, (i & 4) ? 0.017f : -0.017f};
      return 8;
    case 8:
      out[0] = v3{0.024f, 0, 0};
      out[1] = v3{-0.024f, 0, 0};
      out[2] = v3{0, 0.024f, 0};
      out[3] = v3{0, -0.024f, 0};
      out[4] = v3{0, 0, 0.024f};
      out[5] = v3{0, 0, -0.024f};
      return 6;
    case 10:
    case 100:
      out[n++] = v3{0, 0.019f, 0};
      out[n++] = v3{0, -0.019f, 0};
      // Ten ring points 36 degrees apart zigzag between two poles. The ring offset is 0.019 * (1 -
      // cos 36°) / (1 + cos 36°) = 0.0020059, which puts the four corners of each kite in one
      // plane. Changing the pole height or this offset alone would fold the ten faces.
      for (u32 k = 0; k < 10; ++k) {
        f32 a = (f32)k * 0.62831855f;
        out[n++] = v3{0.019f * cosf(a), (k & 1) ? -0.0020058833f : 0.0020058833f, 0.019f * sinf(a)};
      }
      return n;
    case 12:
      for (u32 i = 0; i < 20; ++i) out[n++] = v3_scale(v3_normalized_or_zero(kDodeca[i]), 0.024f);
      // These points sit about 0.1 mm outside the pentagons, whose planes are about 0.01907 from
      // the centre. Each pentagon therefore becomes a very shallow pyramid in the convex hull.
      if (with_face_points)
        for (u32 i = 0; i < 12; ++i) out[n++] = v3_scale(v3_normalized_or_zero(kIcosa[i]), 0.019171707f);
      return n;
    default:
      for (u32 i = 0; i < 12; ++i) out[i] = kIcosa[i];
      return 12;
  }
}

void tt_die_number_faces(TtDieShape* shape, const v3* dirs, u32 count) {
  u32 n = count < TT_DIE_MAX_FACES ? count : TT_DIE_MAX_FACES;
  shape->face_count = n;
  for (u32 i = 0; i < n; ++i) {
    shape->face_dirs[i] = v3_normalized_or_zero(dirs[i]);
    // Zero marks a face as not yet numbered, which works because values start at 1.
    shape->face_values[i] = 0;
  }
  // Each pass numbers the highest free face j and its opposite n - j + 1, so opposite faces add up
  // to n + 1. With 8 faces the passes give 1 and 8, 2 and 7, 3 and 6, 4 and 5; the fifth pass
  // finds nothing free and stops.
  for (u32 j = 1; j <= n; ++j) {
    i32 pick = -1;
    for (u32 i = 0; i < n; ++i) {
      if (shape->face_values[i]) continue;
      // The margin makes faces of nearly equal height keep their list order, so rounding noise in
      // the normals does not reshuffle the numbers.
      if (pick < 0 || shape->face_dirs[i].y > shape->face_dirs[pick].y + 0.0001f) pick = (i32)i;
    }
    if (pick < 0) break;
    shape->face_values[pick] = j;
    i32 opposite = -1;
    f32 least = 0.0f;
    for (u32 i = 0; i < n; ++i) {
      if (shape->face_values[i]) continue;
      f32 d = v3_dot(shape->face_dirs[i], shape->face_dirs[pick]);
      if (opposite < 0 || d < least) {
        opposite = (i32)i;
        least = d;
      }
    }
    // Accepts the partner only within about 8 degrees of exactly opposite. Otherwise it stays free
    // and gets a number in a later pass.
    if (opposite >= 0 && least < -0.99f) shape->face_values[opposite] = n - j + 1;
  }
}

u32 tt_die_face_cell(const TtDieShape* shape, u32 hull_face, v3 normal) {
  // The coin has one cell for each side and a third for the whole rim, whose normals are close to
  // horizontal.
  if (shape->sides == 2) return normal.y > 0.9f ? 44u : (normal.y < -0.9f ? 45u : 46u);
  if (shape->sides == 4) return hull_face;
  // The value of the first shape face most aligned with the normal.
  u32 value = 0;
  f32 best = 0.0f;
  for (u32 i = 0; i < shape->face_count; ++i) {
    f32 d = v3_dot(shape->face_dirs[i], normal);
    // The first face is taken whatever its dot product, so a value is found even if all are
    // negative. Nearest direction, not equality, is needed because the d12's pyramid facets tilt
    // slightly away from their face direction.
    if (i == 0 || d > best) {
      best = d;
      value = shape->face_values[i];
    }
  }
  // Values start at 1, so the d8 fills cells 4 to 11, the d10 12 to 21 and the d100 22 to 31. The
  // other kinds share the run that starts at 32.
  switch (shape->sides) {
    case 8: return 3 + value;
    case 10: return 11 + value;
    case 100: return 21 + value;
    default: return 31 + value;
  }
}

HullBlob* tt_chip_hull_build(Allocator* allocator) {
  TempScope scope;
  // The points live in scratch memory and end with the scope, while the hull comes from the
  // caller's allocator and outlives it.
  temp_scope_begin(&scope, tctx_scratch_arena(allocator_get_arena(allocator)));
  v3* points = (v3*)arena_alloc(scope.arena, sizeof(v3) * 48, alignof(v3), 1);
  for (u32 k = 0; k < 24; ++k) {
    f32 a = (f32)k * 0.2617994f;
    f32 c = 0.0195f * cosf(a), s = 0.0195f * sinf(a);
    points[2 * k] = v3{c, 0.0017f, s};
    points[2 * k + 1] = v3{c, -0.0017f, s};
  }
  HullBuildDesc desc = {};
  desc.points = points;
  desc.count = 48;
  HullBlob* hull = nullptr;
  u32 result = hull_build(&desc, allocator, &hull);
  if (result != HULL_BUILD_OK) {
    LOG_ERROR(kChannel, "chip hull build failed: %", result);
    hull = nullptr;
  }
  temp_scope_end(&scope);
  return hull;
}

bool tt_die_hull_build(TtDieShape* shape, u32 sides, Allocator* allocator) {
  // Zeroing first means a failed build leaves no faces and a null hull, yet sides and radius are
  // still filled in.
  memset(shape, 0, sizeof(*shape));
  shape->sides = sides;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(allocator_get_arena(allocator)));
  v3* points = (v3*)arena_alloc(scope.arena, sizeof(v3) * TT_DIE_MAX_POINTS, alignof(v3), 1);
  u32 count = tt_die_points(sides, points, true);

  HullBuildDesc desc = {};
  desc.points = points;
  desc.count = count;
  HullBlob* hull = nullptr;
  u32 result = hull_build(&desc, allocator, &hull);
  if (result != HULL_BUILD_OK || !hull) {
    LOG_ERROR(kChannel, "die hull build failed for d%: %", sides, result);
    hull = nullptr;
  }
  shape->hull = hull;

  // Measured from the input points rather than the hull, so it exists even when cooking fails. For
  // the coin it reaches the rim edge, sqrt(0.021² + 0.0018²) = 0.02108.
  f32 radius = 0.0f;
  for (u32 i = 0; i < count; ++i) {
    f32 len = sqrtf(v3_len_sq(points[i]));
    if (len > radius) radius = len;
  }
  shape->radius = radius < 0.001f ? 0.001f : radius;

  if (hull) {
    // A d4 rests on a face with a corner on top, so its directions are the corners and its value
    // is the corner that points up. Turning the axis below straight down lifts corner 0 and shows
    // value 1.
    if (sides == 4) {
      shape->face_count = 4;
      for (u32 i = 0; i < 4; ++i) {
        shape->face_dirs[i] = v3_normalized_or_zero(points[i]);
        shape->face_values[i] = i + 1;
      }
      shape->value_one_axis = v3_neg(shape->face_dirs[0]);
    } else if (sides == 2) {
      shape->face_count = 2;
      shape->face_dirs[0] = v3{0, 1, 0};
      shape->face_values[0] = 1;
      shape->face_dirs[1] = v3{0, -1, 0};
      shape->face_values[1] = 2;
      // Tails down leaves heads, value 1, on top.
      shape->value_one_axis = v3{0, -1, 0};
    } else {
      // The raised face points split the d12's pentagons, so its twelve directions come from the
      // table instead of from the hull's planes.
      if (sides == 12) {
        tt_die_number_faces(shape, kIcosa, 12);
      } else {
        HullView view;
        QX_PHYS_NS::hull_view_init(&view, hull);
        v3 normals[HULL_MAX_FACES];
        for (u32 f = 0; f < view.face_count; ++f)
          normals[f] = v3{view.planes[f].x, view.planes[f].y, view.planes[f].z};
        tt_die_number_faces(shape, normals, view.face_count);
      }
      // Falls back to the first direction if no face has value 1. Since this axis is later turned
      // down, a d8 placed at rest has 1 below and 8 above.
      shape->value_one_axis = shape->face_count ? shape->face_dirs[0] : v3{0, 0, 0};
      for (u32 i = 0; i < shape->face_count; ++i)
        if (shape->face_values[i] == 1) {
          shape->value_one_axis = shape->face_dirs[i];
          break;
        }
    }
  }
  temp_scope_end(&scope);
  return hull != nullptr;
}

// ---- dice --------------------------------------------------------------------------------------

const char* tt_die_name(u32 kind_index) { return kind_index < 7 ? kDieNames[kind_index] : kDieNames[7]; }

u32 tt_die_kind_index(u32 sides) {
  for (u32 i = 0; i < TT_DIE_KIND_COUNT; ++i)
    if (kDieSides[i] == sides) return i;
  // Index 2 is the d6, so unknown side counts behave as a d6 in the lookups that go through here.
  return 2;
}

const char* tt_die_face_label(u32 sides, u32 value) {
  if (sides == 2) return value == 1 ? "H" : "T";
  // The modulo keeps the index inside the table. Value 10 gives index 9, which is "0" here and
  // "00" on the d100.
  if (sides == 10) return kLabels10[(value - 1u) % 10u];
  if (sides == 100) return kLabels100[(value - 1u) % 10u];
  return kLabels20[(value - 1u) % 20u];
}

void tt_die_hull_from_shape(TtDieHull* out, const TtDieShape* shape) {
  memset(out, 0, sizeof(*out));
  out->sides = shape->sides;
  // Stored as a plain integer without ownership, so it is valid only as long as the allocator
  // behind the hull.
  out->shape = (u64)(uintptr_t)shape->hull;
  out->face_count = shape->face_count;
  for (u32 i = 0; i < shape->face_count; ++i) {
    out->face_normals[i] = shape->face_dirs[i];
    out->face_values[i] = (i32)shape->face_values[i];
  }
  out->rest_normal = shape->value_one_axis;
  out->radius = shape->radius;
}

namespace {

i32 tt_face_pick(quat rotation, const v3* normals, const i32* values, u32 count, bool normalize, f32* best_out) {
  quat q = tt_quat_normalized_or_zero(rotation);
  // Lower than any cosine, so the first face always replaces it. The strict comparison below then
  // lets the earlier face win a tie, and with no faces the result is value 1.
  f32 best = -2.0f;
  i32 value = 1;
  for (u32 i = 0; i < count; ++i) {
    v3 n = normalize ? v3_normalized_or_zero(normals[i]) : normals[i];
    f32 u = tt_rotated_up(q, n);
    // Selected without a branch: which face wins changes from die to die.
    bool higher = u > best;
    // Without a value table, the row position plus one is the value.
    i32 face = values ? values[i] : (i32)(i + 1);
    best = higher ? u : best;
    value = higher ? face : value;
  }
  if (best_out) *best_out = best;
  return value;
}

// The d6 pick over its axis normals (+y, -y, +x, -x, +z, -z): each rotated up value is the general
// one with its zero products left out, so the values compare exactly alike and the same face wins.
i32 tt_d6_face_pick(quat rotation, f32* best_out) {
  quat q = tt_quat_normalized_or_zero(rotation);
  f32 vv = q.x * q.x + q.y * q.y + q.z * q.z;
  f32 up[6];
  // For the unrotated die this is 1 and value 6 wins. After a quarter turn about +z it is 0, while
  // up[2] becomes 2 * 0.7071 * 0.7071 = 1, so +x is on top and the value is 3.
  up[0] = (q.w * q.w - vv) + 2.0f * q.y * q.y;
  up[1] = -up[0];
  up[2] = 2.0f * q.x * q.y + 2.0f * q.w * q.z;
  up[3] = -up[2];
  up[4] = 2.0f * q.z * q.y - 2.0f * q.w * q.x;
  up[5] = -up[4];
  f32 best = -2.0f;
  i32 value = 1;
  for (u32 i = 0; i < 6; ++i) {
    bool higher = up[i] > best;
    best = higher ? up[i] : best;
    value = higher ? kD6Values[i] : value;
  }
  if (best_out) *best_out = best;
  return value;
}

}  // namespace

i32 tt_die_face_from_rotation(const TtDieHull* hull, quat rotation, f32* best) {
  u32 count = hull->face_count < TT_DIE_MAX_FACES ? hull->face_count : TT_DIE_MAX_FACES;
  // No normalizing is needed, because tt_die_number_faces and the d4 and coin branches already
  // store unit directions.
  return tt_face_pick(rotation, hull->face_normals, hull->face_values, count, false, best);
}

i32 tt_die_face_fixed(quat rotation, u32 sides, f32* best) {
  if (sides == 20) return tt_face_pick(rotation, kD20Normals, nullptr, 20, true, best);
  return tt_d6_face_pick(rotation, best);
}

i32 tt_die_read_face(const TtDieHull* hulls, u32 sides, quat rotation) {
  const TtDieHull* hull = &hulls[tt_die_kind_index(sides)];
  // Tests the record's sides, not the argument, so an unknown side count that fell back to the d6
  // record also uses the d6 table.
  if (hull->sides == 6 || hull->sides == 20) return tt_die_face_fixed(rotation, hull->sides, nullptr);
  return tt_die_face_from_rotation(hull, rotation, nullptr);
}

void tt_die_throw_velocity(u32* rng, u32 sides, v3 position, RigidBody* body) {
  // The draws are taken in a fixed order into locals. Adding, dropping or swapping one changes
  // this throw and shifts the generator for everything drawn after it.
  f32 r1 = rng_next_f32(rng);
  f32 r2 = rng_next_f32(rng);
  f32 r3 = rng_next_f32(rng);
  f32 r4 = rng_next_f32(rng);
  f32 r5 = rng_next_f32(rng);
  f32 r6 = rng_next_f32(rng);
  // The position terms pull the throw back towards the table centre: a die at x = 0.4 gets -0.22
  // on top of a random part within 0.7 either way.
  v3 lin = {(r1 - 0.5f) * 1.4f - position.x * 0.55f, r3 * 0.5f + 1.2f, (r2 - 0.5f) * 1.4f - position.z * 0.55f};
  // A uniform height c with a uniform angle phi gives an even spread of spin directions on the
  // sphere. The vertical part is then cut to 0.35, so dice tumble more than they twirl; fmaxf
  // keeps the square root's argument from going negative.
  f32 c = 2.0f * r4 - 1.0f;
  f32 s = sqrtf(fmaxf(1.0f - c * c, 0.0f));
  f32 phi = r5 * 6.2831855f;
  f32 spin = r6 * 16.0f + 18.0f;
  v3 ang = {cosf(phi) * s * spin, c * 0.35f * spin, sinf(phi) * s * spin};
  // The coin replaces its lift and whole spin but keeps the sideways velocity. It turns at 90 to
  // 150 about a horizontal axis, with at most 2 of twirl either way.
  if (sides == 2) {
    f32 psi = rng_next_f32(rng) * 6.2831855f;
    f32 w = rng_next_f32(rng) * 60.0f + 90.0f;
    lin.y = rng_next_f32(rng) * 0.5f + 1.6f;
    ang.y = (rng_next_f32(rng) - 0.5f) * 4.0f;
    ang.x = cosf(psi) * w;
    ang.z = sinf(psi) * w;
  }
  body->velocity.linear = lin;
  body->velocity.angular = ang;
}

quat tt_quat_from_to(v3 from, v3 to) {
  v3 a = v3_normalized_or_zero(from), b = v3_normalized_or_zero(to);
  f32 d = v3_dot(a, b);
  // Rounding can push the dot product of unit vectors slightly past 1 in size.
  d = d < -1.0f ? -1.0f : (d > 1.0f ? 1.0f : d);
  if (d > 0.9999f) return quat{0, 0, 0, 1};
  if (d >= -0.9999f) {
    v3 c = v3_cross(a, b);
    // The cross product with 1 + dot is the half-angle rotation before scaling. From +x to +y it
    // is (0, 0, 1, 1), which normalizes to a quarter turn about z. A zero input vector ends up as
    // the identity.
    quat q = {c.x, c.y, c.z, 1.0f + d};
    f32 len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    if (len > 1e-6f) q = quat{q.x / len, q.y / len, q.z / len, q.w / len};
    return q;
  }
  // For nearly opposite vectors the cross product vanishes and gives no axis, so a half turn about
  // some perpendicular is used. The helper vector switches to z when a lies mostly along x, to
  // avoid a second vanishing cross product.
  v3 h = fabsf(a.x) < 0.9f ? v3{1, 0, 0} : v3{0, 0, 1};
  v3 axis = v3_normalized_or_zero(v3_cross(a, h));
  return quat{axis.x, axis.y, axis.z, -4.371139e-8f};
}

quat tt_die_rest_rotation(const TtDieHull* hull) {
  v3 n = v3_normalized_or_zero(hull->rest_normal);
  // A zero normal, as left by a failed hull build, and a normal already pointing down both need no
  // turn.
  if (v3_len_sq(n) == 0.0f || n.y <= -1.0f) return quat{0, 0, 0, 1};
  if (n.y >= 0.999999f) return quat{1, 0, 0, 0};
  // The same half-angle form as tt_quat_from_to with the target fixed at -y. It would shrink to
  // zero for a normal pointing up, which is why that case returned a half turn about x above.
  return tt_quat_normalized_or_zero(quat{n.z, 0.0f, -n.x, 1.0f - n.y});
}

bool tt_die_value_direction(const TtDieHull* hulls, u32 sides, u32 value, v3* out) {
  // The d20 and d6 use the same fixed tables as tt_die_read_face, so a die turned to a value also
  // reads back as that value.
  if (sides == 20 && value >= 1 && value <= 20) {
    *out = v3_normalized_or_zero(kD20Normals[value - 1]);
    return true;
  }
  if (sides == 6) {
    for (u32 i = 0; i < 6; ++i)
      if ((u32)kD6Values[i] == value) {
        *out = kD6Normals[i];
        return true;
      }
    return false;
  }
  const TtDieHull* hull = &hulls[tt_die_kind_index(sides)];
  u32 count = hull->face_count < TT_DIE_MAX_FACES ? hull->face_count : TT_DIE_MAX_FACES;
  for (u32 i = 0; i < count; ++i)
    if (hull->face_values[i] == (i32)value) {
      *out = hull->face_normals[i];
      return true;
    }
  return false;
}

u32 tt_color_cycle_at(u32 color) {
  // Colour 9 leads to 13, and 13 wraps round to 4.
  for (u32 i = 0; i < 7; ++i)
    if (kColorCycle[i] == color) return kColorCycle[(i + 1) % 7];
  return 4;
}

TtSimShapes* tt_sim_shapes_get(EcsWorld* world) {
  u32 index = ecs_resource_find(world, "TtSimShapes");
  return index ? (TtSimShapes*)ecs_resource_get(world, index) : nullptr;
}

void tt_sim_init(EcsWorld* world) {
  if (!lane_is_first() && tctx_get()) return;
  u32 index = ecs_resource_find(world, "TtSimShapes");
  // An index whose data is missing does not count as done; the build goes on and reuses that
  // index.
  if (index && ecs_resource_get(world, index)) return;
  // Filled locally and copied in at the end, so the world's record is never seen half built.
  TtSimShapes image;
  memset(&image, 0, sizeof(image));
  image.ready = 1;
  Arena* scratch = ARENA_CREATE(256 * 1024, 64 * 1024);
  Allocator allocator;
  arena_allocator(&allocator, scratch);
  for (u32 i = 0; i < TT_DIE_KIND_COUNT; ++i) {
    TtDieShape shape;
    tt_die_hull_build(&shape, kDieSides[i], &allocator);
    tt_die_hull_from_shape(&image.hulls[i], &shape);
    // The hull lies in the scratch arena destroyed below, so keeping its address would leave a
    // dangling pointer. Only the face tables, rest normal and radius are kept.
    image.hulls[i].shape = 0;
  }
  arena_destroy(scratch);
  if (!index) index = ecs_resource_add(world, sizeof(TtSimShapes), alignof(TtSimShapes), "TtSimShapes");
  TtSimShapes* out = (TtSimShapes*)ecs_resource_ensure(world, index);
  if (out) memcpy(out, &image, sizeof(image));
}

// ---- throwing and turning dice ------------------------------------------------------------------

namespace {

u64 tt_wt_id(EcsWorld* world) {
  return ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
}
u64 tt_rb_id(EcsWorld* world) { return ecs_component_register(world, sizeof(RigidBody), alignof(RigidBody), "RigidBody"); }

}  // namespace

void tt_die_roll(EcsWorld* world, u64 entity) {
  u64 die_id = tt_die_piece_id(world), rb_id = tt_rb_id(world), wt_id = tt_wt_id(world);
  DiePiece* die = (DiePiece*)ecs_get(world, entity, die_id);
  RigidBody* body = (RigidBody*)ecs_get(world, entity, rb_id);
  WorldTransform* t = (WorldTransform*)ecs_get(world, entity, wt_id);
  if (!die || !body || !t) return;
  ecs_modified(world, entity, die_id);
  ecs_modified(world, entity, rb_id);
  ecs_modified(world, entity, wt_id);
  TableTurns* turns = tt_table_turns_find(world);
  // In this game a throw is refused while a cube offer is open or once the cube has decided a
  // winner. An accepted throw is noted in the turn state.
  if (turns && turns->classic == 3) {
    if (turns->cube_offered != 0 || turns->cube_winner != 0) return;
    turns->rolled = 1;
  }
  TableHudState* hud = tt_table_hud_find(world);
  if (!hud) return;
  tt_die_throw_velocity(&hud->rng, die->sides, t->position, body);
  ecs_rigidbody_set_awake(world, entity, 1);
  // Restarts both timers and drops a result from the previous roll that was not announced yet. The
  // shown value is left alone here.
  die->rolling = 1;
  die->settle_timer = 0;
  die->roll_timer = 0;
  die->settled_event = 0;
  if (die->sides == 2) tt_audio_play_cue_at(world, TT_SFX_COIN_FLIP, t->position, 0.8f, 1.0f);
}

void tt_die_set_value(EcsWorld* world, const TtDieHull* hulls, u64 entity, u32 value) {
  u64 die_id = tt_die_piece_id(world), rb_id = tt_rb_id(world), wt_id = tt_wt_id(world);
  DiePiece* die = (DiePiece*)ecs_get(world, entity, die_id);
  WorldTransform* t = (WorldTransform*)ecs_get(world, entity, wt_id);
  if (!die || !t) return;
  // The body is optional here, unlike in tt_die_roll; without one only the rotation and the die
  // state change.
  RigidBody* body = (RigidBody*)ecs_get(world, entity, rb_id);
  ecs_modified(world, entity, die_id);
  ecs_modified(world, entity, wt_id);
  if (body) ecs_modified(world, entity, rb_id);
  v3 dir;
  if (!tt_die_value_direction(hulls, die->sides, value, &dir)) return;
  // This is an absolute rotation from the die's own axes, so the heading it had before is lost.
  t->rotation = tt_quat_from_to(dir, v3{0, 1, 0});
  die->value = value;
  die->rolling = 0;
  die->settle_timer = 0;
  if (body) {
    body->velocity.linear = v3{0, 0, 0};
    body->velocity.angular = v3{0, 0, 0};
    // Clearing the velocities and sleeping the body go together, so leftover motion does not turn
    // the die off the chosen face.
    ecs_rigidbody_set_awake(world, entity, 0);
  }
  tt_audio_play_cue_at(world, TT_SFX_DIE_FELT, t->position, 0.55f, 1.05f);
  char text[64];
  format_textf(text, sizeof(text), "Set d% to %", die->sides, tt_die_face_label(die->sides, value));
  tt_hud_toast(world, text);
}
