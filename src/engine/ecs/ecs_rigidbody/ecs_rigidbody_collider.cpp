// Collider conversion of the rigid-body world, collider and mass fingerprints, and mass data from
// RigidBodyMassProperties.
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"

#include "engine/physics/physics_mass.h"
#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

// Turns a body's collider into the shape descriptions the physics world takes, and makes 32-bit
// fingerprints of collider settings and mass components. Convex colliders get the body scale baked
// into their geometry and the body mass spread over them as density, while meshes and terrain take
// their own branches, which set no density. The fingerprints share one folded hash over raw bytes.
// An explicit mass component takes a separate path that rotates its principal inertia into tensor
// terms.
const char* kChannel = "ecs_rigidbody";

// Appends fields to a byte buffer for hashing (never padding).
struct HashBytes {
  // put does not check this bound, so a key's fields must fit. The longest key is a capsule with a
  // mesh and a sensor mode: 36 + 8 + 4 + 28 = 76 bytes with 8-byte pointers.
  u8 bytes[192];
  u32 n = 0;
  void put(const void* p, u32 size) {
    memcpy(bytes + n, p, size);
    n += size;
  }
};

}  // namespace

// XORs the upper half into the lower, so both halves of the 64-bit hash count.
u32 erb_fold_hash(const void* data, u64 size) {
  u64 h = wyhash(data, size, 0);
  return (u32)(h >> 32) ^ (u32)h;
}

// Writes only out->collider, and only on success, so the rotation, friction and filter the caller
// has already set survive.
u32 collider_convex_shape(const Collider* c, f32 s, PhysicsShapeDesc* out) {
  Collider g = {};
  g.type = c->type;
  switch (c->type) {
    case ColliderType_Sphere:
      g.sphere.center = v3_scale(c->sphere.center, s);
      g.sphere.radius = c->sphere.radius * s;
      break;
    case ColliderType_Capsule:
      g.capsule.point_a = v3_scale(c->capsule.point_a, s);
      g.capsule.point_b = v3_scale(c->capsule.point_b, s);
      g.capsule.radius = c->capsule.radius * s;
      break;
    case ColliderType_Box:
      g.box.center = v3_scale(c->box.center, s);
      g.box.half_size = v3_scale(c->box.half_size, s);
      break;
    case ColliderType_Hull:
      g = *c;
      g.hull.scale = c->hull.scale * s;
      break;
    default: return 0;
  }
  out->collider = g;
  return 1;
}

ErbShapesResult ecs_rigidbody_collider_shapes(const ColliderBody* body, const PhysicsMeshBlob* mesh, u32 is_static,
                                              f32 mass, f32 friction, f32 restitution, Allocator* allocator,
                                              PhysicsShapeDesc** out_shapes, u32* out_count) {
  *out_shapes = nullptr;
  *out_count = 0;
  const Collider* c = &body->collider;
  // A scale that is zero, negative or NaN counts as 1.
  f32 s = body->scale > 0.0f ? body->scale : 1.0f;
  auto entries = [&](u32 n) {
    PhysicsShapeDesc* e = (PhysicsShapeDesc*)allocator->alloc(allocator->ctx, sizeof(PhysicsShapeDesc) * (n ? n : 1), 16, 1);
    for (u32 i = 0; i < n; ++i) {
      e[i].rotation = quat{0, 0, 0, 1};
      e[i].friction = friction;
      e[i].restitution = restitution;
      e[i].category = body->filter.category;
      e[i].mask = body->filter.mask;
      e[i].group = body->filter.group;
    }
    return e;
  };
  if (c->type == ColliderType_TriMesh && !mesh)
    return {0, "a trimesh needs a v2 mesh (collider_mesh or RigidBodyMesh): the v2 backend never re-cooks"};
  // A supplied mesh takes precedence over the collider's own type, so this test precedes the type
  // branches.
  if (mesh) {
    if (s != 1.0f) return {0, "a v2 mesh has no scale"};
    PhysicsShapeDesc* e = entries(1);
    e->mesh = mesh;
    *out_shapes = e;
    *out_count = 1;
    return {1, nullptr};
  }
  if (c->type == ColliderType_Terrain) {
    if (!is_static) return {0, "a terrain collider is static only"};
    PhysicsShapeDesc* e = entries(1);
    e->collider = *c;
    e->collider.terrain.scale = v3_scale(c->terrain.scale, s);
    *out_shapes = e;
    *out_count = 1;
    return {1, nullptr};
  }
  if (c->type == ColliderType_Compound) {
    const PhysCompound* comp = c->compound.compound;
    // Body and compound scales multiply: 2 and 0.5 leave the children at 1. Child offsets take the
    // same factor, which keeps the layout in proportion.
    f32 s2 = s * c->compound.scale;
    u32 n = comp ? comp->child_count : 0;
    PhysicsShapeDesc* e = entries(n ? n : 1);
    f32 volume = 0.0f;
    for (u32 i = 0; i < n; ++i) {
      const PhysCompoundChild* ch = &comp->children[i];
      if (!collider_convex_shape(&ch->collider, s2, &e[i])) return {0, "a compound child is not convex"};
      e[i].position = v3_scale(ch->position, s2);
      e[i].rotation = ch->rotation;
      volume += QX_PHYS_NS::phys_shape_volume(&e[i].collider);
    }
    // Density needs the summed volume, hence a second loop. Child volumes 1 and 3 with mass 8 give
    // density 2, so the children weigh 2 and 6. A zero volume gives density 0 instead of a
    // division by zero.
    for (u32 i = 0; i < n; ++i) e[i].density = volume > 0.0f ? mass / volume : 0.0f;
    *out_shapes = e;
    *out_count = n;
    return {1, nullptr};
  }
  PhysicsShapeDesc* e = entries(1);
  if (!collider_convex_shape(c, s, e))
    return {0, "the collider is not a sphere, capsule, box, hull, compound, trimesh or static terrain"};
  f32 volume = QX_PHYS_NS::phys_shape_volume(&e->collider);
  e->density = volume > 0.0f ? mass / volume : 0.0f;
  *out_shapes = e;
  *out_count = 1;
  return {1, nullptr};
}

