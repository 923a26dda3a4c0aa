// Shape-level queries against one convex target (sphere, capsule, box, cooked hull): cast, overlap,
// ray and closest point. Common pairs take closed forms; the rest run the GJK kernels on support
// shapes. The target sits at the origin of the query frame, unrotated.
#include "engine/physics_collision/physics_query.h"

#include "engine/physics_collision/physics_distance.h"
#include "os/core/os_log.h"

#include <float.h>
#include <math.h>
#include <string.h>

// Each public query checks in the same order: first the collider kind, then that its numbers are
// finite, and either failure logs an error and reports no hit before a kernel runs. The kind check
// has to come first, because later switches treat whatever falls to their default case as a hull
// or a box. A query shape's rotation becomes three axis columns, and its local points go through
// these into the target's frame, so both sides meet in one space. Pairs with a closed form return
// early; what is left is turned into support shapes for GJK. Nothing is kept between calls.
QX_PHYS_NS_BEGIN

static const v3 phys_identity_axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Columns of the rotation matrix of q, not normalised first (four zeros: the identity).
static void phys_quat_axes(quat q, v3 axes[3]) {
  if (quat_is_zero(q)) q = quat_identity();
  f32 x = q.x, y = q.y, z = q.z, w = q.w;
  // The formulas assume a unit quaternion; another length gives columns that are no longer unit
  // axes, which the box projections below depend on. A quarter turn about z, q = (0, 0, 0.7071,
  // 0.7071), gives axes[0] = (0, 1, 0) and axes[1] = (-1, 0, 0).
  axes[0] = v3{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)};
  axes[1] = v3{2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)};
  axes[2] = v3{2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)};
}

// Rotates p by summing the columns weighted with its components, then adds the position. With the
// identity axes and a zero position it returns p itself, which is how the unrotated target passes
// through the same code as the query shape.
static v3 phys_place(const v3 axes[3], v3 position, v3 p) {
  v3 r = v3_add(position, v3_scale(axes[0], p.x));
  r = v3_add(r, v3_scale(axes[1], p.y));
  return v3_add(r, v3_scale(axes[2], p.z));
}

static bool phys_query_kind_ok(const Collider* c) {
  switch (c->type) {
    case ColliderType_Sphere:
    case ColliderType_Capsule:
    case ColliderType_Box:
      return true;
    case ColliderType_Hull:
      // A hull collider without its cooked hull is refused here, because the support shape, ray
      // and closest-point code read through this pointer without testing it again.
      return c->hull.hull != nullptr;
    default:
      return false;
  }
}

// The collider's numbers that a query reads are finite.
static bool phys_query_collider_finite(const Collider* c) {
  switch (c->type) {
    case ColliderType_Sphere:
      return v3_finite(c->sphere.center) && f32_finite(c->sphere.radius);
    case ColliderType_Capsule:
      return v3_finite(c->capsule.point_a) && v3_finite(c->capsule.point_b) && f32_finite(c->capsule.radius);
    case ColliderType_Box:
      return v3_finite(c->box.center) && v3_finite(c->box.half_size);
    case ColliderType_Hull:
      // Only the scale is tested; the cooked vertices and planes are taken as they are.
      return f32_finite(c->hull.scale);
    default:
      return true;
  }
}

