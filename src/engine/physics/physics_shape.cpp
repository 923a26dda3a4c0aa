/*
 * Computes world boxes, radii and scaled copies of collider shapes, and builds compounds out of
 * simple shapes. Bounds requests go through phys_shape_bounds, which normalises the rotation once
 * and picks the helper for the type; a compound calls it again for its children. World shapes are
 * first turned into a Collider by phys_shape_copy, except terrains and meshes, whose local boxes
 * are already stored. compound_build uses the same bounds and radius functions in two passes,
 * first for the mass centre and then for the inertia and extents measured against it.
 */
#include "engine/physics/physics_shape.h"

#include "engine/physics_collision/physics_hull.h"
#include "engine/physics_collision/physics_mesh_cook.h"
#include "engine/physics/physics_mass.h"
#include "engine/physics/physics_world.h"
#include "lib/math/math_eigen3.h"
#include "os/core/os_log.h"

#include <math.h>

QX_PHYS_NS_BEGIN

v3 phys_transform_point(v3 p, f32 scale, quat rotation, v3 position) {
  // The order matters: the point is scaled about the local origin, then rotated, then moved. The
  // position itself is not scaled.
  return v3_add(quat_rotate(rotation, v3_scale(p, scale)), position);
}

// Rotates the three half axes and adds up their absolute parts per world axis. Half extents (1, 2,
// 3) turned 90 degrees about z give (2, 1, 3). The rotation must be of unit length, or the box is
// scaled as well.
v3 phys_box_extents(v3 e, quat q) {
  v3 ax = quat_rotate(q, v3{e.x, 0, 0});
  v3 ay = quat_rotate(q, v3{0, e.y, 0});
  v3 az = quat_rotate(q, v3{0, 0, e.z});
  return v3{fabsf(ax.x) + fabsf(ay.x) + fabsf(az.x), fabsf(ax.y) + fabsf(ay.y) + fabsf(az.y),
            fabsf(ax.z) + fabsf(ay.z) + fabsf(az.z)};
}

// Box of a local box (centre and half extents already scaled) under a normalised rotation.
static aabb phys_rotated_box(v3 center, v3 half, quat q, v3 position) {
  v3 c = v3_add(quat_rotate(q, center), position);
  v3 e = phys_box_extents(half, q);
  return aabb{v3_sub(c, e), v3_add(c, e)};
}

// Box of a local aabb scaled by s about the origin.
static aabb phys_local_box_bounds(aabb local, f32 s, quat q, v3 position) {
  // Splits the box into centre and half extents. For min (-1, 0, 0), max (3, 2, 6) and s = 2 the
  // centre is (2, 2, 6) and the half size (4, 2, 6). Since the local box is what gets rotated, the
  // result can be looser than a box around the actual vertices.
  v3 c = v3_scale(v3_scale(v3_add(local.min, local.max), 0.5f), s);
  v3 h = v3_scale(v3_scale(v3_sub(local.max, local.min), 0.5f), s);
  return phys_rotated_box(c, h, q, position);
}

