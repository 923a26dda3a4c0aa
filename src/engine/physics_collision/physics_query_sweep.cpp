// Closed-form sweeps (sphere against box, sphere against triangle, segment against cylinder side)
// and overlap tests (oriented boxes, segment distance, box against four triangles).
#include "engine/physics_collision/physics_query.h"

#include <float.h>
#include <math.h>

// The sweeps reduce a moving sphere to a moving point against a shape grown by the radius: a flat
// face first, then rounded edges and corners where the point passes beside the face. They borrow
// the capsule and quadratic solvers of the ray tests, and FLT_MAX again marks a feature that is
// not reached, so the earliest feature is found with a plain minimum. The overlap tests look for a
// separating axis or clamp closest points, and treat mere touching as overlap. Each function works
// in a local frame that the caller must set up, such as the sphere's centre or the box's centre
// and axes.
QX_PHYS_NS_BEGIN

static f32 phys_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

static v3 phys_clamp_box(v3 p, v3 h) {
  return v3{phys_clampf(p.x, -h.x, h.x), phys_clampf(p.y, -h.y, h.y), phys_clampf(p.z, -h.z, h.z)};
}

static v3 phys_axis_vector(u32 axis, f32 value) {
  v3 r = {0, 0, 0};
  if (axis == 0) r.x = value;
  if (axis == 1) r.y = value;
  if (axis == 2) r.z = value;
  return r;
}

// First parameter at which the ray p + t v comes within the radius of the point c (0 inside).
static f32 phys_ray_point_fraction(v3 p, v3 v, v3 c, f32 radius) {
  v3 m = v3_sub(p, c);
  f32 cc = v3_len_sq(m) - radius * radius;
  if (cc <= 0.0f) return 0.0f;
  f32 r0, r1;
  if (phys_solve_quadratic(v3_len_sq(v), 2.0f * v3_dot(m, v), cc, &r0, &r1) == 0) return FLT_MAX;
  f32 lo = r0 < r1 ? r0 : r1;
  return lo >= 0.0f ? lo : FLT_MAX;
}

// The box is axis-aligned here, so all vectors must already be in its frame. The centre is cast
// against the box grown by radius; near edges and corners that shape is too large, and the edges
// are then tested as capsules.
i32 phys_sphere_cast_box(v3 box_center, v3 h, v3 sphere_center, f32 radius, v3 v, f32 max_fraction,
                         PhysicsShapeHit* hit) {
  v3 p = v3_sub(sphere_center, box_center);
  v3 k = phys_clamp_box(p, h);
  v3 e = v3_sub(p, k);
  if (v3_len_sq(e) <= radius * radius) {
    // A sphere that already touches but moves away is no hit, so it can leave the box.
    if (v3_dot(e, v) > 0.0f) return 0;
    hit->fraction = 0.0f;
    hit->normal = v3{0, 0, 0};
    hit->point = v3_add(k, box_center);
    hit->triangle_index = -1;
    return 1;
  }
  f32 tmin = -FLT_MAX, tmax = FLT_MAX;
  for (u32 i = 0; i < 3; ++i) {
    f32 pi = v3_get(p, i), vi = v3_get(v, i), gi = v3_get(h, i) + radius;
    if (fabsf(vi) > 1e-20f) {
      f32 t1 = (-gi - pi) / vi, t2 = (gi - pi) / vi;
      if (t1 > t2) {
        f32 tmp = t1;
        t1 = t2;
        t2 = tmp;
      }
      tmin = t1 > tmin ? t1 : tmin;
      tmax = t2 < tmax ? t2 : tmax;
    } else if (pi < -gi || pi > gi) {
      return 0;
    }
  }
  // The negated form also rejects NaN.
  if (!(tmin <= tmax && tmax >= 0.0f && tmin <= max_fraction)) return 0;
  f32 t = tmin;
  v3 c = v3_add(p, v3_scale(v, tmin));
  bool flagged[3];
  u32 flags = 0;
  for (u32 i = 0; i < 3; ++i) {
    // Counts the axes on which the centre lies past the original box at entry. Two flagged axes
    // mean an edge region, three a corner region.
    flagged[i] = fabsf(v3_get(c, i)) > v3_get(h, i);
    flags += flagged[i] ? 1u : 0u;
  }
  if (flags >= 2) {
    v3 corner = {c.x > 0.0f ? h.x : -h.x, c.y > 0.0f ? h.y : -h.y, c.z > 0.0f ? h.z : -h.z};
    f32 best = FLT_MAX;
    for (u32 along = 0; along < 3; ++along) {
      u32 i = (along + 1) % 3, j = (along + 2) % 3;
      // An edge along one axis matters only if the centre is past the box on both other axes: two
      // flags select one edge, three select the three edges that meet at the corner.
      if (!flagged[i] || !flagged[j]) continue;
      f32 half = v3_get(h, along);
      f32 te;
      if (half > 0.0f) {
        // The segment runs from the chosen corner to the opposite end of the edge. A half size of
        // 1 with the corner at +1 gives a step of -2 and a squared length of 4.
        v3 dseg = phys_axis_vector(along, -2.0f * v3_get(corner, along));
        te = phys_ray_capsule_fraction(p, v, corner, dseg, 4.0f * half * half, radius * radius);
      } else {
        // A flat box: the edge is the corner itself.
        te = phys_ray_point_fraction(p, v, corner, radius);
      }
      best = te < best ? te : best;
    }
    // The sphere may cross the grown box's square corner and still pass the rounded edge; best is
    // then FLT_MAX.
    if (best > max_fraction) return 0;
    t = best;
  }
  c = v3_add(p, v3_scale(v, t));
  k = phys_clamp_box(c, h);
  v3 n = v3_sub(c, k);
  // At contact the centre is one radius away from the box, so dividing by radius normalises
  // without a square root. A zero radius has to measure the length instead.
  f32 nl = radius > 0.0f ? radius : sqrtf(v3_len_sq(n));
  hit->fraction = t;
  hit->normal = nl > 0.0f ? v3_scale(n, 1.0f / nl) : v3{0, 0, 0};
  hit->point = v3_add(k, box_center);
  hit->triangle_index = -1;
  return 1;
}

