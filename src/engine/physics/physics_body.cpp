/*
 * Turns body descriptors into stored bodies. A descriptor is validated, given a slot with a
 * generation, and its mass, extent and shapes are worked out; the starting state goes into a
 * creation record, and a queued command points at that record. Shapes draw on tables held by the
 * world, where equal hulls, boxes and terrains are found by hash and counted by reference. Slots
 * and shapes are recycled through free lists, so a handle counts only while its generation
 * matches. Adding may move the world's arrays, so pointers into them must be taken after the call
 * that can grow them.
 */
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_mass.h"
#include "engine/physics/physics_sensor.h"
#include "engine/physics/physics_world.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

// The same source is compiled once per CPU level; the namespace keeps the copies apart when they
// are linked into one program.
QX_PHYS_NS_BEGIN

// ---- handles ---------------------------------------------------------------------------------

bool phys_handle_live(const PhysicsWorld* w, PhysicsHandle h) {
  // An empty upper half is refused first, which covers the handle 0 that a failed creation
  // returns.
  if (!w || (h >> 32) == 0) return false;
  u32 index = physics_handle_index(h);
  if (index >= w->slot_count) return false;
  const PhysBodySlot* s = &w->slots[index];
  // A slot that is still pending passes, so a handle works from the moment phys_body_add returns.
  // After phys_slot_free the generation differs and old handles fail, even when the slot is in use
  // again.
  return s->generation == physics_handle_generation(h) && s->set != PHYS_SLOT_FREE;
}

// ---- validation ------------------------------------------------------------------------------

static bool phys_mass_data_valid(const PhysicsMassData* m) {
  // One sum tests ten numbers: a NaN or an infinity in any term leaves the total non-finite, and
  // opposite infinities add up to NaN. Finite values so large that their sum overflows are refused
  // as well.
  f32 sum = m->mass + m->center.x + m->center.y + m->center.z + m->xx + m->yy + m->zz + m->xy + m->xz + m->yz;
  if (!f32_finite(sum)) return false;
  if (m->mass < 0.0f || m->xx < 0.0f || m->yy < 0.0f || m->zz < 0.0f) return false;
  f32 det = m->xx * (m->yy * m->zz - m->yz * m->yz) - m->xy * (m->xy * m->zz - m->yz * m->xz) +
            m->xz * (m->xy * m->yz - m->yy * m->xz);
  // A zero determinant is accepted, for example a tensor of zeros, and later gets a zero inverse.
  // With xx = yy = zz = 1 and xy = 2 the result is 1 - 4 = -3, which is refused. A NaN fails the
  // comparison too.
  return det >= 0.0f;
}

bool phys_mass_data_check(const PhysicsMassData* m) { return phys_mass_data_valid(m); }

static bool phys_terrain_valid(const TerrainCollider* t) {
  if (t->rows < 1 || t->rows > 32767 || t->cols < 1 || t->cols > 32767) return false;
  if ((u64)t->rows * (u64)t->cols >= (1ull << 31)) return false;
  // Only the presence of the tables is tested, not their contents.
  if (!t->heights || !t->patches || !t->tiles || !t->quarters || !t->sections) return false;
  // Written as "greater than" so that a NaN scale fails along with zero and negative ones.
  return t->scale.x > 0.0f && t->scale.y > 0.0f && t->scale.z > 0.0f;
}

// Sizes, poses and densities of a shape are finite numbers.
static bool phys_shape_desc_finite(const PhysicsBodyShapeDesc* s) {
  if (!v3_finite(s->position) || !quat_finite(s->rotation) || !f32_finite(s->density)) return false;
  // With a mesh set the collider is not used, so its fields may hold anything and must not be
  // tested.
  if (s->mesh) return true;
  const Collider* c = &s->collider;
  switch (c->type) {
    case ColliderType_Sphere: return v3_finite(c->sphere.center) && f32_finite(c->sphere.radius);
    case ColliderType_Capsule:
      return v3_finite(c->capsule.point_a) && v3_finite(c->capsule.point_b) && f32_finite(c->capsule.radius);
    case ColliderType_Box: return v3_finite(c->box.center) && v3_finite(c->box.half_size);
    case ColliderType_Hull: return f32_finite(c->hull.scale);
    default: return true;
  }
}

