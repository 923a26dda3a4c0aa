// Shape-level queries against one terrain, in the terrain's own frame: the ray walks patches and
// then cells along its path, the cast descends the block levels best-first by entry fraction, the
// overlap tests the triangles of the shape's box in batches, and the closest point searches rings
// of cells around the point. Working memory is small and bounded (at most 64 sections, 64 children
// per block, 4096 patch columns), so it lives on the call stack: a cast never depends on the size
// of the calling thread's temporary arena.
#include "engine/physics_collision/physics_query.h"

#include "engine/physics_collision/physics_terrain.h"
#include "os/core/os_log.h"

#include <float.h>
#include <math.h>
#include <string.h>

// The queries share one scheme: per-block height ranges and presence bits discard groups of cells,
// and exact triangle tests run only on what is left. Each query except the overlap keeps a best
// distance or fraction that shrinks with every hit and ends or prunes the rest of the search.
// Triangles are identified by cell index times two plus 0 or 1, and that number is what hits
// return. The public entry points check the terrain first, while the wheel ray goes straight to
// the shared walk and relies on its caller for that.
QX_PHYS_NS_BEGIN

static bool phys_terrain_usable(const TerrainCollider* t) {
  // The limit of 32767 also keeps triangle ids within an i32: 32767 * 32767 cells give a largest
  // id of 2147352577, just below 2147483647.
  if (!t || t->rows < 1 || t->rows > 32767 || t->cols < 1 || t->cols > 32767) return false;
  if ((u64)t->rows * (u64)t->cols >= (1ull << 31)) return false;
  if (!t->heights || !t->patches || !t->tiles || !t->quarters || !t->sections) return false;
  return t->scale.x > 0.0f && t->scale.y > 0.0f && t->scale.z > 0.0f;
}

static const PhysTerrainBlock* phys_tq_patch(const TerrainCollider* t, i32 pc, i32 pr) {
  return (const PhysTerrainBlock*)t->patches + (pc + pr * t->patches_per_row);
}

static v3 phys_tq_point(const TerrainCollider* t, i32 x, i32 y) {
  // A row holds cols + 1 heights, since vertices outnumber cells by one. The index is formed in 64
  // bits so that the product cannot overflow.
  i16 h = t->heights[(u64)x + (u64)(t->cols + 1) * (u64)y];
  return v3{(f32)x * t->scale.x, (f32)h * t->scale.y, (f32)y * t->scale.z};
}

// Triangle k of cell (col, row) cut by diagonal bit g.
static void phys_tq_triangle(const TerrainCollider* t, i32 col, i32 row, u32 k, u32 g, v3 p[3]) {
  for (u32 c = 0; c < 3; ++c) {
    // Each corner takes two bits, the low one stepping a column and the high one a row, with 6
    // bits per triangle and 12 per diagonal. Diagonal 1, triangle 1, corner 2 is read at shift 12
    // + 6 + 4 = 22; a code of 3 means (col + 1, row + 1).
    u32 code = (PHYS_TERRAIN_CORNERS >> (g * 12 + k * 6 + c * 2)) & 3u;
    p[c] = phys_tq_point(t, col + (i32)(code & 1u), row + (i32)(code >> 1));
  }
}

// floor(v) clamped into [lo, hi] in float before it becomes an integer (NaN: lo).
static i32 phys_tq_cell(f32 v, f32 lo, f32 hi) {
  f32 f = floorf(v);
  if (!(f >= lo)) return (i32)lo;
  return (i32)(f > hi ? hi : f);
}

// Fills all four lanes with the same triangle and reads the first, so a single triangle follows
// exactly the same facing, edge and clamping rules as the four-wide test.
f32 phys_ray_triangle(v3 p0, v3 p1, v3 p2, v3 o, v3 d) {
  PhysV3x4 a, b, c;
  for (u32 k = 0; k < 4; ++k) {
    a.x[k] = p0.x, a.y[k] = p0.y, a.z[k] = p0.z;
    b.x[k] = p1.x, b.y[k] = p1.y, b.z[k] = p1.z;
    c.x[k] = p2.x, c.y[k] = p2.y, c.z[k] = p2.z;
  }
  f32 out[4];
  phys_ray_triangles4(&a, &b, &c, o, d, out);
  return out[0];
}