// Splits the collider into a core and a radius. The memset leaves the radius at 0 for boxes and
// hulls, whose core is already the whole shape. The caller must have checked the kind, since
// everything that is not a sphere, capsule or box is read as a hull.
void phys_support_from_collider(PhysSupportShape* out, const Collider* c, const v3 axes[3], v3 position) {
  memset(out, 0, sizeof(*out));
  switch (c->type) {
    case ColliderType_Sphere:
      out->kind = PHYS_SUPPORT_SEGMENT;
      out->radius = c->sphere.radius;
      // Equal end points make the segment a single point, so phys_support returns the centre for
      // every direction.
      out->p0 = out->p1 = phys_place(axes, position, c->sphere.center);
      break;
    case ColliderType_Capsule:
      out->kind = PHYS_SUPPORT_SEGMENT;
      out->radius = c->capsule.radius;
      out->p0 = phys_place(axes, position, c->capsule.point_a);
      out->p1 = phys_place(axes, position, c->capsule.point_b);
      break;
    case ColliderType_Box:
      out->kind = PHYS_SUPPORT_BOX;
      out->p0 = phys_place(axes, position, c->box.center);
      out->axes[0] = axes[0], out->axes[1] = axes[1], out->axes[2] = axes[2];
      out->half_extents = c->box.half_size;
      break;
    default: {
      const HullBlob* h = c->hull.hull;
      out->kind = PHYS_SUPPORT_HULL;
      out->p0 = position;
      out->axes[0] = axes[0], out->axes[1] = axes[1], out->axes[2] = axes[2];
      // Offsets count from the address of the offset field itself, not from the start of the blob.
      // The pointers borrow the blob's memory, so the support shape must not outlive it.
      out->vertices = (const v3*)((const u8*)&h->vertices + h->vertices.offset);
      out->vertices_soa = (const f32*)((const u8*)&h->vertices_soa + h->vertices_soa.offset);
      out->vertex_count = h->vertex_count;
      // The vertices stay unscaled in the blob; phys_support applies the scale to the chosen
      // vertex before rotating it.
      out->scale = c->hull.scale;
      break;
    }
  }
}

// ---- cast ------------------------------------------------------------------------------------

i32 physics_cast_convex(const Collider* target, const Collider* shape, v3 position, quat rotation, v3 translation,
                        f32 max_fraction, PhysicsShapeHit* hit) {
  if (!phys_query_kind_ok(target) || !phys_query_kind_ok(shape)) {
    LOG_ERROR("physics", "physics_cast_convex: sphere, capsule, box or hull shapes and targets");
    return 0;
  }
  if (!phys_query_collider_finite(target) || !phys_query_collider_finite(shape) || !v3_finite(position) ||
      !quat_finite(rotation) || !v3_finite(translation) || !f32_finite(max_fraction)) {
    LOG_ERROR("physics", "physics_cast_convex: the query input is not finite");
    return 0;
  }
  v3 axes[3];
  phys_quat_axes(rotation, axes);
  // Two spheres reduce to a ray: the moving centre against the target grown by the moving radius.
  // The local record keeps the caller's hit untouched on a miss.
  if (shape->type == ColliderType_Sphere && target->type == ColliderType_Sphere) {
    v3 c = phys_place(axes, position, shape->sphere.center);
    PhysicsShapeHit h;
    if (!phys_ray_sphere(target->sphere.center, shape->sphere.radius + target->sphere.radius, c, translation,
                         max_fraction, &h))
      return 0;
    // The ray's point lies on the grown sphere, so it is pulled back to the target's own surface.
    // With a target of radius 1 at the origin and a sphere of radius 0.5 moving from (5, 0, 0) by
    // (-10, 0, 0), the centre stops at x = 1.5, the fraction is 0.35 and the point becomes (1, 0,
    // 0). At fraction 0 the normal is zero and this formula would give the target's centre, so the
    // point is left alone.
    if (h.fraction > 0.0f) h.point = v3_add(target->sphere.center, v3_scale(h.normal, target->sphere.radius));
    *hit = h;
    return 1;
  }
  // The closed form covers only a sphere moving against a box; a box moving against a sphere goes
  // on to the GJK cast.
  if (shape->type == ColliderType_Sphere && target->type == ColliderType_Box) {
    v3 c = phys_place(axes, position, shape->sphere.center);
    return phys_sphere_cast_box(target->box.center, target->box.half_size, c, shape->sphere.radius, translation,
                                max_fraction, hit);
  }
  PhysSupportShape moving, fixed;
  phys_support_from_collider(&moving, shape, axes, position);
  phys_support_from_collider(&fixed, target, phys_identity_axes, v3{0, 0, 0});
  // Carries the limit into the cast and the hit fraction out of it.
  f32 fraction = max_fraction;
  v3 point, direction;
  if (!phys_convex_cast(&moving, &fixed, translation, &fraction, &point, &direction)) return 0;
  // The direction points from the moving shape into the target, so a negative dot product means
  // the motion leads away from the contact, and that is no hit. A zero translation gives 0 and
  // passes.
  if (v3_dot(direction, translation) < 0.0f) return 0;
  v3 n = {0, 0, 0};
  // Flips the direction to point out of the target and makes it unit length: (0, -2, 0) has length
  // 2 and becomes (0, 1, 0). The normal stays zero for a start in contact or a direction without
  // length.
  if (fraction > 0.0f) {
    f32 l = sqrtf(v3_len_sq(direction));
    if (l > 0.0f) n = v3_scale(direction, -1.0f / l);
  }
  hit->fraction = fraction;
  hit->normal = n;
  hit->point = point;
  hit->triangle_index = -1;
  return 1;
}