// Checks run from the outside in: the type and list pointer first, so the loops may read the
// shapes, then the kind of each shape, and finite numbers last, when the collider type is known to
// be valid. Each refusal logs the caller's name from op and returns false with nothing changed.
bool phys_body_desc_validate(const PhysicsBodyDesc* d, const char* op) {
  // The cast turns a negative type into a huge number, so one comparison covers both ends of the
  // range. A null shape list is fine as long as the count is 0.
  if (!d || (u32)d->type > 2 || (d->shape_count && !d->shapes)) {
    LOG_ERROR("physics", "%: bad type or shape list", op);
    return false;
  }
  if (d->locks >= PHYSICS_LOCK_LIMIT || (u32)d->mass_mode > 2) {
    LOG_ERROR("physics", "%: bad locks or mass override", op);
    return false;
  }
  // Mass data is tested only where phys_body_add will read it; static and kinematic bodies ignore
  // it.
  if (d->type == PHYSICS_BODY_DYNAMIC && d->mass_mode == PHYSICS_MASS_GIVEN_DATA && !phys_mass_data_valid(&d->mass_data)) {
    LOG_ERROR("physics", "%: the mass data is not finite, non-negative and of non-negative determinant", op);
    return false;
  }
  for (u32 i = 0; i < d->shape_count; ++i) {
    const PhysicsBodyShapeDesc* s = &d->shapes[i];
    bool ok;
    if (s->mesh) {
      // A set mesh takes precedence over the collider, whose type is then not looked at.
      ok = d->type != PHYSICS_BODY_DYNAMIC;
    } else {
      switch (s->collider.type) {
        case ColliderType_Sphere:
        case ColliderType_Capsule:
        case ColliderType_Box: ok = true; break;
        case ColliderType_Terrain: ok = d->type == PHYSICS_BODY_STATIC && phys_terrain_valid(&s->collider.terrain); break;
        // The hull pointer is followed later for its inner radius and its cooked data, so null has
        // to stop here.
        case ColliderType_Hull: ok = s->collider.hull.hull != nullptr; break;
        default: ok = false; break;
      }
    }
    if (!ok) {
      LOG_ERROR("physics",
                "%: shape % is not a sphere, capsule, box, hull, a non-dynamic body's v2 mesh or a static body's cooked "
                "terrain",
                op, i);
      return false;
    }
  }
  // Non-finite numbers would reach the collision code's assertions: refuse them here.
  bool finite = v3_finite(d->position) && quat_finite(d->rotation) && v3_finite(d->linear_velocity) &&
                v3_finite(d->angular_velocity);
  if (d->type == PHYSICS_BODY_DYNAMIC && d->mass_mode == PHYSICS_MASS_GIVEN_MASS) finite = finite && f32_finite(d->mass_data.mass);
  // The loop ends at the first shape that is not finite, since finite is part of its condition.
  for (u32 i = 0; finite && i < d->shape_count; ++i) finite = phys_shape_desc_finite(&d->shapes[i]);
  if (!finite) {
    LOG_ERROR("physics", "%: a position, rotation, velocity, mass or shape size is not finite", op);
    return false;
  }
  return true;
}

// ---- mass ------------------------------------------------------------------------------------

static f32 phys_det3(const f32 t[6]) {
  // Symmetric tensors are packed as xx, yy, zz, xy, xz, yz throughout, and the inverse uses the
  // same order.
  f32 xx = t[0], yy = t[1], zz = t[2], xy = t[3], xz = t[4], yz = t[5];
  return xx * (yy * zz - yz * yz) - xy * (xy * zz - yz * xz) + xz * (xy * yz - yy * xz);
}

// Inverse of a symmetric tensor (xx, yy, zz, xy, xz, yz); all zero when its determinant is not above 0.
static void phys_inv_sym3(const f32 t[6], f32 out[6]) {
  f32 det = phys_det3(t);
  // The negated test also catches a NaN determinant. A zero inverse means that torques do not turn
  // the body, which avoids a division by zero for flat or empty tensors.
  if (!(det > 0.0f)) {
    memset(out, 0, sizeof(f32) * 6);
    return;
  }
  f32 xx = t[0], yy = t[1], zz = t[2], xy = t[3], xz = t[4], yz = t[5];
  f32 inv = 1.0f / det;
  // Cofactors over the determinant; six are enough because the inverse is symmetric too. For a
  // diagonal of 2, 4, 5 the determinant is 40, and the results are 20/40 = 0.5, 10/40 = 0.25 and
  // 8/40 = 0.2.
  out[0] = (yy * zz - yz * yz) * inv;
  out[1] = (xx * zz - xz * xz) * inv;
  out[2] = (xx * yy - xy * xy) * inv;
  out[3] = (xz * yz - xy * zz) * inv;
  out[4] = (xy * yz - xz * yy) * inv;
  out[5] = (xy * xz - xx * yz) * inv;
}

// True only when every linear lock bit is set. A body locked on one or two axes keeps its inverse
// mass.
static bool phys_linear_locked(u32 locks) { return (locks & PHYSICS_LOCK_LINEAR) == PHYSICS_LOCK_LINEAR; }

// Derives both inverses from mass and inertia, so it has to run again after either of them or the
// locks change. A mass of 0 gives an inverse of 0. Angular locks do not alter the inverse inertia
// here; they travel in the flags of the state row.
void phys_mass_row_finish(PhysMassRow* m, u32 locks) {
  m->inv_mass = (m->mass > 0.0f && !phys_linear_locked(locks)) ? 1.0f / m->mass : 0.0f;
  phys_inv_sym3(m->inertia, m->inv_inertia);
}

// Fills the mass row and centre of mass by one of three routes: given data is copied and the
// shapes are ignored, a given mass rescales what the shapes produce, and otherwise the shapes
// decide alone.
void phys_body_mass_properties(PhysicsWorld* w, const PhysicsBodyDesc* d, PhysMassRow* m, v3* local_center) {
  (void)w;
  // Clears the whole row, including extent and speed limits, so callers must write those
  // afterwards.
  memset(m, 0, sizeof(*m));
  *local_center = v3{0, 0, 0};
  if (d->mass_mode == PHYSICS_MASS_GIVEN_DATA) {
    m->mass = d->mass_data.mass;
    *local_center = d->mass_data.center;
    m->inertia[0] = d->mass_data.xx;
    m->inertia[1] = d->mass_data.yy;
    m->inertia[2] = d->mass_data.zz;
    m->inertia[3] = d->mass_data.xy;
    m->inertia[4] = d->mass_data.xz;
    m->inertia[5] = d->mass_data.yz;
  } else {
    PhysMassProperties p;
    phys_mass_from_shapes(&p, d->shapes, d->shape_count, 0);
    // Shapes that give no positive mass leave nothing to scale to the requested mass, so the sum
    // is taken a second time with the last argument set to 1.
    if (d->mass_mode == PHYSICS_MASS_GIVEN_MASS && !(p.mass > 0.0f)) phys_mass_from_shapes(&p, d->shapes, d->shape_count, 1);
    f32 t[6] = {p.inertia[0][0], p.inertia[1][1], p.inertia[2][2], p.inertia[1][0], p.inertia[2][0], p.inertia[2][1]};
    *local_center = p.center;
    m->mass = p.mass;
    if (d->mass_mode == PHYSICS_MASS_GIVEN_MASS) {
      f32 given = d->mass_data.mass;
      // Inertia grows in proportion to mass, so one factor serves all six terms: a given mass of
      // 10 over a shape mass of 4 scales them by 2.5. If the shape mass is still 0, the factor is
      // 0 and the fallback below takes over.
      f32 ratio = p.mass != 0.0f ? given / p.mass : 0.0f;
      for (u32 i = 0; i < 6; ++i) t[i] *= ratio;
      m->mass = given;
      // A positive mass must not end up with an inertia that cannot be inverted. The substitute is
      // that of a solid sphere of radius 1, two fifths of the mass, so a mass of 10 gets 4 on each
      // axis.
      if (given > 0.0f && !(phys_det3(t) > 0.0f)) {
        t[0] = t[1] = t[2] = 0.4f * given;
        t[3] = t[4] = t[5] = 0.0f;
      }
    }
    memcpy(m->inertia, t, sizeof(t));
  }
  phys_mass_row_finish(m, d->locks);
}

