// Closed-form ray tests against spheres, capsules, boxes and cooked hulls, and the four-wide
// front-face ray test against triangles.
#include "engine/physics_collision/physics_query.h"

#include <float.h>
#include <math.h>

// Each test looks for the earliest fraction of the translation at which the ray meets the shape.
// The shape tests fill hit and return 1, or return 0 and leave it untouched; a ray starting inside
// goes through phys_ray_inside, which reports fraction 0 and a zero normal. The capsule fraction
// and triangle helpers return a bare fraction instead, with FLT_MAX for a miss. Very short
// capsules are handed to the sphere test, and capsule ends are solved with phys_solve_quadratic,
// which the sweeps share.
QX_PHYS_NS_BEGIN

static i32 phys_ray_inside(v3 origin, PhysicsShapeHit* hit) {
  hit->fraction = 0.0f;
  hit->normal = v3{0, 0, 0};
  hit->point = origin;
  hit->triangle_index = -1;
  return 1;
}

i32 phys_ray_sphere(v3 center, f32 radius, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit) {
  v3 f = v3_sub(origin, center);
  f32 len = sqrtf(v3_len_sq(translation));
  f32 r2 = radius * radius;
  if (len != 0.0f) {
    v3 u = v3_scale(translation, 1.0f / len);
    // u has unit length, so t is a distance. Centre 0, radius 1, origin x = -3 and translation x =
    // 4 give tc = 3, t = 3 - 1 = 2 and a fraction of 2 / 4 = 0.5.
    f32 tc = -v3_dot(u, f);
    v3 q = v3_add(f, v3_scale(u, tc));
    f32 qq = v3_len_sq(q);
    if (qq > r2) return 0;
    f32 t = tc - sqrtf(r2 - qq);
    if (t >= 0.0f && t <= len * max_fraction) {
      v3 n = v3_scale(v3_add(f, v3_scale(u, t)), 1.0f / radius);
      f32 fr = t / len;
      // t / len can round to just above max_fraction although t passed the check, hence the clamp.
      hit->fraction = fr < max_fraction ? fr : max_fraction;
      hit->normal = n;
      hit->point = v3_add(center, v3_scale(n, radius));
      hit->triangle_index = -1;
      return 1;
    }
  }
  if (v3_len_sq(f) < r2) return phys_ray_inside(origin, hit);
  return 0;
}

i32 phys_solve_quadratic(f32 a, f32 b, f32 c, f32* root0, f32* root1) {
  if (a != 0.0f) {
    f32 disc = b * b - 4.0f * a * c;
    if (disc < 0.0f) return 0;
    // Adding two terms of equal sign avoids cancellation, but leaves the roots unordered: a = 1, b
    // = -6, c = 8 gives q = 4, root0 = 4 and root1 = 2. Callers must pick the smaller one
    // themselves.
    f32 q = -0.5f * (b + (b >= 0.0f ? sqrtf(disc) : -sqrtf(disc)));
    *root0 = q / a;
    if (q != 0.0f) {
      *root1 = c / q;
      return 2;
    }
    *root1 = q / a;
    return 1;
  }
  if (b != 0.0f) {
    *root0 = *root1 = -c / b;
    return 1;
  }
  *root0 = *root1 = 0.0f;
  return c == 0.0f ? 1 : 0;
}

// dd must be the squared length of dseg and above zero; with dd = 0 every origin would count as
// inside. The ray first enters the infinite cylinder, then the axial position s (scaled by dd)
// decides between the side and an end sphere.
f32 phys_ray_capsule_fraction(v3 origin, v3 d, v3 p, v3 dseg, f32 dd, f32 radius_sq) {
  v3 m = v3_sub(origin, p);
  f32 md = v3_dot(m, dseg), nd = v3_dot(d, dseg);
  f32 c = (v3_len_sq(m) - radius_sq) * dd - md * md;
  f32 t = 0.0f;
  if (c > 0.0f) {
    f32 b = v3_dot(d, m) * dd - nd * md;
    if (b >= 0.0f) return FLT_MAX;
    f32 disc = b * b - (v3_len_sq(d) * dd - nd * nd) * c;
    if (disc < 0.0f) return FLT_MAX;
    // Nearer root in a form that does not divide by the leading term. For dseg = (2,0,0), radius
    // 1, m = (1,5,0) and d = (0,-8,0): c = 96, b = -160, disc = 1024, so t = 96 / (32 + 160) =
    // 0.5.
    t = c / (sqrtf(disc) - b);
  }
  f32 s = t * nd + md;
  if (s >= 0.0f && s <= dd) return t;
  // The cylinder was entered beyond one end, so only the sphere at that end can still be hit.
  v3 end = s < 0.0f ? p : v3_add(p, dseg);
  v3 me = v3_sub(origin, end);
  f32 ce = v3_len_sq(me) - radius_sq;
  if (ce <= 0.0f) return 0.0f;
  f32 r0, r1;
  if (phys_solve_quadratic(v3_len_sq(d), 2.0f * v3_dot(me, d), ce, &r0, &r1) == 0) return FLT_MAX;
  f32 lo = r0 < r1 ? r0 : r1;
  return lo >= 0.0f ? lo : FLT_MAX;
}

