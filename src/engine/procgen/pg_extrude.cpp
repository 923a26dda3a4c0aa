// Outline extrusion: cleaned contours, chamfered cap outlines, triangulated caps and wall sections.
#include "engine/procgen/pg_internal.h"

#include <string.h>

// Extrudes an outline with holes along z, from 0 to depth, into two caps and their walls. Contours
// are oriented and cleaned into one array, then offset by the bevel into a second array with the
// same ranges, so an index names the same corner in both. The offset points are triangulated once
// and used for both caps, while the walls run between the two arrays. One validity flag per
// contour links the stages: a hole refused by the crossing check or the triangulator also loses
// its walls.
static f32 pg_v2_len(PgV2 v) { return sqrtf(v.x * v.x + v.y * v.y); }
static PgV2 pg_v2_sub(PgV2 a, PgV2 b) { return PgV2{a.x - b.x, a.y - b.y}; }

// Cleans `count` oriented points in place (into out); returns the cleaned count.
static u32 pg_contour_clean(PgV2* out, const PgV2* in, u32 count) {
  if (count == 0) return 0;
  PgV2 lo = in[0], hi = in[0];
  for (u32 i = 1; i < count; ++i) {
    lo.x = fminf(lo.x, in[i].x), lo.y = fminf(lo.y, in[i].y);
    hi.x = fmaxf(hi.x, in[i].x), hi.y = fmaxf(hi.y, in[i].y);
  }
  // The tolerance follows the contour's size: a 3 by 4 bounding box has a diagonal of 5, so eps is
  // 0.0005. A contour whose points all coincide gives 0 and cleans to nothing.
  f32 eps = 1e-4f * pg_v2_len(pg_v2_sub(hi, lo));
  if (!(eps > 0)) return 0;
  u32 n = 0;
  out[n++] = in[0];
  for (u32 i = 1; i < count; ++i)
    if (pg_v2_len(pg_v2_sub(in[i], out[n - 1])) >= eps) out[n++] = in[i];
  while (n > 3 && pg_v2_len(pg_v2_sub(out[n - 1], out[0])) < eps) --n;
  // Removing a point changes the line its neighbours are measured against, so passes repeat until
  // one removes nothing or three points are left.
  bool removed = true;
  while (removed && n > 3) {
    removed = false;
    u32 k = 0;
    while (k < n && n > 3) {
      PgV2 prev = out[(k + n - 1) % n], next = out[(k + 1) % n], p = out[k];
      PgV2 d = pg_v2_sub(next, prev);
      f32 len = pg_v2_len(d);
      bool drop = !(len > 0);
      if (!drop) {
        PgV2 e = pg_v2_sub(p, prev);
        // The cross product over the length of d is the distance of p from the line through its
        // neighbours. With neighbours at (0,0) and (2,0), p at (1,0.1) gives 0.2 / 2 = 0.1.
        drop = fabsf(d.x * e.y - d.y * e.x) / len < eps;
      }
      if (drop) {
        // k stays put after a removal, since the next point has just moved into its place.
        memmove(out + k, out + k + 1, sizeof(PgV2) * (n - k - 1));
        --n;
        removed = true;
      } else {
        ++k;
      }
    }
  }
  return n;
}

// Compares every pair of edges, so the cost grows with the square of n. Neighbouring edges share a
// corner, which the intersection test could report as a crossing, so they are left out.
static bool pg_contour_self_intersects(const PgV2* p, u32 n) {
  for (u32 j = 0; j < n; ++j)
    for (u32 k = j + 2; k < n; ++k) {
      // The first and last edges are neighbours too, across the wrap-around.
      if (j == 0 && k == n - 1) continue;
      if (pg_segments_intersect(p[j], p[(j + 1) % n], p[k], p[(k + 1) % n])) return true;
    }
  return false;
}

// One level of a wall: a borrowed point array, its height z and its texture coordinate v. The
// point count is passed separately because both rings of a band must have the same number.
struct PgRing {
  const PgV2* pts;
  f32 z;
  f32 v;
};