// Smallest radius of a collider (0 for mesh and terrain kinds).
static f32 phys_collider_radius(const Collider* c) {
  switch (c->type) {
    case ColliderType_Sphere: return c->sphere.radius;
    case ColliderType_Capsule: return c->capsule.radius;
    case ColliderType_Box: {
      v3 h = c->box.half_size;
      // The smallest half size is the radius of the largest sphere that fits inside: 3, 1, 2 gives
      // 1.
      f32 r = h.x < h.y ? h.x : h.y;
      return r < h.z ? r : h.z;
    }
    case ColliderType_Hull: return c->hull.hull->inner_radius * c->hull.scale;
    default: return 0.0f;
  }
}

// Extent and smallest radius of a list of (collider, pose) pairs about a centre.
struct PhysExtentAcc {
  v3 extent;
  f32 min_radius;
  bool any;
  bool has_mesh;
};

// Widens the extent, axis by axis, to the farther of the two box faces from the centre. For a box
// from -1 to 3 the distance is 3 about centre 0 but 2 about centre 1, so the extent has to be
// rebuilt when the centre of mass moves.
static void phys_extent_add(PhysExtentAcc* acc, aabb b, v3 center, f32 radius, bool mesh) {
  v3 lo = v3_abs(v3_sub(b.min, center));
  v3 hi = v3_abs(v3_sub(b.max, center));
  acc->extent = v3_max(acc->extent, v3_max(lo, hi));
  if (mesh) acc->has_mesh = true;
  // The first shape sets the radius outright; the accumulator starts at 0, which would otherwise
  // win each later minimum.
  acc->min_radius = acc->any ? (radius < acc->min_radius ? radius : acc->min_radius) : radius;
  acc->any = true;
}

static void phys_extent_finish(const PhysExtentAcc* acc, PhysMassRow* m) {
  // One mesh or terrain among the shapes forces the radius to 0, whatever the others have, and so
  // does an empty shape list.
  m->extent = acc->extent;
  m->min_radius = acc->has_mesh ? 0.0f : (acc->any ? acc->min_radius : 0.0f);
}

// Works from the descriptor, before the shapes exist in the world. Only the shape's own pose is
// applied, so the bounds and the centre are both in body space.
static void phys_desc_extent(const PhysicsBodyDesc* d, v3 center, PhysMassRow* m) {
  PhysExtentAcc acc = {};
  for (u32 i = 0; i < d->shape_count; ++i) {
    const PhysicsBodyShapeDesc* s = &d->shapes[i];
    aabb b;
    if (s->mesh) {
      const PhysicsMeshBlob* mb = (const PhysicsMeshBlob*)s->mesh;
      b = phys_trimesh_bounds(mb, s->position, quat_normalize(quat_or_identity(s->rotation)), 1.0f);
      phys_extent_add(&acc, b, center, 0.0f, true);
      continue;
    }
    phys_shape_bounds(&b, &s->collider, s->position, quat_or_identity(s->rotation), 1.0f);
    bool mesh = s->collider.type == ColliderType_Terrain;
    phys_extent_add(&acc, b, center, mesh ? 0.0f : phys_collider_radius(&s->collider), mesh);
  }
  phys_extent_finish(&acc, m);
}

// Same result as phys_desc_extent, but read from the stored shapes of a body that already exists.
void phys_body_extent(const PhysicsWorld* w, u32 body, v3 center, PhysMassRow* m) {
  PhysExtentAcc acc = {};
  // An empty list is stored as -1, which becomes all ones in the cast and equals PHYS_NONE, so the
  // loop body is skipped.
  for (u32 si = (u32)w->bodies[body].first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
    const PhysShape* s = &w->shapes[si];
    aabb b;
    phys_shape_world_bounds(&b, w, s, s->position, quat_or_identity(s->rotation));
    bool mesh = s->type == ColliderType_Terrain || s->type == ColliderType_TriMesh;
    f32 radius = 0.0f;
    if (!mesh) {
      Collider c;
      phys_shape_copy(&c, w, s);
      radius = phys_collider_radius(&c);
    }
    phys_extent_add(&acc, b, center, radius, mesh);
  }
  phys_extent_finish(&acc, m);
}

// ---- shared geometry -------------------------------------------------------------------------