i32 phys_ray_capsule(v3 a, v3 b, f32 radius, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit) {
  v3 ab = v3_sub(b, a);
  f32 dd = v3_len_sq(ab);
  if (dd < PHYS_CAPSULE_TINY)
    return phys_ray_sphere(v3_scale(v3_add(a, b), 0.5f), radius, origin, translation, max_fraction, hit);
  f32 t = phys_ray_capsule_fraction(origin, translation, a, ab, dd, radius * radius);
  if (t > max_fraction) return 0;
  // An exact 0 is the helper's signal for an origin already inside.
  if (t == 0.0f) return phys_ray_inside(origin, hit);
  v3 p = v3_add(origin, v3_scale(translation, t));
  f32 s = v3_dot(v3_sub(p, a), ab) / dd;
  // For a hit on an end sphere the clamp moves c to the segment's end, so the normal starts at the
  // sphere's centre.
  s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
  v3 c = v3_add(a, v3_scale(ab, s));
  v3 n = v3_scale(v3_sub(p, c), 1.0f / radius);
  hit->fraction = t;
  hit->normal = n;
  hit->point = v3_add(c, v3_scale(n, radius));
  hit->triangle_index = -1;
  return 1;
}

i32 phys_ray_box(v3 center, v3 half_size, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit) {
  v3 p = v3_sub(origin, center);
  f32 tmin = -FLT_MAX, tmax = FLT_MAX;
  i32 axis = -1;
  for (u32 i = 0; i < 3; ++i) {
    f32 pi = v3_get(p, i), di = v3_get(translation, i), hi = v3_get(half_size, i);
    if (fabsf(di) > 1e-20f) {
      f32 t1 = (-hi - pi) / di, t2 = (hi - pi) / di;
      if (t1 > t2) {
        f32 tmp = t1;
        t1 = t2;
        t2 = tmp;
      }
      // The slab entered last is the face that is hit, so its axis gives the normal.
      if (t1 > tmin) {
        tmin = t1;
        axis = (i32)i;
      }
      tmax = t2 < tmax ? t2 : tmax;
    } else if (pi < -hi || pi > hi) {
      return 0;
    }
  }
  if (tmax < tmin || tmax < 0.0f) return 0;
  if (tmin <= 0.0f || axis < 0) return phys_ray_inside(origin, hit);
  if (tmin > max_fraction) return 0;
  v3 n = {0, 0, 0};
  f32 sign = v3_get(translation, (u32)axis) > 0.0f ? -1.0f : 1.0f;
  if (axis == 0) n.x = sign;
  if (axis == 1) n.y = sign;
  if (axis == 2) n.z = sign;
  hit->fraction = tmin;
  hit->normal = n;
  hit->point = v3_add(origin, v3_scale(translation, tmin));
  hit->triangle_index = -1;
  return 1;
}

// The offset counts from the address of the BlobPtr itself, so the pointer must be read in place;
// a copy of it would resolve to the wrong memory.
static const void* phys_query_blob_target(const BlobPtr* p) { return (const u8*)p + p->offset; }