static v3 phys_tq_unit(v3 n) {
  f32 l = sqrtf(v3_len_sq(n));
  return l > 0.0f ? v3_scale(n, 1.0f / l) : v3{0, 0, 0};
}

// ---- ray -------------------------------------------------------------------------------------

// The ray's height range over [a, b], grown by tau, meets [lo, hi].
static bool phys_tq_heights_meet(v3 o, v3 d, f32 a, f32 b, f32 tau, f32 lo, f32 hi) {
  f32 ya = o.y + a * d.y, yb = o.y + b * d.y;
  return fminf(ya, yb) - tau <= hi && lo <= fmaxf(ya, yb) + tau;
}

static f32 phys_tq_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The patch and cell walk of a terrain ray; with `facing`, triangles failing the filter are skipped.
static i32 phys_ray_terrain_walk(const TerrainCollider* t, v3 o, v3 d, f32 max_fraction, const PhysRayFacing* facing,
                                 PhysicsShapeHit* hit) {
  v3 lower, upper;
  phys_terrain_section_bounds(&lower, &upper, t);
  f32 t_in = 0.0f, t_max = max_fraction, eps[3];
  for (u32 i = 0; i < 3; ++i) {
    f32 lo = v3_get(lower, i), hi = v3_get(upper, i), oi = v3_get(o, i), di = v3_get(d, i);
    // The bounds grow by a margin proportional to the coordinates involved, so rounding does not
    // drop a ray that grazes the border.
    eps[i] = (fmaxf(fabsf(lo), fabsf(hi)) + fabsf(oi)) * 4.7683716e-7f;
    if (fabsf(di) < 1e-12f) {
      if (!(oi >= lo - eps[i] && oi <= hi + eps[i])) return 0;
      continue;
    }
    f32 a = (lo - eps[i] - oi) / di, b = (hi + eps[i] - oi) / di;
    t_in = fmaxf(t_in, fminf(a, b));
    t_max = fminf(t_max, fmaxf(a, b));
  }
  // Written as a negation so that NaN fractions end the query too.
  if (!(t_in <= t_max)) return 0;
  f32 tau = fabsf(d.y) * 4.7683716e-7f * t_max + eps[1];
  f32 sx = t->scale.x, sy = t->scale.y, sz = t->scale.z;
  // Rounding can place the entry point slightly outside, so the cell is clamped into the terrain.
  i32 col = phys_tq_cell((o.x + t_in * d.x) / sx, 0.0f, (f32)(t->cols - 1));
  i32 row = phys_tq_cell((o.z + t_in * d.z) / sz, 0.0f, (f32)(t->rows - 1));
  i32 step_x = d.x > 0.0f ? 1 : (d.x < 0.0f ? -1 : 0), step_z = d.z > 0.0f ? 1 : (d.z < 0.0f ? -1 : 0);
  // The inverse of a tiny component can overflow to infinity, and zero times infinity would make
  // the exit fraction NaN; the clamp keeps it finite.
  f32 inv_x = step_x ? phys_tq_clamp(1.0f / d.x, -FLT_MAX, FLT_MAX) : 0.0f;
  f32 inv_z = step_z ? phys_tq_clamp(1.0f / d.z, -FLT_MAX, FLT_MAX) : 0.0f;
  // Fraction where the ray leaves the column span [c0, c1) (in cells) on x; likewise z.
  auto exit_x = [&](i32 c0, i32 c1) {
    // An axis without motion returns FLT_MAX and is thus never the first one left. A vertical ray
    // gets FLT_MAX from both axes and stops after its single cell.
    return step_x > 0 ? ((f32)c1 * sx - o.x) * inv_x : (step_x < 0 ? ((f32)c0 * sx - o.x) * inv_x : FLT_MAX);
  };
  auto exit_z = [&](i32 r0, i32 r1) {
    return step_z > 0 ? ((f32)r1 * sz - o.z) * inv_z : (step_z < 0 ? ((f32)r0 * sz - o.z) * inv_z : FLT_MAX);
  };
  // Starting at max_fraction with a strict comparison means that a triangle exactly at the limit
  // is not reported.
  f32 best = max_fraction;
  i32 best_id = -1;
  // Patches are 8 by 8 cells: column 21 lies in patch 2 at local column 5.
  i32 pc = col >> 3, pr = row >> 3;
  f32 t_p = t_in;
  bool done = false;
  while (!done) {
    f32 tx = exit_x(pc * 8, pc * 8 + 8), tz = exit_z(pr * 8, pr * 8 + 8);
    f32 exit = fminf(tx, tz);
    const PhysTerrainBlock* patch = phys_tq_patch(t, pc, pr);
    // Empty patches, and patches whose height range the ray misses while above them, are stepped
    // over without visiting their cells.
    if ((patch->first_bits | patch->second_bits) &&
        phys_tq_heights_meet(o, d, t_p, phys_tq_clamp(exit, t_p, t_max), tau, (f32)patch->min_height * sy,
                             (f32)patch->max_height * sy)) {
      // Patches at the far edges may be cut short, so the last cell is limited to the terrain's
      // size.
      i32 c0 = pc * 8, c1 = (pc * 8 + 8 < t->cols ? pc * 8 + 8 : t->cols) - 1;
      i32 r0 = pr * 8, r1 = (pr * 8 + 8 < t->rows ? pr * 8 + 8 : t->rows) - 1;
      // The cell is derived again from the entry fraction and clamped to this patch, so rounding
      // cannot start the walk in a neighbouring one.
      i32 c = phys_tq_cell((o.x + t_p * d.x) / sx, (f32)c0, (f32)c1);
      i32 r = phys_tq_cell((o.z + t_p * d.z) / sz, (f32)r0, (f32)r1);
      f32 t_c = t_p;
      for (;;) {
        f32 cx = exit_x(c, c + 1), cz = exit_z(r, r + 1);
        f32 cexit = fminf(cx, cz);
        // Bits run row by row within the patch: row 10, column 21 gives (2 << 3) + 5 = 21. present
        // then holds triangle 0 in bit 0 and triangle 1 in bit 1.
        u32 bit = (u32)(((r & 7) << 3) + (c & 7));
        u32 present = (u32)((patch->first_bits >> bit) & 1u) | (u32)(((patch->second_bits >> bit) & 1u) << 1);
        if (present && phys_tq_heights_meet(o, d, t_c, phys_tq_clamp(cexit, t_c, t_max), tau,
                                            (f32)patch->child_min[bit] * sy, (f32)patch->child_max[bit] * sy)) {
          u32 g = (u32)(patch->diagonal_bits >> bit) & 1u;
          for (u32 k = 0; k < 2; ++k) {
            if (!((present >> k) & 1u)) continue;
            v3 p[3];
            phys_tq_triangle(t, c, r, k, g, p);
            if (facing && !phys_wheel_facing(v3_cross(v3_sub(p[1], p[0]), v3_sub(p[2], p[0])), facing->up, facing->k))
              continue;
            f32 f = phys_ray_triangle(p[0], p[1], p[2], o, d);
            if (f < best) best = f, best_id = (c + r * t->cols) * 2 + (i32)k;
          }
        }
        // Everything further along the ray lies past this cell's exit, so nothing later can beat
        // the best hit or fall within t_max.
        if (cexit > fminf(best, t_max)) {
          done = true;
          break;
        }
        if (cx <= cz) c += step_x;
        else r += step_z;
        // Leaving the patch only ends the inner walk; the outer loop steps to the next patch using
        // its own exit fraction.
        if (c < c0 || c > c1 || r < r0 || r > r1) break;
        // The maximum keeps the fraction from running backwards through rounding.
        t_c = fmaxf(t_c, cexit);
      }
      if (done) break;
    }
    if (exit > fminf(best, t_max)) break;
    if (tx <= tz) pc += step_x;
    else pr += step_z;
    if (pc < 0 || pc >= t->patches_per_row || pr < 0 || pr >= t->patch_rows) break;
    t_p = fmaxf(t_p, exit);
  }
  if (best_id < 0) return 0;
  v3 a, b, c;
  // The normal is that of the flat triangle, rebuilt from its id, so the walk need not store
  // vertices for each candidate.
  phys_terrain_triangle(t, (u32)best_id, &a, &b, &c);
  hit->fraction = best;
  hit->normal = phys_tq_unit(v3_cross(v3_sub(b, a), v3_sub(c, a)));
  hit->point = v3_add(o, v3_scale(d, best));
  hit->triangle_index = best_id;
  return 1;
}