// Builds one band of quads between rings A and B. A corner becomes one vertex pair when its two
// faces are close in angle and two pairs when they are not, so 4 * n vertices is the worst case.
static void pg_extrude_wall(PgMesh* m, PgRing A, PgRing B, u32 n, const f32* arc, f32 cos_limit) {
  u32 first = m->positions.count;
  Arena* scratch = pg_scratch_arena(m->arena);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  v3* f = (v3*)arena_alloc(scratch, sizeof(v3) * n, 4, 0);
  u32* starts = (u32*)arena_alloc(scratch, sizeof(u32) * n, 4, 0);
  u32* ends = (u32*)arena_alloc(scratch, sizeof(u32) * n, 4, 0);
  for (u32 i = 0; i < n; ++i) {
    u32 i1 = (i + 1) % n;
    v3 e = {A.pts[i1].x - A.pts[i].x, A.pts[i1].y - A.pts[i].y, 0};
    v3 d = {B.pts[i].x - A.pts[i].x, B.pts[i].y - A.pts[i].y, B.z - A.z};
    v3 c = v3_cross(e, d);
    f32 l2 = v3_len_sq(c);
    // A face too small to normalise gets a fixed normal instead of a division by almost zero.
    f[i] = l2 < 1e-16f ? v3{0, 1, 0} : v3_scale(c, 1.0f / sqrtf(l2));
  }
  pg_reserve_vertices(m, m->positions.count + 4 * n);
  for (u32 i = 0; i < n; ++i) {
    u32 j = (i + n - 1) % n;
    v3 a = {A.pts[i].x, A.pts[i].y, A.z};
    v3 b = {B.pts[i].x, B.pts[i].y, B.z};
    PgV2 ua = {arc[i], A.v}, ub = {arc[i], B.v};
    // Smooth when the angle between the faces is below the limit. At 40 degrees cos_limit is about
    // 0.766, so a square corner, with a dot product of 0, gets separate normals.
    if (v3_dot(f[j], f[i]) > cos_limit) {
      v3 s = v3_add(f[j], f[i]);
      f32 l2 = v3_len_sq(s);
      v3 nn = l2 < 1e-12f ? f[i] : v3_scale(s, 1.0f / sqrtf(l2));
      u32 v = pg_mesh_add_vertex(m, a, nn, ua);
      pg_mesh_add_vertex(m, b, nn, ub);
      // The corner ends face j and begins face i. Only the index on ring A is stored, so the ring
      // B vertex must always be added directly after it for s + 1 and e + 1 to be right.
      ends[j] = v;
      starts[i] = v;
    } else {
      ends[j] = pg_mesh_add_vertex(m, a, f[j], ua);
      pg_mesh_add_vertex(m, b, f[j], ub);
      starts[i] = pg_mesh_add_vertex(m, a, f[i], ua);
      pg_mesh_add_vertex(m, b, f[i], ub);
    }
  }
  pg_reserve_indices(m, m->indices.count + 6 * n);
  for (u32 i = 0; i < n; ++i) {
    u32 s = starts[i], e = ends[i];
    pg_mesh_add_triangle(m, s, e, s + 1);
    pg_mesh_add_triangle(m, s + 1, e, e + 1);
  }
  pg_mesh_end_part(m, first);
  temp_scope_end(&scope);
}