// The moving point starts at the origin and travels d; p and q are the ends of the cylinder's
// axis. Only entry through the side within t 0 to 1 counts. Starts inside and hits past the ends
// give FLT_MAX, and phys_sphere_cast_triangle covers the ends with its vertex tests.
f32 phys_segment_cylinder(v3 d, v3 p, v3 q, f32 radius) {
  v3 m = v3_neg(p);
  v3 dc = v3_sub(q, p);
  f32 md = v3_dot(m, dc), nd = v3_dot(d, dc), dd = v3_len_sq(dc);
  // Both ends of the path lie beyond the same end of the cylinder, so the side cannot be crossed.
  if (md < 0.0f && md + nd < 0.0f) return FLT_MAX;
  if (md > dd && md + nd > dd) return FLT_MAX;
  f32 a = v3_len_sq(d) * dd - nd * nd;
  if (fabsf(a) < 1e-6f) return FLT_MAX;
  f32 b = v3_dot(m, d) * dd - nd * md;
  f32 c = (v3_len_sq(m) - radius * radius) * dd - md * md;
  f32 disc = b * b - a * c;
  if (disc < 0.0f) return FLT_MAX;
  // With d = (4,0,0), p = (3,-1,0), q = (3,1,0) and radius 1: a = 64, b = -48, c = 32, disc = 256,
  // so t = (48 - 16) / 64 = 0.5, where x = 2 is one radius short of the axis.
  f32 t = -(b + sqrtf(disc)) / a;
  if (t >= 0.0f && t <= 1.0f && md + t * nd >= 0.0f && md + t * nd <= dd) return t;
  return FLT_MAX;
}

// Contact of a sphere at the origin with a triangle it already reaches: normal from the triangle
// towards the centre (n when the centre lies on the triangle).
static void phys_triangle_contact_normal(v3 q, v3 n, v3* out) {
  f32 l = sqrtf(v3_len_sq(q));
  *out = l > 0.0f ? v3_scale(q, -1.0f / l) : n;
}

