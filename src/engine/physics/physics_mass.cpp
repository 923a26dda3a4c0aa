/*
 * Derives volume, centroid and principal inertia of single colliders and combines them into the
 * mass properties of a body. The combining takes two passes over the shapes: the first sums masses
 * and mass-weighted centroids, and the second needs the finished centre of mass to move each
 * shape's inertia there. Shape inertia stays per unit mass until it is added to the tensor, where
 * volume times density comes in. Results go to storage the caller provides.
 */
#include "engine/physics/physics_mass.h"

#include "engine/physics_collision/physics_hull.h"
#include "engine/physics_collision/physics_mesh_cook.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

// Rotation matrix of q scaled by 2 / |q|² (an unnormalised q still rotates; |q| = 0 gives zeros).
void phys_quat_matrix(quat q, f32 r[3][3]) {
  f32 n = quat_dot(q, q);
  if (n == 0.0f) {
    memset(r, 0, sizeof(f32) * 9);
    return;
  }
  // Dividing by |q|² cancels the length: q = (0, 0, 2, 2) has n = 8 and s = 0.25, so zz = wz = 1
  // and the result is an exact quarter turn about z.
  f32 s = 2.0f / n;
  f32 xx = q.x * q.x * s, yy = q.y * q.y * s, zz = q.z * q.z * s;
  f32 xy = q.x * q.y * s, xz = q.x * q.z * s, yz = q.y * q.z * s;
  f32 wx = q.w * q.x * s, wy = q.w * q.y * s, wz = q.w * q.z * s;
  r[0][0] = 1.0f - (yy + zz);
  r[0][1] = xy - wz;
  r[0][2] = xz + wy;
  r[1][0] = xy + wz;
  r[1][1] = 1.0f - (xx + zz);
  r[1][2] = yz - wx;
  r[2][0] = xz - wy;
  r[2][1] = yz + wx;
  r[2][2] = 1.0f - (xx + yy);
}

void phys_inertia_add_child(f32 tensor[3][3], f32 mass, const f32 r[3][3], v3 moments, v3 d) {
  f32 lam[3] = {moments.x, moments.y, moments.z};
  f32 dv[3] = {d.x, d.y, d.z};
  f32 d2 = v3_len_sq(d);
  for (u32 a = 0; a < 3; ++a) {
    for (u32 b = 0; b < 3; ++b) {
      f32 rot = r[a][0] * lam[0] * r[b][0] + r[a][1] * lam[1] * r[b][1] + r[a][2] * lam[2] * r[b][2];
      // d enters only as products of two components, so its sign is free. With mass 3 and d = (2,
      // 0, 0) the shift adds 0 to xx and 12 to yy and zz.
      tensor[a][b] += mass * (rot + (a == b ? d2 : 0.0f) - dv[a] * dv[b]);
    }
  }
}


static const f32 PHYS_PI = 3.1415927f;
static const f32 PHYS_FOUR_THIRDS_PI = 4.1887903f;

f32 phys_shape_volume(const Collider* c) {
  switch (c->type) {
    case ColliderType_Sphere: {
      f32 r = c->sphere.radius;
      return PHYS_FOUR_THIRDS_PI * r * r * r;
    }
    case ColliderType_Capsule: {
      f32 r = c->capsule.radius;
      f32 l = sqrtf(v3_len_sq(v3_sub(c->capsule.point_b, c->capsule.point_a)));
      // A cylinder plus two half spheres; coincident end points leave just the sphere.
      return PHYS_PI * r * r * l + PHYS_FOUR_THIRDS_PI * r * r * r;
    }
    case ColliderType_Box: return 8.0f * c->box.half_size.x * c->box.half_size.y * c->box.half_size.z;
    case ColliderType_Hull: {
      f32 s = c->hull.scale;
      return s * s * s * c->hull.hull->volume;
    }
    case ColliderType_Compound: {
      f32 s = c->compound.scale;
      // The compound's stored mass serves as its volume here, hence the cubic scale; the shape's
      // density multiplies it later.
      return s * s * s * c->compound.compound->mass;
    }
    // A zero volume makes phys_mass_from_shapes leave the shape out of mass, centre and inertia.
    default: return 0.0f;
  }
}

