// Collision shape descriptions (Collider) and their bounds.
//
// A Collider names one piece of collision geometry: body descriptions list them, the world keeps
// them as stored shapes, queries probe with them and compounds are lists of them. Bounds carry no
// margin; the broadphase adds its own.
#pragma once

#include "engine/physics_collision/physics_collider.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct PhysicsWorld;
struct PhysShape;

// ---- functions (compiled once per CPU level) --------------------------------------------------

QX_PHYS_NS_BEGIN

// Scales p, rotates it and moves it: rotate(scale × p) + position.
v3 phys_transform_point(v3 p, f32 scale, quat rotation, v3 position);
// Half extents of the box that bounds a box of half extents e under a (normalised) rotation.
v3 phys_box_extents(v3 e, quat rotation);
// The box of a collider scaled by `scale` about its origin, rotated and moved to `position`.
aabb* phys_shape_bounds(aabb* out, const Collider* shape, v3 position, quat rotation, f32 scale);
// The box of a stored shape at a pose (the shape's own pose), scale 1.
aabb* phys_shape_world_bounds(aabb* out, const PhysicsWorld* world, const PhysShape* shape, v3 position, quat rotation);
// Rebuilds the Collider of a stored shape (triangle, trimesh and compound get only their type).
Collider* phys_shape_copy(Collider* out, const PhysicsWorld* world, const PhysShape* shape);
// Scales `shape` in place by `factor` and copies the result to `out`.
Collider* phys_shape_scale(Collider* out, Collider* shape, f32 factor);

// Radius about the collider's own origin of a sphere holding it, times `factor` (terrain, trimesh
// and unknown kinds: 3.4028235e38, unscaled).
f32 phys_shape_radius(const Collider* shape, f32 factor);

// Kind helpers used by the bounds of the larger kinds.
aabb phys_terrain_bounds(const TerrainCollider* terrain, v3 position, quat rotation, f32 scale);
aabb phys_trimesh_bounds(const PhysicsMeshBlob* mesh, v3 position, quat rotation, f32 scale);
aabb phys_hull_bounds(const HullBlob* hull, f32 hull_scale, v3 position, quat rotation, f32 scale);
aabb phys_compound_bounds(const PhysCompound* compound, f32 compound_scale, v3 position, quat rotation, f32 scale);

QX_PHYS_NS_END

// ---- compounds (compiled once) -----------------------------------------------------------------

// Builds a compound from 1..255 children (sphere, capsule, box or hull, each of positive mass):
// child array and record are taken from `allocator` (zeroed, 16-byte aligned). Null, with an
// ERROR on the channel "physics", when a child is refused or the allocator yields no memory.
PhysCompound* compound_build(const PhysCompoundChildDesc* children, u32 count, Allocator* allocator);
