// Collision shape descriptions (Collider) and their bounds.
//
// A Collider names one piece of collision geometry: body descriptions list them, the world keeps
// them as stored shapes, queries probe with them and compounds are lists of them. Bounds carry no
// margin; the broadphase adds its own.
#pragma once

#include "engine/physics/physics_level.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

// ---- records ---------------------------------------------------------------------------------

enum ColliderType : u32 {
  ColliderType_Sphere = 0,
  ColliderType_Capsule = 1,
  ColliderType_Box = 2,
  ColliderType_Triangle = 3,
  ColliderType_Terrain = 4,
  ColliderType_TriMesh = 5,
  ColliderType_Hull = 6,
  ColliderType_Compound = 7,
};

struct SphereCollider {
  v3 center;
  f32 radius;
};

// The segment from point_a to point_b swept by the radius.
struct CapsuleCollider {
  v3 point_a;
  f32 radius;
  v3 point_b;
};

// A box aligned with the collider's own axes.
struct BoxCollider {
  v3 center;
  v3 half_size;
};

// A triangle without thickness.
struct TriangleCollider {
  v3 point_a;
  v3 point_b;
  v3 point_c;
};

// A height grid: rows cells along z, cols cells along x, (rows + 1) × (cols + 1) i16 samples; a
// sample's height is its value times scale.y. Its origin is a corner of the grid.
struct TerrainCollider {
  const i16* heights;
  const void* patches;  // patch_rows × patches_per_row records of TERRAIN_PATCH_BYTES
  const void* tiles;
  const void* quarters;
  const void* sections;
  i32 rows;
  i32 cols;
  i32 patches_per_row;
  i32 tiles_per_row;
  i32 quarters_per_row;
  i32 sections_per_row;
  i32 patch_rows;
  i32 tile_rows;
  i32 quarter_rows;
  i32 section_rows;
  v3 scale;
};

// Size of one terrain patch record; its first two i16 values are the patch's least and greatest height.
static const u32 TERRAIN_PATCH_BYTES = 288;

struct HullBlob;
struct PhysicsMeshBlob;
struct PhysCompound;

// Only the leading bounds of a cooked mesh root are read by the shape code.
struct PhysicsMeshBounds {
  aabb bounds;
};

struct HullColliderRef {
  const HullBlob* hull;
  f32 scale;
};

struct CompoundColliderRef {
  const PhysCompound* compound;
  f32 scale;
};

// One piece of collision geometry; the member that `type` selects is meaningful. The pointers are
// borrowed: cooked data must outlive every collider, shape and world that refers to it.
struct Collider {
  ColliderType type;
  union {
    SphereCollider sphere;
    CapsuleCollider capsule;
    BoxCollider box;
    TriangleCollider triangle;
    TerrainCollider terrain;
    const PhysicsMeshBounds* trimesh;  // root of a cooked physics mesh, whose first field is its bounds
    HullColliderRef hull;
    CompoundColliderRef compound;
  };
};

// One child of a compound to build: a sphere, capsule, box or hull with its pose and density.
struct PhysCompoundChildDesc {
  Collider collider;  // in the child's own frame
  v3 position;        // the child's origin in the compound frame
  quat rotation;      // any length; normalised by the builder
  f32 density;        // mass per unit volume; the child's mass must be above 0
};

// A stored child: the collider as given (a hull's blob is borrowed), its position and unit rotation.
struct PhysCompoundChild {
  Collider collider;
  v3 position;
  quat rotation;
};

// One rigid shape of up to 255 convex children. Its first five fields match the leading fields of
// a cooked hull root, with `mass` where the hull has its volume.
struct PhysCompound {
  aabb bounds;              // every child at scale 1, compound frame
  v3 center;                // centre of mass
  f32 mass;                 // sum of the children's masses
  quat principal_frame;     // columns are the principal axes of inertia about center
  v3 principal_inertia;     // principal moments about center per unit mass
  f32 radius_about_center;  // no child point lies farther from center
  f32 radius_about_origin;  // no child point lies farther from the origin
  u32 child_count;          // 1..255
  const PhysCompoundChild* children;
};

static const u32 PHYS_COMPOUND_MAX_CHILDREN = 255;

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
aabb phys_trimesh_bounds(const PhysicsMeshBounds* mesh, v3 position, quat rotation, f32 scale);
aabb phys_hull_bounds(const HullBlob* hull, f32 hull_scale, v3 position, quat rotation, f32 scale);
aabb phys_compound_bounds(const PhysCompound* compound, f32 compound_scale, v3 position, quat rotation, f32 scale);

QX_PHYS_NS_END

// ---- compounds (compiled once) -----------------------------------------------------------------

// Builds a compound from 1..255 children (sphere, capsule, box or hull, each of positive mass):
// child array and record are taken from `allocator` (zeroed, 16-byte aligned). Null, with an
// ERROR on the channel "physics", when a child is refused or the allocator yields no memory.
PhysCompound* compound_build(const PhysCompoundChildDesc* children, u32 count, Allocator* allocator);