static u32 phys_mix32(u64 k) {
  // Shifts with xor and multiplications by odd numbers can all be undone in 64 bits, so different
  // keys stay different until the final cut to 32 bits.
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return (u32)k;
}

static u64 phys_hash_bytes(const void* p, u32 n) {
  const u8* b = (const u8*)p;
  // The hash covers raw bytes, so keys must match bit for bit: 0.0 and -0.0 count as different.
  u64 h = 0xcbf29ce484222325ull;
  for (u32 i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  return h;
}

// Finds the value stored for `hash` that `match` accepts, or all ones.
typedef bool PhysMapMatch(const PhysicsWorld* w, u32 value, const void* key);

static u32 phys_map_find(const PhysicsWorld* w, const PhysMap* map, u32 hash, PhysMapMatch* match, const void* key) {
  // The mask works only if the number of slots is a power of two, which doubling preserves.
  u32 mask = map->slots - 1;
  for (u32 i = hash & mask;; i = (i + 1) & mask) {
    u64 e = map->entries[i];
    // All ones marks an empty entry and ends the probe run. phys_map_insert keeps at least half of
    // the entries empty, so the endless loop does reach one.
    if (e == ~0ull) return PHYS_NONE;
    // The stored hash is compared in full before match is called, which spares most visits to the
    // table behind the index.
    if ((u32)(e >> 32) == hash && match(w, (u32)e, key)) return (u32)e;
  }
}

// Adds without looking for an equal key, so callers search first. An entry holds the hash in its
// upper half and the value in its lower half.
static void phys_map_insert(PhysicsWorld* w, PhysMap* map, u32 hash, u32 value) {
  // Keeps the map at most half full. With 64 slots the 32nd entry still fits, as 2 * 32 is not
  // above 64, while the 33rd doubles the map to 128 first.
  if (2 * (map->count + 1) > map->slots) {
    u32 slots = map->slots * 2;
    u64* old = map->entries;
    u32 old_slots = map->slots;
    // A fresh block is taken instead of growing the old one, because entries move to new places
    // and the old ones must stay readable meanwhile.
    map->entries = (u64*)phys_world_realloc(w, nullptr, 0, sizeof(u64) * slots, 64);
    memset(map->entries, 0xff, sizeof(u64) * slots);
    map->slots = slots;
    for (u32 i = 0; i < old_slots; ++i) {
      if (old[i] == ~0ull) continue;
      // The stored hash is enough to find the new place, so the keys themselves are not needed.
      for (u32 j = (u32)(old[i] >> 32) & (slots - 1);; j = (j + 1) & (slots - 1)) {
        if (map->entries[j] == ~0ull) {
          map->entries[j] = old[i];
          break;
        }
      }
    }
    tlsf_allocator_free(w->heap, old);
  }
  u32 mask = map->slots - 1;
  for (u32 i = hash & mask;; i = (i + 1) & mask) {
    if (map->entries[i] == ~0ull) {
      map->entries[i] = ((u64)hash << 32) | value;
      map->count++;
      return;
    }
  }
}

// Removes the entry holding `value` for `hash`, shifting the rest of its probe run back.
static void phys_map_remove(PhysMap* map, u32 hash, u32 value) {
  u32 mask = map->slots - 1;
  u32 i = hash & mask;
  for (;; i = (i + 1) & mask) {
    u64 e = map->entries[i];
    if (e == ~0ull) return;
    if ((u32)(e >> 32) == hash && (u32)e == value) break;
  }
  u32 hole = i;
  // Simply emptying the entry would cut the run, and a search for a later entry would stop at the
  // gap. The scan therefore pulls later entries back until it meets an empty one.
  for (u32 j = (hole + 1) & mask;; j = (j + 1) & mask) {
    u64 e = map->entries[j];
    if (e == ~0ull) break;
    u32 home = (u32)(e >> 32) & mask;
    // Move e into the hole when its home lies cyclically at or before the hole.
    bool move = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    // In a map of 8 with the hole at 2, an entry at 3 whose home is 2 moves, while one whose home
    // is 3 stays, since a search for it starts past the hole. Across the end, with the hole at 7,
    // an entry at 0 with home 7 moves.
    if (move) {
      map->entries[hole] = e;
      hole = j;
    }
  }
  map->entries[hole] = ~0ull;
  map->count--;
}

// Cooked data is identified by address, so two equal blobs at different addresses get separate
// entries.
static bool phys_cooked_match(const PhysicsWorld* w, u32 value, const void* key) { return w->cooked[value] == key; }

// The index of a cooked root in the pointer table, registered once.
static u32 phys_cooked_intern(PhysicsWorld* w, const void* root) {
  u32 hash = phys_mix32((u64)(uintptr_t)root);
  u32 found = phys_map_find(w, &w->mesh_map, hash, phys_cooked_match, root);
  if (found != PHYS_NONE) return found;
  w->cooked = (const void**)phys_array_reserve(w, (void*)w->cooked, w->cooked_count, &w->cooked_capacity, w->cooked_count + 1,
                                               sizeof(void*));
  u32 index = w->cooked_count++;
  w->cooked[index] = root;
  phys_map_insert(w, &w->mesh_map, hash, index);
  return index;
}

// Identity of a shared hull. A box has PHYS_NONE as cooked_index and is told apart by its centre
// and half size; a cooked hull leaves those at zero and differs by index and scale.
struct PhysHullKey {
  u32 cooked_index;
  f32 scale;
  v3 center;
  v3 half_size;
};

static bool phys_hull_match(const PhysicsWorld* w, u32 value, const void* key) {
  const PhysHullKey* k = (const PhysHullKey*)key;
  const PhysHullInstance* h = &w->hull_instances[value];
  return h->cooked_index == k->cooked_index && h->scale == k->scale && memcmp(&h->center, &k->center, sizeof(v3)) == 0 &&
         memcmp(&h->half_size, &k->half_size, sizeof(v3)) == 0;
}

// Returns an instance for the key and counts one reference for the caller, who must give it back
// through phys_hull_instance_release. Equal boxes or hulls share one instance.
static u32 phys_hull_instance_acquire(PhysicsWorld* w, const PhysHullKey* key) {
  u32 hash = phys_mix32(phys_hash_bytes(key, sizeof(*key)));
  u32 found = phys_map_find(w, &w->convex_map, hash, phys_hull_match, key);
  if (found != PHYS_NONE) {
    w->hull_instances[found].refs++;
    return found;
  }
  u32 index;
  if (w->free_hull_instance >= 0) {
    index = (u32)w->free_hull_instance;
    // While an instance is free, its refs field holds the index of the next free one, so it has to
    // be read before the memset below.
    w->free_hull_instance = (i32)w->hull_instances[index].refs;  // free list link
  } else {
    w->hull_instances = (PhysHullInstance*)phys_array_reserve(w, w->hull_instances, w->hull_instance_high,
                                                              &w->hull_instance_capacity, w->hull_instance_high + 1,
                                                              sizeof(PhysHullInstance));
    index = w->hull_instance_high++;
  }
  PhysHullInstance* h = &w->hull_instances[index];
  memset(h, 0, sizeof(*h));
  h->cooked_index = key->cooked_index;
  h->scale = key->scale;
  h->center = key->center;
  h->half_size = key->half_size;
  h->refs = 1;
  h->hash = hash;
  if (key->cooked_index == PHYS_NONE) {
    // A box has no cooked data, so its hull is built here and belongs to the instance. The
    // vertices pointer is kept as the block to free on release.
    phys_box_hull_view(&h->view, key->center, key->half_size, &w->allocator);
    h->data = (void*)h->view.vertices;
    h->owns_data = 1;
  } else {
    hull_view_init(&h->view, (const HullBlob*)w->cooked[key->cooked_index]);
  }
  phys_map_insert(w, &w->convex_map, hash, index);
  return index;
}

static void phys_hull_instance_release(PhysicsWorld* w, u32 index) {
  PhysHullInstance* h = &w->hull_instances[index];
  if (--h->refs) return;
  if (h->owns_data && h->data) tlsf_allocator_free(w->heap, h->data);
  // Must come before the memset, which would erase the hash that locates the map entry.
  phys_map_remove(&w->convex_map, (u32)h->hash, index);
  memset(h, 0, sizeof(*h));
  h->refs = (u32)w->free_hull_instance;
  w->free_hull_instance = (i32)index;
}

static bool phys_terrain_match(const PhysicsWorld* w, u32 value, const void* key) {
  return memcmp(&w->terrains[value].terrain, key, sizeof(TerrainCollider)) == 0;
}

// Registers a terrain once per distinct collider struct and counts its users. An entry whose count
// has fallen to 0 stays in the map, so adding the same terrain again finds it and counts up from
// 0.
static u32 phys_terrain_register(PhysicsWorld* w, const TerrainCollider* t) {
  u32 hash = phys_mix32(phys_hash_bytes(t, sizeof(*t)));
  u32 found = phys_map_find(w, &w->terrain_map, hash, phys_terrain_match, t);
  if (found != PHYS_NONE) {
    w->terrains[found].refs++;
    return found;
  }
  w->terrains = (PhysTerrainEntry*)phys_array_reserve(w, w->terrains, w->terrain_count, &w->terrain_capacity,
                                                      w->terrain_count + 1, sizeof(PhysTerrainEntry));
  u32 index = w->terrain_count++;
  w->terrains[index].terrain = *t;
  w->terrains[index].local = phys_terrain_bounds(t, v3{0, 0, 0}, quat_identity(), 1.0f);
  w->terrains[index].refs = 1;
  phys_map_insert(w, &w->terrain_map, hash, index);
  return index;
}

// ---- shapes ----------------------------------------------------------------------------------

static f32 phys_shape_margin(const PhysicsWorld* w, const PhysShape* s, i32 body_type) {
  if (body_type == PHYSICS_BODY_STATIC) return PHYS_STATIC_MARGIN;
  f32 r;
  switch (s->type) {
    case ColliderType_Sphere: r = s->geom.sphere.radius; break;
    case ColliderType_Capsule:
      // Half the segment plus the radius reaches from the middle to the tip: end points 2 apart
      // with radius 0.5 give 1.5.
      r = 0.5f * sqrtf(v3_len_sq(v3_sub(s->geom.capsule.point_b, s->geom.capsule.point_a))) + s->geom.capsule.radius;
      break;
    case ColliderType_Box: r = sqrtf(v3_len_sq(s->geom.box.half_size)); break;
    case ColliderType_Hull: {
      const PhysHullInstance* h = &w->hull_instances[s->hull_instance];
      r = ((const HullBlob*)w->cooked[h->cooked_index])->radius_about_center * h->scale;
      break;
    }
    default: r = 1.0f; break;
  }
  // The margin is an eighth of the size, up to the cap: a sphere of radius 0.4 gets 0.05 before
  // the cap is applied.
  f32 m = r / 8.0f;
  return m < PHYS_MAX_MARGIN ? m : PHYS_MAX_MARGIN;
}

// Takes the oldest freed shape, or extends the array, which may move it, so PhysShape pointers
// from before the call are no longer valid. The contents are for the caller to clear.
static u32 phys_shape_alloc(PhysicsWorld* w) {
  if (w->free_shape_head >= 0) {
    u32 s = (u32)w->free_shape_head;
    w->free_shape_head = (i32)w->shapes[s].next;  // all ones ends the list
    // An emptied list must drop its tail as well, or the next release would link behind a shape
    // that is in use.
    if (w->free_shape_head < 0) w->free_shape_tail = -1;
    return s;
  }
  w->shapes = (PhysShape*)phys_array_reserve(w, w->shapes, w->shape_high, &w->shape_capacity, w->shape_high + 1, sizeof(PhysShape));
  return w->shape_high++;
}

// Stores one shape of a body and puts it at the front of the body's list. The key is the shape's
// index in the descriptor, so it stays valid whatever the list order.
static void phys_shape_add(PhysicsWorld* w, u32 body, const PhysicsBodyShapeDesc* d, u32 key, i32 body_type) {
  phys_snapshot_invalidate_section(w, 1);
  u32 si = phys_shape_alloc(w);
  PhysShape* s = &w->shapes[si];
  memset(s, 0, sizeof(*s));
  // Zero is a valid index, so after the memset these links have to be set to PHYS_NONE explicitly.
  s->hull_instance = PHYS_NONE;
  s->sensor_row = PHYS_NONE;
  s->proxy = PHYS_NONE;
  if (d->mesh) {
    s->type = ColliderType_TriMesh;
    s->geom.index = phys_cooked_intern(w, d->mesh);
  } else {
    s->type = d->collider.type;
    switch (d->collider.type) {
      case ColliderType_Sphere: s->geom.sphere = d->collider.sphere; break;
      case ColliderType_Capsule: s->geom.capsule = d->collider.capsule; break;
      case ColliderType_Box: {
        s->geom.box = d->collider.box;
        PhysHullKey k = {PHYS_NONE, 1.0f, d->collider.box.center, d->collider.box.half_size};
        s->hull_instance = phys_hull_instance_acquire(w, &k);
        break;
      }
      case ColliderType_Hull: {
        PhysHullKey k = {phys_cooked_intern(w, d->collider.hull.hull), d->collider.hull.scale, {0, 0, 0}, {0, 0, 0}};
        s->hull_instance = phys_hull_instance_acquire(w, &k);
        break;
      }
      case ColliderType_Terrain: s->geom.index = phys_terrain_register(w, &d->collider.terrain); break;
      default: break;
    }
  }
  // A pointer key of a mesh shares the table of cooked roots with hulls.
  s->position = d->position;
  s->rotation = quat_or_identity(d->rotation);
  s->friction = d->friction;
  s->restitution = d->restitution;
  s->density = d->density;
  // Category and mask both 0 mean "not set" and become category 1 against every category. If only
  // one of them is 0, both are kept as given.
  if (d->category == 0 && d->mask == 0) {
    s->category = 1;
    s->mask = 0xFFFFFFFFu;
  } else {
    s->category = d->category;
    s->mask = d->mask;
  }
  s->group = d->group;
  s->body = body;
  s->key = key;
  s->flags = (d->report_events ? (u32)PHYS_SHAPE_REPORT_EVENTS : 0u) | (d->speed_test ? (u32)PHYS_SHAPE_SPEED_TEST : 0u) |
             (d->sensor ? (u32)PHYS_SHAPE_SENSOR : 0u) | (d->sensor_events ? (u32)PHYS_SHAPE_SENSOR_ROW : 0u);
  if (d->sensor && d->sensor_events) phys_sensor_add(w, si);
  // Has to follow the geometry above, since the margin is computed from the radius, half size or
  // hull instance stored there.
  s->margin = phys_shape_margin(w, s, body_type);
  PhysBody* b = &w->bodies[body];
  s->next = b->first_shape < 0 ? PHYS_NONE : (u32)b->first_shape;
  b->first_shape = (i32)si;
  b->shape_count++;
  w->shape_count++;
}

// Gives back what the shape holds and puts it at the end of the free list. It does not unlink the
// shape from its body or lower any shape count, and it overwrites next, so a caller that walks the
// list must read next beforehand.
void phys_shape_release(PhysicsWorld* w, u32 si) {
  phys_snapshot_invalidate_section(w, 1);
  PhysShape* s = &w->shapes[si];
  if (s->hull_instance != PHYS_NONE) phys_hull_instance_release(w, s->hull_instance);
  // Only the count drops; the entry and its index remain for reuse.
  if (s->type == ColliderType_Terrain && w->terrains[s->geom.index].refs) w->terrains[s->geom.index].refs--;
  if (s->sensor_row != PHYS_NONE) phys_sensor_remove(w, si);
  phys_broadphase_remove_proxy(w, si);
  memset(s, 0, sizeof(*s));
  s->body = PHYS_NONE;
  s->next = PHYS_NONE;
  s->proxy = PHYS_NONE;
  s->hull_instance = PHYS_NONE;
  s->sensor_row = PHYS_NONE;
  if (w->free_shape_tail >= 0) {
    w->shapes[w->free_shape_tail].next = si;
  } else {
    w->free_shape_head = (i32)si;
  }
  w->free_shape_tail = (i32)si;
}

// ---- creation --------------------------------------------------------------------------------

static void phys_grow_slots(PhysicsWorld* w, u32 wanted) {
  if (wanted <= w->slot_capacity && w->slots) return;
  u32 n = w->slot_count;
  // Four arrays share one capacity. Each call gets a copy that starts from the old value, because
  // a copy already raised by the previous call would make the next array look large enough.
  u32 c = w->slot_capacity;
  w->slots = (PhysBodySlot*)phys_array_reserve(w, w->slots, n, &c, wanted, sizeof(PhysBodySlot));
  c = w->slot_capacity;
  w->bodies = (PhysBody*)phys_array_reserve(w, w->bodies, n, &c, wanted, sizeof(PhysBody));
  c = w->slot_capacity;
  w->state_row_of_slot = (i32*)phys_array_reserve(w, w->state_row_of_slot, n, &c, wanted, sizeof(i32));
  c = w->slot_capacity;
  w->mass_table = (PhysMassRow*)phys_array_reserve(w, w->mass_table, n, &c, wanted, sizeof(PhysMassRow));
  w->slot_capacity = c;
}

static u32 phys_slot_alloc(PhysicsWorld* w) {
  if (w->free_slot_head >= 0) {
    u32 s = (u32)w->free_slot_head;
    // In a free slot, row is the index of the next free slot. The generation is left as
    // phys_slot_free set it.
    i32 next = (i32)w->slots[s].row;
    w->free_slot_head = next;
    if (next < 0) w->free_slot_tail = -1;
    return s;
  }
  phys_grow_slots(w, w->slot_count + 1);
  u32 s = w->slot_count++;
  // Generations start at 1, so that no handle comes out with generation 0.
  w->slots[s].generation = 1;
  w->slots[s].set = PHYS_SLOT_FREE;
  return s;
}

// Raising the generation is what invalidates existing handles. The value 0 is skipped on
// wrap-around, and the slot joins the end of the list, so slots freed earlier are used again
// first.
void phys_slot_free(PhysicsWorld* w, u32 slot) {
  PhysBodySlot* s = &w->slots[slot];
  s->generation += 1;
  if (s->generation == 0) s->generation = 1;
  s->set = PHYS_SLOT_FREE;
  s->row = (u32)-1;
  if (w->free_slot_tail >= 0) {
    w->slots[w->free_slot_tail].row = slot;
  } else {
    w->free_slot_head = (i32)slot;
  }
  w->free_slot_tail = (i32)slot;
}

// Stores a descriptor that must already have passed phys_body_desc_validate. Slot, body and shapes
// exist on return, while position, velocity and mass wait in a creation record until the queued
// command is carried out.
PhysicsHandle phys_body_add(PhysicsWorld* w, const PhysicsBodyDesc* d, u32 from_batch) {
  u32 slot = phys_slot_alloc(w);
  PhysBodySlot* sl = &w->slots[slot];
  if (sl->generation == 0) sl->generation = 1;
  PhysicsHandle handle = physics_handle_make(slot, sl->generation);

  PhysBody* b = &w->bodies[slot];
  memset(b, 0, sizeof(*b));
  b->type = d->type;
  b->user_data = d->user_data;
  b->first_shape = -1;
  b->contact_list = -1;
  b->joint_list = -1;
  b->island = -1;
  b->island_row = (u32)-1;
  b->vehicle = -1;
  b->sleep_threshold = d->sleep_threshold > 0.0f ? d->sleep_threshold : PHYS_DEFAULT_SLEEP_THRESHOLD;
  b->sleep_flags = d->never_sleep ? 0u : (u32)PHYS_SLEEP_CAN;
  // No state row yet, so phys_body_get_state returns null until one is assigned.
  w->state_row_of_slot[slot] = -1;

  PhysCreationRecord rec;
  memset(&rec, 0, sizeof(rec));
  rec.slot = slot;
  rec.from_batch = from_batch;
  // A request to start asleep is dropped for static bodies and for bodies that never sleep.
  rec.start_asleep = d->start_asleep && d->type != PHYSICS_BODY_STATIC && !d->never_sleep;
  PhysBodyStateRow* st = &rec.state;
  st->position = d->position;
  st->rotation = quat_or_identity(d->rotation);
  // A scale of 0 is read as "not set" and becomes 1; a body without gravity has to say so through
  // no_gravity.
  st->gravity_scale = d->no_gravity ? 0.0f : (d->gravity_scale == 0.0f ? 1.0f : d->gravity_scale);
  st->linear_damping = d->linear_damping;
  st->angular_damping = d->angular_damping;
  st->flags = d->type != PHYSICS_BODY_STATIC ? (d->locks << PHYS_ROW_LOCK_SHIFT) : 0;
  v3 local_center = v3{0, 0, 0};
  if (d->type == PHYSICS_BODY_DYNAMIC) {
    phys_body_mass_properties(w, d, &rec.mass, &local_center);
    b->mass = rec.mass.mass;
    rec.mass.max_linear_speed = d->max_linear_speed > 0.0f ? d->max_linear_speed : 0.0f;
    rec.mass.max_angular_speed = d->max_angular_speed > 0.0f ? d->max_angular_speed : 0.0f;
  }
  st->inv_mass = rec.mass.inv_mass;
  st->local_center = local_center;
  // Must follow the mass properties, which clear the row and supply the centre that the extent is
  // measured from.
  phys_desc_extent(d, local_center, &rec.mass);
  st->world_center = v3_add(d->position, quat_rotate(quat_normalize(st->rotation), local_center));
  if (d->type != PHYSICS_BODY_STATIC) {
    u32 lk = d->locks;
    // Velocity along a locked axis is dropped at the start. Static bodies keep the zeros from the
    // memset.
    rec.linear_velocity = v3{(lk & PHYSICS_LOCK_LINEAR_X) ? 0.0f : d->linear_velocity.x,
                             (lk & PHYSICS_LOCK_LINEAR_Y) ? 0.0f : d->linear_velocity.y,
                             (lk & PHYSICS_LOCK_LINEAR_Z) ? 0.0f : d->linear_velocity.z};
    rec.angular_velocity = v3{(lk & PHYSICS_LOCK_ANGULAR_X) ? 0.0f : d->angular_velocity.x,
                              (lk & PHYSICS_LOCK_ANGULAR_Y) ? 0.0f : d->angular_velocity.y,
                              (lk & PHYSICS_LOCK_ANGULAR_Z) ? 0.0f : d->angular_velocity.z};
  }

  // Each shape goes to the front of the list, so adding them backwards leaves the list in
  // descriptor order: three shapes are added as 2, 1, 0 and read as 0, 1, 2.
  for (u32 i = d->shape_count; i-- > 0;) phys_shape_add(w, slot, &d->shapes[i], i, d->type);

  w->creations = (PhysCreationRecord*)phys_array_reserve(w, w->creations, w->creation_count, &w->creation_capacity,
                                                         w->creation_count + 1, sizeof(PhysCreationRecord));
  u32 rec_index = w->creation_count++;
  w->creations[rec_index] = rec;
  sl->set = PHYS_SLOT_PENDING;
  // While the slot is pending, row is the index of its creation record.
  sl->row = rec_index;

  PhysCommand c;
  memset(&c, 0, sizeof(c));
  c.index = slot;
  c.generation = sl->generation;
  c.kind = PHYS_CMD_CREATE_BODY;
  c.sub = rec_index;
  phys_command_push(w, &c);
  return handle;
}

PhysicsHandle phys_body_create(PhysicsWorld* w, const PhysicsBodyDesc* desc) {
  QX_ASSERTF(w != nullptr, "physics_body_create: no world");
  if (!phys_body_desc_validate(desc, "physics_body_create")) return 0;
  return phys_body_add(w, desc, 0);
}

// The out array needs room for count handles. A refused descriptor leaves a 0 in its place and
// does not stop the rest; the result is the number of bodies made.
u32 phys_add_batch(PhysicsWorld* w, const PhysicsBodyDesc* descs, u32 count, PhysicsHandle* out) {
  QX_ASSERTF(w != nullptr, "physics_add_batch: no world");
  u32 made = 0;
  for (u32 i = 0; i < count; ++i) {
    out[i] = 0;
    if (!phys_body_desc_validate(&descs[i], "physics_add_batch")) continue;
    out[i] = phys_body_add(w, &descs[i], 1);
    ++made;
  }
  // The proxies of the whole batch are built in one pass over the created bodies; the subtrees wait
  // in the batch arena until the next command stage attaches them.
  PhysicsCreatedBody* list =
      (PhysicsCreatedBody*)arena_alloc(w->add_batch_arena, sizeof(PhysicsCreatedBody) * (made ? made : 1), 16, 1);
  u32 n = 0, shapes = 0;
  for (u32 i = 0; i < count; ++i) {
    if (!out[i]) continue;
    list[n++].handle = out[i];
    shapes += w->bodies[physics_handle_index(out[i])].shape_count;
  }
  phys_add_created_proxies(w, list, n, shapes);
  return made;
}

// Copies a descriptor for later use and creates no body, so there is no handle to return, only 1
// or 0 for a refused descriptor. Meshes, hulls and terrain tables are copied as pointers and must
// outlive the prepared entry.
u32 phys_body_prepare(PhysicsWorld* w, const PhysicsBodyDesc* d, u64 key, i32 user) {
  QX_ASSERTF(w != nullptr, "physics_body_prepare: no world");
  if (!phys_body_desc_validate(d, "physics_body_prepare")) return 0;
  PhysLaneCommands* lc = phys_lane_commands(w);
  lc->prepared = (PhysPreparedBody*)phys_arena_array_grow(lc->prepared_arena, lc->prepared, lc->prepared_count,
                                                          &lc->prepared_capacity, lc->prepared_count + 1,
                                                          sizeof(PhysPreparedBody), PHYS_PREPARED_START);
  lc->prepared_shapes = (PhysicsBodyShapeDesc*)phys_arena_array_grow(
      lc->prepared_arena, lc->prepared_shapes, lc->prepared_shape_count, &lc->prepared_shape_capacity,
      lc->prepared_shape_count + d->shape_count, sizeof(PhysicsBodyShapeDesc), PHYS_PREPARED_START);
  PhysPreparedBody* p = &lc->prepared[lc->prepared_count++];
  memset(p, 0, sizeof(*p));
  p->key = key;
  p->user_data = d->user_data;
  p->user = user;
  // An index is stored, not a pointer, because the shape array may move when it grows.
  p->first_shape = lc->prepared_shape_count;
  p->shape_count = d->shape_count;
  p->desc = *d;
  // The caller's list may be gone by the time the entry is used, so the pointer is cleared and the
  // copied range takes its place.
  p->desc.shapes = nullptr;
  if (d->shape_count) memcpy(lc->prepared_shapes + lc->prepared_shape_count, d->shapes, sizeof(PhysicsBodyShapeDesc) * d->shape_count);
  lc->prepared_shape_count += d->shape_count;
  return 1;
}

const PhysicsBodyState* phys_body_get_state(PhysicsWorld* w, PhysicsHandle h) {
  if (!phys_handle_live(w, h)) return nullptr;
  i32 row = w->state_row_of_slot[physics_handle_index(h)];
  // A live body may have no state row, for example right after creation.
  if (row < 0 || (u32)row >= w->body_state_count) return nullptr;
  const PhysicsBodyState* s = &w->body_states[row];
  // The row must still name this very body; a row left from another slot or an earlier generation
  // yields null instead of a stranger's state.
  if (s->index != physics_handle_index(h) || s->generation != (u32)physics_handle_generation(h)) return nullptr;
  return s;
}

QX_PHYS_NS_END