// ---- overlap ---------------------------------------------------------------------------------

// Sphere (centre c, radius r) against a capsule, box or sphere `other` placed by axes and position.
static bool phys_sphere_overlaps(v3 c, f32 r, const Collider* other, const v3 axes[3], v3 position) {
  // Every case compares squared distances, which needs no square root, and uses <= so that
  // touching counts as overlap. The default case reads a box, so callers must keep hulls out.
  switch (other->type) {
    case ColliderType_Sphere: {
      f32 rs = r + other->sphere.radius;
      return v3_len_sq(v3_sub(c, phys_place(axes, position, other->sphere.center))) <= rs * rs;
    }
    case ColliderType_Capsule: {
      v3 a = phys_place(axes, position, other->capsule.point_a);
      v3 e = v3_sub(phys_place(axes, position, other->capsule.point_b), a);
      f32 ee = v3_len_sq(e);
      // Projects the centre on the segment and clamps to its ends; a segment without length uses
      // point_a. For a = (0, 0, 0), e = (4, 0, 0) and c = (6, 1, 0), t is 24 / 16 = 1.5, clamped
      // to 1, and the squared distance to (4, 0, 0) is 5.
      f32 t = ee > 0.0f ? v3_dot(v3_sub(c, a), e) / ee : 0.0f;
      t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
      f32 rs = r + other->capsule.radius;
      return v3_len_sq(v3_sub(c, v3_add(a, v3_scale(e, t)))) <= rs * rs;
    }
    default: {
      v3 rel = v3_sub(c, phys_place(axes, position, other->box.center));
      f32 sum = 0.0f;
      for (u32 i = 0; i < 3; ++i) {
        f32 x = v3_dot(rel, axes[i]), h = v3_get(other->box.half_size, i);
        // x - k is how far the centre lies beyond the box on this axis, and 0 between the faces.
        // With h = 1, x = 1.5 adds 0.25 to the sum and x = 0.3 adds nothing.
        f32 k = x < -h ? -h : (x > h ? h : x);
        sum += (x - k) * (x - k);
      }
      return sum <= r * r;
    }
  }
}