// The sphere's centre is the origin, so the vertices must be given relative to it. Motion along
// the normal and triangles without area are rejected. The order is an initial touch, then the
// face, then the earliest of three edges and three vertices.
i32 phys_sphere_cast_triangle(v3 p0, v3 p1, v3 p2, v3 v, f32 radius, f32 max_fraction, f32* out_fraction,
                              v3* out_point, v3* out_normal) {
  v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
  f32 nl = sqrtf(v3_len_sq(n));
  if (nl == 0.0f) return 0;
  n = v3_scale(n, 1.0f / nl);
  f32 nv = v3_dot(n, v);
  if (nv > 0.0f) return 0;
  f32 np = v3_dot(n, p0);
  u32 mask;
  // The plane is already within reach, so the face cannot be entered later: either the sphere
  // touches now or an edge or vertex is met first.
  if (radius >= fabsf(np)) {
    v3 q = phys_closest_point_triangle(p0, p1, p2, &mask);
    if (v3_len_sq(q) <= radius * radius) {
      *out_fraction = 0.0f;
      *out_point = q;
      phys_triangle_contact_normal(q, n, out_normal);
      return 1;
    }
  } else if (-nv > 1e-6f) {
    // np is negative when the centre is in front. np = -5, radius 1 and nv = -8 give t = -4 / -8 =
    // 0.5.
    f32 t = (np + radius) / nv;
    // The first condition reduces to np > 0, a centre behind the plane. The second can stop early
    // because no edge or vertex is reached before the plane is.
    if (-nv * t < -radius || t >= max_fraction) return 0;
    if (t >= 0.0f) {
      v3 c = v3_sub(v3_scale(v, t), v3_scale(n, radius));
      bool inside = v3_dot(n, v3_cross(v3_sub(p1, p0), v3_sub(c, p0))) >= 0.0f &&
                    v3_dot(n, v3_cross(v3_sub(p2, p1), v3_sub(c, p1))) >= 0.0f &&
                    v3_dot(n, v3_cross(v3_sub(p0, p2), v3_sub(c, p2))) >= 0.0f;
      if (inside) {
        *out_fraction = t;
        *out_point = c;
        *out_normal = n;
        return 1;
      }
    }
  }
  f32 t = phys_segment_cylinder(v, p0, p1, radius);
  f32 te = phys_segment_cylinder(v, p1, p2, radius);
  t = te < t ? te : t;
  te = phys_segment_cylinder(v, p2, p0, radius);
  t = te < t ? te : t;
  const v3 origin = {0, 0, 0};
  v3 verts[3] = {p0, p1, p2};
  for (u32 i = 0; i < 3; ++i) {
    te = phys_ray_point_fraction(origin, v, verts[i], radius);
    t = te < t ? te : t;
  }
  // This also catches FLT_MAX, when no feature was reached.
  if (t >= max_fraction) return 0;
  v3 shift = v3_scale(v, t);
  // The triangle is moved back by the travelled distance so that the centre is again the origin;
  // adding shift returns the contact point to the starting frame.
  v3 q = phys_closest_point_triangle(v3_sub(p0, shift), v3_sub(p1, shift), v3_sub(p2, shift), &mask);
  *out_fraction = t;
  *out_point = v3_add(q, shift);
  phys_triangle_contact_normal(q, n, out_normal);
  return 1;
}

// Separating-axis test in the frame of box a: three axes of a, three of b and the nine cross
// products. b_axes must hold unit vectors expressed in a's frame.
bool phys_obb_overlap(v3 a_center, v3 a_half, v3 b_center, const v3 b_axes[3], v3 b_half) {
  f32 R[3][3], AR[3][3];
  for (u32 i = 0; i < 3; ++i)
    for (u32 j = 0; j < 3; ++j) {
      R[i][j] = v3_get(b_axes[j], i);
      // For nearly parallel edges the cross product is close to zero and rounding could fake a
      // separation; the small margin prevents that.
      AR[i][j] = fabsf(R[i][j]) + 1e-6f;
    }
  v3 tv = v3_sub(b_center, a_center);
  f32 t[3] = {tv.x, tv.y, tv.z};
  f32 a[3] = {a_half.x, a_half.y, a_half.z};
  f32 b[3] = {b_half.x, b_half.y, b_half.z};
  for (u32 i = 0; i < 3; ++i) {
    f32 ra = a[i], rb = b[0] * AR[i][0] + b[1] * AR[i][1] + b[2] * AR[i][2];
    if (fabsf(t[i]) > ra + rb) return false;
  }
  for (u32 j = 0; j < 3; ++j) {
    f32 ra = a[0] * AR[0][j] + a[1] * AR[1][j] + a[2] * AR[2][j], rb = b[j];
    if (fabsf(t[0] * R[0][j] + t[1] * R[1][j] + t[2] * R[2][j]) > ra + rb) return false;
  }
  for (u32 i = 0; i < 3; ++i) {
    u32 i1 = (i + 1) % 3, i2 = (i + 2) % 3;
    for (u32 j = 0; j < 3; ++j) {
      u32 j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      f32 ra = a[i1] * AR[i2][j] + a[i2] * AR[i1][j];
      f32 rb = b[j1] * AR[i][j2] + b[j2] * AR[i][j1];
      if (fabsf(t[i2] * R[i1][j] - t[i1] * R[i2][j]) > ra + rb) return false;
    }
  }
  return true;
}

