// Support-shape bounds, the simplex solver (nearest points of segments, triangles and tetrahedra
// to the origin) and the two GJK kernels of the queries: the overlap test and the convex cast.
#include "engine/physics_collision/physics_query.h"

#include <float.h>
#include <math.h>

// Reduces every pair question to one about the difference of the two shapes without their radii:
// they touch when that set comes within the radius sum of the origin. Both loops fetch a support
// point, add it to a simplex of at most four, solve for the point nearest the origin, keep only
// the entries in the returned mask and search again from there. Bit i of a mask stands for the
// i-th input point, and 15 means that the tetrahedron encloses the origin. The cast also moves the
// difference along the translation whenever a direction still separates the shapes. Nothing is
// kept between calls.
QX_PHYS_NS_BEGIN

// ---- support shapes --------------------------------------------------------------------------

void phys_support_bounds(const PhysSupportShape* s, v3* out_center, v3* out_half_extents) {
  // The radius stays out of lo and hi and is added once at the end. A segment from (0,0,0) to
  // (2,0,0) with radius 0.5 gives centre (1,0,0) and half extents (1.5,0.5,0.5).
  v3 lo, hi;
  switch (s->kind) {
    case PHYS_SUPPORT_SEGMENT:
      lo = v3_min(s->p0, s->p1);
      hi = v3_max(s->p0, s->p1);
      break;
    case PHYS_SUPPORT_BOX: {
      v3 e = {0, 0, 0};
      // Summing the absolute axes scaled by their half extents bounds the rotated box without
      // visiting its corners.
      for (u32 i = 0; i < 3; ++i) e = v3_add(e, v3_scale(v3_abs(s->axes[i]), v3_get(s->half_extents, i)));
      lo = v3_sub(s->p0, e);
      hi = v3_add(s->p0, e);
      break;
    }
    default: {
      hi = v3{phys_support(s, v3{1, 0, 0}).x, phys_support(s, v3{0, 1, 0}).y, phys_support(s, v3{0, 0, 1}).z};
      lo = v3{phys_support(s, v3{-1, 0, 0}).x, phys_support(s, v3{0, -1, 0}).y, phys_support(s, v3{0, 0, -1}).z};
      break;
    }
  }
  *out_center = v3_scale(v3_add(lo, hi), 0.5f);
  v3 h = v3_scale(v3_sub(hi, lo), 0.5f);
  *out_half_extents = v3{h.x + s->radius, h.y + s->radius, h.z + s->radius};
}

// ---- simplex solver --------------------------------------------------------------------------

v3 phys_closest_point_segment(v3 y0, v3 y1, u32* out_mask) {
  v3 e = v3_sub(y1, y0);
  f32 ee = v3_len_sq(e);
  if (ee >= PHYS_SIMPLEX_TINY) {
    // t is the origin's projection along the edge. For y0 = (-1,1,0) and y1 = (3,1,0), t = 4/16 =
    // 0.25, which gives (0,1,0) and mask 3.
    f32 t = -v3_dot(y0, e) / ee;
    if (t <= 0.0f) {
      *out_mask = 1;
      return y0;
    }
    if (1.0f - t <= 0.0f) {
      *out_mask = 2;
      return y1;
    }
    *out_mask = 3;
    return v3_add(y0, v3_scale(e, t));
  }
  // Too short to divide by ee, so the nearer end stands for the edge; a tie goes to y1.
  if (v3_len_sq(y1) <= v3_len_sq(y0)) {
    *out_mask = 2;
    return y1;
  }
  *out_mask = 1;
  return y0;
}

// Nearest point of the edge a-b (bits ba, bb) when strictly nearer than *best.
static void phys_degenerate_edge(v3 a, v3 b, u32 ba, u32 bb, v3* best, f32* best_d, u32* mask) {
  v3 e = v3_sub(b, a);
  f32 ee = v3_len_sq(e);
  // The negated test also turns away a NaN length.
  if (!(ee > PHYS_SIMPLEX_TINY)) return;
  f32 t = -v3_dot(a, e) / ee;
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  v3 p = v3_add(a, v3_scale(e, t));
  f32 d = v3_len_sq(p);
  if (d < *best_d) {
    *best = p;
    *best_d = d;
    *mask = t <= 0.0f ? ba : (t >= 1.0f ? bb : (ba | bb));
  }
}