u32 ecs_rigidbody_collider_hash(const ColliderBody* body, const PhysicsMeshBlob* mesh, u32 sensor_mode) {
  HashBytes h;
  const Collider* c = &body->collider;
  h.put(&c->type, 4);
  h.put(&body->scale, 4);
  h.put(&body->filter.category, 4);
  h.put(&body->filter.mask, 4);
  h.put(&body->filter.group, 4);
  h.put(&body->exclusion.key, 4);
  h.put(&body->exclusion.index, 4);
  h.put(&body->exclusion.mask, 8);
  // Hashes the mesh's address, not its contents.
  if (mesh) h.put(&mesh, sizeof(mesh));
  if (sensor_mode) h.put(&sensor_mode, 4);
  switch (c->type) {
    case ColliderType_Sphere: h.put(&c->sphere, 16); break;
    case ColliderType_Capsule: h.put(&c->capsule, 28); break;
    case ColliderType_Box: h.put(&c->box, 24); break;
    case ColliderType_TriMesh: h.put(&c->trimesh, 8); break;
    // The pointer and the scale; never the padding after them.
    case ColliderType_Hull:
      h.put(&c->hull.hull, 8);
      h.put(&c->hull.scale, 4);
      break;
    case ColliderType_Compound:
      h.put(&c->compound.compound, 8);
      h.put(&c->compound.scale, 4);
      break;
    default: break;
  }
  return erb_fold_hash(h.bytes, h.n);
}

u32 ecs_v2_mass_signature(const RigidBodyMassProperties* props) {
  if (!props) return 0;
  // The low bit is forced on because 0 is reserved for a null component: a hash of 6 becomes 7.
  return erb_fold_hash(props, sizeof(*props)) | 1u;
}

u32 ecs_v2_mass_from_component(u64 entity, const RigidBody* body, const RigidBodyMassProperties* props,
                               PhysicsMassData* out) {
  v3 ii = props->inverse_inertia;
  f32 sum = ii.x + ii.y + ii.z;
  // The negated comparisons also reject NaN. The sum exposes an infinite component, since positive
  // terms cannot cancel it.
  if (!(ii.x > 0.0f) || !(ii.y > 0.0f) || !(ii.z > 0.0f) || !isfinite(sum)) {
    LOG_ERROR(kChannel,
              "ecs_rigidbody v2: entity %'s RigidBodyMassProperties needs a positive finite inverse inertia; its "
              "shapes' mass is used",
              entity);
    return 0;
  }
  quat q = props->inertia_rotation;
  f32 len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // A zero or NaN length fails this test and falls back to the identity rotation.
  if (len > 0.0f) {
    q = quat{q.x / len, q.y / len, q.z / len, q.w / len};
  } else {
    q = quat{0, 0, 0, 1};
  }
  // Rotation matrix of the unit quaternion.
  f32 r[3][3] = {
      {1 - 2 * (q.y * q.y + q.z * q.z), 2 * (q.x * q.y - q.z * q.w), 2 * (q.x * q.z + q.y * q.w)},
      {2 * (q.x * q.y + q.z * q.w), 1 - 2 * (q.x * q.x + q.z * q.z), 2 * (q.y * q.z - q.x * q.w)},
      {2 * (q.x * q.z - q.y * q.w), 2 * (q.y * q.z + q.x * q.w), 1 - 2 * (q.x * q.x + q.y * q.y)},
  };
  f32 d[3] = {1.0f / ii.x, 1.0f / ii.y, 1.0f / ii.z};
  f32 t[3][3];
  // Computes R * diag(d) * R^T, which is symmetric, so six terms are enough below. Inverse inertia
  // (1, 0.5, 0.25) gives d = (1, 2, 4); a quarter turn about z swaps the first two, so xx = 2, yy
  // = 1, zz = 4 and the products are 0.
  for (u32 i = 0; i < 3; ++i)
    for (u32 j = 0; j < 3; ++j) t[i][j] = r[i][0] * d[0] * r[j][0] + r[i][1] * d[1] * r[j][1] + r[i][2] * d[2] * r[j][2];
  memset(out, 0, sizeof(*out));
  out->mass = body->inverse_mass > 0.0f ? 1.0f / body->inverse_mass : 0.0f;
  out->center = props->center;
  out->xx = t[0][0];
  out->yy = t[1][1];
  out->zz = t[2][2];
  out->xy = t[0][1];
  out->xz = t[0][2];
  out->yz = t[1][2];
  return 1;
}