i32 physics_ray_terrain(const TerrainCollider* t, v3 o, v3 d, f32 max_fraction, PhysicsShapeHit* hit) {
  if (!phys_terrain_usable(t)) {
    LOG_ERROR("physics", "physics_ray_terrain: a cooked terrain with positive scale");
    return 0;
  }
  return phys_ray_terrain_walk(t, o, d, max_fraction, nullptr, hit);
}

// Unlike physics_ray_terrain this does not check the terrain, so t must already satisfy
// phys_terrain_usable.
i32 phys_wheel_ray_terrain(const TerrainCollider* t, v3 o, v3 d, f32 max_fraction, v3 up, f32 k, PhysicsShapeHit* hit) {
  PhysRayFacing facing = {up, k};
  return phys_ray_terrain_walk(t, o, d, max_fraction, &facing, hit);
}

// ---- closest point ---------------------------------------------------------------------------

i32 physics_closest_point_terrain(const TerrainCollider* t, v3 p, f32 max_distance, PhysicsShapeHit* hit) {
  if (!phys_terrain_usable(t)) {
    LOG_ERROR("physics", "physics_closest_point_terrain: a cooked terrain with positive scale");
    return 0;
  }
  // Rejects NaN as well as negative distances.
  if (!(max_distance >= 0.0f)) return 0;
  f32 sx = t->scale.x, sy = t->scale.y, sz = t->scale.z;
  // D is the squared distance still to beat. It starts at the limit and shrinks with each closer
  // triangle.
  f32 D = max_distance * max_distance;
  i32 best_id = -1;
  v3 best = {0, 0, 0};
  i32 u = phys_tq_cell(p.x / sx, 0.0f, (f32)(t->cols - 1)), v = phys_tq_cell(p.z / sz, 0.0f, (f32)(t->rows - 1));
  // last is the number of rings needed to reach the farthest border from the start cell, so the
  // loop can cover the whole terrain if nothing stops it.
  i32 last = v;
  if (t->rows - 1 - v > last) last = t->rows - 1 - v;
  if (u > last) last = u;
  if (t->cols - 1 - u > last) last = t->cols - 1 - u;
  auto visit = [&](i32 c, i32 r) {
    const PhysTerrainBlock* patch = phys_tq_patch(t, c >> 3, r >> 3);
    u32 bit = (u32)(((r & 7) << 3) + (c & 7));
    u32 present = (u32)((patch->first_bits >> bit) & 1u) | (u32)(((patch->second_bits >> bit) & 1u) << 1);
    if (!present) return;
    f32 ex = p.x < (f32)c * sx ? (f32)c * sx - p.x : (p.x > (f32)(c + 1) * sx ? p.x - (f32)(c + 1) * sx : 0.0f);
    f32 ez = p.z < (f32)r * sz ? (f32)r * sz - p.z : (p.z > (f32)(r + 1) * sz ? p.z - (f32)(r + 1) * sz : 0.0f);
    f32 ylo = (f32)patch->child_min[bit] * sy, yhi = (f32)patch->child_max[bit] * sy;
    f32 ey = p.y < ylo ? ylo - p.y : (p.y > yhi ? p.y - yhi : 0.0f);
    // The distance to the cell's bounding box is a lower bound for its triangles. Only a strictly
    // larger value is skipped, so that ties still reach the id comparison.
    if (ex * ex + ey * ey + ez * ez > D) return;
    u32 g = (u32)(patch->diagonal_bits >> bit) & 1u;
    for (u32 k = 0; k < 2; ++k) {
      if (!((present >> k) & 1u)) continue;
      v3 q[3];
      phys_tq_triangle(t, c, r, k, g, q);
      u32 mask;
      // The triangle is shifted so that p is the origin; n is then the offset from p to the
      // closest point.
      v3 n = phys_closest_point_triangle(v3_sub(q[0], p), v3_sub(q[1], p), v3_sub(q[2], p), &mask);
      f32 d2 = v3_len_sq(n);
      i32 id = (c + r * t->cols) * 2 + (i32)k;
      // At equal distance the lower id wins, so the result does not depend on the order of the
      // rings. The best_id < 0 case accepts a first triangle lying exactly at max_distance.
      if (d2 < D || (d2 == D && (best_id < 0 || id < best_id))) D = d2, best_id = id, best = v3_add(n, p);
    }
  };
  for (i32 w = 0; w <= last; ++w) {
    if (w >= 1) {
      // b is the least horizontal distance to any side of ring w that is still on the terrain.
      // With cells of size 1, p.x = 5.25, u = 5 and w = 2, the left side ends at 4 and the right
      // one starts at 7, so x contributes 1.25. Later rings are at least as far away.
      f32 b = FLT_MAX;
      if (u - w >= 0) b = fminf(b, fmaxf(0.0f, p.x - (f32)(u - w + 1) * sx));
      if (u + w < t->cols) b = fminf(b, fmaxf(0.0f, (f32)(u + w) * sx - p.x));
      if (v + w < t->rows) b = fminf(b, fmaxf(0.0f, (f32)(v + w) * sz - p.z));
      if (v - w >= 0) b = fminf(b, fmaxf(0.0f, p.z - (f32)(v - w + 1) * sz));
      if (D < b * b) break;
    }
    for (i32 r = v - w; r <= v + w; ++r) {
      if (r < 0 || r >= t->rows) continue;
      // The first and last row of a ring are walked in full and the rows between only at their two
      // ends, so no cell is visited twice.
      if (r == v - w || r == v + w) {
        for (i32 c = u - w; c <= u + w; ++c)
          if (c >= 0 && c < t->cols) visit(c, r);
      } else {
        if (u - w >= 0) visit(u - w, r);
        if (u + w < t->cols) visit(u + w, r);
      }
    }
  }
  if (best_id < 0) return 0;
  f32 r = sqrtf(D);
  // Here fraction carries the distance from p to the surface, not a share of a path.
  hit->fraction = r;
  hit->point = best;
  hit->normal = r > 0.0f ? v3_scale(v3_sub(p, best), 1.0f / r) : v3{0, 0, 0};
  hit->triangle_index = best_id;
  return 1;
}