// Squared distance between the segments p1-q1 and p2-q2. s is solved for the infinite lines and
// clamped, t follows from it, and whenever t has to be clamped s is computed again for that end
// point.
f32 phys_segment_segment_dist2(v3 p1, v3 q1, v3 p2, v3 q2) {
  v3 d1 = v3_sub(q1, p1), d2 = v3_sub(q2, p2), w = v3_sub(p1, p2);
  f32 a = v3_len_sq(d1), e = v3_len_sq(d2), f = v3_dot(d2, w);
  f32 s, t;
  if (a <= FLT_EPSILON && e <= FLT_EPSILON) return v3_len_sq(w);
  if (a <= FLT_EPSILON) {
    s = 0.0f;
    t = phys_clampf(f / e, 0.0f, 1.0f);
  } else {
    f32 c = v3_dot(d1, w);
    if (e <= FLT_EPSILON) {
      t = 0.0f;
      s = phys_clampf(-c / a, 0.0f, 1.0f);
    } else {
      f32 b = v3_dot(d1, d2);
      f32 den = a * e - b * b;
      // For parallel segments any s will do, so 0 is taken and t adapts.
      s = den != 0.0f ? phys_clampf((b * f - c * e) / den, 0.0f, 1.0f) : 0.0f;
      t = (b * s + f) / e;
      if (t < 0.0f) {
        // Example: (0,0,0)-(4,0,0) and (1,1,0)-(1,3,0) give s = 0.25 and t = -0.5; t becomes 0, s
        // = 4 / 16 stays 0.25, and the squared distance is 1.
        t = 0.0f;
        s = phys_clampf(-c / a, 0.0f, 1.0f);
      } else if (t > 1.0f) {
        t = 1.0f;
        s = phys_clampf((b - c) / a, 0.0f, 1.0f);
      }
    }
  }
  return v3_len_sq(v3_sub(v3_add(p1, v3_scale(d1, s)), v3_add(p2, v3_scale(d2, t))));
}

// True when the three projections onto axis a all lie strictly beyond the box's projected radius.
static bool phys_axis_separates(v3 a, v3 p0, v3 p1, v3 p2, v3 h) {
  // A zero axis, as from an edge parallel to a box axis, gives r = lo = hi = 0 and so never
  // separates.
  f32 r = h.x * fabsf(a.x) + h.y * fabsf(a.y) + h.z * fabsf(a.z);
  f32 s0 = v3_dot(a, p0), s1 = v3_dot(a, p1), s2 = v3_dot(a, p2);
  f32 lo = s0 < s1 ? s0 : s1, hi = s0 > s1 ? s0 : s1;
  lo = s2 < lo ? s2 : lo;
  hi = s2 > hi ? s2 : hi;
  return (lo > r) | (hi < -r);
}

// The box is centred on the origin and axis-aligned, so the triangles must be given in its frame.
// A lane of out is all ones when some axis separates that triangle and 0 when it overlaps or
// touches.
void phys_box_triangles4_separated(const PhysV3x4* p0, const PhysV3x4* p1, const PhysV3x4* p2, v3 h, u32 out[4]) {
  static const v3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (u32 k = 0; k < 4; ++k) {
    v3 a = {p0->x[k], p0->y[k], p0->z[k]};
    v3 b = {p1->x[k], p1->y[k], p1->z[k]};
    v3 c = {p2->x[k], p2->y[k], p2->z[k]};
    bool sep = false;
    for (u32 i = 0; i < 3; ++i) sep |= phys_axis_separates(axes[i], a, b, c, h);
    v3 e[3] = {v3_sub(b, a), v3_sub(c, b), v3_sub(a, c)};
    v3 n = v3_cross(e[0], e[1]);
    // Plane test along the normal. All three vertices project to the same value, so one is enough.
    sep |= h.x * fabsf(n.x) + h.y * fabsf(n.y) + h.z * fabsf(n.z) < fabsf(v3_dot(n, a));
    for (u32 j = 0; j < 3; ++j)
      for (u32 i = 0; i < 3; ++i) sep |= phys_axis_separates(v3_cross(e[j], axes[i]), a, b, c, h);
    out[k] = sep ? 0xffffffffu : 0u;
  }
}

QX_PHYS_NS_END
