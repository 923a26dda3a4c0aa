// Collision shape descriptions (Collider), compounds and their children: the records that the
// collision code, the world and the shape functions share.
#pragma once

#include "engine/physics_collision/physics_level.h"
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
    const PhysicsMeshBlob* trimesh;  // root of a cooked physics mesh (physics_mesh_cook.h)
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