// Classifies the origin by region: vertices and edges are ruled out in turn, and what remains is
// the face. f becomes the outer end of the shorter edge at p1, and bf, bm and bl carry the
// caller's bits through that swap.
v3 phys_closest_point_triangle(v3 p0, v3 p1, v3 p2, u32* out_mask) {
  v3 f, m, l;
  u32 bf, bm = 2, bl;
  if (v3_len_sq(v3_sub(p0, p1)) > v3_len_sq(v3_sub(p2, p1))) {
    f = p2, m = p1, l = p0, bf = 4, bl = 1;
  } else {
    f = p0, m = p1, l = p2, bf = 1, bl = 4;
  }
  v3 e1 = v3_sub(m, f), e2 = v3_sub(l, f);
  v3 n = v3_cross(e1, e2);
  f32 nn = v3_len_sq(n);
  // A sliver has no usable normal, so the nearest vertex is taken first and an edge replaces it
  // only when strictly nearer.
  if (nn < 1e-10f) {
    f32 d0 = v3_len_sq(p0), d1 = v3_len_sq(p1), d2 = v3_len_sq(p2);
    v3 best = d2 <= d0 ? p2 : p0;
    f32 best_d = d2 <= d0 ? d2 : d0;
    u32 mask = d2 <= d0 ? 4 : 1;
    if (d1 < best_d) best = p1, best_d = d1, mask = 2;
    phys_degenerate_edge(p0, p2, 1, 4, &best, &best_d, &mask);
    phys_degenerate_edge(p1, p2, 2, 4, &best, &best_d, &mask);
    phys_degenerate_edge(p0, p1, 1, 2, &best, &best_d, &mask);
    *out_mask = mask;
    return best;
  }
  // d1 to d6 are the origin's offsets from f, m and l projected on e1 and e2. Differences give
  // squared edge lengths, such as d1 - d3 = |e1|², so the edge cases below need no further dot
  // products.
  f32 d1 = -v3_dot(f, e1), d2 = -v3_dot(f, e2);
  if (d1 <= 0.0f && d2 <= 0.0f) {
    *out_mask = bf;
    return f;
  }
  f32 d3 = -v3_dot(m, e1), d4 = -v3_dot(m, e2);
  if (d3 >= 0.0f && d3 >= d4) {
    *out_mask = bm;
    return m;
  }
  if (d3 * d2 >= d4 * d1 && d1 >= 0.0f && d3 <= 0.0f) {
    *out_mask = bf | bm;
    return v3_add(f, v3_scale(e1, d1 / (d1 - d3)));
  }
  f32 d6 = -v3_dot(l, e2), d5 = -v3_dot(l, e1);
  if (d6 >= 0.0f && d6 >= d5) {
    *out_mask = bl;
    return l;
  }
  if (d6 * d1 >= d5 * d2 && d2 >= 0.0f && d6 <= 0.0f) {
    *out_mask = bf | bl;
    return v3_add(f, v3_scale(e2, d2 / (d2 - d6)));
  }
  if (d5 * d4 >= d6 * d3 && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
    *out_mask = bm | bl;
    return v3_add(m, v3_scale(v3_sub(l, m), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  }
  *out_mask = 7;
  // Projects the origin on the plane through the centroid: a triangle lying in z = 2 gives
  // (0,0,2).
  return v3_scale(n, v3_dot(n, v3_add(v3_add(f, m), l)) / (3.0f * nn));
}

// Face vertex orders, wound so that every face's plane puts its opposite vertex on one side.
static const u8 phys_tet_faces[4][4] = {{0, 1, 2, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {1, 3, 2, 0}};
// The same faces as the caller sees them (bit order of the masks).
static const u8 phys_tet_face_vertices[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 1, 3}, {1, 2, 3}};

// Returns a bit for each face that has the origin on its outer side or on its plane; 0 means
// strictly inside.
u32 phys_tetrahedron_outside_faces(v3 p0, v3 p1, v3 p2, v3 p3) {
  v3 p[4] = {p0, p1, p2, p3};
  f32 at_origin[4], at_opposite[4];
  for (u32 k = 0; k < 4; ++k) {
    v3 a = p[phys_tet_faces[k][0]], b = p[phys_tet_faces[k][1]], c = p[phys_tet_faces[k][2]];
    v3 n = v3_cross(v3_sub(b, a), v3_sub(c, a));
    at_origin[k] = -v3_dot(n, a);
    at_opposite[k] = v3_dot(n, v3_sub(p[phys_tet_faces[k][3]], a));
  }
  bool positive = at_opposite[0] > 0 && at_opposite[1] > 0 && at_opposite[2] > 0 && at_opposite[3] > 0;
  bool negative = at_opposite[0] < 0 && at_opposite[1] < 0 && at_opposite[2] < 0 && at_opposite[3] < 0;
  // Mixed or zero signs mean a flat tetrahedron without a reliable inside, so all four faces are
  // reported for testing.
  if (!positive && !negative) return 15;
  u32 mask = 0;
  for (u32 k = 0; k < 4; ++k) {
    f32 inward = positive ? at_origin[k] : -at_origin[k];
    if (inward <= FLT_EPSILON) mask |= 1u << k;
  }
  return mask;
}

// With no outside face the result is the origin itself with mask 15. Otherwise the nearest of the
// reported faces wins, and its mask has at most three bits.
v3* phys_tetrahedron_closest(v3* out, const v3 p[4], u32* out_mask) {
  u32 faces = phys_tetrahedron_outside_faces(p[0], p[1], p[2], p[3]);
  v3 best = {0, 0, 0};
  u32 best_mask = 15;
  f32 best_d = FLT_MAX;
  bool first = true;
  for (u32 k = 0; k < 4; ++k) {
    if (!(faces & (1u << k))) continue;
    const u8* fv = phys_tet_face_vertices[k];
    u32 m3 = 0;
    v3 q = phys_closest_point_triangle(p[fv[0]], p[fv[1]], p[fv[2]], &m3);
    f32 d = v3_len_sq(q);
    // The first face is taken whatever its distance, so a NaN or huge value cannot leave mask 15
    // standing.
    if (first || d < best_d) {
      first = false;
      best = q;
      best_d = d;
      best_mask = 0;
      // Maps face bits to tetrahedron bits: m3 = 5 on face {0,1,3} selects points 0 and 3, giving
      // mask 9.
      for (u32 j = 0; j < 3; ++j)
        if (m3 & (1u << j)) best_mask |= 1u << fv[j];
    }
  }
  *out = best;
  *out_mask = best_mask;
  return out;
}

// Weights of the origin's unclamped projection on the line a + t (b - a), or the nearer point when
// the edge is shorter than the simplex limit.
static void phys_edge_weights(v3 a, v3 b, f32* wa, f32* wb) {
  v3 e = v3_sub(b, a);
  f32 ee = v3_len_sq(e);
  if (ee < PHYS_SIMPLEX_TINY) {
    bool first = v3_len_sq(a) < v3_len_sq(b);
    *wa = first ? 1.0f : 0.0f;
    *wb = first ? 0.0f : 1.0f;
    return;
  }
  f32 t = -v3_dot(a, e) / ee;
  *wa = 1.0f - t;
  *wb = t;
}

// Weights of the origin's projection on the triangle's plane. They sum to 1 but are not clamped,
// so a projection outside the triangle gives negative ones.
void phys_triangle_barycentric(v3 p0, v3 p1, v3 p2, f32* wa, f32* wb, f32* wc) {
  f32 d12 = v3_len_sq(v3_sub(p2, p1)), d01 = v3_len_sq(v3_sub(p1, p0)), d02 = v3_len_sq(v3_sub(p2, p0));
  bool base0 = d12 >= d01;
  v3 base = base0 ? p0 : p2;
  v3 u = v3_sub(p1, base);
  v3 v = base0 ? v3_sub(p2, p0) : v3_sub(p0, p2);
  f32 uu = v3_len_sq(u), vv = v3_len_sq(v), uv = v3_dot(u, v);
  f32 det = uu * vv - uv * uv;
  // The limit is relative, so it measures the angle at the base and not the triangle's size.
  if (det > 1e-6f * uu * vv) {
    f32 bu = -v3_dot(base, u), bv = -v3_dot(base, v);
    f32 s = (vv * bu - uv * bv) / det;
    f32 t = (uu * bv - uv * bu) / det;
    if (base0) {
      *wa = 1.0f - s - t, *wb = s, *wc = t;
    } else {
      *wc = 1.0f - s - t, *wb = s, *wa = t;
    }
    return;
  }
  *wa = *wb = *wc = 0.0f;
  // Nearly collinear points: the longer edge at the base takes the weights and the third stays
  // zero.
  if (base0) {
    if (d01 > d02) {
      phys_edge_weights(p0, p1, wa, wb);
    } else {
      phys_edge_weights(p0, p2, wa, wc);
    }
  } else {
    if (d12 >= d02) {
      phys_edge_weights(p1, p2, wb, wc);
    } else {
      phys_edge_weights(p0, p2, wa, wc);
    }
  }
}

// ---- the simplex of the kernels --------------------------------------------------------------

struct PhysQuerySimplex {
  v3 y[4];        // points of the difference
  v3 moving[4];   // cast: support points of the moving shape
  v3 fixed[4];    // cast: support points of the fixed shape
  u32 count;
};

// The simplex point nearest the origin and the mask of the entries supporting it.
static v3 phys_simplex_solve(const PhysQuerySimplex* s, u32* mask) {
  // Callers add a point before solving, since a count of 0 would fall into the tetrahedron case.
  switch (s->count) {
    case 1:
      *mask = 1;
      return s->y[0];
    case 2:
      return phys_closest_point_segment(s->y[0], s->y[1], mask);
    case 3:
      return phys_closest_point_triangle(s->y[0], s->y[1], s->y[2], mask);
    default: {
      v3 p;
      phys_tetrahedron_closest(&p, s->y, mask);
      return p;
    }
  }
}

// Packs the kept entries in place and in order; n never passes i, so no unread entry is
// overwritten.
static void phys_simplex_compact(PhysQuerySimplex* s, u32 mask) {
  u32 n = 0;
  for (u32 i = 0; i < s->count; ++i) {
    if (!(mask & (1u << i))) continue;
    s->y[n] = s->y[i];
    s->moving[n] = s->moving[i];
    s->fixed[n] = s->fixed[i];
    ++n;
  }
  s->count = n;
}

// ---- GJK overlap -----------------------------------------------------------------------------

bool phys_convex_overlap(const PhysSupportShape* a, const PhysSupportShape* b, v3* direction) {
  // direction is read as the first search direction and, on return, holds the last one used.
  f32 r = a->radius + b->radius;
  f32 r2 = r * r;
  f32 best = FLT_MAX;
  PhysQuerySimplex s;
  s.count = 0;
  v3 d = *direction;
  if (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f) d = v3{1, 0, 0};
  f32 dist = FLT_MAX;
  for (u32 iter = 0; iter < 64; ++iter) {
    v3 w = v3_sub(phys_support(a, d), phys_support(b, v3_neg(d)));
    f32 dw = v3_dot(d, w);
    // Compares squares to avoid a root. With d = (2,0,0), w.x = -3 and r = 1, dw = -6 and 36 > 4,
    // so the shapes are apart.
    if (dw < 0.0f && dw * dw > v3_len_sq(d) * r2) {
      *direction = d;
      return false;
    }
    s.y[s.count++] = w;
    u32 mask = 0;
    v3 v = phys_simplex_solve(&s, &mask);
    dist = v3_len_sq(v);
    // No progress: the previous distance was the minimum and decides.
    if (dist >= best) {
      *direction = d;
      return best <= r2;
    }
    if (mask == 15 || dist <= r2) {
      *direction = d;
      return true;
    }
    f32 longest = 0.0f;
    for (u32 i = 0; i < s.count; ++i) {
      f32 l = v3_len_sq(s.y[i]);
      longest = l > longest ? l : longest;
    }
    // Without radii r2 is zero, so a distance within rounding of the simplex's own size counts as
    // contact.
    if (dist <= FLT_EPSILON * longest) {
      *direction = d;
      return true;
    }
    d = v3_neg(v);
    *direction = d;
    // The touch tests above have already failed, so stalled progress here means separation.
    if (best * FLT_EPSILON >= best - dist) return false;
    phys_simplex_compact(&s, mask);
    best = dist;
  }
  return dist <= r2;
}

// ---- convex cast -----------------------------------------------------------------------------

i32 phys_convex_cast(const PhysSupportShape* moving, const PhysSupportShape* fixed, v3 translation, f32* fraction,
                     v3* out_point, v3* out_direction) {
  // The outputs are written only on a hit. Shapes that no direction separates at the start return
  // 1 with fraction 0.
  const f32 r = moving->radius + fixed->radius;
  const f32 max_fraction = *fraction;
  f32 lambda = 0.0f;
  v3 x = {0, 0, 0};
  PhysQuerySimplex s;
  s.count = 0;
  f32 best = FLT_MAX;
  f32 tolerance = 9.999999e-09f;
  bool advanced = false;
  v3 saved = {0, 0, 0};
  const v3 zero = {0, 0, 0};
  v3 v = v3_sub(phys_support(moving, zero), phys_support(fixed, zero));
  for (u32 iter = 0; iter < 64; ++iter) {
    v3 sm = phys_support(moving, v3_neg(v));
    v3 sf = phys_support(fixed, v);
    v3 y = v3_add(x, v3_sub(sm, sf));
    f32 vy = v3_dot(v, y);
    // A positive gap is the distance still free along v, scaled by |v|.
    f32 gap = vy - sqrtf(v3_len_sq(v)) * r;
    bool moved = false;
    if (gap > 0.0f) {
      f32 vr = v3_dot(v, translation);
      if (vr >= -1e-18f) return 0;
      // v separates the shapes at the old x: the direction a touching pair without radii reports
      // when the loop ends before a later one is saved.
      saved = v;
      // vr is negative, so lambda grows. With v = (-5,0,0), r = 1 and translation (10,0,0), gap =
      // 20, vr = -50 and lambda becomes 0.4, leaving the shapes 1 apart.
      f32 next = lambda - gap / vr;
      if (next == lambda) break;
      lambda = next;
      // Reaching the limit exactly is a miss.
      if (lambda >= max_fraction) return 0;
      x = v3_scale(translation, lambda);
      // Distances measured at the old x no longer compare with new ones.
      best = FLT_MAX;
      tolerance = (r + 1e-4f) * (r + 1e-4f);
      advanced = true;
      moved = true;
      y = v3_add(x, v3_sub(sm, sf));
    }
    s.y[s.count] = y;
    s.moving[s.count] = sm;
    s.fixed[s.count] = sf;
    ++s.count;
    // Older entries were formed at the previous x, which is why both support points are stored.
    if (moved)
      for (u32 i = 0; i < s.count; ++i) s.y[i] = v3_add(x, v3_sub(s.moving[i], s.fixed[i]));
    u32 mask = 0;
    v3 next_v = phys_simplex_solve(&s, &mask);
    f32 dist = v3_len_sq(next_v);
    if (dist >= best) {
      if (!advanced) {
        // v still belongs to the entries kept before this one, so the new point is dropped.
        --s.count;
        break;
      }
      // After an advance the stall may come from stale entries, so the search restarts from the
      // newest one. Clearing advanced lets a second stall end the loop.
      s.y[0] = s.y[s.count - 1];
      s.moving[0] = s.moving[s.count - 1];
      s.fixed[0] = s.fixed[s.count - 1];
      s.count = 1;
      v = v3_sub(x, s.fixed[0]);
      best = FLT_MAX;
      advanced = false;
      continue;
    }
    v = next_v;
    if (mask == 15) break;
    phys_simplex_compact(&s, mask);
    if (dist <= tolerance) break;
    best = dist;
    // Once the cast has advanced, a v that turns against the approach (the nearest point of a
    // float simplex close to contact) is no separating direction and is not kept.
    if (lambda == 0.0f || v3_dot(v, translation) < 0.0f) saved = v;
  }
  for (u32 i = 0; i < s.count; ++i) s.y[i] = v3_add(x, v3_sub(s.moving[i], s.fixed[i]));
  v3 contact;
  // Happens when the loop ends before an entry is kept.
  if (s.count == 0) {
    contact = phys_support(fixed, v);
  } else if (s.count == 1) {
    contact = s.fixed[0];
  } else if (s.count == 2) {
    f32 w0, w1;
    phys_edge_weights(s.y[0], s.y[1], &w0, &w1);
    contact = v3_add(v3_scale(s.fixed[0], w0), v3_scale(s.fixed[1], w1));
  } else {
    f32 w0, w1, w2;
    phys_triangle_barycentric(s.y[0], s.y[1], s.y[2], &w0, &w1, &w2);
    contact = v3_add(v3_add(v3_scale(s.fixed[0], w0), v3_scale(s.fixed[1], w1)), v3_scale(s.fixed[2], w2));
  }
  // v is zero when the origin was enclosed, hence the guard. Without radii v shrinks towards zero
  // at contact, so the last separating direction is reported instead.
  f32 vl = sqrtf(v3_len_sq(v));
  *out_point = vl > 0.0f ? v3_add(contact, v3_scale(v, fixed->radius / vl)) : contact;
  *out_direction = r > 0.0f ? v3_neg(v) : v3_neg(saved);
  *fraction = lambda;
  return 1;
}

QX_PHYS_NS_END