// ---- overlap ---------------------------------------------------------------------------------

i32 physics_overlap_terrain(const TerrainCollider* t, const Collider* shape, v3 position, quat rotation) {
  v3 axes[3];
  phys_query_quat_axes(rotation, axes);
  if (!phys_terrain_usable(t) || !phys_query_shape_kind(shape)) {
    LOG_ERROR("physics", "physics_overlap_terrain: a cooked terrain and a sphere, capsule, box or hull shape");
    return 0;
  }
  PhysSupportShape s;
  phys_support_from_collider(&s, shape, axes, position);
  v3 c, e;
  phys_support_bounds(&s, &c, &e);
  i32 c0, c1, r0, r1;
  i16 lowest, highest;
  if (!phys_terrain_region(t, v3_sub(c, e), v3_add(c, e), &c0, &c1, &r0, &r1, &lowest, &highest)) return 0;
  // Sized for the widest terrain: 32767 columns make 4096 patch columns, and this gives 4097
  // bytes.
  u8 flags[32767 / 8 + 2];
  PhysTerrainCursor cursor;
  phys_terrain_cursor_init(&cursor, t, c0, c1, r0, r1, lowest, highest, flags);
  static const v3 identity[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  PhysTriangleBatch batch;
  while (phys_terrain_batch_next(&cursor, &batch)) {
    if (s.kind == PHYS_SUPPORT_BOX) {
      // The mask drops the unused lanes of a partly filled batch: a count of 5 keeps the bits 31.
      if (phys_triangle_batch_overlap_box(&batch, s.p0, s.axes, s.half_extents) & ((1u << batch.count) - 1u)) return 1;
      continue;
    }
    u32 lanes = phys_triangle_batch_overlap_box(&batch, c, identity, e) & ((1u << batch.count) - 1u);
    for (u32 l = 0; l < batch.count; ++l) {
      if (!((lanes >> l) & 1u)) continue;
      const f32* v = batch.v;
      // The batch stores nine coordinates of eight lanes each, so the x of the second vertex in
      // lane l is at 3 * 8 + l.
      v3 a = {v[0 * 8 + l], v[1 * 8 + l], v[2 * 8 + l]};
      v3 b = {v[3 * 8 + l], v[4 * 8 + l], v[5 * 8 + l]};
      v3 cc = {v[6 * 8 + l], v[7 * 8 + l], v[8 * 8 + l]};
      if (phys_triangle_overlaps_shape(&s, a, b, cc)) return 1;
    }
  }
  return 0;
}

// ---- cast ------------------------------------------------------------------------------------

static bool phys_tq_slab(const PhysTerrainSweep* s, u32 axis, f32 lo, f32 hi, f32* entry, f32* exit) {
  f32 o = v3_get(s->origin, axis);
  if (s->parallel[axis]) {
    if (o < lo || o > hi) return false;
    *entry = -FLT_MAX;
    *exit = FLT_MAX;
    return true;
  }
  f32 inv = v3_get(s->inverse, axis);
  f32 a = (lo - o) * inv, b = (hi - o) * inv;
  *entry = fminf(a, b);
  *exit = fmaxf(a, b);
  return true;
}

// Each level groups 8 by 8 blocks of the one below, so blocks span 8, 64, 512 and 4096 cells from
// level 1 to 4.
static const PhysTerrainBlock* phys_tq_block(const TerrainCollider* t, u32 level, i32 col, i32 row) {
  switch (level) {
    case 1: return (const PhysTerrainBlock*)t->patches + (col + row * t->patches_per_row);
    case 2: return (const PhysTerrainBlock*)t->tiles + (col + row * t->tiles_per_row);
    case 3: return (const PhysTerrainBlock*)t->quarters + (col + row * t->quarters_per_row);
    default: return (const PhysTerrainBlock*)t->sections + (col + row * t->sections_per_row);
  }
}

// The shape's bounding box is swept as a point against blocks grown by its half extents, and only
// the surviving triangles get the exact cast. T is the limit and the best result at once:
// phys_cast_triangle receives it by address, and the pruning here reads the updated value.
i32 physics_cast_terrain(const TerrainCollider* t, const Collider* shape, v3 position, quat rotation, v3 d,
                         f32 max_fraction, PhysicsShapeHit* hit) {
  if (!phys_terrain_usable(t) || !phys_query_shape_kind(shape)) {
    LOG_ERROR("physics", "physics_cast_terrain: a cooked terrain and a sphere, capsule, box or hull shape");
    return 0;
  }
  v3 axes[3];
  phys_query_quat_axes(rotation, axes);
  PhysSupportShape s;
  phys_support_from_collider(&s, shape, axes, position);
  v3 c, e;
  phys_support_bounds(&s, &c, &e);
  PhysTerrainSweep sw;
  sw.origin = c, sw.translation = d, sw.half_extents = e;
  for (u32 i = 0; i < 3; ++i) {
    f32 di = v3_get(d, i);
    sw.parallel[i] = fabsf(di) < 1e-12f;
    (&sw.inverse.x)[i] = sw.parallel[i] ? 0.0f : 1.0f / di;
  }
  f32 T = max_fraction;
  f32 sx = t->scale.x, sy = t->scale.y, sz = t->scale.z;
  // At most 64 sections; each expansion replaces one item by at most 64 children, three levels deep.
  PhysTerrainSweepItem stack[64 + 256];
  u32 sp = 0;
  const i32 per_row[5] = {0, t->patches_per_row, t->tiles_per_row, t->quarters_per_row, t->sections_per_row};
  const i32 rows_of[5] = {0, t->patch_rows, t->tile_rows, t->quarter_rows, t->section_rows};
  u32 single = 0;
  // Starts at the lowest level that consists of a single block, so small terrains skip the levels
  // above. With 40 by 40 cells there are 5 by 5 patches but one tile, and the search starts at
  // level 2.
  for (u32 L = 1; L <= 4 && !single; ++L)
    if (per_row[L] == 1 && rows_of[L] == 1) single = L;
  if (single) {
    stack[sp++] = PhysTerrainSweepItem{0.0f, (u16)single, 0, 0, 0};
  } else {
    if ((u64)t->sections_per_row * (u64)t->section_rows > 64) {
      LOG_ERROR("physics", "physics_cast_terrain: a cooked terrain and a sphere, capsule, box or hull shape");
      return 0;
    }
    PhysTerrainSweepItem roots[64];
    u32 n = 0;
    for (i32 r = 0; r < t->section_rows; ++r)
      for (i32 col = 0; col < t->sections_per_row; ++col) {
        const PhysTerrainBlock* b = phys_tq_block(t, 4, col, r);
        if (!(b->first_bits | b->second_bits)) continue;
        f32 xi, xo, yi, yo, zi, zo;
        f32 xe = (f32)((col + 1) * 4096 < t->cols ? (col + 1) * 4096 : t->cols) * sx;
        f32 ze = (f32)((r + 1) * 4096 < t->rows ? (r + 1) * 4096 : t->rows) * sz;
        // The section is grown by the half extents on each side, which lets the box's centre stand
        // in for the whole box.
        if (!phys_tq_slab(&sw, 0, (f32)col * 4096.0f * sx - e.x, xe + e.x, &xi, &xo)) continue;
        if (!phys_tq_slab(&sw, 2, (f32)r * 4096.0f * sz - e.z, ze + e.z, &zi, &zo)) continue;
        if (!phys_tq_slab(&sw, 1, (f32)b->min_height * sy - e.y, (f32)b->max_height * sy + e.y, &yi, &yo)) continue;
        f32 entry = fmaxf(xi, fmaxf(yi, zi)), exit = fminf(xo, fminf(yo, zo));
        if (!(entry <= exit) || exit < 0.0f || !(entry < T)) continue;
        PhysTerrainSweepItem item{entry > 0.0f ? entry : 0.0f, 4, 0, col, r};
        // Insertion sort by entry fraction. Pushing the sorted roots in reverse below leaves the
        // nearest section on top of the stack.
        u32 j = n++;
        while (j > 0 && roots[j - 1].fraction > item.fraction) roots[j] = roots[j - 1], --j;
        roots[j] = item;
      }
    for (u32 i = n; i > 0; --i) stack[sp++] = roots[i - 1];
  }
  i32 best_id = -1;
  v3 point = {0, 0, 0}, normal = {0, 0, 0};
  f32 scratch[32];
  PhysTerrainSweepItem list[64];
  while (sp > 0) {
    PhysTerrainSweepItem item = stack[--sp];
    // T may have shrunk since the item was pushed, so the item is checked again before being
    // expanded.
    if (!(item.fraction < T)) continue;
    const PhysTerrainBlock* block = phys_tq_block(t, item.level, item.col, item.row);
    u32 n = phys_terrain_sweep_children(t, &sw, T, block, item.level - 1u, scratch, list);
    if (item.level >= 2) {
      // Pushed farthest first, so the nearest child is expanded next and T shrinks early. Each
      // expansion adds at most 63 items net, so three levels need at most 64 + 3 * 63 = 253
      // places.
      for (u32 i = n; i > 0 && sp < 64 + 256; --i) stack[sp++] = list[i - 1];
      continue;
    }
    // At level 1 the children are cells. Stopping at the first one not below T relies on the list
    // being sorted by fraction.
    for (u32 i = 0; i < n && list[i].fraction < T; ++i) {
      i32 col = list[i].col, row = list[i].row;
      u32 bit = (u32)(((row & 7) << 3) + (col & 7));
      u32 g = (u32)(block->diagonal_bits >> bit) & 1u;
      for (u32 k = 0; k < 2; ++k) {
        if (!((list[i].triangles >> k) & 1u)) continue;
        v3 p[3];
        phys_tq_triangle(t, col, row, k, g, p);
        // Triangles facing along the motion are skipped, so a shape can move out through the back
        // of the surface.
        if (v3_dot(v3_cross(v3_sub(p[1], p[0]), v3_sub(p[2], p[0])), d) > 0.0f) continue;
        if (phys_cast_triangle(&s, p[0], p[1], p[2], d, &T, &point, &normal)) best_id = (col + row * t->cols) * 2 + (i32)k;
      }
    }
  }
  if (best_id < 0) return 0;
  // The normal is adjusted only for a hit after some travel; an overlap at the start keeps the
  // normal from the cast.
  if (T > 0.0f) phys_terrain_hit_normal(&normal, t, (u32)best_id, point, normal);
  hit->fraction = T;
  hit->normal = normal;
  hit->point = point;
  hit->triangle_index = best_id;
  return 1;
}

QX_PHYS_NS_END