aabb phys_terrain_bounds(const TerrainCollider* t, v3 position, quat q, f32 s) {
  f32 inf = __builtin_inff();
  f32 lo = inf, hi = -inf;
  if (t->patches && t->patch_rows > 0 && t->patches_per_row > 0) {
    // Widening before the multiplication keeps a large terrain from overflowing 32 bits.
    u64 n = (u64)t->patch_rows * (u64)t->patches_per_row;
    const u8* p = (const u8*)t->patches;
    for (u64 i = 0; i < n; ++i) {
      // The first two 16-bit values of a patch serve as its lowest and highest height, so the
      // samples need not be scanned.
      const i16* h = (const i16*)(p + i * TERRAIN_PATCH_BYTES);
      f32 a = (f32)h[0] * t->scale.y;
      f32 b = (f32)h[1] * t->scale.y;
      if (i == 0) {
        lo = a;
        hi = b;
      } else {
        lo = a < lo ? a : lo;
        hi = b > hi ? b : hi;
      }
    }
  } else if (t->heights && t->rows >= 0 && t->cols >= 0) {
    // Rows and cols count cells, and samples sit on the cell corners: 2 rows by 3 cols have 3 * 4
    // = 12 heights.
    u64 n = ((u64)t->rows + 1) * ((u64)t->cols + 1);
    for (u64 i = 0; i < n; ++i) {
      f32 v = (f32)t->heights[i] * t->scale.y;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  }
  // Without any height sample the vertical range stays empty (+infinity to -infinity).
  bool empty = lo > hi;
  // The terrain starts at its local origin and extends along positive x and z. An empty height
  // range is replaced by 0 here, because infinity plus minus infinity would make the centre NaN.
  aabb local = aabb{v3{0, empty ? 0.0f : lo, 0}, v3{(f32)t->cols * t->scale.x, empty ? 0.0f : hi, (f32)t->rows * t->scale.z}};
  aabb out = phys_local_box_bounds(local, s, q, position);
  if (empty) {
    // The empty range is put back after the transform, so the caller sees min.y above max.y.
    out.min.y = inf;
    out.max.y = -inf;
  }
  return out;
}

aabb phys_trimesh_bounds(const PhysicsMeshBlob* mesh, v3 position, quat q, f32 s) {
  return phys_local_box_bounds(mesh->bounds, s, q, position);
}

aabb phys_hull_bounds(const HullBlob* hull, f32 hull_scale, v3 position, quat q, f32 s) {
  // The blob's box is unscaled and may be shared, so the hull's own scale is multiplied into s.
  return phys_local_box_bounds(hull->bounds, s * hull_scale, q, position);
}

aabb phys_compound_bounds(const PhysCompound* compound, f32 compound_scale, v3 position, quat q, f32 s) {
  // The combined scale applies to the child's offset and to its geometry alike. The recursion is
  // shallow, as compound_build accepts no compound as a child.
  f32 sc = s * compound_scale;
  aabb out = aabb_empty();
  for (u32 i = 0; i < compound->child_count; ++i) {
    const PhysCompoundChild* child = &compound->children[i];
    v3 p = v3_add(quat_rotate(q, v3_scale(child->position, sc)), position);
    quat r = quat_mul(q, child->rotation);
    aabb b;
    phys_shape_bounds(&b, &child->collider, p, r, sc);
    out = aabb_union(out, b);
  }
  return out;
}

aabb* phys_shape_bounds(aabb* out, const Collider* shape, v3 position, quat rotation, f32 s) {
  // The helpers below expect a unit quaternion, so it is normalised here. This also covers the
  // product of two rotations passed in for a compound's child.
  quat q = quat_normalize(rotation);
  switch (shape->type) {
    case ColliderType_Sphere: {
      v3 c = phys_transform_point(shape->sphere.center, s, q, position);
      f32 r = s * shape->sphere.radius;
      *out = aabb{v3{c.x - r, c.y - r, c.z - r}, v3{c.x + r, c.y + r, c.z + r}};
      break;
    }
    case ColliderType_Capsule: {
      v3 a = phys_transform_point(shape->capsule.point_a, s, q, position);
      v3 b = phys_transform_point(shape->capsule.point_b, s, q, position);
      // The box around both end points, grown by the scaled radius, encloses the capsule exactly.
      f32 r = s * shape->capsule.radius;
      *out = aabb_grow(aabb{v3_min(a, b), v3_max(a, b)}, r);
      break;
    }
    case ColliderType_Box:
      *out = phys_rotated_box(v3_scale(shape->box.center, s), v3_scale(shape->box.half_size, s), q, position);
      break;
    case ColliderType_Triangle: {
      v3 a = phys_transform_point(shape->triangle.point_a, s, q, position);
      v3 b = phys_transform_point(shape->triangle.point_b, s, q, position);
      v3 c = phys_transform_point(shape->triangle.point_c, s, q, position);
      *out = aabb{v3_min(v3_min(a, b), c), v3_max(v3_max(a, b), c)};
      break;
    }
    case ColliderType_Terrain: *out = phys_terrain_bounds(&shape->terrain, position, q, s); break;
    case ColliderType_TriMesh: *out = phys_trimesh_bounds(shape->trimesh, position, q, s); break;
    case ColliderType_Hull: *out = phys_hull_bounds(shape->hull.hull, shape->hull.scale, position, q, s); break;
    case ColliderType_Compound:
      *out = phys_compound_bounds(shape->compound.compound, shape->compound.scale, position, q, s);
      break;
    // An unknown type gives a point at the world origin, not at the given position.
    default: *out = aabb{v3{0, 0, 0}, v3{0, 0, 0}}; break;
  }
  return out;
}

aabb* phys_shape_world_bounds(aabb* out, const PhysicsWorld* world, const PhysShape* shape, v3 position, quat rotation) {
  // Both kinds use a stored local box. This spares a scan over the terrain's heights on each call,
  // and a mesh could not go through phys_shape_copy, which leaves its pointer unset.
  if (shape->type == ColliderType_Terrain || shape->type == ColliderType_TriMesh) {
    aabb local = shape->type == ColliderType_Terrain ? world->terrains[shape->geom.index].local
                                                     : ((const PhysicsMeshBlob*)world->cooked[shape->geom.index])->bounds;
    *out = phys_local_box_bounds(local, 1.0f, quat_normalize(rotation), position);
    return out;
  }
  Collider c;
  phys_shape_copy(&c, world, shape);
  return phys_shape_bounds(out, &c, position, rotation, 1.0f);
}

Collider* phys_shape_copy(Collider* out, const PhysicsWorld* world, const PhysShape* shape) {
  out->type = (ColliderType)shape->type;
  switch (shape->type) {
    case ColliderType_Sphere: out->sphere = shape->geom.sphere; break;
    case ColliderType_Capsule: out->capsule = shape->geom.capsule; break;
    case ColliderType_Box: out->box = shape->geom.box; break;
    case ColliderType_Terrain: out->terrain = world->terrains[shape->geom.index].terrain; break;
    case ColliderType_Hull: {
      // A hull is reached in two steps: the instance holds the scale and an index to the cooked
      // blob. The Collider borrows the blob, so it must not outlive it.
      const PhysHullInstance* inst = &world->hull_instances[shape->hull_instance];
      out->hull.hull = (const HullBlob*)world->cooked[inst->cooked_index];
      out->hull.scale = inst->scale;
      break;
    }
    // For other types just the type field is written and the rest of out keeps its former
    // contents. A caller must handle a triangle mesh itself.
    default: break;
  }
  return out;
}

// Scales the input in place and then copies it to out, so the caller's shape changes too. Terrain,
// meshes and triangles pass through unscaled.
Collider* phys_shape_scale(Collider* out, Collider* shape, f32 f) {
  switch (shape->type) {
    case ColliderType_Sphere:
      shape->sphere.center = v3_scale(shape->sphere.center, f);
      shape->sphere.radius *= f;
      break;
    case ColliderType_Capsule:
      shape->capsule.point_a = v3_scale(shape->capsule.point_a, f);
      shape->capsule.radius *= f;
      shape->capsule.point_b = v3_scale(shape->capsule.point_b, f);
      break;
    case ColliderType_Box:
      shape->box.center = v3_scale(shape->box.center, f);
      shape->box.half_size = v3_scale(shape->box.half_size, f);
      break;
    // The factor goes into the scale field, leaving the vertex data behind the pointer as it is.
    // Repeated calls multiply: 2 and then 3 give 6.
    case ColliderType_Hull: shape->hull.scale *= f; break;
    case ColliderType_Compound: shape->compound.scale *= f; break;
    default: break;
  }
  *out = *shape;
  return out;
}

f32 phys_shape_radius(const Collider* c, f32 factor) {
  switch (c->type) {
    // The radius is measured about the local origin and not the sphere's centre. A centre at (3,
    // 4, 0) with radius 2 gives 5 + 2 = 7.
    case ColliderType_Sphere: return (sqrtf(v3_len_sq(c->sphere.center)) + c->sphere.radius) * factor;
    case ColliderType_Capsule:
      return (fmaxf(sqrtf(v3_len_sq(c->capsule.point_a)), sqrtf(v3_len_sq(c->capsule.point_b))) + c->capsule.radius) * factor;
    // Centre distance plus half diagonal is an upper bound. It is reached when the centre lies in
    // the direction of a corner.
    case ColliderType_Box: return (sqrtf(v3_len_sq(c->box.center)) + sqrtf(v3_len_sq(c->box.half_size))) * factor;
    case ColliderType_Triangle:
      return fmaxf(sqrtf(v3_len_sq(c->triangle.point_a)),
                   fmaxf(sqrtf(v3_len_sq(c->triangle.point_b)), sqrtf(v3_len_sq(c->triangle.point_c)))) * factor;
    case ColliderType_Hull: return c->hull.scale * c->hull.hull->radius_about_origin * factor;
    case ColliderType_Compound: return c->compound.scale * c->compound.compound->radius_about_origin * factor;
    // Terrain and meshes get the largest finite f32, which stands for no usable bound; the factor
    // is not applied.
    default: return 3.4028235e38f;
  }
}

QX_PHYS_NS_END

// ---- compounds ---------------------------------------------------------------------------------

#if QX_PHYS_LEVEL == 0

static quat phys_compound_unit_rotation(quat q) {
  f32 sq = quat_dot(q, q);
  // Written as a negated test so that a NaN length falls back to the identity too, as a zero
  // quaternion does.
  if (!(sq > 0.0f)) return quat_identity();
  f32 inv = 1.0f / sqrtf(sq);
  return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

PhysCompound* compound_build(const PhysCompoundChildDesc* children, u32 count, Allocator* allocator) {
  using namespace QX_PHYS_NS;
  if (count < 1 || count > PHYS_COMPOUND_MAX_CHILDREN) {
    LOG_ERROR("physics", "compound_build: % children (1 to %)", count, PHYS_COMPOUND_MAX_CHILDREN);
    return nullptr;
  }
  v3 sum = v3{0, 0, 0};
  f32 mass_sum = 0.0f;
  // The first pass checks the children and sums their masses. It allocates nothing, so a refusal
  // here has nothing to release.
  for (u32 i = 0; i < count; ++i) {
    const PhysCompoundChildDesc* c = &children[i];
    u32 t = c->collider.type;
    if (t != ColliderType_Sphere && t != ColliderType_Capsule && t != ColliderType_Box && t != ColliderType_Hull) {
      LOG_ERROR("physics", "compound_build: child % is not a sphere, capsule, box or hull", i);
      return nullptr;
    }
    f32 m = phys_shape_volume(&c->collider) * c->density;
    // The negated comparison refuses NaN as well as zero and negative mass. It also keeps mass_sum
    // above zero for the divisions below.
    if (!(m > 0.0f)) {
      LOG_ERROR("physics", "compound_build: child % has no mass (density %)", i, (f64)c->density);
      return nullptr;
    }
    v3 w = v3_add(quat_rotate(phys_compound_unit_rotation(c->rotation), phys_shape_centroid(&c->collider)), c->position);
    mass_sum += m;
    // Weighted by mass: 1 at x = 0 and 3 at x = 4 sum to 12, and 12 / 4 puts the centre at x = 3.
    sum = v3_add(sum, v3_scale(w, m));
  }
  v3 center = v3_scale(sum, 1.0f / mass_sum);
  PhysCompoundChild* stored = (PhysCompoundChild*)allocator->alloc(allocator->ctx, sizeof(PhysCompoundChild) * count, 16, 1);
  PhysCompound* out = stored ? (PhysCompound*)allocator->alloc(allocator->ctx, sizeof(PhysCompound), 16, 1) : nullptr;
  if (!out) {
    // The allocator ran dry: give back what was taken and refuse.
    if (stored && allocator->free) allocator->free(allocator->ctx, stored);
    LOG_ERROR("physics", "compound_build: out of memory for % children", count);
    return nullptr;
  }
  f32 tensor[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  // Starting inside out, with min at +infinity and max at -infinity, lets the first union take on
  // the first child's box.
  aabb bounds = aabb{v3{__builtin_inff(), __builtin_inff(), __builtin_inff()}, v3{-__builtin_inff(), -__builtin_inff(), -__builtin_inff()}};
  f32 r_origin = 0.0f, r_center = 0.0f;
  // The second pass needs the finished mass centre, since each child's inertia is added with its
  // offset from it.
  for (u32 i = 0; i < count; ++i) {
    const PhysCompoundChildDesc* c = &children[i];
    quat q = phys_compound_unit_rotation(c->rotation);
    // The collider is copied by value, but a hull child still points to the caller's blob, which
    // must live as long as the compound.
    stored[i].collider = c->collider;
    stored[i].position = c->position;
    stored[i].rotation = q;
    f32 m = phys_shape_volume(&c->collider) * c->density;
    PhysPrincipalFrame pf;
    phys_shape_inertia(&pf, &c->collider);
    f32 R[3][3];
    // The child's principal frame is applied first and its rotation in the compound second, so R
    // leads from principal axes to compound axes.
    phys_quat_matrix(quat_mul(q, pf.frame), R);
    v3 wc = v3_add(quat_rotate(q, phys_shape_centroid(&c->collider)), c->position);
    phys_inertia_add_child(tensor, m, R, pf.moments, v3_sub(wc, center));
    aabb cb;
    phys_shape_bounds(&cb, &c->collider, c->position, q, 1.0f);
    bounds = aabb_union(bounds, cb);
    f32 rr = phys_shape_radius(&c->collider, 1.0f);
    // The child's radius is about its own origin, so adding the distance to that origin bounds it
    // from the compound's origin. The next line does the same from the mass centre.
    r_origin = fmaxf(r_origin, sqrtf(v3_len_sq(c->position)) + rr);
    r_center = fmaxf(r_center, sqrtf(v3_len_sq(v3_sub(c->position, center))) + rr);
  }
  // Per unit mass, then its principal axes.
  f32 A[3][3];
  for (u32 a = 0; a < 3; ++a)
    for (u32 b = 0; b < 3; ++b) A[a][b] = tensor[a][b] / mass_sum;
  f32 V[3][3];
  // From here on the diagonal of A holds the principal moments and V the axes, which are read as a
  // rotation matrix.
  math_sym3_eigen(A, V);
  quat fq;
  f32 tr = V[0][0] + V[1][1] + V[2][2];
  // Turns V into a quaternion, computing the largest safe component first so that the divisor
  // stays away from zero. For the identity tr is 3, sq is 2 and w is 1. For a half turn about x,
  // with diagonal (1, -1, -1), tr is -1 and the next branch gives x = 1.
  if (tr >= 0.0f) {
    f32 sq = sqrtf(tr + 1.0f);
    f32 k = 0.5f / sq;
    fq = quat{(V[2][1] - V[1][2]) * k, (V[0][2] - V[2][0]) * k, (V[1][0] - V[0][1]) * k, 0.5f * sq};
  } else if (V[0][0] >= V[1][1] && V[0][0] >= V[2][2]) {
    f32 sq = sqrtf(1.0f + V[0][0] - V[1][1] - V[2][2]);
    f32 k = 0.5f / sq;
    fq = quat{0.5f * sq, (V[0][1] + V[1][0]) * k, (V[0][2] + V[2][0]) * k, (V[2][1] - V[1][2]) * k};
  } else if (V[1][1] >= V[2][2]) {
    f32 sq = sqrtf(1.0f + V[1][1] - V[0][0] - V[2][2]);
    f32 k = 0.5f / sq;
    fq = quat{(V[0][1] + V[1][0]) * k, 0.5f * sq, (V[1][2] + V[2][1]) * k, (V[0][2] - V[2][0]) * k};
  } else {
    f32 sq = sqrtf(1.0f + V[2][2] - V[0][0] - V[1][1]);
    f32 k = 0.5f / sq;
    fq = quat{(V[0][2] + V[2][0]) * k, (V[1][2] + V[2][1]) * k, 0.5f * sq, (V[1][0] - V[0][1]) * k};
  }
  out->bounds = bounds;
  out->center = center;
  out->mass = mass_sum;
  // Normalised again to remove the rounding error left by the eigenvectors and the conversion.
  out->principal_frame = phys_compound_unit_rotation(fq);
  // These moments are per unit mass, since the tensor was divided by mass_sum. A user has to
  // multiply by the mass to get the full inertia.
  out->principal_inertia = v3{A[0][0], A[1][1], A[2][2]};
  out->radius_about_center = r_center;
  out->radius_about_origin = r_origin;
  out->child_count = count;
  // The compound and its child array are two separate blocks from the caller's allocator, and both
  // have to be released.
  out->children = stored;
  return out;
}

#endif