bool physics_overlap_convex(const Collider* target, const Collider* shape, v3 position, quat rotation) {
  if (!phys_query_kind_ok(target) || !phys_query_kind_ok(shape)) {
    LOG_ERROR("physics", "physics_overlap_convex: sphere, capsule, box or hull shapes and targets");
    return false;
  }
  if (!phys_query_collider_finite(target) || !phys_query_collider_finite(shape) || !v3_finite(position) ||
      !quat_finite(rotation)) {
    LOG_ERROR("physics", "physics_overlap_convex: the query input is not finite");
    return false;
  }
  v3 axes[3];
  phys_quat_axes(rotation, axes);
  const v3 zero = {0, 0, 0};
  u32 qt = shape->type, tt = target->type;
  // These flags keep hulls away from phys_sphere_overlaps, which would read them as boxes.
  bool q_closed = qt == ColliderType_Sphere || qt == ColliderType_Capsule || qt == ColliderType_Box;
  bool t_closed = tt == ColliderType_Sphere || tt == ColliderType_Capsule || tt == ColliderType_Box;
  if (qt == ColliderType_Sphere && t_closed)
    return phys_sphere_overlaps(phys_place(axes, position, shape->sphere.center), shape->sphere.radius, target,
                                phys_identity_axes, zero);
  // Overlap is symmetric, so the roles can be swapped: the target's sphere is tested against the
  // query shape, which now brings its axes and position along.
  if (tt == ColliderType_Sphere && q_closed)
    return phys_sphere_overlaps(target->sphere.center, target->sphere.radius, shape, axes, position);
  if (qt == ColliderType_Capsule && tt == ColliderType_Capsule) {
    f32 rs = shape->capsule.radius + target->capsule.radius;
    return phys_segment_segment_dist2(phys_place(axes, position, shape->capsule.point_a),
                                      phys_place(axes, position, shape->capsule.point_b), target->capsule.point_a,
                                      target->capsule.point_b) <= rs * rs;
  }
  // The target has to be box A, because that box is taken as axis-aligned and only the target is
  // unrotated in this frame.
  if (qt == ColliderType_Box && tt == ColliderType_Box)
    return phys_obb_overlap(target->box.center, target->box.half_size, phys_place(axes, position, shape->box.center),
                            axes, shape->box.half_size);
  PhysSupportShape a, b;
  phys_support_from_collider(&a, shape, axes, position);
  phys_support_from_collider(&b, target, phys_identity_axes, zero);
  // Seeds the search with the line between the two p0 points; the direction written back is not
  // used.
  v3 d = v3_sub(b.p0, a.p0);
  return phys_convex_overlap(&a, &b, &d);
}

// ---- ray -------------------------------------------------------------------------------------

i32 physics_ray_convex(const Collider* target, v3 origin, v3 translation, f32 max_fraction, PhysicsShapeHit* hit) {
  if (!phys_query_kind_ok(target)) {
    LOG_ERROR("physics", "physics_ray_convex: a sphere, capsule, box or hull target");
    return 0;
  }
  if (!phys_query_collider_finite(target) || !v3_finite(origin) || !v3_finite(translation) ||
      !f32_finite(max_fraction)) {
    LOG_ERROR("physics", "physics_ray_convex: the query input is not finite");
    return 0;
  }
  switch (target->type) {
    case ColliderType_Sphere:
      return phys_ray_sphere(target->sphere.center, target->sphere.radius, origin, translation, max_fraction, hit);
    case ColliderType_Capsule:
      return phys_ray_capsule(target->capsule.point_a, target->capsule.point_b, target->capsule.radius, origin,
                              translation, max_fraction, hit);
    case ColliderType_Box:
      return phys_ray_box(target->box.center, target->box.half_size, origin, translation, max_fraction, hit);
    // The kind check leaves only hulls with a cooked hull for this case.
    default:
      return phys_ray_hull(target->hull.hull, target->hull.scale, origin, translation, max_fraction, hit);
  }
}

// ---- closest point ---------------------------------------------------------------------------

v3 phys_hull_closest_point(const HullBlob* hull, f32 scale, v3 p, bool* out_inside) {
  HullView view;
  hull_view_init(&view, hull);
  // Works in the cooked hull's own units by shrinking the point instead of growing the hull, so
  // the scale must not be 0. With scale 2, p = (6, 0, 0) becomes (3, 0, 0); if the nearest hull
  // point is (1, 0, 0), the result is (2, 0, 0).
  v3 q = v3_scale(p, 1.0f / scale);
  f32 largest = -FLT_MAX;
  for (u32 i = 0; i < view.face_count; ++i) {
    const v4* pl = &view.planes[i];
    f32 s = pl->x * q.x + pl->y * q.y + pl->z * q.z - pl->w;
    largest = s > largest ? s : largest;
  }
  // The largest signed plane distance decides: at 0 or below, no face has the point in front of
  // it, so it is inside or on the surface and is returned unchanged.
  if (largest <= 0.0f) {
    *out_inside = true;
    return p;
  }
  *out_inside = false;
  PhysGjkShape a = {view.vertices, view.vertex_count, &view};
  // The query point takes part as a shape with a single vertex.
  PhysGjkShape b = {&q, 1, nullptr};
  PhysGjkCache cache;
  memset(&cache, 0, sizeof(cache));
  PhysGjkResult r;
  phys_gjk_distance(&r, &a, &b, &cache);
  return v3_scale(r.point_a, scale);
}