v3 phys_shape_centroid(const Collider* c) {
  switch (c->type) {
    case ColliderType_Sphere: return c->sphere.center;
    case ColliderType_Capsule: return v3_scale(v3_add(c->capsule.point_a, c->capsule.point_b), 0.5f);
    case ColliderType_Box: return c->box.center;
    case ColliderType_Triangle:
      return v3_scale(v3_add(v3_add(c->triangle.point_a, c->triangle.point_b), c->triangle.point_c), 1.0f / 3.0f);
    case ColliderType_TriMesh: return v3_scale(v3_add(c->trimesh->bounds.min, c->trimesh->bounds.max), 0.5f);
    case ColliderType_Hull: return v3_scale(c->hull.hull->center, c->hull.scale);
    case ColliderType_Compound: return v3_scale(c->compound.compound->center, c->compound.scale);
    default: return v3{0, 0, 0};
  }
}

quat* phys_quat_from_to(quat* out, v3 from, v3 to) {
  f32 c = v3_dot(from, to);
  if (c >= 0.999999f) {
    *out = quat_identity();
  } else if (c <= -0.999999f) {
    // For opposite vectors the general formula below degenerates, as both the cross product and 1
    // + c approach zero. Any axis perpendicular to `from` serves for the half turn; the z axis
    // replaces x when `from` lies nearly along x.
    v3 axis = v3_cross(v3{1, 0, 0}, from);
    if (v3_len_sq(axis) < 1e-6f) axis = v3_cross(v3{0, 0, 1}, from);
    f32 sq = v3_len_sq(axis);
    if (sq > 0.0f) axis = v3_scale(axis, 1.0f / sqrtf(sq));
    f32 sn = sinf(1.5707964f), cs = cosf(1.5707964f);
    *out = quat{axis.x * sn, axis.y * sn, axis.z * sn, cs};
  } else {
    v3 a = v3_cross(from, to);
    // Normalising (from × to, 1 + cos) yields the half-angle quaternion without trigonometry: from
    // y to x it is (0, 0, -1, 1), scaled by 1/√2, a quarter turn about -z.
    quat q = quat{a.x, a.y, a.z, 1.0f + c};
    f32 sq = quat_dot(q, q);
    if (!(sq > 0.0f)) {
      *out = quat_identity();
    } else {
      f32 inv = 1.0f / sqrtf(sq);
      *out = quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
    }
  }
  return out;
}

PhysPrincipalFrame* phys_shape_inertia(PhysPrincipalFrame* out, const Collider* c) {
  out->frame = quat_identity();
  out->moments = v3{0, 0, 0};
  switch (c->type) {
    case ColliderType_Sphere: {
      f32 m = 0.4f * c->sphere.radius * c->sphere.radius;
      out->moments = v3{m, m, m};
      break;
    }
    case ColliderType_Capsule: {
      f32 r = c->capsule.radius;
      v3 d = v3_sub(c->capsule.point_b, c->capsule.point_a);
      f32 l2 = v3_len_sq(d);
      // A segment this short has no usable direction, so the capsule counts as a sphere and the
      // division by l below is avoided.
      if (l2 < 1e-14f) {
        f32 m = 0.4f * r * r;
        out->moments = v3{m, m, m};
        break;
      }
      f32 l = sqrtf(l2);
      f32 vs = PHYS_FOUR_THIRDS_PI * r * r * r;
      f32 vc = PHYS_PI * r * r * l;
      // Shares of the mass in the caps and in the cylinder: r = 1 and l = 4/3 give equal volumes,
      // so both are 0.5 and the axial moment a is 0.2 + 0.25 = 0.45.
      f32 fs = vs / (vs + vc), fc = vc / (vs + vc);
      f32 t = fs * (2.0f * r * r / 5.0f + l2 / 4.0f + 3.0f * r * l / 8.0f) + fc * (l2 / 12.0f + r * r / 4.0f);
      f32 a = (2.0f * fs / 5.0f + fc / 2.0f) * r * r;
      // The moments are laid out for a capsule along y, so the frame must turn y onto the
      // segment's direction.
      out->moments = v3{t, a, t};
      phys_quat_from_to(&out->frame, v3{0, 1, 0}, v3_scale(d, 1.0f / l));
      break;
    }
    case ColliderType_Box: {
      v3 e = c->box.half_size;
      out->moments = v3{(e.y * e.y + e.z * e.z) / 3.0f, (e.x * e.x + e.z * e.z) / 3.0f, (e.x * e.x + e.y * e.y) / 3.0f};
      break;
    }
    case ColliderType_Triangle: {
      v3 m = phys_shape_centroid(c);
      f32 d2 = v3_len_sq(v3_sub(c->triangle.point_a, m));
      f32 b2 = v3_len_sq(v3_sub(c->triangle.point_b, m));
      f32 c2 = v3_len_sq(v3_sub(c->triangle.point_c, m));
      // The triangle is treated as a solid sphere about its centroid, reaching its farthest
      // corner.
      d2 = b2 > d2 ? b2 : d2;
      d2 = c2 > d2 ? c2 : d2;
      f32 k = 0.4f * d2;
      out->moments = v3{k, k, k};
      break;
    }
    case ColliderType_TriMesh: {
      v3 e = v3_scale(v3_sub(c->trimesh->bounds.max, c->trimesh->bounds.min), 0.5f);
      // The mesh counts as a solid box filling its bounds, matching the bounds centre used as its
      // centroid.
      out->moments = v3{(e.y * e.y + e.z * e.z) / 3.0f, (e.x * e.x + e.z * e.z) / 3.0f, (e.x * e.x + e.y * e.y) / 3.0f};
      break;
    }
    case ColliderType_Hull: {
      // Inertia per unit mass grows with length squared; the cubic part of the scale is already in
      // the volume. Uniform scaling leaves the principal frame unchanged.
      f32 s2 = c->hull.scale * c->hull.scale;
      out->frame = c->hull.hull->principal_frame;
      out->moments = v3_scale(c->hull.hull->principal_inertia, s2);
      break;
    }
    case ColliderType_Compound: {
      f32 s2 = c->compound.scale * c->compound.scale;
      out->frame = c->compound.compound->principal_frame;
      out->moments = v3_scale(c->compound.compound->principal_inertia, s2);
      break;
    }
    default: break;
  }
  return out;
}