void pg_extrude(PgMesh* m, const PgExtrudeDesc* desc) {
  if (desc->outline.count < 3 || !desc->outline.points) {
    LOG_ERROR("procgen", "pg_extrude: outline needs 3+ points (it has %); refused", desc->outline.count);
    return;
  }
  u32 contours = 1 + desc->holes_count;
  Arena* scratch = pg_scratch_arena(m->arena);
  TempScope scope;
  temp_scope_begin(&scope, scratch);
  u32 total = 0;
  for (u32 k = 0; k < contours; ++k) total += k == 0 ? desc->outline.count : desc->holes[k - 1].count;
  PgV2* oriented = (PgV2*)arena_alloc(scratch, sizeof(PgV2) * (total + 1), 8, 0);
  PgV2* clean = (PgV2*)arena_alloc(scratch, sizeof(PgV2) * (total + 1), 8, 0);
  PgV2* cap = (PgV2*)arena_alloc(scratch, sizeof(PgV2) * (total + 1), 8, 0);
  PgRange* ranges = (PgRange*)arena_alloc(scratch, sizeof(PgRange) * contours, 8, 0);
  i32* valid = (i32*)arena_alloc(scratch, sizeof(i32) * contours, 4, 0);
  u32 n = 0;
  for (u32 k = 0; k < contours; ++k) {
    PgContour c = k == 0 ? desc->outline : desc->holes[k - 1];
    u32 cn = c.points ? c.count : 0;
    // Brings the outline to negative signed area and holes to the opposite sense. The wall normals
    // come from the edge direction, so both depend on this order.
    bool keep = (pg_signed_area(c.points, cn) < 0) == (k == 0);
    for (u32 i = 0; i < cn; ++i) oriented[i] = keep ? c.points[i] : c.points[cn - 1 - i];
    u32 got = pg_contour_clean(clean + n, oriented, cn);
    ranges[k] = PgRange{n, got};
    valid[k] = got > 0;
    n += got;
  }
  if (ranges[0].count < 3) {
    LOG_ERROR("procgen", "pg_extrude: the outline cleans to % points, fewer than 3; refused", ranges[0].count);
    temp_scope_end(&scope);
    return;
  }
  // Cap outlines: the chamfer's width along the left normal of the averaged edge direction.
  f32 o = desc->bevel > 0 ? desc->bevel : 0;
  for (u32 k = 0; k < contours; ++k) {
    PgRange r = ranges[k];
    for (u32 i = 0; i < r.count; ++i) {
      PgV2 p = clean[r.start + i];
      // Without a bevel the cap points equal the cleaned ones, and the walls need a single band.
      if (o <= 0) {
        cap[r.start + i] = p;
        continue;
      }
      PgV2 a = clean[r.start + (i + r.count - 1) % r.count], b = clean[r.start + (i + 1) % r.count];
      PgV2 t1 = pg_v2_sub(p, a), t2 = pg_v2_sub(b, p);
      f32 l1 = pg_v2_len(t1), l2 = pg_v2_len(t2);
      t1 = l1 > 0 ? PgV2{t1.x / l1, t1.y / l1} : PgV2{0, 0};
      t2 = l2 > 0 ? PgV2{t2.x / l2, t2.y / l2} : PgV2{0, 0};
      PgV2 s = {t1.x + t2.x, t1.y + t2.y};
      f32 sl = pg_v2_len(s);
      if (sl >= 1e-6f) {
        f32 dot = (t2.x * s.x + t2.y * s.y) / sl;
        // Lengthens the offset at corners so that each edge moves by o. At a square corner dot is
        // 0.707 and the scale 1.414 * o; the floor of 0.2 limits a sharp corner to 5 * o.
        f32 scale = o / fmaxf(dot, 0.2f);
        cap[r.start + i] = PgV2{p.x - s.y / sl * scale, p.y + s.x / sl * scale};
      } else {
        // The two directions cancel where the contour doubles back, so there is no average and the
        // outgoing edge's normal is used alone.
        cap[r.start + i] = PgV2{p.x - t2.y * o, p.y + t2.x * o};
      }
    }
  }
  for (u32 k = 0; k < contours; ++k) {
    if (!valid[k] || !pg_contour_self_intersects(clean + ranges[k].start, ranges[k].count)) continue;
    LOG_WARN("procgen", "pg_extrude: contour % self-intersects; it has no valid triangulation and is dropped", k);
    valid[k] = 0;
    if (k == 0) {
      LOG_ERROR("procgen",
                "pg_extrude: the OUTLINE self-intersects, so this shape is skipped entirely -- whatever named it will "
                "be missing this piece of geometry");
      temp_scope_end(&scope);
      return;
    }
  }
  // Caps: 3(n + 2h) indices hold every triangle however many holes there are.
  u32 h = desc->holes_count;
  PgEarcutPool pool = {};
  // Has to cover n ring nodes, two more for each bridged hole and two for each split, because
  // running out is an assertion.
  pool.capacity = 6 * n + 12 * h + 44;
  pool.nodes = (PgEarcutNode*)arena_alloc(scratch, sizeof(PgEarcutNode) * pool.capacity, 8, 0);
  PgEarcutOutput out = {};
  out.capacity = 3 * (n + 2 * h);
  out.indices = (u32*)arena_alloc(scratch, sizeof(u32) * out.capacity, 4, 0);
  if (h) {
    i32* hole_valid = valid + 1;
    i32* before = (i32*)arena_alloc(scratch, sizeof(i32) * h, 4, 0);
    // Keeps the flags from before triangulation, so the warning below is limited to holes that
    // failed to bridge and does not repeat for those already dropped.
    memcpy(before, hole_valid, sizeof(i32) * h);
    pg_triangulate(&pool, cap, ranges[0], ranges + 1, h, hole_valid, &out);
    for (u32 k = 0; k < h; ++k)
      if (before[k] && !hole_valid[k])
        LOG_WARN("procgen",
                 "pg_extrude: hole could not be bridged - it is not cleanly inside the outline, so it is dropped "
                 "from the cap AND its wall");
  } else {
    pg_triangulate(&pool, cap, ranges[0], nullptr, 0, nullptr, &out);
  }
  // Sums twice the signed area of the cap triangles; only its sign matters, as it tells which way
  // they turn.
  f32 S = 0;
  for (u32 t = 0; t + 2 < out.count; t += 3) {
    PgV2 a = cap[out.indices[t]], b = cap[out.indices[t + 1]], c = cap[out.indices[t + 2]];
    S += (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  }
  f32 depth = desc->depth;
  for (u32 side = 0; side < 2; ++side) {
    u32 base = m->positions.count;
    pg_reserve_vertices(m, base + n);
    // All n points are written, including those of dropped holes, so that the triangulator's
    // indices stay valid by adding base alone.
    for (u32 i = 0; i < n; ++i) {
      PgV2 p = cap[i];
      if (side == 0)
        pg_mesh_add_vertex(m, v3{p.x, p.y, depth}, v3{0, 0, 1}, PgV2{p.x, p.y});
      else
        pg_mesh_add_vertex(m, v3{p.x, p.y, 0}, v3{0, 0, -1}, PgV2{-p.x, p.y});
    }
    pg_reserve_indices(m, m->indices.count + out.count);
    // The top must turn counter-clockwise seen from +z and the bottom the other way. With S above
    // 0, side 0 keeps the order and side 1 swaps two corners.
    bool forward = (S > 0) == (side == 0);
    for (u32 t = 0; t + 2 < out.count; t += 3) {
      u32 a = base + out.indices[t], b = base + out.indices[t + 1], c = base + out.indices[t + 2];
      if (forward)
        pg_mesh_add_triangle(m, a, b, c);
      else
        pg_mesh_add_triangle(m, a, c, b);
    }
    pg_mesh_end_part(m, base);
  }
  // Walls.
  f32 angle = desc->smooth_angle > 0 ? desc->smooth_angle : 40.0f;
  f32 cos_limit = cosf(angle * PG_PI / 180.0f);
  // Length of the bevel's slope, used as its texture height. With depth 10 and o 1, w is 8, the
  // rings lie at z 10, 9, 1 and 0, and v runs 0, 1.414, 9.414, 10.828.
  f32 s = sqrtf(2 * o * o);
  f32 w = fmaxf(depth - 2 * o, 0.001f);
  f32* arc = (f32*)arena_alloc(scratch, sizeof(f32) * (n + 1), 4, 0);
  for (u32 k = 0; k < contours; ++k) {
    // Read after triangulation, so it also skips the holes that pg_triangulate has just cleared.
    if (!valid[k]) continue;
    PgRange r = ranges[k];
    const PgV2* cl = clean + r.start;
    const PgV2* cp = cap + r.start;
    arc[0] = 0;
    // Measured along the cleaned contour and used for all three bands, so the texture lines up
    // where they meet.
    for (u32 i = 1; i < r.count; ++i) arc[i] = arc[i - 1] + pg_v2_len(pg_v2_sub(cl[i], cl[i - 1]));
    if (o > 0) {
      pg_extrude_wall(m, PgRing{cp, depth, 0}, PgRing{cl, w + o, s}, r.count, arc, cos_limit);
      pg_extrude_wall(m, PgRing{cl, w + o, s}, PgRing{cl, o, s + w}, r.count, arc, cos_limit);
      pg_extrude_wall(m, PgRing{cl, o, s + w}, PgRing{cp, 0, 2 * s + w}, r.count, arc, cos_limit);
    } else {
      f32 top = fmaxf(depth, 0.001f);
      pg_extrude_wall(m, PgRing{cl, top, 0}, PgRing{cl, 0, top}, r.count, arc, cos_limit);
    }
  }
  temp_scope_end(&scope);
}