// On success the fraction holds a distance, not a share of a translation. Each case sets inside,
// closest and distance, and the shared code at the end fills the hit from them.
bool physics_closest_point_convex(const Collider* target, v3 p, f32 max_distance, PhysicsShapeHit* hit) {
  if (!phys_query_kind_ok(target)) {
    LOG_ERROR("physics", "physics_closest_point_convex: a sphere, capsule, box or hull target");
    return false;
  }
  if (!phys_query_collider_finite(target) || !v3_finite(p) || !f32_finite(max_distance)) {
    LOG_ERROR("physics", "physics_closest_point_convex: the query input is not finite");
    return false;
  }
  bool inside = false;
  v3 closest = p;
  f32 distance = 0.0f;
  switch (target->type) {
    case ColliderType_Sphere:
    case ColliderType_Capsule: {
      v3 c;
      f32 r;
      if (target->type == ColliderType_Sphere) {
        c = target->sphere.center;
        r = target->sphere.radius;
      } else {
        v3 a = target->capsule.point_a, e = v3_sub(target->capsule.point_b, a);
        f32 ee = v3_len_sq(e);
        f32 t = ee > 0.0f ? v3_dot(v3_sub(p, a), e) / ee : 0.0f;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        c = v3_add(a, v3_scale(e, t));
        r = target->capsule.radius;
      }
      f32 d = sqrtf(v3_len_sq(v3_sub(p, c)));
      inside = d <= r;
      if (!inside) {
        // Here d > r, so with a radius of at least 0 the divisor is above 0. With r = 1 and p at
        // distance 3, the closest point lies a third of the way from c to p and the distance is 2.
        closest = v3_add(c, v3_scale(v3_sub(p, c), r / d));
        distance = d - r;
      }
      break;
    }
    case ColliderType_Box: {
      v3 off = v3_sub(p, target->box.center), h = target->box.half_size;
      // Clamping each coordinate to the half extents gives the nearest point of the box; a point
      // on a face counts as inside.
      v3 k = {off.x < -h.x ? -h.x : (off.x > h.x ? h.x : off.x), off.y < -h.y ? -h.y : (off.y > h.y ? h.y : off.y),
              off.z < -h.z ? -h.z : (off.z > h.z ? h.z : off.z)};
      inside = fabsf(off.x) <= h.x && fabsf(off.y) <= h.y && fabsf(off.z) <= h.z;
      closest = v3_add(target->box.center, k);
      distance = sqrtf(v3_len_sq(v3_sub(off, k)));
      break;
    }
    default:
      closest = phys_hull_closest_point(target->hull.hull, target->hull.scale, p, &inside);
      distance = sqrtf(v3_len_sq(v3_sub(p, closest)));
      break;
  }
  // An inside point is its own closest point at distance 0, so only a negative max_distance turns
  // it down, and the hit is filled even then.
  if (inside) {
    hit->fraction = 0.0f;
    hit->normal = v3{0, 0, 0};
    hit->point = p;
    hit->triangle_index = -1;
    return max_distance >= 0.0f;
  }
  // A distance equal to the limit still counts; beyond it the hit is left untouched.
  if (distance > max_distance) return false;
  hit->fraction = distance;
  // The zero test guards the division when the closest point found coincides with p although p was
  // not classed as inside.
  hit->normal = distance > 0.0f ? v3_scale(v3_sub(p, closest), 1.0f / distance) : v3{0, 0, 0};
  hit->point = closest;
  hit->triangle_index = -1;
  return true;
}

QX_PHYS_NS_END