i32 phys_ray_hull(const HullBlob* hull, f32 scale, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit) {
  f32 inv = 1.0f / scale;
  // Dividing the ray by the scale, which must not be zero, leaves fractions unchanged, so the
  // planes can be used as stored and the hit point is built from the unscaled ray.
  v3 o = v3_scale(origin, inv), d = v3_scale(translation, inv);
  const v4* planes = (const v4*)phys_query_blob_target(&hull->planes);
  const f32* soa = (const f32*)phys_query_blob_target(&hull->normals_soa);
  u32 count = hull->face_count;
  // The x, y and z arrays are each padded to a multiple of four: 6 faces give a stride of 8.
  u32 padded = (count + 3u) & ~3u;
  const f32* nx = soa;
  const f32* ny = soa + padded;
  const f32* nz = ny + padded;
  f32 enter[4] = {0, 0, 0, 0};
  f32 exit[4] = {1.0000001f, 1.0000001f, 1.0000001f, 1.0000001f};
  u32 plane[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
  u32 outside = 0;
  for (u32 i = 0; i < padded; i += 4) {
    for (u32 k = 0; k < 4; ++k) {
      u32 j = i + k;
      // Padding lanes have no entry in planes; FLT_MAX makes their dist hugely negative, so they
      // cannot mark the ray as outside.
      f32 offset = j < count ? planes[j].w : FLT_MAX;
      f32 den = nx[j] * d.x + ny[j] * d.y + nz[j] * d.z;
      f32 dist = nx[j] * o.x + ny[j] * o.y + nz[j] * o.z - offset;
      bool entering = den < -1e-12f, leaving = den > 1e-12f;
      // A parallel ray gets a harmless non-zero divisor, and its t is then ignored.
      f32 safe = entering ? den : (leaving ? den : -1e-12f);
      f32 t = -dist / safe;
      bool take = entering && t > enter[k];
      enter[k] = take ? t : enter[k];
      plane[k] = take ? j : plane[k];
      exit[k] = leaving && t < exit[k] ? t : exit[k];
      outside |= (!entering && !leaving && dist > 0.0f) ? 1u : 0u;
    }
  }
  f32 tenter = enter[0], texit = exit[0];
  for (u32 k = 1; k < 4; ++k) {
    tenter = enter[k] > tenter ? enter[k] : tenter;
    texit = exit[k] < texit ? exit[k] : texit;
  }
  // When several lanes tie for the latest entry, the lowest plane index wins; lanes that never
  // entered hold 0xffffffff and lose.
  u32 best = 0xffffffffu;
  for (u32 k = 0; k < 4; ++k) {
    u32 c = enter[k] == tenter ? plane[k] : 0xffffffffu;
    best = c < best ? c : best;
  }
  if (outside || texit < tenter || tenter > max_fraction) return 0;
  if (tenter <= 0.0f || best == 0xffffffffu) return phys_ray_inside(origin, hit);
  hit->fraction = tenter;
  hit->normal = v3{planes[best].x, planes[best].y, planes[best].z};
  hit->point = v3_add(origin, v3_scale(translation, tenter));
  hit->triangle_index = -1;
  return 1;
}

void phys_ray_triangles4(const PhysV3x4* p0, const PhysV3x4* p1, const PhysV3x4* p2, v3 o, v3 d, f32 out[4]) {
  for (u32 k = 0; k < 4; ++k) {
    v3 a = {p0->x[k], p0->y[k], p0->z[k]};
    v3 b = {p1->x[k], p1->y[k], p1->z[k]};
    v3 c = {p2->x[k], p2->y[k], p2->z[k]};
    v3 n = v3_cross(v3_sub(b, a), v3_sub(c, a));
    f32 dn = v3_dot(d, n);
    // Back-facing and parallel triangles divide by -1 to avoid a zero divisor and are rejected by
    // ok.
    f32 t = v3_dot(v3_sub(a, o), n) / (dn < 0.0f ? dn : -1.0f);
    v3 m0 = v3_scale(v3_add(a, b), 0.5f), m1 = v3_scale(v3_add(b, c), 0.5f), m2 = v3_scale(v3_add(c, a), 0.5f);
    // Swapping an edge's ends only flips the sign of this value. Two triangles sharing an edge
    // with consistent winding thus get opposite values, and since zero passes, a ray through the
    // edge is not lost between them.
    bool e0 = v3_dot(d, v3_cross(v3_sub(b, a), v3_sub(m0, o))) >= 0.0f;
    bool e1 = v3_dot(d, v3_cross(v3_sub(c, b), v3_sub(m1, o))) >= 0.0f;
    bool e2 = v3_dot(d, v3_cross(v3_sub(a, c), v3_sub(m2, o))) >= 0.0f;
    bool ok = dn < 0.0f && t > 0.0f && e0 && e1 && e2;
    // A plane hit beyond the end of d is reported as 1 rather than as a miss, so callers should
    // compare with a strict less-than.
    out[k] = ok ? (t < 1.0f ? t : 1.0f) : FLT_MAX;
  }
}

QX_PHYS_NS_END