PhysMassProperties* phys_mass_from_shapes(PhysMassProperties* out, const PhysicsBodyShapeDesc* shapes, u32 count,
                                          u32 unit_density) {
  memset(out, 0, sizeof(*out));
  if (count == 0 || !shapes) return out;
  v3 sum = v3{0, 0, 0};
  for (u32 i = 0; i < count; ++i) {
    const PhysicsBodyShapeDesc* s = &shapes[i];
    f32 rho = unit_density ? 1.0f : s->density;
    f32 m = phys_shape_volume(&s->collider) * rho;
    out->mass += m;
    quat q = quat_normalize(quat_or_identity(s->rotation));
    v3 w = v3_add(quat_rotate(q, phys_shape_centroid(&s->collider)), s->position);
    sum = v3_add(sum, v3_scale(w, m));
  }
  // Without positive mass the centre and inertia stay zero, and the division below is never
  // reached.
  if (!(out->mass > 0.0f)) return out;
  out->center = v3_scale(sum, 1.0f / out->mass);
  for (u32 i = 0; i < count; ++i) {
    const PhysicsBodyShapeDesc* s = &shapes[i];
    f32 rho = unit_density ? 1.0f : s->density;
    f32 m = phys_shape_volume(&s->collider) * rho;
    if (m == 0.0f) continue;
    PhysPrincipalFrame pf;
    phys_shape_inertia(&pf, &s->collider);
    quat qi = quat_or_identity(s->rotation);
    // The product may stay unnormalised because phys_quat_matrix divides the length out; the
    // centroid's rotation below uses a normalised copy instead.
    quat q = quat_mul(qi, pf.frame);
    f32 r[3][3];
    phys_quat_matrix(q, r);
    quat qn = quat_normalize(qi);
    v3 wi = v3_add(quat_rotate(qn, phys_shape_centroid(&s->collider)), s->position);
    // Shifts to the common centre: masses 1 at x = 0 and 3 at x = 4 have their centre at x = 3, so
    // the offsets 3 and -1 add 9 + 3 = 12 to yy and zz.
    phys_inertia_add_child(out->inertia, m, r, pf.moments, v3_sub(out->center, wi));
  }
  return out;
}

PhysicsMassData* physics_compute_mass_properties(PhysicsMassData* out, const PhysicsBodyShapeDesc* shapes, u32 count) {
  PhysMassProperties p;
  phys_mass_from_shapes(&p, shapes, count, 0);
  out->mass = p.mass;
  out->center = p.center;
  out->xx = p.inertia[0][0];
  out->yy = p.inertia[1][1];
  out->zz = p.inertia[2][2];
  // The tensor is symmetric, so one triangle suffices. These are tensor entries as they stand,
  // already carrying the minus sign of the -d dᵀ term.
  out->xy = p.inertia[1][0];
  out->xz = p.inertia[2][0];
  out->yz = p.inertia[2][1];
  return out;
}

QX_PHYS_NS_END
